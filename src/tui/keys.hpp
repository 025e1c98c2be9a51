#pragma once
// The key event the interface reacts to.

#include <cstdint>

namespace velto::tui {

enum class KeyCode : std::uint8_t {
  Char, Enter, Tab, BackTab, Backspace, Esc, Up, Down, Left, Right, Home, End, PageUp, PageDown, Insert, Delete, F,
};
enum Modifier : std::uint8_t { kNoModifier = 0, kShift = 1, kAlt = 2, kControl = 4 };
enum class KeyKind : std::uint8_t { Press, Repeat, Release };

struct Key {
  KeyCode code = KeyCode::Char;
  char32_t ch = 0;
  std::uint8_t function = 0;
  std::uint8_t modifiers = kNoModifier;
  KeyKind kind = KeyKind::Press;
  bool operator==(const Key&) const = default;
};

inline Key char_key(char32_t ch, std::uint8_t modifiers = kNoModifier) { return Key{KeyCode::Char, ch, 0, modifiers}; }
inline Key code_key(KeyCode code) { return Key{code}; }

}  // namespace velto::tui
