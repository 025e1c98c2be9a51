#include "memory/session_admin.hpp"

#include <algorithm>
#include <limits>

#include "memory/delete.hpp"
#include "memory/projects.hpp"
#include "memory/prompts.hpp"
#include "memory/session_rows.hpp"
#include "relations/relations.hpp"
#include "rules/fts_query.hpp"
#include "rules/normalize.hpp"
#include "store/dashboard_counts.hpp"
#include "store/lookups.hpp"
#include "store/rows.hpp"
#include "store/schema.hpp"
#include "store/store.hpp"
#include "sync/changes.hpp"
#include "sync/payloads.hpp"
#include "util/expected.hpp"

namespace velto::memory {

using store::Db;
using store::Row;
using store::SqlValue;
using store::StoreError;

namespace {

constexpr std::string_view kCountSessionMemories = "SELECT COUNT(*) FROM observations WHERE session_id = ?1";
constexpr std::string_view kSessionMemoryIds = "SELECT id FROM observations WHERE session_id = ?1";

constexpr std::string_view kSummaryColumns =
    "SELECT s.id, s.project, s.started_at, s.ended_at, s.summary, COUNT(o.id), ";

// The sessions newest first by their latest live memory, or their start when they have none.
// Each session's latest time is one lookup at the end of its live memories in the index of a
// session's memories by their written time, rather than the whole join of every session with
// every memory grouped and sorted: where every live memory of the session has its time written in
// the store's own form, whose datetime() is the text, the greatest text is the latest time. A
// session with another form among them (which the store's index of those memories finds, or
// without it a look at the session's memories) has its latest taken by datetime(), as the empty
// text when none of them has a readable time (last, as MAX() leaves it; nothing when the session
// has no live memory, which the start takes the place of, read only then: the sessions are walked
// by the index of their ids, without their rows). Only the page's sessions count their memories.
constexpr std::string_view kNewestSessionsHead =
    "WITH page AS MATERIALIZED (SELECT s.rowid AS rid, s.id AS id, nullif(coalesce(CASE WHEN EXISTS (SELECT 1 FROM "
    "observations o WHERE o.session_id = s.id AND o.deleted_at IS NULL AND NOT " VELTO_STORE_FORM_TIME_SQL
    ") THEN (SELECT ifnull(max(datetime(o.created_at)), '') FROM observations o WHERE o.session_id = s.id AND "
    "o.deleted_at IS NULL) ELSE (SELECT o.created_at FROM observations o WHERE o.session_id = s.id AND o.deleted_at IS "
    "NULL ORDER BY o.created_at DESC LIMIT 1) END, (SELECT datetime(x.started_at) FROM sessions x WHERE x.id = s.id)), "
    "'') AS last FROM sessions s WHERE 1 = 1";
// The same where no live memory of the store has its time in another form (which the store's index
// of those memories tells in a look): each session's latest time is then the one lookup alone. In
// both, the last entry of a session's live memories is read as a row rather than through max(),
// the same seek without an aggregate's cost each time, and the page carries each session's rowid,
// so that its rows are read without a second seek of the index of their ids.
constexpr std::string_view kStoreFormSessionsHead =
    "WITH page AS MATERIALIZED (SELECT s.rowid AS rid, s.id AS id, nullif(coalesce((SELECT o.created_at FROM "
    "observations o WHERE o.session_id = s.id AND o.deleted_at IS NULL ORDER BY o.created_at DESC LIMIT 1), (SELECT "
    "datetime(x.started_at) FROM sessions x WHERE x.id = s.id)), '') AS last FROM sessions s WHERE 1 = 1";
constexpr std::string_view kAnyOddTimeSql =
    "SELECT EXISTS (SELECT 1 FROM observations INDEXED BY idx_obs_odd_time WHERE NOT " VELTO_STORE_FORM_TIME_SQL
    " AND deleted_at IS NULL)";
constexpr std::string_view kNewestSessionsTail =
    " ORDER BY last DESC, id DESC LIMIT ? OFFSET ?) SELECT s.id, s.project, s.started_at, s.ended_at, s.summary, "
    "(SELECT COUNT(*) FROM observations o WHERE o.session_id = s.id AND o.deleted_at IS NULL), page.last FROM page "
    "CROSS JOIN sessions s ON s.rowid = page.rid ORDER BY page.last DESC, page.id DESC";

std::int64_t sql_count(std::uint64_t n) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::int64_t>::max()));
}

// A session with an unreadable time still lists, with an empty last activity.
std::expected<SessionSummary, StoreError> summary_from_row(const Row& r) {
  SessionSummary s;
  VELTO_TRY(s.id, r.text(0));
  VELTO_TRY(s.project, r.text(1));
  std::optional<std::string> text;
  VELTO_TRY(text, r.lenient_text(2));
  s.started_at = text.value_or("");
  VELTO_TRY(s.ended_at, r.lenient_text(3));
  VELTO_TRY(s.summary, r.lenient_text(4));
  VELTO_TRY(s.observation_count, r.integer(5));
  VELTO_TRY(text, r.lenient_text(6));
  s.last_activity = text.value_or("");
  return s;
}

}  // namespace

