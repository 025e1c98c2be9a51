#include "relations/scan.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>
#include <vector>

#include "relations/candidates.hpp"
#include "relations/judging.hpp"
#include "relations/relations.hpp"
#include "rules/normalize.hpp"
#include "search/posting_cache.hpp"
#include "store/rows.hpp"
#include "util/expected.hpp"
#include "util/json_reader.hpp"

namespace velto::relations {

using store::Row;
using store::StoreError;

namespace {

constexpr std::string_view kWalkSql =
    "SELECT id, ifnull(sync_id, ''), scope FROM observations "
    "WHERE ifnull(project, '') = ?1 AND deleted_at IS NULL "
    "AND (?2 IS NULL OR datetime(created_at) >= datetime(?2)) ORDER BY id";
constexpr std::string_view kPairExistsSql =
    "SELECT EXISTS(SELECT 1 FROM memory_relations "
    "WHERE (source_id = ?1 AND target_id = ?2) OR (source_id = ?2 AND target_id = ?1))";

struct WalkedMemory {
  std::int64_t id = 0;
  std::string sync_id;
  std::string scope;
};

}  // namespace

std::expected<RelationScanReport, StoreError> scan_relation_candidates(store::Store& store,
                                                                       const RelationScanOptions& options) {
  const std::uint64_t budget = std::max<std::uint64_t>(options.max_insert.value_or(kDefaultScanMaxInsert), 1);
  RelationScanReport report;
  report.project = options.project.str();
  report.dry_run = !options.apply;

  // Read whole before anything is written, so the scan's own inserts cannot disturb the walk.
  std::vector<WalkedMemory> walk;
  {
    auto use = store.use();
    const store::SqlValue since = options.since ? store::SqlValue(*options.since) : store::SqlValue(nullptr);
    const store::SqlValue values[] = {report.project, since};
    auto stmt = store::prepare_bound(use.db(), kWalkSql, values);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    VELTO_TRY(walk, store::read_rows(std::move(*stmt), [](const Row& r) -> std::expected<WalkedMemory, StoreError> {
                WalkedMemory m;
                VELTO_TRY(m.id, r.integer(0));
                VELTO_TRY(m.sync_id, r.text(1));
                VELTO_TRY(m.scope, r.text(2));
                return m;
              }));
  }

  std::set<std::pair<std::string, std::string>> seen;
  // One search per memory of the project: the index is read once for all of them.
  search::PostingCache postings;
  for (const WalkedMemory& m : walk) {
    // No relation can be keyed on a memory without a sync id.
    if (m.sync_id.empty()) continue;
    RelationCandidateOptions search;
    search.max_candidates = kScanCandidatesPerMemory;
    search.project = options.project;
    search.scope = m.scope;
    search.report_only = true;
    search.postings = &postings;
    std::vector<RelationCandidate> candidates;
    VELTO_TRY(candidates, find_relation_candidates(store, m.id, search));
    ++report.inspected;
    report.candidates_found += candidates.size();
    for (const RelationCandidate& c : candidates) {
      if (report.relations_inserted >= budget) {
        report.capped = true;
        return report;
      }
      auto key = m.sync_id < c.sync_id ? std::pair{m.sync_id, c.sync_id} : std::pair{c.sync_id, m.sync_id};
      if (seen.contains(key)) {
        ++report.already_related;
        continue;
      }
      auto use = store.use();
      std::optional<bool> exists;
      VELTO_TRY(exists, store::query_row(use.db(), kPairExistsSql, {m.sync_id, c.sync_id},
                                         [](const Row& r) { return r.flag(0); }));
      if (exists.value_or(false)) {
        ++report.already_related;
        continue;
      }
      seen.insert(std::move(key));
      if (options.apply) {
        VELTO_CHECK(insert_pending_relation(use.db(), rules::new_random_id(kRelationIdPrefix), m.sync_id, c.sync_id));
      }
      ++report.relations_inserted;
    }
  }
  return report;
}

nlohmann::ordered_json relation_scan_json(const RelationScanReport& r) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["project"] = util::json_string_value(r.project);
  o["dry_run"] = r.dry_run;
  o["inspected"] = r.inspected;
  o["candidates_found"] = r.candidates_found;
  o["already_related"] = r.already_related;
  o["relations_inserted"] = r.relations_inserted;
  o["capped"] = r.capped;
  return o;
}

}  // namespace velto::relations
