/*
 * Exercises the built server without a transport: options become routes and an override,
 * call_tool_route turns arguments into an outcome, and a handler that throws under the lock
 * poisons the store. The fixture's stub bodies stand in for the tools until the last test, which
 * runs the registered ones and inspects the SQLite connection after each call. Poisoning outlasts
 * the call that caused it, so each test builds its own server.
 */
#include "mcp/server.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <string>

#include "mcp/server_fixture.hpp"
#include "mcp/tool_error.hpp"
#include "support/tool_names.hpp"

namespace velto::mcp {
namespace server_test {

using Json = nlohmann::ordered_json;
using testing::ServerFixture;
using testing::ToolProfile;

// Keeps the listing's own order, so comparing with the catalogue checks the sorting as well as the
// membership.
std::vector<std::string> route_names(const MemoryServer& server) {
  std::vector<std::string> names;
  for (const auto& tool : list_router_tools(server.tool_router)) names.push_back(tool["name"]);
  return names;
}

using McpServer = ServerFixture;

TEST_F(McpServer, SelectionPrunesTheRoutesAndListingIsSorted) {
  EXPECT_EQ(route_names(build()), testing::catalogue_tool_names());
  EXPECT_EQ(route_names(build({std::nullopt, "admin"})), testing::catalogue_tool_names(ToolProfile::Admin));
  EXPECT_EQ(route_names(build({std::nullopt, "agent"})), testing::catalogue_tool_names(ToolProfile::Agent));
  // A selection that does not parse never reaches the build in practice; inside it counts as all.
  EXPECT_EQ(route_names(build({std::nullopt, "bogus"})), testing::catalogue_tool_names());
  EXPECT_EQ(find_tool_route(build({std::nullopt, "admin"}), "mem_save"), nullptr);
}

TEST_F(McpServer, ProjectOptionBecomesTheCanonicalOverride) {
  // The option is trimmed and normalised before it is stored, and a blank one counts as no
  // override, not as a project with an empty name.
  EXPECT_EQ(build({"  Alpha  "}).process_override, "alpha");
  EXPECT_EQ(build({"   "}).process_override, std::nullopt);
  EXPECT_EQ(build({}).process_override, std::nullopt);
}

TEST_F(McpServer, ArgumentsAreObjectsOrAbsent) {
  MemoryServer server = build();
  const ToolRoute& stats = *find_tool_route(server, "mem_stats");
  const Json null_value;
  // A null pointer and a JSON null both mean no arguments, and the handler sees an empty object
  // for either. The cast gives both list entries one type, which the braces need.
  for (const Json* absent : {static_cast<const Json*>(nullptr), &null_value}) {
    auto outcome = call_tool_route(server, stats, absent);
    ASSERT_TRUE(std::holds_alternative<ToolResult>(outcome));
    EXPECT_EQ(std::get<ToolResult>(outcome).structured.dump(), R"({"echo":{}})");
  }
  // A tool without a handler still reads its arguments first.
  const ToolRoute& search = *find_tool_route(server, "mem_search");
  const std::vector<std::pair<Json, std::string>> refused = {
      {Json(5), "invalid type: integer `5`, expected struct SearchParams"},
      {Json("x"), "invalid type: string \"x\", expected struct SearchParams"},
      {Json::array(), "invalid type: sequence, expected struct SearchParams"},
      {Json::object(), "missing field `query`"},
  };
  for (const auto& [value, message] : refused) {
    auto outcome = call_tool_route(server, search, &value);
    ASSERT_TRUE(std::holds_alternative<InvalidArguments>(outcome)) << value.dump();
    EXPECT_EQ(std::get<InvalidArguments>(outcome).message, message);
  }
}

TEST_F(McpServer, ToolWithoutHandlerAnswersOneToolError) {
  MemoryServer server = build();
  const Json args = Json::object();
  // The route exists though the stubs give it no body, and empty arguments pass its reader, so the
  // call gets as far as the absent handler.
  auto outcome = call_tool_route(server, *find_tool_route(server, "mem_suggest_topic_key"), &args);
  ASSERT_TRUE(std::holds_alternative<ToolResult>(outcome));
  const ToolResult& r = std::get<ToolResult>(outcome);
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(
      r.structured.dump(),
      R"({"error":{"code":"tool_unavailable","message":"mem_suggest_topic_key is not available in this build yet"}})");
}

TEST_F(McpServer, HandlerThatFailsWhileHoldingTheStorePoisonsIt) {
  MemoryServer server = build();
  const Json args = Json::object();
  // The stub throws while its lock is held; call_tool_route lets the exception through, and the
  // unwinding guard poisons the store.
  EXPECT_THROW(call_tool_route(server, *find_tool_route(server, "mem_doctor"), &args), std::runtime_error);
  // mem_doctor is asked again too: this time it fails to take the lock and returns before its
  // throw. mem_delete likewise answers without its 400 ms sleep.
  for (const char* tool : {"mem_stats", "mem_delete", "mem_doctor"}) {
    auto outcome = call_tool_route(server, *find_tool_route(server, tool), &args);
    ASSERT_TRUE(std::holds_alternative<ToolResult>(outcome));
    const ToolResult& r = std::get<ToolResult>(outcome);
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(r.structured["error"]["code"], "store_unavailable") << tool;
    EXPECT_EQ(r.structured["error"]["message"], std::string(kStoreUnavailableMessage));
  }
  // The routes themselves are untouched.
  EXPECT_EQ(list_router_tools(server.tool_router).size(), tool_catalogue().size());
}

TEST(McpPoisonableMutex, OnlyAnUnwindingHolderPoisons) {
  PoisonableMutex mutex;
  { auto guard = mutex.lock(); }
  EXPECT_FALSE(mutex.poisoned());
  // A guard taken while another exception is already in flight, and released normally, does not poison.
  try {
    // The destructor runs while the thrown 1 is unwinding, so an exception is in flight both when
    // the guard is taken and when it is released. A guard that asked only whether one is in flight
    // at release would poison here.
    struct Cleanup {
      PoisonableMutex& m;
      ~Cleanup() { auto guard = m.lock(); }
    };
    Cleanup cleanup{mutex};
    throw 1;
  } catch (int) {
  }
  EXPECT_FALSE(mutex.poisoned());
  try {
    // Here the exception starts after the guard was taken, so the unwinding itself releases it.
    auto guard = mutex.lock();
    throw 2;
  } catch (int) {
  }
  EXPECT_TRUE(mutex.poisoned());
  EXPECT_FALSE(mutex.lock().has_value());
}

TEST_F(McpServer, LastSavedPromptIsSharedByCopies) {
  MemoryServer server = build();
  MemoryServer copy = server;
  EXPECT_FALSE(read_last_saved_prompt(server));
  // Written through the copy and read through the original, which works only if both reach one
  // shared slot.
  replace_last_saved_prompt(copy, {"prompt-1", rules::ProjectName::normalize("alpha"), "s-1"});
  auto prompt = read_last_saved_prompt(server);
  ASSERT_TRUE(prompt);
  EXPECT_EQ(prompt->sync_id, "prompt-1");
}

// A statement stepped and not reset, or a transaction left open, holds a snapshot for as long as
// the server lives, and no checkpoint can fold the write-ahead log in past it. Each tool, answering
// or refusing, leaves the connection with neither.
TEST_F(McpServer, NoToolLeavesTheConnectionReading) {
  // The registered bodies replace the stubs; app is the project that expected_project names in the
  // calls below.
  MemoryServer server = build(ServerOptions{.project = "app"}, registered_tool_bodies());
  // Order matters: the two saves come first because later calls use ids 1 and 2, the session is
  // started before it is ended, and the delete of 1 comes last. The search with limit 1 has two
  // notes about the ledger to match, so it may stop with rows still unread.
  const std::vector<std::pair<std::string, Json>> calls = {
      {"mem_save", {{"title", "ledger rounding"}, {"content", "the ledger rounds half to even"}, {"type", "decision"}}},
      {"mem_save", {{"title", "ledger rounding drift"}, {"content", "the ledger drifts after import"}}},
      {"mem_search", {{"query", "ledger rounding"}}},
      {"mem_search", {{"query", "ledger"}, {"limit", 1}}},
      {"mem_context", Json::object()},
      {"mem_get_observation", {{"id", 1}}},
      {"mem_get_observation", {{"id", 999}}},
      {"mem_timeline", {{"observation_id", 1}}},
      {"mem_update", {{"id", 1}, {"expected_project", "app"}, {"content", "the ledger rounds to even"}}},
      {"mem_review", {{"action", "list"}}},
      {"mem_suggest_topic_key", {{"title", "ledger rounding"}}},
      {"mem_save_prompt", {{"content", "why does the ledger drift"}}},
      {"mem_session_start", {{"id", "s-1"}}},
      {"mem_session_summary", {{"content", "## Goal\nFix the ledger\n\n## Key Learnings\n- it rounds\n"}}},
      {"mem_session_end", {{"id", "s-1"}}},
      {"mem_capture_passive", {{"content", "## Key Learnings\n- invoices close at midnight UTC\n"}}},
      {"mem_pin", {{"id", 1}, {"expected_project", "app"}}},
      {"mem_unpin", {{"id", 1}, {"expected_project", "app"}}},
      {"mem_compare", {{"memory_id_a", 1}, {"memory_id_b", 2}, {"relation", "related"}}},
      {"mem_judge", {{"judgment_id", "no-such-judgment"}, {"relation", "not_conflict"}}},
      {"mem_consolidate",
       {{"source_ids", {2}}, {"title", "ledger"}, {"content", "one note"}, {"expected_project", "app"}}},
      {"mem_stats", Json::object()},
      {"mem_doctor", Json::object()},
      {"mem_current_project", Json::object()},
      {"mem_merge_projects", {{"from", "old"}, {"to", "app"}}},
      {"mem_delete", {{"id", 1}, {"expected_project", "app"}}},
  };
  // A tool left out of the list would go unchecked; a new tool needs its call here.
  for (const std::string& name : testing::catalogue_tool_names()) {
    EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [&](const auto& call) { return call.first == name; }))
        << name << " has no call in this list";
  }
  for (const auto& [tool, arguments] : calls) {
    const ToolRoute* route = find_tool_route(server, tool);
    ASSERT_NE(route, nullptr) << tool;
    const ToolOutcome outcome = call_tool_route(server, *route, &arguments);
    // These three have to succeed, or the list would check little; the others may refuse, since
    // the connection is checked either way.
    if (tool == "mem_save" || tool == "mem_search" || tool == "mem_context") {
      const auto* result = std::get_if<ToolResult>(&outcome);
      ASSERT_TRUE(result && !result->is_error) << tool << " " << arguments.dump();
    }
    // Taken after the call has returned and let go at the end of each pass, before the next tool
    // needs the store.
    auto use = db_.store().use();
    sqlite3* db = use.db().get();
    EXPECT_FALSE(use.db().in_transaction()) << tool << " " << arguments.dump();
    // Walks the connection's prepared statements, starting from the first when given null. A busy
    // one has been stepped and neither run to its end nor reset; statements kept prepared for
    // reuse pass as long as they were reset.
    for (sqlite3_stmt* stmt = sqlite3_next_stmt(db, nullptr); stmt; stmt = sqlite3_next_stmt(db, stmt))
      EXPECT_FALSE(sqlite3_stmt_busy(stmt))
          << tool << " " << arguments.dump() << " left stepping: " << sqlite3_sql(stmt);
  }
}

}  // namespace server_test
}  // namespace velto::mcp
