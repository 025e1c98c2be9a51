#include "memory/sessions.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <initializer_list>
#include <unordered_map>

#include "memory/session_rows.hpp"
#include "memory/write_support.hpp"
#include "project/similar.hpp"
#include "rules/normalize.hpp"
#include "store/fts_watch.hpp"
#include "store/lookups.hpp"
#include "store/rows.hpp"
#include "store/sql_filter.hpp"
#include "store/store.hpp"
#include "sync/changes.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace velto::memory {
namespace {

using store::Db;
using store::Row;
using store::Session;
using store::StoreError;

constexpr std::string_view kActiveWindow = "-30 minutes";

// Whether the project ?1 holds fewer than a quarter of the store's sessions (its rowids). No index
// holds a session's start or summary, so a question about them reads every session of the
// project: through the index on the project when they are few, and otherwise in one pass over the
// table, where a row costs some five times less than one found through the index.
#define VELTO_FEW_PROJECT_SESSIONS_SQL                                                                      \
  "(SELECT count(*) < (SELECT ifnull(max(rowid), 0) FROM sessions) / 4 FROM (SELECT 1 FROM sessions WHERE " \
  "project = ?1 LIMIT (SELECT ifnull(max(rowid), 0) / 4 FROM sessions)))"

// The project's open sessions with their last activity, within the active window. Only creation
// times count as activity: revising an old memory keeps nobody's session alive. The project's open
// sessions other than the manual-save ones are read first (they are few), each with the latest of
// its start and its memories, the latest memory found through the index of a session's memories by
// time; the prompts made in the window are read through the index on their time. A session is
// active when that latest moment falls in the window. The manual-save sessions, which hold
// whatever was saved without a session and are passed over anyway, are left out before their
// memories are read: reading the memories made in the window cost a save a read of every memory
// of a burst saved into them, so a burst of saves cost the square of its length. The sessions are
// read as VELTO_FEW_PROJECT_SESSIONS_SQL decides, each way under a LIMIT that is 0 for the other,
// so the one statement runs one of the two reads.
#define VELTO_OPEN_SESSION_MOMENT                                                                               \
  "SELECT c.id AS id, max(ifnull(datetime(c.started_at), ''), ifnull((SELECT max(datetime(o.created_at)) FROM " \
  "observations o WHERE o.session_id = c.id), '')) AS at FROM sessions c "
#define VELTO_OPEN_SESSION_WHERE                                                                        \
  "c.project = ?1 AND c.ended_at IS NULL AND c.id IS NOT 'manual-save' AND substr(c.id, 1, 12) IS NOT " \
  "'manual-save-' "
#define VELTO_ACTIVE_SESSIONS_FROM \
  "FROM (SELECT s.id AS id, s.project AS project, "                                                                \
  "s.directory AS directory, s.started_at AS started_at, s.ended_at AS ended_at, s.summary AS summary, "           \
  "s.rowid AS position, max(moment.at) AS activity "                                                               \
  "FROM (SELECT id, at FROM (" VELTO_OPEN_SESSION_MOMENT "WHERE " VELTO_OPEN_SESSION_WHERE                          \
  "LIMIT (SELECT CASE WHEN " VELTO_FEW_PROJECT_SESSIONS_SQL " THEN -1 ELSE 0 END)) UNION ALL SELECT id, at FROM (" \
  VELTO_OPEN_SESSION_MOMENT "NOT INDEXED WHERE " VELTO_OPEN_SESSION_WHERE                                         \
  "LIMIT (SELECT CASE WHEN " VELTO_FEW_PROJECT_SESSIONS_SQL " THEN 0 ELSE -1 END)) "                               \
  "UNION ALL SELECT p.session_id, datetime(p.created_at) FROM prompts p WHERE " VELTO_RECENT_PROMPT_SQL(           \
      "p.created_at", "?2") ") AS moment "                                                                         \
  "CROSS JOIN sessions s ON s.id IS moment.id WHERE s.project = ?1 AND s.ended_at IS NULL "                        \
  "AND s.id IS NOT 'manual-save' AND substr(s.id, 1, 12) IS NOT 'manual-save-' GROUP BY s.rowid) "                 \
  "WHERE activity >= datetime('now', ?2) "
static_assert(kManualSaveSession == "manual-save", "the active-session query names the manual-save sessions");
// The rows carry the session's columns, so the one kept needs no second read.
constexpr std::string_view kActiveSessionsSql =
    "SELECT id, project, directory, started_at, ended_at, summary " VELTO_ACTIVE_SESSIONS_FROM
    "ORDER BY activity DESC, position DESC";
// The same rows, then one last row that says whether the session ?3 exists: a write that finds no
// active session learns in the same read whether its manual-save session must be made.
constexpr std::string_view kActiveSessionsAndKeptSql =
    "SELECT id, project, directory, started_at, ended_at, summary, 0 AS last, NULL AS kept, activity, position " VELTO_ACTIVE_SESSIONS_FROM
    "UNION ALL SELECT NULL, NULL, NULL, NULL, NULL, NULL, 1, EXISTS(SELECT 1 FROM sessions WHERE id = ?3), NULL, NULL "
    "ORDER BY last, activity DESC, position DESC";
#undef VELTO_ACTIVE_SESSIONS_FROM
#undef VELTO_OPEN_SESSION_WHERE
#undef VELTO_OPEN_SESSION_MOMENT

// The stored session and whether a declaring call would still have to mark it.
constexpr std::string_view kStoredSessionSql =
    "SELECT id, project, directory, started_at, ended_at, summary, "
    "ifnull(project = ?2 AND declared IS NOT 1, 0) AS unmarked FROM sessions WHERE id = ?1";
constexpr std::string_view kSessionHoldsProjectSql =
    "SELECT EXISTS(SELECT 1 FROM observations WHERE session_id = ?1 AND ifnull(project, '') = ?2) "
    "OR EXISTS(SELECT 1 FROM prompts WHERE session_id = ?1 AND ifnull(project, '') = ?2)";
constexpr std::string_view kSessionCountsSql =
    "SELECT (SELECT COUNT(*) FROM observations WHERE session_id = ?1 AND deleted_at IS NULL), "
    "(SELECT COUNT(*) FROM prompts WHERE session_id = ?1)";

// The sessions by their last activity: the newest live memory, or the start for a session without
// one. Each session's newest live memory is found through the index of a session's memories by
// time (or, without it, among the session's entries in the index on its activity), and only the
// sessions kept are counted, when counted here at all ({} is the count or 0): a join grouped over
// every live memory of the project cost a temporary tree and a count of memories no caller sees.
constexpr std::string_view kRecentSessionsHead =
    "SELECT id, project, started_at, ended_at, summary, {}, last_activity FROM (SELECT s.id, s.project, "
    "s.started_at, s.ended_at, s.summary, CASE WHEN EXISTS (SELECT 1 FROM observations o WHERE o.session_id = s.id "
    "AND o.deleted_at IS NULL) THEN (SELECT MAX(datetime(o.created_at)) FROM observations o WHERE o.session_id = s.id "
    "AND o.deleted_at IS NULL) ELSE datetime(s.started_at) END AS last_activity FROM sessions s WHERE 1 = 1";
constexpr std::string_view kRecentSessionsCount =
    "(SELECT COUNT(*) FROM observations o WHERE o.session_id = kept.id AND o.deleted_at IS NULL)";
constexpr std::string_view kRecentSessionsTail =
    " AND (EXISTS (SELECT 1 FROM observations o WHERE o.session_id = s.id AND o.deleted_at IS NULL) OR "
    "trim(ifnull(s.summary, '')) <> '') ORDER BY last_activity DESC, s.id DESC LIMIT ?{}) kept "
    "ORDER BY last_activity DESC, id DESC";

constexpr std::string_view kProjectDirectoriesSql = "SELECT DISTINCT directory FROM sessions WHERE project = ?1";
// Each session's project and directory, with what orders them newest first; the sessions of the
// project left out (?1, when canonical) are passed over unread, as their name would be.
constexpr std::string_view kSessionDirectoriesSql =
    "SELECT project, directory, COALESCE(started_at, ''), id FROM sessions WHERE project IS NOT ?1 "
    "AND directory IS NOT NULL AND trim(directory) <> '' AND project IS NOT NULL AND trim(project) <> ''";

}  // namespace

