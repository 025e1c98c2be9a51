#include "memory/listings.hpp"

#include <algorithm>
#include <limits>

#include "memory/projects.hpp"
#include "rules/fts_query.hpp"
#include "rules/normalize.hpp"
#include "search/rank_weights.hpp"
#include "store/dashboard_counts.hpp"
#include "store/rows.hpp"
#include "store/schema.hpp"
#include "store/sql_filter.hpp"
#include "store/store.hpp"
#include "util/expected.hpp"
#include "util/text.hpp"

namespace velto::memory {

using store::Observation;
using store::SqlValue;
using store::StoreError;

namespace {

constexpr std::string_view kObservationBm25 = "bm25(observations_fts, " VELTO_RANK_WEIGHTS_SQL ")";

// SQLite takes signed 64-bit values; a larger count means "no bound" anyway.
std::int64_t sql_count(std::uint64_t n) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::int64_t>::max()));
}

std::string select_columns() { return "SELECT " + std::string(store::OBSERVATION_COLUMNS); }

std::expected<std::vector<Observation>, StoreError> observations_of(store::Db& db, std::string_view sql,
                                                                    std::span<const SqlValue> values) {
  auto stmt = store::prepare_bound(db, sql, values);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  return store::read_rows(std::move(*stmt), store::observation_from_row);
}

std::expected<std::int64_t, StoreError> count_of(store::Db& db, std::string_view sql,
                                                 std::span<const SqlValue> values) {
  auto row = store::query_row(db, sql, values, [](const store::Row& r) { return r.integer(0); });
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(store::no_row_error(sql));
  return **row;
}

// The project and scope narrowings of the context lists. The texts the filter points at
// live in `project` and `scope_name`, which the caller keeps until the query ran.
void add_project_and_scope(store::SqlFilter& filter, const std::optional<rules::ProjectName>& project,
                           std::optional<std::string_view> scope, std::string& scope_name) {
  if (project) filter.add_equals_filter("project", project->view());
  if (scope && !util::trim(*scope).empty()) {
    scope_name = rules::normalize_scope(util::trim(*scope));
    filter.add_scope_filter(std::string_view(scope_name));
  }
}

}  // namespace

std::expected<std::vector<Observation>, StoreError> context_observations(
    store::Store& store, const std::optional<rules::ProjectName>& project, std::optional<std::string_view> scope,
    std::uint64_t limit) {
  store::SqlFilter filter;
  std::string scope_name;
  add_project_and_scope(filter, project, scope, scope_name);
  const int limit_at = filter.add_value(sql_count(std::max<std::uint64_t>(limit, 1)));
  const std::string sql = select_columns() +
                          " FROM observations o WHERE o.deleted_at IS NULL AND o.pinned = 0 AND o.type <> "
                          "'session_summary' AND " +
                          std::string(store::NOT_SUPERSEDED_SQL) + filter.clause() +
                          " ORDER BY datetime(o.created_at) DESC, o.id DESC LIMIT ?" + std::to_string(limit_at);
  auto use = store.use();
  return observations_of(use.db(), sql, filter.values());
}

