#include "settings/held_settings.hpp"

#include <utility>

namespace velto::settings {

HeldSettings::HeldSettings(std::filesystem::path dir) : dir_(std::move(dir)) {}

Settings HeldSettings::current() {
  if (dir_.empty()) return {};
  const std::lock_guard<std::mutex> guard(mutex_);
  // Stamped before the read: a change made while reading shows as a new stamp next time.
  std::optional<platform::FileStamp> now = platform::file_stamp(dir_ / kSettingsFileName);
  if (read_ && now == stamp_) return settings_;
  settings_ = load_settings(dir_);
  stamp_ = std::move(now);
  read_ = true;
  return settings_;
}

}  // namespace velto::settings
