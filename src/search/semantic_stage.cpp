// The last stage of an all-words search: memories found by meaning through their window
// vectors, alone when the words found nothing, otherwise fused into the any-words hits.

#include "search/semantic_stage.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "platform/log.hpp"
#include "search/total_order.hpp"
#include "semantic/vectors.hpp"
#include "store/optional_text.hpp"
#include "store/rows.hpp"

namespace velto::search {
namespace {

using store::SqlValue;

constexpr std::string_view kSemanticOff = "the semantic stage is off";
constexpr std::string_view kSemanticFailed = "the semantic stage could not run; answering without it";

// Carries only text: prepare errors, step errors, unreadable columns and a vector of the wrong
// type all end as the "error" field of one log line.
struct StageFailure {
  std::string message;
};

// NaN has to be tested by hand because std::max(NaN, 0.4) answers NaN: one bad window would then
// hide the good ones after it. The result is NaN only when both inputs are.
float best_of(float kept, float next) {
  if (std::isnan(next)) return kept;
  if (std::isnan(kept)) return next;
  return std::max(kept, next);
}

// Answers one candidate per memory, holding the best similarity of its windows. Rows are folded
// only into the last candidate, which relies on the windows of a memory arriving next to each
// other; an id that did come back later would make a second candidate, which dedup_hits removes.
std::expected<std::vector<SemanticCandidate>, StageFailure> scan_vectors(SearchContext& ctx,
                                                                         const SearchOptions& options,
                                                                         const std::vector<float>& query,
                                                                         const std::set<std::int64_t>& lexical_ids) {
  // SQLite does not reorder the tables of a CROSS JOIN, so observations stays the outer loop and
  // the vectors of one memory come out together without an ORDER BY.
  std::string sql =
      "SELECT o.id, o.type, v.vector, v.ordinal FROM observations o\n         CROSS JOIN "
      "observation_vectors v ON v.observation_id = o.id\n         WHERE ";
  sql += observation_filter_sql(1, 2, 3);
  // ?4 is the summary type to leave out, or NULL when the caller asked for summaries. The other
  // conditions admit only vectors made with the current model and windowing whose source key
  // matches.
  sql += " AND (?4 IS NULL OR o.type != ?4) AND v.model = ?5 AND v.windowing = ?6 AND v.source_key = ";
  sql += semantic::kSourceKeySql;

  const bool wants_summaries = options.type && *options.type == kSessionSummaryType;
  const std::string model = semantic::model_identity();
  auto stmt = store::prepare_bound(
      ctx.db, sql,
      {store::optional_text(options.type), store::optional_text(options.project), store::optional_text(options.scope),
       wants_summaries ? SqlValue(nullptr) : SqlValue(kSessionSummaryType), SqlValue(std::string_view(model)),
       SqlValue(semantic::kWindowing)});
  if (!stmt) return std::unexpected(StageFailure{stmt.error().message()});

  // A query vector of another size is not a failure: every row is then skipped and the scan
  // answers an empty list.
  const bool query_usable = query.size() == semantic::kVectorDimensions;
  std::vector<SemanticCandidate> candidates;
  for (;;) {
    auto stepped = stmt->step();
    if (!stepped) return std::unexpected(StageFailure{stepped.error().message});
    if (!*stepped) break;
    const store::Row row(*stmt);
    auto id = row.integer(0);
    if (!id) return std::unexpected(StageFailure{id.error().message()});
    auto ordinal = row.integer(3);
    if (!ordinal) return std::unexpected(StageFailure{ordinal.error().message()});
    // A value that is no BLOB ends the whole scan, whereas a BLOB of the wrong length just costs
    // that one window.
    if (row.type_at(2) != store::ColumnType::Blob) {
      return std::unexpected(StageFailure{"the vector of memory " + std::to_string(*id) + " is not a BLOB"});
    }
    const std::string_view blob = stmt->column_bytes(2);
    if (!query_usable || blob.size() != semantic::kVectorBytes) continue;
    // The result is dereferenced unchecked, so the size tests above must stay ahead of it.
    const float similarity = *semantic::blob_dot(blob, query);
    // A memory the words already found is judged by window 0 alone, others by their best window.
    // With windows at 0.2 and 0.7, a lexical hit gets 0.2 and a new memory gets 0.7.
    if (*ordinal != 0 && lexical_ids.contains(*id)) continue;
    if (!candidates.empty() && candidates.back().id == *id) {
      candidates.back().similarity = best_of(candidates.back().similarity, similarity);
      continue;
    }
    auto type = row.text(1);
    if (!type) return std::unexpected(StageFailure{type.error().message()});
    candidates.push_back(SemanticCandidate{*id, similarity, std::move(*type)});
  }
  return candidates;
}

}  // namespace

std::vector<SemanticCandidate> retain_above_threshold(std::vector<SemanticCandidate> candidates, float threshold) {
  // The negated comparison matters: NaN >= 0.3 is false, so NaN is erased, while a plain
  // "similarity < threshold" would keep it.
  std::erase_if(candidates, [&](const SemanticCandidate& c) { return !(c.similarity >= threshold); });
  return candidates;
}

std::vector<SemanticCandidate> dedup_hits(std::vector<SemanticCandidate> candidates) {
  // The total order gives NaN a fixed place; with plain < the comparator would break the ordering
  // std::stable_sort requires.
  std::stable_sort(candidates.begin(), candidates.end(), [](const SemanticCandidate& a, const SemanticCandidate& b) {
    if (int c = total_order_compare(a.similarity, b.similarity); c != 0) return c > 0;
    return a.id < b.id;
  });
  // After the sort, the first entry of an id is its best: (7, 0.5), (3, 0.9), (7, 0.8) becomes (3,
  // 0.9), (7, 0.8).
  std::set<std::int64_t> seen;
  std::erase_if(candidates, [&](const SemanticCandidate& c) { return !seen.insert(c.id).second; });
  return candidates;
}

// Similarity is negated because lower ranks are better elsewhere: 0.8 becomes -0.8. The last flag
// marks the hit as semantic, which the fusion uses to break ties.
std::vector<RankedHit> semantic_candidates_to_hits(const std::vector<SemanticCandidate>& candidates) {
  std::vector<RankedHit> out;
  out.reserve(candidates.size());
  for (const auto& c : candidates) {
    out.push_back(RankedHit{c.type, c.id, -static_cast<double>(c.similarity), false, true});
  }
  return out;
}

std::vector<RankedHit> fuse_semantic_hits(std::vector<RankedHit> lexical, std::vector<RankedHit> semantic,
                                          std::uint64_t limit) {
  if (semantic.size() > kSemanticFusionDepth) semantic.resize(kSemanticFusionDepth);
  struct Fused {
    RankedHit hit;
    double score = 0;
    std::size_t first_position = 0;
  };
  // The lexical list goes first and try_emplace keeps the existing entry, so a memory in both
  // lists keeps its lexical hit and position and only gains score.
  std::map<std::int64_t, Fused> fused;
  for (auto* list : {&lexical, &semantic}) {
    for (std::size_t i = 0; i < list->size(); ++i) {
      RankedHit& hit = (*list)[i];
      auto [it, inserted] = fused.try_emplace(hit.id, Fused{hit, 0.0, i});
      // Only positions count, not ranks or similarities. First in the lexical list and second in
      // the semantic one gives 1/61 + 1/62, about 0.0325, against 0.0164 for a first place in one
      // list.
      it->second.score += 1.0 / ((static_cast<double>(i) + 60.0) + 1.0);
    }
  }
  std::vector<Fused> ordered;
  ordered.reserve(fused.size());
  for (auto& [id, f] : fused) {
    // Negated so that a lower rank still means a better hit after fusion.
    f.hit.rank = -f.score;
    ordered.push_back(std::move(f));
  }
  // Equal scores are common, since the third hit of either list alone scores 1/63; the lexical one
  // then wins. The id comes last, so the order is fixed although std::sort is not stable.
  std::sort(ordered.begin(), ordered.end(), [](const Fused& a, const Fused& b) {
    if (int c = total_order_compare(a.score, b.score); c != 0) return c > 0;
    if (a.hit.semantic != b.hit.semantic) return !a.hit.semantic;
    if (a.first_position != b.first_position) return a.first_position < b.first_position;
    return a.hit.id < b.hit.id;
  });
  std::vector<RankedHit> out;
  const std::size_t n = std::min<std::size_t>(ordered.size(), limit);
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(std::move(ordered[i].hit));
  return out;
}

std::vector<RankedHit> semantic_stage(SearchContext& ctx, const SemanticSource& source, std::string_view query,
                                      const SearchOptions& options, std::uint64_t limit, std::vector<RankedHit> lexical,
                                      bool lexical_found) {
  std::set<std::int64_t> lexical_ids;
  for (const auto& hit : lexical) lexical_ids.insert(hit.id);

  auto model = semantic::load_embedding_model(source.data_dir, source.model_dir);
  if (!model) {
    platform::log_event(platform::LogLevel::Debug, kSearchLogTarget, kSemanticOff, {{"error", model.error().status}});
    return lexical;
  }
  // Moves the lexical list out, so the caller must return the result at once and not touch the
  // list again.
  auto fail = [&](std::string_view error) {
    platform::log_event(platform::LogLevel::Warn, kSearchLogTarget, kSemanticFailed, {{"error", error}});
    return std::move(lexical);
  };
  const std::string texts[] = {std::string(query)};
  auto vectors = (*model)->embed_texts(texts);
  if (!vectors) return fail(vectors.error().message);

  std::vector<SemanticCandidate> candidates;
  // An empty embedding is no failure. The lexical hits then still pass through the fusion with
  // nothing to add, which keeps their order but replaces their ranks by negated fusion scores.
  if (!vectors->empty() && !vectors->front().empty()) {
    auto scanned = scan_vectors(ctx, options, vectors->front(), lexical_ids);
    if (!scanned) return fail(scanned.error().message);
    candidates = std::move(*scanned);
  }
  candidates = dedup_hits(std::move(candidates));
  // The threshold applies only when meaning is the sole source; otherwise weak candidates may
  // still join the fusion.
  if (!lexical_found) candidates = retain_above_threshold(std::move(candidates), kSemanticThreshold);
  if (candidates.size() > limit) candidates.resize(limit);
  auto hits = semantic_candidates_to_hits(candidates);
  if (!lexical_found) return hits;
  return fuse_semantic_hits(std::move(lexical), std::move(hits), limit);
}

}  // namespace velto::search
