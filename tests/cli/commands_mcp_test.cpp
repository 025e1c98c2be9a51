// `velto mcp` as an agent starts it: the real binary on pipes, spoken to in raw JSON-RPC lines
// and through the official MCP SDK client.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "hooks/spool.hpp"
#include "platform/process.hpp"
#include "search/store_open.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"
#include "support/cli_sandbox.hpp"
#include "support/git_repo.hpp"
#include "support/mcp_child.hpp"
#include "support/model_fixture.hpp"

namespace velto::cli {
namespace {

using Json = nlohmann::ordered_json;
using testing::CliSandbox;
using testing::RunOptions;

const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":"init","method":"initialize","params":{"protocolVersion":"2025-06-18",)"
    R"("capabilities":{},"clientInfo":{"name":"raw","version":"1"}}})";

std::string lines(const std::vector<std::string>& messages) {
  std::string text;
  for (const auto& m : messages) text += m + "\n";
  return text;
}

// Every stdout line is one JSON-RPC answer; keyed by the id's JSON text ("null" for id null).
std::multimap<std::string, Json> answers(const testing::VeltoRun& run) {
  std::multimap<std::string, Json> out;
  std::istringstream in(run.out);
  for (std::string line; std::getline(in, line);) {
    Json answer = Json::parse(line);  // throws, failing the test, on anything that is not JSON
    EXPECT_EQ(answer["jsonrpc"], "2.0");
    out.emplace(answer["id"].dump(), std::move(answer));
  }
  return out;
}

Json only(const std::multimap<std::string, Json>& all, const std::string& id) {
  EXPECT_EQ(all.count(id), 1u) << id;
  auto it = all.find(id);
  return it == all.end() ? Json() : it->second;
}

TEST(McpCommand, RawSessionOverStandardInputAndOutput) {
  CliSandbox box;
  const auto run = box.run(
      {"mcp"},
      RunOptions{.stdin_text = lines({
                     R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
                     "",
                     kInitialize,
                     R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                     R"({"jsonrpc":"2.0","id":2,"method":"ping"})",
                     R"({"jsonrpc":"2.0","id":3,"method":"prompts/get"})",
                     "this is not json",
                     R"([{"jsonrpc":"2.0","id":4,"method":"ping"}])",
                     R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"mem_Save"}})",
                     R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"mem_save","arguments":7}})",
                     R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})",
                     R"({"jsonrpc":"2.0","id":8,"result":{}})",
                     R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"mem_stats","arguments":null}})",
                 })});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto all = answers(run);
  EXPECT_EQ(all.size(), 10u) << run.out;
  EXPECT_EQ(only(all, "1")["result"].dump(), "{}");
  const Json init = only(all, "\"init\"")["result"];
  EXPECT_EQ(init["protocolVersion"], "2025-06-18");
  EXPECT_EQ(init["capabilities"].dump(), R"({"tools":{}})");
  EXPECT_EQ(init["serverInfo"]["name"], "velto");
  EXPECT_EQ(only(all, "2")["result"].dump(), "{}");
  EXPECT_EQ(only(all, "3")["error"].dump(), R"({"code":-32601,"message":"prompts/get"})");
  // The line that is not JSON and the batch each get their answer with id null.
  ASSERT_EQ(all.count("null"), 2u);
  std::set<int> codes;
  for (auto [it, end] = all.equal_range("null"); it != end; ++it) codes.insert(it->second["error"]["code"].get<int>());
  EXPECT_EQ(codes, (std::set<int>{-32700, -32600}));
  EXPECT_EQ(only(all, "5")["error"].dump(), R"({"code":-32602,"message":"tool not found"})");
  EXPECT_EQ(only(all, "6")["result"].dump(),
            R"({"content":[{"type":"text","text":"failed to deserialize parameters: invalid type: integer `7`, )"
            R"(expected struct SaveParams"}],"isError":true})");
  EXPECT_EQ(only(all, "7")["result"]["tools"].size(), 23u);
  // The last call was still in flight when input ended; it is answered before the process exits.
  const Json last = only(all, "9")["result"];
  EXPECT_FALSE(last.contains("isError")) << last.dump();
  EXPECT_TRUE(last["structuredContent"].contains("total_sessions")) << last.dump();
}

