// `velto mcp` as an agent starts it: the real binary on pipes, spoken to in raw JSON-RPC lines
// and through the official MCP SDK client.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <expected>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "hooks/spool.hpp"
#include "mcp/stdio.hpp"
#include "platform/process.hpp"
#include "search/store_open.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"
#include "support/cli_sandbox.hpp"
#include "support/files.hpp"
#include "support/git_repo.hpp"
#include "support/long_log.hpp"
#include "support/mcp_child.hpp"
#include "support/model_fixture.hpp"
#include "support/other_user.hpp"
#include "support/speed_switches.hpp"
#include "support/store_count.hpp"
#include "support/tool_names.hpp"
#include "support/unwritable_store.hpp"

namespace velto::cli {
namespace commands_mcp_test {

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
  EXPECT_EQ(only(all, "7")["result"]["tools"].size(), mcp::tool_catalogue().size());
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
  EXPECT_EQ(only(all, "1")["result"]["tools"].size(), mcp::tool_catalogue().size());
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
      EXPECT_EQ(answer["result"]["tools"].size(), mcp::tool_catalogue().size()) << answer.dump();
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
  using testing::catalogue_tool_names;
  using testing::ToolProfile;
  EXPECT_EQ(listed_tools(box, {"mcp"}, {}), catalogue_tool_names());
  EXPECT_EQ(listed_tools(box, {"mcp", "--tools", "admin"}, {}), catalogue_tool_names(ToolProfile::Admin));
  EXPECT_EQ(listed_tools(box, {"mcp"}, {.env = Env{{"VELTO_TOOLS", "admin"}}}),
            catalogue_tool_names(ToolProfile::Admin));
  const auto agent = listed_tools(box, {"mcp", "--tools=agent"}, {});
  EXPECT_EQ(agent, catalogue_tool_names(ToolProfile::Agent));
  EXPECT_EQ(std::count(agent.begin(), agent.end(), "mem_delete"), 0);
  EXPECT_EQ(listed_tools(box, {"mcp", "--tools", "mem_search, mem_save"}, {}),
            (std::vector<std::string>{"mem_save", "mem_search"}));
  // The option wins over the environment.
  EXPECT_EQ(listed_tools(box, {"mcp", "--tools", "all"}, {.env = Env{{"VELTO_TOOLS", "admin"}}}),
            catalogue_tool_names());

