#pragma once
// What the parser found for one command, and the typed reading of it into `Cli`.

#include <expected>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cli/commands.hpp"
#include "cli/values.hpp"

namespace velto::cli {

struct ArgMatch {
  enum class Source { CommandLine, Environment, Default };
  ValueType type = ValueType::Text;
  std::vector<Value> values;
  Source source = Source::CommandLine;
};

struct Matches {
  std::map<std::string, ArgMatch, std::less<>> args;
  std::string subcommand_name;          // empty: none chosen
  std::unique_ptr<Matches> subcommand;  // set with the name

  void set_subcommand(std::string name) {
    subcommand_name = std::move(name);
    subcommand = std::make_unique<Matches>();
  }
};

// An error of the reading: a kind and its bare message, without the usage-error frame.
struct UsageError {
  enum class Kind { MissingSubcommand, UnrecognizedSubcommand, MissingArgument };
  Kind kind;
  std::string message;
};

// Reads the top-level matches into `Cli`; consumes them.
std::expected<Cli, UsageError> cli_from_arg_matches(Matches&& matches);

}  // namespace velto::cli
