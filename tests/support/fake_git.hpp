#pragma once
// A stand-in `git` first on PATH: a shell script written by the test, for the failure
// paths real git cannot be made to take (time-outs, crashes, huge or invalid output).

#include <sys/stat.h>

#include <fstream>
#include <string>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace velto::testing {

class FakeGit {
 public:
  // `body` runs under /bin/sh with the real PATH for its own commands.
  explicit FakeGit(const std::string& body)
      : real_path_(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
        path_env_("PATH", (dir_.path() / "bin").string() + ":" + real_path_) {
    std::filesystem::create_directory(dir_.path() / "bin");
    const auto script = dir_.path() / "bin" / "git";
    std::ofstream(script) << "#!/bin/sh\nPATH='" << real_path_ << "'\n" << body << "\n";
    ::chmod(script.c_str(), 0755);
  }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::string real_path_;
  ScopedEnv path_env_;
};

}  // namespace velto::testing
