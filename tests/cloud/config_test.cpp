#include "cloud/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace velto::cloud {
namespace config_test {

namespace fs = std::filesystem;
using velto::testing::TempDir;

// Sets (or, with nullopt, unsets) one variable for the scope of a test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

struct NoCloudEnv {
  ScopedEnv server{"VELTO_CLOUD_SERVER", std::nullopt};
  ScopedEnv token{"VELTO_CLOUD_TOKEN", std::nullopt};
};

void write_text(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

using testing::read_file;

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 0777;
}

bool same(const ClientConfig& a, const ClientConfig& b) {
  return a.server == b.server && a.token == b.token && a.projects == b.projects &&
         a.poll_interval_seconds == b.poll_interval_seconds && a.enabled == b.enabled;
}

TEST(CloudConfigRead, AcceptedTexts) {
  const ClientConfig defaults;
  ClientConfig full{"https://sync.example", "tok", {"b", "a"}, 45, true};
  ClientConfig max_interval;
  max_interval.poll_interval_seconds = UINT64_MAX;
  ClientConfig zero_interval;
  zero_interval.poll_interval_seconds = 0;
  ClientConfig ten;
  ten.poll_interval_seconds = 10;
  ClientConfig forty_five;
  forty_five.poll_interval_seconds = 45;

  const std::vector<std::pair<std::string, ClientConfig>> cases = {
      {"{}", defaults},
      {"[]", defaults},
      {" \n\t{}\r\n", defaults},
      {R"({"server":"https://sync.example","token":"tok","projects":["b","a"],"poll_interval_seconds":45,"enabled":true})",
       full},
      {R"(["https://sync.example","tok",["b","a"],45,true])", full},
      {R"(["https://sync.example"])", ClientConfig{"https://sync.example", "", {}, std::nullopt, false}},
      {R"({"poll_interval_seconds":null})", defaults},
      {R"({"poll_interval_seconds":0})", zero_interval},
      {R"({"poll_interval_seconds":18446744073709551615})", max_interval},
      // Keys match exactly; "interval_seconds" stands in for an absent poll_interval_seconds only.
      {R"({"Server":"https://x","extra":{"deep":[1,{"a":null}]}})", defaults},
      {R"({"interval_seconds":10})", ten},
      {R"({"poll_interval_seconds":45,"interval_seconds":10})", forty_five},
      {R"({"poll_interval_seconds":null,"interval_seconds":10})", defaults},
      {R"({"interval_seconds":null})", defaults},
  };
  for (const auto& [text, expected] : cases) {
    const auto config = deserialize_client_config(text);
    ASSERT_TRUE(config.has_value()) << text << ": " << config.error();
    EXPECT_TRUE(same(*config, expected)) << text;
  }
}

TEST(CloudConfigRead, RefusedTexts) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "EOF while parsing a value"},
      {"   \n", "EOF while parsing a value"},
      {"{} x", "trailing characters"},
      {R"({"server":"a","server":"b"})", "duplicate field `server`"},
      {R"({"poll_interval_seconds":-1})", "invalid"},
      {R"({"poll_interval_seconds":1.5})", "invalid"},
      {R"({"poll_interval_seconds":1e2})", "invalid"},
      {R"({"poll_interval_seconds":"5"})", "invalid type"},
      {R"({"interval_seconds":-1})", "invalid"},
      {R"({"interval_seconds":"5"})", "invalid type"},
      {R"({"enabled":"true"})", "invalid type"},
      {R"({"enabled":1})", "invalid type"},
      {R"({"enabled":null})", "invalid type"},
      {R"({"server":null})", "invalid type"},
      {R"({"projects":["a",1]})", "invalid type"},
      {R"({"projects":"a"})", "invalid type"},
      {R"("text")", "expected struct ClientConfig"},
      {"null", "expected struct ClientConfig"},
      {"{\"server\":", "EOF while parsing a value"},
  };
  for (const auto& [text, fragment] : cases) {
    const auto config = deserialize_client_config(text);
    ASSERT_FALSE(config.has_value()) << text;
    EXPECT_NE(config.error().find(fragment), std::string::npos) << text << " gave " << config.error();
    EXPECT_NE(config.error().find(" at line "), std::string::npos) << config.error();
  }
}

TEST(CloudConfigRead, ErrorsNeverQuoteStringsFromTheFile) {
  // A token typed into the wrong slot, or left unterminated, must not reach the terminal.
  const std::vector<std::string> texts = {
      R"({"enabled":"s3cret-token"})",
      R"(["https://x",["p"],"s3cret-token"])",
      R"({"poll_interval_seconds":"s3cret-token"})",
      R"("s3cret-token")",
      "{\"token\":\"s3cret-token",
      "{\"token\":\"s3cret-token\" \"x\"}",
      "{\"token\":\"s3cret-token\"} junk",
  };
  for (const std::string& text : texts) {
    const auto config = deserialize_client_config(text);
    ASSERT_FALSE(config.has_value()) << text;
    EXPECT_EQ(config.error().find("s3cret"), std::string::npos) << text << " gave " << config.error();
  }
}

TEST(CloudConfigLoad, MissingFileGivesTheDefaultSummary) {
  TempDir tmp;
  NoCloudEnv env;
  const auto config = load_cloud_config(cloud_config_path(tmp.path()));
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(cloud_config_summary(*config).dump(),
            R"({"server":"","token_configured":false,"projects":[],"poll_interval_seconds":30,)"
            R"("enabled":false,"runnable":false})");
  EXPECT_FALSE(fs::exists(cloud_config_path(tmp.path())));
}

TEST(CloudConfigLoad, EnvironmentFillsOnlyBlankFields) {
  TempDir tmp;
  const fs::path path = cloud_config_path(tmp.path());
  {
    ScopedEnv server("VELTO_CLOUD_SERVER", "  https://env.example \n");
    ScopedEnv token("VELTO_CLOUD_TOKEN", "env-token");
    write_text(path, R"({"server":"   ","token":"file-token"})");
    auto config = load_cloud_config(path);
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->server, "https://env.example");
    EXPECT_EQ(config->token, "file-token");

    write_text(path, R"({"server":"https://file.example"})");
    config = load_cloud_config(path);
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->server, "https://file.example");
    EXPECT_EQ(config->token, "env-token");

    // The file as written keeps its blanks: saving it back cannot store the environment's token.
    const auto file_only = read_cloud_config_file(path);
    ASSERT_TRUE(file_only.has_value());
    EXPECT_EQ(file_only->token, "");
  }
  {
    ScopedEnv server("VELTO_CLOUD_SERVER", std::string("https://\xff.example"));
    ScopedEnv token("VELTO_CLOUD_TOKEN", "");
    write_text(path, "{}");
    const auto config = load_cloud_config(path);
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->server, "");
    EXPECT_EQ(config->token, "");
  }
}

