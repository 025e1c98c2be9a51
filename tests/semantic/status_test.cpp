/*
 * Pins down the sentences shown for each model status, the order in which model directories are
 * searched, the count of memories with a current vector, and what the backfill command reports
 * when it embeds nothing. The first two tests work on plain values and paths. The others build a
 * database through DoctorStore, add memories, and run the function under test on s.store(). The
 * backfill test builds its expected reason from the status functions that the earlier tests cover,
 * so those two layers have to agree.
 */
#include "semantic/status.hpp"

#include <gtest/gtest.h>

#include "semantic/files.hpp"
#include "semantic/vectors.hpp"
#include "support/doctor_store.hpp"

namespace velto::semantic {
namespace status_test {

using velto::testing::DoctorStore;
using velto::testing::Memory;
namespace fs = std::filesystem;

TEST(SemanticModelStatusText, GivesTheThreeSentences) {
  ModelStatus verified{ModelStatus::Kind::Verified, "/models/a", {}, {}};
  EXPECT_EQ(semantic_model_status_text(verified), "the semantic model is installed and verified at /models/a");
  // Two reasons are given so that the separator shows: they are joined with "; " inside the
  // parentheses, in the order they are listed.
  ModelStatus mismatch{ModelStatus::Kind::Mismatch,
                       "/models/b",
                       {"config.json is missing", "model.safetensors does not match the file this build accepts"},
                       {}};
  EXPECT_EQ(semantic_model_status_text(mismatch),
            "the semantic model at /models/b is not the one this build accepts (config.json is missing; "
            "model.safetensors does not match the file this build accepts), so search is by words only; replace it "
            "with `velto model install`, or `velto model install --from <directory>` from a copy");
  // Here the last field is filled, the directories that were looked in. They are joined with ", ",
  // and no model directory is named because none was found.
  ModelStatus missing{ModelStatus::Kind::Missing, {}, {}, {"/explicit", "/data/model"}};
  EXPECT_EQ(semantic_model_status_text(missing),
            "the semantic model is not installed, so search is by words only; looked in /explicit, /data/model; "
            "install it with `velto model install`, or `velto model install --from <directory>` from a copy");
}

TEST(SemanticModelStatus, CandidatesComeInOrderAndEachOnce) {
  EXPECT_EQ(model_directory_candidates(std::nullopt, "/data", fs::path("/explicit")),
            (std::vector<fs::path>{"/explicit", "/data/model"}));
  // The explicit path and the default /data/model are one directory in two spellings. The later
  // one is dropped as a duplicate, and the first keeps its own spelling, "/data/./model", instead
  // of a normalized one.
  EXPECT_EQ(model_directory_candidates(std::nullopt, "/data", fs::path("/data/./model")),
            std::vector<fs::path>{"/data/./model"});
  // An empty explicit path counts as none given. Taken literally it would add an empty entry to
  // the list.
  EXPECT_EQ(model_directory_candidates(std::nullopt, "/data", fs::path()), std::vector<fs::path>{"/data/model"});
  // The executable's path gives two candidates ahead of the data directory: a model directory
  // beside the binary and one under ../share, which is left with its ".." in place.
  EXPECT_EQ(model_directory_candidates(fs::path("/opt/velto/bin/velto"), "/data", std::nullopt),
            (std::vector<fs::path>{"/opt/velto/bin/model", "/opt/velto/bin/../share/velto/model", "/data/model"}));
  // Without a model anywhere the status lists every candidate it looked in.
  const ModelStatus status = semantic_model_status("/nonexistent-data", fs::path("/nonexistent-explicit"));
  EXPECT_EQ(status.kind, ModelStatus::Kind::Missing);
  // The middle of the list depends on where the test binary lies, so the whole list is compared
  // with the function that computes it, and just its two ends are compared with fixed paths.
  EXPECT_EQ(status.candidates,
            current_model_directory_candidates("/nonexistent-data", fs::path("/nonexistent-explicit")));
  EXPECT_EQ(status.candidates.front(), "/nonexistent-explicit");
  EXPECT_EQ(status.candidates.back(), "/nonexistent-data/model");
}

TEST(CountVectorCoverage, CountsReachableMemoriesWithACurrentFirstWindow) {
  DoctorStore s;
  const std::int64_t current = s.add_memory(Memory().title("current").sync_id("obs-current"));
  const std::int64_t stale = s.add_memory(Memory().title("stale"));
  const std::int64_t other_model = s.add_memory(Memory().title("other model"));
  s.add_memory(Memory().title("never embedded"));
  const std::int64_t deleted = s.add_memory(Memory().title("deleted").deleted_at("2026-01-01 00:00:00"));
  const std::int64_t superseded = s.add_memory(Memory().title("superseded").sync_id("obs-old"));
  // A judged "supersedes" relation from obs-current to obs-old takes the superseded memory out of
  // the total, although its own row is not marked deleted.
  s.exec(
      "INSERT INTO memory_relations (sync_id, source_id, target_id, relation, judgment_status) "
      "VALUES ('rel-1', 'obs-current', 'obs-old', 'supersedes', 'judged')");
  const auto add_vector = [&](std::int64_t id, std::string_view model, std::string_view key_suffix) {
    // Inserts the vector row of the first window, ordinal 0, with the source key rebuilt from the
    // hash and title stored now. An empty suffix therefore gives a current key, and another suffix
    // gives one that no longer matches. The vector itself is an empty blob, because the count goes
    // by the key columns and not by the numbers.
    s.exec(
        "INSERT INTO observation_vectors (observation_id, ordinal, model, windowing, source_key, vector) "
        "SELECT id, 0, ?2, ?3, ifnull(normalized_hash, '') || '|' || title || ?4, x'' FROM observations WHERE id = ?1",
        {id, model, kWindowing, key_suffix});
  };
  const std::string MODEL_ID = model_identity();
  add_vector(current, MODEL_ID, "");
  add_vector(stale, MODEL_ID, " (old title)");
  add_vector(other_model, "another-model", "");
  add_vector(deleted, MODEL_ID, "");
  add_vector(superseded, MODEL_ID, "");

  auto coverage = count_vector_coverage(s.store());
  ASSERT_TRUE(coverage) << coverage.error().debug();
  // Six memories are added. The deleted and the superseded one drop out, even with a matching
  // vector, which leaves 4. Of these, stale has an old key, other_model has another model's vector
  // and one has no row, so 1 is covered.
  EXPECT_EQ(*coverage, (VectorCoverage{1, 4}));
}

TEST(VectorBackfillCommand, EmbedsNothingAndSaysWhy) {
  {
    DoctorStore s;
    s.add_memory(Memory());
    const VectorBackfillReport report = vector_backfill_command(s.store());
    EXPECT_EQ(report.embedded, 0);
    EXPECT_EQ(report.without_vector, 1);
    // The expected text is computed for the store's own directory, since the candidate list in it
    // changes from run to run.
    EXPECT_EQ(report.reason, semantic_model_status_text(semantic_model_status(s.dir(), std::nullopt)));
  }
  {
    DoctorStore s;
    s.write_settings(R"({"semantic_search": false})");
    s.add_memory(Memory());
    // The reason names the setting and not the model, so the setting is what the user hears about
    // first when both stand in the way.
    EXPECT_EQ(vector_backfill_command(s.store()).reason,
              "semantic search is turned off by the semantic_search setting, so no vector is made");
  }
  {
    // With no memory there is nothing left without a vector, so no reason is given, even though
    // nothing could have been embedded.
    DoctorStore s;
    const VectorBackfillReport report = vector_backfill_command(s.store());
    EXPECT_EQ(report.without_vector, 0);
    EXPECT_FALSE(report.reason);
  }
}

}  // namespace status_test
}  // namespace velto::semantic