bool is_manual_save_session(std::string_view id) {
  if (!id.starts_with(kManualSaveSession)) return false;
  return id.size() == kManualSaveSession.size() || id[kManualSaveSession.size()] == '-';
}

std::string shared_session_refusal(std::string_view id) {
  return "session " + std::string(id) + " " + std::string(kSharedSessionStaysOpen);
}

namespace {

// The first active session past the manual-save ones, read from the rows of either active-session
// statement; `kept` is set from the last row of the one that asks about a session.
std::expected<std::optional<Session>, StoreError> first_active_session(store::Stmt stmt, bool* kept) {
  // Every id is read as text, though only the first one past the manual-save sessions is
  // kept, and a bad id anywhere fails the call before the kept row's own columns do.
  std::optional<std::expected<Session, StoreError>> first;
  VELTO_CHECK(store::read_rows(std::move(stmt), [&](const Row& r) -> std::expected<bool, StoreError> {
    if (kept != nullptr) {
      bool last = false;
      VELTO_TRY(last, r.flag("last"));
      if (last) {
        VELTO_TRY(*kept, r.flag("kept"));
        return false;
      }
    }
    std::string id;
    VELTO_TRY(id, r.text(0));
    if (first || is_manual_save_session(id)) return false;
    first = store::session_from_row(r);
    return true;
  }));
  if (!first) return std::optional<Session>();
  if (!*first) return std::unexpected(std::move(first->error()));
  return std::optional<Session>(std::move(**first));
}

}  // namespace

