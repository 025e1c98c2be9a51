/*
 * Ties the name of each tool to the code that runs it, as one constant table. Some entries wrap a
 * handler through tool_body, which is given the parameter type that goes with that handler; the
 * others name a body from the handlers namespace directly. The table only supplies the bodies:
 * nothing is run here.
 */
#include "mcp/handlers/handlers.hpp"
#include "mcp/handlers/handlers_admin.hpp"
#include "mcp/server.hpp"

namespace velto::mcp {

// Each handler registers here as {"mem_…", body}, one line per tool. A tool missing from the
// table still reads its arguments and then answers tool_unavailable.
const ToolBodies& registered_tool_bodies() {
  using namespace handlers;
  // A function-local static: built on the first call, with the language making sure that threads
  // arriving together build it once. Later calls skip the construction. In a wrapped entry the
  // parameter type and the handler must belong together, and the name is the exact string under
  // which the body is registered.
  static const ToolBodies kBodies = {
      {"mem_save", tool_body<params::SaveParams>(handle_mem_save)},
      {"mem_suggest_topic_key", tool_body<params::SuggestTopicKeyParams>(handle_mem_suggest_topic_key)},
      {"mem_search", tool_body<params::SearchParams>(handle_mem_search)},
      {"mem_context", tool_body<params::ContextParams>(handle_mem_context)},
      {"mem_session_start", tool_body<params::SessionStartParams>(handle_mem_session_start)},
      {"mem_session_end", tool_body<params::SessionEndParams>(handle_mem_session_end)},
      {"mem_session_summary", tool_body<params::SessionSummaryParams>(handle_mem_session_summary)},
      {"mem_capture_passive", handlers::mem_capture_passive_body},
      {"mem_current_project", handlers::mem_current_project_body},
      {"mem_delete", handlers::mem_delete_body},
      {"mem_doctor", handlers::mem_doctor_body},
      {"mem_merge_projects", handlers::mem_merge_projects_body},
      {"mem_pin", handlers::mem_pin_body},
      {"mem_save_prompt", handlers::mem_save_prompt_body},
      {"mem_stats", handlers::mem_stats_body},
      {"mem_unpin", handlers::mem_unpin_body},
      {"mem_review", tool_body<params::ReviewParams>(handle_mem_review)},
      {"mem_timeline", tool_body<params::TimelineParams>(handle_mem_timeline)},
      {"mem_update", tool_body<params::UpdateParams>(handle_mem_update)},
      {"mem_get_observation", tool_body<params::GetObservationParams>(handle_mem_get_observation)},
      {"mem_consolidate", tool_body<params::ConsolidateParams>(handle_mem_consolidate)},
      {"mem_judge", tool_body<params::JudgeParams>(handle_mem_judge)},
      {"mem_compare", tool_body<params::CompareParams>(handle_mem_compare)},
  };
  // Returned by reference to const, so callers share this one table and can't add to it at run
  // time.
  return kBodies;
}

}  // namespace velto::mcp
