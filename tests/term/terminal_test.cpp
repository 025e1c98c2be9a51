#include "term/terminal.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "support/pty.hpp"
#include "support/timing.hpp"
#include "term/ansi.hpp"

namespace velto::term {
namespace terminal_test {

using testing::Pty;

bool cooked(const termios& t) { return (t.c_lflag & ICANON) && (t.c_lflag & ECHO) && (t.c_lflag & ISIG); }

TEST(TermTerminal, RawModeOnThenRestoredWithTheLeaveSequence) {
  Pty pty;
  ASSERT_GE(pty.slave, 0);
  ASSERT_TRUE(cooked(pty.mode()));
  ASSERT_FALSE(is_terminal(STDIN_FILENO, -1));
  EXPECT_TRUE(is_terminal(pty.slave, pty.slave));
  {
    auto terminal = Terminal::open(pty.slave, pty.slave, {std::string(ansi::kPasteOn), std::string(ansi::kPasteOff)});
    ASSERT_TRUE(terminal) << terminal.error();
    termios raw = pty.mode();
    EXPECT_FALSE(raw.c_lflag & (ICANON | ECHO | ISIG | IEXTEN));
    EXPECT_FALSE(raw.c_iflag & (ICRNL | IXON));
    EXPECT_FALSE(raw.c_oflag & OPOST);
    // Only one owner at a time.
    EXPECT_FALSE(Terminal::open(pty.slave, pty.slave));

    // Keys typed on the master side arrive decoded; Ctrl-C is a key, not a signal.
    ASSERT_EQ(::write(pty.master, "\x03\x1b[B", 4), 4);
    auto ctrl_c = (*terminal)->read_event();
    ASSERT_TRUE(ctrl_c);
    EXPECT_EQ(ctrl_c->key.ch, U'c');
    EXPECT_EQ(ctrl_c->key.modifiers, Control);
    auto down = (*terminal)->read_event();
    ASSERT_TRUE(down);
    EXPECT_EQ(down->key.code, KeyCode::Down);
    // A lone Esc is delivered after the short wait.
    ASSERT_EQ(::write(pty.master, "\x1b", 1), 1);
    auto esc = (*terminal)->read_event();
    ASSERT_TRUE(esc);
    EXPECT_EQ(esc->key.code, KeyCode::Esc);
  }
  EXPECT_TRUE(cooked(pty.mode()));
  std::string written = pty.drain();
  EXPECT_EQ(written, std::string(ansi::kPasteOn) + std::string(ansi::kPasteOff));
}

// A child that holds the terminal in raw mode and then receives a signal gives the console back.
TEST(TermTerminal, EveryFatalSignalRestoresTheConsole) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    Pty pty;
    ASSERT_GE(pty.slave, 0);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto terminal = Terminal::open(pty.slave, pty.slave, {"<in>", "<out>"});
      if (!terminal) ::_exit(3);
      (void)!::write(ready[1], "r", 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char r = 0;
    ASSERT_EQ(::read(ready[0], &r, 1), 1);
    ::close(ready[0]);
    EXPECT_FALSE(cooked(pty.mode()));
    ::kill(child, sig);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "signal " << sig;
    EXPECT_TRUE(cooked(pty.mode())) << "signal " << sig;
    EXPECT_EQ(pty.drain(), "<in><out>") << "signal " << sig;
  }
}

TEST(TermTerminal, StopAndContinueLeaveAndReenterRawMode) {
  Pty pty;
  ASSERT_GE(pty.slave, 0);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A group of its own whose parent is in the same session: the kernel discards a stop sent to
    // an orphaned group, which the test runner's own group may be.
    ::setpgid(0, 0);
    auto terminal = Terminal::open(pty.slave, pty.slave, {"<in>", "<out>"});
    if (!terminal) ::_exit(3);
    (void)!::write(ready[1], "r", 1);
    auto event = (*terminal)->read_event();
    (void)(*terminal)->restore();
    // After the continue the caller is told to draw again.
    ::_exit(event && event->type == EventType::Resume ? 0 : 4);
  }
  ::close(ready[1]);
  char r = 0;
  ASSERT_EQ(::read(ready[0], &r, 1), 1);
  ::close(ready[0]);
  ::kill(child, SIGTSTP);
  int status = 0;
  pid_t seen = 0;
  testing::eventually([&] { return (seen = ::waitpid(child, &status, WUNTRACED | WNOHANG)) != 0; }, testing::kHangGuard,
                      std::chrono::milliseconds(10));
  if (seen == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    FAIL() << "the child did not stop";
  }
  ASSERT_EQ(seen, child);
  ASSERT_TRUE(WIFSTOPPED(status));
  EXPECT_TRUE(cooked(pty.mode()));
  ::kill(child, SIGCONT);
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(cooked(pty.mode()));
  EXPECT_EQ(pty.drain(), "<in><out><in><out>");
}

TEST(TermTerminal, SizeOfAPtyAndOfSomethingElse) {
  Pty pty;
  ASSERT_GE(pty.slave, 0);
  winsize ws{};
  ws.ws_col = 57;
  ws.ws_row = 9;
  ASSERT_EQ(::ioctl(pty.slave, TIOCSWINSZ, &ws), 0);
  auto size = console_size(pty.slave);
  ASSERT_TRUE(size);
  EXPECT_EQ(size->columns, 57);
  EXPECT_EQ(size->rows, 9);
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  EXPECT_FALSE(console_size(p[0]));
  ::close(p[0]);
  ::close(p[1]);
}

}  // namespace terminal_test
}  // namespace velto::term
