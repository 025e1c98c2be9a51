/*
 * Counts what a store holds and puts right the language its stems are recorded under. Each read is
 * an SQL statement run through count or a row reader, and the first to fail ends its function with
 * that error. The stem reads that take a Store borrow its connection and hand it to the Db
 * overloads, which a caller already holding the connection uses directly. The one writer,
 * repair_stem_languages, relabels the stem rows and refreshes their index inside one transaction.
 */
#include "doctor/counts.hpp"

#include <spdlog/logger.h>

#include <utility>

#include "doctor/diagnostics.hpp"
#include "store/dashboard_counts.hpp"
#include "store/schema_sql.hpp"
#include "store/sql_filter.hpp"

namespace velto::doctor {
namespace {

constexpr std::string_view kLiveCount = "SELECT " VELTO_LIVE_MEMORY_COUNT_SQL;

// The projects of the live memories, the one with the newest first. The names are found a seek
// of the project index each, from one to the next, and each project's newest live memory is the
// first live entry of the index of its memories by time: nothing reads every memory. The unary
// pluses keep the planner from the index of deleted_at, which would.
constexpr std::string_view kLiveProjects =
    "WITH RECURSIVE names(project) AS (SELECT min(project) FROM observations UNION ALL SELECT (SELECT min(project) "
    "FROM observations WHERE project > names.project) FROM names WHERE names.project IS NOT NULL) "
    "SELECT p.project FROM names p WHERE p.project IS NOT NULL "
    "AND EXISTS (SELECT 1 FROM observations o WHERE o.project = p.project AND +o.deleted_at IS NULL) "
    "ORDER BY (SELECT datetime(o.created_at) FROM observations o WHERE o.project = p.project AND +o.deleted_at IS "
    "NULL ORDER BY datetime(o.created_at) DESC LIMIT 1) DESC, p.project ASC";

// The inner join leaves out a memory with no stem row, so these counts can add up to less than the
// number of live memories.
constexpr std::string_view kStemLanguageCounts =
    "SELECT s.language, COUNT(*) FROM observations o JOIN observation_stems s ON s.observation_id = o.id "
    "WHERE o.deleted_at IS NULL GROUP BY s.language ORDER BY s.language ASC";

// IS NOT treats null as a value, so a stem row without a language is counted when its memory has
// one; `<>` would pass over it.
constexpr std::string_view kMislabeledStems =
    "SELECT COUNT(*) FROM observation_stems s JOIN observations o ON o.id = s.observation_id "
    "WHERE s.language IS NOT velto_memory_language(o.title, o.content)";

// The last condition keeps the update to rows that differ, which makes the change count the number
// relabelled: of 100 stem rows with 3 under another language, 3 are written.
constexpr std::string_view kRelabelStems =
    "UPDATE observation_stems SET language = chosen.code "
    "FROM (SELECT id, velto_memory_language(title, content) AS code FROM observations "
    "WHERE typeof(id) = 'integer') AS chosen "
    "WHERE observation_stems.observation_id = chosen.id AND observation_stems.language IS NOT chosen.code";

// For statements that yield one row with an integer first. COUNT(*) without GROUP BY does so even
// over an empty table, which gives 0 and not an error.
std::expected<std::int64_t, store::StoreError> count(store::Db& db, std::string_view sql) {
  return store::query_required_row(db, sql, {}, [](const store::Row& r) { return r.integer(0); });
}

// The live memories, from the figure kept beside them when the store has it.
std::expected<std::int64_t, store::StoreError> live_memory_count(store::Db& db) {
#if VELTO_DASHBOARD_COUNTS
  // A look-up that fails is returned as an error. Only a clear answer that the figure is not kept
  // falls through to counting the rows.
  auto kept = store::dashboard_counts::present(db);
  if (!kept) return std::unexpected(std::move(kept.error()));
  if (*kept) return count(db, store::dashboard_counts::kLiveMemoriesSql);
#endif
  return count(db, kLiveCount);
}

}  // namespace

std::expected<StoreCounts, store::StoreError> store_counts(store::Store& store) {
  auto use = store.use();
  store::Db& db = use.db();
  StoreCounts out;
  auto sessions = count(db, "SELECT COUNT(*) FROM sessions");
  if (!sessions) return std::unexpected(std::move(sessions.error()));
  auto observations = live_memory_count(db);
  if (!observations) return std::unexpected(std::move(observations.error()));
  auto prompts = count(db, "SELECT COUNT(*) FROM prompts");
  if (!prompts) return std::unexpected(std::move(prompts.error()));
  auto stmt = prepare(db, kLiveProjects);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto projects = store::text_rows(std::move(*stmt));
  if (!projects) return std::unexpected(std::move(projects.error()));
  out.sessions = *sessions;
  out.observations = *observations;
  out.prompts = *prompts;
  out.projects = std::move(*projects);
  return out;
}

std::expected<std::vector<store::TextCount>, store::StoreError> stem_language_counts(store::Db& db) {
  auto stmt = prepare(db, kStemLanguageCounts);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  return store::text_count_rows(std::move(*stmt));
}

std::expected<std::int64_t, store::StoreError> mislabeled_stem_count(store::Db& db) {
  return count(db, kMislabeledStems);
}

std::expected<std::vector<store::TextCount>, store::StoreError> stem_language_counts(store::Store& store) {
  auto use = store.use();
  return stem_language_counts(use.db());
}

std::expected<std::int64_t, store::StoreError> mislabeled_stem_count(store::Store& store) {
  auto use = store.use();
  return mislabeled_stem_count(use.db());
}

std::expected<std::int64_t, store::StoreError> repair_stem_languages(store::Store& store) {
  // Returns before begin_write, so a store with a configured language does not ask for the write
  // lock here.
  if (!store.stem_language_defaulted()) return 0;
  auto tx = store::begin_write(store);
  if (!tx) return std::unexpected(std::move(tx.error()));
  if (auto r = execute(tx->db(), kRelabelStems); !r) return std::unexpected(std::move(r.error()));
  // Read before the refresh, because SQLite's change count describes the latest completed write
  // and the refresh would replace it.
  const std::int64_t relabelled = tx->db().changes();
  if (auto r = tx->db().exec(store::schema::sql::kStemRefresh); !r) {
    return std::unexpected(store::StoreError::database(std::move(r.error())));
  }
  // Each failure above returns before this commit, so new labels are not kept without the stems
  // made for them.
  if (auto c = store::commit_transaction(std::move(*tx)); !c) return std::unexpected(std::move(c.error()));
  // Logged after the commit, so the line speaks of rows that were really stored.
  if (relabelled > 0)
    diagnostics_logger()->debug("re-stemmed memories under their own language repaired={}", relabelled);
  return relabelled;
}

}  // namespace velto::doctor