std::expected<std::optional<Session>, StoreError> find_active_session(store::Store& store,
                                                                      const rules::ProjectName& project) {
  const std::string_view name = project;
  auto use = store.use();
  store::Stmt stmt;
  VELTO_TRY(stmt, store::prepare_bound(use.db(), kActiveSessionsSql, {name, kActiveWindow}));
  return first_active_session(std::move(stmt), nullptr);
}

std::string manual_save_session(const rules::ProjectName& project) {
  if (project.empty()) return std::string(kManualSaveSession);
  return std::string(kManualSaveSession) + "-" + project.str();
}

std::expected<std::string, StoreError> write_session_for(store::Store& store, const rules::ProjectName& project,
                                                         std::string_view directory) {
  std::string manual = manual_save_session(project);
  bool kept = false;
  {
    const std::string_view name = project;
    auto use = store.use();
    store::Stmt stmt;
    VELTO_TRY(stmt, store::prepare_bound(use.db(), kActiveSessionsAndKeptSql, {name, kActiveWindow, manual}));
    std::optional<Session> active;
    VELTO_TRY(active, first_active_session(std::move(stmt), &kept));
    if (active) return std::move(active->id);
  }
  // ensure_session would find the row and change nothing, so it runs only to make one.
  if (!kept) VELTO_CHECK(ensure_session(store, manual, project, directory, false));
  return manual;
}

std::expected<Session, StoreError> ensure_session(store::Store& store, std::string_view id,
                                                  const rules::ProjectName& project, std::string_view directory,
                                                  bool declared) {
  if (util::is_blank(id)) return std::unexpected(StoreError::invalid_parameter(std::string(kEmptySessionId)));
  const std::string_view name = project;
  const std::string kept_directory = project::absolute_path_or_none(directory);
  auto tx = store::begin_write(store);
  if (!tx) return std::unexpected(std::move(tx.error()));
  Db& db = tx->db();

  struct Stored {
    Session session;
    bool unmarked = false;
  };
  std::optional<Stored> stored;
  VELTO_TRY(stored,
            store::query_row(db, kStoredSessionSql, {id, name}, [](const Row& r) -> std::expected<Stored, StoreError> {
              Stored s;
              VELTO_TRY(s.session, store::session_from_row(r));
              VELTO_TRY(s.unmarked, r.flag("unmarked"));
              return s;
            }));
  if (stored) {
    // The mark only ever goes on a session of the given project.
    if (declared && stored->unmarked) VELTO_CHECK(mark_session_declared(db, id, name));
    VELTO_CHECK(store::commit_transaction(std::move(*tx)));
    return std::move(stored->session);
  }

  // A new row takes the mark with it.
  std::optional<Session> made;
  VELTO_TRY(made, insert_session_row_returning(
                      db, SessionRow{.id = id, .project = name, .directory = kept_directory, .declared = declared}));
  if (!made) return std::unexpected(StoreError::session_not_found(std::string(id)));
  VELTO_CHECK(sync::enqueue_session_upsert(db, id, *made, made->project));
  VELTO_CHECK(store::commit_transaction(std::move(*tx)));
  return std::move(*made);
}

std::expected<bool, StoreError> declare_session(store::Store& store, std::string_view id,
                                                const rules::ProjectName& project) {
  const std::string_view name = project;
  auto tx = store::begin_write(store);
  if (!tx) return std::unexpected(std::move(tx.error()));
  bool marked = false;
  VELTO_TRY(marked, declare_session_row(tx->db(), id, name));
  VELTO_CHECK(store::commit_transaction(std::move(*tx)));
  return marked;
}

std::expected<Session, StoreError> end_session(store::Store& store, std::string_view id,
                                               std::optional<std::string_view> summary) {
  auto ended = end_session_sized(store, id, summary);
  if (!ended) return std::unexpected(std::move(ended.error()));
  return std::move(ended->session);
}

std::expected<EndedSession, StoreError> end_session_sized(store::Store& store, std::string_view id,
                                                          std::optional<std::string_view> summary) {
  if (is_manual_save_session(id)) return std::unexpected(StoreError::invalid_parameter(shared_session_refusal(id)));
  std::optional<std::string> kept_summary;
  std::optional<std::uint64_t> redacted_bytes;
  if (summary) {
    rules::KeptText kept = rules::keep_text(*summary, store.options().max_text_bytes);
    redacted_bytes = kept.redacted_bytes;
    if (!util::is_blank(kept.text)) kept_summary = std::move(kept.text);
  }
  auto tx = store::begin_write(store);
  if (!tx) return std::unexpected(std::move(tx.error()));
  Db& db = tx->db();
  std::optional<Session> ended;
  VELTO_TRY(ended, end_session_row(db, id, util::view_of(kept_summary)));
  if (!ended) return std::unexpected(StoreError::session_not_found(std::string(id)));
  Session& session = *ended;

  const auto own = rules::ProjectName::normalize(session.project);
  std::vector<std::string> projects{own.str()};
  std::vector<std::string> others;
  VELTO_TRY(others, sync::session_mutation_projects(db, id, own));
  for (std::string& other : others) {
    bool holds = false;
    VELTO_TRY(holds, store::query_required_row(db, kSessionHoldsProjectSql, {id, other},
                                               [](const Row& r) { return r.flag(0); }));
    if (holds) projects.push_back(std::move(other));
  }
  for (const std::string& p : projects) VELTO_CHECK(sync::enqueue_session_upsert(db, id, session, p));
  VELTO_CHECK(store::commit_transaction(std::move(*tx)));
  return EndedSession{std::move(session), redacted_bytes};
}