std::expected<PinnedObservations, StoreError> pinned_observations(store::Store& store,
                                                                  const std::optional<rules::ProjectName>& project,
                                                                  std::optional<std::string_view> scope,
                                                                  std::uint64_t limit) {
  store::SqlFilter filter;
  std::string scope_name;
  add_project_and_scope(filter, project, scope, scope_name);
  // The first `limit` are read whole and the others only counted: a store's pinned memories are
  // many more than a context shows.
  const std::string from = " FROM observations o WHERE o.deleted_at IS NULL AND o.pinned = 1 AND " +
                           std::string(store::NOT_SUPERSEDED_SQL) + filter.clause() +
                           " ORDER BY datetime(o.created_at) DESC, o.id DESC LIMIT ?" +
                           std::to_string(filter.next_placeholder());
  std::vector<SqlValue> values(filter.values().begin(), filter.values().end());
  values.emplace_back(sql_count(limit));
  // The list and the count read one snapshot, as one statement did.
  const store::ReadSnapshot snapshot(store);
  auto use = store.use();
  auto rows = observations_of(use.db(), select_columns() + from, values);
  if (!rows) return std::unexpected(std::move(rows.error()));
  PinnedObservations out;
  if (rows->size() == limit) {
    values.back() = SqlValue(std::int64_t{-1});
    values.emplace_back(sql_count(limit));
    auto rest = count_of(
        use.db(),
        "SELECT COUNT(*) FROM (SELECT 1" + from + " OFFSET ?" + std::to_string(filter.next_placeholder() + 1) + ")",
        values);
    if (!rest) return std::unexpected(std::move(rest.error()));
    out.left_out = static_cast<std::uint64_t>(*rest);
  }
  out.observations = std::move(*rows);
  return out;
}

namespace {

// A session's summaries are read through the store's index of them. A store without that index
// finds them as the entries the session index and the type index share: one of the two lists is
// read whole and each of its entries looked up in the other, whichever is shorter: a session's few
// memories for an ordinary session, the store's summaries for the manual-save session, which holds
// thousands of memories saved without a session and seldom a summary. Both are read from index
// entries alone.
constexpr std::string_view kIndexedSummariesSql =
    "SELECT id FROM observations INDEXED BY idx_obs_session_summaries WHERE session_id = ?1 AND type = "
    "'session_summary'";
constexpr std::string_view kSessionEntriesSql =
    "SELECT count(*) FROM (SELECT 1 FROM observations INDEXED BY idx_obs_session WHERE session_id = ?1 LIMIT ?2)";
constexpr std::string_view kSummaryEntriesSql =
    "SELECT count(*) FROM observations INDEXED BY idx_obs_type WHERE type = 'session_summary'";
constexpr std::string_view kSummariesAmongSessionSql =
    "SELECT s.id FROM observations s INDEXED BY idx_obs_session CROSS JOIN observations t INDEXED BY idx_obs_type ON "
    "t.type = 'session_summary' AND t.id = s.id WHERE s.session_id = ?1";
constexpr std::string_view kSessionAmongSummariesSql =
    "SELECT t.id FROM observations t INDEXED BY idx_obs_type CROSS JOIN observations s INDEXED BY idx_obs_session ON "
    "s.session_id = ?1 AND s.id = t.id WHERE t.type = 'session_summary'";
// The newest live, unsuperseded one of each session, of the summaries found.
constexpr std::string_view kNewestSummariesSql =
    " FROM (SELECT o.*, ROW_NUMBER() OVER (PARTITION BY o.session_id ORDER BY datetime(o.created_at) DESC, o.id "
    "DESC) AS place FROM observations o WHERE o.id IN (SELECT value FROM json_each(?1)) AND o.deleted_at IS NULL "
    "AND " VELTO_NOT_SUPERSEDED_SQL ") WHERE place = 1 ORDER BY datetime(created_at) DESC, id DESC";
// A session with fewer memories than this is read through its own entries without asking how
// many summaries the store holds.
constexpr std::int64_t kFewMemories = 64;

std::expected<std::int64_t, StoreError> session_entries(store::Db& db, std::string_view session, std::int64_t bound) {
  const SqlValue values[] = {session, bound};
  return count_of(db, kSessionEntriesSql, values);
}

}  // namespace

