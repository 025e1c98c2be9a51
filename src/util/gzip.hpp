#pragma once
// gzip decompression of a whole buffer, with a bound on the output so that a small hostile
// file cannot expand into all of memory.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace velto::util {

struct GunzipError {
  // The output passed `max_output` bytes (the input may be sound).
  bool too_large = false;
  // zlib's text, or that the output passed the bound.
  std::string message;
};

std::expected<std::string, GunzipError> gunzip_bounded(std::string_view compressed, std::size_t max_output);

// The same with the error as its text alone.
std::expected<std::string, std::string> gunzip(std::string_view compressed, std::size_t max_output);

}  // namespace velto::util
