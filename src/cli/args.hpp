#pragma once
// The command line from the process's arguments to `Cli`: parsing, help and version output, and
// the usage-error report. Help and version exit 0 on standard output; every usage error exits 2
// on standard error with standard output left empty.

#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "cli/commands.hpp"
#include "cli/grammar.hpp"

namespace velto::cli {

struct UsageError;

// The parser ends the run here: what to print on each stream and the exit status.
struct CliExit {
  int status = 0;
  std::string out;
  std::string err;
  // The version line: the same whichever commands the definition held.
  bool version = false;
};

inline constexpr int kUsageStatus = 2;

using ParseResult = std::variant<Cli, CliExit>;

// `args[0]` is the path the program was started as; its file name is the program's name in usage lines.
// `color` styles the usage-error heading.
ParseResult parse_cli(std::span<const std::string> args, const EnvLookup& env = process_env, bool color = false);
// The same, worded against `whole`, the complete definition `cli_command(env)` built beforehand by
// a caller that parses many command lines.
ParseResult parse_cli(std::span<const std::string> args, const CommandDecl& whole, const EnvLookup& env,
                      bool color = false);

// Words a reading error in the parser's usage-error form, against a freshly built definition.
CliExit format_cli_error(UsageError error, std::string_view program, bool color = false);

// Writes both texts and returns the exit status.
int emit(const CliExit& exit);

// Standard error is a terminal and NO_COLOR is unset or empty.
bool stderr_wants_color();

}  // namespace velto::cli
