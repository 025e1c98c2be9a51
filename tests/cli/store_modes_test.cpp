// Whose modes velto changes, through the real binary as an ordinary user: only its own files',
// through no link, and never in a directory of another user's; a checkout that holds a
// --database store keeps its mode, while a data directory of velto's alone is still closed.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/cli_sandbox.hpp"
#include "support/files.hpp"
#include "support/other_user.hpp"
#include "support/plain_user.hpp"

namespace velto::testing::store_modes_test {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A file of the plain user's with `mode`.
void put_theirs(const fs::path& path, const std::string& bytes, mode_t mode) {
  std::ofstream(path) << bytes;
  ASSERT_EQ(::chown(path.c_str(), PlainUser::kId, PlainUser::kId), 0);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Row 3: nobody's directory, given as a data directory, whose store and logs are nobody's links
// to three of the user's files. Reading it changes none of their modes.
TEST(StoreModes, NothingIsChangedThroughALinkOrInAnotherUsersDirectory) {
  if (const auto why = PlainUser::why_not()) GTEST_SKIP() << *why;
  CliSandbox box;
  ASSERT_EQ(::chmod(box.root().c_str(), 0755), 0);
  const fs::path home = box.root() / "alice";
  PlainUser::give(home, 0755);
  struct File {
    std::string name;
    std::string link;
    mode_t mode;
  };
  const std::vector<File> files{
      {"notes", "velto.db", 0644}, {"plan", "velto.db-wal", 0640}, {"log", "velto.db-shm", 0664}};
  const fs::path theirs = box.root() / "theirs";
  fs::create_directories(theirs);
  ASSERT_EQ(::chown(theirs.c_str(), OtherUser::kId, OtherUser::kId), 0);
  for (const File& f : files) {
    put_theirs(home / f.name, "the user's " + f.name, f.mode);
    ASSERT_EQ(OtherUser::run_program("/bin/ln", {"-s", (home / f.name).string(), (theirs / f.link).string()}).status,
              0);
  }
  for (const auto& command : std::vector<std::vector<std::string>>{{"search", "x"}, {"stats"}, {"save", "t", "b"}}) {
    SCOPED_TRACE(command[0]);
    std::vector<std::string> args{"--data-dir", theirs.string()};
    args.insert(args.end(), command.begin(), command.end());
    const auto run = PlainUser::run(home, args);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_FALSE(contains(run.err, "made yours alone")) << run.err;
    for (const File& f : files) EXPECT_EQ(mode_of(home / f.name), f.mode) << f.name;
  }

  // The user's own store, made readable, in nobody's directory: velto leaves its mode to its
  // owner rather than change anything in a place another user keeps.
  const fs::path kept = box.root() / "kept";
  PlainUser::give(kept, 0755);
  ASSERT_EQ(PlainUser::run(home, {"--data-dir", kept.string(), "save", "t", "b"}).status, 0);
  ASSERT_EQ(::chmod((kept / "velto.db").c_str(), 0644), 0);
  ASSERT_EQ(::chown(kept.c_str(), OtherUser::kId, OtherUser::kId), 0);
  ASSERT_EQ(::chmod(kept.c_str(), 0755), 0);
  const auto read = PlainUser::run(home, {"--data-dir", kept.string(), "search", "t"});
  EXPECT_EQ(read.status, 0) << read.err;
  EXPECT_EQ(mode_of(kept / "velto.db"), 0644u);
  EXPECT_FALSE(contains(read.err, "made yours alone")) << read.err;
}

// Row 3: a checkout holding a --database store keeps its mode, so other users still read the
// project, and uninstall leaves it so; only the store is made the user's alone. A data
// directory holding velto's files alone is still closed, as before.
TEST(StoreModes, OnlyADirectoryOfVeltosOwnFilesIsClosed) {
  if (const auto why = PlainUser::why_not()) GTEST_SKIP() << *why;
  CliSandbox box;
  ASSERT_EQ(::chmod(box.root().c_str(), 0755), 0);
  const fs::path home = box.root() / "alice";
  PlainUser::give(home, 0755);
  struct Case {
    std::string name;
    std::string store;             // the file name, in a directory of its own
    std::vector<std::string> own;  // files of the user's beside it
    bool copied_in;                // the store is there first, open to readers
    mode_t dir_after;
  };
  const std::vector<Case> cases{
      {"a checkout", "mem.db", {"README.md", "main.c"}, false, 0755},
      {"a checkout with a store copied in", "mem.db", {"README.md"}, true, 0755},
      {"a data directory of velto's files", "velto.db", {"settings.json"}, true, 0700},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = home / ("repo-" + std::to_string(&c - cases.data()));
    PlainUser::give(dir, 0755);
    const fs::path store = dir / c.store;
    for (const std::string& name : c.own) put_theirs(dir / name, name == "settings.json" ? "{}" : "code", 0644);
    if (c.copied_in) {
      ASSERT_EQ(PlainUser::run(home, {"--database", store.string(), "save", "old", "an older note"}).status, 0);
      ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
      ASSERT_EQ(::chmod(store.c_str(), 0644), 0);
    }
    const auto saved = PlainUser::run(home, {"--database", store.string(), "save", "secret", "hunter2"});
    ASSERT_EQ(saved.status, 0) << saved.err;
    EXPECT_EQ(contains(saved.err, store.string() + " could be read by every user of this machine, so it was made "
                                                   "yours alone (chmod go-rwx)"),
              c.copied_in)
        << saved.err;
    EXPECT_EQ(mode_of(dir), c.dir_after);
    EXPECT_EQ(mode_of(store), 0600u);
    for (const std::string& name : c.own) EXPECT_EQ(mode_of(dir / name), 0644u) << name;
    // What stays is what velto found: uninstall does not leave the project closed.
    const auto removed = PlainUser::run(home, {"--database", store.string(), "uninstall", "--yes"});
    EXPECT_FALSE(fs::exists(store)) << removed.out << removed.err;
    if (c.dir_after == 0755u) {
      EXPECT_EQ(mode_of(dir), 0755u);
    }
  }
}

}  // namespace velto::testing::store_modes_test
