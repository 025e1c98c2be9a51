// Runs a fuzz target outside a fuzzing engine: each file named on the command line (every
// regular file of a named directory, in name order) is one input, and with no names the
// input is standard input. AFL runs the target with its input file as the one argument;
// the test suite runs it over the saved corpus and regression directories.
//
// Under AFL the driver is its own fork server, in persistent mode: forking a process is slow
// on the machines we fuzz on, so one child reads and runs many inputs, stopping itself after
// each one while the fuzzer writes the next. (The GCC mode of afl-g++ has a fork server but
// no persistent mode.) The server starts after LLVMFuzzerInitialize, so that what a target
// sets up there (a store, its seeds) is done once and every child starts from it: work a
// first input would otherwise do in each child shows up as paths that come and go, and the
// fuzzer counts the target unstable. For the same reason the server first runs the inputs of
// the directory VELTO_FUZZ_WARM_UP names (scripts/fuzz gives it the seeds). Until then the
// fuzzer's pipe is moved aside, so that the instrumented code's own fork server finds none and
// stays out of the way.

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
constexpr int kInputsPerChild = 10000;
bool persistent_child = false;

// The hello tells the fuzzer the size of the coverage map; without it the fuzzer assumes its
// largest map, 8 MiB, and clears and scans all of it around every input. afl-as writes a map
// of a fixed 64 KiB. The word is the "options" flag, the map-size flag and the size less one,
// shifted left by one.
constexpr std::uint32_t kMapBytes = 1U << 16;
constexpr std::uint32_t kHelloOptions = 0x80000001U;
constexpr std::uint32_t kHelloMapSize = 0x40000000U;
constexpr std::uint32_t kHello = kHelloOptions | kHelloMapSize | ((kMapBytes - 1) << 1);

int hidden_control = -1;
int hidden_status = -1;

// Before every other static constructor, the sanitizers' own of instrumented files included
// (priority 99), so that no instrumented code sees the pipe. The sanitizer runtimes start
// earlier still, from .preinit_array.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wprio-ctor-dtor"
__attribute__((constructor(50))) void hide_fork_server_pipe() {
  if (std::getenv("__AFL_SHM_ID") == nullptr || ::fcntl(kStatusFd, F_GETFD) == -1) return;
  hidden_control = ::fcntl(kControlFd, F_DUPFD_CLOEXEC, kStatusFd + 1);
  hidden_status = ::fcntl(kStatusFd, F_DUPFD_CLOEXEC, kStatusFd + 1);
  ::close(kControlFd);
  ::close(kStatusFd);
}
#pragma GCC diagnostic pop

// Returns in each child, and only there; without the fuzzer's pipe at once. A child that has
// run its share of inputs is killed while it waits for the next one and a new child runs that
// one: the old child's end (giving back what it grew to, a few hundred MiB under the sanitizers)
// is then no part of any input's time, which on a loaded machine it would push past the
// fuzzer's limit as a hang. It is reaped when the next one is put down, long gone by then.
void run_fork_server() {
  if (hidden_control < 0 || hidden_status < 0) return;
  if (::dup2(hidden_control, kControlFd) < 0 || ::dup2(hidden_status, kStatusFd) < 0) ::_exit(1);
  ::close(hidden_control);
  ::close(hidden_status);
  if (::write(kStatusFd, &kHello, 4) != 4) ::_exit(1);
  pid_t child = -1;
  pid_t retired = -1;
  bool stopped = false;
  int runs = 0;  // of the child, the one running now included
  for (;;) {
    std::uint32_t was_killed = 0;
    if (::read(kControlFd, &was_killed, 4) != 4) ::_exit(1);
    int status = 0;
    if (stopped && was_killed != 0) {
      stopped = false;
      if (::waitpid(child, &status, 0) < 0) ::_exit(1);
    }
    if (stopped && runs >= kInputsPerChild) {
      if (retired > 0) ::waitpid(retired, &status, 0);
      ::kill(child, SIGKILL);
      retired = child;
      stopped = false;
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
      runs = 0;
    } else {
      ::kill(child, SIGCONT);
      stopped = false;
    }
    ++runs;
    if (::write(kStatusFd, &child, 4) != 4) ::_exit(1);
    if (::waitpid(child, &status, WUNTRACED) < 0) ::_exit(1);
    if (WIFSTOPPED(status)) stopped = true;
    if (::write(kStatusFd, &status, 4) != 4) ::_exit(1);
  }
}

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

// The regular files named, and those of the directories named in name order; dot files left out.
std::vector<std::filesystem::path> input_files(const std::vector<std::filesystem::path>& names) {
  std::vector<std::filesystem::path> inputs;
  for (const auto& name : names) {
    std::error_code ec;
    if (std::filesystem::is_directory(name, ec)) {
      std::vector<std::filesystem::path> files;
      for (const auto& entry : std::filesystem::directory_iterator(name, ec)) {
        if (entry.is_regular_file() && entry.path().filename().string().front() != '.') files.push_back(entry.path());
      }
      std::sort(files.begin(), files.end());
      inputs.insert(inputs.end(), files.begin(), files.end());
    } else if (std::filesystem::exists(name, ec)) {
      inputs.push_back(name);
    }
    // A directory that does not exist holds no inputs: a target may have no regressions yet.
  }
  return inputs;
}

}  // namespace

int main(int argc, char** argv) {
  // Absolute before the target runs, since a target may change the working directory.
  std::vector<std::filesystem::path> names;
  for (int i = 1; i < argc; ++i) names.push_back(std::filesystem::absolute(argv[i]));
  const char* warm_up = std::getenv("VELTO_FUZZ_WARM_UP");
  const std::vector<std::filesystem::path> warm_up_inputs = warm_up != nullptr && hidden_status >= 0
                                                                ? input_files({std::filesystem::absolute(warm_up)})
                                                                : std::vector<std::filesystem::path>{};
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  // Under the fuzzer, the seeds run once before the first child: what a path sets up on first
  // use (a compiled pattern, a table built once) is then there in every child from the start.
  for (const auto& path : warm_up_inputs) {
    std::string bytes;
    if (read_file(path, bytes)) run_one(bytes);
  }
  run_fork_server();
  if (persistent_child && names.size() == 1) {
    // Until the server kills it. Never through the exit handlers: what the target set up
    // belongs to the server, which forks the next child from it.
    for (bool first = true;; first = false) {
      if (!first) ::raise(SIGSTOP);
      std::string bytes;
      if (!read_file(names.front(), bytes)) ::_exit(1);
      run_one(bytes);
    }
  }
  if (names.empty()) {
    std::string bytes(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>{});
    return run_one(bytes);
  }
  const std::vector<std::filesystem::path> inputs = input_files(names);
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
