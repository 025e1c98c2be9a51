/*
 * Exercises the file system helpers on real files in a temporary directory: atomic writes, batched
 * replacements, clean-up of leftover temporary files, the home directory lookup, private files and
 * path text. Most cases arrange files with plain writes, call one helper, then check content,
 * permission bits and the full directory listing, so that a stray temporary file fails the test as
 * surely as wrong content does. Refusals are checked for their exact message or error code and for
 * what they left untouched. Cases that depend on the user's rights are skipped when run as the
 * wrong user.
 */
#include "platform/fs.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace velto::platform {
namespace fs_test {

namespace fs = std::filesystem;

using testing::read_file;

// Writes straight to the path, following links, and leaves the mode to the umask, so tests that
// depend on a mode set it with chmod afterwards.
void write_plain(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// Follows links, so for a link this is the mode of its target. A failed stat is reported with
// EXPECT, since ASSERT cannot be used in a function that returns a value, and the zeroed struct
// then gives 0.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 0777;
}

// Lists hidden names too, which is how a forgotten temporary file shows up. Sorted because
// directory iteration has no fixed order and the tests compare whole lists.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(WriteFileAtomically, CreatesMissingDirectoriesAndAnOwnerOnlyFile) {
  testing::TempDir dir;
  // Neither "a" nor "b" exists yet, so the write has to make both.
  const fs::path target = dir.path() / "a" / "b" / "settings.json";
  ASSERT_TRUE(write_file_atomically(target, "{\"x\":1}"));
  EXPECT_EQ(read_file(target), "{\"x\":1}");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"settings.json"});
}

TEST(WriteFileAtomically, ReplacingKeepsThePermissionBitsUnlessOwnerOnlyIsAsked) {
  testing::TempDir dir;
  const fs::path target = dir / "agent.toml";
  // The longer old text would leave its tail behind if the new one were written over it without
  // truncating.
  write_plain(target, "old content that is longer than the new one");
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);

  ASSERT_TRUE(write_file_atomically(target, "new"));
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(mode_of(target), 0644u);

  // The same file is now 0644, so 0600 afterwards can come only from the permission argument.
  ASSERT_TRUE(write_file_atomically(target, "secret", FilePermissions::OwnerOnly));
  EXPECT_EQ(read_file(target), "secret");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"agent.toml"});
}

TEST(WriteFileAtomically, EmptyContentGivesAnEmptyFile) {
  testing::TempDir dir;
  const fs::path target = dir / "empty";
  write_plain(target, "something");
  ASSERT_TRUE(write_file_atomically(target, ""));
  EXPECT_EQ(read_file(target), "");
}

TEST(WriteFileAtomically, ALinkToAFileHasItsTargetReplacedAndStaysALink) {
  testing::TempDir dir;
  const fs::path real = dir / "real.json";
  const fs::path link = dir / "link.json";
  write_plain(real, "old");
  fs::create_symlink(real, link);

  ASSERT_TRUE(write_file_atomically(link, "new"));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
  EXPECT_EQ(read_file(real), "new");
  // The listing also shows that the temporary file is gone from beside the target.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"link.json", "real.json"}));
}

TEST(WriteFileAtomically, ALinkToADirectoryIsRefusedAndNothingChanges) {
  testing::TempDir dir;
  const fs::path sub = dir / "sub";
  fs::create_directory(sub);
  const fs::path link = dir / "link";
  fs::create_symlink(sub, link);

  auto r = write_file_atomically(link, "x");
  ASSERT_FALSE(r);
  // The message names the resolved target, hence canonical: the temporary directory's own path may
  // run through a link.
  EXPECT_EQ(r.error().message, link.string() + " is a symbolic link to a directory (" + fs::canonical(sub).string() +
                                   "); it was left as it was");
  EXPECT_EQ(r.error().code, std::make_error_code(std::errc::invalid_argument));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
  EXPECT_TRUE(fs::is_empty(sub));
}

