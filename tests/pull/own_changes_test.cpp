// A pull that gets back the changes this machine pushed itself: the memory changes it sent exactly
// as they come back are passed over, and everything else is applied: another machine's changes,
// anything the server hands back under a seq this machine was given but not as it was sent, and
// this machine's own changes of a memory a pulled change wrote to after they were made.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "memory/delete.hpp"
#include "memory/projects.hpp"
#include "memory/prompts.hpp"
#include "memory/revise.hpp"
#include "memory/save.hpp"
#include "memory/sessions.hpp"
#include "pull/pull.hpp"
#include "pull/replica_fixture.hpp"
#include "support/speed_switches.hpp"
#include "sync/push_queue.hpp"
#include "sync/target.hpp"

namespace velto::pull {
namespace own_changes_test {

using store::SyncMutationRow;
using testing::push_all;
using testing::TempStore;

const bool kSkips = velto::testing::switch_on("VELTO_OWN_CHANGES_SKIP");

memory::ObservationDraft draft(std::string title, std::string content, std::optional<std::string> topic_key = {}) {
  memory::ObservationDraft d;
  d.session_id = "s1";
  d.type = "decision";
  d.title = std::move(title);
  d.content = std::move(content);
  d.scope = "project";
  d.project = rules::ProjectName::normalize("app");
  d.topic_key = std::move(topic_key);
  return d;
}

class OwnChanges : public ::testing::Test {
 protected:
  OwnChanges() {
    for (TempStore* m : {&a, &b}) {
      m->exec("INSERT INTO sync_enrolled_projects (project) VALUES ('app')");
      EXPECT_TRUE(memory::ensure_session(m->store(), "s1", rules::ProjectName::normalize("app"), "/work/app", false));
    }
  }

  store::Observation save(TempStore& m, const memory::ObservationDraft& d) {
    auto out = memory::save_observation(m.store(), d, "/work/app");
    EXPECT_TRUE(out) << out.error().debug();
    return out ? out->observation : store::Observation{};
  }

  // The page applied on `m`; each change's outcome as "seq entity word".
  std::vector<std::string> pull(TempStore& m, const std::vector<SyncMutationRow>& page, const PullScope& scope = {}) {
    auto outcomes = apply_pulled_page(m.store(), "cloud", page, scope);
    EXPECT_TRUE(outcomes) << outcomes.error().debug();
    std::vector<std::string> out;
    for (std::size_t i = 0; outcomes && i < page.size(); ++i)
      out.push_back(std::to_string(page[i].seq) + " " + page[i].entity + " " + testing::outcome_word((*outcomes)[i]));
    return out;
  }

  // What two machines must agree on.
  std::vector<std::string> memories(TempStore& m) {
    return m.texts(
        "SELECT sync_id || '|' || title || '|' || content || '|' || revision_count || '|' || ifnull(deleted_at, '-') "
        "FROM observations ORDER BY sync_id");
  }