std::expected<SessionCounts, StoreError> session_counts(store::Store& store, std::string_view id) {
  auto use = store.use();
  return store::query_required_row(use.db(), kSessionCountsSql, {id},
                                   [](const Row& r) -> std::expected<SessionCounts, StoreError> {
                                     SessionCounts c;
                                     VELTO_TRY(c.observations, r.integer(0));
                                     VELTO_TRY(c.prompts, r.integer(1));
                                     return c;
                                   });
}

namespace {

// ---- The recent sessions by a walk of the creation-time index ----
//
// Walking live memories newest first (datetime(created_at) DESC, id DESC, the order of
// idx_obs_created_order), the first memory met of a session carries that session's newest time,
// so only the memories above the last session kept are read, not every memory of the project,
// and nothing is asked of the sessions not met: each question asked of every session of a
// project cost more than the walk. The sessions with a summary and no live memory, whose start
// is their activity, are the only ones the walk cannot meet; only those started after the place
// the walk stops at are asked whether they hold a live memory.

// A session without a summary is passed over before its start is read; a project's sessions are
// read through its index or the whole table, as VELTO_FEW_PROJECT_SESSIONS_SQL decides.
constexpr std::string_view kWalkSessionsSql =
    "SELECT s.id, datetime(s.started_at) FROM sessions s WHERE s.summary IS NOT NULL";
constexpr std::string_view kWalkAllSessionsSql =
    "SELECT s.id, datetime(s.started_at) FROM sessions s NOT INDEXED WHERE s.summary IS NOT NULL";
constexpr std::string_view kFewProjectSessionsSql = "SELECT " VELTO_FEW_PROJECT_SESSIONS_SQL;
#undef VELTO_FEW_PROJECT_SESSIONS_SQL
// Last, so that a long summary is read only for a session started late enough.
constexpr std::string_view kWalkSummarised = " AND trim(ifnull(s.summary, '')) <> ''";
// Each memory's session and whether it is live come in the walk's own rows: a statement of its own
// for each memory cost more than the row it read.
constexpr std::string_view kWalkMemoriesSql =
    "SELECT datetime(created_at), id, session_id, deleted_at IS NULL FROM observations INDEXED BY "
    "idx_obs_created_order ORDER BY datetime(created_at) DESC, id DESC";
constexpr std::string_view kWalkSessionProjectSql = "SELECT project FROM sessions WHERE id = ?1";
constexpr std::string_view kWalkHoldsLiveSql =
    "SELECT EXISTS (SELECT 1 FROM observations WHERE session_id = ?1 AND deleted_at IS NULL)";
// How many sessions there are, up to the number from which the walk lists them.
constexpr std::string_view kSessionCountSql = "SELECT COUNT(*) FROM (SELECT 1 FROM sessions s WHERE 1 = 1";
constexpr std::string_view kSessionCountEnd = " LIMIT ?{})";
// A session's live memories are counted as its entries in the session index less its deleted
// ones: its summaries are looked up among the same entries, and an entry of the index on the
// deletion time is twice as long, of which the manual-save session has thousands.
constexpr std::string_view kKeptSessionSql =
    "SELECT id, project, started_at, ended_at, summary, (SELECT COUNT(*) FROM observations o INDEXED BY "
    "idx_obs_session WHERE o.session_id = s.id) - (SELECT COUNT(*) FROM observations o INDEXED BY "
    "idx_obs_session_activity WHERE o.session_id = s.id AND o.deleted_at IS NOT NULL) FROM sessions s WHERE s.id = ?1";
constexpr std::string_view kKeptSessionUncountedSql =
    "SELECT id, project, started_at, ended_at, summary, 0 FROM sessions s WHERE s.id = ?1";

// The rows a walk reads before it gives up: past them the grouped query costs less.
constexpr std::uint64_t kWalkFloor = 4096;
// Fewer sessions than this are listed by the grouped query, which then reads little: a walk for
// a small project may pass many memories of others before it meets its sessions.
constexpr std::int64_t kWalkedSessions = 64;

using Activity = std::optional<std::string>;

// The order of the listing: the newer activity first, a missing one (NULL) last.
bool newer(const Activity& a, const Activity& b) { return a && (!b || *a > *b); }

struct Known {
  std::string id;
  Activity activity;
};

// Text from a column known to be TEXT.
std::string column_text(const store::Stmt& stmt, int pos) { return std::string(stmt.column_bytes(pos)); }

Activity column_activity(const store::Stmt& stmt, int pos) {
  if (stmt.column_type(pos) != store::ColumnType::Text) return std::nullopt;
  return column_text(stmt, pos);
}

std::expected<SessionSummary, StoreError> kept_session(Db& db, const Known& k, MemoryCounts counts) {
  const std::string_view sql = counts == MemoryCounts::Read ? kKeptSessionSql : kKeptSessionUncountedSql;
  return store::query_required_row(db, sql, {std::string_view(k.id)},
                                   [&](const Row& r) -> std::expected<SessionSummary, StoreError> {
                                     SessionSummary s;
                                     VELTO_TRY(s.id, r.text(0));
                                     VELTO_TRY(s.project, r.text(1));
                                     VELTO_TRY(s.started_at, r.text(2));
                                     VELTO_TRY(s.ended_at, r.optional_text(3));
                                     VELTO_TRY(s.summary, r.optional_text(4));
                                     VELTO_TRY(s.observation_count, r.integer(5));
                                     s.last_activity = k.activity.value_or("");
                                     return s;
                                   });
}

}  // namespace

