/*
 * Asks an agent program for a verdict and digs that verdict out of what the program prints.
 * run_agent_cli builds a request, runs it through platform::run_piped, and hands standard output
 * to parse_agent_output only when the exit status is 0. Each program wraps the model's reply in
 * its own JSON, so there is one reader per program; both pass the reply text to parse_verdict and
 * fill in a model name from the wrapping when the verdict carries none. A failure at any of these
 * stages comes back as a JudgeError, and no state is kept between calls.
 */
#include "relations/agent_cli.hpp"

#include <algorithm>
#include <optional>

#include "platform/piped_run.hpp"
#include "store/error.hpp"
#include "util/escape.hpp"
#include "util/json_reader.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace velto::relations {

namespace {

using util::JsonCursor;
using util::JsonError;
using util::JsonKind;

std::string quoted(std::string_view text) {
  return std::string("\"").append(store::escape_debug_text(text)).append("\"");
}

// The member names of an object whose values are not read.
util::JsonFieldReader object_keys(std::vector<std::string>& keys) {
  // The reader holds a reference to keys, so the vector must outlive it; claude_verdict keeps its
  // own on the stack for the whole read.
  return [&keys](JsonCursor& in, std::string_view field) -> std::expected<void, JsonError> {
    if (in.peek() != JsonKind::Object) return std::unexpected(in.type_error("a map", field));
    (void)in.enter_object("a map", field);
    while (auto key = in.next_key()) {
      keys.emplace_back(*key);
      // The value has to be consumed before the cursor can reach the next name.
      in.skip();
    }
    return {};
  };
}

std::expected<AgentVerdict, JudgeError> claude_verdict(std::string_view out) {
  std::string result;
  std::vector<std::string> models;
  auto read = util::read_record(out, {"struct Envelope"},
                                {util::field("result", result), util::field("modelUsage", object_keys(models))});
  if (!read) {
    return std::unexpected(JudgeError::caused("the Claude CLI returned invalid JSON", read.error().message()));
  }
  auto verdict = parse_verdict(result);
  if (!verdict) return verdict;
  // A model named in the verdict wins. Otherwise the smallest name in byte order is taken, so the
  // choice does not depend on the order of the keys: "b" then "a" gives "a". The empty check keeps
  // min_element's end iterator from being dereferenced.
  if (!verdict->model && !models.empty()) verdict->model = *std::min_element(models.begin(), models.end());
  return verdict;
}

struct OpenCodeEvent {
  std::string type;
  std::optional<std::string> text;   // part.text, when the event has a part
  std::optional<std::string> model;  // metadata.model, when it is a string
};

std::expected<OpenCodeEvent, JsonError> read_event(std::string_view line) {
  OpenCodeEvent e;
  auto part = [&e](JsonCursor& in, std::string_view field) -> std::expected<void, JsonError> {
    // A null part counts as no part, so the event still reads and its model can still be used.
    if (in.peek() == JsonKind::Null) {
      in.skip();
      return {};
    }
    std::string text;
    auto read = util::read_record(in, {"struct Part"}, {util::field("text", text)});
    if (!read) return read;
    e.text = std::move(text);
    (void)field;
    return {};
  };
  auto metadata = [&e](JsonCursor& in, std::string_view field) -> std::expected<void, JsonError> {
    if (in.peek() == JsonKind::Null) {
      in.skip();
      return {};
    }
    if (in.peek() != JsonKind::Object) return std::unexpected(in.type_error("a map", field));
    (void)in.enter_object("a map", field);
    while (auto key = in.next_key()) {
      // A model of another kind is skipped, since an error here would fail the whole event and
      // lose its text with it.
      if (*key == "model" && in.peek() == JsonKind::String) {
        auto model = in.read_string("model");
        if (!model) return std::unexpected(std::move(model.error()));
        e.model = std::move(*model);
      } else {
        in.skip();
      }
    }
    return {};
  };
  auto read =
      util::read_record(line, {"struct Event"},
                        {util::field("type", e.type), util::field("part", part), util::field("metadata", metadata)});
  if (!read) return std::unexpected(std::move(read.error()));
  return e;
}

std::expected<AgentVerdict, JudgeError> opencode_verdict(std::string_view out) {
  // Must outlive the loop: rest and line are views into it.
  const std::string text = util::lossy_utf8(out);
  std::optional<std::string> reply;
  std::optional<std::string> model;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // The last line may have no newline. npos + 1 wraps to 0, so without this test rest would stay
    // the same and the loop would never end.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (util::is_blank(line)) continue;
    // Progress output and other noise between the events does no harm.
    auto event = read_event(line);
    if (!event) continue;
    // Taken from an event of any type, the latest one winning, so the model may come from a
    // different line than the reply.
    if (event->model) model = std::move(event->model);
    // Later text replaces earlier text, but blank text does not: "A", "B", then "  " leaves "B".
    if (event->type == "text" && event->text && !util::is_blank(*event->text)) reply = std::move(event->text);
  }
  if (!reply) return std::unexpected(JudgeError::plain("the OpenCode CLI returned no text event"));
  auto verdict = parse_verdict(*reply);
  if (!verdict) return verdict;
  if (!verdict->model) verdict->model = std::move(model);
  return verdict;
}

}  // namespace