  const std::string tools =
      "the profiles are agent, admin and all, and the tools are " + testing::joined_tool_names() + "\n";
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
  std::filesystem::permissions(box.data(), std::filesystem::perms::owner_all);
  const auto run = box.run({"mcp"}, {.stdin_text = lines({kInitialize})});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(run.err.starts_with("Error: parse " + (box.data() / "cloud.json").string() + "\n")) << run.err;
}

struct SdkClient {
  std::string node;
  std::filesystem::path script;
};

// node and the script that drives the pinned SDK client; the reason when the test cannot run. A
// client not installed is a failure: scripts/setup installs it.
std::expected<SdkClient, std::string> sdk_client() {
  const auto node = platform::find_program("node");
  if (!node) return std::unexpected("node is not installed");
  if (!std::filesystem::exists(testing::source_dir() / "tests" / "node_modules" / "@modelcontextprotocol" / "sdk")) {
    ADD_FAILURE() << "run scripts/setup to install the test clients";
    return std::unexpected("the test clients are not installed");
  }
  return SdkClient{*node, testing::source_dir() / "tests" / "mcp" / "sdk_client.mjs"};
}

TEST(McpCommand, OfficialSdkClientListsValidatesAndCalls) {
  const auto client = sdk_client();
  if (!client) GTEST_SKIP() << client.error();
  CliSandbox box;
  const auto run = testing::run_program(
      client->node, {client->script.string(), testing::velto_binary().string(), box.data().string()},
      RunOptions{.env = {{"HOME", box.home().string()}}, .cwd = box.work()});
  ASSERT_EQ(run.status, 0) << run.err;
  const Json report = Json::parse(run.out);
  EXPECT_EQ(report["tools"].size(), mcp::tool_catalogue().size());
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
  // The lone surrogate was answered under the call's own id and stored as U+FFFD.
  EXPECT_FALSE(report["calls"]["loneSurrogate"].contains("thrown")) << report["calls"]["loneSurrogate"].dump();
  EXPECT_EQ(report["calls"]["loneSurrogate"]["structured"]["observation"]["title"], "deploy notes \xEF\xBF\xBD")
      << report["calls"]["loneSurrogate"].dump();
}

// The words every write on the read-only store answers.
std::string read_only_sentence(const std::filesystem::path& data) {
  return "the store in " + data.string() + " is read-only here, so nothing could be written and nothing was changed";
}

// An agent's sandbox mounts the store read-only, or the store is another user's that this one may
// only read: the SDK client connects, lists the tools, searches and reads the context, and its
// save is refused with the read-only text. Before, `velto mcp` exited 1 before answering
// initialize.
TEST(McpCommand, OnAStoreThatCannotBeWrittenTheSdkClientReadsAndASaveIsRefused) {
  const auto client = sdk_client();
  if (!client) GTEST_SKIP() << client.error();
  for (const std::string way : {"read-only mount", "another user's directory"}) {
    SCOPED_TRACE(way);
    CliSandbox box;
    ASSERT_EQ(box.run({"save", "Frobnicator widget", "the frobnicator keeps its widget"}).status, 0);
    const std::string before = testing::read_file(box.database());
    std::filesystem::path data = box.data();
    std::optional<testing::ReadOnlyView> view;
    std::string program = client->node;
    std::vector<std::string> args = {client->script.string(), testing::velto_binary().string()};
    if (way == "read-only mount") {
      view.emplace(box.data(), box.root() / "view");
      if (!view->ready()) GTEST_SKIP() << view->why_not();
      data = view->path();
    } else {
      if (auto why = testing::OtherUser::why_not({box.root(), testing::velto_binary(), client->script, client->node}))
        GTEST_SKIP() << *why;
      testing::share_read_only(box.root(), box.data());
      std::vector<std::string> launcher = testing::OtherUser::command();
      program = launcher.front();
      launcher.erase(launcher.begin());
      launcher.push_back(client->node);
      args.insert(args.begin(), launcher.begin(), launcher.end());
    }
    args.push_back(data.string());
    const auto run = testing::run_program(
        program, args,
        RunOptions{.env = {{"HOME", box.home().string()}, {"SDK_CALLS", "read-only"}}, .cwd = box.work()});
    ASSERT_EQ(run.status, 0) << run.err;
    const Json report = Json::parse(run.out);
    EXPECT_EQ(report["tools"].size(), mcp::tool_catalogue().size());
    const Json& calls = report["calls"];
    EXPECT_EQ(calls["search"]["isError"], false) << calls["search"].dump();
    ASSERT_EQ(calls["search"]["structured"]["results"].size(), 1u) << calls["search"].dump();
    EXPECT_EQ(calls["search"]["structured"]["results"][0]["title"], "Frobnicator widget");
    EXPECT_EQ(calls["context"]["isError"], false) << calls["context"].dump();
    EXPECT_NE(calls["context"]["text"].get<std::string>().find("Frobnicator widget"), std::string::npos)
        << calls["context"].dump();
    EXPECT_EQ(calls["save"]["isError"], true) << calls["save"].dump();
    EXPECT_EQ(calls["save"]["structured"]["error"]["code"], "store_error");
    EXPECT_EQ(calls["save"]["structured"]["error"]["message"], read_only_sentence(data));
    EXPECT_EQ(testing::read_file(box.database()), before);
  }
}

// Every tool that can write answers the read-only text before it does anything, and every tool
// that only reads answers as usual; none of the workers that write (autosync, the vector
// backfill with its index merge, the log's keeper) is started, though cloud.json asks for
// replication. On the store as it was, the workers run.
TEST(McpCommand, OnAStoreThatCannotBeWrittenEveryWriteIsRefusedAndNoWorkerRuns) {
  CliSandbox box;
  ASSERT_EQ(box.run({"save", "Frobnicator widget", "the frobnicator keeps its widget"}).status, 0);
  ASSERT_EQ(box.run({"cloud", "config", "set", "--server", "http://127.0.0.1:9", "--token", "t", "--project", "work",
                     "--enable"})
                .status,
            0);
  const auto workers = [](int pid) {
    std::vector<std::string> named;
    for (const std::string& name : testing::thread_names(pid))
      if (name.starts_with("velto-")) named.push_back(name);
    return named;
  };
  {
    testing::McpChild mcp(box);
    const std::size_t started = testing::switch_on("VELTO_LOG_KEEPER") ? 3 : 2;
    EXPECT_TRUE(testing::eventually([&] { return workers(mcp.child().pid()).size() == started; }))
        << "the workers never started on the store as it was";
    EXPECT_EQ(mcp.finish(), 0);
  }

  testing::ReadOnlyView view(box.data(), box.root() / "view");
  if (!view.ready()) GTEST_SKIP() << view.why_not();
  const std::map<std::string, Json> writes = {
      {"mem_save", {{"title", "T"}, {"content", "C"}}},
      {"mem_update", {{"id", 1}, {"expected_project", "work"}, {"title", "New"}}},
      {"mem_review", {{"action", "mark_reviewed"}, {"observation_id", 1}, {"expected_project", "work"}}},
      {"mem_delete", {{"id", 1}, {"expected_project", "work"}}},
      {"mem_consolidate", {{"expected_project", "work"}, {"source_ids", {1}}, {"title", "T"}, {"content", "C"}}},
      {"mem_save_prompt", {{"content", "why does it fail"}}},
      {"mem_session_start", {{"id", "new-session"}}},
      {"mem_session_end", {{"id", "manual-save-work"}}},
      {"mem_pin", {{"id", 1}, {"expected_project", "work"}}},
      {"mem_unpin", {{"id", 1}, {"expected_project", "work"}}},
      {"mem_session_summary", {{"content", "## Goal\nship it"}}},
      {"mem_capture_passive", {{"content", "## Key Learnings\n- the widget is kept"}}},
      {"mem_merge_projects", {{"from", "work"}, {"to", "merged"}}},
      {"mem_judge", {{"judgment_id", "rel-1"}, {"relation", "related"}}},
      {"mem_compare", {{"memory_id_a", 1}, {"memory_id_b", 1}, {"relation", "related"}}},
  };
  const std::map<std::string, Json> reads = {
      {"mem_review", {{"action", "list"}}},
      {"mem_suggest_topic_key", {{"title", "Frobnicator widget"}}},
      {"mem_search", {{"query", "frobnicator"}}},
      {"mem_get_observation", {{"id", 1}}},
      {"mem_context", Json::object()},
      {"mem_timeline", {{"observation_id", 1}}},
      {"mem_current_project", Json::object()},
      {"mem_doctor", Json::object()},
      {"mem_stats", Json::object()},
  };
  for (const auto& tool : mcp::tool_catalogue())
    EXPECT_TRUE(writes.contains(std::string(tool.name)) || reads.contains(std::string(tool.name))) << tool.name;

  testing::McpChild mcp(box, {}, {.data_dir = view.path()});
  EXPECT_EQ(workers(mcp.child().pid()), std::vector<std::string>{});
  for (const auto& [tool, arguments] : writes) {
    SCOPED_TRACE(tool);
    const Json answer = mcp.request("tools/call", {{"name", tool}, {"arguments", arguments}});
    EXPECT_EQ(answer["result"]["isError"], true) << answer.dump();
    EXPECT_EQ(answer["result"]["structuredContent"]["error"]["message"], read_only_sentence(view.path()))
        << answer.dump();
  }
  for (const auto& [tool, arguments] : reads) {
    SCOPED_TRACE(tool);
    mcp.call(tool, arguments);
  }
  // Arguments that cannot be read are still said to be so.
  const Json unreadable = mcp.request("tools/call", {{"name", "mem_save"}, {"arguments", {{"title", 5}}}});
  EXPECT_EQ(unreadable["result"]["content"][0]["text"],
            "failed to deserialize parameters: invalid type: integer `5`, expected a string");
  EXPECT_EQ(workers(mcp.child().pid()), std::vector<std::string>{});
  EXPECT_EQ(mcp.finish(), 0);
}

constexpr auto& count_of = testing::count_in;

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

// Another process left the write-ahead log long and folds nothing in itself: the server empties it
// while its client is idle, and everything written is in the database.
TEST(McpCommand, EmptiesAWriteAheadLogOthersLeftLong) {
  CliSandbox box;
  testing::McpChild mcp(box);
  testing::lengthen_log(box.database());
  const bool keeper = testing::switch_on("VELTO_LOG_KEEPER");
  if (keeper) {
    EXPECT_EQ(testing::wait_for_empty_log(box.database()), 0u);
  }
  EXPECT_EQ(testing::ballast_rows(box.database()), testing::kLongLogRows);
  mcp.call("mem_save", {{"title", "after the log was emptied"}, {"content", "the server writes on"}});
  // Without the keeper only SQLite's own checkpoints fold it, and they never empty it.
  if (!keeper) {
    EXPECT_GT(store::log_file_size(box.database()), 0u);
  }
  EXPECT_EQ(mcp.finish(), 0);
}

// The peak resident memory of a process so far, in KiB, from /proc/<pid>/status.
std::int64_t peak_resident_kib(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6));
  return -1;
}