namespace detail {

std::expected<std::optional<std::vector<SessionSummary>>, StoreError> recent_sessions_by_walk(
    store::Store& store, const std::optional<rules::ProjectName>& project, std::uint64_t limit, std::uint64_t budget,
    MemoryCounts counts) {
  using Out = std::optional<std::vector<SessionSummary>>;
  std::optional<std::string_view> name;
  if (project) name = project->view();
  limit = std::max<std::uint64_t>(limit, 1);
  if (budget == 0) budget = kWalkFloor;
  store::SqlFilter filter;
  filter.add_equals_filter("s.project", name ? std::optional<std::string_view>(*name) : std::nullopt);

  auto use = store.use();
  Db& db = use.db();

  // Each session the walk meets is asked once whether it is listed at all.
  std::unordered_map<std::string, bool> listed;
  std::vector<Known> met;
  std::unordered_map<std::string_view, bool> met_ids;
  store::Stmt session_project;
  VELTO_TRY(session_project, store::prepare(db, kWalkSessionProjectSql));
  // Met sessions come in walk order, so their activities never grow.
  const auto met_newer_than = [&](const Activity& d) {
    auto m = std::partition_point(met.begin(), met.end(), [&](const Known& k) { return newer(k.activity, d); });
    return static_cast<std::uint64_t>(m - met.begin());
  };

  bool walked_all = false;
  Activity reached, stop;
  {
    store::Stmt walk;
    VELTO_TRY(walk, store::prepare(db, kWalkMemoriesSql));
    std::uint64_t spent = 0;
    bool first = true;
    for (;;) {
      auto stepped = walk.step();
      if (!stepped) return std::unexpected(StoreError::database(std::move(stepped.error())));
      if (!*stepped) {
        walked_all = true;
        break;
      }
      if (++spent > budget) return Out();
      Activity d = column_activity(walk, 0);
      if ((first || d != reached) && met_newer_than(d) >= limit) {
        stop = std::move(d);
        break;
      }
      first = false;
      reached = d;
      if (walk.column_type(2) != store::ColumnType::Text || walk.column_int64(3) == 0) continue;
      const std::string_view session = walk.column_bytes(2);
      auto known = listed.find(std::string(session));
      if (known == listed.end()) {
        session_project.reset();
        const store::SqlValue id[] = {session};
        VELTO_CHECK(store::bind_values(session_project, id));
        auto found = session_project.step();
        if (!found) return std::unexpected(StoreError::database(std::move(found.error())));
        const bool in = *found && (!name || (session_project.column_type(0) == store::ColumnType::Text &&
                                             session_project.column_bytes(0) == *name));
        known = listed.emplace(std::string(session), in).first;
      }
      if (known->second && !met_ids.contains(known->first)) {
        met.push_back(Known{known->first, d});
        met_ids.emplace(known->first, true);
      }
    }
  }

  // The quiet sessions that can rank among them: with a summary, no live memory, and started
  // after the place the walk stopped at (any, when it read every memory, and then every one not
  // met is quiet). Only those are asked whether they hold a live memory.
  std::vector<Known> quiet;
  {
    bool few = false;
    if (name)
      VELTO_TRY(few,
                store::query_required_row(db, kFewProjectSessionsSql, {*name}, [](const Row& r) { return r.flag(0); }));
    store::SqlFilter since = filter;
    std::string sql = std::string(few ? kWalkSessionsSql : kWalkAllSessionsSql) + filter.clause();
    if (!walked_all && stop) sql += " AND datetime(s.started_at) > ?" + std::to_string(since.add_value(*stop));
    sql += kWalkSummarised;
    store::Stmt stmt, holds_live;
    VELTO_TRY(stmt, store::prepare_bound(db, sql, since.values()));
    VELTO_TRY(holds_live, store::prepare(db, kWalkHoldsLiveSql));
    for (;;) {
      auto stepped = stmt.step();
      if (!stepped) return std::unexpected(StoreError::database(std::move(stepped.error())));
      if (!*stepped) break;
      // An id that is not text compares in ways the walk does not follow: the grouped query decides.
      if (stmt.column_type(0) != store::ColumnType::Text) return Out();
      Known k{column_text(stmt, 0), column_activity(stmt, 1)};
      if (met_ids.contains(k.id) || (!walked_all && !newer(k.activity, stop))) continue;
      if (!walked_all) {
        holds_live.reset();
        const store::SqlValue id[] = {std::string_view(k.id)};
        VELTO_CHECK(store::bind_values(holds_live, id));
        auto live = holds_live.step();
        if (!live) return std::unexpected(StoreError::database(std::move(live.error())));
        if (*live && holds_live.column_int64(0) != 0) continue;
      }
      quiet.push_back(std::move(k));
    }
  }

  std::vector<Known> known = std::move(met);
  for (Known& k : quiet) known.push_back(std::move(k));
  std::sort(known.begin(), known.end(), [](const Known& a, const Known& b) {
    if (newer(a.activity, b.activity)) return true;
    if (newer(b.activity, a.activity)) return false;
    return a.id > b.id;
  });
  if (known.size() > limit) known.resize(limit);
  std::vector<SessionSummary> out;
  out.reserve(known.size());
  for (const Known& k : known) {
    SessionSummary s;
    VELTO_TRY(s, kept_session(db, k, counts));
    out.push_back(std::move(s));
  }
  return Out(std::move(out));
}

}  // namespace detail