TEST(CloudConfigLoad, FailuresNameTheFile) {
  TempDir tmp;
  NoCloudEnv env;
  const fs::path path = cloud_config_path(tmp.path());

  write_text(path, "{\n  \"server\": \"a\",\n  \"server\": \"b\"\n}\n");
  auto config = load_cloud_config(path);
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().message, "parse " + path.string());
  EXPECT_EQ(config.error().cause.rfind("duplicate field `server` at line 3 column", 0), 0u) << config.error().cause;

  fs::create_directory(tmp / "dir");
  config = load_cloud_config(tmp / "dir");
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().message, "read " + (tmp / "dir").string());
  EXPECT_EQ(config.error().cause, std::make_error_code(std::errc::is_a_directory).message());

  // A FIFO in place of the file is refused at once instead of blocking the command.
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  config = load_cloud_config(tmp / "fifo");
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().message, "read " + (tmp / "fifo").string());

  // Only a missing file is the default record; a missing directory on the way is one too.
  config = load_cloud_config(tmp / "nope" / "cloud.json");
  ASSERT_TRUE(config.has_value());
}

TEST(CloudConfigNormalize, TrimsAndCanonicalisesProjects) {
  ClientConfig config{" \t https://sync.example\r\n",
                      "\xc2\xa0tok \n",
                      {"Velto", "/home/u/velto/", "velto", "My--Proj__X", "  ", "///", "alpha", "Alpha Beta"},
                      std::nullopt,
                      false};
  normalize_cloud_config(config);
  EXPECT_EQ(config.server, "https://sync.example");
  EXPECT_EQ(config.token, "tok");
  EXPECT_EQ(config.projects, (std::vector<std::string>{"///", "alpha", "alpha beta", "my-proj_x", "velto"}));
  const ClientConfig once = config;
  normalize_cloud_config(config);
  EXPECT_TRUE(same(config, once));
}