// Once a ping shows the service still answers: the peak resident memory grew by less than
// `extra_kib` over `idle`, and stayed below 64 MiB for the whole process, where no sanitizer's own
// memory and instrumented code count in.
void expect_peak_within(testing::McpChild& mcp, std::int64_t idle, std::int64_t extra_kib) {
  EXPECT_EQ(mcp.request("ping", Json::object()).dump(), R"({"jsonrpc":"2.0","id":2,"result":{}})");
  const std::int64_t peak = peak_resident_kib(mcp.child().pid());
  ASSERT_GT(idle, 0);
  EXPECT_LT(peak - idle, extra_kib) << "VmHWM " << idle << " kB before, " << peak << " kB after";
#ifndef __SANITIZE_ADDRESS__
  EXPECT_LT(peak, 64 * 1024) << "VmHWM " << peak << " kB";
#endif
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
  // At most the cap and a chunk of the line were ever held, never the 20 MiB of it.
  expect_peak_within(mcp, idle, 16 * 1024);
  EXPECT_EQ(mcp.finish(), 0);
}

// Every line of standard output as JSON, in the order written: an object or, for a batch, an array.
std::vector<Json> output_lines(const testing::VeltoRun& run) {
  std::vector<Json> out;
  std::istringstream in(run.out);
  for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
  return out;
}

