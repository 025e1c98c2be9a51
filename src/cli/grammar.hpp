#pragma once
// The command-line definition, built from the declarations of the commands (declarations.hpp): it
// drives the parser, the help output and the error wording alike, so none of them can drift from
// the others or from the records.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/commands.hpp"

namespace velto::cli {

enum class ArgKind { Positional, Option, Flag };

// The name the typed reading uses for a value type in its mismatch message.
std::string_view value_type_name(ValueType type);

struct PossibleValue {
  std::string_view word;
  std::string_view help;  // empty: none
};

// The words of a value list in order; empty for the types that are not lists.
const std::vector<PossibleValue>& possible_values(ValueType type);

struct ArgDecl {
  std::string id;
  ArgKind kind = ArgKind::Option;
  ValueType type = ValueType::Text;
  std::string long_name;   // options and flags: typed as "--" + long_name
  std::string value_name;  // shown as <VALUE_NAME>
  bool required = false;
  bool multiple = false;  // a positional taking every remaining word, or a repeatable option
  std::optional<std::string> default_text;
  std::string env;                       // name of the environment fallback; empty: none
  std::optional<std::string> env_value;  // read when the definition is built; empty values count as unset
  bool hide_env_value = false;
  std::vector<std::string> conflicts;  // ids, both ways
  std::string help;                    // one line, no final period
  std::string long_help_extra;         // the paragraphs `--help` adds after the help and its period
};

struct CommandDecl {
  std::string name;
  std::string about;
  std::string long_about_extra;  // the paragraphs `--help` adds after the about and its period
  bool requires_subcommand = false;
  std::vector<ArgDecl> args;
  std::vector<CommandDecl> subcommands;
  bool is_root = false;
  std::string version;  // root only

  const ArgDecl* find_arg(std::string_view id) const;
  const ArgDecl* find_long(std::string_view long_name) const;
  const CommandDecl* find_subcommand(std::string_view name) const;
};

// Looks a variable up; an absent result means unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment.
std::optional<std::string> process_env(std::string_view name);

// Builds a fresh, complete definition of the command line. Environment fallbacks are read now;
// the computed default texts and the version text are produced once per process.
CommandDecl cli_command(const EnvLookup& env = process_env);

// The root with only the top-level command typed as `word` (none when no command has that word).
// A parse that this definition accepts is the parse the complete one gives; any
// other outcome but the version output needs the complete definition to be worded.
CommandDecl cli_command_for(std::string_view word, const EnvLookup& env = process_env);

// The two global options, accepted at every depth and filling the same fields wherever they stand.
const std::vector<ArgDecl>& global_args();

}  // namespace velto::cli
