#pragma once
// gzip decompression of a whole buffer, with a bound on the output so that a small hostile
// file cannot expand into all of memory.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace velto::util {

// The error text is zlib's, or says that the output passed `max_output` bytes.
std::expected<std::string, std::string> gunzip(std::string_view compressed, std::size_t max_output);

}  // namespace velto::util
