#include "mcp/handlers/handlers.hpp"
#include "mcp/server.hpp"

namespace velto::mcp {

// Each handler registers here as {"mem_…", body}, one line per tool. A tool missing from the
// table still reads its arguments and then answers tool_unavailable.
const ToolBodies& registered_tool_bodies() {
  using namespace handlers;
  static const ToolBodies bodies = {
      {"mem_save", tool_body<params::SaveParams>(handle_mem_save)},
      {"mem_suggest_topic_key", tool_body<params::SuggestTopicKeyParams>(handle_mem_suggest_topic_key)},
      {"mem_search", tool_body<params::SearchParams>(handle_mem_search)},
      {"mem_context", tool_body<params::ContextParams>(handle_mem_context)},
      {"mem_session_start", tool_body<params::SessionStartParams>(handle_mem_session_start)},
      {"mem_session_end", tool_body<params::SessionEndParams>(handle_mem_session_end)},
      {"mem_session_summary", tool_body<params::SessionSummaryParams>(handle_mem_session_summary)},
  };
  return bodies;
}

}  // namespace velto::mcp
