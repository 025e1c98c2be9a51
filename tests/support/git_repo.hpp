#pragma once
// Real git repositories for tests: `git init` in a temporary directory, remotes, commits
// and linked worktrees, made with the installed git.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace velto::testing {

inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Runs git in `dir` with a fixed identity; fails the test when git fails.
inline void git_in(const std::filesystem::path& dir, const std::string& args) {
  const std::string cmd = "git -C " + shell_quote(dir.string()) +
                          " -c user.name=velto -c user.email=velto@example.invalid -c init.defaultBranch=main " + args +
                          " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// A new repository at `dir` (created), optionally with an origin remote and one commit.
inline void make_repo(const std::filesystem::path& dir, const std::string& origin = "", bool commit = false) {
  std::filesystem::create_directories(dir);
  git_in(dir, "init -q");
  if (!origin.empty()) git_in(dir, "remote add origin " + shell_quote(origin));
  if (commit) {
    std::ofstream(dir / "README.md") << "readme\n";
    git_in(dir, "add README.md");
    git_in(dir, "commit -q -m init");
  }
}

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace velto::testing
