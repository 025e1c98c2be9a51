#include "platform/place.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace velto::platform {
namespace {

namespace fs = std::filesystem;

// Which fault a data directory and store are found with, and the mend the message gives, as a
// line a shell takes whole whatever the path holds.
TEST(PlaceCheck, EachFaultNamesThePathAndAMendThatCanBePasted) {
  struct Case {
    std::string name;
    std::string dir_name;
    mode_t dir_mode;
    mode_t file_mode;
    std::optional<PlaceFault> refused;
    std::string mend;  // "{dir}" and "{file}" stand for the quoted paths
  };
  const std::vector<Case> cases{
      {"private", "data", 0700, 0600, std::nullopt, ""},
      {"group may write", "data", 0770, 0660, std::nullopt, ""},
      {"directory open to all", "my data", 0777, 0600, PlaceFault::OthersMayWrite, "`chmod 700 '{dir}'`"},
      {"shared like /tmp", "data", 01777, 0600, PlaceFault::SharedByAll, "`--data-dir DIR`"},
      {"store open to all", "it's mine", 0700, 0646, PlaceFault::OthersMayWrite, "`chmod 600 '{file}'`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir root;
    const fs::path dir = root / c.dir_name;
    const fs::path file = dir / "velto.db";
    fs::create_directory(dir);
    std::ofstream(file) << "";
    ASSERT_EQ(::chmod(dir.c_str(), c.dir_mode), 0);
    ASSERT_EQ(::chmod(file.c_str(), c.file_mode), 0);

    const PlaceCheck check = check_store_place(dir, file);
    EXPECT_FALSE(check.not_owned);
    ASSERT_EQ(check.refused.has_value(), c.refused.has_value());
    EXPECT_EQ(require_own_directory(dir).has_value(), !c.refused || c.name == "store open to all");
    if (!c.refused) continue;
    EXPECT_EQ(check.refused->fault, *c.refused);
    std::string mend = c.mend;
    auto quoted = [](std::string path) {
      for (std::size_t at = 0; (at = path.find('\'', at)) != std::string::npos; at += 4) path.replace(at, 1, "'\\''");
      return path;
    };
    if (const auto at = mend.find("{dir}"); at != std::string::npos) mend.replace(at, 5, quoted(dir.string()));
    if (const auto at = mend.find("{file}"); at != std::string::npos) mend.replace(at, 6, quoted(file.string()));
    const std::string message = check.refused->message();
    EXPECT_TRUE(message.starts_with((c.name == "store open to all" ? file : dir).string() + " ")) << message;
    EXPECT_NE(message.find(mend), std::string::npos) << message << "\nwanted " << mend;
  }
  // Nothing made yet is nothing to refuse.
  EXPECT_FALSE(check_store_place("/nonexistent/velto-place", "/nonexistent/velto-place/velto.db").refused);
}

}  // namespace
}  // namespace velto::platform
