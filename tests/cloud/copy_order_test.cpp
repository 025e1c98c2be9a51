// Machines that edit, repeat, review, merge and delete one memory, through the real `velto` binary
// and the sync server double: once every machine has synced, each holds the same copy of every
// memory (its edit time too), the same earlier texts and the same tombstones, and the copy made
// on top of another's is the one they hold, whatever either clock said.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/cli_sandbox.hpp"
#include "support/mcp_child.hpp"
#include "support/store_rows.hpp"
#include "support/sync_server.hpp"

namespace velto::cloud::copy_order {
namespace copy_order_test {

using testing::CliSandbox;
using testing::LoggedChange;
using testing::SyncServerDouble;
using Json = nlohmann::ordered_json;

// The edit times have whole seconds: a wait that puts one edit a second after another.
void next_second() { std::this_thread::sleep_for(std::chrono::milliseconds(1200)); }

// One machine: a sandbox of its own, syncing the project with its token.
class Machine {
 public:
  Machine(std::string name, const SyncServerDouble& server, const std::string& project) : name(std::move(name)) {
    const std::string token = "token-" + this->name;
    const auto set =
        box_.run({"cloud", "config", "set", "--server", server.base(), "--token", token, "--project", project});
    EXPECT_EQ(set.status, 0) << set.err;
  }

  // A command that must succeed; its report.
  Json ok(const std::vector<std::string>& args) const {
    const auto run = box_.run(args);
    EXPECT_EQ(run.status, 0) << name << " " << args.front() << ": " << run.err;
    return testing::report_of(run);
  }

  // Its standard error.
  std::string sync() const {
    const auto run = box_.run({"cloud", "sync"});
    EXPECT_EQ(run.status, 0) << name << ": " << run.err;
    EXPECT_EQ(testing::report_of(run)["phase"], "healthy") << name << ": " << run.out;
    return run.err;
  }

  // The saved memory's record.
  Json save(const std::vector<std::string>& args) const {
    std::vector<std::string> words{"save"};
    words.insert(words.end(), args.begin(), args.end());
    return ok(words)["observation"];
  }

  // One MCP tool call's answer.
  Json tool(const std::string& name_of_tool, const Json& arguments) const {
    testing::RunOptions every_tool;
    every_tool.env = {{"VELTO_TOOLS", "all"}};
    testing::McpChild mcp(box_, every_tool);
    Json answer = mcp.call(name_of_tool, arguments);
    EXPECT_EQ(mcp.finish(), 0);
    return answer;
  }

  // The local id of a memory by its sync id.
  std::int64_t id_of(const std::string& sync_id) const {
    const auto ids = rows("SELECT id FROM observations WHERE sync_id = '" + sync_id + "'");
    EXPECT_EQ(ids.size(), 1u) << name << " " << sync_id;
    return ids.empty() ? 0 : std::stoll(ids[0]);
  }

  std::vector<std::string> rows(const std::string& sql) const { return testing::rows_or_fail(box_.database(), sql); }
  void write(const std::string& sql) const { testing::execute_or_fail(box_.database(), sql); }

  const std::string name;

