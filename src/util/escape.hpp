#pragma once
// Text from outside (a child's standard error, a memory's body) made safe to show on a terminal.

#include <string>
#include <string_view>

namespace velto::util {

// Control characters other than line feed and tab written as "\u{1b}", so that the text cannot
// drive the terminal it is shown on. Invalid bytes come back as U+FFFD.
std::string escape_control_characters(std::string_view text);

}  // namespace velto::util
