#pragma once
// The console in raw mode. One Terminal at a time owns it; its destructor, restore(), and the
// handlers it installs for SIGINT, SIGTERM, SIGHUP and SIGTSTP all put the saved mode back and
// write the leave sequence, so no exit path leaves the user's shell without echo.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "term/keys.hpp"

namespace velto::term {

struct Size {
  std::uint16_t columns = 0;
  std::uint16_t rows = 0;
};

struct Modes {
  // Written after raw mode is on (and again after a stop and continue), e.g. the alternate screen
  // or bracketed paste; its undo is written on every restore.
  std::string enter;
  std::string leave;
};

// The size of the console behind `fd`, or nothing when it cannot be read.
std::optional<Size> console_size(int fd);

// True when both descriptors are terminals.
bool is_terminal(int in_fd, int out_fd);
// True when the descriptor is a terminal.
bool is_terminal(int fd);

class Terminal {
 public:
  // Switches raw mode on: no line input, echo, signal keys (Ctrl-C arrives as a key), flow
  // control, CR translation or output processing.
  static std::expected<std::unique_ptr<Terminal>, std::string> open(int in_fd, int out_fd, Modes modes = {});
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Puts the saved mode back and writes the leave sequence; later calls do nothing.
  std::expected<void, std::string> restore();

  std::optional<Size> size() const { return console_size(out_fd_); }
  // Blocks until one event is complete.
  std::expected<Event, std::string> read_event();
  // Writes every byte (retrying short writes and interruptions).
  std::expected<void, std::string> write(std::string_view bytes);

 private:
  Terminal(int in_fd, int out_fd) : in_fd_(in_fd), out_fd_(out_fd) {}
  int in_fd_;
  int out_fd_;
  bool restored_ = false;
  KeyDecoder decoder_;
};

}  // namespace velto::term