TEST(WriteFileAtomically, ADanglingLinkIsRefusedWithTheResolutionError) {
  testing::TempDir dir;
  const fs::path link = dir / "link";
  // Even the folder of the link's target is absent, so the last check can tell whether the write
  // made directories on the far side of the link.
  fs::create_symlink(dir / "missing" / "file", link);

  auto r = write_file_atomically(link, "x");
  ASSERT_FALSE(r);
  const std::string prefix = link.string() + " is a symbolic link that cannot be followed to a file (";
  EXPECT_EQ(r.error().message.substr(0, prefix.size()), prefix);
  EXPECT_TRUE(r.error().message.ends_with("); it was left as it was"));
  EXPECT_EQ(r.error().code, std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(WriteFileAtomically, PathsWithoutAParentOrAFileNameAreRefused) {
  testing::TempDir dir;
  struct Case {
    fs::path path;
    std::string message;
  };
  // The root and the empty path fail for want of a parent. A final ".." and a name that is not
  // valid UTF-8 have a parent but count as having no file name, and the message repeats the path's
  // bytes unchanged.
  const Case cases[] = {
      {"/", "path has no parent directory: /"},
      {"", "path has no parent directory: "},
      {dir.path() / "sub" / "..", "path has no file name: " + (dir.path() / "sub" / "..").string()},
      {dir.path() / "bad\xff", "path has no file name: " + (dir.path() / "bad\xff").string()},
  };
  for (const Case& c : cases) {
    auto r = write_file_atomically(c.path, "x");
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().code, std::make_error_code(std::errc::invalid_argument));
  }
}

TEST(WriteFileAtomically, StaleTemporaryNamesAreExhaustedAndTheTargetIsKept) {
  testing::TempDir dir;
  const fs::path target = dir / "settings.json";
  write_plain(target, "kept");
  // Covers every counter value this process can have reached, whatever ran before.
  const std::string prefix = ".settings.json.tmp." + std::to_string(::getpid()) + ".";
  // A temporary name is the target's name between "." and ".tmp.", then the pid and a counter, as
  // in ".settings.json.tmp.4321.0". With 0 to 8191 all taken, the write must give up rather than
  // reuse a file that is already there.
  for (int n = 0; n < 8192; ++n) write_plain(dir / (prefix + std::to_string(n)), "");

  auto r = write_file_atomically(target, "new");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "exhausted temporary names beside " + target.string());
  EXPECT_EQ(r.error().code, std::make_error_code(std::errc::file_exists));
  EXPECT_EQ(read_file(target), "kept");

  // With the names free again the same write succeeds, which shows that they alone were the
  // obstacle.
  for (int n = 0; n < 8192; ++n) fs::remove(dir / (prefix + std::to_string(n)));
  ASSERT_TRUE(write_file_atomically(target, "new"));
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings.json"});
}