namespace detail {

std::expected<std::vector<Observation>, StoreError> latest_session_summaries_read(
    store::Store& store, std::span<const std::string> session_ids, SummaryLookup lookup) {
  if (session_ids.empty()) return std::vector<Observation>{};
  // The reads of one answer see one state of the store.
  const store::ReadSnapshot snapshot(store);
  auto use = store.use();
  store::Db& db = use.db();
  std::optional<std::int64_t> summaries;
  std::vector<std::int64_t> found;
  std::vector<std::string_view> asked;
  for (const std::string& id : session_ids) {
    if (std::find(asked.begin(), asked.end(), id) != asked.end()) continue;
    asked.push_back(id);
    if (lookup == SummaryLookup::ThroughIndex) {
      const SqlValue values[] = {std::string_view(id)};
      std::optional<std::vector<std::int64_t>> ids;
      VELTO_TRY(ids, store::schema::integer_rows_through_index(db, store::schema::kSessionSummaryIndex,
                                                               kIndexedSummariesSql, values));
      if (ids) {
        found.insert(found.end(), ids->begin(), ids->end());
        continue;
      }
      lookup = SummaryLookup::Shorter;
    }
    bool through_summaries = lookup == SummaryLookup::ThroughSummaries;
    if (lookup == SummaryLookup::Shorter) {
      std::int64_t memories = 0;
      VELTO_TRY(memories, session_entries(db, id, kFewMemories));
      if (memories >= kFewMemories) {
        if (!summaries) VELTO_TRY(summaries, count_of(db, kSummaryEntriesSql, {}));
        VELTO_TRY(memories, session_entries(db, id, *summaries + 1));
        through_summaries = memories > *summaries;
      }
    }
    store::Stmt stmt;
    VELTO_TRY(stmt, store::prepare_bound(db, through_summaries ? kSessionAmongSummariesSql : kSummariesAmongSessionSql,
                                         {std::string_view(id)}));
    std::vector<std::int64_t> ids;
    VELTO_TRY(ids, store::integer_rows(std::move(stmt)));
    found.insert(found.end(), ids.begin(), ids.end());
  }
  if (found.empty()) return std::vector<Observation>{};
  const std::string found_ids = store::json_id_array(found);
  const SqlValue values[] = {std::string_view(found_ids)};
  return observations_of(db, select_columns() + std::string(kNewestSummariesSql), values);
}

}  // namespace detail

std::expected<std::vector<Observation>, StoreError> latest_session_summaries(store::Store& store,
                                                                             std::span<const std::string> session_ids) {
  return detail::latest_session_summaries_read(store, session_ids, detail::SummaryLookup::ThroughIndex);
}

namespace {

// The newest live memories first, as `columns` of each: the listing recent_observations reads.
std::string newest_first_sql(std::string_view columns, const std::optional<rules::ProjectName>& project,
                             std::uint64_t n, bool include_summaries, store::SqlFilter& filter) {
  if (project) filter.add_equals_filter("project", project->view());
  const int limit_at = filter.add_value(sql_count(n));
  return std::string(columns) + " FROM observations o WHERE o.deleted_at IS NULL AND " +
         std::string(store::NOT_SUPERSEDED_SQL) + (include_summaries ? "" : " AND type <> 'session_summary'") +
         filter.clause() + " ORDER BY datetime(o.created_at) DESC, o.id DESC LIMIT ?" + std::to_string(limit_at);
}

}  // namespace

std::expected<std::vector<Observation>, StoreError> recent_observations(
    store::Store& store, const std::optional<rules::ProjectName>& project, std::optional<std::uint64_t> limit,
    bool include_summaries) {
  const std::uint64_t n = std::max<std::uint64_t>(limit.value_or(store.options().review_page_size), 1);
  store::SqlFilter filter;
  const std::string sql = newest_first_sql(select_columns(), project, n, include_summaries, filter);
  auto use = store.use();
  return observations_of(use.db(), sql, filter.values());
}

std::expected<std::optional<std::string>, StoreError> newest_observation_time(
    store::Store& store, const std::optional<rules::ProjectName>& project) {
  store::SqlFilter filter;
  const std::string sql = newest_first_sql("SELECT o.created_at", project, 1, true, filter);
  auto use = store.use();
  return store::query_row(use.db(), sql, filter.values(), [](const store::Row& row) { return row.text(0); });
}

