// Two machines syncing through the real `velto` binary and the sync server double run as a program
// of its own: each passes over the memory changes it pushed itself when the server hands them back,
// and applies every change the other machine sent; a server that answers a push with the seqs of
// other machines' changes makes it pass over nothing. What a machine passed over it logs at debug
// level, one line each, with the change's seq.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "pull/pull.hpp"
#include "support/cli_sandbox.hpp"
#include "support/speed_switches.hpp"
#include "support/store_count.hpp"
#include "support/sync_server_process.hpp"

namespace velto::cloud::own_changes {
namespace own_changes_test {

using testing::CliSandbox;
using testing::LoggedChange;
using testing::report_of;
using testing::SyncServerProcess;

const bool kSkips = velto::testing::switch_on("VELTO_OWN_CHANGES_SKIP");

class Machine {
 public:
  Machine(const SyncServerProcess& server, const std::string& token) {
    const auto set =
        box_.run({"cloud", "config", "set", "--server", server.base(), "--token", token, "--project", "work"});
    EXPECT_EQ(set.status, 0) << set.err;
  }

  void save(const std::string& title, const std::string& content, const std::vector<std::string>& more = {}) const {
    std::vector<std::string> words{"save", title, content, "--project", "work"};
    words.insert(words.end(), more.begin(), more.end());
    const auto run = box_.run(words);
    EXPECT_EQ(run.status, 0) << run.err;
  }

  // One cloud sync; the seqs of the changes it logged as passed over.
  std::set<std::int64_t> sync() const {
    const auto run =
        box_.run({"cloud", "sync"}, {.env = {{"VELTO_LOG", "velto::sync::pull=debug"}, {"NO_COLOR", "1"}}});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(report_of(run)["phase"], "healthy") << run.out;
    std::set<std::int64_t> seqs;
    std::size_t at = 0;
    while ((at = run.err.find(pull::kPassedOverOwn, at)) != std::string::npos) {
      const std::size_t field = run.err.find("seq=", at);
      EXPECT_NE(field, std::string::npos) << run.err;
      if (field == std::string::npos) break;
      seqs.insert(std::stoll(run.err.substr(field + 4)));
      at = field;
    }
    return seqs;
  }

  std::vector<std::string> memories() const {
    return testing::texts_in(
        box_.database(),
        "SELECT sync_id, title, content, revision_count, ifnull(deleted_at, '-') FROM observations "
        "ORDER BY sync_id");
  }
  std::vector<std::string> rows(const std::string& sql) const { return testing::texts_in(box_.database(), sql); }

 private:
  CliSandbox box_;
};

bool memory_change(const LoggedChange& c) { return c.entity == "observation" || c.entity == "observation_version"; }

// The seqs of the memory changes the server took since `from` changes were in its log.
std::set<std::int64_t> memory_seqs_since(const std::vector<LoggedChange>& log, std::size_t from) {
  std::set<std::int64_t> out;
  for (std::size_t i = from; i < log.size(); ++i)
    if (memory_change(log[i])) out.insert(log[i].seq);
  return out;
}

class OwnChangesThroughTheServer : public ::testing::Test {
 protected:
  // What `machine` passes over in one sync: exactly the memory changes it pushed in it.
  void sync_passing_over_its_own(const Machine& machine) {
    const std::size_t before = server.log().size();
    const std::set<std::int64_t> passed = machine.sync();
    const std::set<std::int64_t> pushed = memory_seqs_since(server.log(), before);
    EXPECT_FALSE(pushed.empty());
    EXPECT_EQ(passed, kSkips ? pushed : std::set<std::int64_t>{});
  }