// Whoever can put a link in a shared directory would choose which of the user's files a write
// replaces: only links of the user's own are followed, every one on the way.
TEST(WriteFileAtomically, ALinkOwnedByAnotherUserIsRefusedAndNothingIsWritten) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another user (nobody) needs root";
  if (::getpwnam("nobody") == nullptr) GTEST_SKIP() << "no user nobody to own the link";
  // The uid is copied out at once because getpwnam returns a pointer to storage that later calls
  // may overwrite.
  const uid_t nobody = ::getpwnam("nobody")->pw_uid;
  testing::TempDir dir;
  const fs::path kept = dir / "bashrc";
  write_plain(kept, "keep me");
  const fs::path theirs = dir / "theirs.json";
  fs::create_symlink(kept, theirs);
  // lchown changes the link itself, where chown would follow it and give away the file behind it.
  ASSERT_EQ(::lchown(theirs.c_str(), nobody, nobody), 0);
  const fs::path mine = dir / "mine.json";
  // This link belongs to the test's own user but leads to the other one: mine.json to theirs.json
  // to bashrc. Checking the owner of the first link alone would let it through.
  fs::create_symlink(theirs, mine);
  const std::string ended = std::to_string(INT32_MAX);
  // Looks like the leftover of an ended run, with a pid no process has. It must survive, since the
  // clean-up refuses the same links as the write does.
  write_plain(dir / (".bashrc.tmp." + ended + ".0"), "");

  for (const fs::path& link : {theirs, mine}) {
    auto r = write_file_atomically(link, "export");
    ASSERT_FALSE(r) << link;
    EXPECT_EQ(r.error().message, link.string() +
                                     " is a symbolic link owned by another user; it was left as it was and nothing "
                                     "was written through it");
    EXPECT_EQ(r.error().code, std::make_error_code(std::errc::operation_not_permitted));
    EXPECT_EQ(remove_abandoned_temporaries_of(link), 0u);
  }
  EXPECT_EQ(read_file(kept), "keep me");
  EXPECT_EQ(names_in(dir.path()),
            (std::vector<std::string>{".bashrc.tmp." + ended + ".0", "bashrc", "mine.json", "theirs.json"}));
}

TEST(ReplacementBatch, FilesChangeOnlyAtTheCommitAndALinkIsReplacedNotFollowed) {
  testing::TempDir dir;
  // The vault does not exist yet; passing true has it created, and child then creates "notes"
  // inside it.
  auto top = Directory::open(dir / "vault", true);
  ASSERT_TRUE(top);
  auto notes = top->child("notes");
  ASSERT_TRUE(notes);
  write_plain(dir / "vault" / "kept.md", "old");
  ASSERT_EQ(::chmod((dir / "vault" / "kept.md").c_str(), 0644), 0);
  write_plain(dir / "outside", "keep me");
  fs::create_symlink(dir / "outside", dir / "vault" / "notes" / "linked.md");

  {
    ReplacementBatch dropped;
    // The batch ends here without a commit, so its temporary file must go with it and the target
    // must stay as it is.
    ASSERT_TRUE(dropped.add(*top, "kept.md", "never"));
  }
  EXPECT_EQ(names_in(dir / "vault"), (std::vector<std::string>{"kept.md", "notes"}));

  ReplacementBatch batch;
  ASSERT_TRUE(batch.add(*top, "kept.md", "new"));
  ASSERT_TRUE(batch.add(*notes, "linked.md", "note"));
  ASSERT_TRUE(batch.add(*notes, "fresh.md", "fresh"));
  // Before the commit the new contents exist only in temporary files beside their targets.
  EXPECT_EQ(read_file(dir / "vault" / "kept.md"), "old");
  EXPECT_EQ(names_in(dir / "vault" / "notes").size(), 3u);  // the link and two temporary files
  ASSERT_TRUE(batch.commit());

  EXPECT_EQ(read_file(dir / "vault" / "kept.md"), "new");
  // The replaced file keeps its 0644, while fresh.md, which had no earlier mode to keep, gets 0600
  // below.
  EXPECT_EQ(mode_of(dir / "vault" / "kept.md"), 0644u);
  EXPECT_FALSE(fs::is_symlink(dir / "vault" / "notes" / "linked.md"));
  EXPECT_EQ(read_file(dir / "vault" / "notes" / "linked.md"), "note");
  EXPECT_EQ(mode_of(dir / "vault" / "notes" / "fresh.md"), 0600u);
  EXPECT_EQ(read_file(dir / "outside"), "keep me");
  EXPECT_EQ(names_in(dir / "vault"), (std::vector<std::string>{"kept.md", "notes"}));
  EXPECT_EQ(names_in(dir / "vault" / "notes"), (std::vector<std::string>{"fresh.md", "linked.md"}));

  // Each at once: in place, durably, as soon as it is added.
  ReplacementBatch each(true);
  ASSERT_TRUE(each.add(*top, "kept.md", "at once"));
  EXPECT_EQ(read_file(dir / "vault" / "kept.md"), "at once");
  // Nothing is left waiting, so no commit is needed.
  EXPECT_EQ(each.size(), 0u);
  EXPECT_EQ(names_in(dir / "vault"), (std::vector<std::string>{"kept.md", "notes"}));

  // A folder that is a link is refused, not entered.
  fs::create_symlink(dir / "elsewhere", dir / "vault" / "moved");
  auto moved = top->child("moved");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message, (dir / "vault" / "moved").string() + " is a symbolic link (to " +
                                       (dir / "elsewhere").string() +
                                       "); it was left as it was and nothing was written through it");
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
}

