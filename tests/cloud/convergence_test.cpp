// Two machines, each a data directory of its own, replicating through the real `velto` binary
// and the sync server double, in the workflows where they used to end up different: a project
// enrolled later, a session deleted on one while the other wrote into it, a pulled relation
// "delete", and cloud sync --project. Each ends by reading both stores and comparing them; and
// a change this version cannot apply is shown until it is.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "support/cli_sandbox.hpp"
#include "support/mcp_child.hpp"
#include "support/store_rows.hpp"
#include "support/sync_server.hpp"

namespace velto::cloud::convergence {
namespace convergence_test {

using testing::CliSandbox;
using testing::report_of;
using testing::SyncServerDouble;
using Json = nlohmann::ordered_json;

// One machine: a sandbox of its own, configured for the server with its token and projects.
class Machine {
 public:
  Machine(const SyncServerDouble& server, const std::string& token, const std::vector<std::string>& projects) {
    std::vector<std::string> words{"cloud", "config", "set", "--server", server.base(), "--token", token};
    for (const std::string& project : projects) words.insert(words.end(), {"--project", project});
    const auto set = box_.run(words);
    EXPECT_EQ(set.status, 0) << set.err;
  }

  testing::VeltoRun run(const std::vector<std::string>& args) const { return box_.run(args); }

  // A command that must succeed; its report.
  Json ok(const std::vector<std::string>& args) const {
    const auto run = box_.run(args);
    EXPECT_EQ(run.status, 0) << run.err;
    return report_of(run);
  }

  Json sync(const std::vector<std::string>& more = {}) const {
    std::vector<std::string> words{"cloud", "sync"};
    words.insert(words.end(), more.begin(), more.end());
    const Json status = ok(words);
    EXPECT_EQ(status["phase"], "healthy") << status.dump();
    return status;
  }

  // The saved memory's record.
  Json save(const std::string& title, const std::string& content, const std::vector<std::string>& more = {}) const {
    std::vector<std::string> words{"save", title, content};
    words.insert(words.end(), more.begin(), more.end());
    return ok(words)["observation"];
  }

  std::vector<std::string> rows(const std::string& sql) const { return testing::rows_or_fail(box_.database(), sql); }

  const CliSandbox& box() const { return box_; }

