// Pins and the review queue.

#include "memory/pins.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <climits>

#include "memory/review.hpp"
#include "memory/save.hpp"
#include "memory/write_support.hpp"
#include "store/lookups.hpp"
#include "store/rows.hpp"
#include "store/sql_filter.hpp"
#include "store/store.hpp"

namespace velto::memory {
namespace {

using store::Row;
using store::StoreError;

// Touches no row when the memory is soft-deleted, since the id alone is not enough to match.
constexpr std::string_view kSetPinnedSql = "UPDATE observations SET pinned = ?1 WHERE id = ?2 AND deleted_at IS NULL";
// A review date is this machine's own (it never travels), so marking a memory reviewed leaves its
// edit time alone: a copy that moved without being sent would keep two machines apart.
constexpr std::string_view kMarkReviewedSql =
    "UPDATE observations SET review_after = ?1 WHERE id = ?2 AND deleted_at IS NULL";
// Shared by the queue and its count, so that both mean the same rows by due. Both sides go through
// datetime() to get one text form and compare by time, and 'now' is UTC. A review date that
// datetime() cannot read turns into NULL, so its memory is not due.
constexpr std::string_view kDueCondition =
    "deleted_at IS NULL AND review_after IS NOT NULL AND datetime(review_after) <= datetime('now')";

// The due condition narrowed to the project, when one is given; the filter points into `given`.
struct DueFilter {
  store::SqlFilter filter;

  explicit DueFilter(const std::optional<rules::ProjectName>& given) {
    // Without a project the filter gets no value to compare with, and memories of every project
    // stay in.
    filter.add_equals_filter("project", given ? std::optional<std::string_view>(*given) : std::nullopt);
  }
};

}  // namespace

std::expected<void, StoreError> set_pinned(store::Store& store, std::int64_t id,
                                           std::optional<std::string_view> expected_project, bool pinned) {
  auto tx = store::begin_write(store);
  if (!tx) return std::unexpected(std::move(tx.error()));
  store::Observation memory;
  // The memory is read inside the write transaction, so the project that is checked is the one the
  // row has when it is updated. A failure here or in the check returns before the commit.
  VELTO_TRY(memory, store::get_live_observation(tx->db(), id));
  VELTO_CHECK(check_expected_project(id, memory.project, expected_project));
  VELTO_CHECK(store::execute(tx->db(), kSetPinnedSql, {pinned ? 1 : 0, id}));
  return store::commit_transaction(std::move(*tx));
}

std::expected<std::vector<store::Observation>, StoreError> review_queue(
    store::Store& store, const std::optional<rules::ProjectName>& project, std::optional<std::uint64_t> limit) {
  // A limit of 0 is raised to 1, and no limit at all means the store's review page size.
  const std::uint64_t wanted = std::max<std::uint64_t>(1, limit.value_or(store.options().review_page_size));
  DueFilter due(project);
  // SQLite takes a signed 64-bit limit and reads a negative one as no limit, so a larger number is
  // capped before the cast. The returned parameter number is what the LIMIT below names.
  const int limit_number = due.filter.add_value(static_cast<std::int64_t>(std::min<std::uint64_t>(wanted, INT64_MAX)));
  const std::string sql =
      fmt::format("SELECT {} FROM observations WHERE {}{} ORDER BY datetime(review_after) ASC, id ASC LIMIT ?{}",
                  store::OBSERVATION_COLUMNS, kDueCondition, due.filter.clause(), limit_number);
  auto use = store.use();
  store::Stmt stmt;
  VELTO_TRY(stmt, store::prepare_bound(use.db(), sql, due.filter.values()));
  return store::observation_rows(std::move(stmt));
}

std::expected<std::int64_t, StoreError> count_due_reviews(store::Store& store,
                                                          const std::optional<rules::ProjectName>& project) {
  DueFilter due(project);
  const std::string sql =
      fmt::format("SELECT COUNT(*) FROM observations WHERE {}{}", kDueCondition, due.filter.clause());
  auto use = store.use();
  store::Stmt stmt;
  VELTO_TRY(stmt, store::prepare_bound(use.db(), sql, due.filter.values()));
  std::vector<std::int64_t> counts;
  VELTO_TRY(counts, store::integer_rows(std::move(stmt)));
  // COUNT(*) without grouping gives one row even when nothing is due; the empty case is just a
  // guard for front().
  return counts.empty() ? 0 : counts.front();
}

std::expected<void, StoreError> mark_reviewed(store::Store& store, std::int64_t id,
                                              std::optional<std::string_view> expected_project) {
  auto tx = store::begin_write(store);
  if (!tx) return std::unexpected(std::move(tx.error()));
  store::Db& db = tx->db();
  store::Observation memory;
  VELTO_TRY(memory, store::get_live_observation(db, id));
  VELTO_CHECK(check_expected_project(id, memory.project, expected_project));
  // The new date is worked out from the current time, in whole seconds, and the memory's type.
  // Without a date the column is cleared, and the due condition then passes the memory over.
  const std::optional<std::string> due =
      review_after(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()), memory.type);
  VELTO_CHECK(store::execute(db, kMarkReviewedSql, {detail::nullable(due), id}));
  // No changed row means no live memory had this id; the caller gets an error and nothing is
  // committed.
  if (db.changes() == 0) return std::unexpected(store::observation_missing_error(db, id));
  return store::commit_transaction(std::move(*tx));
}

}  // namespace velto::memory
