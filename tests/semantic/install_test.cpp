#include "semantic/install.hpp"

#include <gtest/gtest.h>

#include "semantic/pins.hpp"
#include "support/http_stand_in.hpp"
#include "support/model_fixture.hpp"
#include "support/temp_dir.hpp"

namespace velto::semantic {
namespace install_test {

namespace fs = std::filesystem;
using testing::HttpStandIn;
using testing::StandInRoute;
using testing::TempDir;

// A data directory whose installed model carries a marker, to show a failed install leaves it.
struct DataDir {
  TempDir dir;
  DataDir() {
    testing::copy_fixture_model(dir / "model");
    testing::write_binary_file(dir / "model" / "marker", "old");
  }
  // Needs the marker, a model that still verifies, and model as the single entry of the data
  // directory, so a leftover staging directory or partial download also fails it. The marker does
  // not upset the verification, which looks only at the three model files.
  bool untouched() const {
    return fs::exists(dir.path() / "model" / "marker") &&
           verify_model_files(dir.path() / "model").kind == ModelFileCheck::Kind::Files &&
           std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()) == 1;
  }
};

// The contents and kModelFileNames share one order, so index i pairs a name with its bytes.
void serve_fixture(HttpStandIn& server, const std::string& prefix) {
  const ModelContents c = testing::fixture_model_contents();
  for (std::size_t i = 0; i < kModelFileCount; ++i)
    server.route(prefix + "/" + std::string(kModelFileNames[i]), StandInRoute{.body = c[i]});
}

TEST(ModelDownloadUrl, ChoosesTheExplicitTheEnvironmentThenTheDefault) {
  const std::string def(kDefaultModelUrl);
  EXPECT_EQ(repository_raw_base(std::string("http://x/m"), std::string("http://env")), "http://x/m");
  // An explicit empty string still counts as given: it selects the default and does not fall
  // through to the environment.
  EXPECT_EQ(repository_raw_base(std::string(""), std::string("http://env")), def);
  EXPECT_EQ(repository_raw_base(std::nullopt, std::string("http://env")), "http://env");
  EXPECT_EQ(repository_raw_base(std::nullopt, std::string("")), def);
  EXPECT_EQ(repository_raw_base(std::nullopt, std::nullopt), def);
}

TEST(DownloadModelFiles, InstallsOverRedirectsAndTrailingSlashes) {
  HttpStandIn server;
  serve_fixture(server, "/files");
  // Only config.json is redirected and the other two are served in place, so one download mixes
  // both kinds of answer.
  server.redirect("/moved/config.json", "/files/config.json");
  server.route("/moved/model.safetensors", StandInRoute{.body = testing::fixture_model_contents()[kWeightsFile]});
  server.route("/moved/tokenizer.json.gz", StandInRoute{.body = testing::fixture_model_contents()[kTokenizerFile]});
  // The routes have a single slash before the file name, so the slashes at the end of the base
  // must be dropped before the name is joined on.
  for (const std::string& base : {server.base() + "/files", server.base() + "/files///", server.base() + "/moved"}) {
    DataDir data;
    auto installed = download_model_files(base, data.dir.path());
    ASSERT_TRUE(installed) << base << ": " << installed.error().message;
    EXPECT_EQ(installed->directory, data.dir / "model");
    EXPECT_EQ(installed->files, (std::vector<std::string>{"config.json", "model.safetensors", "tokenizer.json.gz"}));
    EXPECT_EQ(verify_model_files(data.dir / "model").kind, ModelFileCheck::Kind::Files);
    EXPECT_FALSE(fs::exists(data.dir / "model" / "marker"));  // the old model was replaced whole
    EXPECT_EQ(std::distance(fs::directory_iterator(data.dir.path()), fs::directory_iterator()), 1);
  }
}

TEST(DownloadModelFiles, EveryFailureHasItsMessageAndLeavesTheInstalledModel) {
  HttpStandIn server;
  const ModelContents c = testing::fixture_model_contents();
  const std::string b = server.base();
  // Only config.json varies. The other two files are good, so a failure can come only from the
  // answer given for the first.
  auto files = [&](const std::string& prefix, StandInRoute config) {
    server.route(prefix + "/config.json", std::move(config));
    server.route(prefix + "/model.safetensors", StandInRoute{.body = c[1]});
    server.route(prefix + "/tokenizer.json.gz", StandInRoute{.body = c[2]});
  };
  // Exactly at the limit, so the file is taken in full and fails on its digest. One byte more, in
  // the next route, is refused for its size instead; the pair pins the boundary.
  files("/exact", StandInRoute{.body = std::string(65536, ' ')});
  files("/over", StandInRoute{.body = std::string(65537, ' ')});
  // A chunked answer announces no length, so the limit has to be enforced while the bytes arrive.
  files("/chunked", StandInRoute{.body = std::string(70000, ' '), .mode = StandInRoute::Body::Chunked});
  files("/stall", StandInRoute{.body = "{", .mode = StandInRoute::Body::Stall});
  // The added space leaves the JSON valid, so only the digest can tell this file from the pinned
  // one.
  files("/tampered", StandInRoute{.body = c[0] + " "});
  std::uint16_t closed_port;
  {
    // Lives just long enough to be given a port. After the scope ends nothing of this test listens
    // there, which makes the address unreachable.
    HttpStandIn gone;
    closed_port = gone.port();
  }
  const std::string unreachable = "http://127.0.0.1:" + std::to_string(closed_port);
  struct Case {
    std::string base;
    std::string message;
  };
  // The first failing file ends the download: under /missing none of the three exists, yet only
  // config.json is named. A scheme other than HTTP is reported like an unreachable host.
  const Case cases[] = {
      {b + "/missing", b + "/missing/config.json answered 404 Not Found"},
      {b + "/exact",
       b + "/exact/config.json is not the file this build accepts (config.json: does not match its pinned SHA-256); "
           "nothing was installed"},
      {b + "/over", b + "/over/config.json is larger than the 65536 bytes config.json may be; nothing was installed"},
      {b + "/chunked",
       b + "/chunked/config.json is larger than the 65536 bytes config.json may be; nothing was installed"},
      {b + "/stall", "the download did not finish within 1 seconds; nothing was installed"},
      {b + "/tampered",
       b + "/tampered/config.json is not the file this build accepts (config.json: does not match its pinned "
           "SHA-256); nothing was installed"},
      {unreachable, "could not reach " + unreachable + "/config.json"},
      {"ftp://127.0.0.1/m", "could not reach ftp://127.0.0.1/m/config.json"},
  };
  for (const Case& k : cases) {
    DataDir data;
    // The one-second deadline keeps the stalled case short and is the number its message quotes.
    auto installed =
        download_model_files(k.base, data.dir.path(), DownloadOptions{.deadline = std::chrono::seconds(1)});
    ASSERT_FALSE(installed) << k.base;
    EXPECT_EQ(installed.error().message, k.message);
    EXPECT_TRUE(data.untouched()) << k.base;
  }
}

TEST(InstallSemanticModel, CopiesAVerifiedDirectoryAndRefusesAnyOther) {
  DataDir data;
  // The source is the very directory to be replaced, so an install that removed the old model
  // before reading it would lose both.
  auto from_itself = install_semantic_model(data.dir / "model", data.dir.path());
  ASSERT_TRUE(from_itself) << from_itself.error().message;
  EXPECT_EQ(verify_model_files(data.dir / "model").kind, ModelFileCheck::Kind::Files);

  // Shared by the two refusals below, so the single untouched() check after them covers both.
  DataDir kept;
  TempDir empty;
  auto none = install_semantic_model(empty.path(), kept.dir.path());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, empty.path().string() + " holds none of the model files");
  TempDir partial;
  fs::copy_file(testing::fixture_model_dir() / "config.json", partial / "config.json");
  auto some = install_semantic_model(partial.path(), kept.dir.path());
  ASSERT_FALSE(some);
  // A directory with some of the files gets its problems listed, joined by semicolons, while one
  // with none gets the shorter message above.
  EXPECT_EQ(some.error().message, partial.path().string() +
                                      " is not the model this build accepts: model.safetensors is missing; "
                                      "tokenizer.json.gz is missing");
  EXPECT_TRUE(kept.untouched());

  // A data directory that cannot be created (its parent is a file) changes nothing.
  TempDir blocked;
  testing::write_binary_file(blocked / "file", "x");
  // The source is good here, so creating the target is the only step that can fail. The underlying
  // error comes along as the cause.
  auto refused = install_semantic_model(testing::fixture_model_dir(), blocked / "file" / "data");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "could not create " + (blocked / "file" / "data").string());
  EXPECT_TRUE(refused.error().cause);
}

}  // namespace install_test
}  // namespace velto::semantic