  SyncServerProcess server{{"--allow", "token-a=work", "--allow", "token-b=work"}};
  Machine a{server, "token-a"}, b{server, "token-b"};
};

// Edits both ways: each sync passes over the memory changes that machine pushed in it, never one
// the other machine sent, and the two end with the same memories.
TEST_F(OwnChangesThroughTheServer, EachMachinePassesOverItsOwnChangesAndAppliesTheOthers) {
  a.save("Queue broker", "We use RabbitMQ.", {"--topic-key", "queue/broker"});
  a.save("Use WAL", "Readers never block writers.");
  sync_passing_over_its_own(a);
  EXPECT_EQ(b.sync(), std::set<std::int64_t>{});
  EXPECT_EQ(b.memories(), a.memories());

  b.save("Queue broker", "We moved the queue to NATS.", {"--topic-key", "queue/broker"});
  b.save("Keep logs", "Logs stay for 30 days.");
  sync_passing_over_its_own(b);
  a.save("Use WAL", "Readers never block writers; checkpoints run after each batch.", {"--topic-key", "db/wal"});
  // A pulls B's changes and its own new ones in one walk.
  const std::size_t before = server.log().size();
  const std::set<std::int64_t> passed = a.sync();
  const auto log = server.log();
  EXPECT_EQ(passed, kSkips ? memory_seqs_since(log, before) : std::set<std::int64_t>{});
  b.sync();
  EXPECT_EQ(a.memories(), b.memories());
  EXPECT_EQ(a.rows("SELECT content FROM observations WHERE topic_key = 'queue/broker'"),
            std::vector<std::string>{"We moved the queue to NATS."});
}

// A server that answers A's push with the seqs of B's changes just before it: A's rows carry those
// seqs, but what comes back under them is not what A sent, so A applies B's edit of the memory it
// edited too, and its own changes, which carry no seq of theirs, likewise. (B's record of the text
// both replaced is the same as A's when both revised within one second: that one A may pass over.)
TEST_F(OwnChangesThroughTheServer, AServerClaimingAnotherMachinesSeqsGetsEveryChangeApplied) {
  a.save("Queue broker", "We use RabbitMQ.", {"--topic-key", "queue/broker"});
  a.sync();
  b.sync();
  b.save("Queue broker", "We moved the queue to NATS.", {"--topic-key", "queue/broker"});
  b.sync();
  server.set_fault(testing::SyncServerDouble::Fault::ForeignAccept);
  a.save("Queue broker", "We moved the queue to Kafka.", {"--topic-key", "queue/broker"});
  const std::set<std::int64_t> passed = a.sync();
  server.set_fault(testing::SyncServerDouble::Fault::None);

  // A's rows of the memory carry the seqs of B's changes of it; what A passed over under them is
  // what A sent, byte for byte, and B's edit is not among it.
  const auto log = server.log();
  std::set<std::int64_t> claimed, identical;
  for (const std::string& row : a.rows("SELECT pushed_seq, entity, entity_key, op, project, payload "
                                       "FROM sync_mutations WHERE pushed_seq > 0")) {
    const std::int64_t seq = std::stoll(row);
    ASSERT_GE(seq, 1);
    ASSERT_LE(seq, static_cast<std::int64_t>(log.size()));
    const LoggedChange& there = log[static_cast<std::size_t>(seq - 1)];
    const std::string as_sent = std::to_string(seq) + "|" + there.entity + "|" + there.entity_key + "|" + there.op +
                                "|" + there.project + "|" + there.payload.dump();
    if (row.starts_with(std::to_string(seq) + "|" + there.entity + "|" + there.entity_key + "|")) claimed.insert(seq);
    if (row == as_sent) identical.insert(seq);
  }
  EXPECT_EQ(claimed.empty(), !kSkips);
  EXPECT_TRUE(std::includes(identical.begin(), identical.end(), passed.begin(), passed.end()));
  for (const LoggedChange& change : log) {
    if (change.entity == "observation" && change.payload.dump().find("NATS") != std::string::npos) {
      EXPECT_FALSE(passed.contains(change.seq)) << change.seq;
    }
  }
  b.sync();
  a.sync();
  EXPECT_EQ(a.memories(), b.memories());
  // Both texts are kept on both machines: the current one and the one it won over.
  for (const Machine* m : {&a, &b})
    EXPECT_EQ(m->rows("SELECT COUNT(*) FROM observation_versions WHERE content IN "
                      "('We moved the queue to NATS.', 'We moved the queue to Kafka.')"),
              std::vector<std::string>{"1"});
}

}  // namespace own_changes_test
}  // namespace velto::cloud::own_changes
