/*
 * Puts a console into raw mode, turns its input into events, and gives the console back on
 * restore, on a fatal signal or while the program is stopped. open() copies the old mode, the raw
 * mode and both sequences into the global g and then installs the signal handlers, which work from
 * g because they have no Terminal to reach. A continue or a resize travels through a pipe, so
 * read_event() can poll for signals and typed bytes together and hand the bytes to the decoder.
 * restore() undoes the setup once, on request or from the destructor, and open() may then be
 * called again.
 */
#include "term/terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace velto::term {
namespace {

// How long a lone ESC waits for the rest of a sequence before it counts as the Esc key.
constexpr int kEscWaitMs = 40;

// Everything a signal handler needs, kept in plain storage since handlers may touch nothing else.
struct Shared {
  // open() sets this after the descriptors, modes, sequences and pipe are filled in, and restore()
  // clears it before undoing anything, so a handler that sees true finds usable values.
  std::atomic<bool> active{false};
  int in_fd = -1;
  int out_fd = -1;
  termios saved{};
  termios raw{};
  char enter[128] = {};
  std::size_t enter_len = 0;
  char leave[128] = {};
  std::size_t leave_len = 0;
  // Both ends are -1 while no Terminal is open, which notify() takes as nobody listening.
  int pipe_read = -1;
  int pipe_write = -1;
  struct sigaction old_int {
  }, old_term{}, old_hup{}, old_tstp{}, old_cont{}, old_winch{};
};
Shared g;

// Uses nothing but write() and errno, so handlers may call it. An error other than EINTR ends it
// quietly, since a handler has nobody to report to.
void write_raw(int fd, const char* data, std::size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    len -= static_cast<std::size_t>(n);
  }
}

void put_back_console() {
  ::tcsetattr(g.in_fd, TCSANOW, &g.saved);
  write_raw(g.out_fd, g.leave, g.leave_len);
}

// Runs inside handlers, so errno is put back for the code that was interrupted. The pipe does not
// block: when it is full the byte is dropped and the handler still returns.
void notify(char what) {
  int saved_errno = errno;
  if (g.pipe_write >= 0) (void)!::write(g.pipe_write, &what, 1);
  errno = saved_errno;
}

// SIGINT, SIGTERM, SIGHUP: give the console back, then die of the same signal.
void on_fatal(int sig) {
  if (g.active.load()) put_back_console();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// SIGTSTP is blocked while its own handler runs, so raise() alone would only leave it pending.
// With the default action set and the signal unblocked, the process stops inside raise(), and the
// lines after it run once it is continued.
void on_stop(int) {
  int saved_errno = errno;
  if (g.active.load()) put_back_console();
  ::signal(SIGTSTP, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTSTP);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(SIGTSTP);
  // Continued: SIGCONT's handler has put raw mode back; stop handling resumes here.
  struct sigaction sa {};
  sa.sa_handler = on_stop;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTSTP, &sa, nullptr);
  errno = saved_errno;
}

void on_continue(int) {
  int saved_errno = errno;
  if (g.active.load()) {
    ::tcsetattr(g.in_fd, TCSANOW, &g.raw);
    write_raw(g.out_fd, g.enter, g.enter_len);
    notify('c');
  }
  errno = saved_errno;
}

void on_resize(int) { notify('w'); }

// SA_RESTART resumes an interrupted read() or write(), but poll() returns EINTR regardless, which
// is why read_event() loops on it and then finds the byte in the pipe.
void install(int sig, void (*handler)(int), struct sigaction* old) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(sig, &sa, old);
}

void uninstall_handlers() {
  ::sigaction(SIGINT, &g.old_int, nullptr);
  ::sigaction(SIGTERM, &g.old_term, nullptr);
  ::sigaction(SIGHUP, &g.old_hup, nullptr);
  ::sigaction(SIGTSTP, &g.old_tstp, nullptr);
  ::sigaction(SIGCONT, &g.old_cont, nullptr);
  ::sigaction(SIGWINCH, &g.old_winch, nullptr);
}

std::string errno_text(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

bool copy_sequence(const std::string& from, char* to, std::size_t cap, std::size_t& len) {
  // The length is kept beside the bytes and no terminator is stored, so a sequence of exactly 128
  // bytes still fits and one of 129 is refused.
  if (from.size() > cap) return false;
  std::memcpy(to, from.data(), from.size());
  len = from.size();
  return true;
}

}  // namespace

std::optional<Size> console_size(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return std::nullopt;
  return Size{ws.ws_col, ws.ws_row};
}

bool is_terminal(int in_fd, int out_fd) { return is_terminal(in_fd) && is_terminal(out_fd); }
bool is_terminal(int fd) { return ::isatty(fd) == 1; }

