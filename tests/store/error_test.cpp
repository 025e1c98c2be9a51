/*
 * Pins what a caller can read from a StoreError: its message, code, debug form and source, plus
 * the verdicts of is_store_busy and is_disk_full. The errors are built directly through the
 * StoreError factories, and SQLite failures are imitated by filling in a SqliteError by hand, so
 * no database is opened. The tables pair an input with its expected result, and a loop checks each
 * row.
 */
#include "store/error.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>

using velto::store::SqliteError;
using velto::store::StoreError;

TEST(StoreError, MessagesAndCodes) {
  struct Case {
    StoreError e;
    std::string message;
    std::string code;
  };
  // Texts are compared whole, so any rewording must be made here too. Codes are coarser than
  // kinds: io, json and an ordinary database error all give store_error. In project_mismatch the
  // second argument is the expected project and the third the actual owner, so (3, "want", "have")
  // reads "belongs to have".
  const Case cases[] = {
      {StoreError::relative_database_path("velto.db"), "database path must be absolute: velto.db",
       "invalid_database_path"},
      {StoreError::session_not_found("s1"), "session not found: s1", "session_not_found"},
      {StoreError::observation_not_found(7), "observation not found: 7", "observation_not_found"},
      {StoreError::empty_search(), "search query cannot be empty", "invalid_search"},
      {StoreError::query_too_long(9000, 8192), "search query is 9000 bytes, over the 8192-byte maximum",
       "query_too_long"},
      {StoreError::relation_not_found("rel-1"), "relation not found: rel-1", "relation_not_found"},
      {StoreError::invalid_relation_verb("blocks"),
       "invalid relation verb \"blocks\"; expected one of related, compatible, scoped, conflicts_with, supersedes, not_conflict",
       "invalid_relation"},
      {StoreError::cross_project_relation("a", "b"),
       "a relation joins two memories of one project, and these are in a and b", "cross_project_relation"},
      {StoreError::project_not_found("x"), "project not found: x", "project_not_found"},
      {StoreError::project_mismatch(3, "want", "have"),
       "observation 3 belongs to have, and expected_project says want; nothing was changed", "project_mismatch"},
      {StoreError::session_has_observations("s", 2), "session s still has 2 observation(s)",
       "session_has_observations"},
      {StoreError::prompt_not_found(4), "prompt not found: 4", "prompt_not_found"},
      {StoreError::edit_not_found(), "find is not in the stored body; nothing was changed", "edit_not_found"},
      {StoreError::edit_ambiguous(3),
       "find matches 3 times in the stored body; a find/replace edits exactly one span, so nothing was changed",
       "edit_ambiguous"},
      {StoreError::consolidation_sources("r"), "cannot consolidate: r", "consolidation_sources"},
      {StoreError::schema_too_new(28, 27),
       "this database is at schema version 28, but this build of Velto understands 27; upgrade Velto to open it",
       "schema_too_new"},
      {StoreError::invalid_parameter("exact text"), "exact text", "invalid_params"},
      {StoreError::io("no space"), "filesystem error: no space", "store_error"},
      {StoreError::json("bad"), "serialization error: bad", "store_error"},
      {StoreError::database(SqliteError{SQLITE_CONSTRAINT, "x"}), "database error: x", "store_error"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.message(), c.message);
    EXPECT_EQ(c.e.code(), c.code) << c.message;
  }
  // This message is checked only in pieces, enough to show where each number goes: 12 is the
  // version found, 27 the one this build understands.
  const auto pre = StoreError::schema_from_pre_release(12, 27).message();
  EXPECT_NE(pre.find("schema version 12, from Velto's pre-release"), std::string::npos);
  EXPECT_NE(pre.find("Re-stamping to 27 or to 1"), std::string::npos);
  EXPECT_NE(pre.find("the migrations above 12 did"), std::string::npos);
}

