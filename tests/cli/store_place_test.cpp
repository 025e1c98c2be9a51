// A store only its owner can reach, through the real binary: a data directory or store another
// user made, or that every user may write, is refused with the mend; another user's store is
// only read; and whatever velto makes is its owner's alone, whatever the umask.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/cli_sandbox.hpp"
#include "support/files.hpp"
#include "support/model_fixture.hpp"
#include "support/other_user.hpp"
#include "support/ulvrax_fixture.hpp"

namespace velto::testing::store_place_test {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

VeltoRun velto_in(const CliSandbox& box, const fs::path& data, std::vector<std::string> args) {
  args.insert(args.begin(), {"--data-dir", data.string()});
  return box.run_bare(args);
}

// Row 4 of the report as it was found: another user makes the README's example directory first,
// open to all, with an empty store open to all; velto uses neither, for writing or for reading.
TEST(StorePlace, ADataDirectoryAnotherUserMadeOpenToAllIsNotUsed) {
  if (const auto why = OtherUser::why_not()) GTEST_SKIP() << *why;
  CliSandbox box;
  const fs::path shared = box.root() / "tmp";
  fs::create_directories(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  ASSERT_EQ(::chmod(box.root().c_str(), 0755), 0);
  const fs::path planted = shared / "velto-try";
  ASSERT_EQ(OtherUser::run_program("/bin/mkdir", {"-m777", planted.string()}).status, 0);
  ASSERT_EQ(OtherUser::run_program("/usr/bin/install", {"-m666", "/dev/null", (planted / "velto.db").string()}).status,
            0);

  for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
           {"save", "a secret", "the deploy key is in the vault"}, {"search", "secret"}, {"stats"}}) {
    SCOPED_TRACE(command[0]);
    const auto run = velto_in(box, planted, command);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(planted.string() + " can be written by every user of this machine"), std::string::npos)
        << run.err;
    // Not this user's to close: no chmod that would take the other user's rights is offered.
    EXPECT_NE(run.err.find("Keep the store elsewhere (`--data-dir DIR`)"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("chmod"), std::string::npos) << run.err;
    EXPECT_EQ(names_in(planted), std::vector<std::string>{"velto.db"});
    EXPECT_EQ(fs::file_size(planted / "velto.db"), 0u);
  }

  // Closed to others but still the other user's: nothing of this user's goes in.
  ASSERT_EQ(OtherUser::run_program("/bin/chmod", {"755", planted.string()}).status, 0);
  ASSERT_EQ(OtherUser::run_program("/bin/chmod", {"644", (planted / "velto.db").string()}).status, 0);
  const auto saved = velto_in(box, planted, {"save", "a secret", "the deploy key is in the vault"});
  EXPECT_EQ(saved.status, 1);
  EXPECT_NE(saved.err.find(planted.string() + " belongs to nobody, another user, so velto writes nothing of yours"),
            std::string::npos)
      << saved.err;
  EXPECT_EQ(names_in(planted), std::vector<std::string>{"velto.db"});
  EXPECT_EQ(fs::file_size(planted / "velto.db"), 0u);
}

// A store another user keeps, which this user could write (root can write anything): it is read
// without a byte written, and a write is refused with who owns it and the mend. It lies directly
// in a directory of root's: one below a directory of the other user's is refused outright.
TEST(StorePlace, AnotherUsersStoreIsReadAndNeverWritten) {
  if (const auto why = OtherUser::why_not()) GTEST_SKIP() << *why;
  CliSandbox box;
  ASSERT_EQ(::chmod(box.root().c_str(), 0755), 0);
  const fs::path theirs = box.root() / "theirs";
  const fs::path data = box.root() / "their-data";
  for (const fs::path& dir : {theirs, data}) {
    fs::create_directories(dir);
    ASSERT_EQ(::chown(dir.c_str(), OtherUser::kId, OtherUser::kId), 0);
  }
  RunOptions as_them;
  as_them.env = {{"HOME", theirs.string()}};
  as_them.cwd = box.work();
  const auto made = OtherUser::run({"--data-dir", data.string(), "save", "their note", "kept by them"}, as_them);
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string bytes = read_file(data / "velto.db");

  const auto found = velto_in(box, data, {"search", "note"});
  EXPECT_EQ(found.status, 0) << found.err;
  EXPECT_NE(found.out.find("their note"), std::string::npos) << found.out;
  EXPECT_NE(found.err.find("belongs to another user, so it is read without being written"), std::string::npos)
      << found.err;

  const auto saved = velto_in(box, data, {"save", "mine", "a note of root's"});
  EXPECT_EQ(saved.status, 1);
  EXPECT_NE(saved.err.find(data.string() + " belongs to nobody, another user"), std::string::npos) << saved.err;
  EXPECT_NE(saved.err.find("keep the store elsewhere (`--data-dir DIR`)"), std::string::npos) << saved.err;
  EXPECT_EQ(saved.err.find("chown"), std::string::npos) << saved.err;

  const auto language = velto_in(box, data, {"setup", "--language", "de"});
  EXPECT_EQ(language.status, 1);
  EXPECT_NE(language.err.find("belongs to nobody, another user"), std::string::npos) << language.err;

  EXPECT_EQ(read_file(data / "velto.db"), bytes);
  // SQLite's log and its index, which any reader of a store in that mode makes, are the owner's.
  for (const auto& entry : fs::directory_iterator(data)) {
    struct stat st {};
    ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, static_cast<uid_t>(OtherUser::kId)) << entry.path();
  }
}

