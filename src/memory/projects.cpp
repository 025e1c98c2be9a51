/*
 * Answers questions about projects and prunes, deletes, merges or splits them. A project has no
 * row of its own here: it is a name carried by sessions, memories and prompts, so listing one
 * means grouping those tables and renaming one means rewriting their rows. The reads borrow the
 * store for the length of a call, while each change runs in one write transaction that is
 * committed at the very end, so an error on the way leaves nothing half done. Changes are also
 * journaled for sync in that transaction. Order matters throughout: row ids are gathered while the
 * old name still finds them, and moved rows are journaled once they carry the new one.
 */
#include "memory/projects.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <type_traits>

#include "memory/copy_order.hpp"
#include "memory/delete.hpp"
#include "memory/prompt_rows.hpp"
#include "memory/prompts.hpp"
#include "memory/session_rows.hpp"
#include "project/similar.hpp"
#include "relations/relations.hpp"
#include "rules/normalize.hpp"
#include "store/lookups.hpp"
#include "store/rows.hpp"
#include "store/store.hpp"
#include "sync/changes.hpp"
#include "sync/enrollment.hpp"
#include "sync/journal.hpp"
#include "sync/payloads.hpp"
#include "sync/relation_journal.hpp"
#include "sync/rename.hpp"
#include "util/expected.hpp"
#include "util/text.hpp"

