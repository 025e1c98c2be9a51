// Adoption of a hand-built Ulvrax database into a new store, its dry run and its refusals.

#include "transfer/ulvrax.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "store/rows.hpp"
#include "store/store.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/ulvrax_fixture.hpp"

namespace velto::transfer {
// GoogleTest finds this printer by argument-dependent lookup, so it has to stay in the namespace
// of DroppedColumns and not move into ulvrax_test. A failed comparison then shows, for example,
// observations[ulvrax_score;] instead of raw bytes.
void PrintTo(const DroppedColumns& d, std::ostream* os) {
  *os << d.table << "[";
  for (const auto& c : d.columns) *os << c << ";";
  *os << "]";
}

namespace ulvrax_test {

namespace fs = std::filesystem;
using testing::build_ulvrax_database;
using testing::TempDir;
using testing::UlvraxShape;

// Returns the raw 32 bytes of the hash, not hex text. The length is passed explicitly because the
// digest may contain zero bytes, which would cut a C string short. It serves only for comparing a
// file before and after a run.
std::string file_digest(const fs::path& p) {
  const std::string bytes = testing::read_file(p);
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out);
  return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

// Column 0 of every row on a plain connection, NULL as "<null>".
std::vector<std::string> column(const fs::path& db_file, const std::string& sql) {
  // Opened read-only, so SQLite reports a missing file as an error instead of creating an empty
  // database in its place.
  auto db = store::Db::open(db_file.string(), SQLITE_OPEN_READONLY);
  EXPECT_TRUE(db);
  auto stmt = store::Stmt::prepare(*db, sql);
  EXPECT_TRUE(stmt) << sql << ": " << stmt.error().message;
  std::vector<std::string> out;
  while (*stmt->step())
    out.push_back(stmt->column_type(0) == store::ColumnType::Null ? "<null>" : std::string(stmt->column_bytes(0)));
  return out;
}

// Gives each test its own directory and paths. The parent folder of the target is deliberately not
// created: a real adoption has to make it, and a dry run must leave it absent. dir is declared
// first because the paths are built from it.
struct Adoption : ::testing::Test {
  TempDir dir;
  fs::path source = dir.path() / "ulvrax.db";
  fs::path target = dir.path() / "new" / "velto.db";
};

TEST_F(Adoption, CopiesSharedColumnsRetypesAndCanonicalisesThenReports) {
  build_ulvrax_database(source, {.hostile_columns = true});
  const std::string before = file_digest(source);

  auto report = adopt_ulvrax_store(source, target, false);
  ASSERT_TRUE(report) << report.error().message;
  // Equal digests show that the source file was not changed by a single byte, although it was
  // opened and copied from.
  EXPECT_EQ(file_digest(source), before);
  EXPECT_FALSE(fs::exists(target.string() + ".adopting"));
  ASSERT_TRUE(report->adopted);
  // The order is sessions, observations, prompts, relations, the same as in the mismatch message
  // tested further down.
  EXPECT_EQ(*report->adopted, (store::Counts{2, 6, 1, 1}));
  EXPECT_EQ(report->found.observations, 6);
  EXPECT_EQ(report->found.prompts, 1);

  // Extra tables whole, extra columns by name (hostile ones only listed), sorted by table.
  const std::vector<DroppedColumns> dropped = {
      {"a_notes", {}},
      {"observations", {"ulvrax_score"}},
      {"sessions", {"a\"b", "id); DROP TABLE sessions; --"}},
      {"sync_mutations", {"disposition"}},
      {"ulvrax_search", {}},
      {"ulvrax_search_config", {}},
      {"ulvrax_search_content", {}},
      {"ulvrax_search_data", {}},
      {"ulvrax_search_docsize", {}},
      {"ulvrax_search_idx", {}},
      {"z_extra", {}},
  };
  // The vectors are compared as a whole, so the order of tables and an unexpected extra entry
  // matter as much as the names.
  EXPECT_EQ(report->dropped, dropped);

  // Decisions, preferences and policies carry a review date, while the discovery and the bugfix
  // have none and print a hyphen. Sorting by sync_id fixes the order of the rows.
  EXPECT_EQ(column(target, "SELECT type || ' ' || ifnull(review_after, '-') FROM observations ORDER BY sync_id"),
            (std::vector<std::string>{"decision 2024-07-31 10:00:00", "preference 2024-04-30 10:00:00",
                                      "policy 2025-01-31 10:00:00", "decision 2024-09-05 06:00:00", "discovery -",
                                      "bugfix -"}));
  // The six observations share just two values, NULL and acme, so no second spelling of the
  // project is left.
  EXPECT_EQ(column(target, "SELECT DISTINCT ifnull(project, '-') FROM observations ORDER BY 1"),
            (std::vector<std::string>{"-", "acme"}));
  EXPECT_EQ(column(target, "SELECT project FROM sync_enrolled_projects"), (std::vector<std::string>{"acme"}));
  // Sorting by seq checks that the pending changes are still in their order, obs-1 before obs-4.
  EXPECT_EQ(column(target, "SELECT entity_key FROM sync_mutations ORDER BY seq"),
            (std::vector<std::string>{"obs-1", "obs-4"}));
  EXPECT_EQ(column(target, "SELECT count(*) FROM observations WHERE normalized_hash IS NOT NULL"),
            (std::vector<std::string>{"6"}));
  // The store's own columns the source lacked take their defaults; the indexes are rebuilt.
  EXPECT_EQ(column(target, "SELECT count(*) FROM observations WHERE directory IS NULL"),
            (std::vector<std::string>{"6"}));
  // A hit through the index shows that the copied rows are searchable, not merely present in the
  // table.
  EXPECT_EQ(column(target, "SELECT count(*) FROM observations_fts WHERE observations_fts MATCH 'rotate'"),
            (std::vector<std::string>{"1"}));
  EXPECT_EQ(column(target, "SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND name = 'obs_fts_insert'"),
            (std::vector<std::string>{"1"}));

  auto json = serialize_adoption_report(*report);
  ASSERT_TRUE(json);
  std::vector<std::string> keys;
  for (const auto& [k, v] : json->items()) keys.push_back(k);
  // The order of the keys is part of the expectation, not just their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"source", "target", "dry_run", "found", "adopted", "dropped"}));
  EXPECT_FALSE((*json)["found"].contains("binary"));

  // A store that now holds memories is refused, by the dry run and the real run alike.
  for (bool dry : {true, false}) {
    // Since neither pass may change the target, the real run has to see the same counts as the dry
    // run and give the same message. The message also counts the two sync tables, so it lists more
    // than the adoption report does.
    auto again = adopt_ulvrax_store(source, target, dry);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message,
              target.string() +
                  " already holds 2 sessions, 6 observations, 1 prompts, 1 memory_relations, 2 sync_mutations, 1 "
                  "sync_enrolled_projects; move it aside first, because adopting into a store that already holds "
                  "memories is refused rather than merged");
  }
}

TEST_F(Adoption, DryRunCreatesNothingAndReportsTheBinaryOnPath) {
  build_ulvrax_database(source);
  fs::create_directories(dir.path() / "bin");
  // A file of one byte is enough to be found, so the search goes by name and does not run the
  // program.
  std::ofstream(dir.path() / "bin" / "ulvrax.exe").put('\0');
  // The first entry of the path does not exist, so the search has to pass over it and go on to
  // bin.
  testing::ScopedEnv path("PATH", (dir.path() / "none").string() + ":" + (dir.path() / "bin").string());
  const std::string before = file_digest(source);

  auto report = adopt_ulvrax_store(source, target, true);
  ASSERT_TRUE(report) << report.error().message;
  // Not even the parent folder may appear, which is stricter than checking for the database file
  // alone.
  EXPECT_FALSE(fs::exists(target.parent_path()));
  // adopted stays unset, not zero, so a dry run cannot be mistaken for an adoption that copied
  // nothing.
  EXPECT_FALSE(report->adopted);
  EXPECT_TRUE(report->dropped.empty());
  EXPECT_EQ(file_digest(source), before);
  ASSERT_TRUE(report->found.binary);
  EXPECT_EQ(*report->found.binary, dir.path() / "bin" / "ulvrax.exe");
  auto json = serialize_adoption_report(*report);
  ASSERT_TRUE(json);
  EXPECT_EQ((*json)["dry_run"], true);
  EXPECT_EQ((*json)["found"]["binary"], (dir.path() / "bin" / "ulvrax.exe").string());
  // The unset value is left out of the JSON as a key and is not written as null.
  EXPECT_FALSE(json->contains("adopted"));
}

TEST_F(Adoption, AViewPosingAsATableIsNotCopiedAndIsListedAsDropped) {
  build_ulvrax_database(source, {.observations_view = true});
  auto report = adopt_ulvrax_store(source, target, false);
  ASSERT_TRUE(report) << report.error().message;
  // The view counts as 0 memories on both sides, so the check of found against adopted still
  // passes and the two sessions are copied.
  EXPECT_EQ(report->found.observations, 0);
  EXPECT_EQ(report->adopted->observations, 0);
  EXPECT_EQ(report->adopted->sessions, 2);
  bool view_listed = false;
  // The empty column list matters: an entry for observations that named columns would mean a
  // copied table with some columns left out.
  for (const auto& d : report->dropped) view_listed = view_listed || (d.table == "observations" && d.columns.empty());
  EXPECT_TRUE(view_listed);
}

TEST_F(Adoption, RefusalsLeaveTheTargetWithoutCopiedRows) {
  struct Case {
    const char* name;
    UlvraxShape shape;
    std::string expected_start;
  };
  // The first case is refused because relations alone do not count as memories. In the second, two
  // source relations share an id, so only one arrives, and the comparison of 2 found with 1
  // adopted makes the run fail.
  const Case cases[] = {
      {"relations only", {.only_relations = true}, "the Ulvrax database at " + source.string() + " holds no memories"},
      {"repeated relation id",
       {.duplicate_relation = true},
       "the adoption does not match the source: found Counts { sessions: 2, observations: 6, prompts: 1, relations: "
       "2 }, adopted Counts { sessions: 2, observations: 6, prompts: 1, relations: 1 }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both sides are cleared for each case, so that a target or source left by the previous one
    // cannot cause the refusal.
    fs::remove_all(dir.path() / "new");
    fs::remove(source);
    build_ulvrax_database(source, c.shape);
    auto report = adopt_ulvrax_store(source, target, false);
    ASSERT_FALSE(report);
    EXPECT_TRUE(report.error().message.starts_with(c.expected_start)) << report.error().message;
    // A refusal may come before or after the target is created, so its existence is left open. If
    // it is there, it must hold no sessions, although the second case fails only once rows have
    // been copied.
    if (fs::exists(target)) {
      EXPECT_EQ(column(target, "SELECT count(*) FROM sessions"), (std::vector<std::string>{"0"}));
    }
    // The snapshot next to the target has to be gone after a failed run as well as after a
    // successful one.
    EXPECT_FALSE(fs::exists(target.string() + ".adopting"));
  }

  // Not a database at all: every count is 0, so nothing to adopt.
  std::ofstream(dir.path() / "text.db") << "plain text, not SQLite";
  auto text = adopt_ulvrax_store(dir.path() / "text.db", target, true);
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().message.ends_with("holds no memories; nothing to adopt"));

  // A path without a file gets its own message, unlike a file that exists but yields no memories.
  auto missing = adopt_ulvrax_store(dir.path() / "absent.db", target, true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "no Ulvrax database at " + (dir.path() / "absent.db").string());
}

TEST_F(Adoption, ATargetThatIsItselfAnUlvraxFileIsRefused) {
  build_ulvrax_database(source);
  const fs::path other = dir.path() / "other.db";
  build_ulvrax_database(other);
  // The two runs refuse for different reasons. The dry run counts the rows in the target and
  // reports them as already held, while the real run fails to open the file as a Velto database.
  auto dry = adopt_ulvrax_store(source, other, true);
  ASSERT_FALSE(dry);
  EXPECT_TRUE(dry.error().message.starts_with(other.string() + " already holds 2 sessions, 6 observations"))
      << dry.error().message;
  auto real = adopt_ulvrax_store(source, other, false);
  ASSERT_FALSE(real);
  EXPECT_TRUE(
      real.error().message.starts_with(other.string() + " exists but cannot be read as a Velto database \u2014"))
      << real.error().message;

  // A directory where the snapshot goes makes the snapshot fail, and nothing is copied.
  fs::create_directories(target.string() + ".adopting/x");
  // The x inside keeps the directory from being empty, so a plain remove of the snapshot path
  // cannot clear it away.
  auto blocked = adopt_ulvrax_store(source, target, false);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message, "snapshot " + source.string());
}

TEST(UlvraxDatabase, FoundOnlyAsARegularFileUnderHome) {
  TempDir home;
  testing::ScopedEnv env("HOME", home.path().string());
  EXPECT_FALSE(find_ulvrax_database());
  fs::create_directories(home.path() / ".ulvrax" / "ulvrax.db");
  EXPECT_FALSE(find_ulvrax_database());  // a directory does not count
  // The directory has to go first because the database is then built under the very same path; its
  // parent stays in place.
  fs::remove(home.path() / ".ulvrax" / "ulvrax.db");
  build_ulvrax_database(home.path() / ".ulvrax" / "ulvrax.db");
  // Has to be an ASSERT, since the next line dereferences the result of the same lookup.
  ASSERT_TRUE(find_ulvrax_database());
  auto summary = inspect_ulvrax_database(*find_ulvrax_database());
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->sessions, 2);
  EXPECT_EQ(summary->relations, 1);
}

}  // namespace ulvrax_test
}  // namespace velto::transfer
