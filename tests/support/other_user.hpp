#pragma once
// Another local user for the tests of what one can reach of velto's: programs run as `nobody`
// through setpriv, which only root may do. A test that needs it skips without root.

#include <unistd.h>

#include <string>
#include <vector>

#include "support/run_velto.hpp"

namespace velto::testing {

inline constexpr int kNobodyId = 65534;

// Empty when programs can be run as nobody here; else why not, for GTEST_SKIP.
inline std::string other_user_unavailable() {
  if (::geteuid() != 0) return "running a program as another user needs root";
  if (::access("/usr/bin/setpriv", X_OK) != 0) return "setpriv is not installed";
  return "";
}

// `program` with `args` as nobody (and its group), without root's supplementary groups; the
// working directory is / unless the options name another, since the test's own may be closed to
// nobody.
inline VeltoRun run_as_nobody(const std::string& program, const std::vector<std::string>& args,
                              RunOptions options = {}) {
  std::vector<std::string> words{"--reuid=" + std::to_string(kNobodyId), "--regid=" + std::to_string(kNobodyId),
                                 "--clear-groups", "--", program};
  words.insert(words.end(), args.begin(), args.end());
  if (options.cwd.empty()) options.cwd = "/";
  return run_program("/usr/bin/setpriv", words, options);
}

}  // namespace velto::testing