std::string initialize_as(const std::string& version) {
  return R"({"jsonrpc":"2.0","id":"init","method":"initialize","params":{"protocolVersion":")" + version +
         R"(","capabilities":{},"clientInfo":{"name":"raw","version":"1"}}})";
}

Json invalid_request(const Json& id) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", -32600}, {"message", "Invalid Request"}}}};
}

// 2025-03-26 is the one version whose JSON-RPC has batches: a batch is answered with one array of
// its answers, none for its notifications and responses, and an empty one is one Invalid Request.
// Under every other version a batch is refused whole, as before a version is negotiated.
TEST(McpCommand, BatchesUnderTheOneVersionThatHasThem) {
  CliSandbox box;
  const std::string batch =
      R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","method":"notifications/progress"},)"
      R"({"jsonrpc":"2.0","id":"s","method":"tools/call","params":{"name":"mem_stats"}},{"id":3,"method":"ping"},)"
      R"(5,{"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"nope"}},{"jsonrpc":"2.0","id":8,"result":{}}])";
  const std::string quiet =
      R"([{"jsonrpc":"2.0","method":"notifications/initialized"},{"jsonrpc":"2.0","id":9,"result":{}}])";
  const std::string last = R"({"jsonrpc":"2.0","id":"last","method":"tools/list"})";
  auto session = [&](const std::string& version) {
    const auto run =
        box.run({"mcp"}, RunOptions{.stdin_text = lines({batch, initialize_as(version), batch, "[]", quiet, last})});
    EXPECT_EQ(run.status, 0) << run.err;
    return output_lines(run);
  };

  // The calls of a batch may still run when the lines after it are answered.
  auto out = session("2025-03-26");
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0], invalid_request(nullptr)) << "no version is negotiated before initialize";
  EXPECT_EQ(out[1]["id"], "init");
  std::vector<Json> arrays, refusals;
  for (std::size_t i = 2; i < out.size(); ++i) {
    if (out[i].is_array()) arrays.push_back(out[i]);
    if (out[i].is_object() && out[i]["id"].is_null()) refusals.push_back(out[i]);
    if (out[i].is_object() && out[i]["id"] == "last") {
      EXPECT_EQ(out[i]["result"]["tools"].size(), mcp::tool_catalogue().size());
    }
  }
  EXPECT_EQ(refusals, std::vector<Json>{invalid_request(nullptr)}) << "the empty batch";
  ASSERT_EQ(arrays.size(), 1u);
  const Json& answers = arrays[0];
  ASSERT_EQ(answers.size(), 5u) << answers.dump();
  EXPECT_EQ(answers[0].dump(), R"({"jsonrpc":"2.0","id":1,"result":{}})");
  EXPECT_EQ(answers[1]["id"], "s");
  EXPECT_TRUE(answers[1]["result"]["structuredContent"].contains("total_sessions")) << answers[1].dump();
  EXPECT_EQ(answers[2], invalid_request(3));
  EXPECT_EQ(answers[3], invalid_request(nullptr));
  EXPECT_EQ(answers[4]["error"].dump(), R"({"code":-32602,"message":"tool not found"})");

  for (const std::string version : {"2024-11-05", "2025-06-18", "2025-11-25", "2026-07-28"}) {
    SCOPED_TRACE(version);
    out = session(version);
    ASSERT_EQ(out.size(), 6u);
    EXPECT_EQ(out[1]["id"], "init");
    for (std::size_t i : {0, 2, 3, 4}) EXPECT_EQ(out[i], invalid_request(nullptr)) << i;
    EXPECT_EQ(out[5]["id"], "last");
  }
}

