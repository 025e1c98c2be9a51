/*
 * Drives the functions that write prompt rows and prompt tombstones against a temporary store,
 * then reads the tables back with plain SQL. Each write runs inside db.in_write, which hands the
 * callback a Db and passes the callback's result out to the assertion. The plain writes are set
 * against the "if absent" ones: the former put their row in or write over it, the latter also
 * report whether the row went in. The read helpers join a row's columns into one text, so a value
 * bound to the wrong column shows up as a mismatch.
 */
#include "memory/prompt_rows.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_store.hpp"
#include "util/expected.hpp"

namespace velto::memory {
namespace prompt_rows_test {

using store::Db;
using store::StoreError;

// GoogleTest builds a new fixture for each test, so two tests can both use the sync id "p" without
// meeting each other's rows.
class PromptRowsTest : public ::testing::Test {
 protected:
  PromptRowsTest() {
    db.exec("INSERT INTO sessions (id, project, directory) VALUES ('s1', 'app', ''), ('s2', 'web', '')");
  }

  // session_id|content|project|created_at of the sync id's prompts, oldest first.
  std::vector<std::string> stored(std::string_view sync_id) {
    // In SQL, || gives NULL as soon as one operand is NULL, so an expected text such as
    // "s1|x||time" also proves that the project is an empty text and not NULL.
    return db.texts(
        "SELECT session_id || '|' || content || '|' || project || '|' || created_at FROM prompts WHERE sync_id = ?1 "
        "ORDER BY id",
        {sync_id});
  }
  // session_id|project|deleted_at of the tombstone.
  std::vector<std::string> tombstone(std::string_view sync_id) {
    return db.texts("SELECT session_id || '|' || project || '|' || deleted_at FROM prompt_deletions WHERE sync_id = ?1",
                    {sync_id});
  }
  // Text from the store's own clock, in whole seconds and with the widest unit first, so comparing
  // two of these as strings compares them as times.
  std::string now() { return db.texts("SELECT datetime('now')").front(); }
  std::int64_t id_of(std::string_view sync_id) {
    return db.integer("SELECT id FROM prompts WHERE sync_id = ?1", {sync_id});
  }

