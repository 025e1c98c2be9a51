#pragma once
// Help and usage texts rendered from the command-line definition.

#include <string>
#include <string_view>
#include <vector>

#include "cli/grammar.hpp"

namespace velto::cli {

// The chain of commands from the root to the one concerned, root first.
using CommandPath = std::vector<const CommandDecl*>;

// How an argument is named in messages: "<EVENT>", "[FILE]", "<SOURCE_IDS>...", "--limit <LIMIT>", "--hard".
std::string arg_display(const ArgDecl& arg);

// "velto search [OPTIONS] <QUERY>", without the "Usage: " heading.
std::string render_usage(const CommandPath& path, std::string_view program);

// The help of the last command of the path: the short form for `-h`, the long form for `--help`
// and the `help` command. Ends with a line break.
std::string render_help(const CommandPath& path, std::string_view program, bool long_form);

}  // namespace velto::cli
