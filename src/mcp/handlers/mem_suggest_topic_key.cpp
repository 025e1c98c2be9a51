#include "mcp/handlers/helpers.hpp"
#include "mcp/tool_error.hpp"
#include "rules/topic_key.hpp"
#include "util/text.hpp"

namespace velto::mcp::handlers {

BodyResult<output::SuggestTopicKeyOutput> handle_mem_suggest_topic_key(MemoryServer&,
                                                                       const params::SuggestTopicKeyParams& params) {
  // The trimmed views only decide whether there is anything to derive from; the texts go on as given.
  if (util::is_blank(params.title) && util::is_blank(params.content))
    return std::unexpected(
        tool_error("invalid_params", "a topic_key can only be suggested from a title or some content"));
  return output::SuggestTopicKeyOutput{rules::suggest_topic_key(params.type, params.title, params.content)};
}

}  // namespace velto::mcp::handlers