TEST(McpCommand, NegotiatedVersionDecidesTheMode) {
  CliSandbox box;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2024-11-05", "2024-11-05"}, {"2025-11-25", "2025-11-25"}, {"2027-01-01", "2025-11-25"}};
  for (const auto& [asked, answered] : cases) {
    const auto run = box.run(
        {"mcp"}, RunOptions{.stdin_text = lines(
                                {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":")" +
                                     asked + R"(","capabilities":{}}})",
                                 R"({"jsonrpc":"2.0","id":2,"method":"ping"})",
                                 R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})"})});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto all = answers(run);
    EXPECT_EQ(only(all, "1")["result"]["protocolVersion"], answered);
    EXPECT_EQ(only(all, "2")["result"].dump(), "{}") << asked;
    EXPECT_FALSE(only(all, "3")["result"].contains("ttlMs")) << asked;
  }
  const auto modern = box.run(
      {"mcp"},
      RunOptions{.stdin_text = lines(
                     {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2026-07-28"}})",
                      R"({"jsonrpc":"2.0","id":2,"method":"ping"})"})});
  EXPECT_EQ(only(answers(modern), "2")["error"].dump(), R"({"code":-32601,"message":"ping"})");
}

TEST(McpCommand, SessionMustOpenFirst) {
  CliSandbox box;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "Error: connection closed: initialize request\n"},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
       "\n",
       "Error: connection closed: initialize request\n"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"
       "\n",
       "Error: expect initialized request, but received: request tools/list (id 1)\n"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
       "\n",
       "Error: expect initialized request, but received: notification notifications/initialized\n"},
  };
  for (const auto& [input, error] : cases) {
    const auto run = box.run({"mcp"}, RunOptions{.stdin_text = input});
    EXPECT_EQ(run.status, 1) << input;
    EXPECT_EQ(run.err, error) << input;
    // Only the answer to the ping reaches standard output.
    EXPECT_EQ(run.out, input.find("ping") != std::string::npos ? R"({"jsonrpc":"2.0","id":1,"result":{}})"
                                                                 "\n"
                                                               : "");
  }
  // A request that carries full metadata opens the session without initialize.
  const auto bare = box.run(
      {"mcp"}, RunOptions{.stdin_text = lines({R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"_meta":{)"
                                               R"("io.modelcontextprotocol/protocolVersion":"2025-11-25",)"
                                               R"("io.modelcontextprotocol/clientCapabilities":{}}}})",
                                               R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"})});
  ASSERT_EQ(bare.status, 0) << bare.err;
  const auto all = answers(bare);
  EXPECT_EQ(only(all, "1")["result"]["tools"].size(), 23u);
  EXPECT_EQ(only(all, "2")["error"]["code"], -32602);
}

// The client capabilities of a request's metadata must read as the protocol's record: its members
// of the declared kinds (null as absent), anything it does not declare passing.
TEST(McpCommand, ClientCapabilitiesMustReadAsTheRecord) {
  CliSandbox box;
  const std::pair<std::string, bool> cases[] = {
      {R"({})", true},
      {R"({"roots":{"listChanged":true},"sampling":{},"elicitation":{"form":{}},"someday":5})", true},
      {R"({"roots":null,"experimental":{"x":{}},"tasks":{"requests":{"sampling":{"createMessage":{}}}}})", true},
      {R"({"roots":5})", false},
      {R"({"roots":{"listChanged":"yes"}})", false},
      {R"({"sampling":[]})", false},
      {R"({"experimental":{"x":1}})", false},
      {R"({"extensions":{"vendor/x":"on"}})", false},
      {R"({"elicitation":{"url":true}})", false},
      {R"({"tasks":{"requests":{"elicitation":{"create":1}}}})", false},
  };
  std::vector<std::string> requests{kInitialize};
  int id = 0;
  for (const auto& [capabilities, accepted] : cases) {
    requests.push_back(R"({"jsonrpc":"2.0","id":)" + std::to_string(++id) +
                       R"(,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":)"
                       R"("2026-07-28","io.modelcontextprotocol/clientCapabilities":)" +
                       capabilities + "}}}");
  }
  const auto run = box.run({"mcp"}, RunOptions{.stdin_text = lines(requests)});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto all = answers(run);
  id = 0;
  for (const auto& [capabilities, accepted] : cases) {
    SCOPED_TRACE(capabilities);
    Json answer = only(all, std::to_string(++id));
    if (accepted) {
      EXPECT_EQ(answer["result"]["tools"].size(), 23u) << answer.dump();
    } else {
      EXPECT_EQ(answer["error"].dump(),
                R"({"code":-32602,"message":"request _meta is missing or has malformed required fields: )"
                R"(io.modelcontextprotocol/clientCapabilities"})");
    }
  }
}

