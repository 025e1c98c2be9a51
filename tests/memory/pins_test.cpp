/*
 * Tests pinning, the review queue and the marking of memories as reviewed, against a real store.
 * The fixture saves memories through the normal save path, then sets dates by direct SQL, so a
 * test can place a memory in the past without waiting. The checks cover what changes and also what
 * must stay put: edit times, the journal, and rows behind a refused call.
 */
#include "memory/pins.hpp"

#include <gtest/gtest.h>

#include "memory/memory_fixture.hpp"
#include "memory/review.hpp"
#include "memory/save.hpp"

namespace velto::memory {
namespace pins_test {

using testing::MemoryTest;

class PinsTest : public MemoryTest {
 protected:
  // The default type, decision, is one that carries a review date; bugfix, used elsewhere in these
  // tests, has none after a mark. The session stays s1 whichever project is given.
  std::int64_t memory(std::string title, std::string type = "decision", std::string project = "app") {
    ObservationDraft d = draft(std::move(title), "body", std::move(type));
    d.project = rules::ProjectName::normalize(project);
    return save(d).observation.id;
  }
  // Writes the text as it stands, so a test can also store a date in another layout, such as one
  // with a T between day and time.
  void make_due(std::int64_t id, std::string_view when) {
    db.exec("UPDATE observations SET review_after = ?1 WHERE id = ?2", {when, id});
  }
  // Returns ids in queue order, which lets a test compare order and content at once. An error is
  // recorded and then reads as an empty queue.
  std::vector<std::int64_t> queue(std::optional<std::string_view> project, std::optional<std::uint64_t> limit) {
    auto q =
        review_queue(store(), project ? std::optional(rules::ProjectName::normalize(*project)) : std::nullopt, limit);
    EXPECT_TRUE(q) << q.error().debug();
    std::vector<std::int64_t> ids;
    for (const auto& o : q.value_or(std::vector<store::Observation>{})) ids.push_back(o.id);
    return ids;
  }
};

TEST_F(PinsTest, PinIsLocalAndLeavesUpdatedAt) {
  enroll("app");
  const std::int64_t id = memory("Pin me");
  // Backdated so that a pin which touched the edit time would show up as today's date.
  db.exec("UPDATE observations SET updated_at = '2020-01-01 00:00:00'");
  // Counted after the save, so whatever the save journaled in the enrolled project is left out of
  // the comparison.
  const std::int64_t journal = db.integer("SELECT COUNT(*) FROM sync_mutations");
  ASSERT_TRUE(set_pinned(store(), id, std::nullopt, true));
  // The expected project is compared in normalised form: APP matches app. Pinning what is already
  // pinned also succeeds.
  ASSERT_TRUE(set_pinned(store(), id, "APP", true));
  EXPECT_EQ(db.integer("SELECT pinned FROM observations WHERE id = ?1", {id}), 1);
  ASSERT_TRUE(set_pinned(store(), id, std::nullopt, false));
  EXPECT_EQ(db.integer("SELECT pinned FROM observations WHERE id = ?1", {id}), 0);
  EXPECT_EQ(db.texts("SELECT updated_at FROM observations"), std::vector<std::string>{"2020-01-01 00:00:00"});
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM sync_mutations"), journal);
}

TEST_F(PinsTest, RefusalsChangeNothing) {
  const std::int64_t id = memory("Gone");
  const std::int64_t other = memory("Elsewhere", "decision", "other");
  db.exec("UPDATE observations SET deleted_at = '2025-01-02 03:04:05' WHERE id = ?1", {id});
  // Joins both dates into one string per row, so a single comparison covers them. In SQLite the
  // result is NULL if either part is NULL, which is why both memories are decisions with a review
  // date.
  const auto dates = db.texts("SELECT review_after || updated_at FROM observations ORDER BY id");
  struct Case {
    std::int64_t id;
    std::optional<std::string_view> expected;
    std::string_view code;
  };
  // One row per refusal: a soft-deleted memory, an id that was never saved, and a live memory
  // whose project is other while the caller expects app. Both calls must give the same code for
  // each.
  const Case cases[] = {
      {id, std::nullopt, "observation_deleted"},
      {999, std::nullopt, "observation_not_found"},
      {other, "app", "project_mismatch"},
  };
  for (const Case& c : cases) {
    auto pin = set_pinned(store(), c.id, c.expected, true);
    ASSERT_FALSE(pin);
    EXPECT_EQ(pin.error().code(), c.code);
    auto reviewed = mark_reviewed(store(), c.id, c.expected);
    ASSERT_FALSE(reviewed);
    EXPECT_EQ(reviewed.error().code(), c.code);
  }
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM observations WHERE pinned = 1"), 0);
  EXPECT_EQ(db.texts("SELECT review_after || updated_at FROM observations ORDER BY id"), dates);
}

TEST_F(PinsTest, QueueOrdersByDateThenIdAndHidesTheRest) {
  const std::int64_t a = memory("a");
  const std::int64_t b = memory("b");
  const std::int64_t c = memory("c");
  const std::int64_t d = memory("d");
  const std::int64_t future = memory("future");
  const std::int64_t deleted = memory("deleted");
  const std::int64_t plain = memory("plain", "bugfix");
  make_due(a, "2024-05-01 00:00:00");
  make_due(b, "2024-01-01 00:00:00");
  make_due(c, "2024-05-01 00:00:00");
  make_due(d, "2024-03-01T00:00:00");  // read through datetime()
  make_due(deleted, "2020-01-01 00:00:00");
  db.exec("UPDATE observations SET deleted_at = datetime('now') WHERE id = ?1", {deleted});
  (void)future;
  (void)plain;

  // b is due in January, d in March, a and c share a date in May, so the lower id a goes first.
  // The future, deleted and bugfix memories are absent.
  EXPECT_EQ(queue(std::nullopt, std::nullopt), (std::vector<std::int64_t>{b, d, a, c}));
  // A limit of 0 is raised to 1, so it yields the first entry and not an empty list.
  EXPECT_EQ(queue(std::nullopt, 0u), (std::vector<std::int64_t>{b}));
  EXPECT_EQ(queue(std::nullopt, 2u), (std::vector<std::int64_t>{b, d}));
  auto due = count_due_reviews(store(), std::nullopt);
  ASSERT_TRUE(due);
  // Counts b, d, a and c; the deleted memory is past its date but does not count.
  EXPECT_EQ(*due, 4);
}

TEST_F(PinsTest, QueueNormalisesTheProjectAndCapsAtThePageSize) {
  std::vector<std::int64_t> mine;
  for (int i = 0; i < 22; ++i) mine.push_back(memory("mine " + std::to_string(i), "decision", "my-app"));
  const std::int64_t theirs = memory("theirs", "policy", "other");
  // With one date for all rows, the id alone decides the order.
  db.exec("UPDATE observations SET review_after = '2024-01-01 00:00:00'");
  // Keeps the 20 lowest ids of the 22, which is the page the queue returns without a limit.
  mine.resize(20);
  EXPECT_EQ(queue("My-App", std::nullopt), mine);
  EXPECT_EQ(queue(std::nullopt, std::nullopt).size(), 20u);
  EXPECT_EQ(queue("OTHER", 100u), (std::vector<std::int64_t>{theirs}));
  // The count ignores the page size: 22 are due although the queue shows 20.
  EXPECT_EQ(*count_due_reviews(store(), rules::ProjectName::normalize("My-App")), 22);
  EXPECT_EQ(*count_due_reviews(store(), rules::ProjectName::normalize("nobody")), 0);
}

TEST_F(PinsTest, MarkReviewedRestartsTheClockFromNow) {
  enroll("app");
  const std::int64_t decision = memory("Decided");
  const std::int64_t bugfix = memory("Fixed", "bugfix");
  make_due(decision, "2020-01-01 00:00:00");
  make_due(bugfix, "2020-01-01 00:00:00");
  db.exec("UPDATE observations SET updated_at = '2020-01-01 00:00:00'");
  const std::int64_t journal = db.integer("SELECT COUNT(*) FROM sync_mutations");

  // Two clock readings in whole seconds bracket the marks. The new date must lie between the
  // review dates computed from each, so the test holds even if a second passes in between.
  const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  ASSERT_TRUE(mark_reviewed(store(), decision, "app"));
  ASSERT_TRUE(mark_reviewed(store(), bugfix, std::nullopt));
  const auto after = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const std::string due = db.texts("SELECT review_after FROM observations WHERE id = ?1", {decision})[0];
  const auto parsed = parse_store_time(due);
  ASSERT_TRUE(parsed) << due;
  // Counted from the moment of the mark, however long the marking took.
  EXPECT_GE(*parsed, *parse_store_time(*review_after(before, "decision"))) << due;
  EXPECT_LE(*parsed, *parse_store_time(*review_after(after, "decision"))) << due;
  // A bugfix has no review interval, so the mark clears its date; texts() shows SQL NULL as
  // <null>.
  EXPECT_EQ(db.texts("SELECT review_after FROM observations WHERE id = ?1", {bugfix}),
            std::vector<std::string>{"<null>"});
  // The mark travels nowhere, so it moves no edit time that copies are ordered by.
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM observations WHERE updated_at = '2020-01-01 00:00:00'"), 2);
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM sync_mutations"), journal);
  // The decision is now due in the future and the bugfix has no date, so neither is waiting.
  EXPECT_EQ(*count_due_reviews(store(), std::nullopt), 0);
}

}  // namespace pins_test
}  // namespace velto::memory
