/*
 * Maintains the rows of sync_enrolled_projects and, when a project is newly enrolled, queues what
 * the store already holds for it. The functions that take a Db work on whatever transaction the
 * caller has open, whereas enroll_project opens its own write transaction, so the enrolment row
 * and the queued rows are committed together. Order matters there: the enrolment row goes in first
 * because enqueue_sync_mutation asks is_project_enrolled on the same connection and silently
 * writes nothing for a project that is not enrolled. Removing an enrolment is a single statement
 * that leaves the journal alone.
 */
#include "sync/enrollment.hpp"

#include "store/lookups.hpp"
#include "store/rows.hpp"
#include "store/store.hpp"
#include "sync/changes.hpp"
#include "sync/journal.hpp"
#include "sync/relation_journal.hpp"
#include "util/expected.hpp"

namespace velto::sync {

using store::Db;
using store::Row;
using store::StoreError;

namespace {

constexpr std::string_view kIsEnrolled = "SELECT EXISTS(SELECT 1 FROM sync_enrolled_projects WHERE project = ?1)";
constexpr std::string_view kEnrol = "INSERT OR IGNORE INTO sync_enrolled_projects (project) VALUES (?1)";
constexpr std::string_view kUnenrol = "DELETE FROM sync_enrolled_projects WHERE project = ?1";
constexpr std::string_view kEnrolled = "SELECT project FROM sync_enrolled_projects ORDER BY project";
// Rows that were acknowledged stay as they are; ?2 is bound to kOpDelete, so pending deletions
// survive too.
constexpr std::string_view kDropQueued =
    "DELETE FROM sync_mutations WHERE project = ?1 AND acked_at IS NULL AND op != ?2";
constexpr std::string_view kSessionsOfProject = "SELECT id FROM sessions WHERE project = ?1";
// ?1 has to arrive in lower case, since just the column is folded: a row stored as 'Velto' matches
// 'velto', but binding 'Velto' would match nothing. A NULL project is compared as ''.
constexpr std::string_view kLiveMemoriesOfProject =
    "SELECT id FROM observations WHERE LOWER(ifnull(project, '')) = ?1 AND deleted_at IS NULL";
constexpr std::string_view kPromptsOfProject = "SELECT id FROM prompts WHERE LOWER(ifnull(project, '')) = ?1";

std::expected<std::vector<std::string>, StoreError> texts_of(Db& db, std::string_view sql, std::string_view value) {
  auto stmt = store::prepare_bound(db, sql, {value});
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  return store::text_rows(std::move(*stmt));
}

std::expected<std::vector<std::int64_t>, StoreError> ids_of(Db& db, std::string_view sql, std::string_view value) {
  auto stmt = store::prepare_bound(db, sql, {value});
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  return store::integer_rows(std::move(*stmt));
}

}  // namespace

std::expected<bool, StoreError> is_project_enrolled(Db& db, std::string_view project) {
  if (project.empty()) return true;
  return has_enrolment_row(db, project);
}

std::expected<bool, StoreError> has_enrolment_row(Db& db, std::string_view project) {
  return store::query_required_row(db, kIsEnrolled, {project}, [](const Row& r) { return r.flag(0); });
}

// The result comes from the change count of the statement just run, so no other write may slip in
// between. An ignored insert counts 0 and yields false.
std::expected<bool, StoreError> add_enrolment(Db& db, std::string_view project) {
  VELTO_CHECK(store::execute(db, kEnrol, {project}));
  return db.changes() > 0;
}

std::expected<bool, StoreError> remove_enrolment(Db& db, std::string_view project) {
  VELTO_CHECK(store::execute(db, kUnenrol, {project}));
  return db.changes() > 0;
}

std::expected<bool, StoreError> mark_project_enrolled(Db& db, const std::set<std::string>& sources,
                                                      std::string_view project) {
  // This goes through the gate, so an empty `project` counts as enrolled and returns false without
  // a row being inserted.
  auto already = is_project_enrolled(db, project);
  if (!already) return std::unexpected(std::move(already.error()));
  if (*already) return false;
  for (const std::string& source : sources) {
    // The empty name passes the journal's gate but is no enrolled project to inherit from.
    if (source.empty()) continue;
    auto enrolled = is_project_enrolled(db, source);
    if (!enrolled) return std::unexpected(std::move(enrolled.error()));
    if (!*enrolled) continue;
    VELTO_CHECK(add_enrolment(db, project));
    return true;
  }
  return false;
}

std::expected<bool, StoreError> enroll_project(store::Store& store, const rules::ProjectName& name) {
  const std::string& project = name.str();
  if (project.empty()) return std::unexpected(StoreError::invalid_parameter("project name cannot be empty"));

  auto tx = store::begin_write(store);
  if (!tx) return std::unexpected(std::move(tx.error()));
  Db& db = tx->db();
  bool added = false;
  VELTO_TRY(added, add_enrolment(db, project));
  // The project was enrolled before, so the transaction ends without touching the queue;
  // requeueing here would journal the whole project again on every repeated call.
  if (!added) {
    VELTO_CHECK(store::commit_transaction(std::move(*tx)));
    return false;
  }
  // Queued deletions stay: nothing below would queue them again.
  VELTO_CHECK(store::execute(db, kDropQueued, {project, sync::kOpDelete}));

  std::vector<std::string> sessions;
  // Sessions are queued ahead of the memories and prompts that refer to them. The ids are
  // collected into a vector first, so the journal writes in the loop do not run while the query is
  // still being stepped.
  VELTO_TRY(sessions, texts_of(db, kSessionsOfProject, project));
  for (const std::string& id : sessions) {
    store::Session session;
    VELTO_TRY(session, store::get_session(db, id));
    VELTO_CHECK(sync::enqueue_session_upsert(db, id, session, project));
  }

  std::vector<std::int64_t> memories;
  VELTO_TRY(memories, ids_of(db, kLiveMemoriesOfProject, project));
  for (std::int64_t id : memories) {
    store::Observation memory;
    VELTO_TRY(memory, store::load_observation(db, id));
    // This call also journals the memory's session under `name` when that session belongs to
    // another project; the earlier revisions follow the memory they belong to.
    VELTO_CHECK(sync::enqueue_observation_upsert(db, memory, name));
    VELTO_CHECK(sync::enqueue_observation_versions(db, memory.sync_id, project));
  }

  std::vector<std::int64_t> prompts;
  VELTO_TRY(prompts, ids_of(db, kPromptsOfProject, project));
  for (std::int64_t id : prompts) {
    store::Prompt prompt;
    VELTO_TRY(prompt, store::load_prompt(db, id));
    // Unlike the memory builder, the prompt builder leaves the session to its caller, so a prompt
    // held by another project's session needs this step first.
    VELTO_CHECK(sync::enqueue_session_upsert_once(db, prompt.session_id, name));
    VELTO_CHECK(sync::enqueue_prompt_upsert(db, prompt.sync_id, prompt, project));
  }

  VELTO_CHECK(sync::enqueue_project_relations(db, project));
  VELTO_CHECK(store::commit_transaction(std::move(*tx)));
  return true;
}

std::expected<bool, StoreError> unenroll_project(store::Store& store, const rules::ProjectName& name) {
  const std::string& project = name.str();
  auto use = store.use();
  return remove_enrolment(use.db(), project);
}

std::expected<std::vector<std::string>, StoreError> enrolled_projects(store::Store& store) {
  auto use = store.use();
  auto stmt = store::prepare(use.db(), kEnrolled);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  return store::text_rows(std::move(*stmt));
}

}  // namespace velto::sync
