// The model pins of a build: computed from -DVELTO_MODEL_DIR when this checkout is configured as
// a Release build, and the rules of a pin set one by one through `cmake -P`.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "support/files.hpp"
#include "support/model_fixture.hpp"
#include "support/run_velto.hpp"
#include "support/temp_dir.hpp"
#include "util/sha256.hpp"

namespace velto::testing {
namespace model_pins_test {

namespace fs = std::filesystem;

// Position matters here: the script writer pairs kPinNames[i] with digests[i], and
// fixture_digests() and the pins of a case use the same order of config, weights, tokenizer.
// Reordering one of them alone would set a digest under another file's variable.
const std::string kPinNames[] = {"VELTO_MODEL_SHA256_CONFIG", "VELTO_MODEL_SHA256_WEIGHTS",
                                 "VELTO_MODEL_SHA256_TOKENIZER"};

// The digests velto's own SHA-256 gives the test model's files, in file order.
std::vector<std::string> fixture_digests() {
  std::vector<std::string> out;
  for (const std::string& bytes : fixture_model_contents()) out.push_back(util::sha256_hex(bytes));
  return out;
}

// CMake wraps its error texts; the words are compared with every run of white space as one blank.
std::string one_line_words(std::string_view text) {
  // A blank is added only after a word, so leading white space vanishes and a run of it leaves one
  // blank: "  a \n  b\n" becomes "a b ". The blank left at the end does no harm, since callers
  // search the result with find().
  std::string out;
  for (char c : text) {
    const bool blank = c == ' ' || c == '\n' || c == '\t';
    if (!blank)
      out += c;
    else if (!out.empty() && out.back() != ' ')
      out += ' ';
  }
  return out;
}

TEST(ModelPins, AReleaseBuildConfiguredWithAModelDirectoryPinsThatDirectorysFiles) {
  // The ASSERT ends the test when no cmake is found, and *cmake below relies on that.
  const auto cmake = platform::find_program("cmake");
  ASSERT_TRUE(cmake);
  TempDir build;
  // Only the configure step runs and nothing is compiled, so the pins file read below has to be
  // written at configure time.
  const auto configured = run_program(
      *cmake, {"-S", source_dir().string(), "-B", build.path().string(), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
               "-DVELTO_TESTS=OFF", "-DVELTO_MODEL_DIR=" + fixture_model_dir().string()});
  ASSERT_EQ(configured.status, 0) << configured.out << configured.err;
  const std::string pins = read_file(build.path() / "generated" / "model_pins.cpp");
  // The search takes in the text before and after the digest, so it has to be the whole value of
  // an assignment; a digest that merely appears somewhere in the file is not enough.
  for (const std::string& digest : fixture_digests())
    EXPECT_NE(pins.find("Sha256 = \"" + digest + "\";"), std::string::npos) << pins;
  // The very pins of this test build, whose velto installs and loads the test model.
  EXPECT_EQ(pins, read_file(velto_binary().parent_path() / "generated" / "model_pins.cpp"));
}

TEST(ModelPins, APinSetIsAllThreeFilesOrNoneAndNamesOneModel) {
  const auto cmake = platform::find_program("cmake");
  ASSERT_TRUE(cmake);
  TempDir work;
  const std::vector<std::string> fixture = fixture_digests();
  // Two of the three model files, with the tokenizer left out, so that the refusal has one missing
  // file to name.
  const fs::path partial = work.path() / "partial";
  fs::create_directories(partial);
  for (std::string_view name : {"config.json", "model.safetensors"})
    fs::copy_file(fixture_model_dir() / name, partial / name);
  // Well formed as a digest, 64 lowercase hexadecimal digits, yet not the digest of a test model
  // file, so the cases using it get past the check of the form and reach the rules behind it.
  const std::string other(64, 'a');

  // An empty refusal marks a case that must succeed, and then pins needs its three entries because
  // the loop reads pins[0] to pins[2]. A case that is refused may leave pins empty.
  struct Case {
    std::string why;
    std::string dir;                   // VELTO_MODEL_DIR
    std::vector<std::string> digests;  // the VELTO_MODEL_SHA256_* given, in file order ("" for none)
    std::vector<std::string> pins;     // on success: the three pins that result
    std::string refusal;               // otherwise: the words of the refusal
  };
  const std::vector<Case> cases{
      {"the test model's directory", fixture_model_dir().string(), {}, fixture, ""},
      {"a directory and the same digests", fixture_model_dir().string(), fixture, fixture, ""},
      {"three digests", "", {other, other, other}, {other, other, other}, ""},
      {"nothing pins nothing", "", {}, {"", "", ""}, ""},
      {"a directory without the tokenizer",
       partial.string(),
       {},
       {},
       "VELTO_MODEL_DIR is " + partial.string() +
           ", which holds no file tokenizer.json.gz; the build pins the three files config.json, model.safetensors "
           "and tokenizer.json.gz found there"},
      {"a directory that is not there",
       (work.path() / "nowhere").string(),
       {},
       {},
       "VELTO_MODEL_DIR is " + (work.path() / "nowhere").string() +
           ", which is not a directory; give one that holds config.json, model.safetensors and tokenizer.json.gz"},
      {"a directory and another digest",
       fixture_model_dir().string(),
       {"", other, ""},
       {},
       "VELTO_MODEL_SHA256_WEIGHTS is " + other + ", but model.safetensors in VELTO_MODEL_DIR has the SHA-256 " +
           fixture[1] + "; give one of the two"},
      {"two digests of three",
       "",
       {other, "", other},
       {},
       "VELTO_MODEL_SHA256_WEIGHTS is empty while other model digests are given; a build pins all three model files "
       "or none"},
      {"capital digits",
       "",
       {std::string(64, 'A'), other, other},
       {},
       "VELTO_MODEL_SHA256_CONFIG is " + std::string(64, 'A') +
           ", which is not a SHA-256 written as 64 lowercase hexadecimal digits"},
      {"a digest too short",
       "",
       {other, other, "abc"},
       {},
       "VELTO_MODEL_SHA256_TOKENIZER is abc, which is not a SHA-256 written as 64 lowercase hexadecimal digits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Each case writes the same path again; opening the stream for output empties the file first,
    // so no line of the case before survives.
    const fs::path script = work.path() / "pins.cmake";
    {
      // The block around the stream closes it, which puts the whole script on disk before cmake
      // reads it.
      std::ofstream out(script);
      // An empty digests list writes no set() line, so the variables stay undefined, while a ""
      // entry sets its variable to an empty value. A list may not be longer than kPinNames.
      for (std::size_t i = 0; i < c.digests.size(); ++i)
        out << "set(" << kPinNames[i] << " \"" << c.digests[i] << "\")\n";
      // CMake expands the ${...} parts, not C++. They stand after the call at the script's top
      // level, so they show what velto_model_pins leaves in its caller's variables.
      out << "include(\"" << (source_dir() / "cmake" / "model_pins.cmake").string() << "\")\n"
          << "velto_model_pins(\"" << c.dir << "\")\n"
          << "message(STATUS \"pins [${VELTO_MODEL_SHA256_CONFIG}] [${VELTO_MODEL_SHA256_WEIGHTS}] "
             "[${VELTO_MODEL_SHA256_TOKENIZER}]\")\n";
    }
    const auto run = run_program(*cmake, {"-P", script.string()});
    if (c.refusal.empty()) {
      EXPECT_EQ(run.status, 0) << run.err;
      // message(STATUS) writes to standard output behind "-- ". Comparing the whole output also
      // shows that nothing else was printed there; the case that pins nothing gives "-- pins [] []
      // []".
      EXPECT_EQ(run.out, "-- pins [" + c.pins[0] + "] [" + c.pins[1] + "] [" + c.pins[2] + "]\n") << run.err;
    } else {
      EXPECT_NE(run.status, 0);
      EXPECT_NE(one_line_words(run.err).find(c.refusal), std::string::npos) << run.err;
      // The status line comes after the call, so its absence shows that the refusal stopped the
      // script and did not just warn.
      EXPECT_EQ(run.out.find("-- pins"), std::string::npos) << run.out;
    }
  }
}

}  // namespace model_pins_test
}  // namespace velto::testing
