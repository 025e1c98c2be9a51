/*
 * Drives handle_mcp_request in process: each fixture test opens sessions on its own server, sends
 * requests through ask, and compares the answer, success or error, as one JSON object. The type is
 * ordered_json, so comparisons of dump() also pin the order of the keys. A session keeps the
 * version that initialize negotiated, so initialize has to come before requests whose answer
 * depends on it, unless the request's own _meta supplies one. The last test needs no server and
 * checks the instruction text and identity alone.
 */
#include "mcp/dispatch.hpp"

#include <gtest/gtest.h>

#include "mcp/server_fixture.hpp"
#include "mcp/server_info.hpp"
#include "support/tool_names.hpp"

namespace velto::mcp {
namespace dispatch_test {

using Json = nlohmann::ordered_json;

// gtest constructs a new fixture object for each TEST_F, so a call that damages the server in one
// test cannot reach another, while sessions within one test share server_.
class McpDispatch : public testing::ServerFixture {
 protected:
  // The tool counts checked below against ToolProfile::Agent rely on the "agent" given here.
  void SetUp() override { server_ = build({std::nullopt, "agent"}); }

  // The answer as {"result": …} or {"error": {code, message[, data]}}.
  Json ask(McpSession& session, std::string_view method, const Json& params = nullptr) {
    // params defaults to JSON null, so a call without params reaches the handler as null and not
    // as an empty object.
    auto answer = handle_mcp_request(session, method, params);
    if (answer) return Json{{"result", *answer}};
    Json error = {{"code", answer.error().code}, {"message", answer.error().message}};
    // data is copied only when the error carries it, which lets the exact dumps of plain errors
    // hold just code and message.
    if (answer.error().data) error["data"] = *answer.error().data;
    return Json{{"error", error}};
  }

  // version is Json and not a string so that a test can also send null or a number.
  Json initialize(McpSession& session, const Json& version) {
    return ask(session, "initialize", Json{{"protocolVersion", version}, {"capabilities", Json::object()}});
  }

  // Returns a whole params object holding only the chosen fields; with neither, _meta is still
  // present as an empty object.
  static Json meta(std::optional<std::string> version, bool capabilities) {
    Json m = Json::object();
    if (version) m[kMetaProtocolVersion] = *version;
    if (capabilities) m[kMetaClientCapabilities] = Json::object();
    return Json{{"_meta", m}};
  }

