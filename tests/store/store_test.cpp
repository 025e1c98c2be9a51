/*
 * Opens real databases in temporary directories and checks how a store is opened, how long it
 * waits for locks, and how its transactions end. Most tests open through search::open_store, then
 * borrow the single connection with use() or begin_write(). Only one borrower may exist at a time,
 * which is why many blocks are scoped and why helpers that take a Store must be called while
 * nothing else holds its connection. A second connection on the same file plays the part of
 * another process.
 */
#include "store/store.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <stdexcept>
#include <thread>

#include "search/store_open.hpp"
#include "store/rows.hpp"
#include "support/speed_switches.hpp"
#include "support/temp_dir.hpp"
#include "support/timing.hpp"

namespace velto::store {
namespace store_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

StoreOptions options_for(const fs::path& path) {
  StoreOptions o;
  o.database_path = path;
  return o;
}

Store open_ok(StoreOptions options) {
  auto s = search::open_store(std::move(options));
  // Thrown so that the test fails here rather than touching a store that is not there.
  if (!s) throw std::runtime_error("open_store failed: " + s.error().debug());
  return std::move(*s);
}

// A second connection on the same file, as another process would hold it.
Db other_connection(const fs::path& path) {
  auto db = Db::open(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_TRUE(db);
  return std::move(*db);
}

// Borrows the connection itself, so the caller must not hold a use or an open write transaction. A
// failed read gives -1, which no expected timeout equals.
std::int64_t busy_timeout_of(Store& store) {
  auto use = store.use();
  auto ms = read_busy_timeout(use.db());
  EXPECT_TRUE(ms);
  return ms.value_or(-1);
}

// For callers that already hold the connection; text_of is the form for those that do not.
std::string text_of_db(Db& db, std::string_view sql) {
  auto v = query_required_row(db, sql, {}, [](const Row& r) { return r.text(0); });
  EXPECT_TRUE(v) << v.error().debug();
  return v.value_or("");
}

std::string text_of(Store& store, std::string_view sql) {
  auto use = store.use();
  return text_of_db(use.db(), sql);
}

std::int64_t count_of(Db& db, std::string_view sql) {
  auto v = query_required_row(db, sql, {}, [](const Row& r) { return r.integer(0); });
  EXPECT_TRUE(v) << v.error().debug();
  return v.value_or(-1);
}

TEST(OpenStore, RelativeAndUriPathsAreRefusedAndCreateNothing) {
  testing::TempDir dir;
  const fs::path before = fs::current_path();
  // Relative paths would resolve inside the empty temporary directory, so a file or directory
  // created by mistake shows up in the emptiness check below.
  fs::current_path(dir.path());
  for (const char* path : {"velto.db", "sub/velto.db", "file:velto.db"}) {
    auto s = search::open_store(options_for(path));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind(), StoreError::Kind::RelativeDatabasePath);
    EXPECT_EQ(s.error().message(), std::string("database path must be absolute: ") + path);
    EXPECT_EQ(s.error().code(), "invalid_database_path");
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));
  // The working directory is put back before the temporary directory is removed.
  fs::current_path(before);
}

