#include "cli/args.hpp"

#include <cstdio>
#include <filesystem>

#include "cli/help.hpp"
#include "cli/matches.hpp"
#include "cli/parser.hpp"
#include "platform/log.hpp"

namespace velto::cli {

namespace {

std::string program_name(std::span<const std::string> args) {
  if (args.empty()) return "velto";
  std::string name = std::filesystem::path(args.front()).filename().string();
  return name.empty() ? "velto" : name;
}

// The word that names the top-level command: the first that is neither an option nor the value
// of a global option before it. Only a guess: the parse decides.
std::string_view command_word(std::span<const std::string> words) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word == "--") break;
    if (!word.starts_with('-')) return word;
    for (const auto& global : global_args()) {
      if (global.kind == ArgKind::Option && word.size() == global.long_name.size() + 2 &&
          word.substr(2) == global.long_name) {
        ++i;
        break;
      }
    }
  }
  return {};
}

ParseResult parse_against(std::span<const std::string> args, const CommandDecl* whole, const EnvLookup& env,
                          bool color) {
  const std::string program = program_name(args);
  const std::span<const std::string> words = args.empty() ? args : args.subspan(1);
  // The whole command line is built only when the run needs more of it than one command: a parse
  // the one command accepts is the parse of the whole, and so is the version output; every other
  // stop (help, a usage error) is worded against the whole, as it lists the other commands.
  auto parsed = [&] {
    const CommandDecl one = cli_command_for(command_word(words), env);
    auto first = parse_matches(one, words, program, color);
    const auto* exit = std::get_if<CliExit>(&first);
    if (exit == nullptr || exit->version) return first;
    if (whole != nullptr) return parse_matches(*whole, words, program, color);
    const CommandDecl root = cli_command(env);
    return parse_matches(root, words, program, color);
  }();
  if (auto* exit = std::get_if<CliExit>(&parsed)) return std::move(*exit);
  auto cli = cli_from_arg_matches(std::get<Matches>(std::move(parsed)));
  if (!cli) return format_cli_error(std::move(cli.error()), program, color);
  return std::move(*cli);
}

}  // namespace

ParseResult parse_cli(std::span<const std::string> args, const EnvLookup& env, bool color) {
  return parse_against(args, nullptr, env, color);
}

ParseResult parse_cli(std::span<const std::string> args, const CommandDecl& whole, const EnvLookup& env, bool color) {
  return parse_against(args, &whole, env, color);
}

CliExit format_cli_error(UsageError error, std::string_view program, bool color) {
  // A fresh definition, so the report carries the program's own usage line whatever command failed.
  const CommandDecl root = cli_command();
  const CommandPath path{&root};
  return {kUsageStatus, "", usage_error_text(error.message, render_usage(path, program), color), false};
}

int emit(const CliExit& exit) {
  if (!exit.out.empty()) {
    std::fwrite(exit.out.data(), 1, exit.out.size(), stdout);
    std::fflush(stdout);
  }
  if (!exit.err.empty()) {
    std::fwrite(exit.err.data(), 1, exit.err.size(), stderr);
    std::fflush(stderr);
  }
  return exit.status;
}

bool stderr_wants_color() { return platform::stderr_is_terminal() && !platform::no_color_requested(); }

}  // namespace velto::cli