namespace {

// How many live memories no live memory supersedes, of the projects `project_filter` names: the
// live ones (`live` when the caller counted them, else counted here) less those superseded. A
// store holds few judged supersedes, so the second count starts from them rather than checking
// every memory. The filter's values are bound once for each count that has it.
//
// Through the store's index of the judged supersedes, their ends are found live without a row of
// theirs: a memory is live when its id is none of the deleted ones', which the index of the
// deletion times holds, and its id is in the index of the sync ids. A store without that index
// counts them from every judged relation's row and each end's own row.
std::string listed_count_sql(std::string_view project_filter, bool live_known, bool through_index) {
  std::string live = "?";
  if (!live_known)
    live = project_filter.empty()
               ? std::string(VELTO_LIVE_MEMORY_COUNT_SQL)
               : "(SELECT COUNT(*) FROM observations WHERE deleted_at IS NULL" + std::string(project_filter) + ")";
  if (!through_index)
    return "SELECT " + live +
           " - (SELECT COUNT(*) FROM observations o WHERE +o.deleted_at IS NULL AND o.sync_id IN "
           "(" VELTO_SUPERSEDED_TARGETS_SQL ")" +
           std::string(project_filter) + ")";
  return "WITH gone(id) AS MATERIALIZED (SELECT id FROM observations WHERE deleted_at IS NOT NULL) SELECT " + live +
         " - (SELECT COUNT(*) FROM observations o WHERE o.sync_id IN (SELECT r.target_id FROM memory_relations r "
         "INDEXED BY " +
         std::string(store::schema::kJudgedSupersedesIndex) +
         " WHERE r.judgment_status = 'judged' AND r.relation = 'supersedes' AND EXISTS (SELECT 1 FROM observations "
         "src WHERE src.sync_id = r.source_id AND src.id NOT IN gone)) AND o.id NOT IN gone" +
         std::string(project_filter) + ")";
}

// The count of listed_count_sql, through the index of the judged supersedes when the store has it.
std::expected<std::int64_t, StoreError> listed_count(store::Db& db, std::string_view project_filter, bool live_known,
                                                     std::span<const SqlValue> values) {
#if VELTO_DASHBOARD_COUNTS
  // The whole store's, from the figures kept beside the rows.
  if (project_filter.empty()) {
    auto kept = store::dashboard_counts::present(db);
    if (!kept) return std::unexpected(std::move(kept.error()));
    if (*kept) {
      static const std::string kKnown =
          "SELECT ? - (" + std::string(store::dashboard_counts::kSupersededCountSql) + ")";
      static const std::string kKept = "SELECT (" + std::string(store::dashboard_counts::kLiveMemoriesSql) + ") - (" +
                                       std::string(store::dashboard_counts::kSupersededCountSql) + ")";
      return count_of(db, live_known ? kKnown : kKept, live_known ? values : std::span<const SqlValue>{});
    }
  }
#endif
  auto through = count_of(db, listed_count_sql(project_filter, live_known, true), values);
  if (through) return through;
  auto present = store::schema::index_exists(db, store::schema::kJudgedSupersedesIndex);
  if (!present) return std::unexpected(std::move(present.error()));
  if (*present) return through;
  return count_of(db, listed_count_sql(project_filter, live_known, false), values);
}

}  // namespace