  TempStore a, b;
  std::int64_t seq = 0;
};

std::vector<SyncMutationRow> joined(std::vector<SyncMutationRow> first, const std::vector<SyncMutationRow>& then) {
  first.insert(first.end(), then.begin(), then.end());
  return first;
}

// A's memories, then an earlier revision of one, and its prompt and session go out with the
// server's seqs kept; B's go out too. Pulling the log, A passes over its own memory changes alone.
TEST_F(OwnChanges, APullPassesOverExactlyTheMemoryChangesThisMachineSent) {
  auto expected_on_a = [](const std::vector<SyncMutationRow>& own, const std::vector<SyncMutationRow>& others) {
    std::vector<std::string> out;
    for (const auto& c : own) {
      const bool memory = c.entity == "observation" || c.entity == "observation_version";
      out.push_back(std::to_string(c.seq) + " " + c.entity + (kSkips && memory ? " own" : " applied"));
    }
    for (const auto& c : others) out.push_back(std::to_string(c.seq) + " " + c.entity + " applied");
    return out;
  };
  save(a, draft("Use WAL", "Readers never block writers."));
  save(a, draft("Queue broker", "We use RabbitMQ.", "queue/broker"));
  const auto saved = push_all(a, seq, 100, true);
  EXPECT_EQ(pull(a, saved), expected_on_a(saved, {}));
  save(a, draft("Queue broker", "We moved the queue to NATS.", "queue/broker"));  // a revision
  ASSERT_TRUE(memory::save_prompt(a.store(), "s1", "which broker?", rules::ProjectName::normalize("app")));
  const auto from_a = push_all(a, seq, 100, true);
  save(b, draft("Keep logs", "Logs stay for 30 days."));
  const auto from_b = push_all(b, seq, 100, true);

  const auto before = memories(a);
  EXPECT_EQ(pull(a, joined(from_a, from_b)), expected_on_a(from_a, from_b));
  // The watermark moved past every change, those passed over too.
  EXPECT_EQ(a.integer("SELECT last_pulled_seq FROM sync_state WHERE target_key = 'cloud'"), seq);
  EXPECT_EQ(pull(b, joined(saved, joined(from_a, from_b))).size(), saved.size() + from_a.size() + from_b.size());
  EXPECT_EQ(memories(a), memories(b));
  EXPECT_EQ(memories(a).size(), before.size() + 1);
}

// The server's answer gives each change a seq; the pull passes over the change under that seq only
// when it comes back byte for byte as it was sent. A server that hands back something else under it
// (another machine's change, an altered one), or this machine's change under another seq, gets it
// applied.
TEST_F(OwnChanges, OnlyTheChangeSentItselfUnderItsSeqIsSentFromHere) {
  save(a, draft("Use WAL", "Readers never block writers."));
  const auto sent = push_all(a, seq, 100, true);
  SyncMutationRow memory;
  for (const auto& c : sent)
    if (c.entity == "observation") memory = c;
  ASSERT_EQ(memory.entity, "observation");
  save(b, draft("Use WAL", "Readers never block writers."));
  SyncMutationRow other;
  for (const auto& c : push_all(b, seq))
    if (c.entity == "observation") other = c;

  auto with = [&](auto change) {
    SyncMutationRow c = memory;
    change(c);
    return c;
  };
  const std::map<std::string, SyncMutationRow> cases = {
      {"as sent", memory},
      {"another machine's change under its seq", with([&](SyncMutationRow& c) {
         c = other;
         c.seq = memory.seq;
       })},
      {"a blank more in the payload", with([](SyncMutationRow& c) { c.payload.insert(1, " "); })},
      {"another title", with([](SyncMutationRow& c) { c.payload.replace(c.payload.find("Use WAL"), 7, "Use WAX"); })},
      {"another project", with([](SyncMutationRow& c) { c.project = "web"; })},
      {"another op", with([](SyncMutationRow& c) { c.op = "delete"; })},
      {"another key", with([](SyncMutationRow& c) { c.entity_key += "x"; })},
      {"another entity", with([](SyncMutationRow& c) { c.entity = "observation_version"; })},
      {"another seq", with([&](SyncMutationRow& c) { c.seq = seq + 1; })},
  };
  auto use = a.store().use();
  auto sent_here = sync::sent_changes(use.db(), "cloud", 1, seq);
  ASSERT_TRUE(sent_here) << sent_here.error().debug();
  EXPECT_EQ(sent_here->size(), kSkips ? sent.size() : 0u);
  auto elsewhere = sync::sent_changes(use.db(), "other", 1, seq);
  ASSERT_TRUE(elsewhere);
  EXPECT_TRUE(elsewhere->empty());
  for (const auto& [label, change] : cases) {
    const bool own = std::any_of(sent_here->begin(), sent_here->end(),
                                 [&](const sync::SentChange& s) { return sync::sent_as(s, change); });
    EXPECT_EQ(own, kSkips && label == "as sent") << label;
  }
}

// B edits a memory that A edits too, and the server takes B's edit first. A pulls B's edit and
// then its own: B's wrote to the memory after A's was made, so A's is applied, as B applies it.
// So too when A made its edit before pulling a change of the memory and pushed it after: held back
// then, it is applied when it comes back. The two end alike.
TEST_F(OwnChanges, AnOwnChangeOfAMemoryAPulledChangeWroteToSinceIsApplied) {
  const store::Observation m = save(a, draft("Use WAL", "Readers never block writers."));
  const store::Observation logs = save(a, draft("Keep logs", "Logs stay for 30 days."));
  const auto first = push_all(a, seq, 100, true);
  pull(a, first);
  pull(b, first);
  auto edit = [](TempStore& on, const std::string& sync_id, const std::string& title) {
    const std::int64_t id = on.integer("SELECT id FROM observations WHERE sync_id = ?1", {sync_id});
    memory::ObservationEdit e;
    e.title = title;
    ASSERT_TRUE(memory::update_observation(on.store(), id, std::nullopt, e));
  };
  // The outcome of each memory change of the log pulled on A.
  auto words = [&](const std::vector<SyncMutationRow>& log) {
    std::vector<std::string> out;
    for (const auto& w : pull(a, log))
      if (w.find(" observation") != std::string::npos) out.push_back(w.substr(w.find(' ') + 1));
    return out;
  };

  edit(b, m.sync_id, "Use WAL on B");
  const auto from_b = push_all(b, seq);
  edit(a, m.sync_id, "Use WAL on A");
  const auto from_a = push_all(a, seq, 100, true);
  EXPECT_EQ(words(joined(from_b, from_a)),
            (std::vector<std::string>{"observation applied", "observation_version applied", "observation applied",
                                      "observation_version applied"}));
  pull(b, joined(from_b, from_a));
  EXPECT_EQ(memories(a), memories(b));

  // Made before A pulled B's change of the memory, pushed after it.
  edit(a, logs.sync_id, "Keep logs for a month");
  edit(b, logs.sync_id, "Keep logs for a year");
  const auto then_b = push_all(b, seq);
  pull(a, then_b);
  EXPECT_EQ(
      a.texts("SELECT DISTINCT ifnull(CAST(pushed_seq AS TEXT), 'none') FROM sync_mutations WHERE acked_at IS NULL"),
      std::vector<std::string>{"0"});
  const auto then_a = push_all(a, seq, 100, true);
  EXPECT_EQ(words(then_a), (std::vector<std::string>{"observation applied", "observation_version applied"}));
  pull(b, then_a);
  EXPECT_EQ(memories(a), memories(b));
  // A memory no pulled change wrote to since is passed over.
  edit(a, m.sync_id, "Use WAL, decided");
  EXPECT_EQ(words(push_all(a, seq, 100, true)),
            (std::vector<std::string>{kSkips ? "observation own" : "observation applied",
                                      kSkips ? "observation_version own" : "observation_version applied"}));
}

// A copy of a memory that this machine changed again since it pushed it is applied when it comes
// back: the memory holds the later copy, and which of the two wins is the copies' to say, as it is
// on every other machine. That write holds the later copy to be applied in its turn; a copy the
// pull did not write over since, the last this machine wrote, is passed over.
TEST_F(OwnChanges, AnOwnCopyOfAMemoryChangedHereSinceIsApplied) {
  const store::Observation m = save(a, draft("Use WAL", "Readers never block writers."));
  const auto saved = push_all(a, seq, 100, true);
  memory::ObservationEdit edit;
  edit.title = "Use WAL mode";
  ASSERT_TRUE(memory::update_observation(a.store(), m.id, std::nullopt, edit));
  auto words = [&](const std::vector<SyncMutationRow>& log) {
    std::vector<std::string> out;
    for (const auto& w : pull(a, log))
      if (w.find(" observation ") != std::string::npos) out.push_back(w.substr(w.find(' ') + 1));
    return out;
  };
  EXPECT_EQ(words(saved), std::vector<std::string>{"observation applied"});
  EXPECT_EQ(words(push_all(a, seq, 100, true)), std::vector<std::string>{"observation applied"});
  edit.title = "Use WAL mode, decided";
  ASSERT_TRUE(memory::update_observation(a.store(), m.id, std::nullopt, edit));
  EXPECT_EQ(words(push_all(a, seq, 100, true)),
            std::vector<std::string>{kSkips ? "observation own" : "observation applied"});
  EXPECT_EQ(a.texts("SELECT title FROM observations"), std::vector<std::string>{"Use WAL mode, decided"});
}

// Where every project syncs, a pulled rename moves memories of any key: what A sent of them before
// it pulled the rename is applied when it comes back, as B applies it.
TEST_F(OwnChanges, APulledRenameHoldsEveryOwnMemoryChangeNotBackYet) {
  const PullScope every{.every_project = true};
  const store::Observation m = save(a, draft("Use WAL", "Readers never block writers."));
  const auto first = push_all(a, seq, 100, true);
  pull(a, first, every);
  pull(b, first, every);
  const std::vector<std::string> sources{"app"};
  ASSERT_TRUE(memory::merge_projects(b.store(), sources, "web"));
  const auto renamed = push_all(b, seq);
  memory::ObservationEdit edit;
  edit.title = "Use WAL mode";
  ASSERT_TRUE(memory::update_observation(a.store(), m.id, std::nullopt, edit));
  const auto edited = push_all(a, seq, 100, true);
  const auto log = joined(renamed, edited);
  for (const auto& w : pull(a, log, every)) EXPECT_FALSE(w.ends_with(" own")) << w;
  pull(b, log, every);
  EXPECT_EQ(memories(a), memories(b));
  EXPECT_EQ(a.texts("SELECT project FROM observations"), b.texts("SELECT project FROM observations"));
}

}  // namespace own_changes_test
}  // namespace velto::pull
