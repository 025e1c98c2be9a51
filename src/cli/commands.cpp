#include "cli/commands.hpp"

#include <array>

#include "cli/grammar.hpp"

namespace velto::cli {

namespace {

constexpr std::array<std::string_view, kCommandCount> kCommandWords = {
    "session-start", "session-end", "save",     "consolidate", "search",          "prompt", "recent",
    "delete",        "projects",    "timeline", "context",     "doctor",          "conflicts", "export",
    "import",        "obsidian-export", "stats", "serve",      "mcp",             "tui",    "hook",
    "setup",         "uninstall",   "cloud",    "current-project", "model",
};

template <class Variant>
std::string_view nested_word(const Variant& v, std::initializer_list<std::string_view> words) {
  return *(words.begin() + v.index());
}

}  // namespace

std::string_view value_word(HookEvent value) {
  return possible_values(ValueType::HookEvent)[static_cast<std::size_t>(value)].word;
}
std::string_view value_word(MatchMode value) {
  return possible_values(ValueType::MatchMode)[static_cast<std::size_t>(value)].word;
}
std::string_view value_word(GraphConfigMode value) {
  return possible_values(ValueType::GraphConfigMode)[static_cast<std::size_t>(value)].word;
}

bool runs_multithreaded(const Commands& command) {
  return std::holds_alternative<Serve>(command) || std::holds_alternative<Mcp>(command) ||
         std::holds_alternative<Tui>(command) || std::holds_alternative<Cloud>(command);
}

std::string_view command_word(std::size_t k) { return k < kCommandWords.size() ? kCommandWords[k] : ""; }

std::string command_path(const Commands& command) {
  std::string path(command_word(command.index()));
  auto add = [&path](std::string_view word) {
    path += ' ';
    path += word;
  };
  if (const auto* c = std::get_if<Delete>(&command)) {
    add(nested_word(c->command.command, {"observation", "session", "prompt", "project"}));
  } else if (const auto* c = std::get_if<Projects>(&command)) {
    add(nested_word(c->command.command, {"list", "consolidate", "prune"}));
  } else if (const auto* c = std::get_if<Conflicts>(&command)) {
    add(nested_word(c->command.command, {"list", "show", "stats", "scan", "deferred"}));
  } else if (const auto* c = std::get_if<Cloud>(&command)) {
    add(nested_word(c->command.command, {"health", "sync", "config", "status", "enroll"}));
    if (const auto* config = std::get_if<CloudCommand::Config>(&c->command.command))
      add(nested_word(config->command.command, {"show", "set", "clear"}));
  } else if (const auto* c = std::get_if<Model>(&command)) {
    add(nested_word(c->command.command, {"install"}));
  }
  return path;
}

}  // namespace velto::cli
