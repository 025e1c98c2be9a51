#include "cli/commands.hpp"

#include <type_traits>

#include "cli/grammar.hpp"
#include "util/text.hpp"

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

bool runs_multithreaded(const Commands& command) { return command_row(command).multithreaded; }

StoreUse projects_store_use(const Projects& command) {
  return std::holds_alternative<ProjectsCommand::List>(command.command.command) ? StoreUse::Reads : StoreUse::Writes;
}

// A doctor that repairs writes.
StoreUse doctor_store_use(const Doctor& command) { return command.repair ? StoreUse::Writes : StoreUse::Reads; }

StoreUse conflicts_store_use(const Conflicts& command) {
  const auto& sub = command.command.command;
  // A replay of the parked changes writes.
  if (const auto* deferred = std::get_if<ConflictsCommand::Deferred>(&sub))
    return deferred->replay ? StoreUse::Writes : StoreUse::Reads;
  // A scan writes only when it applies its pairs or judges them; its count and its plan only read.
  if (const auto* scan = std::get_if<ConflictsCommand::Scan>(&sub)) {
    const bool judged = scan->semantic && !util::is_blank(*scan->semantic);
    return (judged ? scan->yes : scan->apply) ? StoreUse::Writes : StoreUse::Reads;
  }
  return StoreUse::Reads;
}

// The adoption makes the store itself, before any is opened.
StoreUse import_store_use(const Import& command) { return command.from_ulvrax ? StoreUse::None : StoreUse::Writes; }

PlaceUse import_place_use(const Import& command) {
  return command.from_ulvrax && !command.dry_run ? PlaceUse::Writes : PlaceUse::Reads;
}

// Each of these alone saves a setting.
PlaceUse setup_place_use(const Setup& command) {
  return command.language || command.context ? PlaceUse::Writes : PlaceUse::Reads;
}

StoreUse cloud_store_use(const Cloud& command) {
  const auto& sub = command.command.command;
  if (std::holds_alternative<CloudCommand::Health>(sub) || std::holds_alternative<CloudCommand::Config>(sub))
    return StoreUse::None;
  return std::holds_alternative<CloudCommand::Status>(sub) ? StoreUse::Reads : StoreUse::Writes;
}

PlaceUse cloud_place_use(const Cloud& command) {
  if (const auto* config = std::get_if<CloudCommand::Config>(&command.command.command))
    return std::holds_alternative<CloudConfigCommand::Show>(config->command.command) ? PlaceUse::Reads
                                                                                     : PlaceUse::Writes;
  return PlaceUse::Reads;
}

std::string_view command_word(std::size_t k) { return k < kCommandCount ? kCommandWords[k] : ""; }

std::string command_path(const Commands& command) {
  std::string path(command_word(command.index()));
  std::visit([&path](const auto& c) { add_nested_words(path, c); }, command);
  return path;
}

}  // namespace velto::cli
