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

#include "rules/normalize.hpp"
#include "store/error.hpp"
#include "store/records.hpp"
#include "store/sqlite.hpp"

namespace velto::store {
class Store;
struct StoreOptions;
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
// The same inside the caller's write transaction; embedding the vectors is left to the caller.
std::expected<SaveOutcome, store::StoreError> save_observation_in(store::Db& db, const store::StoreOptions& options,
                                                                  const ObservationDraft& draft,
                                                                  std::optional<std::string_view> directory);

// Inserts a new memory with a fresh sync id, schedules its review and journals it.
std::expected<store::Observation, store::StoreError> insert_observation(
    store::Db& db, std::string_view session_id, std::optional<std::string_view> tool_name,
    std::optional<std::string_view> prompt_sync_id, std::optional<std::string_view> directory,
    const rules::NormalizedObservation& memory);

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
// The same of the current time.
std::string store_time_now();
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

// ---- Revising ----

// The requested change; an absent field keeps the stored value.
struct ObservationEdit {
  std::optional<std::string> type;
  std::optional<std::string> title;
  // The whole new body; refused together with `find`.
  std::optional<std::string> content;
  // Exact text of the stored body to replace; must occur exactly once.
  std::optional<std::string> find;
  // What replaces the span `find` names; absent removes it.
  std::optional<std::string> replace;
  std::optional<std::string> project;
  std::optional<std::string> scope;
  std::optional<std::string> topic_key;
};

struct UpdateOutcome {
  store::Observation observation;
  // A find/replace result over the stored-text limit was cut; its redacted length before the cut.
  bool truncated = false;
  std::uint64_t untruncated_bytes = 0;
  // Present exactly when the title or the body changed.
  std::optional<ReplacedBody> replaced;
};

inline constexpr std::string_view REPLACE_NEEDS_FIND =
    "replace needs find: name the span to replace, or write the whole body with content";
inline constexpr std::string_view FIND_EMPTY = "find cannot be empty";
inline constexpr std::string_view FIND_AND_CONTENT = "find and content are two ways to write the body; pass one";

// Revises one live memory in place. `expected_project` names the project it belongs to
// before the edit; the edit's project names where it goes.
std::expected<UpdateOutcome, store::StoreError> update_observation(store::Store& store, std::int64_t id,
                                                                   std::optional<std::string_view> expected_project,
                                                                   const ObservationEdit& edit);

// Non-overlapping occurrences of `needle` (not empty) in `haystack`, left to right.
std::size_t count_occurrences(std::string_view haystack, std::string_view needle);

// ---- Deleting ----

// Soft: marks the live memory deleted. Hard: removes the row (soft-deleted or not) with its
// versions and vectors, orphans its relations and leaves a tombstone. Either way journaled.
std::expected<void, store::StoreError> delete_observation(store::Store& store, std::int64_t id,
                                                          std::optional<std::string_view> expected_project, bool hard);

// Inside the caller's transaction: removes the memory's versions and its pending journaled
// upserts, cuts its other journaled payloads down to the members that name it, and writes
// its tombstone. Nothing for an
// empty sync id.
std::expected<void, store::StoreError> purge_observation_traces(store::Db& db, std::string_view sync_id);

// Inside the caller's write transaction, the per-memory part of a bulk deletion (a project's or
// a session's memories): each memory is journaled as deleted at `deleted_at`; a hard deletion
// also orphans its relations and purges its traces. Memories already soft-deleted are passed over
// by a soft deletion. The rows themselves are left to the caller's bulk statement. Returns how
// many memories were journaled.
std::expected<std::uint64_t, store::StoreError> journal_bulk_observation_deletes(store::Db& db,
                                                                              const std::vector<std::int64_t>& ids,
                                                                              bool hard, const std::string& deleted_at);

// The payload members a purge keeps.
inline constexpr std::array<std::string_view, 8> PURGE_KEPT_MEMBERS = {
    "sync_id", "project", "deleted", "revision", "session_id", "deleted_at", "replaced_at", "hard_delete"};

// A journaled payload cut down to the kept members, in their order, with `sync_id` appended
// when missing; a JSON string holding the payload is unwrapped once, anything unreadable
// counts as the empty object. Compact JSON.
std::string purged_payload(std::string_view payload, std::string_view sync_id);

// ---- Consolidating ----

struct ConsolidationDraft {
  std::string session_id;
  std::string title;
  std::string content;
  std::string type;
  std::string scope;
  // The memories the new one replaces, in order.
  std::vector<std::int64_t> source_ids;
  std::optional<std::string> tool_name;
  // When absent, the first source's project.
  std::optional<std::string> project;
  std::optional<std::string> topic_key;
  // The project every source must belong to.
  std::optional<std::string> expected_project;
};

struct ConsolidateOutcome {
  store::Observation observation;
  // One judged "supersedes" relation per source, in the order of source_ids.
  std::vector<store::Relation> relations;
  std::vector<std::int64_t> sources;
};

// The list checks that come before any transaction: not empty, no id twice (the first repeat
// in list order is named). A caller may run them before it settles anything else.
std::expected<void, store::StoreError> check_source_ids(const std::vector<std::int64_t>& ids);

// Writes one new memory and a judged "supersedes" relation from it to every source, in one
// transaction. The sources stay as they are; the relations hide them.
std::expected<ConsolidateOutcome, store::StoreError> consolidate_observations(store::Store& store,
                                                                              const ConsolidationDraft& draft,
                                                                              std::optional<std::string_view> directory);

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
// already hold, all in one write transaction: a failure leaves nothing of the call behind.
std::expected<CaptureOutcome, CaptureFailure> capture_observation(store::Store& store, const CaptureRequest& request,
                                                                  std::optional<std::string_view> directory);

}  // namespace velto::memory