std::expected<std::unique_ptr<Terminal>, std::string> Terminal::open(int in_fd, int out_fd, Modes modes) {
  if (g.active.load()) return std::unexpected("the terminal is already in raw mode");
  termios saved{};
  if (::tcgetattr(in_fd, &saved) != 0) return std::unexpected(errno_text("cannot read the terminal mode"));
  if (!copy_sequence(modes.enter, g.enter, sizeof g.enter, g.enter_len) ||
      !copy_sequence(modes.leave, g.leave, sizeof g.leave, g.leave_len))
    return std::unexpected("terminal mode sequences are too long");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return std::unexpected(errno_text("cannot create a pipe"));
  termios raw = saved;
  raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  raw.c_cflag |= CS8;
  // A read returns as soon as one byte is there, with no timer in the driver; the wait after an
  // ESC is timed by poll() in read_event() instead.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;

  g.in_fd = in_fd;
  g.out_fd = out_fd;
  g.saved = saved;
  g.raw = raw;
  g.pipe_read = fds[0];
  g.pipe_write = fds[1];
  // Handlers first, so a signal between the mode change and here still restores.
  g.active.store(true);
  install(SIGINT, on_fatal, &g.old_int);
  install(SIGTERM, on_fatal, &g.old_term);
  install(SIGHUP, on_fatal, &g.old_hup);
  install(SIGTSTP, on_stop, &g.old_tstp);
  install(SIGCONT, on_continue, &g.old_cont);
  install(SIGWINCH, on_resize, &g.old_winch);
  if (::tcsetattr(in_fd, TCSANOW, &raw) != 0) {
    // The text is built before the cleanup, whose own calls could overwrite errno.
    std::string error = errno_text("cannot switch the terminal to raw mode");
    g.active.store(false);
    uninstall_handlers();
    ::close(fds[0]);
    ::close(fds[1]);
    g.pipe_read = g.pipe_write = -1;
    return std::unexpected(error);
  }
  std::unique_ptr<Terminal> terminal(new Terminal(in_fd, out_fd));
  if (!modes.enter.empty()) {
    if (auto written = terminal->write(modes.enter); !written) {
      (void)terminal->restore();
      return std::unexpected(written.error());
    }
  }
  return terminal;
}

Terminal::~Terminal() { (void)restore(); }

// The flag makes the destructor harmless after an explicit call. Handlers are removed before the
// pipe is closed, so notify() cannot write to a descriptor number that has been closed or reused,
// and a failed mode change still lets the pipe be closed.
std::expected<void, std::string> Terminal::restore() {
  if (restored_) return {};
  restored_ = true;
  g.active.store(false);
  uninstall_handlers();
  std::expected<void, std::string> result;
  write_raw(out_fd_, g.leave, g.leave_len);
  if (::tcsetattr(in_fd_, TCSANOW, &g.saved) != 0)
    result = std::unexpected(errno_text("cannot restore the terminal mode"));
  ::close(g.pipe_read);
  ::close(g.pipe_write);
  g.pipe_read = g.pipe_write = -1;
  return result;
}

std::expected<void, std::string> Terminal::write(std::string_view bytes) {
  const char* data = bytes.data();
  std::size_t len = bytes.size();
  while (len > 0) {
    ssize_t n = ::write(out_fd_, data, len);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(errno_text("cannot write to the terminal"));
    }
    data += n;
    len -= static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<Event, std::string> Terminal::read_event() {
  for (;;) {
    // One read can bring several events, so the decoder is emptied before waiting again. With
    // bytes pending, poll() waits 40 ms and silence leads to flush(); with none pending it waits
    // without limit.
    if (auto event = decoder_.next()) return *event;
    pollfd fds[2] = {{in_fd_, POLLIN, 0}, {g.pipe_read, POLLIN, 0}};
    int timeout = decoder_.pending() ? kEscWaitMs : -1;
    int ready = ::poll(fds, 2, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text("cannot wait for terminal input"));
    }
    if (ready == 0) {
      if (auto event = decoder_.flush()) return *event;
      continue;
    }
    // Signals are looked at before input. One pipe byte gives one event, and any typed bytes stay
    // unread until the next call.
    if (fds[1].revents & POLLIN) {
      char what = 0;
      if (::read(g.pipe_read, &what, 1) == 1) {
        Event e;
        e.type = what == 'c' ? EventType::Resume : EventType::Resize;
        return e;
      }
    }
    // Hangup and error also lead to read(), whose result then tells a closed input (0) from a
    // failure (errno).
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char buffer[4096];
      ssize_t n = ::read(in_fd_, buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return std::unexpected(errno_text("cannot read terminal input"));
      }
      if (n == 0) return std::unexpected("the terminal input was closed");
      decoder_.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
    }
  }
}

}  // namespace velto::term