// A message that does not say "jsonrpc": "2.0" is no request of JSON-RPC 2.0, whatever else it
// holds: it is refused with its own id, and nothing it asks for runs.
TEST(McpCommand, ARequestMustSayItIsJsonRpc2) {
  CliSandbox box;
  const auto run = box.run(
      {"mcp"}, RunOptions{.stdin_text = lines({
                              kInitialize,
                              R"({"id":1,"method":"ping"})",
                              R"({"jsonrpc":"1.0","id":2,"method":"ping"})",
                              R"({"jsonrpc":2.0,"id":3,"method":"tools/list"})",
                              R"({"jsonrpc":null,"id":"four","method":"tools/call","params":{"name":"mem_stats"}})",
                              R"({"jsonrpc":"2.0 ","id":5,"method":"ping"})",
                              R"({"method":"notifications/initialized"})",
                              R"({"jsonrpc":"2.0","id":6,"method":"ping"})",
                          })});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto all = answers(run);
  EXPECT_EQ(all.size(), 8u) << run.out;
  for (const std::string id : {"1", "2", "3", "\"four\"", "5", "null"})
    EXPECT_EQ(only(all, id), invalid_request(Json::parse(id))) << id;
  EXPECT_EQ(only(all, "6")["result"].dump(), "{}");
}