TEST(OpenStore, CreatesMissingDirectoriesAndSetsTheConnectionPragmas) {
  testing::TempDir dir;
  const fs::path path = dir / "a/b/velto.db";
  Store store = open_ok(options_for(path));
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(text_of(store, "PRAGMA journal_mode"), "wal");
  // Taken only after text_of has returned, because that helper borrows the connection too; from
  // here on the checks go through this one use.
  auto use = store.use();
  EXPECT_EQ(count_of(use.db(), "PRAGMA foreign_keys"), 1);
  // In SQLite 1 means NORMAL: with a write-ahead log, it syncs at checkpoints rather than at each
  // commit.
  EXPECT_EQ(count_of(use.db(), "PRAGMA synchronous"), 1);
  EXPECT_EQ(store.data_dir(), dir.path() / "a/b");
  EXPECT_EQ(count_of(use.db(), "PRAGMA user_version"), 29);
  // Pages are read, never mapped: a connection that maps the file maps all of it again, and
  // faults its pages in again, on its first read after another process writes.
  EXPECT_EQ(count_of(use.db(), "PRAGMA mmap_size"), 0);
  // A negative cache_size is an amount in KiB, so -2000 allows about 2 MB whatever the page size.
  // The positive 24 further down is a number of pages.
  EXPECT_EQ(count_of(use.db(), "PRAGMA cache_size"), -2000);
  // A statement's undo journal stays in memory: a save's insert outgrows SQLite's 64 KiB, and the
  // rest went to a temporary file made and deleted on every save.
  const int temp_store = testing::switch_on("VELTO_TEMP_IN_MEMORY") ? 2 : 0;
  EXPECT_EQ(count_of(use.db(), "PRAGMA temp_store"), temp_store);

  // A short process's store reads into a small page cache, with every other pragma alike.
  StoreOptions unmapped = options_for(path);
  // The first store is still open here, so these settings are shown to belong to a connection and
  // not to the file.
  unmapped.cache_pages = 24;
  Store reader = open_ok(std::move(unmapped));
  EXPECT_EQ(text_of(reader, "PRAGMA journal_mode"), "wal");
  auto read_use = reader.use();
  EXPECT_EQ(count_of(read_use.db(), "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(count_of(read_use.db(), "PRAGMA synchronous"), 1);
  EXPECT_EQ(count_of(read_use.db(), "PRAGMA mmap_size"), 0);
  EXPECT_EQ(count_of(read_use.db(), "PRAGMA cache_size"), 24);
  EXPECT_EQ(count_of(read_use.db(), "PRAGMA temp_store"), temp_store);
}

// When another process shrinks the file (a vacuum folded in by its checkpoint) or grows it
// again, the store's next reads see exactly the new rows and never touch pages past the new end.
TEST(OpenStore, AStoreReadsRightAfterAnotherConnectionShrinksAndGrowsTheFile) {
  testing::TempDir dir;
  const fs::path path = dir / "velto.db";
  Store store = open_ok(options_for(path));
  // Folds the number of rows and their total length into one figure, so one comparison covers
  // both: 2000 rows of 4000 bytes give 200,000,000 + 8,000,000. The coalesce is there because
  // sum() over no rows is NULL.
  const std::string_view rows_sql = "SELECT count(*) * 100000 + coalesce(sum(length(x)), 0) FROM pad";
  {
    auto use = store.use();
    ASSERT_TRUE(
        use.db().exec("CREATE TABLE pad(x BLOB);"
                      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
                      "INSERT INTO pad SELECT randomblob(4000) FROM n;"
                      "PRAGMA wal_checkpoint(TRUNCATE);"));
    EXPECT_EQ(count_of(use.db(), rows_sql), 2000 * 100000 + 2000 * 4000);
  }
  const auto full_size = fs::file_size(path);
  Db other = other_connection(path);
  // In WAL mode the vacuumed pages go to the log first; the database file itself shrinks only when
  // the checkpoint copies them back and truncates it.
  ASSERT_TRUE(other.exec("DELETE FROM pad WHERE rowid > 10; VACUUM; PRAGMA wal_checkpoint(TRUNCATE);"));
  // Confirms that the file really lost more than three quarters of its size, without which the
  // reads below would prove little.
  ASSERT_LT(fs::file_size(path) * 4, full_size);
  {
    auto use = store.use();
    EXPECT_EQ(count_of(use.db(), rows_sql), 10 * 100000 + 10 * 4000);
    // quick_check walks the database's pages, so stale cached pages or references past the new end
    // would show here.
    EXPECT_EQ(text_of_db(use.db(), "PRAGMA quick_check"), "ok");
  }
  ASSERT_TRUE(
      other.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
                 "INSERT INTO pad SELECT zeroblob(3000) FROM n; PRAGMA wal_checkpoint(TRUNCATE);"));
  auto use = store.use();
  // 10 old rows of 4000 bytes and 1000 new ones of 3000: 101,000,000 + 40,000 + 3,000,000.
  EXPECT_EQ(count_of(use.db(), rows_sql), 1010 * 100000 + 10 * 4000 + 1000 * 3000);
}

// Keeps the permission bits and drops the file type that st_mode also carries.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// Sets the process umask while it lives.
class ScopedUmask {
 public:
  // umask() sets the new mask and returns the old one, which is the only thing needed to restore
  // it. The mask belongs to the whole process, so it affects other threads while this object
  // lives.
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }

 private:
  mode_t previous_;
};