TEST(CloudConfigCheck, FirstProblemInFixedOrder) {
  const std::vector<std::pair<ClientConfig, std::optional<std::string>>> cases = {
      {ClientConfig{}, "no cloud server configured; run: velto cloud config set --server URL"},
      {ClientConfig{"https://s", "", {}, std::nullopt, false},
       "no cloud token configured; run: velto cloud config set --token TOKEN"},
      {ClientConfig{"https://s", "t", {}, std::nullopt, true},
       "no cloud projects configured; run: velto cloud enroll --project NAME"},
      {ClientConfig{"https://s", "t", {"p"}, std::nullopt, false},
       "cloud sync is disabled; run: velto cloud config set --enable"},
      {ClientConfig{"https://s", "t", {"p"}, std::nullopt, true}, std::nullopt},
  };
  for (const auto& [config, problem] : cases) {
    EXPECT_EQ(cloud_config_problem(config), problem);
    EXPECT_EQ(cloud_config_runnable(config), !problem.has_value());
  }
}

TEST(CloudConfigSummary, KeysInOrderWithoutTheToken) {
  const ClientConfig config{"https://sync.example/base/", "s3cret-token", {"a", "b"}, 45, true};
  EXPECT_EQ(cloud_config_summary(config).dump(),
            R"({"server":"https://sync.example/base/","token_configured":true,"projects":["a","b"],)"
            R"("poll_interval_seconds":45,"enabled":true,"runnable":true})");

  ClientConfig zero = config;
  zero.poll_interval_seconds = 0;
  EXPECT_EQ(cloud_config_summary(zero)["poll_interval_seconds"], 30);
}

TEST(CloudConfigSummary, CredentialsInTheServerAddressAreMasked) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://user:pass@sync.example/x?y", "https://***@sync.example/x?y"},
      {"https://user@sync.example", "https://***@sync.example"},
      {"https://a@b:c@sync.example:8443/", "https://***@sync.example:8443/"},
      {"user:pass@sync.example", "***@sync.example"},
      {"https://sync.example/path@v2", "https://sync.example/path@v2"},
      {"http://127.0.0.1:7000", "http://127.0.0.1:7000"},
      {"", ""},
  };
  for (const auto& [server, shown] : cases) {
    EXPECT_EQ(redact_server_address(server), shown) << server;
    EXPECT_EQ(cloud_config_summary(ClientConfig{server, "t", {}, std::nullopt, false})["server"], shown);
  }
}

TEST(CloudConfigWrite, FileTextHasTheFixedForm) {
  auto text = serialize_client_config(ClientConfig{"https://s", "tok", {"a", "b"}, std::nullopt, true});
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "{\n"
            "  \"server\": \"https://s\",\n"
            "  \"token\": \"tok\",\n"
            "  \"projects\": [\n"
            "    \"a\",\n"
            "    \"b\"\n"
            "  ],\n"
            "  \"poll_interval_seconds\": null,\n"
            "  \"enabled\": true\n"
            "}\n");
  text = serialize_client_config(ClientConfig{"", "", {}, 45, false});
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "{\n  \"server\": \"\",\n  \"token\": \"\",\n  \"projects\": [],\n  \"poll_interval_seconds\": 45,\n"
            "  \"enabled\": false\n}\n");

  const auto refused = serialize_client_config(ClientConfig{"https://s", "bad\xff", {}, std::nullopt, false});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "serialize cloud config");
}

TEST(CloudConfigWrite, SavedFileIsOwnerOnlyAndLoadsBack) {
  TempDir tmp;
  NoCloudEnv env;
  const fs::path data_dir = tmp / "data";
  const fs::path path = cloud_config_path(data_dir);
  const ClientConfig config{"https://s", "tok", {"a"}, 60, true};

  ASSERT_TRUE(save_cloud_config(path, config).has_value());
  EXPECT_EQ(mode_of(data_dir), 0700u);
  EXPECT_EQ(mode_of(path), 0600u);
  auto loaded = load_cloud_config(path);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_TRUE(same(*loaded, config));

  // A file someone loosened is tightened again on the next save.
  fs::permissions(path, fs::perms(0644), fs::perm_options::replace);
  ASSERT_TRUE(save_cloud_config(path, ClientConfig{}).has_value());
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(read_file(path), *serialize_client_config(ClientConfig{}));
  EXPECT_EQ(std::distance(fs::directory_iterator(data_dir), fs::directory_iterator()), 1);
}

TEST(CloudConfigWrite, WriteFailureNamesTheFileAndChangesNothing) {
  TempDir tmp;
  write_text(tmp / "data", "a file where the data directory should be");
  const fs::path path = cloud_config_path(tmp / "data");
  const auto saved = save_cloud_config(path, ClientConfig{"https://s", "s3cret-token", {}, std::nullopt, false});
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().message, "write " + path.string());
  EXPECT_EQ(saved.error().cause.find("s3cret"), std::string::npos);
  EXPECT_EQ(read_file(tmp / "data"), "a file where the data directory should be");
}

}  // namespace config_test
}  // namespace velto::cloud
