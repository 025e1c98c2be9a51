#include "cli/commands.hpp"

#include <type_traits>

#include "cli/grammar.hpp"

namespace velto::cli {

namespace {

// Adds the word of each nested command chosen under `record`, down to the command itself.
template <class Record>
void add_nested_words(std::string& path, const Record& record) {
  if constexpr (requires { std::remove_cvref_t<decltype(record.command)>::kWords; }) {
    path += ' ';
    path += std::remove_cvref_t<decltype(record.command)>::kWords[record.command.command.index()];
    std::visit([&path](const auto& nested) { add_nested_words(path, nested); }, record.command.command);
  }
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

std::string_view command_word(std::size_t k) { return k < kCommandCount ? kCommandWords[k] : ""; }

std::string command_path(const Commands& command) {
  std::string path(command_word(command.index()));
  std::visit([&path](const auto& c) { add_nested_words(path, c); }, command);
  return path;
}

}  // namespace velto::cli
