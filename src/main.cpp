#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/args.hpp"
#include "cli/run.hpp"
#include "platform/log.hpp"

int main(int argc, char** argv) {
  if (!velto::platform::install_log()) {
    std::fprintf(stderr, "%s\n", velto::platform::kLogInstallFailure.data());
    std::abort();
  }
  // Nothing reads SQLite's memory statistics, and keeping them takes a global lock on every
  // allocation: the hook alone makes some ten thousand. Set before SQLite starts, as it must be.
  (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  const std::vector<std::string> args(argv, argv + argc);
  auto parsed = velto::cli::parse_cli(args, velto::cli::process_env, velto::cli::stderr_wants_color());
  if (auto* exit = std::get_if<velto::cli::CliExit>(&parsed)) return velto::cli::emit(*exit);
  return velto::cli::finish(velto::cli::run_cli(std::get<velto::cli::Cli>(std::move(parsed))));
}