// The temporary copies of a file written through a link lie beside the link's target, so that
// is where the leftovers of an ended run are looked for.
TEST(RemoveAbandonedTemporaries, AFileBehindALinkIsCleanedBesideItsTarget) {
  testing::TempDir dir;
  fs::create_directories(dir / "real");
  fs::create_directories(dir / "links");
  write_plain(dir / "real" / "export.json", "old");
  fs::create_symlink(dir / "real" / "export.json", dir / "links" / "backup.json");
  // Far above any pid the kernel hands out, so no process has it.
  const std::string ended = std::to_string(INT32_MAX);
  // Two leftovers of the same form, one beside the target and one beside the link. Only the first
  // is removed, so the count is 1 and the second is still listed at the end.
  write_plain(dir / "real" / (".export.json.tmp." + ended + ".0"), "");
  write_plain(dir / "links" / (".backup.json.tmp." + ended + ".0"), "");

  EXPECT_EQ(remove_abandoned_temporaries_of(dir / "links" / "backup.json"), 1u);
  EXPECT_EQ(names_in(dir / "real"), std::vector<std::string>{"export.json"});
  EXPECT_EQ(names_in(dir / "links"), (std::vector<std::string>{".backup.json.tmp." + ended + ".0", "backup.json"}));
}

TEST(WriteFileAtomically, AnUnwritableDirectoryGivesTheSystemErrorAndLeavesTheTarget) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
  testing::TempDir dir;
  const fs::path sub = dir / "locked";
  fs::create_directory(sub);
  write_plain(sub / "f", "kept");
  // Read and search without write: the old file can still be read, but no temporary file can be
  // created beside it.
  ASSERT_EQ(::chmod(sub.c_str(), 0500), 0);
  auto r = write_file_atomically(sub / "f", "new");
  ::chmod(sub.c_str(), 0700);
  // The mode was put back before this check, because a failed ASSERT returns at once and would
  // leave a directory whose contents cannot be deleted.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, std::make_error_code(std::errc::permission_denied));
  EXPECT_EQ(read_file(sub / "f"), "kept");
}

// Sets and restores the environment variables home_dir reads.
class HomeEnv {
 public:
  // Each value is copied before its variable is unset, since the pointer from getenv does not
  // outlive that. Tests therefore start with none of the four set.
  HomeEnv() {
    for (const char* name : kNames) {
      if (const char* v = std::getenv(name)) saved_[name] = v;
      ::unsetenv(name);
    }
  }
  ~HomeEnv() {
    for (const char* name : kNames) {
      ::unsetenv(name);
      // A variable that was set but empty is in the map and comes back empty; one that was not set
      // stays unset.
      if (auto it = saved_.find(name); it != saved_.end()) ::setenv(name, it->second.c_str(), 1);
    }
  }
  void set(const char* name, const char* value) { ::setenv(name, value, 1); }

 private:
  static constexpr const char* kNames[] = {"HOME", "USERPROFILE", "HOMEDRIVE", "HOMEPATH"};
  std::map<std::string, std::string> saved_;
};