std::expected<ObservationPage, StoreError> browse_observations(store::Store& store, std::string_view search,
                                                               std::span<const std::string> projects,
                                                               std::uint64_t offset, std::uint64_t page_size,
                                                               std::optional<std::int64_t> live_memories) {
  const std::string query = rules::fts_all_terms_query(search);
  const bool searching = !query.empty();
  const ProjectFilter filter =
      project_filter_sql(projects, searching ? ProjectColumn::ObservationAlias : ProjectColumn::Plain);
  std::vector<SqlValue> values;
  if (searching) values.emplace_back(query);
  for (const std::string& name : filter.values) values.emplace_back(name);

  std::string from;
  std::string order;
  std::string columns;
  std::string count_sql;
  bool live_known = false;
  std::vector<SqlValue> count_values = values;
  if (searching) {
    from =
        " FROM observations_fts fts CROSS JOIN observations o ON o.id = fts.rowid WHERE observations_fts MATCH ? "
        "AND o.deleted_at IS NULL AND " +
        std::string(store::NOT_SUPERSEDED_SQL) + filter.sql;
    order = " ORDER BY " + std::string(kObservationBm25);
    columns = "SELECT " + std::string(store::kObservationColumnsOfO);
    count_sql = "SELECT COUNT(*)" + from;
  } else {
    // The page is read down the index of the memories by time, from its newest entry, until it is
    // full: the unary plus keeps the planner from the index of deleted_at instead, which finds the
    // live memories in no order, so that every one of them was read and sorted for each page.
    from =
        " FROM observations o WHERE +o.deleted_at IS NULL AND " + std::string(store::NOT_SUPERSEDED_SQL) + filter.sql;
    order = " ORDER BY datetime(o.created_at) DESC, o.id DESC";
    columns = select_columns();
    // The caller's count of the live memories stands for the first count only without a filter.
    live_known = live_memories && filter.sql.empty();
    if (live_known)
      count_values = {SqlValue(*live_memories)};
    else
      count_values.insert(count_values.end(), values.begin(), values.end());
  }

  auto use = store.use();
  auto total = searching ? count_of(use.db(), count_sql, count_values)
                         : listed_count(use.db(), filter.sql, live_known, count_values);
  if (!total) return std::unexpected(std::move(total.error()));
  values.emplace_back(sql_count(std::max<std::uint64_t>(page_size, 1)));
  values.emplace_back(sql_count(offset));
  auto rows = observations_of(use.db(), columns + from + order + " LIMIT ? OFFSET ?", values);
  if (!rows) return std::unexpected(std::move(rows.error()));
  return ObservationPage{std::move(*rows), *total};
}

std::expected<ObservationPage, StoreError> session_observations(store::Store& store, std::string_view session_id,
                                                                std::uint64_t offset, std::uint64_t page_size) {
  auto use = store.use();
  const SqlValue id_only[] = {session_id};
  auto total =
      count_of(use.db(), "SELECT COUNT(*) FROM observations WHERE session_id = ?1 AND deleted_at IS NULL", id_only);
  if (!total) return std::unexpected(std::move(total.error()));
  const SqlValue values[] = {session_id, sql_count(std::max<std::uint64_t>(page_size, 1)), sql_count(offset)};
  auto rows = observations_of(use.db(),
                              select_columns() +
                                  " FROM observations WHERE session_id = ?1 AND deleted_at IS NULL ORDER BY "
                                  "datetime(created_at) ASC, id ASC LIMIT ?2 OFFSET ?3",
                              values);
  if (!rows) return std::unexpected(std::move(rows.error()));
  return ObservationPage{std::move(*rows), *total};
}

std::expected<std::int64_t, StoreError> count_live_observations(store::Store& store,
                                                                const std::optional<rules::ProjectName>& project) {
  store::SqlFilter filter;
  if (project) filter.add_equals_filter("project", project->view());
  auto use = store.use();
  return count_of(use.db(), "SELECT COUNT(*) FROM observations WHERE deleted_at IS NULL" + filter.clause(),
                  filter.values());
}

std::expected<std::int64_t, StoreError> count_memories_elsewhere(store::Store& store, const rules::ProjectName& project,
                                                                 std::uint64_t limit) {
  const SqlValue values[] = {project.view(), sql_count(limit)};
  auto use = store.use();
  return count_of(use.db(),
                  "SELECT COUNT(*) FROM (SELECT 1 FROM observations WHERE deleted_at IS NULL AND type <> "
                  "'session_summary' AND ifnull(project, '') <> ?1 LIMIT ?2)",
                  values);
}

}  // namespace velto::memory