// Without another user: a directory or store every user may write is refused by every command,
// with the mend for each; one only its owner's own group may write is used as it is.
TEST(StorePlace, APlaceEveryUserMayWriteIsRefusedAndOneOnlyItsOwnersGroupMayWriteIsUsed) {
  struct Case {
    std::string name;
    mode_t dir_mode;
    mode_t file_mode;
    std::string said;
  };
  CliSandbox box;
  const std::vector<Case> cases{
      {"directory open to all", 0777, 0600, "{dir} can be written by every user of this machine"},
      {"shared directory", 01777, 0600, "{dir} is shared by every user of this machine"},
      {"store open to all", 0700, 0666, "{file} can be written by every user of this machine"},
  };
  auto filled = [](std::string text, const fs::path& dir) {
    for (auto [key, value] : {std::pair{std::string("{dir}"), dir.string()},
                              std::pair{std::string("{file}"), (dir / "velto.db").string()}}) {
      if (const auto at = text.find(key); at != std::string::npos) text.replace(at, key.size(), value);
    }
    return text;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path data = box.root() / c.name;
    ASSERT_EQ(velto_in(box, data, {"save", "t", "b"}).status, 0);
    ASSERT_EQ(::chmod(data.c_str(), c.dir_mode), 0);
    ASSERT_EQ(::chmod((data / "velto.db").c_str(), c.file_mode), 0);
    for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
             {"save", "t2", "b2"}, {"recent"}, {"setup", "--context", "slim"}, {"cloud", "config", "show"}}) {
      SCOPED_TRACE(command[0]);
      const auto run = velto_in(box, data, command);
      EXPECT_EQ(run.status, 1);
      EXPECT_NE(run.err.find(filled(c.said, data)), std::string::npos) << run.err;
      EXPECT_TRUE(run.out.empty()) << run.out;
    }
    // The hook that starts a session succeeds as ever, and tells the agent and its user that
    // memory is off, in the words the command line refuses the store with; a prompt's hook stays
    // quiet.
    const std::string refused = velto_in(box, data, {"recent"}).err;
    ASSERT_TRUE(refused.starts_with("Error: ") && refused.ends_with("\n")) << refused;
    const std::string off = "Velto memory is off for this session: " + refused.substr(7, refused.size() - 8);
    RunOptions payload;
    payload.stdin_text = R"({"session_id":"s-off","cwd":")" + box.work().string() + R"(","source":"startup"})";
    auto started = box.run_bare({"--data-dir", data.string(), "hook", "session-start"}, payload);
    EXPECT_EQ(started.status, 0);
    EXPECT_EQ(
        report_of(started),
        nlohmann::ordered_json({{"hookSpecificOutput", {{"hookEventName", "SessionStart"}, {"additionalContext", off}}},
                                {"systemMessage", off}}))
        << started.out;
    auto prompted = box.run_bare({"--data-dir", data.string(), "hook", "user-prompt-submit"}, payload);
    EXPECT_EQ(prompted.status, 0);
    EXPECT_EQ(prompted.out, "{}\n");
    EXPECT_FALSE(fs::exists(data / "settings.json"));
  }

  const fs::path data = box.root() / "group";
  ASSERT_EQ(velto_in(box, data, {"save", "t", "b"}).status, 0);
  ASSERT_EQ(::chmod(data.c_str(), 0770), 0);
  ASSERT_EQ(::chmod((data / "velto.db").c_str(), 0660), 0);
  const auto run = velto_in(box, data, {"save", "t2", "b2"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(mode_of(data), 0770u);
  EXPECT_EQ(mode_of(data / "velto.db"), 0660u);
}

// Row 7: every command that makes the data directory makes it, and every missing directory above
// it, owner-only, and its files too, under the usual umask.
TEST(StorePlace, WhatEveryCommandMakesIsOwnerOnlyUnderAnOpenUmask) {
  CliSandbox box;
  const fs::path source = box.root() / "ulvrax.db";
  build_ulvrax_database(source);
  copy_fixture_model(box.root() / "model-copy");
  const std::vector<std::vector<std::string>> commands{
      {"setup", "--language", "en"},
      {"setup", "--context", "slim"},
      {"import", "--from-ulvrax", "--source", source.string()},
      {"model", "install", "--from", (box.root() / "model-copy").string()},
      {"cloud", "config", "set", "--server", "https://sync.example"},
      {"save", "t", "b"},
  };
  int n = 0;
  for (const auto& command : commands) {
    SCOPED_TRACE(command[0] + " " + command[1]);
    const fs::path above = box.root() / ("d" + std::to_string(n++));
    const fs::path data = above / "new";
    std::vector<std::string> args{"-c",         "umask 022 && exec \"$@\"", "sh", velto_binary().string(), "--data-dir",
                                  data.string()};
    args.insert(args.end(), command.begin(), command.end());
    RunOptions options;
    options.cwd = box.work();
    // A model in place, so that setup has none to fetch.
    options.env = {{"HOME", box.home().string()}, {"VELTO_MODEL_DIR", (box.root() / "model-copy").string()}};
    const auto run = run_program("/bin/sh", args, options);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(mode_of(above), 0700u);
    EXPECT_EQ(mode_of(data), 0700u);
    for (const auto& entry : fs::recursive_directory_iterator(data)) {
      SCOPED_TRACE(entry.path().string());
      EXPECT_EQ(mode_of(entry.path()), entry.is_directory() ? 0700u : 0600u);
    }
  }
}

}  // namespace velto::testing::store_place_test
