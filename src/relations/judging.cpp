#include "relations/judging.hpp"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <span>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/log.hpp"
#include "relations/candidates.hpp"
#include "relations/relations.hpp"
#include "rules/normalize.hpp"
#include "search/posting_cache.hpp"
#include "store/lookups.hpp"
#include "util/escape.hpp"
#include "util/json_reader.hpp"
#include "util/text.hpp"

namespace velto::relations {

namespace {

constexpr std::string_view kLogTarget = "velto::relations::judge";
// The plan's first read of the memories, and how much longer each next one is.
constexpr std::uint64_t kFirstPlanRead = 128;
constexpr std::uint64_t kPlanReadGrowth = 16;

using PairKey = std::pair<std::string, std::string>;

PairKey pair_key(const std::string& a, const std::string& b) { return a < b ? PairKey{a, b} : PairKey{b, a}; }

void warn(std::string_view message, const JudgeError& error) {
  const std::string text = util::escape_control_characters(error.text());
  platform::log_event(platform::LogLevel::Warn, kLogTarget, message, {{"error", text}});
}

// Counts the failure under its kind, told by the first line of its error: the many calls that fail
// alike (no program, no login) make one kind, so the user hears of each once.
void note_failure(std::vector<JudgeFailure>& failures, JudgeFailure::Kind kind, const JudgeError& error) {
  const std::string text = error.text();
  std::string first_line(util::trim(std::string_view(text).substr(0, text.find_first_of("\r\n"))));
  for (JudgeFailure& f : failures) {
    if (f.kind == kind && f.first_line == first_line) {
      ++f.count;
      return;
    }
  }
  failures.push_back(JudgeFailure{kind, std::move(first_line), 1});
}

using CallOutcome = std::expected<AgentVerdict, JudgeError>;

// One batch of calls at the same time, one thread each; the outcomes in the pairs' order.
std::vector<CallOutcome> run_batch(AgentRunner runner, std::span<const JudgePair> batch,
                                   const AgentCallLimits& limits) {
  std::vector<std::optional<CallOutcome>> outcomes(batch.size());
  {
    std::vector<std::jthread> calls;
    calls.reserve(batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) {
      auto call = [&, i] {
        try {
          outcomes[i] = run_agent_cli(runner, batch[i].prompt, limits);
        } catch (const std::exception& e) {
          outcomes[i] = std::unexpected(
              JudgeError::caused("the " + std::string(agent_program(runner)) + " CLI failed", e.what()));
        }
      };
      try {
        calls.emplace_back(call);
      } catch (const std::system_error&) {
        call();  // no thread to be had: this call runs on its own
      }
    }
  }  // every call joined here
  std::vector<CallOutcome> out;
  out.reserve(outcomes.size());
  for (auto& o : outcomes) out.push_back(std::move(*o));
  return out;
}

}  // namespace

std::expected<void, JudgeError> check_judge_options(const JudgeOptions& options) {
  if (options.concurrency < 1 || options.concurrency > kMaxJudgeConcurrency) {
    return std::unexpected(JudgeError::plain("concurrency must be between 1 and 20"));
  }
  if (options.timeout_per_call_seconds < 1 || options.timeout_per_call_seconds > kMaxJudgeTimeoutSeconds) {
    return std::unexpected(JudgeError::plain("the per-call timeout must be between 1 and 600 seconds"));
  }
  if (options.max_pairs < 1) return std::unexpected(JudgeError::plain("max-pairs must be at least 1"));
  return {};
}

std::expected<JudgePlan, JudgeError> plan_judge_pairs(store::Store& store, const JudgeOptions& options,
                                                      const ObservationLister& list_recent) {
  if (auto ok = check_judge_options(options); !ok) return std::unexpected(std::move(ok.error()));
  const rules::ProjectName& project = options.project;

  JudgePlan plan;
  // One search per memory of the project: the index is read once for all of them.
  search::PostingCache postings;
  std::set<PairKey> seen;
  // The memories are read newest first in ever longer reads, each going on where the last one
  // ended: the plan is mostly full within a few dozen, where one read of them all read every memory
  // of the project. A memory met again, as when another process saved one meanwhile, is passed.
  std::set<std::int64_t> walked;
  constexpr std::uint64_t kAll = std::numeric_limits<std::int64_t>::max();
  for (std::uint64_t limit = kFirstPlanRead;; limit = limit > kAll / kPlanReadGrowth ? kAll : limit * kPlanReadGrowth) {
    auto memories = list_recent(store, project, limit, false);
    if (!memories) return std::unexpected(JudgeError::from_store(std::move(memories.error())));
    for (const store::Observation& a : *memories) {
      if (!walked.insert(a.id).second) continue;
      // No relation can be keyed on a memory without a sync id.
      if (a.sync_id.empty()) continue;
      RelationCandidateOptions search;
      search.max_candidates = kScanCandidatesPerMemory;
      search.project = project;
      search.scope = a.scope;
      search.report_only = true;
      search.postings = &postings;
      auto candidates = find_relation_candidates(store, a.id, search);
      if (!candidates) return std::unexpected(JudgeError::from_store(std::move(candidates.error())));
      ++plan.inspected;
      for (const RelationCandidate& c : *candidates) {
        if (!seen.insert(pair_key(a.sync_id, c.sync_id)).second) continue;
        bool judged = false;
        {
          auto use = store.use();
          // A failed lookup counts the pair as not judged: at worst it is judged again.
          judged = pair_already_judged(use.db(), a.sync_id, c.sync_id).value_or(false);
        }
        if (judged) {
          ++plan.already_judged;
          continue;
        }
        auto b = store::load_observation(store, c.id);
        if (!b) continue;
        plan.pairs.push_back(JudgePair{
            a.sync_id, c.sync_id, render_judge_prompt(a.sync_id, a.title, a.content, c.sync_id, b->title, b->content)});
        if (plan.pairs.size() >= options.max_pairs) return plan;
      }
    }
    if (memories->size() < limit) return plan;
  }
}

std::expected<JudgeRunReport, JudgeError> judge_candidate_pairs(store::Store& store, const JudgeOptions& options,
                                                                AgentRunner runner,
                                                                const ObservationLister& list_recent) {
  auto plan = plan_judge_pairs(store, options, list_recent);
  if (!plan) return std::unexpected(std::move(plan.error()));

  JudgeRunReport report;
  report.project = options.project.str();
  report.inspected = plan->inspected;
  report.already_judged = plan->already_judged;
  report.pairs = plan->pairs.size();
  report.capped = plan->pairs.size() >= options.max_pairs;

  AgentCallLimits limits;
  limits.time_limit = std::chrono::seconds(options.timeout_per_call_seconds);
  const std::span<const JudgePair> pairs(plan->pairs);
  for (std::size_t start = 0; start < pairs.size(); start += options.concurrency) {
    const auto batch = pairs.subspan(start, std::min<std::size_t>(options.concurrency, pairs.size() - start));
    std::vector<CallOutcome> outcomes = run_batch(runner, batch, limits);
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (!outcomes[i]) {
        warn("semantic comparison failed", outcomes[i].error());
        note_failure(report.failures, JudgeFailure::Kind::Call, outcomes[i].error());
        ++report.errors;
        continue;
      }
      const AgentVerdict& v = *outcomes[i];
      if (v.relation == kRelationNotConflict) {
        ++report.skipped;
        continue;
      }
      SemanticVerdictInput input;
      input.source_id = batch[i].a_id;
      input.target_id = batch[i].b_id;
      input.relation = v.relation;
      input.confidence = v.confidence;
      input.reason = v.reasoning;
      input.model = v.model;
      auto stored = record_semantic_verdict(store, input);
      if (!stored) {
        const JudgeError error = JudgeError::from_store(std::move(stored.error()));
        warn("semantic verdict could not be stored", error);
        note_failure(report.failures, JudgeFailure::Kind::Store, error);
        ++report.errors;
        continue;
      }
      ++report.judged;
    }
  }
  return report;
}

nlohmann::ordered_json judge_run_report_json(const JudgeRunReport& r) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["project"] = util::json_string_value(r.project);
  o["inspected"] = r.inspected;
  o["pairs"] = r.pairs;
  o["judged"] = r.judged;
  o["skipped"] = r.skipped;
  o["already_judged"] = r.already_judged;
  o["errors"] = r.errors;
  o["capped"] = r.capped;
  return o;
}

}  // namespace velto::relations
