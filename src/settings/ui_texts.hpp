#pragma once
// The screen messages of the terminal interface and the setup wizard, by language and slot.

#include <cstddef>
#include <string_view>

#include "settings/language.hpp"

namespace velto::settings {

inline constexpr std::size_t kUiSlotCount = 175;

// The message at slot 0 to 174 in the language; empty past the last slot.
std::string_view ui_text(Language language, std::size_t slot);

}  // namespace velto::settings
