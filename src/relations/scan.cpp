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

// The memories to walk after ?3 and up to ?4, in id order, a page (?5) at a time. A project is found
// through its index, and the rows that match no other test are read; the unary plus keeps the
// planner, which an imported store gives no statistics, off the index of deletions. The empty
// project is also a memory without one.
#define VELTO_WALK_AFTER                                                               \
  " AND +deleted_at IS NULL AND (?2 IS NULL OR datetime(created_at) >= datetime(?2)) " \
  "AND id > ?3 AND id <= ?4 ORDER BY id LIMIT ?5"
constexpr std::string_view kWalkSql =
    "SELECT id, ifnull(sync_id, ''), scope FROM observations WHERE project = ?1" VELTO_WALK_AFTER;
constexpr std::string_view kWalkNoProjectSql =
    "SELECT id, ifnull(sync_id, ''), scope FROM observations WHERE ifnull(project, '') = ?1" VELTO_WALK_AFTER;
#undef VELTO_WALK_AFTER
constexpr std::string_view kHighestIdSql = "SELECT ifnull(max(id), 0) FROM observations";
constexpr std::int64_t kWalkPage = 128;
constexpr std::string_view kPairExistsSql =
    "SELECT EXISTS(SELECT 1 FROM memory_relations "
    "WHERE (source_id = ?1 AND target_id = ?2) OR (source_id = ?2 AND target_id = ?1))";

struct WalkedMemory {
  std::int64_t id = 0;
  std::string sync_id;
  std::string scope;
};

// The project's live memories as of the scan's start, read a page at a time: the scan mostly spends
// its budget within a few dozen, where reading them all first read every memory of the project.
// The scan writes relations only, so a later page holds what it held at the start.
class Walk {
 public:
  Walk(std::string project, std::optional<std::string> since)
      : project_(std::move(project)), since_(std::move(since)) {}

  std::expected<void, StoreError> start(store::Store& store) {
    auto use = store.use();
    VELTO_TRY(highest_,
              store::query_required_row(use.db(), kHighestIdSql, {}, [](const Row& r) { return r.integer(0); }));
    return {};
  }

  std::expected<const WalkedMemory*, StoreError> next(store::Store& store) {
    if (at_ == page_.size()) {
      if (done_) return nullptr;
      page_.clear();
      at_ = 0;
      auto use = store.use();
      const store::SqlValue since = since_ ? store::SqlValue(*since_) : store::SqlValue(nullptr);
      const store::SqlValue values[] = {project_, since, after_, highest_, kWalkPage};
      auto stmt = store::prepare_bound(use.db(), project_.empty() ? kWalkNoProjectSql : kWalkSql, values);
      if (!stmt) return std::unexpected(std::move(stmt.error()));
      VELTO_TRY(page_, store::read_rows(std::move(*stmt), [](const Row& r) -> std::expected<WalkedMemory, StoreError> {
                  WalkedMemory m;
                  VELTO_TRY(m.id, r.integer(0));
                  VELTO_TRY(m.sync_id, r.text(1));
                  VELTO_TRY(m.scope, r.text(2));
                  return m;
                }));
      done_ = page_.size() < static_cast<std::size_t>(kWalkPage);
      if (page_.empty()) return nullptr;
      after_ = page_.back().id;
    }
    return &page_[at_++];
  }

 private:
  std::string project_;
  std::optional<std::string> since_;
  std::int64_t highest_ = 0;
  std::int64_t after_ = 0;
  std::vector<WalkedMemory> page_;
  std::size_t at_ = 0;
  bool done_ = false;
};

}  // namespace

std::expected<RelationScanReport, StoreError> scan_relation_candidates(store::Store& store,
                                                                       const RelationScanOptions& options) {
  const std::uint64_t budget = std::max<std::uint64_t>(options.max_insert.value_or(kDefaultScanMaxInsert), 1);
  RelationScanReport report;
  report.project = options.project.str();
  report.dry_run = !options.apply;

  Walk walk(report.project, options.since);
  VELTO_CHECK(walk.start(store));

  std::set<std::pair<std::string, std::string>> seen;
  // One search per memory of the project: the index is read once for all of them.
  search::PostingCache postings;
  for (;;) {
    const WalkedMemory* next = nullptr;
    VELTO_TRY(next, walk.next(store));
    if (next == nullptr) break;
    const WalkedMemory& m = *next;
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