std::expected<std::vector<SessionSummary>, StoreError> recent_sessions(store::Store& store,
                                                                       const std::optional<rules::ProjectName>& project,
                                                                       std::optional<std::uint64_t> limit,
                                                                       MemoryCounts counts, LiveCounts* kept) {
  if (kept && counts == MemoryCounts::Read) {
    // The listing and its counts read one snapshot, the one the kept counts are brought to.
    const store::ReadSnapshot snapshot(store);
    std::vector<SessionSummary> out;
    VELTO_TRY(out, recent_sessions(store, project, limit, MemoryCounts::Skipped));
    VELTO_CHECK(fill_live_counts(store, *kept, out));
    return out;
  }
  const bool counted = counts == MemoryCounts::Read;
  std::optional<std::string_view> name;
  if (project) name = project->view();
  const std::uint64_t wanted = std::max<std::uint64_t>(1, limit.value_or(kRecentSessionsDefault));
  store::SqlFilter filter;
  filter.add_equals_filter("s.project", name ? std::optional<std::string_view>(*name) : std::nullopt);
  std::optional<std::int64_t> sessions;
  {
    store::SqlFilter counted = filter;
    const int bound = counted.add_value(kWalkedSessions);
    const std::string sql =
        fmt::format("{}{}{}", kSessionCountSql, counted.clause(), fmt::format(fmt::runtime(kSessionCountEnd), bound));
    auto use = store.use();
    VELTO_TRY(sessions, store::query_row(use.db(), sql, counted.values(), [](const Row& r) { return r.integer(0); }));
  }
  if (sessions.value_or(0) >= kWalkedSessions) {
    std::optional<std::vector<SessionSummary>> walked;
    VELTO_TRY(walked, detail::recent_sessions_by_walk(store, project, wanted, 0, counts));
    if (walked) return std::move(*walked);
  }
  // Few sessions, or the walk gave up (its budget spent, or a store it cannot read the same way):
  // the grouped query.
  const std::int64_t bound = static_cast<std::int64_t>(std::min<std::uint64_t>(wanted, INT64_MAX));
  const int limit_number = filter.add_value(bound);
  const std::string sql =
      fmt::format("{}{}{}", fmt::format(fmt::runtime(kRecentSessionsHead), counted ? kRecentSessionsCount : "0"),
                  filter.clause(), fmt::format(fmt::runtime(kRecentSessionsTail), limit_number));
  auto use = store.use();
  store::Stmt stmt;
  VELTO_TRY(stmt, store::prepare_bound(use.db(), sql, filter.values()));
  std::vector<store::SessionListingRow> rows;
  VELTO_TRY(rows, store::session_listing_rows(std::move(stmt)));
  std::vector<SessionSummary> out;
  out.reserve(rows.size());
  for (store::SessionListingRow& r : rows) {
    out.push_back(SessionSummary{std::move(r.session_id), std::move(r.project), std::move(r.started_at),
                                 std::move(r.ended_at), std::move(r.summary), counted ? r.live_memories : 0,
                                 std::move(r.last_activity)});
  }
  return out;
}

