/*
 * Checks when an observation falls due for review: first the date arithmetic and the time parser
 * on their own, then the review_after column as saves write it. The saved cases alter created_at
 * or review_after by SQL between two saves, so the next save has to work from a known time.
 * Expected dates are UTC texts in the store's plain form, and an empty optional means that no
 * review is scheduled.
 */
#include "memory/review.hpp"

#include <gtest/gtest.h>

#include "memory/memory_fixture.hpp"

namespace velto::memory {
namespace review_test {

using std::chrono::sys_seconds;
using testing::MemoryTest;

// An unreadable text marks the test as failed and carries on with the epoch, so the remaining
// cases still run.
sys_seconds at(std::string_view text) {
  auto t = parse_store_time(text);
  EXPECT_TRUE(t) << text;
  return t.value_or(sys_seconds{});
}

TEST(ReviewAfter, AddsCalendarMonthsAndClampsTheDay) {
  struct Case {
    const char* start;
    const char* type;
    std::optional<std::string> due;
  };
  // A decision runs six months, a policy twelve, a preference three; other types get no date, and
  // the type's case matters. A day the target month lacks becomes its last day: 31 August plus six
  // months is 28 February, or 29 in 2024.
  const Case cases[] = {
      {"2025-08-31 10:00:00", "decision", "2026-02-28 10:00:00"},
      {"2025-08-31 10:00:00", "policy", "2026-08-31 10:00:00"},
      {"2025-08-31 10:00:00", "preference", "2025-11-30 10:00:00"},
      {"2023-08-31 23:59:59", "decision", "2024-02-29 23:59:59"},
      {"2025-01-15 00:00:00", "decision", "2025-07-15 00:00:00"},
      {"2025-12-31 08:30:00", "preference", "2026-03-31 08:30:00"},
      {"9999-10-01 12:00:00", "decision", "9999-10-01 12:00:00"},  // past the range: unchanged
      {"2025-08-31 10:00:00", "bugfix", std::nullopt},
      {"2025-08-31 10:00:00", "Decision", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(review_after(at(c.start), c.type), c.due) << c.start << " " << c.type;
}

TEST(ParseStoreTime, PlainFormThenRfc3339) {
  struct Case {
    const char* text;
    std::optional<std::string> utc;
  };
  // An offset is subtracted to reach UTC (12:30 at +02:30 is 10:00) and fractions of a second are
  // dropped. A form with a T needs a zone, and a trailing space is enough to refuse the text.
  const Case cases[] = {
      {"2025-08-31 10:00:00", "2025-08-31 10:00:00"},
      {"2025-08-31T10:00:00Z", "2025-08-31 10:00:00"},
      {"2025-08-31T12:30:00+02:30", "2025-08-31 10:00:00"},
      {"2025-08-31t05:00:00.123-05:00", "2025-08-31 10:00:00"},
      {"2025-08-31 10:00:00z", "2025-08-31 10:00:00"},
      {"2025-02-29 10:00:00", std::nullopt},
      {"2025-08-31 24:00:00", std::nullopt},
      {"2025-08-31T10:00:00", std::nullopt},
      {"2025-08-31", std::nullopt},
      {"yesterday", std::nullopt},
      {"2025-08-31 10:00:00 ", std::nullopt},
  };
  for (const Case& c : cases) {
    auto t = parse_store_time(c.text);
    EXPECT_EQ(t ? std::optional<std::string>(store_time_text(*t)) : std::nullopt, c.utc) << c.text;
  }
}

class RescheduleTest : public MemoryTest {
 protected:
  std::optional<std::string> due(std::int64_t id) {
    auto v = db.texts("SELECT review_after FROM observations WHERE id = ?1", {id});
    // "<null>" is how db.texts shows a NULL. A row that does not exist gives the same empty
    // answer, so a wrong id looks like no date.
    if (v.empty() || v[0] == "<null>") return std::nullopt;
    return v[0];
  }
};

TEST_F(RescheduleTest, FollowsTheTypeFromCreation) {
  // The later saves repeat the key "k/r" and so update this same row, which keeps the id valid
  // throughout.
  const std::int64_t id = save(draft("T", "B", "bugfix", "k/r")).observation.id;
  EXPECT_EQ(due(id), std::nullopt);
  db.exec("UPDATE observations SET created_at = '2025-08-31 10:00:00' WHERE id = ?1", {id});
  save(draft("T", "B", "preference", "k/r"));
  EXPECT_EQ(due(id), "2025-11-30 10:00:00");
  save(draft("T", "B", "decision", "k/r"));
  // Six months from the creation in August, not from the November date the row held until now.
  EXPECT_EQ(due(id), "2026-02-28 10:00:00");
  save(draft("T", "B", "bugfix", "k/r"));
  EXPECT_EQ(due(id), std::nullopt);
}

TEST_F(RescheduleTest, SameTypeKeepsTheRunningClock) {
  const std::int64_t id = save(draft("T", "B", "decision", "k/c")).observation.id;
  // A date no calculation would give, so its survival proves that the save left it alone.
  db.exec("UPDATE observations SET review_after = '2001-01-01 00:00:00' WHERE id = ?1", {id});
  save(draft("T", "B changed", "decision", "k/c"));
  EXPECT_EQ(due(id), "2001-01-01 00:00:00");

  // A missing date is set even when the type stays.
  db.exec("UPDATE observations SET review_after = NULL, created_at = '2025-08-31T12:00:00+02:00' WHERE id = ?1", {id});
  save(draft("T", "B again", "decision", "k/c"));
  // The creation time was 12:00 at +02:00, which is 10:00 UTC, and the six months are counted from
  // there.
  EXPECT_EQ(due(id), "2026-02-28 10:00:00");
}

TEST_F(RescheduleTest, UnreadableCreationTimeCountsFromNow) {
  const std::int64_t id = save(draft("T", "B", "bugfix", "k/u")).observation.id;
  db.exec("UPDATE observations SET created_at = 'not a time' WHERE id = ?1", {id});
  save(draft("T", "B", "decision", "k/u"));
  // The five days of slack cover two ways of adding months: SQLite lets 31 February run over into
  // March, while review_after stops at the end of February.
  EXPECT_EQ(db.integer("SELECT abs(strftime('%s', review_after) - strftime('%s', datetime('now', '+6 months'))) "
                       "< 5 * 86400 FROM observations WHERE id = ?1",
                       {id}),
            1);
}

// The insert writes the date with the row: a second write of the row would index its text again.
TEST_F(RescheduleTest, InsertSchedulesFromCreatedAtInTheRowItWrites) {
  // The trigger notes each UPDATE of an observation. An empty table at the end shows that the
  // review date arrived with the INSERT itself.
  db.exec("CREATE TEMP TABLE row_updates (id INTEGER)");
  db.exec(
      "CREATE TEMP TRIGGER count_updates AFTER UPDATE ON observations BEGIN "
      "INSERT INTO row_updates VALUES (NEW.id); END");
  for (const char* type : {"decision", "policy", "preference", "bugfix"}) {
    const store::Observation o = save(draft(std::string("T ") + type, "B", type)).observation;
    EXPECT_EQ(o.review_after, review_after(at(o.created_at), type)) << type;
    EXPECT_EQ(o.last_seen_at, o.created_at) << type;
    EXPECT_EQ(o.updated_at, o.created_at) << type;
  }
  EXPECT_EQ(db.integer("SELECT count(*) FROM row_updates"), 0);
}

}  // namespace review_test
}  // namespace velto::memory
