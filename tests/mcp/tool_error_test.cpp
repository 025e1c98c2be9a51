/*
 * Checks the bodies that tools return when they fail: which code and message each failure gets,
 * which extra members stand beside the error, and in what order. Each test builds an input, such
 * as a store error or a project detection, turns it into a ToolResult, and in most cases passes
 * that to expect_well_formed before comparing exact values. That helper holds the shape common to
 * these results, so the tests add only what differs. Member order counts throughout, because Json
 * is the ordered variant and dump() writes members as they were inserted. The SQLite errors are
 * made by hand, without a database.
 */
#include "mcp/tool_error.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "project/detection.hpp"
#include "store/error.hpp"

namespace velto::mcp {
namespace tool_error_test {

using Json = nlohmann::ordered_json;

// Returns the member names in insertion order, so comparing with a vector checks order as well as
// presence.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

// The text item is the body as compact JSON, the body starts with error{code,message}.
void expect_well_formed(const ToolResult& result) {
  // A failed ASSERT leaves only this helper, not the test that called it, so the caller's own
  // checks still run.
  ASSERT_TRUE(result.is_error);
  const Json wire = call_tool_result_json(result);
  EXPECT_EQ(keys(wire), (std::vector<std::string>{"content", "structuredContent", "isError"}));
  ASSERT_EQ(wire["content"].size(), 1u);
  const std::string text = wire["content"][0]["text"];
  EXPECT_EQ(Json::parse(text), wire["structuredContent"]);
  // The parsed comparison above would accept extra whitespace; comparing the strings also holds
  // the text to dump()'s compact form.
  EXPECT_EQ(text, wire["structuredContent"].dump());
  EXPECT_EQ(keys(result.structured).front(), "error");
  EXPECT_EQ(keys(result.structured["error"]), (std::vector<std::string>{"code", "message"}));
}

store::StoreError sqlite_error(int code, std::string message) {
  store::SqliteError e;
  e.code = code;
  e.message = std::move(message);
  return store::StoreError::database(std::move(e));
}

TEST(McpToolError, StoreErrorsMapToTheirCodesAndMessages) {
  struct Case {
    store::StoreError error;
    std::string code;
    std::string message;
  };
  // SQLITE_LOCKED | (1 << 8) is 6 + 256 = 262, an extended code whose low byte is still 6, so it
  // must give store_busy just as a primary code does. SQLITE_CONSTRAINT is a database error too,
  // but a retry would not cure it, so it stays store_error without the advice to try again.
  const std::vector<Case> cases = {
      {store::StoreError::session_not_found("abc"), "session_not_found", "session not found: abc"},
      {store::StoreError::invalid_parameter("provide at least one field to update"), "invalid_params",
       "provide at least one field to update"},
      {store::StoreError::empty_search(), "invalid_search", "search query cannot be empty"},
      {store::StoreError::edit_not_found(), "edit_not_found", "find is not in the stored body; nothing was changed"},
      {sqlite_error(SQLITE_BUSY, "database is locked"), "store_busy",
       "another Velto process is writing to the store right now, so this call did nothing and nothing was "
       "half-written: database error: database is locked. Try the same call again."},
      {sqlite_error(SQLITE_LOCKED | (1 << 8), "database table is locked"), "store_busy",
       "another Velto process is writing to the store right now, so this call did nothing and nothing was "
       "half-written: database error: database table is locked. Try the same call again."},
      {sqlite_error(SQLITE_CONSTRAINT, "UNIQUE constraint failed"), "store_error",
       "database error: UNIQUE constraint failed"},
      {store::StoreError::io("No such file"), "store_error", "filesystem error: No such file"},
      {store::StoreError::json("bad"), "store_error", "serialization error: bad"},
  };
  for (const auto& c : cases) {
    const ToolResult r = store_error_result(c.error);
    expect_well_formed(r);
    EXPECT_EQ(r.structured["error"]["code"], c.code);
    EXPECT_EQ(r.structured["error"]["message"], c.message);
    EXPECT_EQ(r.structured.size(), 1u);
  }
}

TEST(McpToolError, FieldsAreSetBesideErrorOnlyFromAnObject) {
  // Inserted b before a, so a result that sorted its members would fail.
  Json fields = Json::object();
  fields["b"] = 1;
  fields["a"] = Json::array({"x"});
  const ToolResult with = tool_error_with_fields("c", "m", fields);
  expect_well_formed(with);
  EXPECT_EQ(keys(with.structured), (std::vector<std::string>{"error", "b", "a"}));
  // A member named like one already present replaces it in place.
  Json again = Json::object();
  again["error"] = "replaced";
  EXPECT_EQ(tool_error_with_fields_static("c", "m", again).structured.dump(), R"({"error":"replaced"})");
  // Null, an array and a number have no member names to add, so the body keeps error alone.
  for (const Json& not_object : {Json(nullptr), Json::array({1, 2}), Json(42)})
    EXPECT_EQ(tool_error_with_fields("c", "m", not_object).structured.dump(),
              R"({"error":{"code":"c","message":"m"}})");
}

TEST(McpToolError, UnknownProjectListsDetectedThenAvailable) {
  const ToolResult r = unknown_project_error("beta", "alpha", {"alpha", "gamma"});
  expect_well_formed(r);
  EXPECT_EQ(r.structured.dump(),
            R"({"error":{"code":"unknown_project","message":"project beta is unknown here; this directory resolves )"
            R"(to alpha. Pass an existing project, or create it with mem_session_start first."},)"
            R"("detected_project":"alpha","available_projects":["alpha","gamma"]})");
}

// One function gives both codes: two candidates make the detection ambiguous, none makes it
// failed.
TEST(McpToolError, AmbiguousOrFailedDetection) {
  project::ProjectDetection two;
  two.path = "/w";
  two.candidates = {"alpha", "beta"};
  const ToolResult ambiguous = ambiguous_project_error(two);
  expect_well_formed(ambiguous);
  EXPECT_EQ(ambiguous.structured["error"]["code"], "ambiguous_project");
  EXPECT_EQ(ambiguous.structured["error"]["message"], "the current directory holds more than one project");
  EXPECT_EQ(keys(ambiguous.structured),
            (std::vector<std::string>{"error", "project_path", "available_projects", "recovery_instructions"}));
  EXPECT_EQ(ambiguous.structured["available_projects"], Json::array({"alpha", "beta"}));

  project::ProjectDetection none;
  none.path = "/x";
  const ToolResult failed = ambiguous_project_error(none);
  expect_well_formed(failed);
  EXPECT_EQ(failed.structured.dump(),
            R"({"error":{"code":"project_detection_failed","message":"cannot determine the current project"},)"
            R"("project_path":"/x","available_projects":[]})");
  // A hint takes the place of the default message.
  none.error_hint = "failed to resolve current directory: gone";
  EXPECT_EQ(ambiguous_project_error(none).structured["error"]["message"], "failed to resolve current directory: gone");
}

}  // namespace tool_error_test
}  // namespace velto::mcp
