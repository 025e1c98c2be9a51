// model install, then save, search and the doctor through the real binary with the test model.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "search/store_open.hpp"
#include "store/rows.hpp"
#include "store/store.hpp"
#include "support/cli_sandbox.hpp"
#include "support/http_stand_in.hpp"
#include "support/model_fixture.hpp"

namespace velto::cli {
namespace commands_model_test {

namespace fs = std::filesystem;
using testing::CliSandbox;
using testing::report_of;

// Runs the built program in a sandbox of its own for each test and judges how it handles the model
// by exit status, exact output, the files left under the data directory and the doctor's JSON.
// check_message reduces one doctor check to a string: its detail, "<ok>" when it carries none, or
// a text naming the code when the check is absent, so that a failed comparison is readable.
// run_within starts the program with a limit, for runs that could block on a file. The order of
// saving and placing the model matters, since memories saved first wait for a repair to get
// vectors.
std::string check_message(const nlohmann::ordered_json& report, std::string_view code) {
  for (const auto& c : report["checks"])
    if (c["code"] == code) return c.contains("detail") ? c["detail"].get<std::string>() : std::string("<ok>");
  return "<no " + std::string(code) + " check>";
}

TEST(ModelCommand, InstallFromACopyThenSavesAreEmbeddedAndSearchedByMeaning) {
  CliSandbox box;
  const auto before = report_of(box.run({"doctor"}));
  EXPECT_NE(check_message(before, "semantic_model").find("the semantic model is not installed"), std::string::npos);

  // A relative --from is taken from the working directory; VELTO_MODEL_URL is not consulted.
  testing::copy_fixture_model(box.work() / "copy");
  testing::RunOptions unreachable;
  // Port 1 on the loopback address stands for a server that cannot be reached: an install that
  // tried it would end in an error instead of status 0.
  unreachable.env = {{"VELTO_MODEL_URL", "http://127.0.0.1:1/nothing"}};
  const auto installed = box.run({"model", "install", "--from", "copy"}, unreachable);
  ASSERT_EQ(installed.status, 0) << installed.err;
  EXPECT_EQ(installed.err, "");
  EXPECT_EQ(installed.out, "{\n  \"directory\": \"" + (box.data() / "model").string() +
                               "\",\n  \"files\": [\n    \"config.json\",\n    \"model.safetensors\",\n    "
                               "\"tokenizer.json.gz\"\n  ]\n}\n");
  EXPECT_EQ(box.run({"model", "install", "--from", "copy"}, unreachable).out, installed.out);

  ASSERT_EQ(box.run({"save", "Storage notes", "sqlite table index schema"}).status, 0);
  ASSERT_EQ(box.run({"save", "Kitchen notes", "the kettle and the teapot"}).status, 0);
  // Neither memory contains the word database, so a match on words could not give this hit; it has
  // to come from the vector made when Storage notes was saved. The kettle memory must stay out,
  // hence exactly one row.
  const auto found = box.run({"search", "database"});
  ASSERT_EQ(found.status, 0) << found.err;
  const auto hits = report_of(found);
  ASSERT_EQ(hits.size(), 1u) << found.out;
  EXPECT_EQ(hits[0]["title"], "Storage notes");
  EXPECT_EQ(hits[0]["semantic"], true);

  const auto doctor = report_of(box.run({"doctor"}));
  EXPECT_EQ(check_message(doctor, "semantic_model"),
            "the semantic model is installed and verified at " + (box.data() / "model").string());
  EXPECT_NE(check_message(doctor, "semantic_vectors").find("2"), std::string::npos)
      << check_message(doctor, "semantic_vectors");

  {
    store::StoreOptions o;
    o.database_path = box.database();
    auto s = search::open_store(o);
    ASSERT_TRUE(s);
    auto use = s->use();
    // ordinal = 0 picks one row per memory, so two saves give 2. The other conditions fix the form
    // of a stored row: a different length of the model column, windowing name or vector length
    // drops the count even though vectors exist. COUNT(*) yields a row on an empty table too, so a
    // missing row means the query itself failed.
    auto rows =
        store::query_required_row(use.db(),
                                  "SELECT COUNT(*) FROM observation_vectors WHERE ordinal = 0 AND length(model) = "
                                  "62 AND windowing = 'windows-128-title-48-v1' AND length(vector) = 1024",
                                  {}, [](const store::Row& r) { return r.integer(0); });
    ASSERT_TRUE(rows);
    EXPECT_EQ(*rows, 2);
  }
}

// The binary with a time limit: a run still going after it fails the test and is killed.
testing::VeltoRun run_within(const CliSandbox& box, const std::vector<std::string>& args, int limit_ms) {
  testing::RunOptions options{.env = {{"HOME", box.home().string()}}, .cwd = box.work()};
  std::vector<std::string> words{"--data-dir", box.data().string()};
  words.insert(words.end(), args.begin(), args.end());
  testing::VeltoChild child(words, options);
  // With its input closed, a command that reads standard input sees the end at once rather than
  // waiting until the limit.
  child.close_stdin();
  testing::VeltoRun run;
  run.status = child.wait(limit_ms);
  // A negative status stands for a run cut off by the limit. Its output is not collected, so the
  // caller gets empty out and err beside the failure recorded here.
  if (run.status < 0) {
    ADD_FAILURE() << "still running after " << limit_ms << " ms";
    return run;
  }
  while (auto line = child.read_stdout_line(1000)) run.out += *line + "\n";
  run.err = child.rest_of_stderr();
  return run;
}

// A model file may be a FIFO or a device, itself or behind a link: it is refused at once, not
// waited on or read, both by install and by every command that looks for the installed model.
TEST(ModelCommand, AModelFileThatIsNotARegularFileIsRefusedAtOnce) {
  CliSandbox box;
  struct Case {
    std::string file;
    std::function<void(const fs::path&)> make;
  };
  // Opening a FIFO for reading waits for a writer, and /dev/zero never reaches its end, so code
  // that read these before checking their kind would hang. The middle case puts the FIFO behind a
  // link, so the check has to look at what the link leads to.
  const Case cases[] = {
      {"model.safetensors", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"config.json",
       [](const fs::path& p) {
         ASSERT_EQ(::mkfifo((p.string() + ".fifo").c_str(), 0600), 0);
         fs::create_symlink(p.string() + ".fifo", p);
       }},
      {"tokenizer.json.gz", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path copy = box.work() / ("copy" + std::to_string(++n));
    testing::copy_fixture_model(copy);
    // The good file has to go first: mkfifo and create_symlink both fail on a path that exists.
    fs::remove(copy / c.file);
    c.make(copy / c.file);
    const auto run = run_within(box, {"model", "install", "--from", copy.string()}, testing::kHangGuard.count());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "Error: " + copy.string() + " is not the model this build accepts: " + c.file +
                           " could not be read: not a regular file\n");
    // A refused install leaves no model directory behind, which also means that the next case
    // starts without one.
    EXPECT_FALSE(fs::exists(box.data() / "model"));
  }

  // Where the installed model is looked for: the doctor reports it, and a save goes on by words.
  const fs::path installed = box.data() / "model";
  testing::copy_fixture_model(installed);
  fs::remove(installed / "tokenizer.json.gz");
  ASSERT_EQ(::mkfifo((installed / "tokenizer.json.gz").c_str(), 0600), 0);
  const auto doctor = run_within(box, {"doctor"}, testing::kHangGuard.count());
  EXPECT_NE(check_message(report_of(doctor), "semantic_model")
                .find("(tokenizer.json.gz could not be read: not a regular file)"),
            std::string::npos)
      << doctor.out;
  EXPECT_EQ(run_within(box, {"save", "Storage notes", "sqlite table index"}, testing::kHangGuard.count()).status, 0);
}

// Three stages share one sandbox: no address at all, a server that has none of the files, then the
// same server with all of them.
TEST(ModelCommand, ADownloadNeedsAnAddressAndAFailedOneKeepsTheInstalledModel) {
  CliSandbox box;
  const auto no_address = box.run({"model", "install"});
  EXPECT_EQ(no_address.status, 1);
  EXPECT_EQ(no_address.out, "");
  EXPECT_NE(no_address.err.find("names no address to download the model from; give one with `velto model install "
                                "--url URL` or the VELTO_MODEL_URL variable"),
            std::string::npos)
      << no_address.err;
  EXPECT_FALSE(fs::exists(box.data()));  // nothing was created

  testing::copy_fixture_model(box.data() / "model");
  testing::HttpStandIn server;
  testing::RunOptions env;
  env.env = {{"VELTO_MODEL_URL", server.base() + "/m"}};
  const auto missing = box.run({"model", "install"}, env);
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find(server.base() + "/m/config.json answered 404 Not Found"), std::string::npos)
      << missing.err;
  EXPECT_TRUE(fs::exists(box.data() / "model" / "model.safetensors"));

