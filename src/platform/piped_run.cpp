/*
 * Runs a program in a scratch directory, feeding its input and collecting both outputs through
 * non-blocking pipes served by a single poll loop. Each pipe is closed when it is finished with,
 * and the loop ends once all three are closed; only then is the exit status awaited, under the
 * same deadline. Guards for SIGPIPE and the directory undo their work on every return path. A
 * separate helper lists environment names that a caller may pass as the variables to withhold; the
 * run does not consult it by itself.
 */
#include "platform/piped_run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <system_error>

extern char** environ;

namespace velto::platform {
namespace {

using SteadyClock = std::chrono::steady_clock;

std::string system_message(int error) { return std::system_category().message(error); }

PipedRunError failure(PipedRunError::Kind kind, std::string cause) { return PipedRunError{kind, std::move(cause)}; }

// Blocks SIGPIPE on this thread for the run, so that writing to a program that stopped reading
// fails with EPIPE instead of ending the process. A SIGPIPE raised meanwhile is taken off the
// thread before the old mask comes back, or it would be delivered then.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    was_blocked_ = sigismember(&old_, SIGPIPE) == 1;
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;
  ~SigpipeBlock() {
    // With the signal already blocked by the caller, the mask needs no restoring, and a pending
    // SIGPIPE is left for the caller to deal with.
    if (was_blocked_) return;
    const timespec zero{0, 0};
    // The zero timeout makes this a poll: it returns -1 as soon as none is pending.
    while (sigtimedwait(&pipe_, nullptr, &zero) == SIGPIPE) {
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t pipe_{};
  sigset_t old_{};
  bool was_blocked_ = false;
};

// A new empty directory, owner-only, removed with whatever it holds when the owner goes.
class ScratchDir {
 public:
  static std::expected<ScratchDir, std::string> create() {
    std::error_code ec;
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string pattern = (base / "velto-run-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so `pattern` then holds the real path.
    if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(system_message(errno));
    return ScratchDir(std::move(pattern));
  }
  // Empties the source explicitly, since its destructor would otherwise delete the directory the
  // new owner holds.
  ScratchDir(ScratchDir&& other) noexcept : path_(std::exchange(other.path_, std::string())) {}
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ScratchDir& operator=(ScratchDir&&) = delete;
  ~ScratchDir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  explicit ScratchDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Needed on all three pipes: `drain` reads until EAGAIN, and a write larger than the room left in
// the pipe would otherwise block while the outputs go unread.
void set_nonblocking(const Fd& fd) {
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
}

// 60000 ms reads "60 s", while 1500 ms stays "1500 ms" rather than being rounded.
std::string limit_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

struct Stream {
  Fd fd;
  std::string data;
  std::string_view name;
};

enum class ReadOutcome { More, Closed, Overflow, Error };

// Reads until the pipe is empty, closed or failing. The cap is tested before appending, so exactly
// `cap` bytes are accepted and the chunk that would pass it is not kept. `error` is set only for
// ReadOutcome::Error.
ReadOutcome drain(Stream& s, std::size_t cap, int& error) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(s.fd.get(), buf, sizeof buf);
    if (n > 0) {
      if (s.data.size() + static_cast<std::size_t>(n) > cap) return ReadOutcome::Overflow;
      s.data.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return ReadOutcome::Closed;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadOutcome::More;
    error = errno;
    return ReadOutcome::Error;
  }
}

}  // namespace

std::expected<PipedRunResult, PipedRunError> run_piped(const PipedRunRequest& request) {
  SigpipeBlock sigpipe;
  // Declared before the child, so it is destroyed after it and the directory outlives the child's
  // handle.
  auto dir = ScratchDir::create();
  if (!dir) return std::unexpected(failure(PipedRunError::Kind::Start, "no working directory: " + dir.error()));

  ChildLaunch launch;
  launch.program = request.program;
  launch.args = request.args;
  launch.env_removed = request.env_removed;
  launch.working_directory = dir->path();
  launch.pipe_stdin = true;
  launch.pipe_stdout = true;
  launch.pipe_stderr = true;
  auto child = spawn(launch);
  if (!child) return std::unexpected(failure(PipedRunError::Kind::Start, child.error().message));
  // Counted from after the spawn, so starting the program does not use up its time.
  const auto deadline = SteadyClock::now() + request.time_limit;

  Fd in = child->take_stdin();
  std::array<Stream, 2> streams{Stream{child->take_stdout(), {}, "standard output"},
                                Stream{child->take_stderr(), {}, "standard error"}};
  set_nonblocking(in);
  for (Stream& s : streams) set_nonblocking(s.fd);
  std::string_view pending = request.input;
  // With nothing to write, the program sees end of file at once.
  if (pending.empty()) in.reset();

  auto expired = [&] {
    child->kill_and_reap();
    return std::unexpected(
        failure(PipedRunError::Kind::TimedOut, "the time limit of " + limit_text(request.time_limit) + " passed"));
  };

  // The poll set is rebuilt each round from the pipes still open, so a closed one drops out by
  // itself.
  for (;;) {
    std::array<pollfd, 3> fds{};
    std::array<int, 3> which{};  // -1 the input, else the index of the stream
    nfds_t count = 0;
    if (in) {
      fds[count] = pollfd{in.get(), POLLOUT, 0};
      which[count++] = -1;
    }
    for (int i = 0; i < 2; ++i) {
      if (!streams[i].fd) continue;
      fds[count] = pollfd{streams[i].fd.get(), POLLIN, 0};
      which[count++] = i;
    }
    if (count == 0) break;

    const auto now = SteadyClock::now();
    if (now >= deadline) return expired();
    // Rounded up, because 0.4 ms cut to 0 would make poll return at once and spin until the
    // deadline. The 60000 ms ceiling keeps the value within an int; a 90 s limit just takes
    // another round, as a poll that times out finds no events and comes back to the deadline test.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    const int ready = ::poll(fds.data(), count, static_cast<int>(std::min<long long>(left, 60000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      // Saved before the kill, whose own system calls may change errno.
      const int error = errno;
      child->kill_and_reap();
      return std::unexpected(failure(PipedRunError::Kind::Failed, system_message(error)));
    }

    for (nfds_t k = 0; k < count; ++k) {
      const short revents = fds[k].revents;
      if (revents == 0) continue;
      if (which[k] < 0) {
        if (revents & POLLOUT) {
          const ssize_t n = ::write(in.get(), pending.data(), std::min<std::size_t>(pending.size(), 65536));
          if (n > 0) {
            // A pipe may take only part: if 65536 of 100000 bytes go in, the other 34464 wait for
            // later rounds.
            pending.remove_prefix(static_cast<std::size_t>(n));
          } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            // The program stopped reading (or never did); its answer still counts.
            pending = {};
          }
        } else {
          // An event without room to write, such as POLLERR once the reading end is closed, means
          // the rest cannot be delivered.
          pending = {};
        }
        // Closing is what tells the program its input is complete; one that reads to end of file
        // would wait forever otherwise.
        if (pending.empty()) in.reset();
        continue;
      }
      Stream& s = streams[static_cast<std::size_t>(which[k])];
      int error = 0;
      // A hang-up comes here too, so bytes still in the pipe are read before the end of file
      // closes the stream.
      switch (drain(s, request.stream_cap, error)) {
        case ReadOutcome::More:
          break;
        case ReadOutcome::Closed:
          s.fd.reset();
          break;
        case ReadOutcome::Overflow:
          child->kill_and_reap();
          return std::unexpected(
              failure(PipedRunError::Kind::Failed,
                      std::string(s.name) + " passed the " + std::to_string(request.stream_cap) + "-byte limit"));
        case ReadOutcome::Error:
          child->kill_and_reap();
          return std::unexpected(failure(PipedRunError::Kind::Failed, system_message(error)));
      }
    }
  }

  // Closed outputs do not mean the program has exited; it may close them and run on, so the wait
  // keeps to the deadline.
  auto status = child->wait_until(deadline);
  if (!status) {
    // An absent status covers both expiry and failure, and the clock tells them apart.
    if (SteadyClock::now() >= deadline) return expired();
    return std::unexpected(failure(PipedRunError::Kind::Failed, "the wait for the program failed"));
  }
  // An exit status other than success is still a result; judging it is left to the caller.
  return PipedRunResult{*status, std::move(streams[0].data), std::move(streams[1].data)};
}

// Gives names only, without values, matched case-sensitively. VELTO_LOG is passed over, while
// VELTO_TOKEN counts, since prefix and suffix may share the underscore.
std::vector<std::string> secret_environment_names() {
  constexpr std::string_view kPrefix = "VELTO_";
  constexpr std::string_view kSuffixes[] = {"_TOKEN", "_SECRET", "_PASSWORD", "_KEY"};
  std::vector<std::string> names;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    if (!name.starts_with(kPrefix)) continue;
    for (std::string_view suffix : kSuffixes) {
      if (name.ends_with(suffix)) {
        names.emplace_back(name);
        break;
      }
    }
  }
  return names;
}

}  // namespace velto::platform