// ---- The kept counts of live memories ----

namespace {

// A session's live memories, whole: its entries in the session index less its deleted ones (an
// entry of the index on the activity is twice as long), with the largest memory id in the same
// snapshot, below which the count holds.
constexpr std::string_view kLiveCountSql =
    "SELECT (SELECT COUNT(*) FROM observations o INDEXED BY idx_obs_session WHERE o.session_id = ?1) - (SELECT "
    "COUNT(*) FROM observations o INDEXED BY idx_obs_session_activity WHERE o.session_id = ?1 AND o.deleted_at IS "
    "NOT NULL), (SELECT ifnull(max(id), 0) FROM observations)";
// The live memories above the id ?2, read from the session index's entries past it.
constexpr std::string_view kLiveCountSinceSql =
    "SELECT (SELECT COUNT(*) FROM observations INDEXED BY idx_obs_session WHERE session_id = ?1 AND id > ?2 AND "
    "deleted_at IS NULL), (SELECT ifnull(max(id), 0) FROM observations)";
constexpr std::string_view kMemoryNowSql =
    "SELECT typeof(session_id) = 'text', session_id, deleted_at IS NULL FROM observations WHERE id = ?1";
// More sessions kept than a listing ever asks for between two changes of another connection.
constexpr std::size_t kMostKeptCounts = 1024;

struct CountAndMark {
  std::int64_t count = 0;
  std::int64_t below = 0;  // the count holds for the memories with an id up to this one
};

std::expected<CountAndMark, StoreError> count_row(Db& db, std::string_view sql,
                                                  std::initializer_list<store::SqlValue> values) {
  return store::query_required_row(db, sql, values, [](const Row& r) -> std::expected<CountAndMark, StoreError> {
    CountAndMark c;
    VELTO_TRY(c.count, r.integer(0));
    VELTO_TRY(c.below, r.integer(1));
    return c;
  });
}

}  // namespace

struct LiveCounts::State {
  std::uint64_t serial = 0;  // the watch's the counts were kept from; 0 for none
  std::uint64_t generation = 0;
  store::FtsWatch::Mark mark = 0;
  std::unordered_map<std::string, CountAndMark> counts;
  Figures figures;

  void restart(const store::FtsWatch& watch) {
    counts.clear();
    serial = watch.serial();
    generation = watch.generation();
    mark = watch.memory_mark();
    ++figures.restarts;
  }

  // Brings the kept counts to the store as the watch has seen it: each memory row this connection
  // wrote since the last time is taken away from the session it was counted in and added to the
  // one it is in now, where a kept count covers it.
  std::expected<void, StoreError> catch_up(Db& db, const store::FtsWatch& watch) {
    if (watch.serial() != serial || watch.generation() != generation) {
      restart(watch);
      return {};
    }
    const auto written = watch.memories_since(mark);
    if (!written) {
      restart(watch);
      return {};
    }
    std::unordered_map<std::int64_t, bool> seen;
    for (const store::FtsWatch::MemoryBefore& before : *written) {
      if (!seen.emplace(before.rowid, true).second) continue;
      const auto move = [&](const std::string& session, std::int64_t by) {
        auto kept = counts.find(session);
        if (kept != counts.end() && kept->second.below >= before.rowid) kept->second.count += by;
      };
      if (before.existed && before.live && before.text_session) move(before.session, -1);
      VELTO_CHECK(
          store::query_row(db, kMemoryNowSql, {before.rowid}, [&](const Row& r) -> std::expected<bool, StoreError> {
            bool text = false, live = false;
            VELTO_TRY(text, r.flag(0));
            VELTO_TRY(live, r.flag(2));
            if (!text || !live) return true;
            std::string session;
            VELTO_TRY(session, r.text(1));
            move(session, 1);
            return true;
          }));
    }
    mark = watch.memory_mark();
    return {};
  }

  std::expected<std::int64_t, StoreError> count(Db& db, const std::string& session) {
    auto kept = counts.find(session);
    if (kept == counts.end()) {
      if (counts.size() >= kMostKeptCounts) counts.clear();
      CountAndMark whole;
      VELTO_TRY(whole, count_row(db, kLiveCountSql, {std::string_view(session)}));
      ++figures.counted;
      counts.emplace(session, whole);
      return whole.count;
    }
    CountAndMark since;
    VELTO_TRY(since, count_row(db, kLiveCountSinceSql, {std::string_view(session), kept->second.below}));
    kept->second.count += since.count;
    kept->second.below = std::max(kept->second.below, since.below);
    ++figures.kept;
    return kept->second.count;
  }
};

LiveCounts::LiveCounts() : state_(std::make_unique<State>()) {}
LiveCounts::~LiveCounts() = default;
LiveCounts::LiveCounts(LiveCounts&&) noexcept = default;
LiveCounts& LiveCounts::operator=(LiveCounts&&) noexcept = default;
LiveCounts::Figures LiveCounts::figures() const { return state_->figures; }

