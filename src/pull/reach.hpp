#pragma once
// Shared by the modules of pull/ only: what a pulled change may touch and how it is handed on,
// for the route (route.hpp) and the modules it hands a change to (deletes.hpp, renames.hpp),
// for the table of the changes set aside (parked.hpp), their replay (deferred.hpp) and the page
// (pull.hpp). It stands below all of them and calls none. Nothing outside pull/ includes it.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "pull/scope.hpp"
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
// The payload's tokens as the page read them, or null: the change is read from its text.
const util::JsonCursor* page_tokens(const Pulled* pulled);
std::expected<bool, store::StoreError> synced_here(store::Db& db, const std::string& project, bool every_project);
std::expected<bool, store::StoreError> reaches(store::Db& db, const Reach* reach, std::string_view stored_project);
// The flag a statement of one bound id reads.
std::expected<bool, store::StoreError> holds(store::Db& db, std::string_view sql, std::string_view id);
// The project the change is filed under: its own, else its payload's, else that of the
// payload's session as stored here; a name renamed here is taken for the one it goes by now,
// unless `as_filed`.
std::expected<std::string, store::StoreError> change_project(store::Db& db, const store::SyncMutationRow& change,
                                                             bool as_filed = false);

}  // namespace detail

}  // namespace velto::pull
