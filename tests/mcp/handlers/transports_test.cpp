// The tool bodies through the real binary: `velto mcp` on pipes and `velto serve` on loopback,
// both on one data directory, so every answer can be compared across the two transports and
// checked against the output schema the catalogue publishes.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>

#include "http/http_client.hpp"
#include "platform/process.hpp"
#include "search/store_open.hpp"
#include "store/rows.hpp"
#include "store/store.hpp"
#include "support/cli_sandbox.hpp"
#include "util/json_reader.hpp"

namespace velto::testing {
namespace transports_test {

using Json = nlohmann::ordered_json;

// The stderr line of `serve` that starts with this text names the bound address, so the
// constructor reads up to it and takes the port from its end.
constexpr std::string_view kListening = "velto serve: listening on http://";

// Owns one sandbox and the two child processes working on its data directory. Members are
// destroyed in reverse order of declaration, so both process handles go before `box_`, whose paths
// the children were started with; keep `box_` declared first.
class Transports {
 public:
  // The order matters: `serve` is started and its port read first, then `mcp` is started and taken
  // through its handshake, then the schemas are fetched. If `serve` ends its stderr without the
  // listening line, the loop stops, `port_` stays 0 and `ready()` reports false.
  Transports() {
    RunOptions options;
    options.cwd = box_.work();
    // HOME points into the sandbox, so neither child looks up per-user files in the home of
    // whoever runs the tests.
    options.env.insert(options.env.begin(), {"HOME", box_.home().string()});
    // Port 0 asks the system for a free port, so several runs on one machine do not compete for a
    // fixed number. The real port is known only from the listening line.
    serve_ = std::make_unique<VeltoChild>(
        std::vector<std::string>{"--data-dir", box_.data().string(), "serve", "--bind", "127.0.0.1:0"}, options);
    while (auto line = serve_->read_stderr_line()) {
      if (line->starts_with(kListening)) {
        port_ = std::stoi(line->substr(line->rfind(':') + 1));
        break;
      }
    }
    mcp_ = std::make_unique<VeltoChild>(std::vector<std::string>{"--data-dir", box_.data().string(), "mcp"}, options);
    // The MCP handshake comes before other requests: `initialize` is sent and its answer awaited,
    // and only then does the client announce that it is initialized.
    request("initialize", {{"protocolVersion", "2025-06-18"},
                           {"capabilities", Json::object()},
                           {"clientInfo", {{"name", "test"}, {"version", "1"}}}});
    // A notification carries no id and gets no answer, so it is written straight to stdin; sending
    // it through `request()` would wait for a reply that does not come.
    mcp_->write_stdin(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                      "\n");
    // Keeps the output schemas exactly as the running server lists them. A tool listed without one
    // is left out here, and `validate_answers()` then fails if a success of that tool was
    // recorded.
    Json listed = request("tools/list", Json::object());
    for (const auto& tool : listed["result"]["tools"])
      if (tool.contains("outputSchema")) schemas_[tool["name"].get<std::string>()] = tool["outputSchema"];
  }
  // The two children are told to stop in their own ways: SIGTERM for the HTTP server, end of input
  // for the stdio one.
  ~Transports() {
    serve_->signal(SIGTERM);
    mcp_->close_stdin();
  }

  // Each test asserts this first, because a constructor cannot use the ASSERT macros to abandon
  // the test itself.
  bool ready() const { return port_ > 0; }
  const CliSandbox& box() const { return box_; }