// Memories hold code, decisions and sometimes secrets: what the store creates is the owner's
// alone, whatever the umask, and what it finds open to others' reading is made so too.
TEST(OpenStore, WhatTheStoreCreatesOrFindsOpenToOthersIsOwnerOnly) {
  // Under umask 022 a plain create would typically give 0644 and 0755, under 0 it would give 0666
  // and 0777. Getting 0600 and 0700 in both rounds shows that the modes do not depend on the mask.
  for (mode_t mask : {mode_t{022}, mode_t{0}}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    ScopedUmask umask(mask);
    testing::TempDir dir;
    // Not open to all above the store, which would refuse it.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const fs::path data = dir / "parent/data";
    const fs::path path = data / "velto.db";
    {
      // The store stays open during these checks, since SQLite normally deletes the WAL file when
      // the last connection closes.
      Store store = open_ok(options_for(path));
      EXPECT_EQ(mode_of(data), 0700u);
      EXPECT_EQ(mode_of(path), 0600u);
      EXPECT_EQ(mode_of(data / "velto.db-wal"), 0600u);
      EXPECT_EQ(mode_of(data / "velto.db.lock"), 0600u);
      // An old version brings a backup.
      auto use = store.use();
      // Setting the version back makes the next open treat the file as one to upgrade, and the
      // backup it writes is named after this number: "velto.db.pre-schema-26".
      ASSERT_TRUE(use.db().exec("PRAGMA user_version = 26"));
    }
    // The modes are loosened while the store is closed, so it is the second open that has to
    // tighten them.
    ASSERT_EQ(::chmod(data.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    Store again = open_ok(options_for(path));
    EXPECT_EQ(mode_of(data / "velto.db.pre-schema-26"), 0600u);
    EXPECT_EQ(mode_of(data), 0700u);
    EXPECT_EQ(mode_of(path), 0600u);
  }
}

TEST(OpenStore, OpeningACurrentStoreAgainChangesNothing) {
  testing::TempDir dir;
  const fs::path path = dir / "velto.db";
  // The inner ORDER BY gives the text a fixed order. SQLite stores NULL as the sql of its
  // automatic indexes; without ifnull the joined text would be NULL too, and group_concat would
  // skip those entries.
  const char* schema_sql =
      "SELECT group_concat(type || ':' || name || ':' || ifnull(sql, ''), char(10)) FROM "
      "(SELECT * FROM sqlite_master ORDER BY type, name)";
  std::string first;
  {
    Store store = open_ok(options_for(path));
    first = text_of(store, schema_sql);
  }
  Store again = open_ok(options_for(path));
  EXPECT_EQ(text_of(again, schema_sql), first);
  auto use = again.use();
  EXPECT_EQ(count_of(use.db(), "PRAGMA user_version"), 29);
  // The four are velto.db, its -wal and -shm files, and velto.db.lock; a fifth entry would mean
  // that the open took a backup.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), std::ptrdiff_t{4})
      << "the database with its WAL files and its upgrade lock, and no backup";
}

TEST(OpenStore, TheNamedSingleRowQueriesRunOnTheRealSchema) {
  testing::TempDir dir;
  Store store = open_ok(options_for(dir / "velto.db"));
  {
    // The transaction lives in a block of its own because it holds the store's connection, which
    // is borrowed again right after.
    auto tx = begin_write(store);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(execute(tx->db(), "INSERT INTO sessions(id, project, directory) VALUES ('s1', ' Velto ', '/w')"));
    // The first memory has a NULL sync_id, which is read back below as empty text. Both share
    // topic key 'k' in one project, and that makes the single collision counted at the end.
    ASSERT_TRUE(execute(tx->db(),
                        "INSERT INTO observations(sync_id, session_id, type, title, content, project, topic_key) "
                        "VALUES (NULL, 's1', 'decision', 'T', 'C', 'velto', 'k'), ('obs-b', 's1', 'decision', 'U', "
                        "'D', 'velto', 'k')"));
    ASSERT_TRUE(
        execute(tx->db(),
                "INSERT INTO memory_relations(sync_id, source_id, target_id, updated_at) VALUES "
                "('r1', 'obs-a', 'obs-b', '2026-01-01 00:00:00'), ('r2', 'obs-b', 'obs-a', '2026-01-02 00:00:00')"));
    ASSERT_TRUE(commit_transaction(std::move(*tx)));
  }
  auto use = store.use();
  Db& db = use.db();
  auto source = load_revision_source(db, 1);
  ASSERT_TRUE(source && *source) << (source ? "no row" : source.error().debug());
  EXPECT_EQ((*source)->sync_id, "");
  EXPECT_EQ((*source)->revision_count, 1);
  // r2 joins the same two memories as r1 in the opposite direction, so the search must ignore
  // direction and leave out r1 itself. Its time, 2 January, lies before the 3 January passed in,
  // hence updated_before is true.
  auto newer = newer_relation_exists(db, "r1", "obs-a", "obs-b", "2026-01-03 00:00:00");
  ASSERT_TRUE(newer && *newer);
  EXPECT_EQ((*newer)->sync_id, "r2");
  EXPECT_TRUE((*newer)->updated_before);
  auto unused = project_name_unused(db, "velto");
  ASSERT_TRUE(unused);
  // The name is in use, as both memories belong to project 'velto'.
  EXPECT_FALSE(*unused);
  auto collisions = count_topic_key_collisions(db, "velto");
  ASSERT_TRUE(collisions);
  EXPECT_EQ(*collisions, 1);
  auto busy = read_busy_timeout(db);
  ASSERT_TRUE(busy);
  EXPECT_EQ(*busy, 5000);
}

TEST(OpenStore, DefaultOptions) {
  StoreOptions o;
  EXPECT_EQ(o.busy_timeout, 5s);
  EXPECT_EQ(o.duplicate_window, 900s);
  EXPECT_EQ(o.max_text_bytes, 50000u);
  EXPECT_EQ(o.review_page_size, 20u);
  EXPECT_EQ(o.max_search_results, 20u);
  EXPECT_FALSE(o.fixed_deadline);
  EXPECT_FALSE(o.language);

  const char* saved = std::getenv("VELTO_MODEL_DIR");
  ::setenv("VELTO_MODEL_DIR", "", 1);
  // The variable is read when a StoreOptions is constructed, not once per process, so each new
  // object sees the latest value. An empty value counts as no directory.
  EXPECT_FALSE(StoreOptions{}.model_dir);
  ::setenv("VELTO_MODEL_DIR", "/models/velto", 1);
  EXPECT_EQ(StoreOptions{}.model_dir, fs::path("/models/velto"));
  if (saved)
    ::setenv("VELTO_MODEL_DIR", saved, 1);
  else
    ::unsetenv("VELTO_MODEL_DIR");
}

TEST(OpenStore, OutOfRangeOptionsAreRefusedBeforeAnythingIsCreated) {
  testing::TempDir dir;
  StoreOptions too_long = options_for(dir / "d/velto.db");
  // 25 days are 2,160,000,000 ms, just over the 2,147,483,647 that a 32-bit int holds, and SQLite
  // takes its busy timeout as an int.
  too_long.busy_timeout = std::chrono::hours(24 * 25);
  StoreOptions negative = options_for(dir / "d/velto.db");
  negative.busy_timeout = -1ms;
  StoreOptions no_results = options_for(dir / "d/velto.db");
  no_results.max_search_results = 0;
  for (StoreOptions* o : {&too_long, &negative, &no_results}) {
    auto s = search::open_store(*o);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().code(), "invalid_params");
  }
  // Without the SQL functions the schema's triggers could not run.
  auto bare = open_store(options_for(dir / "d/velto.db"));
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().code(), "invalid_params");
  // Not even the directory "d" may exist, so the options have to be checked before any directory
  // is made.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(OpenStore, AfterTheOpenTheFullBusyTimeoutIsInForce) {
  testing::TempDir dir;
  Store store = open_ok(options_for(dir / "velto.db"));
  EXPECT_EQ(busy_timeout_of(store), 5000);
  // Without fixed_deadline the store keeps no deadline: the timeout is a length of time that
  // starts afresh with each wait.
  EXPECT_FALSE(store.deadline());
}