// A line is the whole text of one message: anything but white space after its value, a NUL
// included, makes it not JSON, answered with -32700 and id null and never as the request it begins.
TEST(McpCommand, BytesAfterTheMessageMakeTheLineNotJson) {
  using namespace std::string_literals;
  CliSandbox box;
  const auto run = box.run({"mcp"}, RunOptions{.stdin_text = lines({
                                                   kInitialize,
                                                   R"({"jsonrpc":"2.0","id":5,"method":"ping"})" + "\0xyz"s,
                                                   R"({"jsonrpc":"2.0","id":6,"method":"ping"})" + "\0"s,
                                                   R"({"jsonrpc":"2.0","id":7,"method":"ping"} x)",
                                                   R"({"jsonrpc":"2.0","id":8,"method":"ping"}{})",
                                                   R"({"jsonrpc":"2.0","id":9,"method":"ping"} )" + "\t\r"s,
                                               })});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto all = answers(run);
  for (const char* id : {"5", "6", "7", "8"}) EXPECT_EQ(all.count(id), 0u) << id << "\n" << run.out;
  ASSERT_EQ(all.count("null"), 4u) << run.out;
  for (auto [it, end] = all.equal_range("null"); it != end; ++it) EXPECT_EQ(it->second["error"]["code"], -32700);
  EXPECT_EQ(only(all, "9")["result"].dump(), "{}");
}

// A title cut inside an emoji reaches the server as a lone surrogate escape, which standard
// parsers read: the request is answered with its own id and the lone half stored as U+FFFD.
TEST(McpCommand, ALoneSurrogateIsStoredAsReplacementAndAnsweredWithItsId) {
  CliSandbox box;
  testing::McpChild mcp(box);
  auto& child = mcp.child();
  child.write_stdin(R"({"jsonrpc":"2.0","id":"cut","method":"tools/call","params":{"name":"mem_save",)"
                    R"("arguments":{"title":"deploy notes \ud83d","content":"cut \udc00 here"}}})"
                    "\n");
  const auto line = child.read_stdout_line(20000);
  ASSERT_TRUE(line);
  const Json answer = Json::parse(*line);
  EXPECT_EQ(answer["id"], "cut") << *line;
  const Json saved = answer["result"]["structuredContent"];
  EXPECT_EQ(saved["status"], "inserted") << answer.dump();
  EXPECT_EQ(saved["observation"]["title"], "deploy notes \xEF\xBF\xBD");
  const Json got = mcp.call("mem_get_observation", {{"id", saved["observation"]["id"]}});
  EXPECT_EQ(got["observation"]["content"], "cut \xEF\xBF\xBD here");
  EXPECT_EQ(mcp.finish(), 0);
}

// A terminal honouring 8-bit controls acts on U+009B (CSI) as on ESC [: every C1 control in an
// answer leaves as an escape, like the C0 ones and DEL, and reads back as the same text.
TEST(McpCommand, ControlCharactersLeaveTheAnswerEscaped) {
  CliSandbox box;
  testing::McpChild mcp(box);
  auto& child = mcp.child();
  child.write_stdin(
      R"({"jsonrpc":"2.0","id":"c1","method":"tools/call","params":{"name":"mem_save",)"
      R"("arguments":{"title":"red \u009b31m alert\u007f","content":"bell \u0085 and \u009f, \u00a0 kept"}}})"
      "\n");
  const auto line = child.read_stdout_line(20000);
  ASSERT_TRUE(line);
  for (unsigned byte = 0x80; byte <= 0x9F; ++byte)
    EXPECT_EQ(line->find(std::string{'\xC2', static_cast<char>(byte)}), std::string::npos) << byte << ": " << *line;
  EXPECT_EQ(line->find('\x7F'), std::string::npos) << *line;
  EXPECT_NE(line->find(R"(red \\u009b31m alert\\u007f)"), std::string::npos) << *line;
  const Json answer = Json::parse(*line);
  EXPECT_EQ(answer["result"]["structuredContent"]["observation"]["title"],
            "red \xC2\x9B"
            "31m alert\x7F");
  EXPECT_EQ(mcp.finish(), 0);
}

