#pragma once
// The key event the interface reacts to: the terminal layer's.

#include "term/keys.hpp"

namespace velto::tui {

using term::Key;
using term::KeyCode;
using term::KeyKind;
using term::kAlt;
using term::kControl;
using term::kNoModifier;
using term::kShift;

inline Key char_key(char32_t ch, std::uint8_t modifiers = kNoModifier) {
  return Key{KeyCode::Char, ch, 0, modifiers, KeyKind::Press};
}
inline Key code_key(KeyCode code) { return Key{code, 0, 0, kNoModifier, KeyKind::Press}; }

}  // namespace velto::tui