TEST(OpenStore, StemLanguageComesFromTheOptionThenTheSettingsFile) {
  testing::TempDir dir;
  auto write_settings = [&](const std::string& text) {
    std::ofstream out(dir / "settings.json");
    out << text;
  };
  struct Case {
    std::optional<std::string> settings;
    std::optional<settings::Language> option;
    settings::Language expected;
    bool defaulted;
  };
  // The option wins over the file: a file naming Spanish with the option Fr gives French. An
  // unknown name, a missing key, unreadable JSON or no file at all falls back to English and sets
  // the defaulted flag, which tells that case from a deliberate choice.
  const Case cases[] = {
      {"{\"language\": \"espa\xC3\xB1ol\"}", std::nullopt, settings::Language::Es, false},
      {"{\"language\": \"espa\xC3\xB1ol\"}", settings::Language::Fr, settings::Language::Fr, false},
      {"{\"language\": \"klingon\"}", std::nullopt, settings::Language::En, true},
      {"{\"semantic_search\": true}", std::nullopt, settings::Language::En, true},
      {"not json", std::nullopt, settings::Language::En, true},
      {std::nullopt, std::nullopt, settings::Language::En, true},
  };
  for (const Case& c : cases) {
    // The cases share one directory and one database, so a settings file left by the previous case
    // would decide the next one. Removing a file that does not exist is no error.
    fs::remove(dir / "settings.json");
    if (c.settings) write_settings(*c.settings);
    StoreOptions o = options_for(dir / "velto.db");
    o.language = c.option;
    Store store = open_ok(std::move(o));
    EXPECT_EQ(store.stem_language(), c.expected) << c.settings.value_or("(no file)");
    EXPECT_EQ(store.stem_language_defaulted(), c.defaulted) << c.settings.value_or("(no file)");
  }
}