std::expected<void, StoreError> fill_live_counts(store::Store& store, LiveCounts& kept,
                                                 std::vector<SessionSummary>& sessions) {
  if (sessions.empty()) return {};
  auto use = store.use();
  Db& db = use.db();
  LiveCounts::State& st = *kept.state_;
  store::FtsWatch* watch = nullptr;
  VELTO_TRY(watch, store.start_fts_watch(db));
  VELTO_CHECK(watch->look(db));
  VELTO_CHECK(st.catch_up(db, *watch));
  for (SessionSummary& s : sessions) VELTO_TRY(s.observation_count, st.count(db, s.id));
  return {};
}

std::expected<std::vector<std::string>, StoreError> project_directories(store::Store& store,
                                                                        const rules::ProjectName& project) {
  const std::string_view name = project;
  auto use = store.use();
  store::Stmt stmt;
  VELTO_TRY(stmt, store::prepare_bound(use.db(), kProjectDirectoriesSql, {name}));
  return store::text_rows(std::move(stmt));
}

std::expected<std::vector<std::string>, StoreError> recent_projects_in_directory(store::Store& store,
                                                                                 const std::filesystem::path& directory,
                                                                                 const rules::ProjectName& leave_out) {
  const std::string_view left_out = leave_out;
  // A stored name other than the one left out may still normalise to it; only the one itself is
  // left to SQL, and only when it is its own canonical form.
  const bool canonical = !left_out.empty() && rules::normalize_project_name(left_out) == left_out;
  auto use = store.use();
  store::Stmt stmt;
  VELTO_TRY(stmt, store::prepare_bound(use.db(), kSessionDirectoriesSql,
                                       {canonical ? store::SqlValue(left_out) : store::SqlValue(nullptr)}));
  // The rows are read as they come, each distinct name and directory worked out once (a project's
  // sessions mostly share a few directories, and comparing one may ask the file system), and each
  // name placed by its newest session, as a listing sorted newest first would first meet it: a
  // store holds thousands of sessions, and sorting and copying them all cost more than the rest.
  // Where a session stands in that order: the later start first, then the greater id, a NULL last.
  using Place = std::pair<std::string, std::optional<std::string>>;
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view v) const { return std::hash<std::string_view>{}(v); }
  };
  std::unordered_map<std::string, std::string, Hash, std::equal_to<>> names;
  std::unordered_map<std::string, bool, Hash, std::equal_to<>> same;
  std::unordered_map<std::string, Place, Hash, std::equal_to<>> placed;  // by normalised name: its newest session's
  for (;;) {
    auto stepped = stmt.step();
    if (!stepped) return std::unexpected(StoreError::database(std::move(stepped.error())));
    if (!*stepped) break;
    std::string_view texts[2];
    for (const int c : {0, 1}) {
      if (stmt.column_type(c) != store::ColumnType::Text || !util::is_valid_utf8(stmt.column_bytes(c))) {
        // The reader's own refusal, word for word.
        auto text = Row(stmt).text(c);
        if (!text) return std::unexpected(std::move(text.error()));
      }
      texts[c] = stmt.column_bytes(c);
    }
    auto name = names.find(texts[0]);
    if (name == names.end()) {
      std::string normal = rules::normalize_project_name(texts[0]);
      if (normal == left_out) normal.clear();
      name = names.emplace(std::string(texts[0]), std::move(normal)).first;
    }
    if (name->second.empty()) continue;
    auto here = same.find(texts[1]);
    if (here == same.end())
      here = same.emplace(std::string(texts[1]), project::same_directory(texts[1], directory)).first;
    if (!here->second) continue;
    const std::string_view started = stmt.column_bytes(2);
    std::optional<std::string_view> id;
    if (stmt.column_type(3) != store::ColumnType::Null) id = stmt.column_bytes(3);
    auto entry = placed.find(name->second);
    if (entry != placed.end()) {
      const Place& p = entry->second;
      const bool later = started != p.first ? started > p.first : (id && (!p.second || *id > *p.second));
      if (!later) continue;
    } else {
      entry = placed.emplace(name->second, Place{}).first;
    }
    // Assigned in place: the rows come mostly oldest first, so nearly every one replaces its
    // project's place, and new strings for each cost more than the rest of the row.
    entry->second.first.assign(started);
    if (id) {
      if (!entry->second.second) entry->second.second.emplace();
      entry->second.second->assign(*id);
    } else {
      entry->second.second.reset();
    }
  }
  std::vector<std::pair<const std::string*, const Place*>> order;
  for (const auto& [name, at] : placed) order.emplace_back(&name, &at);
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return *a.second > *b.second; });
  std::vector<std::string> out;
  for (const auto& [name, at] : order) out.push_back(*name);
  return out;
}

}  // namespace velto::memory