// Anything but Claude is treated as OpenCode here, in agent_cli_args and in parse_agent_output, so
// a new runner needs a branch in all three.
std::string_view agent_program(AgentRunner runner) { return runner == AgentRunner::Claude ? "claude" : "opencode"; }

std::expected<AgentRunner, JudgeError> parse_agent_runner(std::string_view name) {
  const std::string word = util::to_lower(util::trim(name));
  if (word == "claude") return AgentRunner::Claude;
  if (word == "opencode") return AgentRunner::OpenCode;
  return std::unexpected(JudgeError::plain("unknown agent CLI " + quoted(word) + "; use claude or opencode"));
}

// The JSON format flags go with the readers above: claude_verdict expects a single object,
// opencode_verdict one event per line.
std::vector<std::string> agent_cli_args(AgentRunner runner) {
  if (runner == AgentRunner::Claude) return {"-p", "--output-format", "json", "--model", "haiku", "--max-turns", "1"};
  return {"run", "--format", "json", "--pure"};
}

std::expected<AgentVerdict, JudgeError> run_agent_cli(AgentRunner runner, std::string prompt,
                                                      const AgentCallLimits& limits) {
  const std::string program(agent_program(runner));
  platform::PipedRunRequest request;
  request.program = program;
  request.args = agent_cli_args(runner);
  request.input = std::move(prompt);
  request.time_limit = limits.time_limit;
  request.stream_cap = limits.stream_cap;
  // The agent reads memory text that may come from anywhere; it gets no credential of ours.
  request.env_removed = platform::secret_environment_names();
  auto run = platform::run_piped(request);
  if (!run) {
    // Every case has to return, because the code below uses run as a finished result.
    switch (run.error().kind) {
      case platform::PipedRunError::Kind::Start:
        return std::unexpected(JudgeError::caused("start the " + quoted(program) + " CLI", run.error().cause));
      case platform::PipedRunError::Kind::TimedOut:
        return std::unexpected(JudgeError::caused("the " + program + " CLI timed out", run.error().cause));
      case platform::PipedRunError::Kind::Failed:
        return std::unexpected(JudgeError::caused("the " + program + " CLI failed", run.error().cause));
    }
  }
  if (!run->status.exited_with(0)) {
    // A program that says why on standard output alone (claude's "Invalid API key") is heard there.
    std::string said = util::lossy_utf8(run->err);
    // Standard output is used only when the error stream is blank, not added to it.
    if (util::is_blank(said)) said = util::lossy_utf8(run->out);
    // Trimmed before escaping, so a final newline is dropped rather than shown as an escape.
    const std::string err = util::escape_control_characters(util::trim(said));
    return std::unexpected(
        JudgeError::plain("the " + program + " CLI exited with " + run->status.describe() + ": " + err));
  }
  return parse_agent_output(runner, run->out);
}

std::expected<AgentVerdict, JudgeError> parse_agent_output(AgentRunner runner, std::string_view out) {
  if (runner == AgentRunner::Claude) return claude_verdict(out);
  return opencode_verdict(out);
}

}  // namespace velto::relations
