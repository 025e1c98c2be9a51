#include "pull/renames.hpp"

#include "memory/projects.hpp"
#include "platform/log.hpp"
#include "pull/reach.hpp"
#include "pull/upserts.hpp"
#include "rules/normalize.hpp"
#include "sync/enrollment.hpp"
#include "sync/rename.hpp"
#include "sync/target.hpp"
#include "util/expected.hpp"
#include "util/text.hpp"

namespace velto::pull {

using detail::holds;
using detail::kLogTarget;
using detail::page_tokens;
using detail::position_key;
using detail::Pulled;
using detail::Routed;
using store::Db;
using store::StoreError;
using store::SyncMutationRow;

namespace {

// Anything of the project on this machine, matched as a rename moves rows.
constexpr std::string_view kProjectHeldHere =
    "SELECT EXISTS(SELECT 1 FROM observations WHERE LOWER(TRIM(ifnull(project, ''))) = ?1) "
    "OR EXISTS(SELECT 1 FROM sessions WHERE LOWER(TRIM(project)) = ?1) "
    "OR EXISTS(SELECT 1 FROM prompts WHERE LOWER(TRIM(ifnull(project, ''))) = ?1)";
constexpr std::string_view kOwnRename =
    "SELECT EXISTS(SELECT 1 FROM sync_mutations WHERE entity = 'project_rename' AND entity_key = ?1 "
    "AND source = 'local')";

// The old names a pulled rename moves: enrolled here, in the pull's scope, and not pulled past
// the rename already. `passed` tells whether one of them was.
std::expected<std::set<std::string>, StoreError> rename_sources(Db& db, const sync::ProjectRenameMutationPayload& p,
                                                                const std::string& project, const Pulled* pulled,
                                                                bool& passed) {
  std::set<std::string> names;
  for (const std::string& source : p.sources) {
    std::string name = util::to_lower(util::trim(source));
    if (name.empty() || name == project) continue;
    if (pulled != nullptr) {
      std::int64_t position = 0;
      VELTO_TRY(position, sync::pulled_seq(db, position_key(pulled->target, name)));
      if (pulled->seq <= position) {
        passed = true;
        continue;
      }
      if (pulled->scope->projects && !pulled->scope->projects->contains(name)) continue;
    }
    bool enrolled = false;
    VELTO_TRY(enrolled, sync::is_project_enrolled(db, name));
    if (enrolled) {
      names.insert(std::move(name));
    } else {
      // A project kept only here is never moved by a rename from elsewhere.
      platform::log_event(platform::LogLevel::Info, kLogTarget,
                          "a pulled rename names a project not enrolled here, whose rows stay where they are",
                          {{"project", name}, {"renamed_to", project}});
    }
  }
  return names;
}

// A rename takes an enrolled project to its new name, enrolling that name, only when the name
// holds nothing here or is enrolled itself: a project kept only on this machine is neither
// enrolled by it nor merged into. Such a rename is refused until the user enrols the name.
std::expected<void, StoreError> check_rename_target(Db& db, const std::set<std::string>& names,
                                                    const std::string& project) {
  bool enrolled = false;
  VELTO_TRY(enrolled, sync::is_project_enrolled(db, project));
  if (enrolled) return {};
  bool kept = false;
  VELTO_TRY(kept, holds(db, kProjectHeldHere, project));
  if (!kept) return {};
  std::string from;
  for (const std::string& name : names) from.append(from.empty() ? "" : ", ").append(name);
  return std::unexpected(store::invalid_parameter("a pulled rename of " + from + " into " + project + " was refused: " +
                                                  project + " is kept on this machine and not enrolled; enrol it, " +
                                                  "then run velto conflicts deferred --replay, to take the rename"));
}

}  // namespace

std::expected<Routed, StoreError> apply_rename(Db& db, const SyncMutationRow& change, const Pulled* pulled) {
  sync::ProjectRenameMutationPayload p;
  VELTO_TRY(p, decode_project_rename_payload(change.payload, page_tokens(pulled)));
  const std::string project = rules::normalize_project_name(util::is_blank(p.project) ? change.project : p.project);
  if (project.empty() || util::is_blank(p.sync_id))
    return std::unexpected(store::invalid_parameter(std::string(kRenamePayloadRequired)));
  bool own = false;
  VELTO_TRY(own, holds(db, kOwnRename, util::trim(p.sync_id)));
  if (own) return Routed::Applied;
  // Remembered whatever moves here: a change another machine files under an old name before it
  // takes the rename lands under the new name on every machine that took it.
  std::set<std::string> renamed;
  for (const std::string& source : p.sources) renamed.insert(util::to_lower(util::trim(source)));
  VELTO_CHECK(sync::remember_renames(db, renamed, project));
  bool passed = false;
  std::set<std::string> names;
  VELTO_TRY(names, rename_sources(db, p, project, pulled, passed));
  if (names.empty()) return passed ? Routed::AlreadyApplied : Routed::Applied;
  VELTO_CHECK(check_rename_target(db, names, project));
  memory::MovedRows moved;
  for (const std::string& name : names) VELTO_CHECK(memory::collect_project_rows(db, name, moved));
  VELTO_CHECK(sync::mark_project_enrolled(db, names, project));
  VELTO_CHECK(sync::rename_project_rows(db, names, project));
  VELTO_CHECK(sync::retarget_project_sync(db, names, project));
  // What moved may hold writes the renaming machine never saw: sent under an old name after it
  // renamed, or before but not yet pulled there. Carried under the new name, each is sent
  // unless the new name's changes show the server holds it there already.
  std::int64_t last = 0;
  VELTO_TRY(last, sync::last_journal_seq(db));
  VELTO_CHECK(memory::journal_moved_rows(db, moved, project));
  VELTO_CHECK(sync::journal_sent_deletions(db, names, project));
  VELTO_CHECK(sync::hold_back_carried(db, last));
  // The old names are pulled past the rename. The new name keeps its own position: if it was not
  // synced here before, the next pass goes back for its history.
  if (pulled != nullptr)
    for (const std::string& name : names)
      VELTO_CHECK(sync::raise_pull_position(db, position_key(pulled->target, name), pulled->seq));
  return Routed::Applied;
}

}  // namespace velto::pull
