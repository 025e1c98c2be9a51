/*
 * Records how memories relate, either by judging a relation already identified by a judgment id or
 * by comparing two memories named by number. Both paths refuse malformed input first, then hold
 * the store lock through the write and the building of the answer. Errors from the store are
 * turned into tool errors and end the call at once.
 */
#include "mcp/handlers/helpers.hpp"
#include "mcp/tool_error.hpp"
#include "relations/relations.hpp"
#include "rules/normalize.hpp"
#include "store/lookups.hpp"
#include "store/store.hpp"
#include "util/text.hpp"

namespace velto::mcp::handlers {

namespace {

// What the store cut of a given text: its redacted length, as the writer measured it, over the
// bound. A blank text never reaches the writer; it holds nothing to redact, so its own length is
// its redacted one.
std::optional<output::Truncation> storage_truncation(const std::optional<std::string>& given,
                                                     std::optional<std::uint64_t> measured,
                                                     const std::optional<std::string>& stored, std::uint64_t bound) {
  if (!given) return std::nullopt;
  // With a bound of 1000, a text measured at 1500 bytes and stored as 1000 yields {1500, 1000};
  // one measured at exactly 1000 yields nothing. If no text was stored, the second number is 0.
  const std::uint64_t bytes = measured.value_or(given->size());
  if (bytes <= bound) return std::nullopt;
  return output::Truncation{bytes, stored ? stored->size() : 0};
}

}  // namespace

BodyResult<output::JudgeOutput> handle_mem_judge(MemoryServer& server, const params::JudgeParams& params) {
  if (util::is_blank(params.judgment_id))
    return std::unexpected(tool_error("invalid_params", "judgment_id is required"));
  if (util::is_blank(params.relation)) return std::unexpected(tool_error("invalid_params", "relation is required"));

  auto lock = lock_store(*server.store);
  if (!lock) return std::unexpected(std::move(lock.error()));
  store::Store& store = lock->store();

  relations::JudgmentInput input;
  input.judgment_id = params.judgment_id;
  input.relation = params.relation;
  // A blank reason, evidence or session id is passed on as absent, so the store layer sees one
  // form of "not given".
  input.reason = util::unless_blank(params.reason);
  input.evidence = util::unless_blank(params.evidence);
  input.confidence = params.confidence;
  input.superseding_id = params.superseding_id;
  input.session_id = util::unless_blank(params.session_id);
  input.marked_by_actor = "agent";
  input.marked_by_kind = "agent";
  auto judged = relations::record_judgment(store, input);
  if (!judged) return std::unexpected(store_error_result(judged.error()));

  const std::uint64_t bound = store.options().max_text_bytes;
  // Both cuts are worked out before the relation is moved out of the judgment below, because they
  // need the length of the stored texts.
  auto reason_cut = storage_truncation(params.reason, judged->reason_redacted_bytes, judged->reason, bound);
  auto evidence_cut = storage_truncation(params.evidence, judged->evidence_redacted_bytes, judged->evidence, bound);
  output::JudgeOutput out;
  // The cast selects the relation part of the judgment, so that part alone is moved into the
  // answer.
  out.relation = relation_output(std::move(static_cast<store::Relation&>(*judged)));
  out.relation.reason_storage_truncation = reason_cut;
  out.relation.evidence_storage_truncation = evidence_cut;
  return out;
}

BodyResult<output::CompareOutput> handle_mem_compare(MemoryServer& server, const params::CompareParams& params) {
  // Ids below 1 are refused before the lock is taken.
  if (params.memory_id_a < 1 || params.memory_id_b < 1)
    return std::unexpected(
        tool_error("invalid_params", "memory_id_a and memory_id_b must be positive observation IDs"));
  // A memory that supersedes itself would leave search and recall; one that conflicts with itself
  // would carry a caveat about itself.
  if (params.memory_id_a == params.memory_id_b)
    return std::unexpected(
        tool_error("invalid_params", "memory_id_a and memory_id_b must name two different observations"));
  if (util::is_blank(params.relation)) return std::unexpected(tool_error("invalid_params", "relation is required"));

  auto lock = lock_store(*server.store);
  if (!lock) return std::unexpected(std::move(lock.error()));
  store::Store& store = lock->store();

  // The verdict names its memories by sync id, so both numbers are looked up first. A memory that
  // can't be loaded ends the call before anything is recorded. Memory a becomes the source and b
  // the target, which fixes the direction of the relation.
  auto a = store::load_observation(store, params.memory_id_a);
  if (!a) return std::unexpected(store_error_result(a.error()));
  auto b = store::load_observation(store, params.memory_id_b);
  if (!b) return std::unexpected(store_error_result(b.error()));

  relations::SemanticVerdictInput verdict;
  verdict.source_id = std::move(a->sync_id);
  verdict.target_id = std::move(b->sync_id);
  verdict.relation = params.relation;
  verdict.confidence = params.confidence;
  verdict.reason = util::unless_blank(params.reasoning);
  verdict.model = util::unless_blank(params.model);
  auto stored = relations::record_semantic_verdict(store, verdict);
  if (!stored) return std::unexpected(store_error_result(stored.error()));
  return output::CompareOutput{std::move(*stored)};
}

}  // namespace velto::mcp::handlers
