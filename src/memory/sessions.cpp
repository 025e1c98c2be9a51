#include "memory/sessions.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "rules/normalize.hpp"
#include "memory/write_support.hpp"
#include "project/similar.hpp"
#include "store/lookups.hpp"
#include "store/rows.hpp"
#include "store/sql_filter.hpp"
#include "store/store.hpp"
#include "sync/changes.hpp"
#include "util/text.hpp"

namespace velto::memory {
namespace {

using store::Db;
using store::Row;
using store::Session;
using store::StoreError;

constexpr std::string_view kActiveWindow = "-30 minutes";

// Only creation times count as activity: revising an old memory keeps nobody's session alive.
constexpr std::string_view kActiveSessionsSql =
    "SELECT id FROM (SELECT s.id AS id, s.rowid AS position, max("
    "ifnull(datetime(s.started_at), ''), "
    "ifnull((SELECT max(datetime(o.created_at)) FROM observations o WHERE o.session_id = s.id), ''), "
    "ifnull((SELECT max(datetime(p.created_at)) FROM prompts p WHERE p.session_id = s.id), '')) AS activity "
    "FROM sessions s WHERE s.project = ?1 AND s.ended_at IS NULL) "
    "WHERE activity >= datetime('now', ?2) ORDER BY activity DESC, position DESC";

constexpr std::string_view kInsertSessionSql =
    "INSERT OR IGNORE INTO sessions (id, project, directory) VALUES (?1, ?2, ?3)";
constexpr std::string_view kMarkDeclaredSql = "UPDATE sessions SET declared = 1 WHERE id = ?1 AND project = ?2";
constexpr std::string_view kDeclareSql =
    "UPDATE sessions SET declared = 1 WHERE id = ?1 AND project = ?2 AND declared = 0";
constexpr std::string_view kEndSessionSql =
    "UPDATE sessions SET ended_at = datetime('now'), summary = COALESCE(?1, summary) WHERE id = ?2";
constexpr std::string_view kSessionHoldsProjectSql =
    "SELECT EXISTS(SELECT 1 FROM observations WHERE session_id = ?1 AND ifnull(project, '') = ?2) "
    "OR EXISTS(SELECT 1 FROM prompts WHERE session_id = ?1 AND ifnull(project, '') = ?2)";
constexpr std::string_view kLiveMemoriesOfSessionSql =
    "SELECT COUNT(*) FROM observations WHERE session_id = ?1 AND deleted_at IS NULL";
constexpr std::string_view kPromptsOfSessionSql = "SELECT COUNT(*) FROM prompts WHERE session_id = ?1";

// The sessions by their last activity: the newest live memory, or the start for a session without
// one. Each session's memories are read through the session index alone, and only the sessions
// kept are counted: a join grouped over every live memory of the project cost a temporary tree
// and a count of memories no caller sees.
constexpr std::string_view kRecentSessionsHead =
    "SELECT id, project, started_at, ended_at, summary, (SELECT COUNT(*) FROM observations o WHERE "
    "o.session_id = kept.id AND o.deleted_at IS NULL), last_activity FROM (SELECT s.id, s.project, s.started_at, "
    "s.ended_at, s.summary, CASE WHEN EXISTS (SELECT 1 FROM observations o WHERE o.session_id = s.id AND "
    "o.deleted_at IS NULL) THEN (SELECT MAX(datetime(o.created_at)) FROM observations o WHERE o.session_id = s.id "
    "AND o.deleted_at IS NULL) ELSE datetime(s.started_at) END AS last_activity FROM sessions s WHERE 1 = 1";
constexpr std::string_view kRecentSessionsTail =
    " AND (EXISTS (SELECT 1 FROM observations o WHERE o.session_id = s.id AND o.deleted_at IS NULL) OR "
    "trim(ifnull(s.summary, '')) <> '') ORDER BY last_activity DESC, s.id DESC LIMIT ?{}) kept "
    "ORDER BY last_activity DESC, id DESC";

constexpr std::string_view kProjectDirectoriesSql = "SELECT DISTINCT directory FROM sessions WHERE project = ?1";
constexpr std::string_view kSessionDirectoriesSql =
    "SELECT project, directory FROM sessions WHERE directory IS NOT NULL AND trim(directory) <> '' "
    "AND project IS NOT NULL AND trim(project) <> '' ORDER BY COALESCE(started_at, '') DESC, id DESC";

std::expected<std::int64_t, StoreError> count(Db& db, std::string_view sql, std::string_view id) {
  return store::query_required_row(db, sql, {id}, [](const Row& r) { return r.integer(0); });
}

}  // namespace

bool is_manual_save_session(std::string_view id) {
  if (!id.starts_with(MANUAL_SAVE_SESSION)) return false;
  return id.size() == MANUAL_SAVE_SESSION.size() || id[MANUAL_SAVE_SESSION.size()] == '-';
}

std::expected<std::optional<Session>, StoreError> find_active_session(store::Store& store, std::string_view project) {
  const std::string name = rules::normalize_project_name(project);
  auto use = store.use();
  Db& db = use.db();
  VELTO_MEMORY_TRY_ASSIGN(stmt, store::prepare_bound(db, kActiveSessionsSql, {name, kActiveWindow}));
  VELTO_MEMORY_TRY_ASSIGN(ids, store::text_rows(std::move(stmt)));
  for (const std::string& id : ids) {
    if (is_manual_save_session(id)) continue;
    VELTO_MEMORY_TRY_ASSIGN(session, store::get_session(db, id));
    return std::optional<Session>(std::move(session));
  }
  return std::optional<Session>();
}

std::expected<Session, StoreError> ensure_session(store::Store& store, std::string_view id, std::string_view project,
                                                  std::string_view directory, bool declared) {
  const std::string name = rules::normalize_project_name(project);
  const std::string kept_directory = project::absolute_path_or_none(directory);
  VELTO_MEMORY_TRY_ASSIGN(tx, store::begin_write(store));
  Db& db = tx.db();
  VELTO_CHECK(store::execute(db, kInsertSessionSql, {id, name, kept_directory}));
  const bool inserted = db.changes() > 0;
  if (declared) VELTO_CHECK(store::execute(db, kMarkDeclaredSql, {id, name}));
  VELTO_MEMORY_TRY_ASSIGN(session, store::get_session(db, id));
  if (inserted) VELTO_CHECK(sync::enqueue_session_upsert(db, id, session, session.project));
  VELTO_CHECK(store::commit_transaction(std::move(tx)));
  return session;
}

std::expected<bool, StoreError> declare_session(store::Store& store, std::string_view id, std::string_view project) {
  const std::string name = rules::normalize_project_name(project);
  VELTO_MEMORY_TRY_ASSIGN(tx, store::begin_write(store));
  VELTO_CHECK(store::execute(tx.db(), kDeclareSql, {id, name}));
  const bool marked = tx.db().changes() > 0;
  VELTO_CHECK(store::commit_transaction(std::move(tx)));
  return marked;
}

std::expected<Session, StoreError> end_session(store::Store& store, std::string_view id,
                                               std::optional<std::string_view> summary) {
  std::optional<std::string> kept_summary;
  if (summary) {
    std::string text = rules::truncate_with_marker(rules::redact_private(*summary), store.options().max_text_bytes);
    if (!util::is_blank(text)) kept_summary = std::move(text);
  }
  VELTO_MEMORY_TRY_ASSIGN(tx, store::begin_write(store));
  Db& db = tx.db();
  VELTO_CHECK(store::execute(db, kEndSessionSql, {detail::nullable(kept_summary), id}));
  if (db.changes() == 0) return std::unexpected(StoreError::session_not_found(std::string(id)));
  VELTO_MEMORY_TRY_ASSIGN(session, store::get_session(db, id));

  std::vector<std::string> projects{rules::normalize_project_name(session.project)};
  VELTO_MEMORY_TRY_ASSIGN(others, sync::session_mutation_projects(db, id, session.project));
  for (std::string& other : others) {
    VELTO_MEMORY_TRY_ASSIGN(holds, store::query_required_row(db, kSessionHoldsProjectSql, {id, other},
                                                      [](const Row& r) { return r.flag(0); }));
    if (holds) projects.push_back(std::move(other));
  }
  for (const std::string& p : projects) VELTO_CHECK(sync::enqueue_session_upsert(db, id, session, p));
  VELTO_CHECK(store::commit_transaction(std::move(tx)));
  return session;
}

std::expected<SessionCounts, StoreError> session_counts(store::Store& store, std::string_view id) {
  auto use = store.use();
  VELTO_MEMORY_TRY_ASSIGN(memories, count(use.db(), kLiveMemoriesOfSessionSql, id));
  VELTO_MEMORY_TRY_ASSIGN(prompts, count(use.db(), kPromptsOfSessionSql, id));
  return SessionCounts{memories, prompts};
}

std::expected<std::vector<SessionSummary>, StoreError> recent_sessions(store::Store& store,
                                                                       std::optional<std::string_view> project,
                                                                       std::optional<std::uint64_t> limit) {
  std::optional<std::string> name;
  if (project) name = rules::normalize_project_name(*project);
  const std::uint64_t wanted = std::max<std::uint64_t>(1, limit.value_or(RECENT_SESSIONS_DEFAULT));
  const std::int64_t bound = static_cast<std::int64_t>(std::min<std::uint64_t>(wanted, INT64_MAX));

  store::SqlFilter filter;
  filter.add_equals_filter("s.project", name ? std::optional<std::string_view>(*name) : std::nullopt);
  const int limit_number = filter.add_value(bound);
  const std::string sql = fmt::format("{}{}{}", kRecentSessionsHead, filter.clause(),
                                      fmt::format(fmt::runtime(kRecentSessionsTail), limit_number));
  auto use = store.use();
  VELTO_MEMORY_TRY_ASSIGN(stmt, store::prepare_bound(use.db(), sql, filter.values()));
  VELTO_MEMORY_TRY_ASSIGN(rows, store::session_listing_rows(std::move(stmt)));
  std::vector<SessionSummary> out;
  out.reserve(rows.size());
  for (store::SessionListingRow& r : rows) {
    out.push_back(SessionSummary{std::move(r.session_id), std::move(r.project), std::move(r.started_at),
                                 std::move(r.ended_at), std::move(r.summary), r.live_memories,
                                 std::move(r.last_activity)});
  }
  return out;
}

std::expected<std::vector<std::string>, StoreError> project_directories(store::Store& store,
                                                                        std::string_view project) {
  const std::string name = rules::normalize_project_name(project);
  auto use = store.use();
  VELTO_MEMORY_TRY_ASSIGN(stmt, store::prepare_bound(use.db(), kProjectDirectoriesSql, {name}));
  return store::text_rows(std::move(stmt));
}

std::expected<std::vector<std::string>, StoreError> recent_projects_in_directory(store::Store& store,
                                                                                 const std::filesystem::path& directory,
                                                                                 std::string_view leave_out) {
  const std::string left_out = rules::normalize_project_name(leave_out);
  auto use = store.use();
  VELTO_MEMORY_TRY_ASSIGN(stmt, store::prepare(use.db(), kSessionDirectoriesSql));
  VELTO_MEMORY_TRY_ASSIGN(rows, store::read_rows(std::move(stmt), [](const Row& r)
                                              -> std::expected<std::pair<std::string, std::string>, StoreError> {
    auto p = r.text(0);
    if (!p) return std::unexpected(std::move(p.error()));
    auto d = r.text(1);
    if (!d) return std::unexpected(std::move(d.error()));
    return std::pair{std::move(*p), std::move(*d)};
  }));
  std::vector<std::string> out;
  for (const auto& [stored_project, stored_directory] : rows) {
    std::string name = rules::normalize_project_name(stored_project);
    if (name.empty() || name == left_out || !project::same_directory(stored_directory, directory)) continue;
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
  }
  return out;
}

}  // namespace velto::memory