TEST(OpenStore, FixedDeadlineIsTakenBeforeTheConnectionOpens) {
  testing::TempDir dir;
  StoreOptions o = options_for(dir / "velto.db");
  o.fixed_deadline = true;
  // Long enough that a slow open on a loaded machine still leaves some of it.
  o.busy_timeout = 60s;
  const auto before = Clock::now();
  Store store = open_ok(std::move(o));
  const auto after = Clock::now();
  ASSERT_TRUE(store.deadline());
  // The deadline is some moment during the open plus 60 s, so the clock readings on either side of
  // the call bound it.
  EXPECT_GE(*store.deadline(), before + 60s);
  EXPECT_LE(*store.deadline(), after + 60s);
  EXPECT_EQ(busy_deadline(store), *store.deadline());
  // A fixed deadline is one point in time, so asking twice gives the same answer; without one,
  // each call counts from the present.
  EXPECT_EQ(busy_deadline(store), busy_deadline(store));
  // The connection's timeout is what remains until the deadline, hence above zero but no more than
  // the full 60,000 ms.
  const std::int64_t left = busy_timeout_of(store);
  EXPECT_GT(left, 0);
  EXPECT_LE(left, 60000);
}

TEST(OpenStore, BusyDeadlineWithoutAFixedDeadlineMovesWithTheClock) {
  testing::TempDir dir;
  Store store = open_ok(options_for(dir / "velto.db"));
  const auto before = Clock::now();
  const auto first = busy_deadline(store);
  // Lets the clock advance, so that the two deadlines cannot be equal.
  std::this_thread::sleep_for(2ms);
  const auto second = busy_deadline(store);
  EXPECT_GT(second, first);
  EXPECT_GE(first, before + 5s);
}

// A file in rollback-journal mode whose other connection holds an exclusive lock blocks
// even the connection pragmas, so the open has to retry.
Db lock_exclusively(const fs::path& path) {
  // The change to DELETE mode matters: with a write-ahead log, an exclusive transaction would
  // still let others read. The caller must keep the returned connection alive, because closing it
  // rolls the transaction back and frees the lock.
  Db other = other_connection(path);
  EXPECT_TRUE(other.exec("PRAGMA journal_mode = DELETE; CREATE TABLE IF NOT EXISTS t(x);"));
  EXPECT_TRUE(other.exec("BEGIN EXCLUSIVE; INSERT INTO t VALUES (1);"));
  return other;
}

