#include "store/file_names.hpp"

#include <string>

namespace velto::store {

std::filesystem::path companion_path(const std::filesystem::path& path, std::string_view suffix) {
  std::filesystem::path out = path;
  out += std::string(suffix);
  return out;
}

}  // namespace velto::store