std::vector<std::string> listed_tools(const CliSandbox& box, const std::vector<std::string>& args, RunOptions options) {
  options.stdin_text = lines({kInitialize, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"});
  const auto run = box.run(args, options);
  EXPECT_EQ(run.status, 0) << run.err;
  std::vector<std::string> names;
  const Json listing = only(answers(run), "1");
  for (const auto& tool : listing["result"]["tools"]) names.push_back(tool["name"]);
  return names;
}

TEST(McpCommand, ToolProfilesFromTheOptionOrTheEnvironment) {
  CliSandbox box;
  using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;
  EXPECT_EQ(listed_tools(box, {"mcp"}, {}).size(), 23u);
  EXPECT_EQ(listed_tools(box, {"mcp", "--tools", "admin"}, {}),
            (std::vector<std::string>{"mem_delete", "mem_merge_projects", "mem_stats"}));
  EXPECT_EQ(listed_tools(box, {"mcp"}, {.env = Env{{"VELTO_TOOLS", "admin"}}}),
            (std::vector<std::string>{"mem_delete", "mem_merge_projects", "mem_stats"}));
  const auto agent = listed_tools(box, {"mcp", "--tools=agent"}, {});
  EXPECT_EQ(agent.size(), 20u);
  EXPECT_EQ(std::count(agent.begin(), agent.end(), "mem_delete"), 0);
  EXPECT_EQ(listed_tools(box, {"mcp", "--tools", "mem_search, mem_save"}, {}),
            (std::vector<std::string>{"mem_save", "mem_search"}));
  // The option wins over the environment.
  EXPECT_EQ(listed_tools(box, {"mcp", "--tools", "all"}, {.env = Env{{"VELTO_TOOLS", "admin"}}}).size(), 23u);

  const std::string tools =
      "the profiles are agent, admin and all, and the tools are mem_capture_passive, mem_compare, mem_consolidate, "
      "mem_context, mem_current_project, mem_delete, mem_doctor, mem_get_observation, mem_judge, mem_merge_projects, "
      "mem_pin, mem_review, mem_save, mem_save_prompt, mem_search, mem_session_end, mem_session_start, "
      "mem_session_summary, mem_stats, mem_suggest_topic_key, mem_timeline, mem_unpin, mem_update\n";
  const auto bad_option = box.run({"mcp", "--tools", "agent,Admin"}, {.stdin_text = lines({kInitialize})});
  EXPECT_EQ(bad_option.status, 1);
  EXPECT_EQ(bad_option.out, "");
  EXPECT_EQ(bad_option.err, "Error: unknown tool or profile Admin; " + tools);
  const auto bad_env = box.run({"mcp"}, {.env = Env{{"VELTO_TOOLS", "bogus,all"}}, .stdin_text = lines({kInitialize})});
  EXPECT_EQ(bad_env.status, 1);
  EXPECT_EQ(bad_env.out, "");
  EXPECT_EQ(bad_env.err, "Error: unknown tool or profile bogus; " + tools);
}

TEST(McpCommand, InvalidCloudConfigurationStopsBeforeServing) {
  CliSandbox box;
  testing::write_file(box.data() / "cloud.json", "{not json");
  const auto run = box.run({"mcp"}, {.stdin_text = lines({kInitialize})});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(run.err.starts_with("Error: parse " + (box.data() / "cloud.json").string() + "\n")) << run.err;
}

TEST(McpCommand, OfficialSdkClientListsValidatesAndCalls) {
  const auto node = platform::find_program("node");
  if (!node) GTEST_SKIP() << "node is not installed";
  const auto script = testing::source_dir() / "tests" / "mcp" / "sdk_client.mjs";
  ASSERT_TRUE(
      std::filesystem::exists(testing::source_dir() / "tests" / "node_modules" / "@modelcontextprotocol" / "sdk"))
      << "run scripts/setup to install the test clients";
  CliSandbox box;
  const auto run = testing::run_program(*node, {script.string(), testing::velto_binary().string(), box.data().string()},
                                        RunOptions{.env = {{"HOME", box.home().string()}}, .cwd = box.work()});
  ASSERT_EQ(run.status, 0) << run.err;
  const Json report = Json::parse(run.out);
  EXPECT_EQ(report["tools"].size(), 23u);
  EXPECT_EQ(report["schemaErrors"], Json::array()) << report["schemaErrors"].dump();
  EXPECT_EQ(report["serverVersion"]["name"], "velto");
  EXPECT_EQ(report["instructionsBytes"], 2040);
  // Tool results, errors included, passed the SDK's own check against the output schemas.
  for (const char* call : {"stats", "currentProject", "badArguments", "review", "missingObservation"}) {
    EXPECT_FALSE(report["calls"][call].contains("thrown")) << report["calls"][call].dump();
  }
  // mem_stats and mem_current_project answer; the unreadable arguments are a tool error.
  EXPECT_NE(report["calls"]["stats"].value("isError", false), true);
  EXPECT_NE(report["calls"]["currentProject"].value("isError", false), true);
  EXPECT_EQ(report["calls"]["badArguments"]["isError"], true);
  EXPECT_EQ(report["calls"]["unknown"]["code"], -32602);
  EXPECT_EQ(report["calls"]["review"]["structured"]["count"], 0) << report["calls"]["review"].dump();
  EXPECT_EQ(report["calls"]["missingObservation"]["structured"]["error"]["code"], "observation_not_found");
}

std::int64_t count_of(const std::filesystem::path& db, const std::string& sql) {
  auto conn = store::Db::open(db.string(), SQLITE_OPEN_READONLY);
  if (!conn) return -1;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(conn->get(), sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return -1;
  std::int64_t n = -1;
  if (sqlite3_step(stmt) == SQLITE_ROW) n = sqlite3_column_int64(stmt, 0);
  sqlite3_finalize(stmt);
  return n;
}

// A sub-agent's learnings spooled by the hook while another process held the store; `velto mcp`
// stores them before serving, which loads the model, and its worker then gives the memories
// written before the model was installed their vectors.
TEST(McpCommand, StartUpReplaysTheHookSpoolAndTheWorkerFillsTheBacklog) {
  CliSandbox box;
  ASSERT_EQ(box.run({"stats"}).status, 0);
  {
    // Through the store, whose connection carries the functions the index triggers call.
    store::StoreOptions options;
    options.database_path = box.database();
    auto s = search::open_store(options);
    ASSERT_TRUE(s);
    auto use = s->use();
    ASSERT_TRUE(
        use.db().exec("INSERT INTO sessions (id, project, directory, started_at) VALUES ('s1', 'work', '/w', "
                      "'2026-01-01 00:00:00'); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE "
                      "i < 300) INSERT INTO observations (session_id, type, title, content, project, scope) SELECT "
                      "'s1', 'bugfix', 'memory ' || i, 'sqlite table', 'work', 'project' FROM n"));
  }
  const std::string learnings =
      "I looked.\n\n## Key Learnings\n- the ledger rounds half to even\n- invoices close at midnight UTC\n";
  {
    auto holder = store::Db::open(box.database().string(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(holder);
    ASSERT_TRUE(holder->exec("BEGIN IMMEDIATE"));
    const auto hooked =
        box.run({"hook", "subagent-stop"}, RunOptions{.env = {{"PI_CODING_AGENT", "1"}, {"VELTO_HOOK_CLIENT", "pi"}},
                                                      .stdin_text = Json{
                                                          {"session_id", "sub-9"},
                                                          {"cwd", box.work().string()},
                                                          {"last_assistant_message",
                                                           learnings}}.dump()});
    EXPECT_EQ(hooked.status, 0) << hooked.err;
  }
  auto spooled = hooks::list_spool_files(hooks::spool_dir(box.data()));
  ASSERT_TRUE(spooled);
  ASSERT_EQ(spooled->size(), 1u);
  testing::copy_fixture_model(box.data() / "model");

  testing::VeltoChild mcp({"--data-dir", box.data().string(), "mcp"},
                          RunOptions{.env = {{"HOME", box.home().string()}}, .cwd = box.work()});
  mcp.write_stdin(kInitialize + "\n");
  ASSERT_TRUE(mcp.read_stdout_line());
  EXPECT_EQ(count_of(box.database(), "SELECT count(*) FROM observations WHERE session_id = 'sub-9'"), 2);
  const std::string covered = "SELECT count(*) FROM observation_vectors WHERE ordinal = 0";
  testing::eventually([&] { return count_of(box.database(), covered) >= 302; }, testing::kHangGuard,
                      std::chrono::milliseconds(100));
  EXPECT_EQ(count_of(box.database(), covered), 302);
  mcp.close_stdin();
  EXPECT_EQ(mcp.wait(), 0) << mcp.rest_of_stderr();
  auto after = hooks::list_spool_files(hooks::spool_dir(box.data()));
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->empty());
}

// The peak resident memory of a process so far, in KiB, from /proc/<pid>/status.
std::int64_t peak_resident_kib(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6));
  return -1;
}

// A client that sends a line with no end: the line is refused as soon as it passes the cap,
// while it is still coming, and its bytes are read away without being kept; the request after
// its line feed is served.
TEST(McpCommand, AnEndlessLineIsRefusedAndItsBytesAreNotKept) {
  CliSandbox box;
  testing::McpChild mcp(box);
  auto& child = mcp.child();
  const std::int64_t idle = peak_resident_kib(child.pid());
  child.write_stdin(R"({"jsonrpc":"2.0","id":"long","method":"ping","params":{"pad":")");
  const std::string block(1 << 20, 'a');
  for (int i = 0; i < 20; ++i) child.write_stdin(block);
  const auto refused = child.read_stdout_line();
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: the line )"
                      R"(is longer than 8388608 bytes"}})");
  child.write_stdin("\"}}\n");
  EXPECT_EQ(mcp.request("ping", Json::object()).dump(), R"({"jsonrpc":"2.0","id":2,"result":{}})");
  const std::int64_t peak = peak_resident_kib(child.pid());
  ASSERT_GT(idle, 0);
  // At most the cap and a chunk of the line were ever held, never the 20 MiB of it.
  EXPECT_LT(peak - idle, 16 * 1024) << "VmHWM " << idle << " kB before the line, " << peak << " kB after it";
#ifndef __SANITIZE_ADDRESS__
  // The whole process, where no sanitizer's own memory and instrumented code count in.
  EXPECT_LT(peak, 64 * 1024) << "VmHWM " << peak << " kB";
#endif
  EXPECT_EQ(mcp.finish(), 0);
}

}  // namespace
}  // namespace velto::cli
