/*
 * Resolves a program name to an absolute path, starts it through posix_spawn with its streams on
 * pipes or the null device, and hands back a Child owning the process id and this side's pipe
 * ends. The caller takes those ends, exchanges bytes through write_all and the read functions,
 * then collects the exit with wait_until. A pid_ of -1 means there is nothing left to signal or
 * reap. Descriptors and spawn objects sit in owning types, so an early return releases what was
 * acquired.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

extern char** environ;

namespace velto::platform {
namespace {

std::string system_message(int error) { return std::system_category().message(error); }

// The regular-file test matters because a directory can also pass the X_OK check. stat follows
// symbolic links, so a link to an executable counts.
bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string search_path() {
  if (const char* path = std::getenv("PATH")) return path;
  // Unset PATH: the system's default search list, as the exec family uses.
  const std::size_t n = ::confstr(_CS_PATH, nullptr, 0);
  if (n == 0) return {};
  std::string value(n, '\0');
  ::confstr(_CS_PATH, value.data(), n);
  // confstr counts the terminating null: for "/bin:/usr/bin" it gives 14, and the string is cut to
  // its 13 characters.
  value.resize(n - 1);
  return value;
}

// Inherited entries named in either list are dropped before the overrides are appended, so an
// overridden name does not appear twice. With A=1 and B=3 inherited and A=2 as override, the child
// gets B=3, A=2. A name in both lists ends up set.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& overrides,
                                           const std::vector<std::string>& removed) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view key = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [name, value] : overrides) replaced = replaced || key == name;
    for (const auto& name : removed) replaced = replaced || key == name;
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [name, value] : overrides) env.push_back(name + "=" + value);
  return env;
}

// Owns the posix_spawn attribute and file-action objects.
struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attr{};
  // Separate flags, since one init can succeed while the other fails and only an initialised
  // object may be destroyed.
  bool actions_ok = false;
  bool attr_ok = false;
  SpawnSetup() {
    actions_ok = posix_spawn_file_actions_init(&actions) == 0;
    attr_ok = posix_spawnattr_init(&attr) == 0;
  }
  ~SpawnSetup() {
    if (actions_ok) posix_spawn_file_actions_destroy(&actions);
    if (attr_ok) posix_spawnattr_destroy(&attr);
  }
};

bool make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  // Close-on-exec on both ends: a child started on another thread at the same moment must
  // not inherit them, or the reader would never see the end of the stream.
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end = Fd(fds[0]);
  write_end = Fd(fds[1]);
  return true;
}

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
  // Without this test a self-move would close the descriptor and keep nothing.
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string ExitStatus::describe() const {
  return (kind == Kind::Exited ? "exit code: " : "signal: ") + std::to_string(value);
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

Child::~Child() {
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  kill_and_reap();
}

// The negative id signals the whole group that spawn created. The child stays unreaped until
// waitpid, so its id cannot pass to another process between the signals and the wait. An
// interrupted wait is repeated, or a zombie would remain.
void Child::kill_and_reap() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

std::optional<ExitStatus> Child::wait_until(std::chrono::steady_clock::time_point deadline) {
  if (pid_ <= 0) return std::nullopt;
  std::chrono::milliseconds pause{1};
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // The child is reaped and its id may be reused, so later calls and the destructor must not
      // signal it.
      pid_ = -1;
      if (WIFEXITED(status)) return ExitStatus{ExitStatus::Kind::Exited, WEXITSTATUS(status)};
      if (WIFSIGNALED(status)) return ExitStatus{ExitStatus::Kind::Signaled, WTERMSIG(status)};
      return ExitStatus{ExitStatus::Kind::Signaled, 0};
    }
    if (r < 0 && errno != EINTR) break;
    // Checked after the look, so a child that has already exited is reported even when the
    // deadline is past. The sleep is not shortened to fit, so the return can come about 10 ms
    // late.
    if (r == 0 && std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds{10});
  }
  kill_and_reap();
  return std::nullopt;
}

std::optional<std::string> find_program(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  const std::string path = search_path();
  std::size_t start = 0;
  // Equality is allowed so that a trailing colon yields one last, empty entry. For "/usr/bin:bin"
  // the first pass tries /usr/bin, then start becomes 9 and the relative "bin" is skipped.
  while (start <= path.size()) {
    const std::size_t colon = path.find(':', start);
    const std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate = dir;
      if (candidate.back() != '/') candidate += '/';
      candidate.append(name);
      if (is_executable_file(candidate)) return candidate;
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return std::nullopt;
}

std::expected<Child, SpawnError> spawn(const ChildLaunch& launch) {
  const auto program = find_program(launch.program);
  if (!program) return std::unexpected(SpawnError{SpawnError::Kind::NotFound, system_message(ENOENT)});

  Fd in_read, in_write, out_read, out_write, err_read, err_write;
  if (launch.pipe_stdin && !make_pipe(in_read, in_write)) {
    return std::unexpected(SpawnError{SpawnError::Kind::Other, system_message(errno)});
  }
  if (launch.pipe_stdout && !make_pipe(out_read, out_write)) {
    return std::unexpected(SpawnError{SpawnError::Kind::Other, system_message(errno)});
  }
  if (launch.pipe_stderr && !make_pipe(err_read, err_write)) {
    return std::unexpected(SpawnError{SpawnError::Kind::Other, system_message(errno)});
  }

  SpawnSetup setup;
  if (!setup.actions_ok || !setup.attr_ok)
    return std::unexpected(SpawnError{SpawnError::Kind::Other, system_message(ENOMEM)});
  int rc = 0;
  // These functions return the error number instead of setting errno; the first failure is kept
  // and reported once below.
  auto add = [&](int r) {
    if (rc == 0) rc = r;
  };
  if (launch.pipe_stdin) {
    // The duplicate made in the child lacks close-on-exec, so it survives the exec while the
    // original pipe ends close.
    add(posix_spawn_file_actions_adddup2(&setup.actions, in_read.get(), STDIN_FILENO));
  } else {
    add(posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0));
  }
  if (launch.pipe_stdout) {
    add(posix_spawn_file_actions_adddup2(&setup.actions, out_write.get(), STDOUT_FILENO));
  } else {
    add(posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0));
  }
  if (launch.pipe_stderr) {
    add(posix_spawn_file_actions_adddup2(&setup.actions, err_write.get(), STDERR_FILENO));
  } else {
    add(posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0));
  }
  if (!launch.working_directory.empty()) {
    // The program path is absolute, so changing directory does not alter which file is run.
    add(posix_spawn_file_actions_addchdir_np(&setup.actions, launch.working_directory.c_str()));
  }

  // The child starts with no blocked signals and default SIGPIPE handling whatever this
  // process set, in a process group of its own.
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  add(posix_spawnattr_setsigmask(&setup.attr, &empty));
  add(posix_spawnattr_setsigdefault(&setup.attr, &defaults));
  // Zero makes the child's own id its group id, which kill_and_reap relies on when it signals
  // -pid_.
  add(posix_spawnattr_setpgroup(&setup.attr, 0));
  // posix_spawn ignores an attribute whose flag is not set here.
  add(posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP));
  if (rc != 0) return std::unexpected(SpawnError{SpawnError::Kind::Other, system_message(rc)});

  std::vector<std::string> args;
  args.reserve(launch.args.size() + 1);
  args.push_back(launch.program);
  args.insert(args.end(), launch.args.begin(), launch.args.end());
  std::vector<char*> argv;
  // Pointers are taken only once args is complete: a reallocation could move the text of short
  // strings. args and env must outlive the posix_spawn call.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = child_environment(launch.env, launch.env_removed);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  rc = posix_spawn(&pid, program->c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  // The program was found, so any failure now (a missing interpreter included) is a start failure.
  if (rc != 0) return std::unexpected(SpawnError{SpawnError::Kind::Other, system_message(rc)});
  // The child's copies are all it needs; ours would keep the streams open.
  in_read.reset();
  out_write.reset();
  err_write.reset();
  return Child(pid, std::move(in_write), std::move(out_read), std::move(err_read));
}

// Blocks until every holder of the write end has closed it, including processes the child started
// that inherited it.
std::string read_to_end(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  return out;
}

// On an empty pipe the non-blocking read fails with EAGAIN, which read_to_end treats as the end.
// The mode stays set on the descriptor afterwards.
std::string read_available(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  return read_to_end(fd);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      // A pipe may accept only part of the bytes; the loop goes on with the rest.
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

// The mask stays in force for the thread and is inherited by threads it creates; spawn gives
// children an empty one.
void block_sigpipe_on_this_thread() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace velto::platform
