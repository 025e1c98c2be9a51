#pragma once
// Turns the bytes a terminal sends into key, paste and signal events.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velto::term {

enum class KeyCode : std::uint8_t {
  Char,  // `ch` holds the character
  Enter,
  Tab,
  BackTab,
  Backspace,
  Esc,
  Up,
  Down,
  Left,
  Right,
  Home,
  End,
  PageUp,
  PageDown,
  Insert,
  Delete,
  F,  // `function` holds 1..20
};

// Bit set.
enum Modifier : std::uint8_t { NoModifier = 0, Shift = 1, Alt = 2, Control = 4 };

// Linux terminals only ever send presses; the other kinds exist so callers can be handed
// (and tested with) the full set that other consoles report.
enum class KeyKind : std::uint8_t { Press, Repeat, Release };

struct Key {
  KeyCode code = KeyCode::Char;
  char32_t ch = 0;
  std::uint8_t function = 0;
  std::uint8_t modifiers = NoModifier;
  KeyKind kind = KeyKind::Press;

  bool operator==(const Key&) const = default;
};

enum class EventType : std::uint8_t {
  Key,
  Paste,   // one bracketed paste, its text in `paste`
  Resize,  // the console size changed
  Resume,  // the program came back from being stopped; the screen may need drawing again
};

struct Event {
  EventType type = EventType::Key;
  Key key;
  std::string paste;
};

// Feed bytes in any pieces; take complete events out. A lone ESC stays pending until the caller
// has waited briefly for more bytes and calls flush(), since ESC also starts every sequence.
class KeyDecoder {
 public:
  void feed(std::string_view bytes);
  std::optional<Event> next();
  // After a short wait with no more bytes: a pending lone ESC becomes Esc, "ESC x" prefixes that
  // never completed are dropped. Bracketed paste keeps waiting for its end marker.
  std::optional<Event> flush();
  // True while bytes wait for the rest of a sequence.
  bool pending() const { return !buffer_.empty(); }

 private:
  std::string buffer_;
  bool in_paste_ = false;
  std::string paste_;
};

}  // namespace velto::term
