#pragma once
// SHA-256 as 64 lowercase hexadecimal digits.

#include <string>
#include <string_view>

namespace velto::util {

std::string sha256_hex(std::string_view bytes);

}  // namespace velto::util
