// Planning judge calls and the judged run of judging.cpp, against a fake `claude` on PATH.
#include "relations/judging.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <utility>

#include "memory/listings.hpp"
#include "store/lookups.hpp"
#include "support/candidate_store.hpp"
#include "support/fake_agents.hpp"
#include "support/scoped_env.hpp"

namespace velto::relations {

void PrintTo(const JudgeRunReport& r, std::ostream* os) { *os << judge_run_report_json(r).dump(); }

namespace judging_test {

using testing::CandidateStore;
using testing::FakePrograms;
using testing::ScopedEnv;

JudgeOptions options(std::uint64_t max_pairs = 100, std::uint64_t concurrency = 5, std::uint64_t timeout = 60) {
  return JudgeOptions{rules::ProjectName::normalize("App"), timeout, max_pairs, concurrency};
}

TEST(JudgeOptionsCheck, OptionsAreCheckedInOrder) {
  struct Case {
    JudgeOptions options;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {{rules::ProjectName::normalize("p"), 0, 1, 0}, "concurrency must be between 1 and 20"},
      {{rules::ProjectName::normalize("p"), 60, 1, 21}, "concurrency must be between 1 and 20"},
      {{rules::ProjectName::normalize("p"), 0, 0, 1}, "the per-call timeout must be between 1 and 600 seconds"},
      {{rules::ProjectName::normalize("p"), 601, 1, 1}, "the per-call timeout must be between 1 and 600 seconds"},
      {{rules::ProjectName::normalize("p"), 600, 0, 20}, "max-pairs must be at least 1"},
      {{rules::ProjectName::normalize("p"), 600, 1, 20}, ""},
      {{rules::ProjectName::normalize("p"), 1, 1, 1}, ""},
  };
  for (const Case& c : cases) {
    auto r = check_judge_options(c.options);
    EXPECT_EQ(r ? std::string() : r.error().message, c.error);
  }
}

// Memories on one point, so that every two of them are a candidate pair.
class Judging : public CandidateStore {
 protected:
  void add_point(int n) {
    for (int i = 0; i < n; ++i) {
      ids.push_back(add("Cache eviction policy " + std::to_string(i),
                        "cache eviction policy is least recently used, variant " + std::to_string(i)));
    }
  }
  JudgePlan plan(JudgeOptions o) {
    auto r = plan_judge_pairs(store(), o, memory::recent_observations);
    EXPECT_TRUE(r) << r.error().text();
    return r.value_or(JudgePlan{});
  }
  std::vector<std::int64_t> ids;
};

TEST_F(Judging, APairMetFromBothSidesIsPlannedOrCountedOnce) {
  add_point(3);
  add("Terminal banner colour", "banner is green");
  const JudgePlan all = plan(options());
  EXPECT_EQ(all.inspected, 4u);
  EXPECT_EQ(all.already_judged, 0u);
  ASSERT_EQ(all.pairs.size(), 3u);
  std::set<std::pair<std::string, std::string>> keys;
  for (const JudgePair& p : all.pairs) keys.insert(std::minmax(p.a_id, p.b_id));
  EXPECT_EQ(keys.size(), 3u);

  // Newest memory first: its pairs come first, and its own text fills the A side.
  const JudgePair& first = all.pairs[0];
  EXPECT_EQ(first.a_id, sync_id_of(ids[2]));
  auto a = store::load_observation(store(), ids[2]);
  const auto b_id = db.integer("SELECT id FROM observations WHERE sync_id = ?1", {first.b_id});
  auto b = store::load_observation(store(), b_id);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(first.prompt, render_judge_prompt(a->sync_id, a->title, a->content, b->sync_id, b->title, b->content));

  // A judged relation keeps its pair out, counted once; pending and orphaned ones do not.
  db.exec(
      "INSERT INTO memory_relations (sync_id, source_id, target_id, relation, judgment_status) VALUES "
      "('rel-j', ?1, ?2, 'related', 'judged'), ('rel-p', ?2, ?3, 'pending', 'pending')",
      {sync_id_of(ids[0]), sync_id_of(ids[1]), sync_id_of(ids[2])});
  const JudgePlan judged = plan(options());
  EXPECT_EQ(judged.already_judged, 1u);
  EXPECT_EQ(judged.pairs.size(), 2u);

  // The newest memory (the banner) has no candidate; the next one's first candidate ends the plan.
  const JudgePlan one = plan(options(1));
  EXPECT_EQ(one.inspected, 2u) << "planning stops at max_pairs, in the middle of a memory";
  EXPECT_EQ(one.pairs.size(), 1u);

  const JudgePlan none = plan(JudgeOptions{rules::ProjectName::normalize("empty project"), 60, 10, 1});
  EXPECT_EQ(none.inspected, 0u);
  EXPECT_TRUE(none.pairs.empty());
}

// The plan reads the memories newest first in ever longer reads: pairs found only past the first
// read are planned, and no memory is inspected twice.
TEST_F(Judging, APlanGoesOnPastItsFirstReadOfTheMemories) {
  add_point(3);
  db.exec(
      "INSERT INTO observations (sync_id, session_id, type, title, content, project) "
      "SELECT 'obs-newer-' || n, 's1', 'discovery', 'solitary' || n, 'nothing shared', 'app' FROM "
      "(WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 300) SELECT n FROM c)");
  const JudgePlan all = plan(options());
  EXPECT_EQ(all.inspected, 303u);
  ASSERT_EQ(all.pairs.size(), 3u);
  EXPECT_EQ(all.pairs[0].a_id, sync_id_of(ids[2]));
  const JudgePlan one = plan(options(1));
  EXPECT_EQ(one.inspected, 301u);
  EXPECT_EQ(one.pairs.size(), 1u);
}

// A fake claude that answers by what the prompt holds, noting when it ran. Given the size of the
// batches and the number of calls (hold_batches), each call waits until every call of its batch
// has started, so that the calls of a batch overlap however slowly the machine starts them.
class JudgedRun : public Judging {
 protected:
  JudgedRun() : path_("PATH", fake.path_env()) {
    fake.write("claude",
               "start=$(date +%s%N)\n"
               "prompt=$(cat)\n"
               "if [ -f \"$LOG/batches\" ]; then\n"
               "  read size calls < \"$LOG/batches\"\n"
               "  echo x >> \"$LOG/started\"\n"
               "  want=$(( ($(wc -l < \"$LOG/started\") + size - 1) / size * size ))\n"
               "  [ \"$want\" -gt \"$calls\" ] && want=$calls\n"
               "  while [ \"$(wc -l < \"$LOG/started\")\" -lt \"$want\" ]; do sleep 0.01; done\n"
               "fi\n"
               "echo \"$start $(date +%s%N)\" >> \"$LOG/times\"\n"
               "case \"$prompt\" in *FAILS*) echo 'quota exceeded' >&2; exit 1;; esac\n"
               "case \"$prompt\" in *UNRELATED*) word=not_conflict;; *) word=conflicts_with;; esac\n"
               "printf '{\"result\":\"{\\\\\"Relation\\\\\":\\\\\"%s\\\\\",\\\\\"Confidence\\\\\":0.7,"
               "\\\\\"Reasoning\\\\\":\\\\\" why \\\\\"}\",\"modelUsage\":{\"zeta\":1,\"alpha\":2}}' \"$word\"");
  }
  void hold_batches(int size, int calls) const {
    std::ofstream(fake.log() / "batches") << size << " " << calls << "\n";
  }
  FakePrograms fake;
  ScopedEnv path_;
};

TEST_F(JudgedRun, BatchesRunTogetherOneAfterAnotherAndOutcomesAreHandledInPlanOrder) {
  add_point(6);
  db.exec("UPDATE observations SET content = content || ' FAILS' WHERE id = ?1", {ids[1]});
  db.exec("UPDATE observations SET content = content || ' UNRELATED' WHERE id = ?1", {ids[3]});
  // One verdict the store refuses to keep.
  const std::string refused = sync_id_of(ids[5]);
  db.exec("CREATE TEMP TRIGGER refuse BEFORE INSERT ON memory_relations WHEN NEW.source_id = '" + refused +
          "' AND NEW.target_id = '" + sync_id_of(ids[4]) + "' BEGIN SELECT RAISE(ABORT, 'refused'); END");

  const JudgeOptions o = options(7, 3, 10);
  hold_batches(3, 7);
  const JudgePlan expected_plan = plan(o);
  ASSERT_EQ(expected_plan.pairs.size(), 7u);
  JudgeRunReport expected{"app", expected_plan.inspected, 7, 0, 0, 0, 0, true};
  std::vector<const JudgePair*> stored;
  for (const JudgePair& p : expected_plan.pairs) {
    if (p.prompt.find("FAILS") != std::string::npos) {
      ++expected.errors;
    } else if (p.prompt.find("UNRELATED") != std::string::npos) {
      ++expected.skipped;
    } else if (p.a_id == refused && p.b_id == sync_id_of(ids[4])) {
      ++expected.errors;
    } else {
      ++expected.judged;
      stored.push_back(&p);
    }
  }
  ASSERT_GT(expected.judged, 0u);

  std::uint64_t failed_calls = 0;
  for (const JudgePair& p : expected_plan.pairs) failed_calls += p.prompt.find("FAILS") != std::string::npos;
  ASSERT_GT(failed_calls, 0u);

  auto report = judge_candidate_pairs(store(), o, AgentRunner::Claude, memory::recent_observations);
  ASSERT_TRUE(report) << report.error().text();
  // The failures by kind: the calls that failed alike make one, the verdict the store refused another.
  const std::vector<JudgeFailure> failures = std::exchange(report->failures, {});
  ASSERT_EQ(failures.size(), 2u);
  for (const JudgeFailure& f : failures) {
    if (f.kind == JudgeFailure::Kind::Call) {
      EXPECT_EQ(f.first_line, "the claude CLI exited with exit code: 1: quota exceeded");
      EXPECT_EQ(f.count, failed_calls);
    } else {
      EXPECT_NE(f.first_line.find("refused"), std::string::npos) << f.first_line;
      EXPECT_EQ(f.count, 1u);
    }
  }
  EXPECT_NE(failures[0].kind, failures[1].kind);
  EXPECT_EQ(*report, expected);
  EXPECT_EQ(judge_run_report_json(*report).dump(),
            R"({"project":"app","inspected":)" + std::to_string(expected.inspected) + R"(,"pairs":7,"judged":)" +
                std::to_string(expected.judged) + R"(,"skipped":)" + std::to_string(expected.skipped) +
                R"(,"already_judged":0,"errors":)" + std::to_string(expected.errors) + R"(,"capped":true})");

  // Each stored verdict runs from A to B, stamped by the program with the model the answer named.
  std::vector<std::string> rows;
  for (const JudgePair* p : stored)
    rows.push_back(p->a_id + ">" + p->b_id + " conflicts_with judged 0.7 why velto system alpha");
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(db.texts("SELECT source_id || '>' || target_id || ' ' || relation || ' ' || judgment_status || ' ' || "
                     "confidence || ' ' || reason || ' ' || marked_by_actor || ' ' || marked_by_kind || ' ' || "
                     "marked_by_model FROM memory_relations ORDER BY 1"),
            rows);

  // Batches of 3, 3 and 1: the calls of a batch overlap, and a batch starts after the last one ended.
  std::istringstream times(fake.logged("times"));
  std::vector<std::pair<long long, long long>> calls;
  for (long long s, e; times >> s >> e;) calls.emplace_back(s, e);
  ASSERT_EQ(calls.size(), 7u);
  std::sort(calls.begin(), calls.end());
  const std::vector<std::pair<std::size_t, std::size_t>> batches = {{0, 3}, {3, 6}, {6, 7}};
  long long previous_end = 0;
  for (const auto& [from, to] : batches) {
    long long first_end = calls[from].second, last_end = 0;
    for (std::size_t i = from; i < to; ++i) {
      EXPECT_GE(calls[i].first, previous_end) << "call " << i;
      first_end = std::min(first_end, calls[i].second);
      last_end = std::max(last_end, calls[i].second);
    }
    for (std::size_t i = from; i < to; ++i) EXPECT_LT(calls[i].first, first_end) << "call " << i << " ran alone";
    previous_end = last_end;
  }
}

TEST_F(JudgedRun, NoPlannedPairMakesNoCall) {
  auto report = judge_candidate_pairs(store(), options(), AgentRunner::Claude, memory::recent_observations);
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(*report, (JudgeRunReport{"app", 0, 0, 0, 0, 0, 0, false}));
  EXPECT_EQ(fake.logged("times"), "");

  auto refused = judge_candidate_pairs(store(), options(1, 0), AgentRunner::Claude, memory::recent_observations);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "concurrency must be between 1 and 20");
}

}  // namespace judging_test
}  // namespace velto::relations