 private:
  CliSandbox box_;
};

// Everything that replicates, as every machine must hold it once they have all synced: each
// memory with every column a copy carries, the earlier texts, the tombstones and the relations.
std::vector<std::string> replicated(const Machine& m) {
  std::vector<std::string> out;
  for (const auto& row :
       m.rows("SELECT sync_id, session_id, type, title, content, tool_name, project, scope, topic_key, "
              "revision_count, duplicate_count, last_seen_at, prompt_sync_id, directory, created_at, updated_at, "
              "deleted_at FROM observations ORDER BY sync_id"))
    out.push_back("memory " + row);
  for (const auto& row : m.rows("SELECT observation_sync_id, revision, title, content, replaced_at "
                                "FROM observation_versions ORDER BY observation_sync_id, revision"))
    out.push_back("earlier " + row);
  for (const auto& row : m.rows("SELECT sync_id, deleted_at FROM observation_deletions ORDER BY sync_id"))
    out.push_back("tombstone " + row);
  for (const auto& row : m.rows("SELECT sync_id, source_id, target_id, relation, judgment_status, updated_at "
                                "FROM memory_relations ORDER BY sync_id"))
    out.push_back("relation " + row);
  return out;
}

// Syncs the machines in turn until a whole round leaves the server's log as it was.
void settle(const std::vector<const Machine*>& machines, const SyncServerDouble& server) {
  for (int round = 0; round < 6; ++round) {
    const auto before = server.log().size();
    for (const Machine* m : machines) m->sync();
    if (server.log().size() == before) return;
  }
  ADD_FAILURE() << "the machines kept sending changes";
}

void expect_same(const std::vector<const Machine*>& machines) {
  const auto first = replicated(*machines.front());
  EXPECT_FALSE(first.empty());
  for (const Machine* m : machines) EXPECT_EQ(replicated(*m), first) << machines.front()->name << " and " << m->name;
}

std::string current_of(const Machine& m, const std::string& sync_id) {
  const auto rows =
      m.rows("SELECT content || '|' || ifnull(deleted_at, 'live') FROM observations WHERE sync_id = '" + sync_id + "'");
  return rows.empty() ? "none" : rows[0];
}

std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

std::vector<std::string> words(std::vector<std::string> first, const std::vector<std::string>& more) {
  first.insert(first.end(), more.begin(), more.end());
  return first;
}

// A review mark is this machine's own: it moves no edit time, so a correction made elsewhere a
// second before it still reaches the machine that marked its copy.
TEST(CopyOrder, AReviewMarkKeepsNoMachineFromAnEditMadeElsewhere) {
  SyncServerDouble server;
  for (const char* m : {"token-x", "token-y"}) server.allow(m, {"rv"});
  const Machine x("x", server, "rv"), y("y", server, "rv");
  const std::vector<std::string> decision{"--type", "decision", "--project", "rv", "--topic-key", "queue/broker"};
  const std::string sync_id = y.save(words({"Queue broker", "We use RabbitMQ for the job queue"}, decision))["sync_id"];
  y.sync();
  x.sync();
  y.save(words({"Queue broker", "We moved the job queue to NATS"}, decision));
  next_second();
  const Json marked = x.tool(
      "mem_review", {{"action", "mark_reviewed"}, {"observation_id", x.id_of(sync_id)}, {"expected_project", "rv"}});
  EXPECT_EQ(marked["action"], "mark_reviewed") << marked.dump();
  for (int round = 0; round < 2; ++round) {
    x.sync();
    y.sync();
  }
  for (const Machine* m : {&x, &y})
    EXPECT_EQ(current_of(*m, sync_id), "We moved the job queue to NATS|live") << m->name;
  expect_same({&x, &y});
}

// X's clock runs an hour ahead when it edits; Y takes that edit and edits on top of it. Y's edit,
// the later revision, is the one both hold, and Y's sync says it took a copy from the future.
TEST(CopyOrder, AnEditOnTopOfACopyFromAClockAheadReachesThatMachine) {
  SyncServerDouble server;
  for (const char* m : {"token-x", "token-y"}) server.allow(m, {"cc"});
  const Machine x("x", server, "cc"), y("y", server, "cc");
  auto text = [](const std::string& content) {
    return words({"Shared note", content}, {"--project", "cc", "--topic-key", "k/ahead"});
  };
  const std::string sync_id = x.save(text("original"))["sync_id"];
  x.sync();
  y.sync();
  x.save(text("edited on x, an hour ahead"));
  // X's clock an hour ahead: its row and the change it journaled carry that time.
  x.write("UPDATE observations SET updated_at = datetime(updated_at, '+1 hour')");
  x.write(
      "UPDATE sync_mutations SET payload = json_set(payload, '$.updated_at', "
      "datetime(json_extract(payload, '$.updated_at'), '+1 hour')) WHERE acked_at IS NULL AND entity = 'observation'");
  x.sync();
  const std::string told = y.sync();
  EXPECT_EQ(occurrences(told,
                        "1 memory pulled from the server was dated more than 10 minutes ahead of this machine's clock; "
                        "a clock running ahead makes its machine's edits win over those made at the same time "
                        "elsewhere."),
            1u)
      << told;
  ASSERT_EQ(current_of(y, sync_id), "edited on x, an hour ahead|live");
  y.save(text("edited on y on top of x's edit"));
  for (int round = 0; round < 2; ++round) {
    y.sync();
    x.sync();
  }
  for (const Machine* m : {&x, &y})
    EXPECT_EQ(current_of(*m, sync_id), "edited on y on top of x's edit|live") << m->name;
  expect_same({&x, &y});
}

// A merged and a pulled rename keep each moved memory's time: an edit made after the merge, before
// the other machine took it, is current on both.
TEST(CopyOrder, APulledMergeStampsNoClockAndAnEditAfterItWins) {
  SyncServerDouble server;
  for (const char* m : {"token-a", "token-b"}) server.allow(m, {"demo", "demo2"});
  const Machine a("a", server, "demo"), b("b", server, "demo");
  const std::string sync_id = a.save({"First", "first of demo", "--project", "demo"})["sync_id"];
  a.sync();
  b.sync();
  const Json merged = a.tool("mem_merge_projects", {{"from", "demo"}, {"to", "demo2"}});
  EXPECT_EQ(merged["canonical"], "demo2") << merged.dump();
  next_second();
  a.tool("mem_update",
         {{"id", a.id_of(sync_id)}, {"expected_project", "demo2"}, {"content", "edited on a after the merge"}});
  a.sync();
  next_second();
  b.sync();
  for (const Machine* m : {&a, &b}) EXPECT_EQ(current_of(*m, sync_id), "edited on a after the merge|live") << m->name;
  settle({&a, &b}, server);
  expect_same({&a, &b});
}

// A copy pulled from a peer whose clock reads the year 9999 wins an edit made beside it at the
// same revision, but never one made on top of it; a copy whose time is no time is set aside on
// every machine and never stored.
TEST(CopyOrder, APulledTimeFromTheFutureOrNoTimeAtAllWinsNoEditMadeOnTopOfIt) {
  SyncServerDouble server;
  for (const char* m : {"token-a", "token-b"}) server.allow(m, {"work"});
  const Machine a("a", server, "work"), b("b", server, "work");
  const Json saved = a.save({"Clock", "first", "--topic-key", "k/future"});
  const std::string sync_id = saved["sync_id"];
  a.sync();
  b.sync();
  // A peer with a broken clock sends the memory again, once dated 9999, once with no time at all.
  for (const char* at : {"9999-12-31 23:59:59", "zzzz"}) {
    LoggedChange change;
    change.project = "work";
    change.entity = "observation";
    change.entity_key = sync_id;
    change.op = "upsert";
    change.payload = {{"sync_id", sync_id},
                      {"session_id", saved["session_id"]},
                      {"type", "manual"},
                      {"title", "Clock"},
                      {"content", std::string("sent by a broken clock: ") + at},
                      {"project", "work"},
                      {"scope", "project"},
                      {"topic_key", "k/future"},
                      {"revision_count", 1},
                      {"duplicate_count", 1},
                      {"created_at", saved["created_at"]},
                      {"updated_at", at}};
    server.add(change);
  }
  const std::string told = a.sync();
  EXPECT_EQ(occurrences(told, "1 memory pulled from the server was dated more than 10 minutes ahead"), 1u) << told;
  b.sync();
  for (const Machine* m : {&a, &b}) {
    EXPECT_EQ(current_of(*m, sync_id), "sent by a broken clock: 9999-12-31 23:59:59|live") << m->name;
    EXPECT_EQ(m->rows("SELECT count(*) FROM observations WHERE updated_at = 'zzzz'"), std::vector<std::string>{"0"});
    EXPECT_EQ(m->rows("SELECT apply_status || '|' || last_error FROM sync_deferred_mutations"),
              std::vector<std::string>{"dead|a pulled memory's updated_at is not a time: zzzz"})
        << m->name;
  }
  b.save({"Clock", "edited on b, now", "--topic-key", "k/future"});
  settle({&a, &b}, server);
  for (const Machine* m : {&a, &b}) EXPECT_EQ(current_of(*m, sync_id), "edited on b, now|live") << m->name;
  expect_same({&a, &b});
}

// Saving the old text again, as a repeat within the duplicate window or by the memory's topic key,
// counts a repeat and never undoes a correction made elsewhere; nobody is told a local edit was
// replaced.
TEST(CopyOrder, ARepeatOfTheOldTextNeverUndoesACorrectionMadeElsewhere) {
  for (const bool by_topic_key : {false, true}) {
    SCOPED_TRACE(by_topic_key ? "the same topic key" : "the duplicate window");
    SyncServerDouble server;
    for (const char* m : {"token-x", "token-y"}) server.allow(m, {"work"});
    const Machine x("x", server, "work"), y("y", server, "work");
    std::vector<std::string> old_text{"Deploys", "we deploy on fridays"};
    if (by_topic_key) old_text.insert(old_text.end(), {"--topic-key", "ops/deploys"});
    const std::string sync_id = x.save(old_text)["sync_id"];
    x.sync();
    y.sync();
    if (by_topic_key)
      y.save({"Deploys", "we never deploy on fridays", "--topic-key", "ops/deploys"});
    else
      y.tool("mem_update",
             {{"id", y.id_of(sync_id)}, {"expected_project", "work"}, {"content", "we never deploy on fridays"}});
    next_second();
    const Json repeated = x.ok(words({"save"}, old_text));
    EXPECT_EQ(repeated["kind"], "deduplicated") << repeated.dump();
    std::string told;
    for (int round = 0; round < 2; ++round) {
      told += x.sync();
      told += y.sync();
    }
    for (const Machine* m : {&x, &y}) EXPECT_EQ(current_of(*m, sync_id), "we never deploy on fridays|live") << m->name;
    EXPECT_EQ(occurrences(told, "local edit"), 0u) << told;
    expect_same({&x, &y});
  }
}

// Three machines: x and z edit the memory at the same revision, a second apart. Once synced, each
// lists the same earlier texts, each once, none of them the current one, numbered in order.
TEST(CopyOrder, TheHistoryReadsTheSameOnEveryMachine) {
  SyncServerDouble server;
  for (const char* m : {"token-x", "token-y", "token-z"}) server.allow(m, {"work"});
  const Machine x("x", server, "work"), y("y", server, "work"), z("z", server, "work");
  const std::string sync_id = x.save({"Shared", "original", "--topic-key", "k/shared"})["sync_id"];
  settle({&x, &y, &z}, server);
  x.save({"Shared", "edit on x", "--topic-key", "k/shared"});
  next_second();
  z.tool("mem_update", {{"id", z.id_of(sync_id)}, {"expected_project", "work"}, {"content", "edit on z"}});
  settle({&z, &y, &x}, server);
  auto history = [&](const Machine& m) {
    const Json got = m.tool("mem_get_observation", {{"id", m.id_of(sync_id)}, {"include_history", true}});
    std::vector<std::string> out{std::to_string(got["observation"]["revision_count"].get<std::int64_t>()) + " " +
                                 got["observation"]["content"].get<std::string>()};
    for (const auto& v : got["versions"])
      out.push_back(std::to_string(v["revision"].get<std::int64_t>()) + " " + v["content"].get<std::string>() + " " +
                    v["replaced_at"].get<std::string>());
    return out;
  };
  const auto on_x = history(x);
  ASSERT_EQ(on_x.size(), 3u) << ::testing::PrintToString(on_x);
  EXPECT_EQ(on_x[0], "2 edit on z");
  EXPECT_TRUE(on_x[1].starts_with("2 edit on x ")) << on_x[1];
  EXPECT_TRUE(on_x[2].starts_with("1 original ")) << on_x[2];
  for (const Machine* m : {&y, &z}) EXPECT_EQ(history(*m), on_x) << m->name;
  expect_same({&x, &y, &z});
}

// A soft deletion racing an edit: the edit counted a revision the deletion did not, so it brings
// the memory back everywhere; deleted on top of the edit, it is deleted everywhere, with the text
// it hid the same on every machine.
TEST(CopyOrder, ASoftDeletionRacingAnEditEndsTheSameEverywhere) {
  for (const bool on_top : {false, true}) {
    SCOPED_TRACE(on_top ? "deleted on top of the edit" : "deleted beside the edit");
    SyncServerDouble server;
    for (const char* m : {"token-a", "token-b", "token-c"}) server.allow(m, {"work"});
    const Machine a("a", server, "work"), b("b", server, "work"), c("c", server, "work");
    const std::string sync_id = a.save({"Raced", "original", "--topic-key", "k/raced"})["sync_id"];
    settle({&a, &b, &c}, server);
    a.save({"Raced", "edited on a", "--topic-key", "k/raced"});
    if (on_top) {
      a.sync();
      b.sync();
    }
    next_second();
    b.ok({"delete", "observation", std::to_string(b.id_of(sync_id))});
    a.sync();
    b.sync();
    c.sync();
    a.sync();
    settle({&a, &b, &c}, server);
    for (const Machine* m : {&a, &b, &c}) {
      const std::string state = current_of(*m, sync_id);
      if (on_top)
        EXPECT_TRUE(state.starts_with("edited on a|") && !state.ends_with("|live")) << m->name << " " << state;
      else
        EXPECT_EQ(state, "edited on a|live") << m->name;
    }
    expect_same({&a, &b, &c});
  }
}

// A hard deletion wins over an edit made beside it: gone on every machine, the one that deleted
// it too, with one tombstone everywhere.
TEST(CopyOrder, AHardDeletionRacingAnEditIsGoneEverywhere) {
  SyncServerDouble server;
  for (const char* m : {"token-a", "token-b", "token-c"}) server.allow(m, {"work"});
  const Machine a("a", server, "work"), b("b", server, "work"), c("c", server, "work");
  const std::string sync_id = a.save({"Doomed", "original", "--topic-key", "k/d"})["sync_id"];
  a.save({"Kept", "another memory"});
  settle({&a, &b, &c}, server);
  b.ok({"delete", "observation", std::to_string(b.id_of(sync_id)), "--hard"});
  b.sync();
  next_second();
  c.save({"Doomed", "edited on c", "--topic-key", "k/d"});
  for (int round = 0; round < 2; ++round)
    for (const Machine* m : {&c, &a, &b}) m->sync();
  for (const Machine* m : {&a, &b, &c}) {
    EXPECT_EQ(current_of(*m, sync_id), "none") << m->name;
    EXPECT_EQ(m->rows("SELECT count(*) FROM observation_deletions WHERE sync_id = '" + sync_id + "'"),
              std::vector<std::string>{"1"})
        << m->name;
  }
  expect_same({&a, &b, &c});
}

// C writes under the old name before it takes A's merge: a hard deletion, a soft one and the
// deletion of a prompt, filed under the old name, still apply on A, which synced the old name,
// and on B, which syncs only the new one.
TEST(CopyOrder, DeletionsFiledUnderAnOldNameStillApplyAfterItsRename) {
  SyncServerDouble server;
  for (const char* m : {"token-a", "token-b", "token-c"}) server.allow(m, {"old", "new"});
  const Machine a("a", server, "old"), b("b", server, "new"), c("c", server, "old");
  const std::string hard = a.save({"Hard", "deleted for good on c", "--project", "old"})["sync_id"];
  const std::string soft = a.save({"Soft", "deleted on c", "--project", "old"})["sync_id"];
  a.ok({"save", "Kept", "stays", "--project", "old"});
  const Json prompt = a.tool("mem_save_prompt", {{"content", "asked on a"}, {"project", "old"}});
  settle({&a, &c}, server);
  const Json merged = a.tool("mem_merge_projects", {{"from", "old"}, {"to", "new"}});
  EXPECT_EQ(merged["canonical"], "new") << merged.dump();
  a.sync();
  c.ok({"delete", "observation", std::to_string(c.id_of(hard)), "--hard"});
  c.ok({"delete", "observation", std::to_string(c.id_of(soft))});
  const auto prompts = c.rows("SELECT id FROM prompts");
  ASSERT_EQ(prompts.size(), 1u);
  c.ok({"delete", "prompt", prompts[0]});
  settle({&c, &a}, server);
  b.ok({"cloud", "enroll", "--project", "new"});
  settle({&a, &b, &c}, server);
  for (const Machine* m : {&a, &b, &c}) {
    EXPECT_EQ(current_of(*m, hard), "none") << m->name;
    EXPECT_FALSE(current_of(*m, soft).ends_with("|live")) << m->name;
    EXPECT_EQ(m->rows("SELECT count(*) FROM prompts"), std::vector<std::string>{"0"}) << m->name;
    EXPECT_EQ(m->rows("SELECT DISTINCT project FROM observations"), std::vector<std::string>{"new"}) << m->name;
  }
  expect_same({&a, &b, &c});
  (void)prompt;
}

// Two machines judging one pair end with one verdict, the later, under one sync id; a verdict
// given on a machine that has not yet taken a hard deletion of one of the memories ends orphaned,
// the same on every machine.
TEST(CopyOrder, APairJudgedOnTwoMachinesEndsWithOneVerdict) {
  SyncServerDouble server;
  for (const char* m : {"token-a", "token-b", "token-c"}) server.allow(m, {"work"});
  const Machine a("a", server, "work"), b("b", server, "work"), c("c", server, "work");
  const std::string one = a.save({"One", "first memory"})["sync_id"];
  const std::string two = a.save({"Two", "second memory"})["sync_id"];
  settle({&a, &b, &c}, server);
  auto judge = [&](const Machine& m, const std::string& relation, double confidence) {
    m.tool("mem_compare", {{"memory_id_a", m.id_of(one)},
                           {"memory_id_b", m.id_of(two)},
                           {"relation", relation},
                           {"confidence", confidence},
                           {"reasoning", "judged on " + m.name}});
  };
  judge(a, "related", 0.8);
  next_second();
  judge(c, "conflicts_with", 0.7);
  settle({&a, &b, &c}, server);
  for (const Machine* m : {&a, &b, &c})
    EXPECT_EQ(m->rows("SELECT relation || '|' || judgment_status FROM memory_relations"),
              std::vector<std::string>{"conflicts_with|judged"})
        << m->name;
  expect_same({&a, &b, &c});

  b.ok({"delete", "observation", std::to_string(b.id_of(one)), "--hard"});
  b.sync();
  next_second();
  judge(c, "compatible", 0.6);
  settle({&c, &a, &b}, server);
  for (const Machine* m : {&a, &b, &c})
    EXPECT_EQ(m->rows("SELECT relation || '|' || judgment_status FROM memory_relations"),
              std::vector<std::string>{"compatible|orphaned"})
        << m->name;
  expect_same({&a, &b, &c});
}

}  // namespace copy_order_test
}  // namespace velto::cloud::copy_order