TEST(OpenStore, AHeldLockPastTheBudgetGivesStoreBusyNotAHang) {
  testing::TempDir dir;
  const fs::path path = dir / "velto.db";
  Db other = lock_exclusively(path);
  StoreOptions o = options_for(path);
  constexpr auto kBudget = 2s;
  o.busy_timeout = kBudget;
  const auto start = Clock::now();
  auto s = search::open_store(std::move(o));
  const auto took = Clock::now() - start;
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code(), "store_busy");
  // The open must use its whole budget before it gives up, as the lock could still be released at
  // any moment until then.
  EXPECT_GE(took, kBudget);
  // One budget for the whole open, not one for each step it retries.
  EXPECT_LT(took, testing::halfway(0s, kBudget, 2 * kBudget));
}

TEST(OpenStore, ALockReleasedWithinTheBudgetIsRetriedAndTheFullTimeoutRestored) {
  for (bool fixed : {false, true}) {
    testing::TempDir dir;
    const fs::path path = dir / "velto.db";
    Db other = lock_exclusively(path);
    // The lock goes a set time after the moment just before the open, however late the release
    // thread runs; a fixed deadline then keeps the budget less that time, and the bound sits
    // halfway between that and the whole budget a fault would keep.
    constexpr auto kHeld = 2s;
    // Carries the starting moment to the release thread. The thread can be created early, yet the
    // two seconds count from just before the open and not from when the thread happened to start.
    std::promise<Clock::time_point> opening;
    // The lambda is mutable because get() changes the future it owns. After this point only the
    // thread touches the other connection, until it is joined.
    std::thread release([&, at = opening.get_future()]() mutable {
      std::this_thread::sleep_until(at.get() + kHeld);
      EXPECT_TRUE(other.exec("COMMIT"));
    });
    StoreOptions o = options_for(path);
    // Far more than the lock is held however late the release runs.
    constexpr auto kBudget = 60s;
    o.busy_timeout = kBudget;
    o.fixed_deadline = fixed;
    // Short pauses between attempts let the open notice the released lock within milliseconds.
    o.open_retry_first_pause = 1ms;
    o.open_retry_max_pause = 5ms;
    opening.set_value(Clock::now());
    auto s = search::open_store(std::move(o));
    // Joined before the assertion: a failed ASSERT returns from the test, and destroying a thread
    // that is still joinable ends the program.
    release.join();
    ASSERT_TRUE(s) << s.error().debug();
    const std::int64_t ms = busy_timeout_of(*s);
    if (fixed) {
      // The lock alone uses up 2 s of the 60 s, so at most 58,000 ms can be left. The bound is
      // 59,000, halfway to the 60,000 that a timeout reset to the full budget would show.
      EXPECT_LE(ms, std::chrono::milliseconds(kBudget - kHeld / 2).count())
          << "a fixed deadline keeps only what is left";
    } else {
      EXPECT_EQ(ms, std::chrono::milliseconds(kBudget).count());
    }
  }
}

TEST(WriteTransaction, ASecondConnectionHoldingTheLockGivesStoreBusyAfterTheTimeout) {
  testing::TempDir dir;
  const fs::path path = dir / "velto.db";
  StoreOptions o = options_for(path);
  constexpr auto kBusy = 2s;
  o.busy_timeout = kBusy;
  Store store = open_ok(std::move(o));
  Db other = other_connection(path);
  // BEGIN IMMEDIATE takes the write lock at once, without waiting for a first write, so the
  // store's own begin has to wait for it.
  ASSERT_TRUE(other.exec("BEGIN IMMEDIATE"));

  const auto start = Clock::now();
  auto tx = begin_write(store);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(tx);
  EXPECT_TRUE(is_store_busy(tx.error()));
  EXPECT_EQ(tx.error().code(), "store_busy");
  // SQLite's busy handler sleeps in steps and may give up a step early.
  EXPECT_GE(took, kBusy - 100ms);
  EXPECT_LT(took, testing::halfway(0s, kBusy, 2 * kBusy));

  ASSERT_TRUE(other.exec("ROLLBACK"));
  // The failed attempt must have given the connection back, or this second begin_write would count
  // as a nested use.
  auto again = begin_write(store);
  ASSERT_TRUE(again);
  EXPECT_TRUE(commit_transaction(std::move(*again)));
  EXPECT_EQ(busy_timeout_of(store), 2000) << "begin_write leaves the timeout of a store without a deadline alone";
}

