#include "settings/held_settings.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string_view>

#include "support/temp_dir.hpp"

namespace velto::settings::held_settings_test {

namespace fs = std::filesystem;

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Two files of one size that say opposite things.
constexpr std::string_view kOff = R"({"semantic_search":false})";
constexpr std::string_view kOn = R"({"semantic_search":true} )";

TEST(HeldSettings, EveryChangeOfTheFileIsSeen) {
  testing::TempDir dir;
  const fs::path file = dir / std::string(kSettingsFileName);
  HeldSettings held(dir.path());
  EXPECT_EQ(held.current(), Settings{}) << "no file";

  write_file(file, kOff);
  EXPECT_EQ(held.current().semantic_search, false) << "a file appears";
  EXPECT_EQ(held.current().semantic_search, false) << "unchanged";

  // Replaced as the settings writer does, by a rename, with the same size and the old
  // modification time: only the inode tells.
  const auto written_at = fs::last_write_time(file);
  write_file(dir / "next.json", kOn);
  fs::last_write_time(dir / "next.json", written_at);
  fs::rename(dir / "next.json", file);
  EXPECT_EQ(held.current().semantic_search, true) << "replaced by a rename";

  write_file(file, R"({"semantic_search":false,"voice":"quiet"})");
  EXPECT_EQ(held.current().voice, Voice::Quiet) << "rewritten in place";

  fs::remove(file);
  EXPECT_EQ(held.current(), Settings{}) << "removed";
}

TEST(HeldSettings, NoDirectoryGivesTheDefaults) {
  HeldSettings held{fs::path()};
  EXPECT_EQ(held.current(), Settings{});
}

}  // namespace velto::settings::held_settings_test
