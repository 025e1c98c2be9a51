/*
 * Starts programs with their standard streams on pipes, then collects what they print and how they
 * end. One path runs a child to its end in a single poll loop; the other keeps it alive so that a
 * test can exchange lines with it, signal it and wait for it. Both start the child through the
 * same spawn helper and ignore SIGPIPE in the whole test process, so writing to a child that has
 * gone gives an error instead of ending the tests.
 */
#include "support/run_velto.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string_view>

#include "support/test_paths.hpp"

extern char** environ;

namespace velto::testing {

namespace {

// Starts from the test's own environment without its VELTO_ variables and NO_COLOR, so that
// settings of the surrounding shell don't change a result. The options are applied afterwards in
// order: a later entry for the same name wins, and one without a value removes the variable.
std::vector<std::string> child_environment(const RunOptions& options) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = entry.substr(0, eq);
    if (name.starts_with("VELTO_") || name == "NO_COLOR") continue;
    env[name] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : options.env) {
    if (value)
      env[name] = *value;
    else
      env.erase(name);
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// A child with its three standard streams on pipes; the parent's ends are returned.
struct Spawned {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
  int err = -1;
};

Spawned spawn_with_pipes(const std::string& program, const std::vector<std::string>& args, const RunOptions& options) {
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Pointers are taken only once argv_text is complete, because a vector that grows may move its
  // strings. Both text vectors must outlive the spawn or exec below.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = child_environment(options);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  int in[2], out[2], err[2];
  // Close-on-exec keeps the original pipe ends out of the child. Otherwise it would hold the write
  // end of its own stdin and never see end of input. The copies dup2 makes on 0, 1 and 2 don't
  // carry the flag, so they stay open.
  check(::pipe2(in, O_CLOEXEC) == 0 && ::pipe2(out, O_CLOEXEC) == 0 && ::pipe2(err, O_CLOEXEC) == 0, "pipe");
  // posix_spawn shares the parent's memory until the exec: a fork copies the page tables of the
  // sanitized test binary, and the parent then pays a copy-on-write fault per page it touches,
  // which was a sixth of a test's time. A spawn that fails forks instead, so a missing program or
  // directory still ends the child with 127 or 126, as the runs compare. VELTO_TEST_FORK=1 forks
  // every time.
  static const bool fork_always = [] {
    const char* value = std::getenv("VELTO_TEST_FORK");
    return value != nullptr && std::string_view(value) == "1";
  }();
  pid_t pid = -1;
  posix_spawn_file_actions_t actions;
  check(::posix_spawn_file_actions_init(&actions) == 0, "posix_spawn_file_actions_init");
  bool planned = !fork_always && ::posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO) == 0 &&
                 ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO) == 0 &&
                 ::posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO) == 0;
  if (planned && !options.cwd.empty())
    planned = ::posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str()) == 0;
  // A failed spawn leaves the pid unspecified, so it is reset to -1 for the fork test below.
  if (planned && ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  ::posix_spawn_file_actions_destroy(&actions);
  if (pid < 0) pid = ::fork();
  check(pid >= 0, "fork");
  if (pid == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    // _exit skips the exit handlers and stdio buffers the forked child shares with the test
    // process, which would otherwise run or be flushed twice.
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // The caller owns the pid and these three ends. The child's ends had to be closed here first,
  // because a write end left open in the parent would keep reads of the output from reaching end
  // of file.
  return {pid, in[1], out[0], err[0]};
}

}  // namespace

std::filesystem::path velto_binary() { return kVeltoBinary; }
std::filesystem::path unpinned_velto_binary() { return kUnpinnedVeltoBinary; }
std::filesystem::path source_dir() { return kSourceDir; }

VeltoRun run_velto(const std::vector<std::string>& args, const RunOptions& options) {
  return run_program(kVeltoBinary, args, options);
}