  const semantic::ModelContents contents = testing::fixture_model_contents();
  for (std::size_t i = 0; i < semantic::kModelFileCount; ++i)
    server.route("/m/" + std::string(semantic::kModelFileNames[i]), {.body = contents[i]});
  // --url given empty means the build's default, which this build leaves empty.
  EXPECT_EQ(box.run({"model", "install", "--url", ""}, env).status, 1);
  // The address now comes from the option and ends in a slash: /m/ and config.json must join to
  // /m/config.json, the path routed above, not to one with two slashes.
  const auto downloaded = box.run({"model", "install", "--url", server.base() + "/m/"});
  ASSERT_EQ(downloaded.status, 0) << downloaded.err;
  EXPECT_EQ(report_of(downloaded)["directory"], (box.data() / "model").string());
  // Two sources at once are a usage error, status 2, as opposed to the 1 of an install that was
  // tried and failed.
  EXPECT_EQ(box.run({"model", "install", "--from", "x", "--url", "y"}).status, 2);
}

// The two memories are saved while no model exists, so they start without vectors. The doctor is
// asked once the model is in place and again after the repair; only a change in its coverage text
// is demanded, not a certain count.
TEST(ModelCommand, TheRepairBackfillsMemoriesSavedBeforeTheModel) {
  CliSandbox box;
  ASSERT_EQ(box.run({"save", "Storage notes", "sqlite table index"}).status, 0);
  ASSERT_EQ(box.run({"save", "Release notes", "deploy release version"}).status, 0);
  testing::copy_fixture_model(box.data() / "model");
  const auto doctor = report_of(box.run({"doctor"}));
  const std::string coverage = check_message(doctor, "semantic_vectors");
  const auto repaired = box.run({"doctor", "--repair"});
  const auto after = report_of(box.run({"doctor"}));
  EXPECT_NE(check_message(after, "semantic_vectors"), coverage) << repaired.out;
}

// A build that pins no model files has no semantic search, and every face says that plainly:
// model install refuses with the reason, setup's model step is silent, and the doctor reports
// the model as not part of the build instead of asking for a download or a repair.
TEST(ModelCommand, ABuildThatPinsNoModelSaysSoAndAsksForNothing) {
  CliSandbox box;
  box.program = testing::unpinned_velto_binary();
  testing::copy_fixture_model(box.work() / "copy");
  // The server has no routes; it is there to record requests, and an empty record shows that
  // nothing was sent.
  testing::HttpStandIn server;
  testing::RunOptions env;
  env.env = {{"VELTO_MODEL_URL", server.base() + "/m"}};
  const std::string refusal =
      "Error: this build of velto pins no model files, so it installs and uses no semantic model; a build pins them "
      "when configured with -DVELTO_MODEL_DIR=<directory> (a directory holding config.json, model.safetensors and "
      "tokenizer.json.gz) or with the three VELTO_MODEL_SHA256_* settings\n";
  // One form names a source and the other relies on the address in the environment; both must meet
  // the same refusal, without a request being made.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"model", "install", "--from", "copy"}, std::vector<std::string>{"model", "install"}}) {
    const auto run = box.run(args, env);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, refusal);
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(fs::exists(box.data() / "model"));

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"setup"}, std::vector<std::string>{"setup", "--dry-run"}}) {
    const auto setup = box.run(args, env);
    EXPECT_EQ(setup.status, 0) << setup.err;
    EXPECT_EQ(setup.err, "");
  }
  EXPECT_TRUE(server.requests().empty());

  // A model found where velto looks changes nothing: this build accepts none.
  testing::copy_fixture_model(box.data() / "model");
  ASSERT_EQ(box.run({"save", "Storage notes", "sqlite table index"}).status, 0);
  const auto doctor = report_of(box.run({"doctor"}));
  EXPECT_EQ(check_message(doctor, "semantic_model"),
            "the semantic model is not available in this build, which pins no model files, so search is by words "
            "only");
  EXPECT_EQ(check_message(doctor, "semantic_vectors"),
            "semantic search is not available in this build, which pins no model files, so no vector is made or "
            "read");
  for (const auto& c : doctor["checks"]) {
    if (c["code"] == "semantic_model" || c["code"] == "semantic_vectors") {
      EXPECT_EQ(c["ok"], true) << c.dump();
    }
  }
  // The whole report is searched, so advice to repair in any other check would fail here too.
  EXPECT_EQ(doctor.dump().find("--repair"), std::string::npos) << doctor.dump(2);
}

}  // namespace commands_model_test
}  // namespace velto::cli
