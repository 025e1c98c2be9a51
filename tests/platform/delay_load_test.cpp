// Libraries loaded at the first call into them: which processes load them, that the functions work
// through the stubs from their first call on, and what a library that cannot be loaded does.

#include "platform/delay_load.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/cli_sandbox.hpp"
#include "util/sha256.hpp"

namespace velto::platform {
namespace delay_load_test {

namespace fs = std::filesystem;
using testing::CliSandbox;
using testing::RunOptions;
using testing::VeltoRun;

constexpr std::array<const char*, 6> kLoadedOnFirstUse{"libssl.so",     "libcrypto.so",  "libicuuc.so",
                                                       "libstemmer.so", "libpcre2-8.so", "libz.so"};

// Runs velto with the loader reporting into `dir`, and gives the file names of the libraries the
// process started (at start or later).
std::set<std::string> run_and_list_libraries(const CliSandbox& box, const std::vector<std::string>& args,
                                             RunOptions options, VeltoRun& run) {
  const fs::path dir = box.root() / "loader";
  fs::remove_all(dir);
  fs::create_directories(dir);
  options.env.push_back({"LD_DEBUG", "libs"});
  options.env.push_back({"LD_DEBUG_OUTPUT", (dir / "ld").string()});
  run = box.run(args, std::move(options));
  std::set<std::string> libraries;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::ifstream in(entry.path());
    std::string line;
    const std::string marker = "calling init: ";
    while (std::getline(in, line)) {
      const auto at = line.find(marker);
      if (at != std::string::npos) libraries.insert(fs::path(line.substr(at + marker.size())).filename().string());
    }
  }
  return libraries;
}

bool holds_library(const std::set<std::string>& libraries, const std::string& prefix) {
  for (const auto& name : libraries) {
    if (name.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

class DelayLoad : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef VELTO_DELAY_LOAD
    GTEST_SKIP() << "this build links every library at start";
#endif
  }
};

// The prompt hook runs on every prompt an agent sends: it stores the prompt and recalls memories
// without any of the libraries it never calls.
TEST_F(DelayLoad, APromptHookLoadsNoneOfTheLibrariesItNeverCalls) {
  CliSandbox box;
  // The prompt's recall keeps the hits that stand out among three candidates or more.
  ASSERT_EQ(box.run({"save", "Ledger rounding drift", "The ledger rounding drifts after the import"}).status, 0);
  for (const char* title : {"Release notes", "Onboarding notes"}) {
    ASSERT_EQ(box.run({"save", title, "A long note that names the ledger once among many other words"}).status, 0);
  }
  RunOptions options;
  options.stdin_text = nlohmann::json{{"session_id", "delay-1"},
                                      {"cwd", box.work().string()},
                                      {"hook_event_name", "UserPromptSubmit"},
                                      {"prompt", "why does the ledger rounding drift"}}
                           .dump();
  VeltoRun run;
  const auto libraries = run_and_list_libraries(box, {"hook", "user-prompt-submit"}, options, run);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("Ledger rounding drift"), std::string::npos) << run.out;
  EXPECT_TRUE(holds_library(libraries, "libsqlite3.so")) << "the loader's report was not read";
  for (const char* library : kLoadedOnFirstUse) EXPECT_FALSE(holds_library(libraries, library)) << library;
}

// A save hashes the memory (SHA-256): the process loads the crypto library then, and the memory is
// found again by a search, whose process loads the stemmers.
TEST_F(DelayLoad, ACommandLoadsALibraryAtItsFirstCallAndUsesIt) {
  CliSandbox box;
  VeltoRun run;
  auto libraries = run_and_list_libraries(box, {"save", "Ünïcode title", "Runners were running late"}, {}, run);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(holds_library(libraries, "libcrypto.so"));
  EXPECT_FALSE(holds_library(libraries, "libssl.so"));
  libraries = run_and_list_libraries(box, {"search", "ünïcode"}, {}, run);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("Runners were running late"), std::string::npos) << run.out;
  EXPECT_TRUE(holds_library(libraries, "libicuuc.so"));
}

// A library that is there but cannot be loaded ends the process as the loader would have at start
// (status 127, the library and the loader's reason on standard error), with nothing half done.
TEST_F(DelayLoad, ALibraryThatCannotBeLoadedEndsTheProcessWithAClearMessage) {
  CliSandbox box;
  const fs::path broken = box.root() / "broken";
  fs::create_directories(broken);
  std::ofstream(broken / "libcrypto.so.3").put('\0');
  RunOptions options;
  options.env.push_back({"LD_LIBRARY_PATH", broken.string()});
  const VeltoRun failed = box.run({"save", "Kept out", "This memory is never written"}, options);
  EXPECT_EQ(failed.status, 127);
  EXPECT_NE(failed.err.find("velto: cannot load libcrypto.so.3: "), std::string::npos) << failed.err;
  const VeltoRun recent = box.run({"recent"});
  ASSERT_EQ(recent.status, 0) << recent.err;
  EXPECT_EQ(recent.out.find("Kept out"), std::string::npos) << recent.out;
}

// Threads that make the first call through a stub at once all reach the function, with all six of
// its register arguments intact, and the stub's slot then holds the function.
TEST_F(DelayLoad, FirstCallsFromManyThreadsAllReachTheFunction) {
  std::uint32_t index = velto_delay_symbol_count;
  for (std::uint32_t i = 0; i < velto_delay_symbol_count; ++i) {
    if (std::string_view(velto_delay_strings + velto_delay_symbols[i].name) == "EVP_Digest") index = i;
  }
  ASSERT_LT(index, velto_delay_symbol_count) << "SHA-256 is not called through a stub";
  std::vector<std::string> digests(8);
  std::vector<std::thread> threads;
  std::atomic<bool> go{false};
  for (std::size_t t = 0; t < digests.size(); ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      digests[t] = util::sha256_hex("abc");
    });
  }
  go = true;
  for (auto& thread : threads) thread.join();
  for (const auto& digest : digests) {
    EXPECT_EQ(digest, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  }
  EXPECT_NE(__atomic_load_n(&velto_delay_slots[index], __ATOMIC_ACQUIRE), nullptr);
}

}  // namespace delay_load_test
}  // namespace velto::platform