  MemoryServer server_;
};

TEST_F(McpDispatch, InitializeNegotiatesTheVersion) {
  // A listed version is echoed, and everything else, null and numbers included, gets 2025-11-25.
  // "2027-01-01" therefore does not get the newest version, 2026-07-28.
  const std::vector<std::pair<Json, std::string>> cases = {
      {"2024-11-05", "2024-11-05"}, {"2025-06-18", "2025-06-18"}, {"2025-11-25", "2025-11-25"},
      {"2026-07-28", "2026-07-28"}, {"2027-01-01", "2025-11-25"}, {"1.0", "2025-11-25"},
      {Json(), "2025-11-25"},       {Json(7), "2025-11-25"},
  };
  for (const auto& [asked, answered] : cases) {
    // A new session per case keeps one negotiated version from influencing the next.
    McpSession session(server_);
    const Json answer = initialize(session, asked);
    EXPECT_EQ(answer["result"]["protocolVersion"], answered) << asked.dump();
    EXPECT_EQ(answer["result"]["capabilities"].dump(), R"({"tools":{}})");
    EXPECT_EQ(answer["result"]["serverInfo"], server_identity());
    EXPECT_EQ(answer["result"]["instructions"], std::string(SERVER_INSTRUCTIONS));
  }
}

TEST_F(McpDispatch, ModeFollowsTheNegotiatedVersion) {
  struct Case {
    Json asked;
    bool modern;
  };
  // A later unknown version is answered 2025-11-25 and spoken as such.
  for (const Case& c : {Case{"2025-11-25", false}, Case{"2027-01-01", false}, Case{"2026-07-28", true}}) {
    McpSession session(server_);
    // The answer is dropped on purpose; only the version it leaves in the session matters here.
    initialize(session, c.asked);
    const Json ping = ask(session, "ping");
    const Json list = ask(session, "tools/list");
    if (c.modern) {
      // -32601 is JSON-RPC's "method not found", and the message is just the method name.
      EXPECT_EQ(ping.dump(), R"({"error":{"code":-32601,"message":"ping"}})");
      EXPECT_EQ(list["result"]["ttlMs"], 300000);
      EXPECT_EQ(list["result"]["cacheScope"], "public");
      EXPECT_EQ(list["result"]["resultType"], "complete");
    } else {
      EXPECT_EQ(ping.dump(), R"({"result":{}})") << c.asked;
      // A size of one means tools is the only member, so none of the three fields checked above
      // appears for older versions.
      EXPECT_EQ(list["result"].size(), 1u) << c.asked;
    }
    EXPECT_EQ(list["result"]["tools"].size(), testing::catalogue_tool_names(testing::ToolProfile::Agent).size());
  }
  // The request's own _meta version has priority over the session's.
  McpSession session(server_);
  // Without the override this session would refuse ping with -32601, so the empty result shows
  // that the _meta version chose the mode.
  initialize(session, "2026-07-28");
  EXPECT_EQ(ask(session, "ping", meta("2025-06-18", false)).dump(), R"({"result":{}})");
}

TEST_F(McpDispatch, MetadataChecks) {
  McpSession session(server_);
  initialize(session, "2025-11-25");
  // "nope" would fail as an unknown tool with -32602; getting -32022 instead shows that the
  // version is checked before the tool is looked up.
  const Json unsupported =
      ask(session, "tools/call", Json{{"name", "nope"}, {"_meta", {{kMetaProtocolVersion, "2099-01-01"}}}});
  EXPECT_EQ(unsupported.dump(),
            R"({"error":{"code":-32022,"message":"Unsupported protocol version","data":{"requested":"2099-01-01",)"
            R"("supported":["2024-11-05","2025-03-26","2025-06-18","2025-11-25","2026-07-28"]}}})");
  EXPECT_EQ(ask(session, "tools/list", meta("2026-07-28", false))["error"]["message"],
            "request _meta is missing or has malformed required fields: io.modelcontextprotocol/clientCapabilities");
  // Discovery requires both fields, and one message lists all that are missing, the version first.
  EXPECT_EQ(ask(session, "server/discover", meta(std::nullopt, false))["error"]["message"],
            "request _meta is missing or has malformed required fields: io.modelcontextprotocol/protocolVersion, "
            "io.modelcontextprotocol/clientCapabilities");
  // Capabilities that are not an object do not read.
  Json bad = meta("2025-06-18", false);
  bad["_meta"][kMetaClientCapabilities] = "all";
  EXPECT_EQ(ask(session, "server/discover", bad)["error"]["code"], -32602);
  // An earlier version, or none, outside discovery is not checked.
  EXPECT_TRUE(ask(session, "tools/list", meta("2025-06-18", false)).contains("result"));

  const Json discover = ask(session, "server/discover", meta("2025-06-18", true))["result"];
  // Iterating an ordered_json follows insertion order, so this comparison pins the sequence of the
  // keys as well as the set.
  std::vector<std::string> keys;
  for (auto it = discover.begin(); it != discover.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"resultType", "supportedVersions", "capabilities", "instructions", "ttlMs",
                                            "cacheScope", "_meta"}));
  EXPECT_EQ(discover["resultType"], "complete");
  EXPECT_EQ(discover["ttlMs"], 0);
  EXPECT_EQ(discover["_meta"]["io.modelcontextprotocol/serverInfo"], server_identity());
  // The answer is the same for either version in the request, so discovery does not depend on the
  // caller's mode.
  EXPECT_EQ(ask(session, "server/discover", meta("2026-07-28", true))["result"], discover);

  // A session opened without initialize needs full metadata on every request.
  McpSession bare(server_);
  bare.mark_opened_without_initialize();
  EXPECT_EQ(ask(bare, "tools/list")["error"]["code"], -32602);
  // Complete metadata is enough even with an older version; the initialized session above was
  // served with a version alone.
  EXPECT_TRUE(ask(bare, "tools/list", meta("2025-11-25", true)).contains("result"));
}

TEST_F(McpDispatch, FixedAnswersAndUnknownMethods) {
  McpSession session(server_);
  initialize(session, "2025-11-25");
  // These list methods answer with empty collections and not -32601, although initialize
  // advertises only tools.
  EXPECT_EQ(ask(session, "completion/complete").dump(), R"({"result":{"completion":{"values":[]}}})");
  EXPECT_EQ(ask(session, "prompts/list").dump(), R"({"result":{"prompts":[]}})");
  // A cursor that was never handed out is not an error; the answer is the same empty list.
  EXPECT_EQ(ask(session, "resources/list", Json{{"cursor", "x"}}).dump(), R"({"result":{"resources":[]}})");
  EXPECT_EQ(ask(session, "resources/templates/list").dump(), R"({"result":{"resourceTemplates":[]}})");
  for (const char* method :
       {"logging/setLevel", "prompts/get", "resources/read", "resources/subscribe", "resources/unsubscribe",
        "subscriptions/listen", "tasks/get", "tasks/update", "tasks/cancel", "foo/bar"})
    EXPECT_EQ(ask(session, method), (Json{{"error", {{"code", -32601}, {"message", method}}}}));
}

