#pragma once
// The parser: matches the program's words against the definition.

#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "cli/args.hpp"
#include "cli/grammar.hpp"
#include "cli/matches.hpp"

namespace velto::cli {

// `words` excludes the program's own path. Stops with a `CliExit` for help, version and usage errors.
std::variant<Matches, CliExit> parse_matches(const CommandDecl& root, std::span<const std::string> words,
                                             std::string_view program, bool color);

// "error: {message}", the usage line of the command, and the help hint.
std::string usage_error_text(std::string_view message, const std::string& usage, bool color);

}  // namespace velto::cli
