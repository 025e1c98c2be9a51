#pragma once
// Another local user, `nobody`, for the tests of what one user may reach of another's velto: its
// store, its server, its files. Programs run as that user through setpriv, which only root may
// do; a test that needs it skips with the reason why_not gives.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/run_velto.hpp"

namespace velto::testing {

class OtherUser {
 public:
  // nobody's user id, and its group's, for a file made another user's with chown.
  static constexpr int kId = 65534;
  static constexpr const char* kSetpriv = "/usr/bin/setpriv";

  // Why programs cannot run as that user here, or it cannot reach one of `paths` (a directory
  // above one that is closed to other users); none when they can.
  static std::optional<std::string> why_not(const std::vector<std::filesystem::path>& paths = {}) {
    if (::geteuid() != 0) return "running a program as another user needs root";
    if (::access(kSetpriv, X_OK) != 0) return std::string(kSetpriv) + " is not installed";
    for (const std::filesystem::path& path : paths) {
      for (std::filesystem::path p = path.parent_path(); !p.empty(); p = p.parent_path()) {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0 && (st.st_mode & S_IXOTH) == 0) return p.string() + " is closed to other users";
        if (p == p.root_path()) break;
      }
    }
    return std::nullopt;
  }

  // The program, then the words before another program's own, that run it as that user (and its
  // group), without root's supplementary groups.
  static std::vector<std::string> command() {
    return {kSetpriv, "--reuid=" + std::to_string(kId), "--regid=" + std::to_string(kId), "--clear-groups", "--"};
  }

  // `program args…` as that user. The working directory is / unless the options name another,
  // since the test's own may be closed to that user.
  static VeltoRun run_program(const std::string& program, const std::vector<std::string>& args,
                              RunOptions options = {}) {
    const std::vector<std::string> launcher = command();
    std::vector<std::string> words(launcher.begin() + 1, launcher.end());
    words.push_back(program);
    words.insert(words.end(), args.begin(), args.end());
    if (options.cwd.empty()) options.cwd = "/";
    return testing::run_program(launcher.front(), words, options);
  }

  // `velto args…` as that user.
  static VeltoRun run(const std::vector<std::string>& args, RunOptions options = {}) {
    return run_program(velto_binary().string(), args, std::move(options));
  }
};

}  // namespace velto::testing
