#pragma once
// The agent command lines that can judge a pair of memories: which programs, their fixed
// arguments, one run with the prompt on standard input, and the reading of their answers.

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "relations/judge_prompt.hpp"

namespace velto::relations {

enum class AgentRunner { Claude, OpenCode };

// "claude" or "opencode": the program run and the name in most messages.
std::string_view agent_program(AgentRunner runner);

// The name trimmed and lower-cased; anything but claude and opencode is refused before anything
// is started.
std::expected<AgentRunner, JudgeError> parse_agent_runner(std::string_view name);

// Passed as they are, nothing added; the prompt is never an argument.
std::vector<std::string> agent_cli_args(AgentRunner runner);

struct AgentCallLimits {
  std::chrono::seconds time_limit{60};
  // Most bytes kept of each of the program's two output streams.
  std::size_t stream_cap = 8 * 1024 * 1024;
};

// One judge call: the program found in PATH's absolute directories, run without a shell in an
// empty temporary directory, without the secret VELTO_ variables of this environment, the
// prompt written to its standard input. The time limit covers the whole call.
std::expected<AgentVerdict, JudgeError> run_agent_cli(AgentRunner runner, std::string prompt,
                                                      const AgentCallLimits& limits);

// The verdict in a program's standard output: claude's one JSON envelope, or opencode's JSON
// lines whose last non-blank text event is the reply.
std::expected<AgentVerdict, JudgeError> parse_agent_output(AgentRunner runner, std::string_view out);

}  // namespace velto::relations