VeltoRun run_program(const std::string& program, const std::vector<std::string>& args, const RunOptions& options) {
  const Spawned child = spawn_with_pipes(program, args, options);
  const pid_t pid = child.pid;

  // Feed stdin and drain both outputs together, so a full pipe never stalls the child.
  std::size_t written = 0;
  int in_fd = child.in;
  // With nothing to send, stdin is closed at once, so a child that reads it gets end of input
  // instead of waiting.
  if (options.stdin_text.empty()) {
    ::close(in_fd);
    in_fd = -1;
  }
  ::signal(SIGPIPE, SIG_IGN);
  VeltoRun run;
  int fds[2] = {child.out, child.err};
  std::string* sinks[2] = {&run.out, &run.err};
  // Runs until both outputs have reached their end and stdin is closed. The poll has no timeout,
  // so a child that keeps an output open holds the test here.
  while (fds[0] >= 0 || fds[1] >= 0 || in_fd >= 0) {
    pollfd polls[3];
    int n = 0;
    int index[3];
    for (int i = 0; i < 2; ++i)
      if (fds[i] >= 0) {
        polls[n] = {fds[i], POLLIN, 0};
        index[n++] = i;
      }
    if (in_fd >= 0) {
      polls[n] = {in_fd, POLLOUT, 0};
      index[n++] = 2;
    }
    if (::poll(polls, n, -1) < 0) {
      if (errno == EINTR) continue;
      check(false, "poll");
    }
    for (int p = 0; p < n; ++p) {
      // A hang-up sets revents as well, so the read below gets 0 and closes that output.
      if (polls[p].revents == 0) continue;
      if (index[p] == 2) {
        const ssize_t w = ::write(in_fd, options.stdin_text.data() + written, options.stdin_text.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        // A failed write also ends the feeding, since a child may exit without reading all its
        // input.
        if (w < 0 || written == options.stdin_text.size()) {
          ::close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      char buffer[4096];
      const ssize_t r = ::read(polls[p].fd, buffer, sizeof buffer);
      if (r > 0) {
        sinks[index[p]]->append(buffer, static_cast<std::size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        ::close(polls[p].fd);
        fds[index[p]] = -1;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A signal death is reported as a shell does: SIGKILL, number 9, gives 137.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

VeltoChild::VeltoChild(const std::vector<std::string>& args, const RunOptions& options,
                       const std::filesystem::path& program) {
  ::signal(SIGPIPE, SIG_IGN);
  const Spawned child = spawn_with_pipes(program.empty() ? std::string(kVeltoBinary) : program.string(), args, options);
  pid_ = child.pid;
  in_ = child.in;
  fds_[0] = child.out;
  fds_[1] = child.err;
}

VeltoChild::~VeltoChild() {
  // A negative status_ means wait has not reaped the child, so it is killed and reaped here and
  // outlives no test.
  if (status_ < 0 && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  close_stdin();
  for (int& fd : fds_)
    if (fd >= 0) ::close(fd);
}

// Blocks while the pipe is full, and gives up silently on an error such as the child having closed
// its input.
void VeltoChild::write_stdin(const std::string& text) {
  std::size_t done = 0;
  while (in_ >= 0 && done < text.size()) {
    const ssize_t w = ::write(in_, text.data() + done, text.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    done += static_cast<std::size_t>(w);
  }
}

void VeltoChild::close_stdin() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

// Serves lines already buffered before it polls, so they are still returned after the stream has
// closed. From "ab\ncd" it gives "ab" and keeps "cd" until its newline comes. A timeout or the end
// of the stream gives absent and leaves such a tail in the buffer. The timeout counts afresh for
// each poll.
std::optional<std::string> VeltoChild::read_line(int index, int timeout_ms) {
  std::string& buffer = buffered_[index];
  for (;;) {
    if (const auto nl = buffer.find('\n'); nl != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      return line;
    }
    if (fds_[index] < 0) return std::nullopt;
    pollfd p{fds_[index], POLLIN, 0};
    const int r = ::poll(&p, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char chunk[4096];
    const ssize_t n = ::read(fds_[index], chunk, sizeof chunk);
    if (n > 0) {
      buffer.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      ::close(fds_[index]);
      fds_[index] = -1;
    }
  }
}

std::optional<std::string> VeltoChild::read_stdout_line(int timeout_ms) { return read_line(0, timeout_ms); }
std::optional<std::string> VeltoChild::read_stderr_line(int timeout_ms) { return read_line(1, timeout_ms); }

void VeltoChild::signal(int sig) {
  // Once the child is reaped its pid may belong to another process, so nothing is sent.
  if (status_ < 0) ::kill(pid_, sig);
}

int VeltoChild::wait(int timeout_ms) {
  // A child can be reaped only once, so its status is kept for later calls.
  if (status_ >= 0) return status_;
  // Checks about every 10 ms and gives -1 when time runs out, leaving the child running. A timeout
  // of 25 checks at 0, 10, 20 and 30; a timeout of 0 checks once.
  for (int waited = 0;; waited += 10) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    if (waited >= timeout_ms) return -1;
    ::usleep(10000);
  }
}

std::string VeltoChild::rest_of_stderr() {
  std::string out;
  while (auto line = read_line(1, 2000)) out += *line + "\n";
  // Adds the last text that had no newline, which read_line leaves in the buffer.
  out += buffered_[1];
  buffered_[1].clear();
  return out;
}

}  // namespace velto::testing