// A line under the cap can hold millions of values, each costing far more memory than its bytes.
// What reading a line costs is bounded by a budget of values and by the depth, counted while it is
// read: past either, the line is refused with its own id, read once more for it alone.
TEST(McpCommand, ALineTooCostlyToReadIsRefusedWithItsId) {
  CliSandbox box;
  RunOptions options;
#ifdef __SANITIZE_ADDRESS__
  // The sanitizer keeps freed blocks back for a while, which would count every line's in the peak.
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  options.env.emplace_back("ASAN_OPTIONS", std::string(sanitizer ? sanitizer : "") + ":quarantine_size_mb=0");
#endif
  testing::McpChild mcp(box, options);
  auto& child = mcp.child();
  const std::int64_t idle = peak_resident_kib(child.pid());
  // A tool call whose arguments hold `count` units, or as many as the cap takes; the id comes last.
  const std::string head = R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"mem_stats","arguments":{"x":[)";
  auto filled = [&](const std::string& unit, const std::string& id, std::size_t count = SIZE_MAX) {
    const std::string tail = R"(]}},"id":)" + id + "}";
    std::string line = head;
    for (std::size_t i = 0; i < count && line.size() + unit.size() + 1 + tail.size() <= mcp::kMaxLineBytes; ++i)
      line.append(unit).append(1, ',');
    line.pop_back();
    return line + tail;
  };
  auto exchange = [&](const std::string& line) {
    child.write_stdin(line + "\n");
    const auto answer = child.read_stdout_line(60000);
    return answer ? Json::parse(*answer) : Json();
  };
  auto refused = [](const Json& id, std::string_view message) {
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", -32600}, {"message", std::string(message)}}}};
  };
  // The line's other values: the three objects and the array around the units, six member names
  // and the values of jsonrpc, method, name and id.
  constexpr std::size_t kFrame = 15;
  EXPECT_EQ(exchange(filled("[]", R"("arrays")")), refused("arrays", mcp::kLineTooManyValues));
  EXPECT_EQ(exchange(filled("0", "2")), refused(2, mcp::kLineTooManyValues));
  EXPECT_EQ(exchange(filled("{}", "3", mcp::kMaxLineValues - kFrame + 1)), refused(3, mcp::kLineTooManyValues));
  // At the budget the line is read, and the tool refuses the member it does not know.
  const Json at_budget = exchange(filled("[]", "4", mcp::kMaxLineValues - kFrame));
  EXPECT_EQ(at_budget["id"], 4) << at_budget.dump().substr(0, 200);
  EXPECT_EQ(at_budget["result"]["isError"], true) << at_budget.dump().substr(0, 200);
  // Too costly and not JSON after all: the parse error, whose id is null.
  std::string cut = filled("0", "5");
  cut.pop_back();
  EXPECT_EQ(exchange(cut)["error"]["code"], -32700);

  auto nested = [](const std::string& id, std::size_t depth) {
    return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping","params":{"deep":)" + std::string(depth, '[') +
           std::string(depth, ']') + "}}";
  };
  // The params object is the second level, so 510 arrays inside it reach the 512th.
  EXPECT_EQ(exchange(nested("6", 510)).dump(), R"({"jsonrpc":"2.0","id":6,"result":{}})");
  EXPECT_EQ(exchange(nested(R"("deep")", 511)), refused("deep", mcp::kLineTooDeep));
  EXPECT_EQ(exchange(nested("8", 4000000)), refused(8, mcp::kLineTooDeep));
  // A batch has no one id.
  EXPECT_EQ(exchange("[" + filled("0", "9", mcp::kMaxLineValues) + "]"), refused(nullptr, mcp::kLineTooManyValues));

  // Read unbounded, one of these lines alone took hundreds of MiB.
  expect_peak_within(mcp, idle, 64 * 1024);
  EXPECT_EQ(mcp.finish(), 0);
}

// About 8 MiB of short words: a tool call carrying it stays under the line cap.
std::string words_near_the_cap() {
  std::string text;
  // A line feed now and then, each escaped in two bytes.
  const std::size_t size = mcp::kMaxLineBytes - 8192;
  text.reserve(size);
  for (std::size_t i = 0; text.size() < size; ++i) {
    text.append(i % 7 == 0 ? "parser" : i % 3 == 0 ? "cache" : "ok");
    text += i % 997 == 0 ? '\n' : ' ';
  }
  text.resize(size);
  return text;
}

// Every tool that takes a text, given one near the line cap three times in a row: each call holds
// the text a few times over at most (the line, its parsed value, the tool's own copies), none of
// them kept after it. Before, a headline or a list of learnings read from such a text held a
// vector of every word and a copy per rule, past 130 MiB.
TEST(McpCommand, ATextNearTheLineCapCostsEveryToolAFewCopiesOfIt) {
  const std::string text = words_near_the_cap();
  const std::string learnings = "## Key Learnings\n- " + text.substr(0, text.size() / 2) + "\n- " +
                                text.substr(text.size() / 2, text.size() / 2 - 64) + "\n";
  struct Case {
    std::string tool;
    std::function<Json(const Json& seed)> arguments;
  };
  const std::vector<Case> cases = {
      {"mem_save",
       [&](const Json&) {
         return Json{{"title", "big"}, {"content", text}, {"type", "bugfix"}};
       }},
      {"mem_capture_passive",
       [&](const Json&) {
         return Json{{"content", learnings}};
       }},
      {"mem_suggest_topic_key",
       [&](const Json&) {
         return Json{{"content", text}};
       }},
      {"mem_session_summary",
       [&](const Json&) {
         return Json{{"content", text}};
       }},
      {"mem_save_prompt",
       [&](const Json&) {
         return Json{{"content", text}};
       }},
      {"mem_update",
       [&](const Json& seed) {
         return Json{{"id", seed["observation"]["id"]}, {"content", text}, {"expected_project", seed["project"]}};
       }},
      // A session of its own: the manual-save one the seed went into is never ended.
      {"mem_session_end",
       [&](const Json&) {
         return Json{{"id", "ended-with-a-long-summary"}, {"summary", text}};
       }},
  };
  // Under the sanitizers freed blocks wait in a quarantine, which would count every copy ever made;
  // without it what is counted is what is held at once, shadow memory included.
  constexpr std::int64_t kTextCallExtraKib = 96 * 1024;
  const RunOptions unquarantined{.env = {{"ASAN_OPTIONS", "detect_leaks=1:abort_on_error=0:quarantine_size_mb=0"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    CliSandbox box;
    testing::McpChild mcp(box, unquarantined);
    Json seed = mcp.call("mem_save", {{"title", "seed"}, {"content", "a small first memory"}});
    if (c.tool == "mem_session_end") mcp.call("mem_session_start", {{"id", "ended-with-a-long-summary"}});
    const std::int64_t idle = peak_resident_kib(mcp.child().pid());
    for (int i = 0; i < 3; ++i) {
      const Json answer = mcp.request("tools/call", {{"name", c.tool}, {"arguments", c.arguments(seed)}});
      ASSERT_TRUE(answer.contains("result")) << answer.dump().substr(0, 300);
      ASSERT_FALSE(answer["result"].value("isError", false)) << answer.dump().substr(0, 300);
    }
    EXPECT_EQ(mcp.request("ping", Json::object())["result"], Json::object());
    const std::int64_t peak = peak_resident_kib(mcp.child().pid());
    EXPECT_LT(peak - idle, kTextCallExtraKib) << "VmHWM " << idle << " kB before, " << peak << " kB after";
#ifndef __SANITIZE_ADDRESS__
    EXPECT_LT(peak, 64 * 1024) << "VmHWM " << peak << " kB";
#endif
    EXPECT_EQ(mcp.finish(), 0);
  }
}

}  // namespace commands_mcp_test
}  // namespace velto::cli