  // Ids count up from 1, and the constructor uses the first two. `id_` is incremented while the
  // message is built, so the value passed on afterwards is the one in the message.
  Json request(const std::string& method, const Json& params) {
    Json message = {{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", method}, {"params", params}};
    return raw_request(message.dump(), id_);
  }

  // A request line exactly as written; its answer is the one carrying `id`.
  Json raw_request(const std::string& line, const Json& id) {
    mcp_->write_stdin(line + "\n");
    // Lines with another id, or with none, are read and dropped, not kept for later. Calls
    // therefore have to be made one at a time: the answer to an earlier unread request would be
    // lost here.
    while (auto answer_line = mcp_->read_stdout_line()) {
      Json answer = Json::parse(*answer_line);
      if (answer.value("id", Json()) == id) return answer;
    }
    // Reached only when stdout ends. ADD_FAILURE is used because an ASSERT cannot return from a
    // function with a result; the caller gets a null value and the failure is already recorded.
    ADD_FAILURE() << "no answer to " << line;
    return nullptr;
  }

  // The reply to a tool call whose body is sent exactly as written.
  std::pair<int, Json> raw_http(const std::string& tool, const std::string& body) {
    const auto reply = velto::testing::exchange(port_, post("/tools/" + tool, body));
    // With exceptions switched off, a body that is not JSON becomes a discarded value, so the
    // caller can still look at the status instead of the test ending in a throw.
    return {reply.status, Json::parse(reply.body, nullptr, false)};
  }

  // The structured answer over stdio; checks the envelope of a tool result.
  Json stdio(const std::string& tool, const Json& args) {
    // Sends the call through `tools/call` and returns only `structuredContent`, for successes and
    // refusals alike. Tests that need the raw envelope use `request()` instead.
    Json answer = request("tools/call", {{"name", tool}, {"arguments", args}});
    Json& result = answer["result"];
    EXPECT_TRUE(result.is_object()) << answer.dump();
    // A JSON-RPC error has no `result`, and the lookup above then yields null. Returning here
    // keeps the lines below from indexing into it.
    if (!result.is_object()) return nullptr;
    EXPECT_EQ(result["content"].size(), 1u);
    EXPECT_EQ(result["content"][0]["type"], "text");
    // The text block must hold the same JSON as `structuredContent`, since a client may read
    // either one. The text is parsed first, so its spacing does not matter.
    EXPECT_EQ(Json::parse(result["content"][0]["text"].get<std::string>()), result["structuredContent"]);
    const bool error = result.value("isError", false);
    // A missing `isError` counts as false, so the flag and the `error` member have to appear
    // together or not at all.
    EXPECT_EQ(error, result["structuredContent"].contains("error")) << result.dump();
    record(tool, result["structuredContent"]);
    return result["structuredContent"];
  }

  // The reply body over HTTP with its status.
  std::pair<int, Json> http(const std::string& tool, const Json& args) {
    const auto reply = velto::testing::exchange(port_, post("/tools/" + tool, args.dump()));
    Json body = Json::parse(reply.body, nullptr, false);
    // Only a 200 body is kept for schema validation; refusals are compared by the tests
    // themselves.
    if (reply.status == 200) record(tool, body);
    return {reply.status, body};
  }

  // The same call on both transports, which must answer alike; for calls that change nothing
  // (or, done twice, the same thing).
  Json both(const std::string& tool, const Json& args) {
    // Stdio goes first, so the HTTP call sees whatever the first call stored. That is why a save,
    // which answers "inserted" and then "deduplicated", is not sent through here.
    Json over_stdio = stdio(tool, args);
    auto [status, over_http] = http(tool, args);
    // `ordered_json` keeps members in insertion order and compares them in that order, so the two
    // answers must also list their members alike.
    EXPECT_EQ(over_http, over_stdio) << tool << " " << args.dump();
    if (over_stdio.contains("error")) {
      const auto code = over_stdio["error"]["code"].get<std::string>();
      // The two store conditions map to 503, and other refusals to 400. Over stdio there is no
      // status, so the expected one is worked out from the error code.
      EXPECT_EQ(status, code == "store_busy" || code == "store_unavailable" ? 503 : 400);
    } else {
      EXPECT_EQ(status, 200);
    }
    return over_stdio;
  }

  // Every success seen, checked against the tool's published output schema by a draft 2020-12
  // validator.
  void validate_answers() {
    // Builds one case per tool, holding its schema and the answers recorded so far, so a single
    // Python run checks them together. Call it last in a test: answers that come later are not
    // covered.
    Json cases = Json::array();
    for (auto& [tool, answers] : answers_) {
      // Checked before the lookup below, because `operator[]` on the map would add an empty schema
      // for an unknown tool instead of failing.
      ASSERT_TRUE(schemas_.contains(tool)) << tool;
      cases.push_back({{"tool", tool}, {"schema", schemas_[tool]}, {"instances", answers}});
    }
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before Python opens it.
    std::ofstream(box_.root() / "cases.json") << util::json_text(cases);
    const std::string script =
        "import json, sys\n"
        "from jsonschema import Draft202012Validator as V\n"
        "bad = []\n"
        "for c in json.load(open(sys.argv[1])):\n"
        "    for i in c['instances']:\n"
        "        for e in V(c['schema']).iter_errors(i):\n"
        "            bad.append(c['tool'] + ': ' + e.message)\n"
        "print('\\n'.join(bad) if bad else 'valid')\n";
    // With `-c`, Python sees the first argument after the script as `sys.argv[1]`, here the path
    // of the cases file.
    auto child = platform::spawn({.program = "python3", .args = {"-c", script, (box_.root() / "cases.json").string()}});
    ASSERT_TRUE(child) << child.error().message;
    // Output is drained before the wait. A long list of messages could otherwise fill the pipe and
    // leave the child blocked on writing while the test waits for it to exit.
    const std::string said = platform::read_to_end(child->take_stdout().get());
    auto status = child->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(60));
    ASSERT_TRUE(status);
    // Violations are printed in place of "valid", one per line with the tool's name, so a mismatch
    // here shows in the failure text what is wrong.
    EXPECT_EQ(said, "valid\n");
  }

 private:
  // Refusals are skipped, and so is anything that is not an object, such as a body that failed to
  // parse. The first `push_back` turns the new null entry of a tool into an array.
  void record(const std::string& tool, const Json& answer) {
    if (answer.is_object() && !answer.contains("error")) answers_[tool].push_back(answer);
  }

  CliSandbox box_;
  std::unique_ptr<VeltoChild> serve_;
  std::unique_ptr<VeltoChild> mcp_;
  int port_ = 0;
  int id_ = 0;
  std::map<std::string, Json> schemas_;
  std::map<std::string, Json> answers_;
};

// The copy lets the non-const `operator[]` run without changing the caller's answer. On an answer
// with no `error` it adds a null member, on which `value()` throws, so a call that unexpectedly
// succeeded fails the test.
std::string code_of(Json answer) { return answer["error"].value("code", ""); }
std::string message_of(Json answer) { return answer["error"].value("message", ""); }

// Each refusal goes through `both()`, which already requires equal bodies and status 400; the loop
// adds the exact code and message. The context read afterwards shows that no refused call left a
// memory or a session behind.
TEST(McpHandlers, RefusedArgumentsAnswerTheSameErrorOnBothTransportsAndTouchNothing) {
  Transports t;
  ASSERT_TRUE(t.ready());
  struct Case {
    std::string tool;
    Json args;
    std::string code;
    std::string message;
  };
  // Text made only of whitespace counts as missing. Blank `content` is refused even when
  // `observation` holds text, so the second name does not rescue a blank first one. The query of
  // 8193 bytes is one over the limit of 8192.
  const std::vector<Case> cases = {
      {"mem_save",
       {{"title", "t"}},
       "invalid_params",
       "content is required (use content, or observation for compatible clients)"},
      {"mem_save",
       {{"title", "t"}, {"content", "   "}, {"observation", "used only without content"}},
       "invalid_params",
       "content is required (use content, or observation for compatible clients)"},
      {"mem_save",
       {{"title", "  "}, {"content", "body"}},
       "invalid_params",
       "title is required: a memory with no title cannot be found again"},
      {"mem_session_summary", {{"content", " \n\t"}}, "invalid_params", "a session summary needs content"},
      {"mem_suggest_topic_key", Json::object(), "invalid_params",
       "a topic_key can only be suggested from a title or some content"},
      {"mem_suggest_topic_key",
       {{"title", " \t"}, {"content", "\n \n"}},
       "invalid_params",
       "a topic_key can only be suggested from a title or some content"},
      {"mem_search", {{"query", "   "}}, "invalid_search", "search query cannot be empty"},
      {"mem_search",
       {{"query", std::string(8193, 'a')}},
       "query_too_long",
       "search query is 8193 bytes, over the 8192-byte maximum"},
      {"mem_session_end", {{"id", "never-started"}}, "session_not_found", "session not found: never-started"},
      {"mem_session_start", {{"id", "s-empty"}, {"project", "  "}}, "invalid_project", "project name cannot be empty"},
  };
  for (const auto& c : cases) {
    Json answer = t.both(c.tool, c.args);
    EXPECT_EQ(code_of(answer), c.code) << c.tool << " " << c.args.dump();
    EXPECT_EQ(message_of(answer), c.message) << c.tool << " " << c.args.dump();
  }
  // Nothing was written by any of them.
  Json context = t.both("mem_context", Json::object());
  // Called without a project, the context answers for the project of the working directory, which
  // is also where a save without a project would be expected to show up.
  EXPECT_EQ(context["count"], 0);
  EXPECT_TRUE(context["sessions"].empty());

  // Unreadable arguments differ only in their wrapping.
  Json rpc = t.request("tools/call", {{"name", "mem_search"}, {"arguments", {{"query", "x"}, {"bogus", 1}}}});
  // This server reports them as a tool result flagged as an error, carrying the reader's message.
  const std::string prefix = "failed to deserialize parameters: ";
  // `request()` is used here because `stdio()` parses the text block as JSON, and this one is a
  // plain sentence.
  const std::string said = rpc["result"]["content"][0]["text"].get<std::string>();
  // An ASSERT, because the comparison below cuts the prefix off by length and means nothing if the
  // text starts differently.
  ASSERT_TRUE(said.starts_with(prefix)) << rpc.dump();
  const auto [status, body] = t.http("mem_search", {{"query", "x"}, {"bogus", 1}});
  EXPECT_EQ(status, 400);
  EXPECT_EQ(body["error"]["code"], "invalid_request");
  // The reader's own words must be identical on both sides; only the text in front differs. The
  // code is `invalid_request`, unlike the `invalid_params` that the tools give for arguments they
  // could read but not accept.
  EXPECT_EQ(body["error"]["message"].get<std::string>(), "the arguments are not valid: " + said.substr(prefix.size()));
}

// Numbers past what a parameter's type holds and repeated keys are JSON all the same: the request
// is answered with its own id, by the reader's refusal, and HTTP refuses the same arguments alike.
TEST(McpHandlers, WideNumbersAndRepeatedKeysReachTheReaderOnBothTransports) {
  Transports t;
  ASSERT_TRUE(t.ready());
  const std::string prefix = "failed to deserialize parameters: ";
  // 18446744073709551616 is 2^64, one more than a u64 holds, so it is read as a floating point
  // number. 1e400 is beyond the largest double, about 1.8e308, and becomes infinity with its sign
  // kept.
  const std::pair<std::string, std::string> cases[] = {
      {"18446744073709551616", "invalid type: floating point `18446744073709551616.0`, expected u64"},
      {"1e20", "invalid type: floating point `100000000000000000000.0`, expected u64"},
      {"1e400", "invalid type: floating point `inf`, expected u64"},
      {"-1e400", "invalid type: floating point `-inf`, expected u64"},
  };
  // Starts far above the ids that `request()` has handed out, so a hand-written request cannot be
  // mistaken for one of those.
  int id = 1000;
  for (const auto& [limit, refusal] : cases) {
    SCOPED_TRACE(limit);
    // Put together as text, because a `Json` number could not carry 1e400 or the exact digits of
    // the limit through to the server.
    const std::string arguments = R"({"query":"x","limit":)" + limit + "}";
    ++id;
    const Json answer =
        t.raw_request(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                          R"(,"method":"tools/call","params":{"name":"mem_search","arguments":)" + arguments + "}}",
                      id);
    EXPECT_EQ(answer["result"]["isError"], true) << answer.dump();
    EXPECT_EQ(answer["result"]["content"][0]["text"], prefix + refusal) << answer.dump();
    const auto [status, body] = t.raw_http("mem_search", arguments);
    EXPECT_EQ(status, 400);
    EXPECT_EQ(body["error"]["code"], "invalid_request");
    EXPECT_EQ(body["error"]["message"], "the arguments are not valid: " + refusal);
  }

  // A repeated key is read once, with its last value: the id, and the arguments' own members.
  const Json ping = t.raw_request(R"({"jsonrpc":"2.0","id":999,"id":1,"method":"ping"})", 1);
  // Arriving here already shows that the answer carried id 1: `raw_request` skips other ids, so an
  // answer with 999 would not have been returned. The constructor has consumed the earlier answer
  // with id 1.
  EXPECT_EQ(ping["result"], Json::object()) << ping.dump();
  // The first `limit` is text and could not be read as a number. The call is accepted only if the
  // last value, 3, replaces it before types are checked.
  const std::string twice = R"({"query":"x","limit":"ten","limit":3})";
  const Json search = t.raw_request(
      R"({"jsonrpc":"2.0","id":2000,"method":"tools/call","params":{"name":"mem_search","arguments":)" + twice + "}}",
      2000);
  EXPECT_FALSE(search["result"].contains("isError")) << search.dump();
  EXPECT_EQ(t.raw_http("mem_search", twice).first, 200);
}

// One store is carried through the whole test, and later steps count what earlier ones left. By
// the context checks it holds three memories: two about the uploader and one cache note revised in
// place. A save added before them changes those numbers.
TEST(McpHandlers, SaveSearchContextAndSessionsAcrossTransports) {
  Transports t;
  ASSERT_TRUE(t.ready());

  // Sessions: a start is idempotent, so both transports report the same session.
  Json started = t.both("mem_session_start", {{"id", "s1"}, {"project", "demo"}, {"directory", "   "}});
  EXPECT_EQ(started["session"]["id"], "s1");
  EXPECT_EQ(started["session"]["project"], "demo");
  // A directory of blanks counts as not given, and the session gets the working directory of the
  // server, which is the same for both children.
  EXPECT_EQ(started["session"]["directory"], t.box().work().string());
  EXPECT_FALSE(started["session"].contains("ended_at"));
  Json other = t.both("mem_session_start", {{"id", "s1"}, {"project", "another"}});
  // Starting a known session with another project changes nothing: the stored session is returned
  // whole, still under "demo".
  EXPECT_EQ(other, started);

  // A save over stdio, and the same save over HTTP lands on the same memory.
  Json save_args = {{"session_id", "s1"},
                    {"project", "demo"},
                    {"title", "Retry budget for the uploader"},
                    {"content", "The uploader retries five times with exponential backoff."},
                    {"type", "decision"},
                    {"scope", " Team "}};
  Json saved = t.stdio("mem_save", save_args);
  EXPECT_EQ(saved["status"], "inserted");
  EXPECT_EQ(saved["project"], "demo");
  // The project is credited to the session, although the same name was also sent as an argument.
  EXPECT_EQ(saved["project_source"], "session_project");
  EXPECT_EQ(saved["judgment_required"], false);
  EXPECT_FALSE(saved.contains("session_id"));
  // The hint quotes the scope trimmed and in lower case, so " Team " appears as "team".
  EXPECT_EQ(saved["hint"],
            "Scope \"team\" is not one of project, personal, global, so this memory was filed as "
            "project. A read narrowed to the scope you asked for will not return it.");
  const auto [status, again] = t.http("mem_save", save_args);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(again["status"], "deduplicated");
  // Comparing the whole observation includes its id, so the HTTP save must have found the memory
  // stored over stdio rather than made a second one.
  EXPECT_EQ(again["observation"], saved["observation"]);

  // A second memory on the same words becomes a relation candidate with a pending judgment.
  Json related = t.stdio("mem_save", {{"session_id", "s1"},
                                      {"project", "demo"},
                                      {"title", "Uploader retry budget raised"},
                                      {"content", "The uploader now retries eight times with backoff."}});
  EXPECT_EQ(related["status"], "inserted");
  // Whether the search proposes a candidate is left open here. When it does, the `judgment_id` at
  // the top level has to be that of the first candidate.
  if (!related["candidates"].empty()) {
    EXPECT_EQ(related["judgment_required"], true);
    EXPECT_EQ(related["judgment_status"], "pending");
    EXPECT_EQ(related["judgment_id"], related["candidates"][0]["judgment_id"]);
    EXPECT_TRUE(related["candidates"][0]["score"].is_number());
  }

  // A revision by topic key that shrinks the body says so.
  const std::string long_body(600, 'x');
  t.stdio("mem_save", {{"session_id", "s1"},
                       {"project", "demo"},
                       {"title", "Cache layout"},
                       {"content", "cache " + long_body},
                       {"topic_key", "architecture/cache"}});
  Json revised = t.stdio("mem_save", {{"session_id", "s1"},
                                      {"project", "demo"},
                                      {"title", "Cache layout"},
                                      {"content", "short now"},
                                      {"topic_key", "architecture/cache"}});
  EXPECT_EQ(revised["status"], "revised");
  // The replaced body was "cache " plus 600 letters, so 6 + 600 = 606 bytes. The new one, "short
  // now", has 9, well under half, which brings the hint.
  EXPECT_EQ(revised["replaced_bytes"], 606);
  EXPECT_EQ(revised["hint"],
            "This replaced 606 bytes with under half as many. Read the previous version with "
            "mem_get_observation include_history if that was not intended.");

  // Search: the same answer on both transports, results without their own project or scope.
  Json found = t.both("mem_search", {{"query", "uploader retries"}, {"project", "demo"}});
  EXPECT_EQ(found["project"], "demo");
  ASSERT_GE(found["count"].get<int>(), 1);
  EXPECT_EQ(found["count"], found["results"].size());
  // When a search is narrowed to one project, its hits do not repeat the project. The search over
  // all projects below names it in each hit checked, because the envelope there is empty.
  EXPECT_FALSE(found["results"][0].contains("project"));
  EXPECT_FALSE(found["results"][0].contains("scope"));
  EXPECT_FALSE(found["results"][0].contains("sync_id"));
  Json wide = t.both("mem_search", {{"query", "uploader"}, {"project", "ignored"}, {"all_projects", true}});
  // `all_projects` wins over a project named in the same call, so "ignored" has no effect on the
  // results or the envelope.
  EXPECT_EQ(wide["project"], "");
  EXPECT_EQ(wide["project_source"], "all_projects");
  EXPECT_EQ(wide["results"][0]["project"], "demo");
  Json none = t.both("mem_search", {{"query", "uploader"}, {"project", "elsewhere"}});
  EXPECT_EQ(none["count"], 0);
  EXPECT_TRUE(none["hint"].get<std::string>().starts_with("No memory matched those words."));
  // A blank project argument counts as none: the envelope falls back to the detected project.
  Json blank = t.both("mem_search", {{"query", "uploader"}, {"project", "  "}});
  // "work" is the last part of the sandbox's working directory. Nothing was saved under it, so the
  // count is 0 and the hint points to the other projects.
  EXPECT_EQ(blank["project"], "work");
  EXPECT_EQ(blank["project_source"], "dir_basename");
  EXPECT_EQ(blank["count"], 0);
  EXPECT_TRUE(blank["hint"].get<std::string>().starts_with(
      "Nothing in work, which is the project this directory belongs to, but "));

  // Context of the detected project, which holds nothing: the elsewhere note.
  Json empty_here = t.both("mem_context", Json::object());
  EXPECT_EQ(empty_here["project"], "work");
  EXPECT_EQ(empty_here["count"], 0);
  EXPECT_EQ(empty_here["hint"],
            "Nothing in work, which is the project this directory belongs to, but 3 elsewhere - "
            "pass all_projects to search the whole store.");
  Json context = t.both("mem_context", {{"project", "demo"}});
  EXPECT_EQ(context["project_source"], "request");
  // The same three memories the hint above counted as elsewhere. Revising the cache note and
  // saving the first memory twice added none.
  EXPECT_EQ(context["count"], 3);
  EXPECT_EQ(context["observations"].size(), 3u);
  EXPECT_FALSE(context.contains("hint"));
  EXPECT_EQ(context["sessions"].size(), 1u);
  EXPECT_TRUE(context["memory_language"].get<std::string>().starts_with("Write each memory in the language"));

  // Summary: titled by its headline, deduplicated the second time.
  Json summary_args = {{"session_id", "s1"},
                       {"project", "demo"},
                       {"content", "## Session\n2026-01-02\nRaised the uploader retry budget after the outage.\n"}};
  Json summary = t.stdio("mem_session_summary", summary_args);
  EXPECT_EQ(summary["status"], "inserted");
  EXPECT_EQ(summary["observation"]["type"], "session_summary");
  // The "## Session" heading and the bare date are passed over, and the first real sentence
  // becomes the title.
  EXPECT_EQ(summary["observation"]["title"], "Raised the uploader retry budget after the outage.");
  EXPECT_FALSE(summary.contains("hint"));
  EXPECT_TRUE(summary["candidates"].empty());
  const auto [summary_status, summary_again] = t.http("mem_session_summary", summary_args);
  EXPECT_EQ(summary_status, 200);
  EXPECT_EQ(summary_again["status"], "deduplicated");
  EXPECT_EQ(summary_again["observation"]["id"], summary["observation"]["id"]);
  Json headless = t.stdio("mem_session_summary",
                          {{"session_id", "s1"}, {"project", "demo"}, {"content", "## Done\n2026-01-02\nok\n"}});
  // A heading, a date and "ok" give no usable headline, so the title falls back to the project
  // name and the hint says so.
  EXPECT_EQ(headless["observation"]["title"], "Session summary: demo");
  EXPECT_TRUE(headless["hint"].get<std::string>().starts_with("This summary was saved without a headline"));

  // Topic keys: no store, the same answer everywhere.
  Json key = t.both("mem_suggest_topic_key", {{"type", "architecture"}, {"title", "  Cache layout  "}});
  EXPECT_FALSE(key["topic_key"].get<std::string>().empty());

  // Ending: a long summary is previewed, and an oversized one reports its storage cut.
  const std::string summary_text = std::string(401, 's');
  Json ended = t.stdio("mem_session_end", {{"id", "s1"}, {"summary", summary_text}});
  EXPECT_TRUE(ended["session"].contains("ended_at"));
  // 401 bytes is one over what a reply shows whole: 385 bytes are kept and the 15-byte marker
  // brings it to 400. Only the reply is cut, so `storage_truncation` is absent.
  EXPECT_EQ(ended["session"]["summary"], std::string(385, 's') + "... [truncated]");
  EXPECT_EQ(ended["session"]["summary_truncated"], true);
  EXPECT_FALSE(ended.contains("storage_truncation"));
  // Ending a session that has already ended still succeeds and takes the new summary. 50001 bytes
  // is one more than the store keeps.
  const auto [end_status, oversized] = t.http("mem_session_end", {{"id", "s1"}, {"summary", std::string(50001, 'z')}});
  EXPECT_EQ(end_status, 200);
  EXPECT_EQ(oversized["storage_truncation"]["original_bytes"], 50001);
  EXPECT_LE(oversized["storage_truncation"]["stored_bytes"].get<int>(), 50000);
  Json restarted = t.both("mem_session_start", {{"id", "s1"}});
  // Starting an ended session again returns it as it is; it is not reopened.
  EXPECT_TRUE(restarted["session"].contains("ended_at"));

  t.validate_answers();
}

TEST(McpHandlers, ContextFitsItsByteLimit) {
  Transports t;
  ASSERT_TRUE(t.ready());
  t.stdio("mem_session_start", {{"id", "s1"}, {"project", "demo"}});
  // Each body repeats its own letter, 'a' to 'l', so the twelve saves are distinct and none is
  // merged with another as a duplicate.
  for (int i = 0; i < 12; ++i)
    t.stdio("mem_save", {{"session_id", "s1"},
                         {"project", "demo"},
                         {"title", "Memory number " + std::to_string(i)},
                         {"content", std::string(300, static_cast<char>('a' + i))}});
  Json whole = t.both("mem_context", {{"project", "demo"}});
  EXPECT_EQ(whole["count"], 12);
  // Five memories come in full and the other seven as short entries, 5 + 7 = 12, so nothing is
  // reported as omitted.
  EXPECT_EQ(whole["observations"].size(), 5u);
  EXPECT_EQ(whole["also_remembered"].size(), 7u);
  EXPECT_FALSE(whole.contains("memories_omitted"));
  Json fitted = t.both("mem_context", {{"project", "demo"}, {"byte_limit", 1200}});
  // The limit applies to the compact JSON text of the answer. `count` still says 12 afterwards,
  // because it counts the memories found, not those that fitted.
  EXPECT_LE(util::json_text(fitted).size(), 1200u);
  EXPECT_GT(fitted["memories_omitted"].get<int>(), 0);
  EXPECT_EQ(fitted["count"], 12);
  Json none = t.both("mem_context", {{"project", "demo"}, {"limit", 0}});
  // A limit of 0 is accepted and means no memories; it does not fall back to a default.
  EXPECT_EQ(none["count"], 0);
  EXPECT_TRUE(none["observations"].empty());
  t.validate_answers();
}

}  // namespace transports_test
}  // namespace velto::testing

namespace velto::testing {
namespace transports_test {

TEST(McpHandlers, SingleMemoryToolsAnswerAlikeAndWarnWithoutTheGraph) {
  Transports t;
  ASSERT_TRUE(t.ready());
  t.stdio("mem_session_start", {{"id", "s1"}, {"project", "demo"}});
  Json saved = t.stdio("mem_save", {{"session_id", "s1"},
                                    {"project", "demo"},
                                    {"type", "decision"},
                                    {"title", "Retry budget"},
                                    {"content", "Five retries with backoff."}});
  const Json id = saved["observation"]["id"];
  Json updated = t.stdio("mem_update", {{"id", id}, {"expected_project", "demo"}, {"title", "Retry budget v2"}});
  // "Five retries with backoff." is 26 bytes. Changing only the title still reports the size of
  // the body held by the replaced version.
  EXPECT_EQ(updated["replaced_bytes"], 26);
  const auto [status, over_http] =
      t.http("mem_update", {{"id", id}, {"expected_project", "demo"}, {"find", "Five"}, {"replace", "Six"}});
  EXPECT_EQ(status, 200);
  // `find` and `replace` edit the stored body in place, so the rest of the sentence stays as it
  // was.
  EXPECT_EQ(over_http["observation"]["content"], "Six retries with backoff.");

  Json read = t.both("mem_get_observation", {{"id", id}, {"include_history", true}});
  // Two updates, two earlier versions: the one before the new title and the one before the new
  // wording.
  EXPECT_EQ(read["versions"].size(), 2u);
  Json timeline = t.both("mem_timeline", {{"id", id}});
  EXPECT_EQ(timeline["focus"]["id"], id);
  Json queue = t.both("mem_review", {{"action", "list"}, {"project", "demo"}});
  EXPECT_EQ(queue["count"], 0);
  Json refused = t.both("mem_review", {{"action", "mark_reviewed"}, {"id", id}, {"expected_project", "other"}});
  // `expected_project` guards against writing to a memory of another project. The refusal changes
  // nothing, so it can be sent over both transports.
  EXPECT_EQ(code_of(refused), "project_mismatch");
  EXPECT_EQ(code_of(t.both("mem_update", {{"id", id}, {"expected_project", "demo"}})), "invalid_params");

  // With the relation graph unreadable every answer still comes, saying so.
  {
    // Opens the same database file while both children are running, so they meet the missing table
    // on their next read. The block closes this store again before the calls that follow.
    store::StoreOptions options;
    options.database_path = t.box().database();
    auto opened = search::open_store(std::move(options));
    ASSERT_TRUE(opened) << opened.error().debug();
    auto use = opened->use();
    ASSERT_TRUE(store::execute(use.db(), "ALTER TABLE memory_relations RENAME TO memory_relations_away", {}));
  }
  const std::string warning =
      "The relation graph could not be read, so this answer does not say whether any memory in it was superseded "
      "or contradicted. Treat every memory here as unchecked.";
  EXPECT_EQ(t.both("mem_get_observation", {{"id", id}})["hint"], warning);
  EXPECT_EQ(t.both("mem_timeline", {{"id", id}})["hint"], warning);
  Json marked = t.stdio("mem_review", {{"action", "mark_reviewed"}, {"id", id}, {"expected_project", "demo"}});
  // The review mark is still written without the graph, and its answer carries the same warning as
  // the plain reads.
  EXPECT_EQ(marked["hint"], warning);
  t.validate_answers();
}

}  // namespace transports_test
}  // namespace velto::testing
