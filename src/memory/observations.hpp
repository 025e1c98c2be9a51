#pragma once
// The memory records: saving with deduplication and topic keys, earlier versions, review
// dates, pins and the review queue, and the capture of learnings from a summary.
//
// Operations taking a Store run their own write transaction (or a plain read); the ones
// taking a Db run inside the caller's open write transaction and never commit.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "memory/normalize.hpp"
#include "store/error.hpp"
#include "store/records.hpp"
#include "store/sqlite.hpp"

namespace velto::store {
class Store;
}

namespace velto::memory {

// ---- Saving ----

// The memory a caller proposes.
struct ObservationDraft {
  std::string session_id;
  std::string type;
  std::string title;
  std::string content;
  std::string scope;
  std::optional<std::string> tool_name;
  std::optional<std::string> project;
  std::optional<std::string> topic_key;
  // sync_id of the user prompt the memory answers.
  std::optional<std::string> prompt_sync_id;
};

enum class SaveKind { inserted, revised, deduplicated };
std::string_view save_kind_word(SaveKind kind);

struct ReplacedBody {
  std::uint64_t bytes = 0;  // length of the body that was replaced
  bool shrunk = false;      // the new body is under half of it

  bool operator==(const ReplacedBody&) const = default;
};

struct SaveOutcome {
  SaveKind kind = SaveKind::inserted;
  store::Observation observation;
  // Only for a revision that changed the title or the body.
  std::optional<ReplacedBody> replaced;
};

// {"kind", "observation", "replaced"?: {"bytes", "shrunk"? (only when true)}}
nlohmann::ordered_json save_outcome_json(const SaveOutcome& outcome);
nlohmann::ordered_json replaced_body_json(const ReplacedBody& replaced);

inline constexpr std::int64_t VERSIONS_KEPT = 20;
inline constexpr std::string_view OBSERVATION_ID_PREFIX = "obs";

// Refusals of a memory without a title or a body.
inline constexpr std::string_view TITLE_REQUIRED = "title is required: a memory with no title cannot be found again";
inline constexpr std::string_view CONTENT_REQUIRED = "content is required: a memory with no body records nothing";

// Revises the live memory holding the draft's topic key in its project and scope, else
// counts a repeat of an identical memory created within the duplicate window, else
// inserts. One write transaction; the vectors follow after the commit.
std::expected<SaveOutcome, store::StoreError> save_observation(store::Store& store, const ObservationDraft& draft,
                                                               std::optional<std::string_view> directory);

// Inserts a new memory with a fresh sync id, schedules its review and journals it.
std::expected<store::Observation, store::StoreError> insert_observation(
    store::Db& db, std::string_view session_id, std::optional<std::string_view> tool_name,
    std::optional<std::string_view> prompt_sync_id, std::optional<std::string_view> directory,
    const NormalizedObservation& memory);

// Keeps one earlier text of a memory and trims its history to the VERSIONS_KEPT newest.
// A memory without a sync id keeps no history.
std::expected<void, store::StoreError> record_version(store::Db& db, std::string_view sync_id, std::int64_t revision,
                                                      std::string_view title, std::string_view content,
                                                      std::string_view replaced_at);

// The earlier texts of a memory, newest first.
std::expected<std::vector<store::ObservationVersion>, store::StoreError> observation_versions(
    store::Store& store, std::string_view sync_id);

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

// ---- Review dates ----

struct ReviewWindow {
  std::string_view type;
  int months;
};
// The memory types that go stale, with their windows in calendar months.
inline constexpr std::array<ReviewWindow, 3> REVIEW_WINDOWS = {{{"decision", 6}, {"policy", 12}, {"preference", 3}}};

std::optional<int> review_window_months(std::string_view type);

// The review date of a memory of `type` started at `start`: the window's calendar months
// later, a day the month lacks clamped to its last day, time of day kept; none for a type
// without a window.
std::optional<std::string> review_after(std::chrono::sys_seconds start, std::string_view type);

// "%Y-%m-%d %H:%M:%S" of a UTC instant.
std::string store_time_text(std::chrono::sys_seconds at);
// Reads "%Y-%m-%d %H:%M:%S", else an RFC 3339 timestamp converted to UTC.
std::optional<std::chrono::sys_seconds> parse_store_time(std::string_view text);

// Keeps the memory's review date in line with its type after an insert or a revision.
std::expected<void, store::StoreError> reschedule_review(store::Db& db, std::int64_t id, std::string_view new_type,
                                                         std::optional<std::string_view> previous_type);

// ---- Pins and the review queue ----

// Sets or clears the pin; local to this store, so neither updated_at nor the journal moves.
std::expected<void, store::StoreError> set_pinned(store::Store& store, std::int64_t id,
                                                  std::optional<std::string_view> expected_project, bool pinned);

// Live memories whose review date has come, oldest date first.
std::expected<std::vector<store::Observation>, store::StoreError> review_queue(store::Store& store,
                                                                               std::optional<std::string_view> project,
                                                                               std::optional<std::uint64_t> limit);

std::expected<std::int64_t, store::StoreError> count_due_reviews(store::Store& store,
                                                                 std::optional<std::string_view> project);

// Starts the memory's review clock again from now (clears it for a type without a window).
std::expected<void, store::StoreError> mark_reviewed(store::Store& store, std::int64_t id,
                                                     std::optional<std::string_view> expected_project);

// ---- Capturing learnings ----

struct CaptureRequest {
  std::string session_id;
  std::string content;
  std::string project;
  std::string source;  // stored as the tool name
};

struct CaptureOutcome {
  std::uint64_t extracted = 0;
  std::uint64_t saved = 0;
  std::uint64_t duplicates = 0;
  std::uint64_t dropped = 0;

  bool operator==(const CaptureOutcome&) const = default;
};

struct CaptureFailure {
  store::StoreError error;
  CaptureOutcome counted;  // up to the failure
};

inline constexpr std::size_t LEARNINGS_PER_CAPTURE = 80;
inline constexpr std::size_t LEARNING_TITLE_CHARS = 140;

// Saves each learning of the text's "Key Learnings" section that the project does not
// already hold. Every save commits on its own, so a failure keeps what came before it.
std::expected<CaptureOutcome, CaptureFailure> capture_observation(store::Store& store, const CaptureRequest& request,
                                                                  std::optional<std::string_view> directory);

}  // namespace velto::memory
