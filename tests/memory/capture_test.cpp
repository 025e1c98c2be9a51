/*
 * Runs capture_observation on texts with a Key Learnings list and checks both the counts it
 * reports and the rows it leaves in observations. The four numbers of a CaptureOutcome are, in
 * order, learnings found, saved, skipped as already held, and left out past the cap of eighty.
 * Where a test needs held memories it seeds them with save() first, then captures and queries the
 * database directly. A failure carries the counts reached so far, although the rows behind them
 * are rolled back.
 */
#include "memory/capture.hpp"

#include <gtest/gtest.h>

#include "memory/memory_fixture.hpp"
#include "memory/save.hpp"

namespace velto::memory {
namespace capture_test {

using testing::MemoryTest;

std::string learnings_text(int count) {
  std::string text = "Summary of the work.\n\n## Key Learnings\n";
  for (int i = 1; i <= count; ++i) {
    text += std::to_string(i) + ". learning number " + std::to_string(i) + " about the parser cache\n";
  }
  return text;
}

class CaptureTest : public MemoryTest {
 protected:
  // The defaults also exercise tidying: App is stored as app, and the padded source as subagent.
  std::expected<CaptureOutcome, CaptureFailure> capture(std::string content, std::string project = "App",
                                                        std::string source = "  subagent  ") {
    return capture_observation(
        store(), CaptureRequest{"s1", std::move(content), rules::ProjectName::normalize(project), std::move(source)},
        "/home/u/app");
  }
};

TEST_F(CaptureTest, SavesEachNewLearningAsADiscovery) {
  const std::string long_learning =
      "Always run the schema migration inside one write transaction, because a crash halfway through otherwise "
      "leaves the tables in a state that no later version of the program knows how to read back";
  auto out = capture("## Key Learnings\n1. **Never** retry a `POST` blindly on timeout\n2. " + long_learning + "\n");
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, (CaptureOutcome{2, 2, 0, 0}));
  // In SQL, || gives NULL if one operand is NULL, so a column left unset would spoil the whole
  // row's text.
  const auto rows = db.texts(
      "SELECT type || '|' || title || '|' || content || '|' || scope || '|' || tool_name || '|' || project || '|' "
      "|| directory FROM observations ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0],
            "discovery|Never retry a POST blindly on timeout|Never retry a POST blindly on timeout|project|"
            "subagent|app|/home/u/app");
  EXPECT_EQ(rows[1], "discovery|" + rules::one_line_preview(long_learning, 140) + "|" + long_learning +
                         "|project|subagent|app|/home/u/app");
  EXPECT_TRUE(rules::one_line_preview(long_learning, 140).ends_with("..."));
}

TEST_F(CaptureTest, CapsAtEightyAndSkipsWhatTheProjectHolds) {
  // Differs from the captured learning 3 in letter case and type, and still counts as held.
  ObservationDraft held = draft("Held already", "Learning number 3 about the PARSER cache", "decision");
  save(held);
  auto out = capture(learnings_text(85));
  ASSERT_TRUE(out);
  // Of 85 found, the first 80 are looked at and 81 to 85 are left out; number 3 is held, so 79 are
  // saved. The held one uses up a place in the eighty: 81 does not move up.
  EXPECT_EQ(*out, (CaptureOutcome{85, 79, 1, 5}));
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM observations"), 80);
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM observations WHERE content GLOB 'learning number 8[1-5] *'"), 0);

  auto again = capture(learnings_text(3));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (CaptureOutcome{3, 0, 3, 0}));
}

TEST_F(CaptureTest, EmptyProjectChecksAgainstMemoriesWithoutOne) {
  // Same text, but held under a project, so it is no duplicate for a capture without one.
  save(draft("In app", "learning number 1 about the parser cache"));
  auto out = capture(learnings_text(1), "");
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, (CaptureOutcome{1, 1, 0, 0}));
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM observations WHERE project IS NULL"), 1);
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM observations WHERE project IS NULL AND tool_name = 'subagent'"), 1);
}

TEST_F(CaptureTest, NothingToTakeWritesNothing) {
  auto out = capture("Just a summary without the heading.\n1. a numbered line that is long enough here\n");
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, (CaptureOutcome{}));
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM observations"), 0);
}

TEST_F(CaptureTest, FailureReportsTheCountsReached) {
  save(draft("Held", "learning number 1 about the parser cache"));
  db.exec(
      "CREATE TEMP TRIGGER refuse_third BEFORE INSERT ON observations "
      "WHEN NEW.content LIKE 'learning number 3 %' BEGIN SELECT RAISE(ABORT, 'no'); END");
  auto out = capture(learnings_text(4), "app", "");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().error.code(), "store_error");
  // Number 1 is held, 2 is saved, 3 hits the trigger and 4 is never reached; saved stays 1 even
  // though that row is rolled back.
  EXPECT_EQ(out.error().counted, (CaptureOutcome{4, 1, 1, 0}));
  // The capture is one transaction: the learning saved before the failure is rolled back too.
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM observations"), 1);
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM observations WHERE tool_name IS NULL"), 1);
}

TEST_F(CaptureTest, UnknownSessionStopsAtTheFirstSave) {
  auto out = capture_observation(
      store(), CaptureRequest{"nope", learnings_text(2), rules::ProjectName::normalize("app"), "x"}, std::nullopt);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().error.code(), "session_not_found");
  // Both learnings are counted before the first save is tried.
  EXPECT_EQ(out.error().counted, (CaptureOutcome{2, 0, 0, 0}));
}

}  // namespace capture_test
}  // namespace velto::memory