TEST(HomeDir, FollowsTheEnvironmentChainThenTheUserDatabase) {
  std::string account_home;
  {
    // With every variable cleared, the answer can come only from the user database. It is kept as
    // the expected value for the case that falls through the whole chain.
    HomeEnv env;
    auto r = home_dir();
    ASSERT_TRUE(r) << "the test account has no home in the user database";
    account_home = r->string();
    EXPECT_FALSE(account_home.empty());
  }
  struct Case {
    std::vector<std::pair<const char*, const char*>> vars;
    std::string expected;
  };
  // An empty variable counts as unset, so HOME="" passes on to USERPROFILE. HOMEDRIVE and HOMEPATH
  // are joined as plain text and only as a pair: "C:" alone falls through to the account's home.
  const std::vector<Case> cases = {
      {{{"HOME", "/home/me"}, {"USERPROFILE", "/profile"}}, "/home/me"},
      {{{"HOME", ""}, {"USERPROFILE", "/profile"}}, "/profile"},
      {{{"HOMEDRIVE", "C:"}, {"HOMEPATH", "\\Users\\me"}}, "C:\\Users\\me"},
      {{{"USERPROFILE", ""}, {"HOMEDRIVE", "C:"}}, account_home},
  };
  for (const Case& c : cases) {
    // Made anew for each case, so no variable of the previous case is still set.
    HomeEnv env;
    for (auto [name, value] : c.vars) env.set(name, value);
    auto r = home_dir();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->string(), c.expected);
  }
}

TEST(PrivateFiles, OnlyWhatIsCreatedIsMadeOwnerOnly) {
  testing::TempDir dir;
  const fs::path file = dir / "kept";
  write_plain(file, "old");
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  auto existing = create_private_file(file);
  ASSERT_TRUE(existing);
  // The result has two layers: whether the call worked, and inside it whether the file was
  // created. An existing file is a success holding false.
  EXPECT_FALSE(*existing);
  EXPECT_EQ(read_file(file), "old");
  EXPECT_EQ(mode_of(file), 0644u);
  // A link is something at the path too; its target is never created through it.
  fs::create_symlink(dir / "nowhere", dir / "link");
  // Comparing with false demands a success that holds false; the EXPECT_FALSE below on the missing
  // folder demands an error instead.
  EXPECT_EQ(create_private_file(dir / "link"), false);
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
  EXPECT_FALSE(create_private_file(dir / "missing" / "file"));

  // Here a regular file stands where the parent should be, and in the next check at the path
  // itself. Both are errors.
  auto in_the_way = create_private_directory(file / "sub");
  ASSERT_FALSE(in_the_way);
  EXPECT_FALSE(create_private_directory(file));
  ASSERT_TRUE(create_private_directory(dir / "made"));
  ASSERT_EQ(::chmod((dir / "made").c_str(), 0750), 0);
  // Asking again for an existing directory succeeds and leaves its 0750 alone.
  ASSERT_TRUE(create_private_directory(dir / "made"));
  EXPECT_EQ(mode_of(dir / "made"), 0750u);
}

TEST(PathHelpers, ParentDirAndPathText) {
  EXPECT_EQ(parent_dir("/data/velto.db"), fs::path("/data"));
  // A bare name has no parent, so the result is empty rather than ".". The root gives an empty
  // path too, unlike the standard parent_path, which returns "/" again.
  EXPECT_EQ(parent_dir("velto.db"), fs::path());
  EXPECT_EQ(parent_dir("/"), fs::path());
  EXPECT_EQ(path_text("/tmp/caf\xc3\xa9"), "/tmp/caf\xc3\xa9");
  // The byte ff is never valid in UTF-8 and becomes the replacement character U+FFFD, three bytes
  // long, while the valid two-byte letter above passes unchanged.
  EXPECT_EQ(path_text("/tmp/bad\xff"), "/tmp/bad\xEF\xBF\xBD");
}

}  // namespace fs_test
}  // namespace velto::platform
