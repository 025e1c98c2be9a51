#pragma once
// Pulled inserts and updates of memories, prompts, sessions and earlier revisions, written
// with the content rules of local writes and never journaled again. Each runs inside the
// pulled change's write transaction.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "memory/save.hpp"
#include "pull/scope.hpp"
#include "rules/normalize.hpp"
#include "store/error.hpp"
#include "store/sqlite.hpp"
#include "sync/payloads.hpp"
#include "util/json_reader.hpp"

namespace velto::pull {

inline constexpr std::string_view kObservationPayloadRequired =
    "observation sync payload requires sync_id and session_id";
inline constexpr std::string_view kPromptPayloadRequired = "prompt sync payload requires sync_id and session_id";
inline constexpr std::string_view kSessionPayloadRequired = "session sync payload id is required";
inline constexpr std::string_view kVersionPayloadRequired =
    "observation version payload requires sync_id and a positive revision";
// A pulled memory whose time does not read as one is set aside with it: the member, the text.
inline constexpr std::string_view kPulledTimeNotATime = "a pulled memory's {} is not a time: {}";
inline constexpr std::string_view kPulledVersionTimeNotATime = "a pulled earlier text's replaced_at is not a time: {}";

// The text a pulled payload's record is read from: trimmed, and a JSON string holding the
// record unwrapped once. The readers below fail with the Json error. `tokens`, when given, is
// the payload as the pull page read it: a record there is read from it, as from the text.
std::expected<std::string, store::StoreError> unwrap_sync_payload(std::string_view payload);
std::expected<sync::SyncObservationPayload, store::StoreError> decode_observation_payload(
    std::string_view payload, const util::JsonCursor* tokens = nullptr);
std::expected<sync::SyncObservationVersionPayload, store::StoreError> decode_observation_version_payload(
    std::string_view payload, const util::JsonCursor* tokens = nullptr);
std::expected<sync::SyncPromptPayload, store::StoreError> decode_prompt_payload(
    std::string_view payload, const util::JsonCursor* tokens = nullptr);
std::expected<sync::SyncSessionPayload, store::StoreError> decode_session_payload(
    std::string_view payload, const util::JsonCursor* tokens = nullptr);
std::expected<sync::ProjectRenameMutationPayload, store::StoreError> decode_project_rename_payload(
    std::string_view payload, const util::JsonCursor* tokens = nullptr);
std::expected<sync::SyncRelationPayload, store::StoreError> decode_relation_payload(
    std::string_view payload, const util::JsonCursor* tokens = nullptr);

// A time text made comparable: an RFC 3339 time (any offset) or a store time becomes its
// UTC "YYYY-MM-DD HH:MM:SS"; anything else stays as it is, trimmed (memory/copy_order.hpp).
std::string comparable_time(std::string_view text);

// Review dates to set on memories pulled back as they are held whose date does not fit their type
// (a store filled by an import may lack them). A page of pulled changes sets them all in one
// statement: the full-text indexes re-index a memory on any change of its row, and one statement
// writes them once for the lot rather than once for each.
class ReviewFixes {
 public:
  void add(std::int64_t id, std::string_view sync_id, std::optional<std::string> due);
  bool names(std::string_view sync_id) const { return sync_ids_.contains(sync_id); }
  bool empty() const { return rows_.empty(); }
  void take(ReviewFixes&& other);
  // Sets every date noted, then holds none.
  std::expected<void, store::StoreError> write(store::Db& db);

 private:
  std::vector<std::pair<std::int64_t, std::optional<std::string>>> rows_;
  std::set<std::string, std::less<>> sync_ids_;
};

// One pulled copy of a memory, as it would be written here: the content rules applied, its
// times checked, its counts at least 1. The copy is the payload alone, never merged with the row
// held here, so that every machine orders it alike.
struct PulledCopy {
  rules::NormalizedObservation normalized;
  std::string sync_id, session_id, created_at, updated_at;
  std::optional<std::string> tool_name, prompt_sync_id, directory, last_seen_at, deleted_at;
  std::int64_t revision_count = 1;
  std::int64_t duplicate_count = 1;

  // The copy as a row, its texts referring to this one's.
  memory::MemoryRow row() const;
};
// The payload's copy. Its edit time is its updated_at, else its created_at; one that is no time,
// or a created_at or deleted_at given that is none, fails with kPulledTimeNotATime. A copy marked
// deleted without a time of its deletion was deleted at its edit time.
std::expected<PulledCopy, store::StoreError> pulled_copy(const sync::SyncObservationPayload& p,
                                                         std::size_t max_text_bytes);

// A pulled copy of a memory (live, or soft-deleted: the copy of a deletion): inserted when the
// memory is new here, written over the newest row of the sync id when it comes above it in the
// copy order (memory/copy_order.hpp), else the row is left as it is; whichever text loses is kept
// among the memory's earlier versions. A memory hard-deleted here stays deleted, whatever the
// copy. The same copy again writes nothing; a review date it then needs goes into `fixes` when
// given, else is set here. `counts`, when given, counts a copy dated ahead of this machine's
// clock, and a local edit the copy replaced.
std::expected<void, store::StoreError> apply_observation_payload(store::Db& db, const sync::SyncObservationPayload& p,
                                                                 std::size_t max_text_bytes,
                                                                 ReviewFixes* fixes = nullptr,
                                                                 PulledCounts* counts = nullptr);
// A prompt deleted here comes back only from a copy created after the deletion.
std::expected<void, store::StoreError> apply_prompt_payload(store::Db& db, const sync::SyncPromptPayload& p,
                                                            std::size_t max_text_bytes);
// The directory is kept only when absolute, and only ever shown: nothing runs in it.
std::expected<void, store::StoreError> apply_session_payload(store::Db& db, const sync::SyncSessionPayload& p,
                                                             std::size_t max_text_bytes);
// Kept among the memory's earlier texts (memory/history.hpp) unless the memory was hard-deleted
// here; a replaced_at that is no time fails with kPulledVersionTimeNotATime.
std::expected<void, store::StoreError> apply_observation_version_payload(store::Db& db,
                                                                         const sync::SyncObservationVersionPayload& p,
                                                                         std::size_t max_text_bytes);

}  // namespace velto::pull
