// What velto tells a user whose store it refuses, through the real binary: a mend the user can
// run without taking anything from another user, always the way of keeping the store elsewhere,
// a HOME of another user's said as such, a home that cannot be written said once, and uninstall
// naming who may write the place it keeps.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/access_list.hpp"
#include "support/cli_sandbox.hpp"
#include "support/files.hpp"
#include "support/other_user.hpp"
#include "support/plain_user.hpp"

namespace velto::testing::store_mends_test {

namespace fs = std::filesystem;

constexpr const char* kElsewhere = "keep the store elsewhere (`--data-dir DIR`)";

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

void give_nobody(const fs::path& dir, mode_t mode = 0755) {
  fs::create_directories(dir);
  ASSERT_EQ(::chown(dir.c_str(), OtherUser::kId, OtherUser::kId), 0);
  ASSERT_EQ(::chmod(dir.c_str(), mode), 0);
}

// Row 8: root run with nobody's HOME, as `sudo` without -H leaves it, is told so and how to run
// velto instead, never to take nobody's home or store; a user whose store is in a teammate's
// folder is never told to take the folder. Where root made the user's own data directory,
// taking it back is offered.
TEST(StoreMends, NoMendTakesFromAnotherUser) {
  if (const auto why = PlainUser::why_not()) GTEST_SKIP() << *why;
  CliSandbox box;
  ASSERT_EQ(::chmod(box.root().c_str(), 0755), 0);
  const fs::path theirs = box.root() / "nobody-home";
  give_nobody(theirs);
  RunOptions their_home;
  their_home.env = {{"HOME", theirs.string()}};
  their_home.cwd = box.work();
  const std::string told = theirs.string() + " belongs to nobody, another user, whose home " + theirs.string() +
                           " is the HOME velto runs with (as `sudo` without -H leaves it), so velto keeps nothing of "
                           "yours there; run velto as nobody (`sudo -u nobody velto …`) or with a HOME of your own "
                           "(`sudo -H velto …`), or keep the store elsewhere (`--data-dir DIR`)";
  // With no store there yet, and with theirs: neither read nor written, reads included, since
  // nobody owns a directory above the store.
  for (const bool stored : {false, true}) {
    SCOPED_TRACE(stored ? "their store there" : "no store yet");
    if (stored) {
      ASSERT_EQ(OtherUser::run({"save", "their note", "kept by them"}, their_home).status, 0);
    }
    for (const auto& command : std::vector<std::vector<std::string>>{{"save", "t", "b"}, {"search", "note"}}) {
      const auto run = run_velto(command, their_home);
      EXPECT_EQ(run.status, 1);
      EXPECT_TRUE(contains(run.err, told)) << run.err;
      EXPECT_FALSE(contains(run.err, "chown")) << run.err;
      EXPECT_FALSE(contains(run.out, "their note")) << run.out;
    }
  }

  struct Case {
    std::string name;
    fs::path data;
    std::string said;
    std::string mend;  // empty: only keeping the store elsewhere
  };
  const fs::path home = box.root() / "alice";
  PlainUser::give(home, 0755);
  // Both open to the user through the user's own group, which no one else is in: the one place
  // where another user's (or root's) folder takes the user's writes, and a mend is asked for.
  const gid_t users_group = PlainUser::kId;
  const fs::path team = box.root() / "team";
  give_nobody(team, 0770);
  ASSERT_EQ(::chown(team.c_str(), OtherUser::kId, users_group), 0);
  const fs::path made_by_root = home / ".velto";
  fs::create_directories(made_by_root);
  ASSERT_EQ(::chown(made_by_root.c_str(), 0, users_group), 0);
  ASSERT_EQ(::chmod(made_by_root.c_str(), 0770), 0);
  const std::vector<Case> cases{
      {"a teammate's folder", team, team.string() + " belongs to nobody, another user, so velto writes nothing", ""},
      {"a data directory root made in the user's home", made_by_root,
       made_by_root.string() + " belongs to root, another user, so velto writes nothing",
       "if it should be yours, take it over with `sudo chown " + PlainUser::account() + " " + made_by_root.string() +
           "`, or "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = PlainUser::run(home, {"--data-dir", c.data.string(), "save", "t", "b"});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(contains(run.err, c.said)) << run.err;
    EXPECT_TRUE(contains(run.err, "; " + c.mend + kElsewhere)) << run.err;
    EXPECT_EQ(contains(run.err, "chown"), !c.mend.empty()) << run.err;
    EXPECT_FALSE(contains(run.err, "chown -R")) << run.err;
  }
}

// Row 10: a home the user cannot write is said once, with the two ways to keep the store
// elsewhere, by a command that opens the store, by one that writes a setting and by the hooks.
TEST(StoreMends, AHomeThatCannotBeWrittenIsSaidOnceWithTheWaysOut) {
  if (const auto why = PlainUser::why_not()) GTEST_SKIP() << *why;
  CliSandbox box;
  ASSERT_EQ(::chmod(box.root().c_str(), 0755), 0);
  const fs::path home = box.root() / "alice";
  PlainUser::give(home, 0555);
  const std::string said = "cannot create " + (home / ".velto").string() + ": Permission denied (you cannot write in " +
                           home.string() +
                           "); keep the store where you can write, with `--data-dir DIR` or `VELTO_DATA_DIR=DIR`";
  for (const auto& command : std::vector<std::vector<std::string>>{{"save", "t", "b"},
                                                                   {"search", "t"},
                                                                   {"setup", "--language", "en"},
                                                                   {"cloud", "config", "set", "--enable"}}) {
    SCOPED_TRACE(command[0]);
    const auto run = PlainUser::run(home, command);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Error: " + said + "\n");
    EXPECT_EQ(count_of(run.err, "cannot create"), 1u);
  }
  // The hooks say it once too, and the session's opening answer tells the agent and its user
  // that memory is off; a prompt's hook stays quiet.
  RunOptions payload;
  payload.stdin_text = R"({"session_id":"s-home","cwd":")" + home.string() + R"("})";
  const std::string off = "Velto memory is off for this session: " + said;
  const auto started = PlainUser::run(home, {"hook", "session-start"}, payload);
  EXPECT_EQ(started.status, 0);
  EXPECT_EQ(started.err, "velto hook: the store could not be opened: " + said + "\n");
  EXPECT_EQ(
      nlohmann::ordered_json::parse(started.out),
      nlohmann::ordered_json({{"hookSpecificOutput", {{"hookEventName", "SessionStart"}, {"additionalContext", off}}},
                              {"systemMessage", off}}))
      << started.out;
  const auto prompted = PlainUser::run(home, {"hook", "user-prompt-submit"}, payload);
  EXPECT_EQ(prompted.status, 0);
  EXPECT_EQ(prompted.out, "{}\n");
  EXPECT_EQ(count_of(prompted.err, "cannot create"), 1u) << prompted.err;
  EXPECT_FALSE(fs::exists(home / ".velto"));
}

// Row 11: uninstall keeps a store whose place another user may change, and says who: the
// members of a group, someone its access list names, the owner of a directory above, or every
// user.
TEST(StoreMends, UninstallNamesWhoMayWriteThePlaceItKeeps) {
  if (const auto why = PlainUser::why_not()) GTEST_SKIP() << *why;
  CliSandbox box;
  ASSERT_EQ(::chmod(box.root().c_str(), 0755), 0);
  struct Case {
    std::string name;
    mode_t mode;
    gid_t group;
    bool acl;
    bool nobodys;
    std::string who;  // "{dir}" stands for the directory above the store
  };
  const std::vector<Case> cases{
      {"a home its group opens to others", 0775, OtherUser::kId, false, false,
       "the members of its group nogroup can write to {dir}"},
      {"an access list naming nobody", 0755, 0, true, false, "nobody, whom its access list names, can write to {dir}"},
      {"a directory above of nobody's", 0755, 0, false, true, "{dir} belongs to nobody, another user"},
      {"every user", 0777, 0, false, false, "every user of this machine can write to {dir}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path home = box.root() / ("home-" + std::to_string(&c - cases.data()));
    fs::create_directories(home);
    ASSERT_EQ(::chmod(home.c_str(), 0755), 0);
    PlainUser::give(home / ".velto", 0700);
    ASSERT_EQ(PlainUser::run(home, {"save", "mine", "the user's own memory"}).status, 0);
    if (c.nobodys) {
      ASSERT_EQ(::chown(home.c_str(), OtherUser::kId, OtherUser::kId), 0);
    } else {
      ASSERT_EQ(::chown(home.c_str(), 0, c.group), 0);
    }
    ASSERT_EQ(::chmod(home.c_str(), c.mode), 0);
    if (c.acl) grant_user(home, OtherUser::kId, 7);
    const auto run = PlainUser::run(home, {"uninstall", "--yes"});
    std::string who = c.who;
    who.replace(who.find("{dir}"), 5, home.string());
    EXPECT_TRUE(contains(run.out, (home / ".velto").string() + " was kept: " + who +
                                      ", so Velto cannot tell its own files there from ones another user put there"))
        << run.out << run.err;
    EXPECT_TRUE(fs::exists(home / ".velto" / "velto.db"));
  }
}

}  // namespace velto::testing::store_mends_test
