/*
 * Checks the four ways of writing a session row: plain insert, insert if absent, insert returning
 * the row, and upsert. Small adapters give them one signature, so a single loop can run the same
 * checks on each for a new row. A second test writes to an id already held, where the forms
 * differ: one fails, two report that nothing went in, and the upsert changes the row. Both read
 * the outcome back through stored(), which flattens a row into one string.
 */
#include "memory/session_rows.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_store.hpp"

namespace velto::memory {
namespace session_rows_test {

using store::Db;
using store::StoreError;
using Done = std::expected<void, StoreError>;

// Each form that makes a new row, with what it says of the row set aside.
Done inserted(Db& db, const SessionRow& row) { return insert_session_row(db, row); }
// EXPECT is used because gtest's ASSERT macros return without a value and so cannot stand in a
// function that returns one.
Done inserted_if_absent(Db& db, const SessionRow& row) {
  auto in = insert_session_row_if_absent(db, row);
  if (!in) return std::unexpected(std::move(in.error()));
  EXPECT_TRUE(*in);
  return {};
}
// The result has two layers: the outer one holds a store error, the inner one is empty when no row
// was made. The check before reading the id is needed because a failed EXPECT does not stop the
// function.
Done inserted_returning(Db& db, const SessionRow& row) {
  auto made = insert_session_row_returning(db, row);
  if (!made) return std::unexpected(std::move(made.error()));
  EXPECT_TRUE(made->has_value());
  if (*made) {
    EXPECT_EQ((*made)->id, row.id);
  }
  return {};
}
Done upserted(Db& db, const SessionRow& row) { return upsert_session_row(db, row); }

struct Form {
  const char* name;
  Done (*write)(Db&, const SessionRow&);
};
// A form added here is run by the loop below; its name must be unique, as it becomes part of the
// row ids.
constexpr Form kMakingForms[] = {
    {"insert", inserted}, {"if absent", inserted_if_absent}, {"returning", inserted_returning}, {"upsert", upserted}};

class SessionRowsTest : public ::testing::Test {
 protected:
  // project|directory|started_at|ended_at|summary|declared, "-" for NULL.
  std::string stored(std::string_view id) {
    // In SQLite, joining NULL with || makes the whole text NULL, hence the ifnull around the end
    // and the summary.
    const std::vector<std::string> rows = db.texts(
        "SELECT project || '|' || directory || '|' || started_at || '|' || ifnull(ended_at, '-') || '|' || "
        "ifnull(summary, '-') || '|' || declared FROM sessions WHERE id = ?1",
        {id});
    // A missing row gives a text that no stored row can equal, so the comparison fails readably.
    return rows.empty() ? "<none>" : rows.front();
  }
  std::string now() { return db.texts("SELECT datetime('now')").front(); }

  testing::TempStore db;
};

TEST_F(SessionRowsTest, EachFormThatMakesARowPutsEveryColumnInItsPlace) {
  for (const Form& form : kMakingForms) {
    SCOPED_TRACE(form.name);
    // All forms write to the same store, so each needs its own id or the later ones would meet a
    // held row.
    const std::string full = std::string("full-") + form.name;
    ASSERT_TRUE(db.in_write([&](Db& d) {
      return form.write(d, {.id = full,
                            .project = "app",
                            .directory = "/work/app",
                            .started_at = "2024-01-02 03:04:05",
                            .ended_at = "2024-01-02 04:05:06",
                            .summary = "done",
                            .declared = true});
    }));
    EXPECT_EQ(stored(full), "app|/work/app|2024-01-02 03:04:05|2024-01-02 04:05:06|done|1");

    // No start is the statement's now, as the column's default gives it.
    const std::string bare = std::string("bare-") + form.name;
    // The clock may tick between the write and a reading, so the start is held between two
    // readings, both ends included. The fixed-width text sorts in time order.
    const std::string before = now();
    ASSERT_TRUE(db.in_write([&](Db& d) { return form.write(d, {.id = bare, .project = "app", .directory = ""}); }));
    const std::string after = now();
    const std::string started = db.texts("SELECT started_at FROM sessions WHERE id = ?1", {bare}).front();
    EXPECT_GE(started, before);
    EXPECT_LE(started, after);
    // The empty directory stays an empty text, while the unset end and summary are NULL and
    // declared is 0.
    EXPECT_EQ(stored(bare), "app||" + started + "|-|-|0");
  }
}

TEST_F(SessionRowsTest, AHeldSessionMeetsEachFormItsOwnWay) {
  const std::string held = "app|/a|2024-01-01 00:00:00|2024-01-01 01:00:00|kept|1";
  ASSERT_TRUE(db.in_write([](Db& d) {
    return insert_session_row(d, {.id = "s",
                                  .project = "app",
                                  .directory = "/a",
                                  .started_at = "2024-01-01 00:00:00",
                                  .ended_at = "2024-01-01 01:00:00",
                                  .summary = "kept",
                                  .declared = true});
  }));
  // Project, directory and start all differ from the held row, so any overwrite would show in
  // stored().
  const SessionRow other{.id = "s", .project = "other", .directory = "/b", .started_at = "2025-05-05 05:05:05"};

  // Only the plain insert treats a held id as an error; the next two succeed and say through false
  // or an empty optional that nothing was written.
  EXPECT_FALSE(db.in_write([&](Db& d) { return insert_session_row(d, other); }));
  auto went_in = db.in_write([&](Db& d) { return insert_session_row_if_absent(d, other); });
  ASSERT_TRUE(went_in);
  EXPECT_FALSE(*went_in);
  auto returned = db.in_write([&](Db& d) { return insert_session_row_returning(d, other); });
  ASSERT_TRUE(returned);
  EXPECT_FALSE(returned->has_value());
  EXPECT_EQ(stored("s"), held);

  // The upsert keeps the start when the row has none, and the end and summary it does not say.
  ASSERT_TRUE(
      db.in_write([](Db& d) { return upsert_session_row(d, {.id = "s", .project = "other", .directory = "/b"}); }));
  // Project and directory are replaced, and declared stays 1 although the new row leaves it unset.
  EXPECT_EQ(stored("s"), "other|/b|2024-01-01 00:00:00|2024-01-01 01:00:00|kept|1");
  ASSERT_TRUE(db.in_write([&](Db& d) {
    return upsert_session_row(d, {.id = "s",
                                  .project = "other",
                                  .directory = "/b",
                                  .started_at = "2025-05-05 05:05:05",
                                  .ended_at = "2025-05-05 06:00:00",
                                  .summary = "new"});
  }));
  // Given values do replace the start, end and summary; declared is still 1.
  EXPECT_EQ(stored("s"), "other|/b|2025-05-05 05:05:05|2025-05-05 06:00:00|new|1");
}

}  // namespace session_rows_test
}  // namespace velto::memory
