#include "platform/place.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <expected>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/other_user.hpp"
#include "support/pause_point.hpp"
#include "support/scoped_env.hpp"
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

// A configuration file is read only when what was opened passes: its owner, who else may write
// it, and the links on the way, all looked at on the descriptor or the walk its bytes come from.
// The settings may be the directory owner's or root's; the sync configuration only this user's.
TEST(PlaceCheck, AConfigurationFileIsReadOnlyWhenWhatWasOpenedPasses) {
  if (const auto why = testing::OtherUser::why_not()) GTEST_SKIP() << *why;
  const uid_t nobody = testing::OtherUser::kId;
  struct Case {
    std::string name;
    mode_t mode;
    uid_t owner;
    uid_t dir_owner;
    // What each kind reads: the bytes, or the start of the reason nothing was read.
    std::string settings;
    std::string cloud;
  };
  const std::vector<Case> cases{
      {"this user's", 0600, 0, 0, "{}", "{}"},
      {"every user may write it", 0666, 0, 0, "{file} can be written by every user",
       "{file} can be written by every user"},
      {"its group may write it", 0620, 0, 0, "{file} can be written by the members of its group",
       "{file} can be written by the members of its group"},
      {"another user's, in that user's directory", 0644, nobody, nobody, "{}",
       "{file} belongs to nobody, another user"},
      {"another user's, in this user's directory", 0644, nobody, 0, "{file} belongs to nobody, another user",
       "{file} belongs to nobody, another user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir temp;
    const fs::path dir = fs::canonical(temp.path()) / "data";
    fs::create_directory(dir);
    const fs::path file = dir / "conf.json";
    std::ofstream(file) << "{}";
    ASSERT_EQ(::chown(file.c_str(), c.owner, nobody), 0);
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    ASSERT_EQ(::chown(dir.c_str(), c.dir_owner, c.dir_owner), 0);
    for (const auto& [owner, wanted] :
         {std::pair{ConfigOwner::ThisUserOrDirectory, c.settings}, std::pair{ConfigOwner::ThisUser, c.cloud}}) {
      const auto read = read_config_file(file, owner);
      std::string expected = wanted;
      if (const auto at = expected.find("{file}"); at != std::string::npos) expected.replace(at, 6, file.string());
      if (expected == "{}") {
        ASSERT_TRUE(read) << (read.error().untrusted ? read.error().untrusted->message() : read.error().failure.reason);
        EXPECT_EQ(*read, "{}");
        continue;
      }
      ASSERT_FALSE(read);
      ASSERT_TRUE(read.error().untrusted);
      EXPECT_TRUE(read.error().untrusted->message().starts_with(expected)) << read.error().untrusted->message();
    }
  }

  // What is at the name but a file of its own: nothing, a directory, a FIFO (never waited on),
  // another user's link to this user's file, and this user's own link, which is followed.
  testing::TempDir temp;
  const fs::path dir = fs::canonical(temp.path());
  std::ofstream(dir / "mine.json") << "{\"mine\": true}";
  fs::create_directory(dir / "folder.json");
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
  fs::create_symlink(dir / "mine.json", dir / "theirs.json");
  ASSERT_EQ(::lchown((dir / "theirs.json").c_str(), nobody, nobody), 0);
  fs::create_symlink(dir / "mine.json", dir / "own.json");
  EXPECT_TRUE(read_config_file(dir / "none.json", ConfigOwner::ThisUser).error().failure.not_found);
  EXPECT_EQ(read_config_file(dir / "folder.json", ConfigOwner::ThisUser).error().failure.error, EISDIR);
  EXPECT_EQ(read_config_file(dir / "fifo.json", ConfigOwner::ThisUser).error().failure.reason, "not a regular file");
  const auto through_theirs = read_config_file(dir / "theirs.json", ConfigOwner::ThisUser);
  ASSERT_FALSE(through_theirs);
  ASSERT_TRUE(through_theirs.error().untrusted);
  EXPECT_EQ(through_theirs.error().untrusted->fault, PlaceFault::ForeignLink);
  EXPECT_EQ(read_config_file(dir / "own.json", ConfigOwner::ThisUser).value_or(""), "{\"mine\": true}");
  // This user's link may lead out of the directory that was checked, by either kind of target.
  fs::create_directory(dir / "dotfiles");
  std::ofstream(dir / "dotfiles" / "kept.json") << "{\"kept\": true}";
  fs::create_symlink(dir / "dotfiles" / "kept.json", dir / "absolute.json");
  fs::create_symlink("dotfiles/kept.json", dir / "relative.json");
  for (const char* name : {"absolute.json", "relative.json"}) {
    SCOPED_TRACE(name);
    const auto read = read_config_file(dir / name, ConfigOwner::ThisUser);
    EXPECT_EQ(read ? *read : read.error().failure.reason, "{\"kept\": true}");
  }
}

// The sync configuration is checked where its directory is, then reached by a second walk: held
// between the two, the way to the directory is repointed at another holding a file of the same
// name. What that walk reaches is not read; with the way left alone, the file is, whether it lies
// in the directory or a link there leads elsewhere.
TEST(PlaceCheck, TheSyncConfigurationIsReadOnlyFromTheDirectoryChecked) {
  struct Case {
    std::string name;
    bool linked;
    bool repointed;
  };
  const std::vector<Case> cases{
      {"a file, way kept", false, false},
      {"a file, way repointed", false, true},
      {"a link out, way kept", true, false},
      {"a link out, way repointed", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir temp;
    const fs::path root = fs::canonical(temp.path());
    // Each directory holds its own configuration, in it or behind a link to a folder of its own.
    for (const char* kind : {"checked", "other"}) {
      fs::create_directories(root / kind / "sub");
      const fs::path file = root / kind / (c.linked ? "sub/c.json" : "c.json");
      std::ofstream(file) << "{\"" << kind << "\": true}";
      if (c.linked) fs::create_symlink("sub/c.json", root / kind / "c.json");
    }
    const fs::path way = root / "way";
    fs::create_symlink(root / "checked", way);
    const fs::path gate = root / "gate";
    fs::create_directory(gate);
    const testing::PausePoint checked("c.json-directory-checked", gate);
    const testing::ScopedEnv pause(checked.env().first, checked.env().second);

    std::expected<std::string, ConfigReadError> read;
    std::thread reader([&] { read = read_config_file(way / "c.json", ConfigOwner::ThisUser); });
    const bool reached = checked.wait_reached();
    if (reached && c.repointed) {
      fs::create_symlink(root / "other", root / "way.new");
      fs::rename(root / "way.new", way);
    }
    checked.release();
    reader.join();
    ASSERT_TRUE(reached);
    if (!c.repointed) {
      EXPECT_EQ(read ? *read : read.error().failure.reason, "{\"checked\": true}");
      continue;
    }
    EXPECT_EQ(read ? *read : read.error().failure.reason,
              way.string() + " was replaced while velto was reading c.json from it; nothing was read");
  }
}

}  // namespace
}  // namespace velto::platform
