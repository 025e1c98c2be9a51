#pragma once
// Stand-ins for the agent command lines `claude` and `opencode` (and any other program a test
// needs): shell scripts written by the test into a directory of their own, which the test puts
// first on PATH. Each script runs under /bin/sh with the real PATH for its own commands and with
// LOG set to a directory where it may leave what it saw.

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace velto::testing {

class FakePrograms {
 public:
  FakePrograms() : real_path_(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin") {
    std::filesystem::create_directory(dir_.path() / "bin");
    std::filesystem::create_directory(dir_.path() / "log");
  }

  void write(const std::string& program, const std::string& body) const {
    const auto script = bin() / program;
    std::ofstream(script) << "#!/bin/sh\nPATH='" << real_path_ << "'\nLOG='" << log().string() << "'\n" << body << "\n";
    ::chmod(script.c_str(), 0755);
  }

  std::filesystem::path bin() const { return dir_.path() / "bin"; }
  std::filesystem::path log() const { return dir_.path() / "log"; }
  // The scripts' directory, then the real PATH.
  std::string path_env() const { return bin().string() + ":" + real_path_; }

  // A file the scripts wrote into LOG; empty when missing.
  std::string logged(const std::string& name) const { return read_file(log() / name); }

 private:
  TempDir dir_;
  std::string real_path_;
};

// A claude answer: the envelope around `reply`, which is written as a JSON string.
inline std::string claude_envelope_script(const std::string& reply_json_string) {
  return "cat > /dev/null\nprintf '%s' '{\"result\":" + reply_json_string +
         ",\"modelUsage\":{\"zeta-model\":{},\"alpha-model\":{}}}'";
}

}  // namespace velto::testing
