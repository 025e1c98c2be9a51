#pragma once
// Shared by the modules of pull/ only: what route (pull.cpp) shares with the modules it hands a
// change to (deletes.hpp, renames.hpp) and with the replay of the changes set aside
// (deferred.hpp). Nothing outside pull/ includes it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "pull/pull.hpp"
#include "store/error.hpp"
#include "store/rows.hpp"
#include "store/sqlite.hpp"
#include "util/json_reader.hpp"

namespace velto::pull {

class ReviewFixes;  // pull/upserts.hpp

namespace detail {

inline constexpr std::string_view kLogTarget = "velto::sync::pull";

// What a change may touch beyond the rows it creates: rows of its own project, and rows of
// any project this machine syncs. A row of a project kept only here is never overwritten
// or deleted by a change from elsewhere.
struct Reach {
  std::string project;  // the change's canonical project
  bool every_project = false;
};

// The change as a planned pull sees it, for the positions a rename reads and raises.
struct Pulled {
  std::string_view target;
  std::int64_t seq = 0;
  const PullScope* scope = nullptr;
  // Where a memory held as it is notes the review date it needs.
  ReviewFixes* fixes = nullptr;
  // The payload as the page read it, when it did: read from there, not from its text again.
  const util::JsonCursor* payload = nullptr;
  // What the memories taken tell the user.
  PulledCounts* counts = nullptr;
};

enum class Routed { Applied, Skipped, AlreadyApplied };

// The sync_state row of a project's pull position: "<target>:<project>".
std::string position_key(std::string_view target, std::string_view project);
const util::JsonCursor* page_tokens(const Pulled* pulled);
std::expected<bool, store::StoreError> synced_here(store::Db& db, const std::string& project, bool every_project);
std::expected<bool, store::StoreError> reaches(store::Db& db, const Reach* reach, std::string_view stored_project);
// A change filed under an enrolled project writes into that project or another one enrolled
// here, never into a project kept only on this machine: that one is refused with its reason.
std::expected<void, store::StoreError> check_landing(store::Db& db, const Reach* reach, std::string_view entity,
                                                     const std::optional<std::string>& project,
                                                     std::string_view session_id);
// The flag a statement of one bound id reads.
std::expected<bool, store::StoreError> holds(store::Db& db, std::string_view sql, std::string_view id);
// The project a bare session made for a pulled write belongs to: the change's.
std::string owner_of(const Reach* reach, const std::optional<std::string>& payload_project);
bool supported(std::string_view entity, std::string_view op);
store::StoreError unsupported(std::string_view entity, std::string_view op);

// Routes the change; Skipped when a row it names is out of its reach and it was left alone.
std::expected<Routed, store::StoreError> route(store::Db& db, const store::SyncMutationRow& change,
                                               std::size_t max_text_bytes, const Reach* reach, const Pulled* pulled);
// The project the change is filed under: its own, else its payload's, else that of the
// payload's session as stored here; a name renamed here is taken for the one it goes by now,
// unless `as_filed`.
std::expected<std::string, store::StoreError> change_project(store::Db& db, const store::SyncMutationRow& change,
                                                             bool as_filed = false);

}  // namespace detail

}  // namespace velto::pull