TEST_F(McpDispatch, ToolCalls) {
  McpSession session(server_);
  initialize(session, "2025-11-25");
  // mem_delete works through `velto mcp` in the administration tests but is unknown to this
  // server, and MEM_SAVE shows that names are matched with their case.
  for (const char* name : {"mem_delete", "MEM_SAVE", "nope"})
    EXPECT_EQ(ask(session, "tools/call", Json{{"name", name}}).dump(),
              R"({"error":{"code":-32602,"message":"tool not found"}})");
  EXPECT_EQ(ask(session, "tools/call").dump(), R"({"error":{"code":-32602,"message":"tool not found"}})");

  // Once the tool is found, bad arguments come back as a result with isError, not as a JSON-RPC
  // error.
  EXPECT_EQ(ask(session, "tools/call", Json{{"name", "mem_save"}, {"arguments", 5}}).dump(),
            R"({"result":{"content":[{"type":"text","text":"failed to deserialize parameters: invalid type: )"
            R"(integer `5`, expected struct SaveParams"}],"isError":true}})");
  // Null arguments are read as having no fields, so the complaint is about the missing title and
  // not about the type.
  EXPECT_EQ(
      ask(session, "tools/call", Json{{"name", "mem_save"}, {"arguments", nullptr}})["result"]["content"][0]["text"],
      "failed to deserialize parameters: missing field `title`");
  const Json unavailable =
      ask(session, "tools/call", Json{{"name", "mem_current_project"}, {"arguments", nullptr}})["result"];
  EXPECT_EQ(unavailable["isError"], true);
  EXPECT_EQ(unavailable["structuredContent"]["error"]["code"], "tool_unavailable");

  // A handler that fails midway answers an internal error; the store is unavailable from then on.
  EXPECT_EQ(ask(session, "tools/call", Json{{"name", "mem_doctor"}}).dump(),
            R"({"error":{"code":-32603,"message":"the tool call did not finish"}})");
  EXPECT_EQ(
      ask(session, "tools/call", Json{{"name", "mem_current_project"}})["result"]["structuredContent"]["error"]["code"],
      "tool_unavailable");
  McpSession modern(server_);
  initialize(modern, "2026-07-28");
  // meta() builds complete params, so only its _meta member is taken out and placed beside name
  // and arguments.
  const Json after = ask(
      modern, "tools/call",
      Json{
          {"name", "mem_save"}, {"arguments", Json::object()}, {"_meta", meta("2026-07-28", true)["_meta"]}})["result"];
  EXPECT_EQ(after["resultType"], "complete");
  // The catalogue is still listed in full after the failed tool call.
  EXPECT_EQ(ask(session, "tools/list")["result"]["tools"].size(),
            testing::catalogue_tool_names(testing::ToolProfile::Agent).size());
}

TEST(McpServerInfo, InstructionsAndIdentity) {
  EXPECT_EQ(SERVER_INSTRUCTIONS.size(), 2040u);
  std::size_t separators = 0;
  // Stepping by two moves past the pair just found, so no newline is counted in two separators.
  for (std::size_t at = SERVER_INSTRUCTIONS.find("\n\n"); at != std::string_view::npos;
       at = SERVER_INSTRUCTIONS.find("\n\n", at + 2))
    ++separators;
  EXPECT_EQ(separators, 7u);
  // Seven separators of two newlines make 14, so equality here means that the text has no single
  // line breaks. An edit to the text has to keep the size and both counts in step.
  EXPECT_EQ(std::count(SERVER_INSTRUCTIONS.begin(), SERVER_INSTRUCTIONS.end(), '\n'), 14);
  const Json info = server_info();
  EXPECT_EQ(info["protocolVersion"], "2025-11-25");
  EXPECT_EQ(info["serverInfo"]["name"], "velto");
  EXPECT_EQ(info["serverInfo"]["title"], "Velto");
  EXPECT_EQ(info["serverInfo"].size(), 3u);
}

}  // namespace dispatch_test
}  // namespace velto::mcp
