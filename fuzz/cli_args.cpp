// The command-line parser: the input is the argument list, its words split at NUL bytes.
// Every list gives a command, or help and version on standard output with status 0, or a
// usage error on standard error with status 2 and standard output empty. The root or a group
// given nothing after it answers with its help, on standard error as a usage error.

#include <string>
#include <vector>

#include "cli/args.hpp"
#include "support.hpp"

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

  // No setting comes from the environment, so a run depends on the input alone.
  const cli::EnvLookup no_env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  for (bool color : {false, true}) {
    auto parsed = cli::parse_cli(args, no_env, color);
    const auto* exit = std::get_if<cli::CliExit>(&parsed);
    if (exit == nullptr) continue;
    if (exit->status == 0) {
      fuzz::check(!exit->out.empty() && exit->err.empty(), "help and version go to standard output alone", exit->err);
      continue;
    }
    fuzz::check(exit->status == cli::kUsageStatus, "a usage error exits 2");
    fuzz::check(exit->out.empty() && !exit->err.empty(), "a usage error goes to standard error alone");
    if (color || exit->err.starts_with("error: ")) continue;
    // No heading: the words end at the root or a group, whose short help this is.
    std::vector<std::string> asking = args;
    asking.emplace_back("-h");
    auto help = cli::parse_cli(asking, no_env, false);
    const auto* shown = std::get_if<cli::CliExit>(&help);
    fuzz::check(shown != nullptr && shown->status == 0 && shown->out == exit->err,
                "a usage error without its heading is the help of the words given", exit->err);
  }
  return 0;
}
