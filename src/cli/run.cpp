#include "cli/run.hpp"

#include <cstdio>
#include <string>

namespace velto::cli {

int run_cli(Cli cli) {
  // No command runs yet: say so plainly rather than pretend to have done the work.
  const std::string line = "velto " + command_path(cli.command) + ": this command is not built yet\n";
  std::fputs(line.c_str(), stderr);
  return 1;
}

}  // namespace velto::cli
