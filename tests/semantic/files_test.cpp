/*
 * Checks how a model directory is compared with the files the build pins, and how the status
 * chooses between candidate directories. verify_model_files sorts a directory into Files, Absent
 * or Problems, and semantic_model_status applies that to the explicit directory first and then to
 * the model directory under the data directory. The cases build small broken directories from the
 * committed fixture model, each in its own temporary directory.
 */
#include "semantic/files.hpp"

#include <gtest/gtest.h>

#include "semantic/status.hpp"
#include "semantic/vectors.hpp"
#include "support/model_fixture.hpp"
#include "support/temp_dir.hpp"

namespace velto::semantic {
namespace files_test {

namespace fs = std::filesystem;
using testing::copy_fixture_model;
using testing::TempDir;

TEST(VerifyModelFiles, TheCommittedModelVerifiesAgainstTheBuildsPins) {
  const ModelFileCheck check = verify_model_files(testing::fixture_model_dir());
  ASSERT_EQ(check.kind, ModelFileCheck::Kind::Files) << (check.problems.empty() ? "" : check.problems.front());
  EXPECT_EQ(check.contents, testing::fixture_model_contents());
  // The identity is a 54-character name ending in @ followed by the first 8 characters of the
  // weights digest, 62 in all, so other weights give another identity.
  EXPECT_EQ(model_identity().size(), 62u);
  EXPECT_EQ(model_identity().substr(0, 54), "static-similarity-mrl-multilingual-v1/256-int8-pruned@");
  EXPECT_EQ(model_identity().substr(54), std::string(pinned_digest(kWeightsFile).substr(0, 8)));
}

TEST(VerifyModelFiles, ReportsEachFilesProblemInFileOrder) {
  struct Case {
    const char* name;
    void (*arrange)(const fs::path& dir);
    // Absent needs all three files to be missing. Once one is there, as with config.json alone,
    // each missing file becomes a problem, and a good file adds no line.
    ModelFileCheck::Kind kind;
    std::vector<std::string> problems;
  };
  const Case cases[] = {
      {"empty directory", [](const fs::path&) {}, ModelFileCheck::Kind::Absent, {}},
      {"only config.json",
       [](const fs::path& dir) { fs::copy_file(testing::fixture_model_dir() / "config.json", dir / "config.json"); },
       ModelFileCheck::Kind::Problems,
       {"model.safetensors is missing", "tokenizer.json.gz is missing"}},
      {"one byte changed",
       [](const fs::path& dir) {
         copy_fixture_model(dir);
         std::string bytes = testing::read_binary_file(dir / "model.safetensors");
         // Flipping one bit of the last byte keeps the size, so only comparing the contents can
         // find the change.
         bytes.back() ^= 1;
         testing::write_binary_file(dir / "model.safetensors", bytes);
       },
       ModelFileCheck::Kind::Problems,
       {"model.safetensors does not match the file this build accepts"}},
      {"a file over its cap is refused unread",
       [](const fs::path& dir) {
         copy_fixture_model(dir);
         // One byte more than the 65536 config.json may have. The problem reads the same as for
         // wrong contents.
         testing::write_binary_file(dir / "config.json", std::string(65537, ' '));
       },
       ModelFileCheck::Kind::Problems,
       {"config.json does not match the file this build accepts"}},
      {"a directory in place of a file",
       [](const fs::path& dir) {
         copy_fixture_model(dir);
         fs::remove(dir / "tokenizer.json.gz");
         // The name exists, so the file is not reported missing; the read itself fails and the
         // system's error text ends the message.
         fs::create_directory(dir / "tokenizer.json.gz");
       },
       ModelFileCheck::Kind::Problems,
       {"tokenizer.json.gz could not be read: Is a directory"}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    c.arrange(dir.path());
    const ModelFileCheck check = verify_model_files(dir.path());
    EXPECT_EQ(check.kind, c.kind) << c.name;
    EXPECT_EQ(check.problems, c.problems) << c.name;
  }
  // A candidate that is a plain file holds none of the files.
  TempDir dir;
  testing::write_binary_file(dir / "plain", "x");
  EXPECT_EQ(verify_model_files(dir / "plain").kind, ModelFileCheck::Kind::Absent);
}

TEST(SemanticModelStatus, TheFirstVerifiedCandidateWinsAndOnlyTheFirstMismatchIsKept) {
  TempDir data;
  TempDir first;
  testing::write_binary_file(first / "config.json", "{}");
  fs::create_directories(data / "model");
  testing::write_binary_file(data / "model" / "config.json", "[]");
  // Two candidates with problems: only the first is reported.
  ModelStatus status = semantic_model_status(data.path(), first.path());
  ASSERT_EQ(status.kind, ModelStatus::Kind::Mismatch);
  // Both candidates have the same three problems, so the directory is what tells which of them was
  // kept.
  EXPECT_EQ(status.directory, first.path());
  EXPECT_EQ(status.problems,
            (std::vector<std::string>{"config.json does not match the file this build accepts",
                                      "model.safetensors is missing", "tokenizer.json.gz is missing"}));
  // Only the second candidate is made good. The first stays broken, which shows that a mismatch
  // does not end the search for a verified directory.
  copy_fixture_model(data / "model");
  status = semantic_model_status(data.path(), first.path());
  ASSERT_EQ(status.kind, ModelStatus::Kind::Verified);
  EXPECT_EQ(status.directory, data / "model");
  EXPECT_EQ(semantic_model_status_text(status),
            "the semantic model is installed and verified at " + (data / "model").string());
}

}  // namespace files_test
}  // namespace velto::semantic
