#pragma once
// An ordinary user whose velto another user attacks. The tests run as root, whom no permission
// stops, so velto is run for them under a plain user id through setpriv, like OtherUser runs
// `nobody`. The id need have no account (none is added to the machine): its home is a directory
// the test makes and gives it, and messages name it "uid N" unless the machine knows it.

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/other_user.hpp"
#include "support/run_velto.hpp"

namespace velto::testing {

class PlainUser {
 public:
  static constexpr int kId = 48151;

  // Why programs cannot run as that user here; none when they can.
  static std::optional<std::string> why_not() { return OtherUser::why_not({velto_binary()}); }

  // The name velto gives the user in its messages.
  static std::string name() {
    if (const passwd* found = ::getpwuid(kId); found && found->pw_name) return found->pw_name;
    return "uid " + std::to_string(kId);
  }

  // The user as chown and sudo take it: the name, or the bare number for an id without one.
  static std::string account() {
    if (const passwd* found = ::getpwuid(kId); found && found->pw_name) return found->pw_name;
    return std::to_string(kId);
  }

  // Makes `dir` (and what is missing above it, root's) and gives it to the user with `mode`.
  static void give(const std::filesystem::path& dir, mode_t mode = 0755) {
    std::filesystem::create_directories(dir);
    if (::chown(dir.c_str(), kId, kId) != 0 || ::chmod(dir.c_str(), mode) != 0)
      throw std::runtime_error("cannot give " + dir.string() + " to the plain user");
  }

  static std::vector<std::string> command() {
    return {OtherUser::kSetpriv, "--reuid=" + std::to_string(kId), "--regid=" + std::to_string(kId), "--clear-groups",
            "--"};
  }

  // `program args…` as the user, HOME set to `home`, from `home` unless the options name a
  // working directory.
  static VeltoRun run_program(const std::filesystem::path& home, const std::string& program,
                              const std::vector<std::string>& args, RunOptions options = {}) {
    const std::vector<std::string> launcher = command();
    std::vector<std::string> words(launcher.begin() + 1, launcher.end());
    words.push_back(program);
    words.insert(words.end(), args.begin(), args.end());
    if (options.cwd.empty()) options.cwd = home;
    options.env.insert(options.env.begin(), {"HOME", home.string()});
    return testing::run_program(launcher.front(), words, options);
  }

  // `velto args…` as the user.
  static VeltoRun run(const std::filesystem::path& home, const std::vector<std::string>& args,
                      RunOptions options = {}) {
    return run_program(home, velto_binary().string(), args, std::move(options));
  }
};

}  // namespace velto::testing
