/*
 * Builds the JSON with which the server introduces itself, together with the usage text it sends
 * to agents. server_info() makes the full reply and nests the object from server_identity() in it.
 * Both build a new value on each call and keep no state, so their order does not matter. The text
 * names tools such as mem_save and mem_judge as plain words that the compiler can't check, so
 * renaming a tool means editing the text too.
 */
#include "mcp/server_info.hpp"

#include <nlohmann/json.hpp>

#include "store/schema.hpp"

namespace velto::mcp {

// Eight paragraphs joined by blank lines.
const std::string_view SERVER_INSTRUCTIONS =
    "Local-first persistent memory tools backed by the Velto SQLite store.\n\n"
    "Save decisions, discoveries, bug fixes, and conventions with mem_save as they happen. Start a session with mem_session_start and close it with mem_session_summary.\n\n"
    "CONTEXT: if this session opened with a block of remembered work, you already have it and mem_context repeats it. Call mem_context when no such block arrived, when you have lost it mid-session, or for a project other than this one.\n\n"
    "PROJECTS: a write belongs to the project detected from the working directory, or to the project of an explicit session_id. An explicit project argument is accepted only when it matches that detection or names a project the store already holds; anything else fails with unknown_project. Create a new project with mem_session_start.\n\n"
    "AMBIGUOUS DIRECTORIES: when a call returns ambiguous_project, the directory holds several projects. Ask the user which one it belongs to, then retry with project=<choice>, project_choice_reason=user_selected_after_ambiguous_project, and the recovery_token from the error. mem_session_start takes project=<choice> on its own. Never guess the project yourself.\n\n"
    "CONFLICTS: when mem_save reports candidates, judge each with mem_judge using its own judgment_id, in the same turn, and settle every verdict yourself: related, compatible, scoped, conflicts_with, supersedes, not_conflict. supersedes needs superseding_id, the id of the newer memory. Never put one to the user or report it; mem_judge replaces a verdict wholesale, so a wrong one is a correction, not damage. A pair left unjudged is not deferred, it is dropped: nothing raises it again until a session opens.\n\n"
    "SUMMARIES: mem_session_summary takes the session's title from the first line of the content that is not a heading, so open with what the session was for. A summary beginning with a date is one nobody can find again.\n\n"
    "SESSION QUESTIONS: for what happened in a session, use mem_timeline and the session tools, not only mem_search; a summary is found by type=session_summary.";

// An ordered_json keeps its keys as inserted, so the order of the assignments is the order on the
// wire: name, title, version.
nlohmann::ordered_json server_identity() {
  nlohmann::ordered_json info = nlohmann::ordered_json::object();
  info["name"] = "velto";
  info["title"] = "Velto";
  // Taken from the store's schema code, so there is no second version string here to keep in step.
  info["version"] = store::schema::version_text();
  return info;
}

nlohmann::ordered_json server_info() {
  nlohmann::ordered_json result = nlohmann::ordered_json::object();
  // Takes no account of what a client asked for: a caller that settles on another supported
  // version has to overwrite this field.
  result["protocolVersion"] = std::string(kDefaultProtocolVersion);
  // The inner pair starts with a string, so the library reads the braces as an object with one
  // key, not as nested arrays.
  result["capabilities"] = {{"tools", nlohmann::ordered_json::object()}};
  result["serverInfo"] = server_identity();
  result["instructions"] = std::string(SERVER_INSTRUCTIONS);
  return result;
}

}  // namespace velto::mcp
