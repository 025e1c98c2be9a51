#pragma once
// A whole file read back in a test.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace velto::testing {

// The file's bytes; empty when it is missing or cannot be read.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace velto::testing
