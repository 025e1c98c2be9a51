#pragma once
// A place to run the real `velto` binary in: a home directory of its own (so no agent or user
// file of the machine is read), a data directory passed with --data-dir, and a plain working
// directory named "work", whose project is therefore "work".

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/run_velto.hpp"
#include "support/temp_dir.hpp"

namespace velto::testing {

class CliSandbox {
 public:
  CliSandbox() {
    std::filesystem::create_directories(home());
    std::filesystem::create_directories(work());
  }

  // Canonical, so it compares equal to what the program reads back from getcwd.
  std::filesystem::path root() const { return std::filesystem::canonical(dir_.path()); }
  std::filesystem::path home() const { return root() / "home"; }
  std::filesystem::path data() const { return root() / "data"; }
  std::filesystem::path work() const { return root() / "work"; }
  std::filesystem::path database() const { return data() / "velto.db"; }

  // `velto --data-dir {data} args…` from the work directory, HOME set to the sandbox's.
  VeltoRun run(const std::vector<std::string>& args, RunOptions options = {}) const {
    std::vector<std::string> words{"--data-dir", data().string()};
    words.insert(words.end(), args.begin(), args.end());
    return run_bare(words, std::move(options));
  }

  // The same without --data-dir.
  VeltoRun run_bare(const std::vector<std::string>& args, RunOptions options = {}) const {
    if (options.cwd.empty()) options.cwd = work();
    options.env.insert(options.env.begin(), {"HOME", home().string()});
    return program.empty() ? run_velto(args, options) : run_program(program.string(), args, options);
  }

  // The binary run; empty: the `velto` under test.
  std::filesystem::path program;

 private:
  TempDir dir_;
};

// The report on standard output; fails the test when it is not one JSON text.
inline nlohmann::ordered_json report_of(const VeltoRun& run) {
  try {
    return nlohmann::ordered_json::parse(run.out);
  } catch (const nlohmann::json::exception& e) {
    ADD_FAILURE() << "not JSON: " << e.what() << "\nstdout: " << run.out << "\nstderr: " << run.err;
    return nullptr;
  }
}

}  // namespace velto::testing