TEST(StoreError, BusyIsThePrimaryCode) {
  struct Case {
    int code;
    bool busy;
  };
  // SQLite keeps the primary code in the low byte of an extended one: SQLITE_BUSY_SNAPSHOT is 517,
  // and 517 & 255 is 5, SQLITE_BUSY. Comparing the whole code would miss both extended rows.
  const Case cases[] = {{SQLITE_BUSY, true},        {SQLITE_BUSY_SNAPSHOT, true},
                        {SQLITE_LOCKED, true},      {SQLITE_LOCKED_SHAREDCACHE, true},
                        {SQLITE_CONSTRAINT, false}, {SqliteError::kNotSqlite, false}};
  for (const auto& c : cases) {
    const auto e = StoreError::database(SqliteError{c.code, "m"});
    EXPECT_EQ(velto::store::is_store_busy(e), c.busy) << c.code;
    // Being busy also changes the code, so a caller that sees only the code can still tell
    // contention from other database failures.
    EXPECT_EQ(e.code(), c.busy ? "store_busy" : "store_error");
  }
  EXPECT_FALSE(velto::store::is_store_busy(StoreError::io("x")));
}

// A full disk is SQLITE_FULL, or an I/O or open failure whose errno is ENOSPC; its message names
// the directory of the database the failing connection had open, and the code stays store_error.
TEST(StoreError, AFullDiskNamesTheDataDirectory) {
  struct Case {
    int code;
    int system_errno;
    bool full;
  };
  // The errno counts only beside an I/O or open failure: SQLITE_FULL needs none, EIO on a write is
  // not a full disk, and ENOSPC with kNotSqlite is ignored.
  const Case cases[] = {
      {SQLITE_FULL, 0, true},          {SQLITE_IOERR_SHMSIZE, ENOSPC, true},    {SQLITE_IOERR_WRITE, ENOSPC, true},
      {SQLITE_CANTOPEN, ENOSPC, true}, {SQLITE_IOERR_WRITE, EIO, false},        {SQLITE_IOERR, 0, false},
      {SQLITE_CONSTRAINT, 0, false},   {SqliteError::kNotSqlite, ENOSPC, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const auto e =
        StoreError::database(SqliteError{c.code, "disk I/O error", c.system_errno, "/home/me/.velto/velto.db"});
    EXPECT_EQ(velto::store::is_disk_full(e), c.full);
    // The file name is dropped from the path, so /home/me/.velto/velto.db is reported as
    // /home/me/.velto.
    EXPECT_EQ(e.message(), c.full ? "the disk holding the data directory /home/me/.velto is full; free some space on "
                                    "it and try again"
                                  : "database error: disk I/O error");
    EXPECT_EQ(e.code(), "store_error");
    // SQLite's own text stays available as the source even where the message replaces it.
    EXPECT_EQ(e.source(), "disk I/O error");
  }
  // With no database path in the error there is no directory to name, so the message speaks of the
  // store instead.
  EXPECT_EQ(StoreError::database(SqliteError{SQLITE_FULL, "database or disk is full"}).message(),
            "the disk holding the store is full; free some space on it and try again");
  // The text alone does not make an error a full disk, even when it is the system's wording for
  // one.
  EXPECT_FALSE(velto::store::is_disk_full(StoreError::io("No space left on device")));
}

TEST(StoreError, DebugFormAndSource) {
  EXPECT_EQ(StoreError::query_too_long(9000, 8192).debug(), "QueryTooLong { bytes: 9000, cap: 8192 }");
  EXPECT_EQ(StoreError::empty_search().debug(), "EmptySearch");
  // The given text is a, quote, b, backslash, newline; the last three special characters each come
  // out as a two-character escape, which keeps the debug form on one line.
  EXPECT_EQ(StoreError::invalid_relation_verb("a\"b\\\n").debug(), "InvalidRelationVerb { given: \"a\\\"b\\\\\\n\" }");
  EXPECT_EQ(StoreError::io("disk").source(), "disk");
  // An error with no underlying cause has an absent source, not an empty text.
  EXPECT_FALSE(StoreError::empty_search().source().has_value());
}
