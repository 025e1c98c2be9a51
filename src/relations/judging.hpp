#pragma once
// Judging a project's candidate pairs with an agent command line: the plan of pairs worth a call,
// then the calls in batches and their verdicts stored one by one.

#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relations/agent_cli.hpp"
#include "relations/judge_prompt.hpp"
#include "rules/project_name.hpp"
#include "store/error.hpp"
#include "store/records.hpp"
#include "store/store.hpp"

namespace velto::relations {

inline constexpr std::uint64_t kMaxJudgeConcurrency = 20;
inline constexpr std::uint64_t kMaxJudgeTimeoutSeconds = 600;
// Candidates asked for per memory by the plan and the conflict scan.
inline constexpr std::uint64_t kScanCandidatesPerMemory = 10;

struct JudgeOptions {
  rules::ProjectName project;
  std::uint64_t timeout_per_call_seconds = 60;
  std::uint64_t max_pairs = 100;
  std::uint64_t concurrency = 5;
};

struct JudgePair {
  std::string a_id;  // sync id of the memory whose candidates were searched
  std::string b_id;  // sync id of the candidate
  std::string prompt;
};

struct JudgePlan {
  std::vector<JudgePair> pairs;
  std::uint64_t inspected = 0;
  // Pairs left out because a judged relation already joins them.
  std::uint64_t already_judged = 0;
};

// One kind of failure met in a judging run: a call that failed or a verdict that could not be
// stored, told apart by the first line of its error, and how often it was met.
struct JudgeFailure {
  enum class Kind { Call, Store };
  Kind kind = Kind::Call;
  std::string first_line;
  std::uint64_t count = 0;

  bool operator==(const JudgeFailure&) const = default;
};

struct JudgeRunReport {
  std::string project;
  std::uint64_t inspected = 0;
  std::uint64_t pairs = 0;
  std::uint64_t judged = 0;
  std::uint64_t skipped = 0;  // "not_conflict" verdicts, never stored
  std::uint64_t already_judged = 0;
  std::uint64_t errors = 0;  // failed calls and verdicts that could not be stored
  bool capped = false;       // the plan holds as many pairs as max_pairs allows
  // What `errors` counts, by kind, in the order first met; not part of the JSON report.
  std::vector<JudgeFailure> failures;

  bool operator==(const JudgeRunReport&) const = default;
};

// A project's live memories, newest first, at most `limit`, session summaries only when asked: the
// memories the plan walks. The memory records supply it (memory::recent_observations), so the
// relations layer does not depend on them.
using ObservationLister = std::function<std::expected<std::vector<store::Observation>, store::StoreError>(
    store::Store&, const std::optional<rules::ProjectName>& project, std::optional<std::uint64_t> limit,
    bool include_summaries)>;

// The option checks, in order: concurrency, the per-call timeout, max-pairs.
std::expected<void, JudgeError> check_judge_options(const JudgeOptions& options);

// The pairs of the project's live memories (newest first) and their closest candidates that no
// judged relation joins yet, each pair once, at most max_pairs. Reads only.
std::expected<JudgePlan, JudgeError> plan_judge_pairs(store::Store& store, const JudgeOptions& options,
                                                      const ObservationLister& list_recent);

// Plans, then runs the calls in consecutive batches of `concurrency` at once, each batch awaited
// whole; outcomes are handled in plan order. A failed call or an unstorable verdict is counted in
// `errors` and logged as a warning, and its kind kept in `failures`; only a failed plan ends the
// run with an error.
std::expected<JudgeRunReport, JudgeError> judge_candidate_pairs(store::Store& store, const JudgeOptions& options,
                                                                AgentRunner runner,
                                                                const ObservationLister& list_recent);

// {"project", "inspected", "pairs", "judged", "skipped", "already_judged", "errors", "capped"}
nlohmann::ordered_json judge_run_report_json(const JudgeRunReport& report);

}  // namespace velto::relations