TEST(WriteTransaction, APassedFixedDeadlineFailsAtOnceWhileAnotherWriterHoldsTheLock) {
  testing::TempDir dir;
  const fs::path path = dir / "velto.db";
  StoreOptions o = options_for(path);
  constexpr auto kBusy = 1s;
  o.busy_timeout = kBusy;
  o.fixed_deadline = true;
  Store store = open_ok(std::move(o));
  // Waits until the deadline has surely passed; the lock is taken only afterwards, so that the
  // begin below starts with no time left.
  std::this_thread::sleep_until(*store.deadline() + 10ms);

  Db other = other_connection(path);
  ASSERT_TRUE(other.exec("BEGIN IMMEDIATE"));
  const auto start = Clock::now();
  auto tx = begin_write(store);
  // Not another whole busy timeout.
  EXPECT_LT(Clock::now() - start, testing::halfway(0s, 0s, kBusy));
  ASSERT_FALSE(tx);
  EXPECT_EQ(tx.error().code(), "store_busy");
  // A deadline in the past becomes a timeout of 0, not a negative number, and SQLite then reports
  // a busy lock without waiting.
  EXPECT_EQ(busy_timeout_of(store), 0);

  ASSERT_TRUE(other.exec("ROLLBACK"));
  // A passed deadline rules out waiting, not writing: with the lock free, the transaction begins
  // and commits.
  auto free = begin_write(store);
  ASSERT_TRUE(free);
  EXPECT_TRUE(commit_transaction(std::move(*free)));
}

// Gives the tests two tables that can fail at different moments. The UNIQUE column makes a single
// statement fail inside a transaction, while the deferred foreign key is checked only at COMMIT
// and so makes the commit itself fail.
class WriteTransactionData : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = search::open_store(options_for(dir_ / "velto.db"));
    ASSERT_TRUE(store_);
    auto use = store_->use();
    ASSERT_TRUE(use.db().exec(
        "CREATE TABLE parent(id INTEGER PRIMARY KEY);"
        "CREATE TABLE child(id INTEGER PRIMARY KEY, parent_id INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY "
        "DEFERRED, v TEXT UNIQUE);"));
  }
  // Borrows the connection for one query, so it can be called only once a transaction or use of
  // the same store has ended.
  std::int64_t children() {
    auto use = store_->use();
    return count_of(use.db(), "SELECT COUNT(*) FROM child");
  }
  // Declared before the store, so the store closes before its directory is removed.
  testing::TempDir dir_;
  // Starts out holding an error, as there is no store until SetUp opens one.
  std::expected<Store, StoreError> store_ = std::unexpected(StoreError::database("not opened"));
};

TEST_F(WriteTransactionData, AnOperationFailingAfterTwoStatementsLeavesNeither) {
  {
    auto tx = begin_write(*store_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(execute(tx->db(), "INSERT INTO child(v) VALUES ('a')"));
    ASSERT_TRUE(execute(tx->db(), "INSERT INTO child(v) VALUES ('b')"));
    // The duplicate 'a' undoes only its own statement; the transaction stays open with the first
    // two rows in it. They disappear when tx goes out of scope without a commit.
    auto third = execute(tx->db(), "INSERT INTO child(v) VALUES ('a')");
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error().code(), "store_error");
  }
  EXPECT_EQ(children(), 0);
  auto use = store_->use();
  EXPECT_FALSE(use.db().in_transaction());
}

TEST_F(WriteTransactionData, AFailedCommitRollsBackAndReportsTheCommitError) {
  auto tx = begin_write(*store_);
  ASSERT_TRUE(tx);
  // Parent 42 does not exist, yet the insert succeeds because the key is deferred to the commit.
  ASSERT_TRUE(execute(tx->db(), "INSERT INTO child(parent_id, v) VALUES (42, 'orphan')"));
  // SQLite leaves the transaction open when a deferred key makes COMMIT fail, so
  // commit_transaction has to roll back explicitly, or the orphan would stay pending on the
  // connection.
  auto committed = commit_transaction(std::move(*tx));
  ASSERT_FALSE(committed);
  // The caller must get the error of the COMMIT, not the outcome of the rollback that follows it.
  EXPECT_NE(committed.error().message().find("FOREIGN KEY"), std::string::npos) << committed.error().message();
  EXPECT_EQ(children(), 0);
  auto use = store_->use();
  EXPECT_FALSE(use.db().in_transaction());
}

