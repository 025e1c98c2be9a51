#pragma once
// The user's settings from settings.json beside the store.

#include <filesystem>
#include <optional>
#include <string>

namespace velto::settings {

// The effective settings; every field absent means its default.
struct Settings {
  // The language memories are written in, as the user typed it.
  std::optional<std::string> language;
  // Only an explicit false switches semantic search off.
  std::optional<bool> semantic_search;
};

// Reads settings.json in `dir`; never fails: a missing, unreadable or invalid file gives the defaults.
Settings load_settings(const std::filesystem::path& dir);

}  // namespace velto::settings
