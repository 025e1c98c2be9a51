// cloud config show, set and clear through the real binary: the summary never carries the
// token, the file is owner-only in its fixed form, an environment token is never written into
// it, and a file that cannot be read stops every command that loads it.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/cli_sandbox.hpp"
#include "support/files.hpp"

namespace velto::cli {
namespace commands_cloud_test {

namespace fs = std::filesystem;
using testing::CliSandbox;
using testing::report_of;
using testing::RunOptions;

using testing::read_file;

fs::path config_file(const CliSandbox& box) { return box.data() / "cloud.json"; }

TEST(CloudConfig, ShowWithNoFileGivesTheDefaults) {
  CliSandbox box;
  const auto run = box.run({"cloud", "config", "show"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out,
            "{\n  \"path\": \"" + config_file(box).string() +
                "\",\n  \"exists\": false,\n  \"config\": {\n    \"server\": \"\",\n    \"token_configured\": "
                "false,\n    \"projects\": [],\n    \"poll_interval_seconds\": 30,\n    \"enabled\": false,\n    "
                "\"runnable\": false\n  }\n}\n");
  // A stateless command: no store and no directory was made.
  EXPECT_FALSE(fs::exists(box.data()));
}

TEST(CloudConfig, SetWritesTheFixedFormOwnerOnlyAndNeverShowsTheToken) {
  CliSandbox box;
  const auto run = box.run({"cloud", "config", "set", "--server", "  https://sync.example/  ", "--token",
                            " tok-SECRET-1 ", "--poll-interval", "0", "--enable"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out.find("tok-SECRET-1"), std::string::npos);
  EXPECT_EQ(run.err, "");
  const auto report = report_of(run);
  EXPECT_EQ(report["path"], config_file(box).string());
  EXPECT_EQ(report["config"]["server"], "https://sync.example/");
  EXPECT_EQ(report["config"]["token_configured"], true);
  EXPECT_EQ(report["config"]["poll_interval_seconds"], 30);
  EXPECT_EQ(report["config"]["runnable"], false);  // no project yet
  EXPECT_EQ(read_file(config_file(box)),
            "{\n  \"server\": \"https://sync.example/\",\n  \"token\": \"tok-SECRET-1\",\n  \"projects\": [],\n"
            "  \"poll_interval_seconds\": 0,\n  \"enabled\": true\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(config_file(box).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(box.data().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A later set changes only what it is given.
  ASSERT_EQ(box.run({"cloud", "config", "set", "--disable"}).status, 0);
  EXPECT_EQ(read_file(config_file(box)),
            "{\n  \"server\": \"https://sync.example/\",\n  \"token\": \"tok-SECRET-1\",\n  \"projects\": [],\n"
            "  \"poll_interval_seconds\": 0,\n  \"enabled\": false\n}\n");
  const auto shown = box.run({"cloud", "config", "show"});
  EXPECT_EQ(report_of(shown)["exists"], true);
  EXPECT_EQ(shown.out.find("tok-SECRET-1"), std::string::npos);
}

TEST(CloudConfig, AnEnvironmentTokenCountsButIsNeverWrittenIntoTheFile) {
  CliSandbox box;
  RunOptions env;
  env.env = {{"VELTO_CLOUD_TOKEN", "env-SECRET-2"}, {"VELTO_CLOUD_SERVER", "https://env.example"}};
  const auto shown = box.run({"cloud", "config", "show"}, env);
  EXPECT_EQ(report_of(shown)["config"]["token_configured"], true);
  EXPECT_EQ(shown.out.find("env-SECRET-2"), std::string::npos);

  const auto set = box.run({"cloud", "config", "set", "--enable"}, env);
  ASSERT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(report_of(set)["config"]["token_configured"], true);
  const std::string file = read_file(config_file(box));
  EXPECT_EQ(file.find("env-SECRET-2"), std::string::npos) << file;
  // The server is not a secret, so an environment-only one is kept.
  EXPECT_NE(file.find("\"server\": \"https://env.example\""), std::string::npos) << file;
  EXPECT_NE(file.find("\"token\": \"\""), std::string::npos) << file;
  EXPECT_EQ((set.out + set.err).find("env-SECRET-2"), std::string::npos);
}

// config set refuses such an address; one written into the file by hand is still masked.
TEST(CloudConfig, CredentialsInTheServerAddressAreMasked) {
  CliSandbox box;
  fs::create_directories(box.data());
  std::ofstream(config_file(box)) << R"({"server":"https://user:pa55@sync.example/"})";
  const auto run = box.run({"cloud", "config", "show"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(report_of(run)["config"]["server"], "https://***@sync.example/");
  EXPECT_EQ(run.out.find("pa55"), std::string::npos);
}

// A blank project name, or an address that sync would refuse, is refused in sync's words before
// anything is written or enrolled: the file and the store's enrolled set stay as they were.
TEST(CloudConfig, SetRefusesABlankProjectAndAnAddressSyncWouldRefuse) {
  CliSandbox box;
  ASSERT_EQ(box.run({"cloud", "enroll", "--project", "billing"}).status, 0);
  ASSERT_EQ(box.run({"cloud", "config", "set", "--server", "https://sync.example/", "--token", "t"}).status, 0);
  const std::string before = read_file(config_file(box));
  const struct {
    std::vector<std::string> args;
    std::string err;
  } refusals[] = {
      {{"--project", ""}, "Error: project name cannot be empty\n"},
      {{"--project", "  "}, "Error: project name cannot be empty\n"},
      {{"--project", "work", "--project", " "}, "Error: project name cannot be empty\n"},
      {{"--server", "not a url"}, "Error: invalid cloud remote URL: relative URL without a base\n"},
      {{"--server", "ftp://sync.example/"},
       "Error: invalid cloud remote URL: scheme must be http or https and host is required\n"},
      {{"--server", "https://"}, "Error: invalid cloud remote URL: the address is not a valid URL\n"},
      {{"--server", "https://host:99999/", "--enable"},
       "Error: invalid cloud remote URL: the address is not a valid URL\n"},
      {{"--server", "http://example.com"},
       "Error: invalid cloud remote URL: http is allowed only for localhost or loopback IP addresses; use https for "
       "remote cloud servers\n"},
      {{"--server", "HTTP://sync.example:8080/v1", "--enable"},
       "Error: invalid cloud remote URL: http is allowed only for localhost or loopback IP addresses; use https for "
       "remote cloud servers\n"},
      {{"--server", "https://sync.example/?x=1"},
       "Error: invalid cloud remote URL: query and fragment are not allowed\n"},
      {{"--server", "https://user:pa55@sync.example/"},
       "Error: invalid cloud remote URL: a user name or password in the address is not supported\n"},
      {{"--server", "https://a:b@"},
       "Error: invalid cloud remote URL: a user name or password in the address is not supported\n"},
  };
  for (const auto& c : refusals) {
    std::vector<std::string> words{"cloud", "config", "set"};
    words.insert(words.end(), c.args.begin(), c.args.end());
    const auto run = box.run(words);
    EXPECT_EQ(run.status, 1) << c.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(read_file(config_file(box)), before);
  }
  EXPECT_EQ(report_of(box.run({"cloud", "status"}))["enrolled_projects"],
            nlohmann::ordered_json::parse(R"(["billing"])"));
  // Plain http to the loopback is stored as typed, as is an empty address, which clears it.
  for (const std::string kept : {"HTTP://127.0.0.1:8080", "http://localhost:9/", "http://[::1]:7/", ""}) {
    const auto run = box.run({"cloud", "config", "set", "--server", kept});
    EXPECT_EQ(run.status, 0) << kept << run.err;
    EXPECT_EQ(report_of(run)["config"]["server"], kept);
  }

  // Sync refuses the same address in the same words, and so does config set when the address
  // would come into the file from the environment rather than from --server.
  const std::string plain_http =
      "Error: invalid cloud remote URL: http is allowed only for localhost or loopback IP addresses; use https for "
      "remote cloud servers\n";
  const auto synced = box.run({"cloud", "sync", "--server", "http://example.com", "--token", "t"});
  EXPECT_EQ(synced.status, 1);
  EXPECT_EQ(synced.err, plain_http);
  const std::string cleared = read_file(config_file(box));
  RunOptions from_env;
  from_env.env = {{"VELTO_CLOUD_SERVER", "http://example.com"}};
  const auto set = box.run({"cloud", "config", "set", "--enable"}, from_env);
  EXPECT_EQ(set.status, 1) << set.out;
  EXPECT_EQ(set.err, plain_http);
  EXPECT_EQ(read_file(config_file(box)), cleared);
  from_env.env = {{"VELTO_CLOUD_SERVER", "https://sync.example/"}};
  const auto kept = box.run({"cloud", "config", "set", "--enable"}, from_env);
  EXPECT_EQ(kept.status, 0) << kept.err;
  EXPECT_EQ(report_of(kept)["config"]["server"], "https://sync.example/");
}

TEST(CloudConfig, AnIntervalGivenAsIntervalSecondsIsShownAndWrittenBackUnderTheUsualKey) {
  CliSandbox box;
  fs::create_directories(box.data());
  std::ofstream(config_file(box)) << R"({"server":"https://sync.example/","interval_seconds":90})";
  EXPECT_EQ(report_of(box.run({"cloud", "config", "show"}))["config"]["poll_interval_seconds"], 90);
  ASSERT_EQ(box.run({"cloud", "config", "set", "--enable"}).status, 0);
  EXPECT_EQ(read_file(config_file(box)),
            "{\n  \"server\": \"https://sync.example/\",\n  \"token\": \"\",\n  \"projects\": [],\n"
            "  \"poll_interval_seconds\": 90,\n  \"enabled\": true\n}\n");
}

TEST(CloudConfig, ClearTwice) {
  CliSandbox box;
  ASSERT_EQ(box.run({"cloud", "config", "set", "--enable"}).status, 0);
  const auto first = box.run({"cloud", "config", "clear"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "{\n  \"path\": \"" + config_file(box).string() + "\",\n  \"removed\": true\n}\n");
  const auto second = box.run({"cloud", "config", "clear"});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(report_of(second)["removed"], false);
  EXPECT_FALSE(fs::exists(config_file(box)));
}

TEST(CloudConfig, AnUnreadableFileStopsShowAndSetAndIsLeftAsItWas) {
  CliSandbox box;
  const std::vector<std::pair<std::string, std::string>> files = {
      {"{\"server\": ", "EOF while parsing"},
      {"{\"server\": \"a\", \"server\": \"b\"}", "duplicate field `server`"},
      {"{\"enabled\": \"true\"}", "invalid type"},
  };
  for (const auto& [text, reason] : files) {
    fs::create_directories(box.data());
    std::ofstream(config_file(box), std::ios::binary) << text;
    for (const auto& words :
         std::vector<std::vector<std::string>>{{"cloud", "config", "show"}, {"cloud", "config", "set", "--enable"}}) {
      const auto run = box.run(words);
      EXPECT_EQ(run.status, 1) << text;
      EXPECT_EQ(run.out, "") << text;
      EXPECT_TRUE(run.err.starts_with("Error: parse " + config_file(box).string() + "\n\nCaused by:\n    ")) << run.err;
      EXPECT_NE(run.err.find(reason), std::string::npos) << run.err;
    }
    EXPECT_EQ(read_file(config_file(box)), text);
  }
}

TEST(CloudEnroll, KeepsTheFilesProjectListEqualToTheStoresEnrolledSet) {
  CliSandbox box;
  const auto first = box.run({"cloud", "enroll"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out,
            "{\n  \"project\": \"work\",\n  \"enrolled\": true,\n  \"changed\": true,\n  \"projects\": [\n"
            "    \"work\"\n  ]\n}\n");
  const auto again = report_of(box.run({"cloud", "enroll", "--project", "Work"}));
  EXPECT_EQ(again["changed"], false);
  ASSERT_EQ(box.run({"cloud", "enroll", "--project", "billing"}).status, 0);
  EXPECT_NE(read_file(config_file(box)).find("\"projects\": [\n    \"billing\",\n    \"work\"\n  ]"),
            std::string::npos);

  const auto removed = report_of(box.run({"cloud", "enroll", "--remove", "--project", "work"}));
  EXPECT_EQ(removed, nlohmann::ordered_json::parse(
                         R"({"project": "work", "enrolled": false, "changed": true, "projects": ["billing"]})"));
  EXPECT_EQ(report_of(box.run({"cloud", "enroll", "--remove", "--project", "nope"}))["changed"], false);
  const auto blank = box.run({"cloud", "enroll", "--project", "  "});
  EXPECT_EQ(blank.status, 1);
  EXPECT_EQ(blank.err, "Error: project name cannot be empty\n");
}

TEST(CloudEnroll, ABadFileLeavesTheStoreAsItWas) {
  CliSandbox box;
  ASSERT_EQ(box.run({"cloud", "enroll", "--project", "billing"}).status, 0);
  std::ofstream(config_file(box), std::ios::binary) << "{";
  const auto run = box.run({"cloud", "enroll", "--project", "other"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(run.err.starts_with("Error: parse " + config_file(box).string())) << run.err;
  // The store still has billing alone: enrolling it again changes nothing, and other was never enrolled.
  fs::remove(config_file(box));
  EXPECT_EQ(report_of(box.run({"cloud", "enroll", "--project", "billing"}))["projects"],
            nlohmann::ordered_json::parse(R"(["billing"])"));
}

TEST(CloudEnroll, ConfigSetWithProjectsEnrolsExactlyThoseAndNeverStoresAnEnvironmentToken) {
  CliSandbox box;
  ASSERT_EQ(box.run({"cloud", "enroll", "--project", "old"}).status, 0);
  RunOptions env;
  env.env = {{"VELTO_CLOUD_TOKEN", "env-SECRET-3"}};
  const auto run = box.run({"cloud", "config", "set", "--project", "My App", "--project", "my  app"}, env);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(report_of(run)["config"]["projects"], nlohmann::ordered_json::parse(R"(["my app"])"));
  const std::string file = read_file(config_file(box));
  EXPECT_NE(file.find("\"projects\": [\n    \"My App\",\n    \"my  app\"\n  ]"), std::string::npos) << file;
  EXPECT_EQ(file.find("env-SECRET-3"), std::string::npos);
  // old was unenrolled: enrolling it again is a change.
  EXPECT_EQ(report_of(box.run({"cloud", "enroll", "--project", "old"}))["changed"], true);
}

// --token stays accepted, but what the user typed after it is echoed by no report or error:
// not by a parse error, a refused value, a refused address, nor the help.
TEST(CloudConfig, ATokenOnTheCommandLineIsNeverEchoed) {
  CliSandbox box;
  RunOptions env;
  env.env = {{"VELTO_CLOUD_TOKEN", "tok-SECRET-env"}};
  const std::vector<std::vector<std::string>> lines = {
      {"cloud", "sync", "--token", "tok-SECRET-4", "extra"},
      {"cloud", "sync", "--token=tok-SECRET-4", "--token", "tok-SECRET-4"},
      {"cloud", "sync", "--token", "-tok-SECRET-4"},
      {"cloud", "sync", "--server", "http://127.0.0.1:9", "--project", "work", "--token", "tok-SECRET-4\x01"},
      {"cloud", "health", "--server", "https://user:pw@sync.example", "--token", "tok-SECRET-4"},
      {"cloud", "config", "set", "--token", "tok-SECRET-4", "--poll-interval", "soon"},
      {"cloud", "config", "set", "--token=tok-SECRET-4", "--enable", "--disable"},
      {"cloud", "sync", "--help"},
  };
  for (const auto& words : lines) {
    const auto run = box.run(words, env);
    const std::string said = run.out + run.err;
    EXPECT_EQ(said.find("SECRET"), std::string::npos) << said;
    EXPECT_EQ(run.status == 0, words.back() == "--help") << said;
  }
}

}  // namespace commands_cloud_test
}  // namespace velto::cli
