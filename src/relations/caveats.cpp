/*
 * Turns judged relations into warnings keyed by the sync id of the memory they concern. The ids
 * are cut into batches, and for each batch a statement with matching placeholders is built, bound
 * and read into plain rows. Each row is then turned into caveats for whichever of its ends the
 * batch asked about, naming the memory at the other end. Batches add to one shared map, which is
 * handed over only if every read succeeded.
 */
#include "relations/caveats.hpp"

#include <algorithm>
#include <set>

#include "store/rows.hpp"
#include "util/expected.hpp"

namespace velto::relations {

using store::Row;
using store::SqlValue;
using store::StoreError;

namespace {

// The statement is these three fixed texts around two placeholder lists; no id is ever
// written into its text.
constexpr std::string_view kCaveatHead =
    "SELECT r.relation, r.source_id, r.target_id, src.id AS source_row, src.title AS source_title, "
    "tgt.id AS target_row, tgt.title AS target_title FROM memory_relations r "
    "JOIN observations src ON src.sync_id = r.source_id AND src.deleted_at IS NULL "
    "JOIN observations tgt ON tgt.sync_id = r.target_id AND tgt.deleted_at IS NULL "
    "WHERE r.judgment_status = 'judged' AND r.relation IN ('supersedes', 'conflicts_with') "
    "AND (r.source_id IN (";
constexpr std::string_view kCaveatMiddle = ") OR r.target_id IN (";
constexpr std::string_view kCaveatTail = ")) ORDER BY r.id";

struct CaveatRow {
  std::string relation, source_id, target_id, source_title, target_title;
  std::int64_t source_row = 0, target_row = 0;
};

std::expected<CaveatRow, StoreError> caveat_row(const Row& r) {
  CaveatRow v;
  VELTO_TRY(v.relation, r.text("relation"));
  VELTO_TRY(v.source_id, r.text("source_id"));
  VELTO_TRY(v.target_id, r.text("target_id"));
  VELTO_TRY(v.source_row, r.integer("source_row"));
  VELTO_TRY(v.source_title, r.text("source_title"));
  VELTO_TRY(v.target_row, r.integer("target_row"));
  VELTO_TRY(v.target_title, r.text("target_title"));
  return v;
}

// Needs n of at least 1, since 0 would leave empty lists; the batch loop never passes 0. For n = 3
// each list is "?,?,?".
std::string caveat_sql(std::size_t n) {
  std::string list;
  list.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) list += i == 0 ? "?" : ",?";
  std::string sql;
  sql.reserve(kCaveatHead.size() + kCaveatMiddle.size() + kCaveatTail.size() + 2 * list.size());
  sql.append(kCaveatHead).append(list).append(kCaveatMiddle).append(list).append(kCaveatTail);
  return sql;
}

}  // namespace

std::string_view caveat_kind_word(CaveatKind kind) {
  return kind == CaveatKind::SupersededBy ? "superseded_by" : "conflicts_with";
}

std::expected<std::map<std::string, std::vector<RelationCaveat>>, StoreError> query_relation_caveats(
    store::Db& db, std::span<const std::string> sync_ids) {
  std::map<std::string, std::vector<RelationCaveat>> caveats;
  // 900 ids give batches of 400, 400 and 100; an empty list runs no statement.
  for (std::size_t start = 0; start < sync_ids.size(); start += kCaveatBatchSize) {
    const auto batch = sync_ids.subspan(start, std::min(kCaveatBatchSize, sync_ids.size() - start));
    // Views into the caller's strings, which outlive the batch.
    const std::set<std::string_view> asked(batch.begin(), batch.end());
    std::vector<SqlValue> values;
    values.reserve(2 * batch.size());
    // The ids fill the source list first, then the target list: a, b binds as a, b, a, b.
    for (int pass = 0; pass < 2; ++pass) {
      for (const std::string& id : batch) values.emplace_back(id);
    }
    auto stmt = store::prepare_bound(db, caveat_sql(batch.size()), values);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    auto rows = store::read_rows(std::move(*stmt), caveat_row);
    if (!rows) return std::unexpected(std::move(rows.error()));
    for (CaveatRow& row : *rows) {
      if (row.relation == "supersedes") {
        // The row may have matched through its source alone, and the superseding memory gets no
        // caveat.
        if (asked.contains(row.target_id)) {
          caveats[row.target_id].push_back({CaveatKind::SupersededBy, row.source_row, row.source_title});
        }
        continue;
      }
      if (asked.contains(row.source_id)) {
        caveats[row.source_id].push_back({CaveatKind::ConflictsWith, row.target_row, row.target_title});
      }
      // Not an else: when both ends were asked about, each gets a caveat naming the other.
      if (asked.contains(row.target_id)) {
        caveats[row.target_id].push_back({CaveatKind::ConflictsWith, row.source_row, row.source_title});
      }
    }
  }
  return caveats;
}

}  // namespace velto::relations