TEST_F(WriteTransactionData, ACommittedTransactionKeepsItsRows) {
  auto tx = begin_write(*store_);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(execute(tx->db(), "INSERT INTO child(v) VALUES (?1)", {"kept"}));
  ASSERT_TRUE(commit_transaction(std::move(*tx)));
  EXPECT_EQ(children(), 1);
}

TEST_F(WriteTransactionData, AnEndedTransactionIsNotRolledBackTwice) {
  {
    auto tx = begin_write(*store_);
    ASSERT_TRUE(tx);
    // Ends the transaction behind the back of tx. The next insert then commits by itself, and the
    // destructor must notice that nothing is open any more.
    ASSERT_TRUE(tx->db().exec("ROLLBACK"));
    ASSERT_TRUE(tx->db().exec("INSERT INTO child(v) VALUES ('outside')"));
  }
  EXPECT_EQ(children(), 1);
}

TEST_F(WriteTransactionData, AReadSnapshotSeesOneStateAndEndsOnlyTheTransactionItBegan) {
  Db other = other_connection(dir_ / "velto.db");
  {
    const ReadSnapshot snapshot(*store_);
    // This first read fixes the state the snapshot sees. It also shows that a snapshot does not
    // keep the connection borrowed, since children() can take it meanwhile.
    EXPECT_EQ(children(), 0);
    // Succeeds while the snapshot is open, because in WAL mode a reader does not block a writer.
    ASSERT_TRUE(other.exec("INSERT INTO child(v) VALUES ('committed meanwhile')"));
    EXPECT_EQ(children(), 0) << "a commit after the snapshot's first read is not seen";
  }
  EXPECT_EQ(children(), 1);
  {
    auto use = store_->use();
    EXPECT_FALSE(use.db().in_transaction());
  }

  // Inside a transaction already: the snapshot neither begins nor ends one.
  {
    auto use = store_->use();
    // The block ends the use but not the transaction: giving the connection back leaves an open
    // BEGIN in place for the next borrower.
    ASSERT_TRUE(use.db().exec("BEGIN; INSERT INTO child(v) VALUES ('pending')"));
  }
  { const ReadSnapshot snapshot(*store_); }
  auto use = store_->use();
  EXPECT_TRUE(use.db().in_transaction());
  ASSERT_TRUE(use.db().exec("ROLLBACK"));
  // Only the row committed by the other connection is left; 'pending' went with the rollback,
  // which it could not have done had the snapshot committed.
  EXPECT_EQ(count_of(use.db(), "SELECT COUNT(*) FROM child"), 1);
}

using StoreDeathTest = WriteTransactionData;

TEST_F(StoreDeathTest, ANestedUseOfTheConnectionStopsTheProgram) {
  // In this style the child process runs the test binary afresh instead of continuing from a fork,
  // which is the sounder choice when threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto first = store_->use();
        auto second = store_->use();
      },
      "used again");
  // A write transaction holds the connection for as long as it lives, so a use() beside it counts
  // as nested, just as a second use() does.
  EXPECT_DEATH(
      {
        auto tx = begin_write(*store_);
        auto inner = store_->use();
      },
      "used again");
}

// Rounding down keeps a wait from running past its deadline: 2 s and 700,999,999 ns become 2700
// ms, and 999,999 ns become 0. Negative durations, such as the time left after a deadline, also
// become 0.
TEST(BusyTimeoutMs, WholeMillisecondsRoundedDown) {
  EXPECT_EQ(busy_timeout_ms(2700ms), 2700);
  EXPECT_EQ(busy_timeout_ms(std::chrono::nanoseconds(999'999)), 0);
  EXPECT_EQ(busy_timeout_ms(std::chrono::seconds(2) + std::chrono::nanoseconds(700'999'999)), 2700);
  EXPECT_EQ(busy_timeout_ms(-5ms), 0);
}

}  // namespace store_test
}  // namespace velto::store