namespace velto::memory {

using store::Db;
using store::Row;
using store::SqlValue;
using store::StoreError;

namespace {

constexpr std::string_view kEmptyProjectName = "project name cannot be empty";

// A session counts here when it is marked declared, while one live memory or one prompt is enough
// by itself. The stored name is trimmed and lowercased but the parameter is not, so callers must
// pass it in that form: a stored ' Foo ' is found by 'foo' and not by 'Foo'.
constexpr std::string_view kProjectDeclared =
    "SELECT EXISTS(SELECT 1 FROM sessions WHERE LOWER(TRIM(project)) = ?1 AND declared = 1 "
    "UNION ALL SELECT 1 FROM observations WHERE LOWER(TRIM(ifnull(project, ''))) = ?1 AND deleted_at IS NULL "
    "UNION ALL SELECT 1 FROM prompts WHERE LOWER(TRIM(ifnull(project, ''))) = ?1)";
constexpr std::string_view kKnownProjects =
    "SELECT DISTINCT project FROM observations WHERE deleted_at IS NULL AND project IS NOT NULL AND project <> '' "
    "ORDER BY project";

// Groups by the name exactly as stored, so 'Foo' and 'foo' would be two projects. datetime()
// brings the times to one text form, which lets raise_last_activity compare them as strings.
constexpr std::string_view kObservationsByProject =
    "SELECT project, COUNT(*), MAX(datetime(created_at)) FROM observations "
    "WHERE project IS NOT NULL AND project <> '' AND deleted_at IS NULL GROUP BY project";
// Gives one row for each pair of project and directory, so a project worked on in two directories
// comes back twice and its counts have to be added up. A session that has not ended is dated by
// its start.
constexpr std::string_view kSessionsByProject =
    "SELECT project, COUNT(*), ifnull(directory, ''), MAX(datetime(COALESCE(ended_at, started_at))) FROM sessions "
    "WHERE project IS NOT NULL AND project <> '' GROUP BY project, directory ORDER BY project, directory";
constexpr std::string_view kPromptsByProject =
    "SELECT project, COUNT(*), MAX(datetime(created_at)) FROM prompts "
    "WHERE project IS NOT NULL AND project <> '' GROUP BY project";

// Gives one row for any name, since the outer SELECT reads no table: an unknown project yields
// three zeros and a NULL time. The name is compared exactly as stored.
constexpr std::string_view kStatsOfName =
    "SELECT (SELECT COUNT(*) FROM observations WHERE project = ?1 AND deleted_at IS NULL), "
    "(SELECT COUNT(*) FROM sessions WHERE project = ?1), "
    "(SELECT COUNT(*) FROM prompts WHERE project = ?1), "
    "(SELECT MAX(t) FROM (SELECT datetime(created_at) AS t FROM observations WHERE project = ?1 AND deleted_at IS NULL "
    "UNION ALL SELECT datetime(COALESCE(ended_at, started_at)) FROM sessions WHERE project = ?1 "
    "UNION ALL SELECT datetime(created_at) FROM prompts WHERE project = ?1))";

// Soft-deleted memories are counted on purpose, as their rows still refer to sessions.
constexpr std::string_view kCountProjectObservations =
    "SELECT COUNT(*) FROM observations WHERE ifnull(project, '') = ?1";

// Sessions of the project no memory or prompt of any project refers to any more.
constexpr std::string_view kEmptySessions =
    "SELECT id FROM sessions s WHERE s.project = ?1 "
    "AND NOT EXISTS (SELECT 1 FROM observations o WHERE o.session_id = s.id) "
    "AND NOT EXISTS (SELECT 1 FROM prompts p WHERE p.session_id = s.id)";

constexpr std::string_view kProjectSessionIds = "SELECT id FROM sessions WHERE project = ?1";
// Takes soft-deleted memories too, so a hard delete also covers those deleted softly before.
constexpr std::string_view kProjectObservationIds = "SELECT id FROM observations WHERE ifnull(project, '') = ?1";

// Unlike kProjectDeclared, a session counts here whether or not it is declared. A name left on
// soft-deleted memories alone does not count as existing.
constexpr std::string_view kCanonicalExists =
    "SELECT EXISTS(SELECT 1 FROM sessions WHERE LOWER(TRIM(project)) = ?1 "
    "UNION ALL SELECT 1 FROM observations WHERE LOWER(TRIM(ifnull(project, ''))) = ?1 AND deleted_at IS NULL "
    "UNION ALL SELECT 1 FROM prompts WHERE LOWER(TRIM(ifnull(project, ''))) = ?1)";
// No test for deleted_at: a soft-deleted memory has to follow the rename like the others. The
// parameter must be lowercase and trimmed already.
constexpr std::string_view kObservationIdsOfVariant =
    "SELECT id FROM observations WHERE LOWER(TRIM(ifnull(project, ''))) = ?1";
constexpr std::string_view kSessionIdsOfVariant = "SELECT id FROM sessions WHERE LOWER(TRIM(project)) = ?1";
constexpr std::string_view kPromptIdsOfVariant = "SELECT id FROM prompts WHERE LOWER(TRIM(ifnull(project, ''))) = ?1";

// A memory moved with its session is a new copy, which the peers learn of only as such: it is dated
// after the one it was made on (?3), so that it follows it on every machine.
constexpr std::string_view kMoveObservation = "UPDATE observations SET project = ?1, updated_at = ?3 WHERE id = ?2";
// Read before each move, because the new edit time is derived from the stored one.
constexpr std::string_view kEditTimeOf = "SELECT updated_at FROM observations WHERE id = ?1";
constexpr std::string_view kSessionsOfSource = "SELECT id, directory FROM sessions WHERE LOWER(TRIM(project)) = ?1";
// The old name is tested besides the session, so a memory of the same session filed under another
// project stays where it is.
constexpr std::string_view kSessionObservationsOfSource =
    "SELECT id FROM observations WHERE session_id = ?1 AND LOWER(TRIM(ifnull(project, ''))) = ?2";
constexpr std::string_view kSessionPromptsOfSource =
    "SELECT id FROM prompts WHERE session_id = ?1 AND LOWER(TRIM(ifnull(project, ''))) = ?2";

std::expected<bool, StoreError> canonical_exists(Db& db, std::string_view canonical) {
  return store::query_required_row(db, kCanonicalExists, {canonical}, [](const Row& r) { return r.flag(0); });
}

// Appends the ids a query gives to a vector or a set. The element type decides how the column is
// read: strings as text, anything else as integers. A container with push_back is extended at its
// end; the other kind takes a plain insert, where a set drops duplicates. What the container held
// before is kept, so several calls can add up their results.
template <class Set>
std::expected<void, StoreError> collect_ids(Db& db, std::string_view sql, std::initializer_list<SqlValue> values,
                                            Set& into) {
  auto stmt = store::prepare_bound(db, sql, values);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto ids = [&] {
    if constexpr (std::is_same_v<typename Set::value_type, std::string>)
      return store::text_rows(std::move(*stmt));
    else
      return store::integer_rows(std::move(*stmt));
  }();
  if (!ids) return std::unexpected(std::move(ids.error()));
  if constexpr (requires { into.push_back(ids->front()); })
    into.insert(into.end(), std::make_move_iterator(ids->begin()), std::make_move_iterator(ids->end()));
  else
    into.insert(std::make_move_iterator(ids->begin()), std::make_move_iterator(ids->end()));
  return {};
}

// The change count belongs to the latest statement on the connection, so it is read straight after
// the update, before another write can replace it.
std::expected<std::uint64_t, StoreError> update_counted(Db& db, std::string_view sql,
                                                        std::initializer_list<SqlValue> values) {
  VELTO_CHECK(store::execute(db, sql, values));
  return static_cast<std::uint64_t>(db.changes());
}

// One row of the grouped queries above. The directory stays empty for the queries that do not
// select one, and the latest time is missing when no row of the group had a readable date.
struct GroupRow {
  std::string project;
  std::int64_t count = 0;
  std::string directory;
  std::optional<std::string> latest;
};

std::expected<std::vector<GroupRow>, StoreError> group_rows(Db& db, std::string_view sql, bool with_directory) {
  auto stmt = store::prepare(db, sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  return store::read_rows(std::move(*stmt), [with_directory](const Row& r) -> std::expected<GroupRow, StoreError> {
    GroupRow g;
    auto project = r.text(0);
    if (!project) return std::unexpected(std::move(project.error()));
    g.project = std::move(*project);
    auto count = r.integer(1);
    if (!count) return std::unexpected(std::move(count.error()));
    g.count = *count;
    // The time is the third column, or the fourth when a directory sits before it.
    int latest_at = 2;
    if (with_directory) {
      // A missing directory is read as an empty one, so that the session count of that group is
      // not lost.
      auto directory = r.lenient_text(2);
      if (!directory) return std::unexpected(std::move(directory.error()));
      g.directory = std::move(*directory).value_or(std::string());
      latest_at = 3;
    }
    auto latest = r.optional_text(latest_at);
    if (!latest) return std::unexpected(std::move(latest.error()));
    g.latest = std::move(*latest);
    return g;
  });
}

// Keeps the later of two times by comparing text, which is sound because both come from
// datetime(): '2025-03-02 09:00:00' sorts after '2025-02-28 23:00:00'. A missing time changes
// nothing.
void raise_last_activity(ProjectStats& entry, const std::optional<std::string>& latest) {
  if (latest && (!entry.last_activity || *latest > *entry.last_activity)) entry.last_activity = latest;
}

// Finds or creates the entry, filling in its name once, when it is created. A std::map keeps its
// elements in place, so the reference stays good while other entries are added.
ProjectStats& entry_of(std::map<std::string, ProjectStats>& entries, const std::string& name) {
  auto [it, inserted] = entries.try_emplace(name);
  if (inserted) it->second.name = name;
  return it->second;
}

// What counts as empty depends on the moment: callers delete the project's prompts, and on a hard
// delete its memories, first, as a row still pointing at a session keeps it off this list.
std::expected<std::vector<std::string>, StoreError> empty_sessions(Db& db, std::string_view project) {
  auto stmt = store::prepare_bound(db, kEmptySessions, {project});
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  return store::text_rows(std::move(*stmt));
}

// Journals every empty session's deletion first, then removes them one by one.
std::expected<std::uint64_t, StoreError> delete_empty_sessions(Db& db, const rules::ProjectName& project) {
  auto ids = empty_sessions(db, project);
  if (!ids) return std::unexpected(std::move(ids.error()));
  for (const std::string& id : *ids) {
    if (auto ok = sync::enqueue_session_delete(db, id, project); !ok) return std::unexpected(std::move(ok.error()));
  }
  for (const std::string& id : *ids) {
    if (auto ok = delete_session_row(db, id); !ok) return std::unexpected(std::move(ok.error()));
  }
  return static_cast<std::uint64_t>(ids->size());
}

}  // namespace

// Builds a condition to append to a WHERE clause, together with the values to bind for it. Two
// usable names on the session alias give ' AND s.project IN (?, ?)'. The placeholders carry no
// numbers, so the values must be bound in order, at the position where the text is inserted. Names
// travel as bound values and do not enter the SQL.
ProjectFilter project_filter_sql(std::span<const std::string> names, ProjectColumn column) {
  ProjectFilter filter;
  for (const std::string& raw : names) {
    std::string name = rules::normalize_project_name(raw);
    if (!name.empty()) filter.values.push_back(std::move(name));
  }
  // Names that are all blank after normalising leave the filter empty, which selects every project
  // rather than none.
  if (filter.values.empty()) return filter;
  std::string_view reference = "project";
  switch (column) {
    case ProjectColumn::Plain:
      reference = "project";
      break;
    case ProjectColumn::ObservationAlias:
      reference = "o.project";
      break;
    case ProjectColumn::PromptAlias:
      reference = "p.project";
      break;
    case ProjectColumn::SessionAlias:
      reference = "s.project";
      break;
  }
  filter.sql = " AND ";
  filter.sql += reference;
  filter.sql += " IN (";
  for (std::size_t i = 0; i < filter.values.size(); ++i) filter.sql += i == 0 ? "?" : ", ?";
  filter.sql += ")";
  return filter;
}

std::expected<bool, StoreError> project_is_declared(store::Store& store, const rules::ProjectName& name) {
  const std::string& canonical = name.str();
  // The query reads a missing project as an empty text, so an empty name would match memories and
  // prompts that belong to no project.
  if (canonical.empty()) return false;
  auto use = store.use();
  return store::query_required_row(use.db(), kProjectDeclared, {canonical}, [](const Row& r) { return r.flag(0); });
}

std::expected<std::vector<std::string>, StoreError> known_projects(store::Store& store) {
  auto use = store.use();
  auto stmt = store::prepare(use.db(), kKnownProjects);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  return store::text_rows(std::move(*stmt));
}

// Moves the values out in the map's order, that is by key, and leaves the map empty. The list
// order is what later breaks ties in list_projects.
std::vector<ProjectEntry> collect_project_entries(std::map<std::string, ProjectEntry>&& entries) {
  std::vector<ProjectEntry> out;
  out.reserve(entries.size());
  for (auto& [name, entry] : entries) out.push_back(std::move(entry));
  entries.clear();
  return out;
}

// Merges three grouped reads into one entry per stored name, so a project known just from sessions
// or prompts is listed too, with zero memories. Rows without a project name are left out by the
// queries.
std::expected<std::vector<ProjectStats>, StoreError> list_projects(store::Store& store) {
  auto use = store.use();
  Db& db = use.db();
  std::map<std::string, ProjectStats> entries;

  auto observations = group_rows(db, kObservationsByProject, false);
  if (!observations) return std::unexpected(std::move(observations.error()));
  for (const GroupRow& g : *observations) {
    ProjectStats& e = entry_of(entries, g.project);
    e.observation_count = g.count;
    raise_last_activity(e, g.latest);
  }

  auto sessions = group_rows(db, kSessionsByProject, true);
  if (!sessions) return std::unexpected(std::move(sessions.error()));
  for (const GroupRow& g : *sessions) {
    ProjectStats& e = entry_of(entries, g.project);
    // Added up rather than assigned, because sessions come in one group per directory: 3 in one
    // and 2 in another make 5. The other two queries give a project one row each.
    e.session_count += g.count;
    // Sessions without a directory still count, but add no empty entry to the directories.
    if (!g.directory.empty() &&
        std::find(e.directories.begin(), e.directories.end(), g.directory) == e.directories.end())
      e.directories.push_back(g.directory);
    raise_last_activity(e, g.latest);
  }

  auto prompts = group_rows(db, kPromptsByProject, false);
  if (!prompts) return std::unexpected(std::move(prompts.error()));
  for (const GroupRow& g : *prompts) {
    ProjectStats& e = entry_of(entries, g.project);
    e.prompt_count = g.count;
    raise_last_activity(e, g.latest);
  }

  std::vector<ProjectStats> list = collect_project_entries(std::move(entries));
  // Most memories first. The sort is stable and the input is ordered by name, so projects with
  // equal counts stay in name order.
  std::stable_sort(list.begin(), list.end(), [](const ProjectStats& a, const ProjectStats& b) {
    return a.observation_count > b.observation_count;
  });
  return list;
}

// Reports on the first `limit` names in the order given, without normalising them or dropping
// repeats. Five names with a limit of 3 give three entries and an omitted count of 2. A name
// nobody uses still gets its entry, with zeros.
std::expected<ProjectStatsPage, StoreError> project_stats(store::Store& store, std::span<const std::string> names,
                                                          std::uint64_t limit) {
  ProjectStatsPage page;
  const std::size_t shown = static_cast<std::size_t>(std::min<std::uint64_t>(names.size(), limit));
  page.omitted = names.size() - shown;
  // With nothing to show, the store is not touched at all.
  if (shown == 0) return page;

  auto use = store.use();
  auto stmt = store::prepare(use.db(), kStatsOfName);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  for (std::size_t i = 0; i < shown; ++i) {
    // One prepared statement serves all the names. SQLite refuses new bindings on a statement that
    // has been stepped and not reset, so the reset comes before the bind.
    stmt->reset();
    if (auto ok = stmt->bind(1, std::string_view(names[i])); !ok)
      return std::unexpected(StoreError::database(std::move(ok.error())));
    auto stepped = stmt->step();
    if (!stepped) return std::unexpected(StoreError::database(std::move(stepped.error())));
    // The query gives a row for any name, so its absence is treated as an error and not as an
    // unknown project.
    if (!*stepped) return std::unexpected(store::no_row_error(kStatsOfName));
    const Row row(*stmt);
    ProjectStats s;
    s.name = names[i];
    auto memories = row.integer(0);
    auto sessions = row.integer(1);
    auto prompts = row.integer(2);
    auto latest = row.optional_text(3);
    if (!memories) return std::unexpected(std::move(memories.error()));
    if (!sessions) return std::unexpected(std::move(sessions.error()));
    if (!prompts) return std::unexpected(std::move(prompts.error()));
    if (!latest) return std::unexpected(std::move(latest.error()));
    s.observation_count = *memories;
    s.session_count = *sessions;
    s.prompt_count = *prompts;
    s.last_activity = std::move(*latest);
    page.projects.push_back(std::move(s));
  }
  return page;
}

namespace {

// Why the canonical project may not be pruned, or nothing when it may.
std::expected<std::optional<std::string>, StoreError> prune_refusal(store::Store& store, const std::string& canonical) {
  // An empty name is an error, whereas a project that still has memories is an ordinary answer in
  // text, so callers can tell the two apart.
  if (canonical.empty()) return std::unexpected(StoreError::invalid_parameter(std::string(kEmptyProjectName)));
  auto use = store.use();
  auto count = store::query_required_row(use.db(), kCountProjectObservations, {canonical},
                                         [](const Row& r) { return r.integer(0); });
  if (!count) return std::unexpected(std::move(count.error()));
  if (*count == 0) return std::optional<std::string>();
  return fmt::format(
      "project {} still has {} observation(s), including soft-deleted ones that still reference its "
      "sessions",
      canonical, *count);
}

}  // namespace

// Asks whether a prune would be refused without changing anything. The refusal comes back as a
// value here; prune_project turns the same text into an error.
std::expected<std::optional<std::string>, StoreError> validate_project_name(store::Store& store,
                                                                            std::string_view name) {
  return prune_refusal(store, rules::normalize_project_name(name));
}

// Removes the prompts and empty sessions of a project that has no memories left, not even
// soft-deleted ones.
std::expected<ProjectPrune, StoreError> prune_project(store::Store& store, std::string_view name) {
  const auto canonical_name = rules::ProjectName::normalize(name);
  const std::string& canonical = canonical_name.str();
  auto refusal = prune_refusal(store, canonical);
  if (!refusal) return std::unexpected(std::move(refusal.error()));
  if (*refusal) return std::unexpected(StoreError::invalid_parameter(std::move(**refusal)));

  auto tx = store::begin_write(store);
  if (!tx) return std::unexpected(std::move(tx.error()));
  Db& db = tx->db();
  ProjectPrune out{canonical, 0, 0};
  // The prompts go before the sessions, because a session with a prompt is not empty and would be
  // kept. A session that another project's memory or prompt refers to survives the prune.
  auto prompts = delete_project_prompts(db, canonical, sync::sync_time_now());
  if (!prompts) return std::unexpected(std::move(prompts.error()));
  out.prompts_deleted = *prompts;
  auto sessions = delete_empty_sessions(db, canonical_name);
  if (!sessions) return std::unexpected(std::move(sessions.error()));
  out.sessions_deleted = *sessions;
  if (auto ok = store::commit_transaction(std::move(*tx)); !ok) return std::unexpected(std::move(ok.error()));
  return out;
}

// Deletes a project's memories and prompts, softly or for good. Sessions are removed by a hard
// delete alone, since softly deleted memories keep their rows and still refer to them.
std::expected<ProjectDeletion, StoreError> delete_project(store::Store& store, std::string_view name, bool hard) {
  const auto canonical = rules::ProjectName::normalize(name);
  const std::string& project = canonical.str();
  if (project.empty()) return std::unexpected(StoreError::invalid_parameter(std::string(kEmptyProjectName)));

  auto tx = store::begin_write(store);
  if (!tx) return std::unexpected(std::move(tx.error()));
  Db& db = tx->db();
  std::vector<std::string> sessions;
  std::vector<std::int64_t> observations;
  // Both lists are taken before anything is deleted: the memory ids feed the journal and the
  // session ids serve to count what was kept.
  VELTO_CHECK(collect_ids(db, kProjectSessionIds, {project}, sessions));
  VELTO_CHECK(collect_ids(db, kProjectObservationIds, {project}, observations));
  // Prompts are not looked at here, so a project needs at least one session or memory row to be
  // found.
  if (sessions.empty() && observations.empty()) return std::unexpected(StoreError::project_not_found(project));

  // One time is used for the journal, the soft deletion and the prompts, so they agree on when the
  // project was deleted.
  const std::string deleted_at = sync::sync_time_now();
  ProjectDeletion out;
  out.project = project;
  out.hard_delete = hard;
  // Journaled while the rows still exist, since a hard delete leaves nothing to read afterwards.
  VELTO_TRY(out.observations_deleted, journal_bulk_observation_deletes(db, observations, hard, deleted_at));
  if (hard) {
    VELTO_CHECK(hard_delete_project_memories(db, project));
  } else {
    VELTO_CHECK(soft_delete_project_memories(db, project, deleted_at));
  }
  VELTO_TRY(out.prompts_deleted, delete_project_prompts(db, project, deleted_at));
  if (hard) {
    VELTO_TRY(out.sessions_deleted, delete_empty_sessions(db, canonical));
    // Cannot go below zero: the sessions deleted are among those listed above, under the same name
    // and in the same transaction. Of 5 sessions, one used by another project's memory leaves 4
    // deleted and 1 kept. A soft delete leaves this count untouched.
    out.sessions_kept = sessions.size() - out.sessions_deleted;
  }
  VELTO_CHECK(store::commit_transaction(std::move(*tx)));
  return out;
}

// Adds the ids of the rows stored under one spelling of a name, soft-deleted memories included.
// The name must be trimmed and lowercase, and the call has to come before the rename, after which
// these queries no longer find the rows.
std::expected<void, StoreError> collect_project_rows(Db& db, std::string_view name, MovedRows& into) {
  VELTO_CHECK(collect_ids(db, kObservationIdsOfVariant, {name}, into.observations));
  VELTO_CHECK(collect_ids(db, kSessionIdsOfVariant, {name}, into.sessions));
  return collect_ids(db, kPromptIdsOfVariant, {name}, into.prompts);
}

// Journals moved rows under their new project. Each row is loaded afresh by id, so the move must
// already be written in the same transaction; a memory is even filed under the project read from
// its own row rather than the argument.
std::expected<void, StoreError> journal_moved_rows(Db& db, const MovedRows& rows, std::string_view project) {
  // Gathers the sync ids of the moved memories, by which the relations touching them are found at
  // the end.
  std::set<std::string> memories;
  for (std::int64_t id : rows.observations) {
    store::Observation memory;
    VELTO_TRY(memory, store::load_observation(db, id));
    // A soft-deleted memory goes too, its deletion in the payload: a machine that meets the
    // memory only under the new name must not hold it alive, nor bring it back elsewhere.
    VELTO_CHECK(
        sync::enqueue_observation_upsert(db, memory, rules::ProjectName::normalize(memory.project.value_or(""))));
    VELTO_CHECK(sync::enqueue_observation_versions(db, memory.sync_id, project));
    memories.insert(memory.sync_id);
  }
  for (const std::string& id : rows.sessions) {
    store::Session session;
    VELTO_TRY(session, store::get_session(db, id));
    VELTO_CHECK(sync::enqueue_session_upsert(db, id, session, project));
  }
  for (std::int64_t id : rows.prompts) {
    store::Prompt prompt;
    VELTO_TRY(prompt, store::load_prompt(db, id));
    VELTO_CHECK(sync::enqueue_prompt_upsert(db, prompt.sync_id, prompt, project));
  }
  // Last, behind the memories they join; filed under the old name, they would not reach a
  // machine that syncs only the new one.
  return sync::enqueue_relations_touching(db, project, memories);
}

// Lists the spellings under which a source project's rows may be stored. For a normalised name of
// 'my-app_core' the pieces are my, app and core, and the joined forms 'my app core', 'my-app-core'
// and 'my_app_core' are added. Callers must rule out empty names first: an empty variant would
// match rows that have no project at all.
std::set<std::string> merge_variants(std::string_view source, std::string_view canonical) {
  std::vector<std::string> candidates;
  // The trimmed, lowercase text is kept beside the normalised name because the queries compare
  // stored names in just that form, and normalising may change more than case and outer spaces.
  std::string raw = util::to_lower(util::trim(source));
  if (!raw.empty()) candidates.push_back(std::move(raw));
  const std::string name = rules::normalize_project_name(source);
  candidates.push_back(name);
  std::vector<std::string> pieces;
  std::string piece;
  for (char c : name) {
    if (c == ' ' || c == '-' || c == '_') {
      // A run of separators yields no empty pieces, so 'my--app' splits into my and app like
      // 'my-app' does.
      if (!piece.empty()) pieces.push_back(std::move(piece));
      // A moved-from string has no guaranteed content, so it is cleared before it collects the
      // next piece.
      piece.clear();
    } else {
      piece += c;
    }
  }
  if (!piece.empty()) pieces.push_back(std::move(piece));
  // A name of one piece has no separator to vary.
  if (pieces.size() >= 2) {
    for (char separator : {' ', '-', '_'}) {
      std::string joined = pieces[0];
      for (std::size_t i = 1; i < pieces.size(); ++i) {
        joined += separator;
        joined += pieces[i];
      }
      candidates.push_back(std::move(joined));
    }
  }
  // The set drops repeats, as one of the joined forms is often the name itself.
  std::set<std::string> variants;
  for (std::string& c : candidates) {
    // A text that already reads as the canonical name is the canonical project's own.
    if (rules::normalize_project_name(c) != canonical) variants.insert(std::move(c));
  }
  return variants;
}

// Renames every source project to the target in a single transaction, so a failure at the last
// source also undoes the earlier ones. Sources without any rows are passed over and not reported
// as merged.
std::expected<MergeOutcome, StoreError> merge_projects(store::Store& store, std::span<const std::string> sources,
                                                       std::string_view to) {
  const std::string canonical = rules::normalize_project_name(to);
  if (canonical.empty()) return std::unexpected(StoreError::invalid_parameter(std::string(kEmptyProjectName)));

  auto tx = store::begin_write(store);
  if (!tx) return std::unexpected(std::move(tx.error()));
  Db& db = tx->db();
  bool existed = false;
  // Asked before the first rename, after which the target would exist in any case.
  VELTO_TRY(existed, canonical_exists(db, canonical));

  MergeOutcome out;
  out.canonical = canonical;
  std::set<std::string> seen;
  for (const std::string& source : sources) {
    const std::string name = rules::normalize_project_name(source);
    // Skips blank sources, the target itself and a source whose normalised name came up before, so
    // no project is handled twice.
    if (name.empty() || name == canonical || !seen.insert(name).second) continue;

    std::set<std::string> names = merge_variants(source, canonical);
    MovedRows rows;
    // The ids must be gathered now: once renamed, these rows can no longer be told from those the
    // target already had.
    for (const std::string& variant : names) VELTO_CHECK(collect_project_rows(db, variant, rows));
    if (rows.observations.empty() && rows.sessions.empty() && rows.prompts.empty()) continue;
    // Puts the normalised name among those being renamed, whatever merge_variants left out.
    names.insert(name);

    bool enrolled = false;
    VELTO_TRY(enrolled, sync::mark_project_enrolled(db, names, canonical));
    // Stays true once any source has moved its enrolment.
    out.enrolment_moved = out.enrolment_moved || enrolled;
    sync::RenamedRows moved;
    VELTO_TRY(moved, sync::rename_project_rows(db, names, canonical));
    out.observations_updated += moved.observations;
    out.sessions_updated += moved.sessions;
    out.prompts_updated += moved.prompts;
    VELTO_CHECK(sync::enqueue_project_rename(db, names, canonical));
    // Follows the rename because the rows are read back from the store and must show the new name.
    VELTO_CHECK(journal_moved_rows(db, rows, canonical));
    // Last: it compares the old names' pending rows with what was just journaled.
    VELTO_CHECK(sync::retarget_project_sync(db, names, canonical));
    VELTO_CHECK(sync::remember_renames(db, names, canonical));
    out.sources_merged.push_back(name);
  }
  // Counted once, after the last source, because rows from different sources can collide with each
  // other too.
  VELTO_TRY(out.topic_key_collisions, store::count_topic_key_collisions(db, canonical));
  // The target counts as created when it had no rows of its own before and at least one source
  // brought some.
  out.canonical_created = !existed && !out.sources_merged.empty();
  VELTO_CHECK(store::commit_transaction(std::move(*tx)));
  return out;
}

// Moves the sessions of one directory from a project to another, with those of their memories and
// prompts that carry the old name. Unlike a merge, the source project may live on with the
// sessions of other directories.
std::expected<RehomeOutcome, StoreError> rehome_directory_sessions(store::Store& store,
                                                                   const rules::ProjectName& source,
                                                                   const rules::ProjectName& target,
                                                                   std::string_view directory) {
  const std::string& from = source.str();
  const std::string& to = target.str();
  if (to.empty()) return std::unexpected(StoreError::invalid_parameter(std::string(kEmptyProjectName)));
  RehomeOutcome out;
  out.merge.canonical = to;
  // Nothing to move is a success with zero counts, reported without opening a transaction.
  if (from.empty() || from == to) return out;

  auto tx = store::begin_write(store);
  if (!tx) return std::unexpected(std::move(tx.error()));
  Db& db = tx->db();
  bool existed = false;
  VELTO_TRY(existed, canonical_exists(db, to));

  auto listed = store::prepare_bound(db, kSessionsOfSource, {from});
  if (!listed) return std::unexpected(std::move(listed.error()));
  auto rows = store::read_rows(std::move(*listed),
                               [](const Row& r) -> std::expected<std::pair<std::string, std::string>, StoreError> {
                                 auto id = r.text(0);
                                 if (!id) return std::unexpected(std::move(id.error()));
                                 // A session without a directory is compared as an empty path
                                 // instead of failing the whole call.
                                 auto dir = r.lenient_text(1);
                                 if (!dir) return std::unexpected(std::move(dir.error()));
                                 return std::pair{std::move(*id), std::move(*dir).value_or(std::string())};
                               });
  if (!rows) return std::unexpected(std::move(rows.error()));
  const std::filesystem::path path{std::string(directory)};
  std::vector<std::string> moving;
  for (auto& [id, stored] : *rows) {
    if (project::same_directory(stored, path))
      moving.push_back(std::move(id));
    else
      ++out.sessions_left_behind;
  }
  // Nothing to move: the transaction is rolled back as it ends here.
  if (moving.empty()) return out;

  MovedRows moved;
  moved.sessions.insert(moving.begin(), moving.end());
  // Gathered before any update, since both queries look for the old name.
  for (const std::string& id : moving) {
    VELTO_CHECK(collect_ids(db, kSessionObservationsOfSource, {id, from}, moved.observations));
    VELTO_CHECK(collect_ids(db, kSessionPromptsOfSource, {id, from}, moved.prompts));
  }

  bool source_enrolled = false, target_enrolled = false;
  VELTO_TRY(source_enrolled, sync::is_project_enrolled(db, from));
  VELTO_TRY(target_enrolled, sync::is_project_enrolled(db, to));
  // The target is enrolled when the source was, so that the moved rows keep syncing. The source
  // keeps its own enrolment for now, as it may still have rows.
  if (source_enrolled && !target_enrolled) {
    VELTO_CHECK(sync::add_enrolment(db, to));
    out.merge.enrolment_moved = true;
  }

  for (std::int64_t id : moved.observations) {
    std::uint64_t n = 0;
    std::optional<std::string> stored;
    // Each memory gets its own new edit time, later than the one it has. A missing time is handed
    // on as an empty text.
    VELTO_TRY(stored, store::query_required_row(db, kEditTimeOf, {id}, [](const Row& r) { return r.lenient_text(0); }));
    VELTO_TRY(n, update_counted(db, kMoveObservation, {to, id, stamp_after(stored.value_or(std::string()))}));
    out.merge.observations_updated += n;
  }
  for (std::int64_t id : moved.prompts) {
    std::uint64_t n = 0;
    VELTO_TRY(n, move_prompt_row(db, id, to));
    out.merge.prompts_updated += n;
  }
  // The session row takes the new name last; the memories and prompts were picked by id, so their
  // updates do not depend on it.
  for (const std::string& id : moving) {
    std::uint64_t n = 0;
    VELTO_TRY(n, move_session_row(db, id, to));
    out.merge.sessions_updated += n;
  }
  // Has to follow the three loops, because the journal is written from the stored rows.
  VELTO_CHECK(journal_moved_rows(db, moved, to));

  bool unused = false;
  VELTO_TRY(unused, store::project_name_unused(db, from));
  // The old name gives up its enrolment and pending mutations only when it is unused; otherwise
  // sessions left behind still depend on them.
  if (unused) {
    VELTO_CHECK(sync::remove_enrolment(db, from));
    VELTO_CHECK(sync::retarget_pending_mutations(db, from, to));
  }
  out.merge.sources_merged = {from};
  VELTO_TRY(out.merge.topic_key_collisions, store::count_topic_key_collisions(db, to));
  // Reaching this point means at least one session moved, so unlike in merge_projects no further
  // test is needed.
  out.merge.canonical_created = !existed;
  VELTO_CHECK(store::commit_transaction(std::move(*tx)));
  return out;
}

}  // namespace velto::memory
