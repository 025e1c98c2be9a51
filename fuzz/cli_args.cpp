// The command-line parser: the input is the argument list, its words split at NUL bytes.
// Every list gives a command, or help and version on standard output with status 0, or a
// usage error on standard error with status 2 and standard output empty. The root or a group
// given nothing after it answers with its help, on standard error as a usage error. Colour
// styles a usage error's heading and nothing else.

#include <string>
#include <vector>

#include "cli/args.hpp"
#include "support.hpp"

namespace {

// Without the terminal's styling sequences (ESC [ digits and semicolons m).
std::string unstyled(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      std::size_t end = i + 2;
      while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == ';')) ++end;
      if (end < text.size() && text[end] == 'm') {
        i = end;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velto;
  const std::string_view text = fuzz::as_text(data, size);
  std::vector<std::string> args{"velto"};
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t end = std::min(text.find('\0', start), text.size());
    args.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (text.empty()) args.pop_back();

  // No setting comes from the environment, so a run depends on the input alone; the complete
  // definition, which most inputs are worded against, is then the same for every input.
  static const cli::EnvLookup no_env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  static const cli::CommandDecl whole = cli::cli_command(no_env);  // built by the warm-up, before the fork server
  auto parsed = cli::parse_cli(args, whole, no_env, false);
  const auto* exit = std::get_if<cli::CliExit>(&parsed);
  if (exit == nullptr) return 0;
  if (exit->status == 0) {
    fuzz::check(!exit->out.empty() && exit->err.empty(), "help and version go to standard output alone", exit->err);
    return 0;
  }
  fuzz::check(exit->status == cli::kUsageStatus, "a usage error exits 2");
  fuzz::check(exit->out.empty() && !exit->err.empty(), "a usage error goes to standard error alone");
  if (exit->err.starts_with("error: ")) {
    auto styled = cli::parse_cli(args, whole, no_env, true);
    const auto* colored = std::get_if<cli::CliExit>(&styled);
    fuzz::check(colored != nullptr && colored->status == cli::kUsageStatus && colored->out.empty() &&
                    unstyled(colored->err) == unstyled(exit->err),
                "a usage error in colour is the same error, styled", colored ? colored->err : "");
    return 0;
  }
  // No heading: the words end at the root or a group, whose short help this is.
  std::vector<std::string> asking = args;
  asking.emplace_back("-h");
  auto help = cli::parse_cli(asking, whole, no_env, false);
  const auto* shown = std::get_if<cli::CliExit>(&help);
  fuzz::check(shown != nullptr && shown->status == 0 && shown->out == exit->err,
              "a usage error without its heading is the help of the words given", exit->err);
  return 0;
}