std::expected<void, StoreError> delete_session(store::Store& store, std::string_view id) {
  auto tx = store::begin_write(store);
  if (!tx) return std::unexpected(std::move(tx.error()));
  Db& db = tx->db();
  store::Session session;
  VELTO_TRY(session, store::get_session(db, id));
  std::int64_t memories = 0;
  VELTO_TRY(memories,
            store::query_required_row(db, kCountSessionMemories, {id}, [](const Row& r) { return r.integer(0); }));
  if (memories > 0) return std::unexpected(StoreError::session_has_observations(std::string(id), memories));
  VELTO_CHECK(delete_session_prompts(db, id, sync::sync_time_now()));
  VELTO_CHECK(sync::enqueue_session_delete(db, id, rules::ProjectName::normalize(session.project)));
  VELTO_CHECK(delete_session_row(db, id));
  return store::commit_transaction(std::move(*tx));
}

std::expected<SessionDeletion, StoreError> delete_session_cascade(store::Store& store, std::string_view id, bool hard) {
  auto tx = store::begin_write(store);
  if (!tx) return std::unexpected(std::move(tx.error()));
  Db& db = tx->db();
  store::Session session;
  VELTO_TRY(session, store::get_session(db, id));
  const auto project = rules::ProjectName::normalize(session.project);
  const std::string deleted_at = sync::sync_time_now();

  SessionDeletion out{std::string(id), 0, 0, hard};
  auto stmt = store::prepare_bound(db, kSessionMemoryIds, {id});
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  std::vector<std::int64_t> ids;
  VELTO_TRY(ids, store::integer_rows(std::move(*stmt)));
  VELTO_TRY(out.observations_deleted, journal_bulk_observation_deletes(db, ids, hard, deleted_at));
  if (hard) {
    VELTO_CHECK(hard_delete_session_memories(db, id));
  } else {
    VELTO_CHECK(soft_delete_session_memories(db, id, deleted_at));
  }
  VELTO_TRY(out.prompts_deleted, delete_session_prompts(db, id, deleted_at));
  if (hard) {
    VELTO_CHECK(sync::enqueue_session_delete(db, id, project));
    VELTO_CHECK(delete_session_row(db, id));
  }
  VELTO_CHECK(store::commit_transaction(std::move(*tx)));
  return out;
}

std::expected<SessionPage, StoreError> browse_sessions(store::Store& store, std::string_view query,
                                                       std::span<const std::string> projects, std::uint64_t offset,
                                                       std::uint64_t limit) {
  const std::string match = rules::fts_all_terms_query(query);
  const ProjectFilter filter = project_filter_sql(projects, ProjectColumn::SessionAlias);
  std::vector<SqlValue> values;
  if (!match.empty()) values.emplace_back(match);
  for (const std::string& name : filter.values) values.emplace_back(name);

  // The look for other time forms, the count and the page see one state of the store.
  const store::ReadSnapshot snapshot(store);
  auto use = store.use();
  std::string count_sql, page_sql;
  if (!match.empty()) {
    const std::string joined =
        " FROM sessions s JOIN observations o ON o.session_id = s.id AND o.deleted_at IS NULL WHERE o.id IN "
        "(SELECT rowid FROM observations_fts WHERE observations_fts MATCH ?)" +
        filter.sql;
    count_sql = "SELECT COUNT(DISTINCT s.id)" + joined;
    page_sql = std::string(kSummaryColumns) + "MAX(datetime(o.created_at))" + joined +
               " GROUP BY s.id ORDER BY COUNT(o.id) DESC, MAX(datetime(o.created_at)) DESC, s.id DESC LIMIT ? OFFSET ?";
  } else {
    // Without a filter the whole table is counted from its pages, without reading its entries.
    count_sql = filter.sql.empty() ? "SELECT COUNT(*) FROM sessions"
                                   : "SELECT COUNT(*) FROM sessions s WHERE 1 = 1" + filter.sql;
#if VELTO_DASHBOARD_COUNTS
    // Down the index of the kept latest times, when the store keeps them and no session's time is
    // one only a read can give.
    auto kept = store::dashboard_counts::present(use.db());
    if (!kept) return std::unexpected(std::move(kept.error()));
    if (*kept) {
      auto volatile_time = store::query_row(use.db(), store::dashboard_counts::kAnyVolatileSql, {},
                                            [](const Row& r) { return r.flag(0); });
      if (!volatile_time) return std::unexpected(std::move(volatile_time.error()));
      if (*volatile_time && !**volatile_time)
        page_sql = std::string(store::dashboard_counts::kSessionsPageHead) + filter.sql +
                   std::string(store::dashboard_counts::kSessionsPageTail);
    }
#endif
    if (page_sql.empty()) {
      // A store without that index, or whose look fails, takes the general form.
      auto odd = store::query_row(use.db(), kAnyOddTimeSql, {}, [](const Row& r) { return r.flag(0); });
      const bool store_form = odd && *odd && !**odd;
      page_sql = std::string(store_form ? kStoreFormSessionsHead : kNewestSessionsHead) + filter.sql +
                 std::string(kNewestSessionsTail);
    }
  }

  auto total = store::query_row(use.db(), count_sql, values, [](const Row& r) { return r.integer(0); });
  if (!total) return std::unexpected(std::move(total.error()));
  values.emplace_back(sql_count(std::max<std::uint64_t>(limit, 1)));
  values.emplace_back(sql_count(offset));
  auto stmt = store::prepare_bound(use.db(), page_sql, values);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto rows = store::read_rows(std::move(*stmt), summary_from_row);
  if (!rows) return std::unexpected(std::move(rows.error()));
  return SessionPage{std::move(*rows), total->value_or(0)};
}

}  // namespace velto::memory
