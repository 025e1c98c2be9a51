// Minimal reader until the settings module lands: only the memory language is read.
#include "settings/settings.hpp"

#include <fstream>
#include <nlohmann/json.hpp>

namespace velto::settings {

Settings load_settings(const std::filesystem::path& dir) {
  Settings s;
  std::ifstream in(dir / "settings.json", std::ios::binary);
  if (!in) return s;
  try {
    auto j = nlohmann::ordered_json::parse(in);
    if (j.is_object()) {
      if (auto it = j.find("language"); it != j.end() && it->is_string()) s.language = it->get<std::string>();
      if (auto it = j.find("semantic_search"); it != j.end() && it->is_boolean()) s.semantic_search = it->get<bool>();
    }
  } catch (...) {
  }
  return s;
}

}  // namespace velto::settings
