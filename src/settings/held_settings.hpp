#pragma once
// The settings of a long-lived reader (a server, a command that reads the file from several
// places), kept between reads: each look costs one look at the file's stamp, and the file is read
// again only when it changed.

#include <filesystem>
#include <mutex>
#include <optional>

#include "platform/file_stamp.hpp"
#include "settings/settings.hpp"

namespace velto::settings {

class HeldSettings {
 public:
  // The settings in `dir`/settings.json; an empty `dir` always gives the defaults.
  explicit HeldSettings(std::filesystem::path dir);

  // What load_settings gives for the file as it is now. A rewrite is seen by its new stamp: an
  // atomic replace gives a new inode, an edit in place a new size or modification time.
  Settings current();

 private:
  std::filesystem::path dir_;
  std::mutex mutex_;
  bool read_ = false;
  // The file's stamp taken before the last read; none when there was no file.
  std::optional<platform::FileStamp> stamp_;
  Settings settings_;
};

}  // namespace velto::settings