  testing::TempStore db;
};

TEST_F(PromptRowsTest, EachFormThatMakesARowPutsEveryColumnInItsPlace) {
  using Form = std::expected<void, StoreError> (*)(Db&, const PromptRow&);
  // The lambdas capture nothing, which is what lets them convert to the plain function pointer
  // Form.
  const std::pair<const char*, Form> forms[] = {
      {"insert", [](Db& d, const PromptRow& r) { return insert_prompt_row(d, r); }},
      {"if absent", [](Db& d, const PromptRow& r) -> std::expected<void, StoreError> {
         // This form yields a bool where the other yields nothing. The bool is checked here and
         // dropped, so that both fit one signature.
         auto in = insert_prompt_row_if_absent(d, r);
         if (!in) return std::unexpected(std::move(in.error()));
         EXPECT_TRUE(*in);
         return {};
       }}};
  for (const auto& [name, write] : forms) {
    SCOPED_TRACE(name);
    // The form's name is part of the sync id. With a shared id the second form would find the
    // first one's row and refuse to insert.
    const std::string full = std::string("full-") + name;
    ASSERT_TRUE(db.in_write([&](Db& d) {
      return write(d, {.sync_id = full,
                       .session_id = "s2",
                       .content = "the words",
                       .project = "web",
                       .created_at = "2024-01-02 03:04:05"});
    }));
    EXPECT_EQ(stored(full), std::vector<std::string>{"s2|the words|web|2024-01-02 03:04:05"});

    // No time is the statement's now, as the column's default gives it.
    const std::string bare = std::string("bare-") + name;
    // The clock is read on both sides of the write because the second may tick over in between.
    // The bounds are inclusive, as all three times are often the same second.
    const std::string before = now();
    ASSERT_TRUE(db.in_write([&](Db& d) { return write(d, {.sync_id = bare, .session_id = "s1", .content = "x"}); }));
    const std::string after = now();
    const std::string created = db.texts("SELECT created_at FROM prompts WHERE sync_id = ?1", {bare}).front();
    EXPECT_GE(created, before);
    EXPECT_LE(created, after);
    EXPECT_EQ(stored(bare), std::vector<std::string>{"s1|x||" + created});
  }
}

TEST_F(PromptRowsTest, TheInsertIfAbsentLeavesAHeldOrTombstonedPromptAlone) {
  // "gone" gets a tombstone and no prompt row, so its refusal below can come from the tombstone
  // alone.
  ASSERT_TRUE(db.in_write([](Db& d) -> std::expected<void, StoreError> {
    VELTO_CHECK(insert_prompt_row(d, {.sync_id = "held", .session_id = "s1", .content = "first"}));
    return upsert_prompt_deletion(d, {.sync_id = "gone", .session_id = "s1", .deleted_at = "2024-01-01 00:00:00"});
  }));
  for (const std::string_view sync_id : {"held", "gone"}) {
    auto went_in = db.in_write([&](Db& d) {
      return insert_prompt_row_if_absent(d, {.sync_id = sync_id, .session_id = "s2", .content = "again"});
    });
    // Two layers: the outer result says the write ran without an error, the inner bool whether a
    // row went in. Being refused is not an error.
    ASSERT_TRUE(went_in);
    EXPECT_FALSE(*went_in) << sync_id;
  }
  // The one row is "held"; a prompt brought back for "gone" would make it two.
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM prompts"), 1);
  EXPECT_EQ(stored("held").size(), 1u);
}

TEST_F(PromptRowsTest, AnOverwriteKeepsTheSyncIdAndTheStoredTimeWhenTheRowHasNone) {
  ASSERT_TRUE(db.in_write([](Db& d) {
    return insert_prompt_row(
        d,
        {.sync_id = "p", .session_id = "s1", .content = "old", .project = "app", .created_at = "2024-01-01 00:00:00"});
  }));
  const std::int64_t id = id_of("p");
  // Neither the sync id nor the missing time may reach the row: it is addressed by its number, and
  // an empty created_at means keep what is stored.
  const PromptRow moved{.sync_id = "ignored", .session_id = "s2", .content = "new", .project = "web"};
  auto held = db.in_write([&](Db& d) { return held_prompt_row(d, id, moved); });
  ASSERT_TRUE(held);
  EXPECT_FALSE(*held);

  ASSERT_TRUE(db.in_write([&](Db& d) { return overwrite_prompt_row(d, id, moved); }));
  EXPECT_EQ(stored("p"), std::vector<std::string>{"s2|new|web|2024-01-01 00:00:00"});
  // Now true, although moved names another sync id and no time: neither counts as a difference.
  held = db.in_write([&](Db& d) { return held_prompt_row(d, id, moved); });
  ASSERT_TRUE(held);
  EXPECT_TRUE(*held);

  PromptRow dated = moved;
  dated.created_at = "2025-02-02 02:02:02";
  // Once a time is given it is compared too: 2025 against the stored 2024 makes the row differ,
  // though its other columns match.
  held = db.in_write([&](Db& d) { return held_prompt_row(d, id, dated); });
  ASSERT_TRUE(held);
  EXPECT_FALSE(*held);
  ASSERT_TRUE(db.in_write([&](Db& d) { return overwrite_prompt_row(d, id, dated); }));
  EXPECT_EQ(stored("p"), std::vector<std::string>{"s2|new|web|2025-02-02 02:02:02"});
}

TEST_F(PromptRowsTest, TheTombstoneUpsertWritesOverTheInsertIfAbsentKeeps) {
  const PromptDeletionRow first{
      .sync_id = "p", .session_id = "s1", .project = "app", .deleted_at = "2024-01-01 00:00:00"};
  const PromptDeletionRow second{
      .sync_id = "p", .session_id = "s2", .project = "web", .deleted_at = "2025-01-01 00:00:00"};

  auto went_in = db.in_write([&](Db& d) { return insert_prompt_deletion_if_absent(d, first); });
  ASSERT_TRUE(went_in);
  EXPECT_TRUE(*went_in);
  // Same sync id with every other column changed, so a write that slipped through would show in
  // the text read back below.
  went_in = db.in_write([&](Db& d) { return insert_prompt_deletion_if_absent(d, second); });
  ASSERT_TRUE(went_in);
  EXPECT_FALSE(*went_in);
  EXPECT_EQ(tombstone("p"), std::vector<std::string>{"s1|app|2024-01-01 00:00:00"});

  ASSERT_TRUE(db.in_write([&](Db& d) { return upsert_prompt_deletion(d, second); }));
  EXPECT_EQ(tombstone("p"), std::vector<std::string>{"s2|web|2025-01-01 00:00:00"});
}

}  // namespace prompt_rows_test
}  // namespace velto::memory
