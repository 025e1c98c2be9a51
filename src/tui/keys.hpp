#pragma once
// The key event the interface reacts to: the terminal layer's.

#include "term/keys.hpp"

namespace velto::tui {

using term::Alt;
using term::Control;
using term::Key;
using term::KeyCode;
using term::KeyKind;
using term::NoModifier;
using term::Shift;

inline Key char_key(char32_t ch, std::uint8_t modifiers = NoModifier) {
  return Key{KeyCode::Char, ch, 0, modifiers, KeyKind::Press};
}
inline Key code_key(KeyCode code) { return Key{code, 0, 0, NoModifier, KeyKind::Press}; }

}  // namespace velto::tui
