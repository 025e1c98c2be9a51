/*
 * Derives the names of files kept beside a store and turns a path into an SQLite URI.
 */
#include "store/file_names.hpp"

#include <string>

namespace velto::store {

std::filesystem::path companion_path(const std::filesystem::path& path, std::string_view suffix) {
  std::filesystem::path out = path;
  // `+=` appends to the file name itself, whereas `/=` would add a path component.
  out += std::string(suffix);
  return out;
}

std::string file_uri(const std::filesystem::path& path, std::string_view query) {
  std::string uri = "file:";
  for (const unsigned char c : path.string()) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      uri += static_cast<char>(c);
    } else {
      constexpr char kHex[] = "0123456789ABCDEF";
      uri += '%';
      // High half first: '?' is 0x3F, so it becomes `%3F`.
      uri += kHex[c >> 4];
      uri += kHex[c & 0xF];
    }
  }
  uri += '?';
  uri += query;
  return uri;
}

}  // namespace velto::store
