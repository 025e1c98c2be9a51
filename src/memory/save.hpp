#pragma once
// Saving a memory: deduplication and topic-key revisions, earlier versions, and the checks the
// writers share. Operations taking a Store run their own write transaction (or a plain read); the
// ones taking a Db run inside the caller's open write transaction and never commit.

#include <chrono>
#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rules/normalize.hpp"
#include "rules/project_name.hpp"
#include "store/error.hpp"
#include "store/records.hpp"
#include "store/sqlite.hpp"

namespace velto::store {
class Store;
struct StoreOptions;
}  // namespace velto::store

namespace velto::memory {

// The memory a caller proposes.
struct ObservationDraft {
  std::string session_id;
  std::string type;
  std::string title;
  std::string content;
  std::string scope;
  std::optional<std::string> tool_name;
  // An empty name files the memory under no project.
  std::optional<rules::ProjectName> project;
  std::optional<std::string> topic_key;
  // sync_id of the user prompt the memory answers.
  std::optional<std::string> prompt_sync_id;
};

enum class SaveKind { Inserted, Revised, Deduplicated };
std::string_view save_kind_word(SaveKind kind);

struct ReplacedBody {
  std::uint64_t bytes = 0;  // length of the body that was replaced
  bool shrunk = false;      // the new body is under half of it

  bool operator==(const ReplacedBody&) const = default;
};

struct SaveOutcome {
  SaveKind kind = SaveKind::Inserted;
  store::Observation observation;
  // Only for a revision that changed the title or the body.
  std::optional<ReplacedBody> replaced;
  // The draft's body once redacted, before the cut to the store's bound.
  std::uint64_t redacted_bytes = 0;
};

// {"kind", "observation", "replaced"?: {"bytes", "shrunk"? (only when true)}}
nlohmann::ordered_json save_outcome_json(const SaveOutcome& outcome);
nlohmann::ordered_json replaced_body_json(const ReplacedBody& replaced);

inline constexpr std::int64_t kVersionsKept = 20;
inline constexpr std::string_view kObservationIdPrefix = "obs";

// Refusals of a memory without a title or a body.
inline constexpr std::string_view kTitleRequired = "title is required: a memory with no title cannot be found again";
inline constexpr std::string_view kContentRequired = "content is required: a memory with no body records nothing";

// Revises the live memory holding the draft's topic key in its project and scope (a draft of its
// very title, body and type is counted as a repeat of it), else counts a repeat of an
// identical memory created within the duplicate window, else inserts. A repeat keeps the
// revision count. One write transaction; the vectors follow after the commit.
std::expected<SaveOutcome, store::StoreError> save_observation(store::Store& store, const ObservationDraft& draft,
                                                               std::optional<std::string_view> directory);
// The same inside the caller's write transaction; embedding the vectors is left to the caller.
std::expected<SaveOutcome, store::StoreError> save_observation_in(store::Db& db, const store::StoreOptions& options,
                                                                  const ObservationDraft& draft,
                                                                  std::optional<std::string_view> directory);

// Every column of a memory's row as one write sets it, the texts referring to the caller's
// strings. The save, a pulled memory new here and an import each fill the one insert with it, and
// a pulled copy of a memory held here overwrites the row with it, so what a row holds cannot
// depend on which of them wrote it.
struct MemoryRow {
  std::string_view sync_id{};
  std::string_view session_id{};
  std::string_view type{};
  std::string_view title{};
  std::string_view content{};
  std::optional<std::string_view> tool_name{};
  std::optional<std::string_view> project{};
  std::string_view scope{};
  std::optional<std::string_view> topic_key{};
  std::string_view normalized_hash{};
  std::int64_t revision_count = 1;
  std::int64_t duplicate_count = 1;
  std::optional<std::string_view> last_seen_at{};
  std::optional<std::string_view> review_after{};
  std::optional<std::string_view> prompt_sync_id{};
  std::optional<std::string_view> directory{};
  bool pinned = false;
  std::string_view created_at{};
  std::string_view updated_at{};
  std::optional<std::string_view> deleted_at{};
};

// Inside the caller's write transaction: inserts the row unless a memory of its sync id is held
// already, and says whether it did. The review date is the row's: the caller works it out.
std::expected<bool, store::StoreError> insert_memory_row(store::Db& db, const MemoryRow& row);

// Inside the caller's write transaction: overwrites memory `id` with every column of `row` but
// the sync id and the pin, each as the row has it.
std::expected<void, store::StoreError> overwrite_memory_row(store::Db& db, std::int64_t id, const MemoryRow& row);

// Inserts a new memory with a fresh sync id, schedules its review and journals it.
std::expected<store::Observation, store::StoreError> insert_observation(store::Db& db, std::string_view session_id,
                                                                        std::optional<std::string_view> tool_name,
                                                                        std::optional<std::string_view> prompt_sync_id,
                                                                        std::optional<std::string_view> directory,
                                                                        const rules::NormalizedObservation& memory);

// Keeps one earlier text of a memory, held last at `revision` by a copy edited at `replaced_at`,
// among its earlier versions (memory/history.hpp), unless it is the memory's current text. A
// memory without a sync id keeps no history.
std::expected<void, store::StoreError> record_version(store::Db& db, std::string_view sync_id, std::int64_t revision,
                                                      std::string_view title, std::string_view content,
                                                      std::string_view replaced_at);

// The earlier texts of a memory, newest first.
std::expected<std::vector<store::ObservationVersion>, store::StoreError> observation_versions(store::Store& store,
                                                                                              std::string_view sync_id);

ReplacedBody measure_replacement(std::uint64_t old_bytes, std::uint64_t new_bytes);

// ProjectMismatch when an expected project is given and names another project than the
// stored one (both compared as canonical names).
std::expected<void, store::StoreError> check_expected_project(std::int64_t id,
                                                              std::optional<std::string_view> stored_project,
                                                              std::optional<std::string_view> expected_project);

// SessionNotFound unless the session row exists.
std::expected<void, store::StoreError> session_exists(store::Db& db, std::string_view session_id);

// The directory text kept for a write: trimmed, and only when absolute.
std::optional<std::string> absolute_directory(std::optional<std::string_view> directory);

namespace detail {
// What a save reads before it writes.
struct SaveLookups {
  bool session_exists = false;
  std::optional<std::int64_t> topic_holder;  // the live memory holding the topic key, in its project and scope
  std::optional<std::int64_t> repeat;        // an identical live memory created within the window
};
std::expected<SaveLookups, store::StoreError> save_lookups(store::Db& db, std::string_view session_id,
                                                           const rules::NormalizedObservation& memory,
                                                           std::chrono::nanoseconds duplicate_window);
}  // namespace detail

}  // namespace velto::memory
