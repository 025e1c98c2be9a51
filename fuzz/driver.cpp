// Runs a fuzz target outside a fuzzing engine: each file named on the command line (every
// regular file of a named directory, in name order) is one input, and with no names the
// input is standard input. AFL runs the target with its input file as the one argument;
// the test suite runs it over the saved corpus and regression directories.
//
// Under AFL the driver is its own fork server, in persistent mode: forking a process is slow
// on the machines we fuzz on, so one child reads and runs many inputs, stopping itself after
// each one while the fuzzer writes the next. (The GCC mode of afl-g++ has a fork server but
// no persistent mode.) The driver itself is built without instrumentation, so its server
// starts before any instrumented code, whose own fork server then finds no pipe and stays
// out of the way.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

constexpr int kControlFd = 198;
constexpr int kStatusFd = 199;
constexpr int kInputsPerChild = 1000;
bool persistent_child = false;

// Before every other static constructor, the sanitizers' own of instrumented files included
// (priority 99), so that no instrumented code runs first. The sanitizer runtimes start
// earlier still, from .preinit_array.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wprio-ctor-dtor"
__attribute__((constructor(50))) void afl_fork_server() {
  if (std::getenv("__AFL_SHM_ID") == nullptr || ::fcntl(kStatusFd, F_GETFD) == -1) return;
  const std::uint32_t hello = 0;
  if (::write(kStatusFd, &hello, 4) != 4) return;
  pid_t child = -1;
  bool stopped = false;
  for (;;) {
    std::uint32_t was_killed = 0;
    if (::read(kControlFd, &was_killed, 4) != 4) ::_exit(1);
    int status = 0;
    if (stopped && was_killed != 0) {
      stopped = false;
      if (::waitpid(child, &status, 0) < 0) ::_exit(1);
    }
    if (!stopped) {
      child = ::fork();
      if (child < 0) ::_exit(1);
      if (child == 0) {
        ::close(kControlFd);
        ::close(kStatusFd);
        persistent_child = true;
        return;
      }
    } else {
      ::kill(child, SIGCONT);
      stopped = false;
    }
    if (::write(kStatusFd, &child, 4) != 4) ::_exit(1);
    if (::waitpid(child, &status, WUNTRACED) < 0) ::_exit(1);
    if (WIFSTOPPED(status)) stopped = true;
    if (::write(kStatusFd, &status, 4) != 4) ::_exit(1);
  }
}
#pragma GCC diagnostic pop

int run_one(const std::string& bytes) {
  // A copy of its own, so that a read past the end is a sanitizer report.
  std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
  return LLVMFuzzerTestOneInput(copy.data(), copy.size());
}

bool read_file(const std::filesystem::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  if (persistent_child && argc == 2) {
    const std::filesystem::path input = std::filesystem::absolute(argv[1]);
    for (int i = 0; i < kInputsPerChild; ++i) {
      if (i > 0) ::raise(SIGSTOP);
      std::string bytes;
      if (!read_file(input, bytes)) return 1;
      run_one(bytes);
    }
    return 0;
  }
  if (argc < 2) {
    std::string bytes(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>{});
    return run_one(bytes);
  }
  std::vector<std::filesystem::path> inputs;
  for (int i = 1; i < argc; ++i) {
    // Absolute, since a target may change the working directory.
    const std::filesystem::path arg = std::filesystem::absolute(argv[i]);
    std::error_code ec;
    if (std::filesystem::is_directory(arg, ec)) {
      std::vector<std::filesystem::path> files;
      for (const auto& entry : std::filesystem::directory_iterator(arg, ec)) {
        if (entry.is_regular_file() && entry.path().filename().string().front() != '.') files.push_back(entry.path());
      }
      std::sort(files.begin(), files.end());
      inputs.insert(inputs.end(), files.begin(), files.end());
    } else if (std::filesystem::exists(arg, ec)) {
      inputs.push_back(arg);
    }
    // A directory that does not exist holds no inputs: a target may have no regressions yet.
  }
  for (const auto& path : inputs) {
    std::string bytes;
    if (!read_file(path, bytes)) {
      std::fprintf(stderr, "cannot read %s\n", path.c_str());
      return 1;
    }
    if (inputs.size() > 1) std::fprintf(stderr, "input %s\n", path.c_str());
    run_one(bytes);
  }
  std::fprintf(stderr, "ran %zu inputs\n", inputs.size());
  return 0;
}