 private:
  CliSandbox box_;
};

// Two machines of one user, each with a token for the same projects of the server.
struct TwoMachines {
  TwoMachines(const std::set<std::string>& served, const std::vector<std::string>& on_a,
              const std::vector<std::string>& on_b)
      : a(server, "token-a", on_a), b(server, "token-b", on_b) {
    server.allow("token-a", served);
    server.allow("token-b", served);
  }
  SyncServerDouble server;
  Machine a, b;
};

// What two machines must agree on, by sync id and content.
std::vector<std::string> contents_of(const Machine& m) {
  std::vector<std::string> out;
  for (const auto& row : m.rows("SELECT sync_id, session_id, type, title, content, project, scope, topic_key, "
                                "created_at, deleted_at, revision_count, duplicate_count FROM observations "
                                "ORDER BY sync_id"))
    out.push_back("memory " + row);
  for (const auto& row :
       m.rows("SELECT id, project, directory, started_at, ended_at, summary FROM sessions ORDER BY id"))
    out.push_back("session " + row);
  for (const auto& row : m.rows("SELECT sync_id, source_id, target_id, relation, judgment_status, reason "
                                "FROM memory_relations ORDER BY sync_id"))
    out.push_back("relation " + row);
  return out;
}

// Syncs the two in turn until a whole round leaves the server's log as it was.
void settle(const Machine& a, const Machine& b, const SyncServerDouble& server) {
  for (int round = 0; round < 6; ++round) {
    const auto before = server.log().size();
    a.sync();
    b.sync();
    if (server.log().size() == before) return;
  }
  ADD_FAILURE() << "the two machines kept sending changes";
}

// Equal stores, each healthy with nothing pending and exactly `set_aside` changes set aside.
void expect_converged(const Machine& a, const Machine& b, std::int64_t set_aside = 0) {
  const auto on_a = contents_of(a);
  EXPECT_EQ(on_a, contents_of(b));
  EXPECT_FALSE(on_a.empty());
  for (const Machine* m : {&a, &b}) {
    const Json status = m->ok({"cloud", "status"});
    EXPECT_EQ(status["target"]["lifecycle"], "healthy") << status.dump();
    EXPECT_EQ(status["pending_mutations"], 0) << status.dump();
    EXPECT_EQ(status["deferred_count"], 0) << status.dump();
    EXPECT_EQ(status["dead_count"], set_aside) << status.dump();
  }
}

std::vector<std::string> titles_in(const Machine& m, const std::string& project) {
  return m.rows("SELECT title FROM observations WHERE project = '" + project + "' AND deleted_at IS NULL " +
                "ORDER BY title");
}

TEST(Convergence, AProjectEnrolledLaterGetsItsWholeHistory) {
  TwoMachines pair({"demo", "p2"}, {"demo", "p2"}, {"p2"});
  const auto& [server, a, b] = pair;
  const Json first = a.save("Demo decision", "the demo keeps its own store", {"--project", "demo"});
  a.save("P2 note", "p2 is synced everywhere", {"--project", "p2"});
  a.sync();
  b.sync();
  ASSERT_TRUE(titles_in(b, "demo").empty());

  b.ok({"cloud", "enroll", "--project", "demo"});
  // Into the session b has never seen: the memory needs the history to land.
  const Json later = a.save("Demo follow-up", "written into the same session", {"--project", "demo"});
  ASSERT_EQ(later["session_id"], first["session_id"]);
  a.sync();
  b.sync();
  EXPECT_EQ(titles_in(b, "demo"), (std::vector<std::string>{"Demo decision", "Demo follow-up"}));
  settle(a, b, server);
  expect_converged(a, b);
}

TEST(Convergence, ASessionDeletedOnOneMachineWhileTheOtherWroteIntoIt) {
  TwoMachines pair({"work"}, {"work"}, {"work"});
  const auto& [server, a, b] = pair;
  const Json gone = a.save("Written on a", "deleted with its session");
  const std::string session = gone["session_id"];
  a.sync();
  b.sync();

  const Json kept = b.save("Written on b", "into the session a is deleting", {"--session", session});
  a.ok({"delete", "observation", std::to_string(gone["id"].get<std::int64_t>()), "--hard"});
  a.ok({"delete", "session", session});
  settle(a, b, server);

  for (const Machine* m : {&a, &b}) {
    EXPECT_EQ(m->rows("SELECT sync_id FROM observations"),
              std::vector<std::string>{kept["sync_id"].get<std::string>()});
    EXPECT_EQ(m->rows("SELECT id FROM sessions"), std::vector<std::string>{session});
  }
  expect_converged(a, b);
}

TEST(Convergence, APulledRelationDeleteIsSetAsideAndChangesNothing) {
  TwoMachines pair({"work"}, {"work"}, {"work"});
  auto& [server, a, b] = pair;
  const Json one = a.save("Cache writes", "writes go through the cache");
  const Json two = a.save("Cache writes twice", "writes go through the cache twice");
  const Json three = a.save("Logs", "logs stay a month");
  {
    testing::RunOptions every_tool;
    every_tool.env = {{"VELTO_TOOLS", "all"}};
    testing::McpChild mcp(a.box(), every_tool);
    mcp.call("mem_compare", {{"memory_id_a", one["id"]},
                             {"memory_id_b", two["id"]},
                             {"relation", "related"},
                             {"confidence", 0.8},
                             {"reasoning", "both about the cache"}});
    EXPECT_EQ(mcp.finish(), 0);
  }
  a.sync();
  // A newer peer removes a relation this version cannot remove; its memories are both here.
  server.add({0,
              "work",
              "relation",
              "rel-newer-peer",
              "delete",
              {{"sync_id", "rel-newer-peer"},
               {"source_id", one["sync_id"]},
               {"target_id", three["sync_id"]},
               {"relation", "related"},
               {"judgment_status", "judged"},
               {"project", "work"}},
              "newer"});
  settle(a, b, server);

  for (const Machine* m : {&a, &b}) {
    EXPECT_EQ(m->rows("SELECT source_id || '>' || target_id FROM memory_relations"),
              std::vector<std::string>{one["sync_id"].get<std::string>() + ">" + two["sync_id"].get<std::string>()});
    EXPECT_EQ(
        m->rows("SELECT sync_id, entity, apply_status, last_error FROM sync_deferred_mutations"),
        std::vector<std::string>{"rel-newer-peer|relation/delete|dead|unsupported sync mutation relation/delete"});
  }
  expect_converged(a, b, 1);
}

TEST(Convergence, CloudSyncForOneProjectPushesThatProjectAlone) {
  TwoMachines pair({"work", "side"}, {"work", "side"}, {"work", "side"});
  const auto& [server, a, b] = pair;
  a.save("Work note", "for the work project");
  a.save("Side note", "for the side project", {"--project", "side"});

  a.sync({"--project", "work"});
  ASSERT_FALSE(server.log().empty());
  for (const auto& change : server.log()) EXPECT_EQ(change.project, "work") << change.entity;
  EXPECT_GT(a.ok({"cloud", "status"})["pending_mutations"], 0);
  b.sync();
  EXPECT_TRUE(titles_in(b, "side").empty());

  settle(a, b, server);
  EXPECT_EQ(titles_in(b, "side"), std::vector<std::string>{"Side note"});
  expect_converged(a, b);
}

// Merges `from` into `to` on the machine, through the MCP tool.
void merge(const Machine& m, const std::string& from, const std::string& to) {
  testing::McpChild mcp(m.box());
  const Json merged = mcp.call("mem_merge_projects", {{"from", from}, {"to", to}});
  EXPECT_EQ(merged["canonical"], to) << merged.dump();
  EXPECT_EQ(mcp.finish(), 0);
}

// Syncs the machines in turn until a whole round leaves the server's log as it was.
void settle_all(const std::vector<const Machine*>& machines, const SyncServerDouble& server) {
  for (int round = 0; round < 6; ++round) {
    const auto before = server.log().size();
    for (const Machine* m : machines) m->sync();
    if (server.log().size() == before) return;
  }
  ADD_FAILURE() << "the machines kept sending changes";
}

// Three machines: a and c sync "old", b syncs "other". a merges "old" into "new"; c writes under
// "old" (a memory of its own and an edit of one a has) and sends it before it pulls the merge,
// either after the merge reached the server or before. What c moved into "new" must reach a,
// and b when it enrols "new" later.
TEST(Convergence, WritesUnderAnOldNameSentBeforeTheRenameIsPulledReachEveryMachine) {
  for (const bool rename_on_server_first : {true, false}) {
    SCOPED_TRACE(rename_on_server_first ? "c sends after the merge reached the server"
                                        : "c sends before the merge reached the server");
    SyncServerDouble server;
    for (const char* token : {"token-a", "token-b", "token-c"}) server.allow(token, {"old", "new", "other"});
    const Machine a(server, "token-a", {"old"}), b(server, "token-b", {"other"}), c(server, "token-c", {"old"});
    a.save("Shared rule", "written on a", {"--project", "old", "--topic-key", "rules/shared"});
    a.sync();
    c.sync();
    ASSERT_EQ(titles_in(c, "old"), std::vector<std::string>{"Shared rule"});

    merge(a, "old", "new");
    if (rename_on_server_first) a.sync();
    c.save("C late", "written on c under the old name", {"--project", "old"});
    c.save("Shared rule", "edited on c under the old name", {"--project", "old", "--topic-key", "rules/shared"});
    c.sync();
    if (!rename_on_server_first) {
      a.sync();
      c.sync();
    }
    EXPECT_TRUE(titles_in(c, "old").empty());
    settle_all({&a, &c}, server);
    b.ok({"cloud", "enroll", "--project", "new"});
    settle_all({&a, &b, &c}, server);

    for (const Machine* m : {&a, &b, &c}) {
      EXPECT_EQ(titles_in(*m, "new"), (std::vector<std::string>{"C late", "Shared rule"}));
      EXPECT_EQ(m->rows("SELECT content FROM observations WHERE topic_key = 'rules/shared'"),
                std::vector<std::string>{"edited on c under the old name"});
      EXPECT_EQ(m->rows("SELECT project FROM sync_enrolled_projects WHERE project <> 'other'"),
                std::vector<std::string>{"new"});
    }
    expect_converged(a, b);
    expect_converged(a, c);
  }
}

// A verdict on two memories of the machine, through mem_compare.
void relate(const Machine& m, const std::string& source, const std::string& target) {
  auto id_of = [&](const std::string& sync_id) {
    const auto ids = m.rows("SELECT id FROM observations WHERE sync_id = '" + sync_id + "'");
    EXPECT_EQ(ids.size(), 1u) << sync_id;
    return ids.empty() ? std::int64_t{0} : std::stoll(ids[0]);
  };
  testing::RunOptions every_tool;
  every_tool.env = {{"VELTO_TOOLS", "all"}};
  testing::McpChild mcp(m.box(), every_tool);
  mcp.call("mem_compare", {{"memory_id_a", id_of(source)},
                           {"memory_id_b", id_of(target)},
                           {"relation", "related"},
                           {"confidence", 0.8},
                           {"reasoning", "judged on one machine"}});
  EXPECT_EQ(mcp.finish(), 0);
}

// Three machines: a and c sync "old", b syncs "other" and enrols "new" once a has merged "old"
// into it. Under "old", c soft-deletes a memory, saves another again and relates two; a has
// related two before the merge and soft-deleted one just before it. Whether c sends that before the merge reaches the
// server, after it, or only after it pulled the merge, every machine ends with every memory, the deletion, the count
// and both relations.
TEST(Convergence, ARenameCarriesDeletionsCountsAndRelationsToEveryMachine) {
  enum class Order { PushThenPull, PullThenPush, PushBeforeRename };
  for (const Order order : {Order::PushThenPull, Order::PullThenPush, Order::PushBeforeRename}) {
    SCOPED_TRACE(order == Order::PushThenPull   ? "c sends, then pulls the merge"
                 : order == Order::PullThenPush ? "c pulls the merge, then sends"
                                                : "c sends before the merge");
    SyncServerDouble server;
    for (const char* token : {"token-a", "token-b", "token-c"}) server.allow(token, {"old", "new", "other"});
    const Machine a(server, "token-a", {"old"}), b(server, "token-b", {"other"}), c(server, "token-c", {"old"});
    const std::string first = a.save("Cache writes", "writes go through the cache", {"--project", "old"})["sync_id"];
    const std::string second = a.save("Cache reads", "reads go through the cache", {"--project", "old"})["sync_id"];
    const std::string gone = a.save("Old note", "deleted on c", {"--project", "old"})["sync_id"];
    const std::string repeated = a.save("Repeated", "saved again on c", {"--project", "old"})["sync_id"];
    const Json dropped = a.save("Dropped on a", "deleted on a just before the merge", {"--project", "old"});
    relate(a, first, second);
    a.sync();
    c.sync();
    auto merge_on_a = [&] {
      a.ok({"delete", "observation", std::to_string(dropped["id"].get<std::int64_t>())});
      merge(a, "old", "new");
    };

    auto write_on_c = [&] {
      const auto ids = c.rows("SELECT id FROM observations WHERE sync_id = '" + gone + "'");
      ASSERT_EQ(ids.size(), 1u);
      c.ok({"delete", "observation", ids[0]});
      EXPECT_EQ(c.save("Repeated", "saved again on c", {"--project", "old"})["sync_id"], repeated);
      relate(c, first, repeated);
    };
    if (order == Order::PushBeforeRename) {
      write_on_c();
      c.sync();
      merge_on_a();
      a.sync();
    } else {
      merge_on_a();
      a.sync();
      write_on_c();
      // Asked for the new name alone, the sync pulls the merge and sends nothing of "old".
      if (order == Order::PullThenPush) c.sync({"--project", "new"});
      c.sync();
    }
    settle_all({&a, &c}, server);
    b.ok({"cloud", "enroll", "--project", "new"});
    settle_all({&a, &b, &c}, server);

    for (const Machine* m : {&a, &b, &c}) {
      EXPECT_EQ(m->rows("SELECT title FROM observations WHERE deleted_at IS NOT NULL ORDER BY title"),
                (std::vector<std::string>{"Dropped on a", "Old note"}));
      EXPECT_EQ(m->rows("SELECT duplicate_count FROM observations WHERE sync_id = '" + repeated + "'"),
                std::vector<std::string>{"2"});
      EXPECT_EQ(
          m->rows("SELECT source_id || '>' || target_id FROM memory_relations ORDER BY target_id = '" + repeated + "'"),
          (std::vector<std::string>{first + ">" + second, first + ">" + repeated}));
      EXPECT_EQ(m->rows("SELECT DISTINCT project FROM observations"), std::vector<std::string>{"new"});
    }
    expect_converged(a, b);
    expect_converged(a, c);
  }
}

// The machine that pulls a merge syncs the merged project from that change on: what was
// written into it after the merge arrives in the same sync, and nothing is sent back twice.
TEST(Convergence, OneSyncBringsWhatWasWrittenIntoAMergedProjectAfterTheMerge) {
  TwoMachines pair({"demo", "demo2"}, {"demo"}, {"demo"});
  const auto& [server, a, b] = pair;
  a.save("Before the merge", "synced under the old name", {"--project", "demo"});
  a.sync();
  b.sync();
  merge(a, "demo", "demo2");
  a.save("After the merge", "written under the new name", {"--project", "demo2"});
  a.sync();

  b.sync();
  EXPECT_EQ(titles_in(b, "demo2"), (std::vector<std::string>{"After the merge", "Before the merge"}));
  EXPECT_EQ(b.ok({"cloud", "status"})["pending_mutations"], 0);
  const auto before = server.log().size();
  b.sync();
  a.sync();
  EXPECT_EQ(server.log().size(), before);
  expect_converged(a, b);
}

// A change this version cannot apply (an entity word from a newer peer) is said on standard
// error by cloud sync and cloud status, counted, and warned of by the doctor, until a replay
// applies it.
TEST(Convergence, AChangeThatCannotBeAppliedIsShownUntilAReplayAppliesIt) {
  SyncServerDouble server;
  server.allow("token-a", {"work"});
  Machine a(server, "token-a", {"work"});
  const std::string session = a.save("Local", "a memory of this machine")["session_id"];
  server.add({0,
              "work",
              "observation_pin",
              "obs-from-a-newer-peer",
              "upsert",
              {{"sync_id", "obs-from-a-newer-peer"},
               {"session_id", session},
               {"type", "decision"},
               {"title", "Pinned elsewhere"},
               {"content", "sent by a newer version"},
               {"project", "work"}},
              "newer"});
  const std::string line =
      "1 change could not be applied and is set aside; see `velto conflicts deferred`, and `--replay` to try it "
      "again\n";

  const auto synced = a.run({"cloud", "sync"});
  ASSERT_EQ(synced.status, 0) << synced.err;
  EXPECT_EQ(report_of(synced)["phase"], "healthy");
  EXPECT_EQ(report_of(synced)["dead_count"], 1);
  EXPECT_EQ(synced.err, "velto cloud sync: " + line);
  const auto status = a.run({"cloud", "status"});
  EXPECT_EQ(report_of(status)["dead_count"], 1);
  EXPECT_EQ(status.err, "velto cloud status: " + line);

  auto set_aside_check = [&] {
    const auto doctor = a.run({"doctor"});
    EXPECT_EQ(doctor.status, 0) << doctor.err;
    const Json report = report_of(doctor);
    EXPECT_EQ(report["healthy"], true);
    for (const auto& check : report["checks"])
      if (check["code"] == "sync_set_aside") return check;
    ADD_FAILURE() << "no sync_set_aside check: " << report.dump();
    return Json();
  };
  const Json warned = set_aside_check();
  EXPECT_EQ(warned["ok"], false);
  EXPECT_EQ(warned["severity"], "warning");
  EXPECT_EQ(warned["detail"], line.substr(0, line.size() - 1));

  // This version still does not know the word: the replay leaves it set aside, with its error.
  const Json kept = a.ok({"conflicts", "deferred", "--replay"});
  EXPECT_EQ(kept["dead_total"], 1) << kept.dump();
  EXPECT_EQ(a.ok({"conflicts", "deferred"})[0]["last_error"], "unsupported sync mutation observation_pin/upsert");

  // A version that knows the word, stood in for by the word this one uses for the same change.
  testing::execute_or_fail(a.box().database(), "UPDATE sync_deferred_mutations SET entity = 'observation'");
  const Json replayed = a.ok({"conflicts", "deferred", "--replay"});
  EXPECT_EQ(replayed["succeeded"], 1) << replayed.dump();
  EXPECT_EQ(replayed["dead_total"], 0) << replayed.dump();
  EXPECT_EQ(titles_in(a, "work"), (std::vector<std::string>{"Local", "Pinned elsewhere"}));
  const auto after = a.run({"cloud", "status"});
  EXPECT_EQ(report_of(after)["dead_count"], 0);
  EXPECT_EQ(after.err, "");
  EXPECT_EQ(set_aside_check()["ok"], true);
}

}  // namespace convergence_test
}  // namespace velto::cloud::convergence
