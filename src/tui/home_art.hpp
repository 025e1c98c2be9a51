#pragma once
// The picture beside the Home menu when the screen is large enough.

#include <array>
#include <cstddef>
#include <string_view>

namespace velto::tui {

inline constexpr std::size_t kHomeArtRows = 29;
inline constexpr std::size_t kHomeArtColumns = 45;

// 29 lines of exactly 45 Braille pattern characters (U+2800 for an empty cell).
extern const std::array<std::string_view, kHomeArtRows> HOME_ART;

}  // namespace velto::tui
