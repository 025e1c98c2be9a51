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

}  // namespace

ParseResult parse_cli(std::span<const std::string> args, const EnvLookup& env, bool color) {
  const std::string program = program_name(args);
  const CommandDecl root = cli_command(env);
  auto parsed = parse_matches(root, args.empty() ? args : args.subspan(1), program, color);
  if (auto* exit = std::get_if<CliExit>(&parsed)) return std::move(*exit);
  auto cli = cli_from_arg_matches(std::get<Matches>(std::move(parsed)));
  if (!cli) return format_cli_error(std::move(cli.error()), program, color);
  return std::move(*cli);
}

CliExit format_cli_error(UsageError error, std::string_view program, bool color) {
  // A fresh definition, so the report carries the program's own usage line whatever command failed.
  const CommandDecl root = cli_command();
  const CommandPath path{&root};
  return {kUsageStatus, "", usage_error_text(error.message, render_usage(path, program), color)};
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
