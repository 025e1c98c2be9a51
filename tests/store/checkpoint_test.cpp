// Keeping the write-ahead log short beside other connections: a long log emptied once the reader
// of an older snapshot has gone, a checkpoint that gives way to writers and readers within its own
// short wait, and a log a writer starts again cut back to the journal size limit.
#include "store/checkpoint.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "search/store_open.hpp"
#include "store/rows.hpp"
#include "support/temp_store.hpp"

namespace velto::store {
namespace checkpoint_test {

using testing::TempStore;

constexpr std::uintmax_t kSmallLog = 1024 * 1024;
constexpr int kBallastRow = 64 * 1024;
// Longer than any test may run: a wait this long that was not cut short hangs the test.
constexpr int kHourMs = 3600 * 1000;

// A connection of another process's kind, on the same file.
Db connect(const std::filesystem::path& path, int busy_ms) {
  auto db = Db::open(path.string(), SQLITE_OPEN_READWRITE);
  EXPECT_TRUE(db) << db.error().message;
  EXPECT_TRUE(db->set_busy_timeout_ms(busy_ms));
  return std::move(*db);
}

void run(Db& db, const std::string& sql) {
  auto done = db.exec(sql);
  ASSERT_TRUE(done) << sql << ": " << done.error().message;
}

std::int64_t integer(Db& db, std::string_view sql) {
  auto value = query_required_row(db, sql, {}, [](const Row& r) { return r.integer(0); });
  EXPECT_TRUE(value) << sql << ": " << value.error().debug();
  return value.value_or(-1);
}

// Rows of ballast in transactions of four rows, on a connection that never checkpoints itself,
// until the log has passed `bytes`; the rows written.
int grow_log(Db& writer, const std::filesystem::path& path, std::uintmax_t bytes) {
  run(writer, "PRAGMA wal_autocheckpoint = 0; CREATE TABLE IF NOT EXISTS ballast(b BLOB)");
  int rows = 0;
  while (log_file_size(path) <= bytes) {
    run(writer, "BEGIN IMMEDIATE; INSERT INTO ballast SELECT randomblob(" + std::to_string(kBallastRow) +
                    ") FROM (SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3 UNION ALL SELECT 4); COMMIT");
    rows += 4;
  }
  return rows;
}

// A reader that has begun reading and keeps its snapshot until it commits.
void pin_snapshot(Db& reader) { run(reader, "BEGIN; SELECT count(*) FROM observations"); }

class Checkpoint : public ::testing::Test {
 protected:
  std::filesystem::path path() const { return keeper_store.dir() / "velto.db"; }
  std::expected<LogKeeper::Tick, StoreError> tick(std::uintmax_t empty_above = kSmallLog) {
    LogKeeper keeper(path(), empty_above);
    auto use = keeper_store.store().use();
    return keeper.tick(use.db(), LogKeeper::Clock::now());
  }

  TempStore keeper_store;  // the keeper's own connection
};

// Each truncation the reader keeps from finishing lets the next wait twice as long, up to the most;
// the tries are spaced until the log is urgent.
TEST_F(Checkpoint, ALongLogIsEmptiedOnceTheReaderOfAnOlderSnapshotHasGone) {
  Db reader = connect(path(), 0);
  pin_snapshot(reader);
  Db writer = connect(path(), 5000);
  const int rows = grow_log(writer, path(), 2 * kSmallLog);

  LogKeeper keeper(path(), kSmallLog, std::chrono::milliseconds(5), std::chrono::milliseconds(20), 4 * kSmallLog);
  auto use = keeper_store.store().use();
  LogKeeper::Clock::time_point at{};
  const auto spacing = LogKeeper::kTruncationSpacing;
  std::vector<std::int64_t> waits;
  for (int i = 0; i < 4; ++i) {
    auto held = keeper.tick(use.db(), at += spacing);
    ASSERT_TRUE(held) << held.error().debug();
    EXPECT_TRUE(held->folded);
    EXPECT_TRUE(held->busy);
    EXPECT_FALSE(held->emptied);
    waits.push_back(held->waited.count());
  }
  EXPECT_EQ(waits, (std::vector<std::int64_t>{5, 10, 20, 20}));
  EXPECT_GT(log_file_size(path()), 2 * kSmallLog);
  EXPECT_EQ(integer(reader, "SELECT count(*) FROM sqlite_master WHERE name = 'ballast'"), 0);  // its snapshot

  // Within the spacing of the last try only the passive checkpoint runs, until the log is urgent.
  auto soon = keeper.tick(use.db(), at + spacing / 2);
  ASSERT_TRUE(soon) << soon.error().debug();
  EXPECT_TRUE(soon->folded);
  EXPECT_EQ(soon->waited.count(), 0);
  const int more = grow_log(writer, path(), 4 * kSmallLog);
  auto urgent = keeper.tick(use.db(), at + spacing / 2);
  ASSERT_TRUE(urgent) << urgent.error().debug();
  EXPECT_EQ(urgent->waited.count(), 20);
  EXPECT_FALSE(urgent->emptied);

  run(reader, "COMMIT");
  auto freed = keeper.tick(use.db(), at += spacing);
  ASSERT_TRUE(freed) << freed.error().debug();
  EXPECT_TRUE(freed->emptied);
  EXPECT_FALSE(freed->busy);
  EXPECT_EQ(freed->waited.count(), 20);
  EXPECT_EQ(log_file_size(path()), 0u);
  EXPECT_EQ(integer(reader, "SELECT count(*) FROM ballast"), rows + more);
  run(writer, "INSERT INTO ballast VALUES (x'00')");
  EXPECT_EQ(integer(reader, "SELECT count(*) FROM ballast"), rows + more + 1);
  auto checked = query_required_row(reader, "PRAGMA integrity_check", {}, [](const Row& r) { return r.text(0); });
  ASSERT_TRUE(checked);
  EXPECT_EQ(*checked, "ok");

  // Emptied, the next long log starts from the first wait again.
  pin_snapshot(reader);
  grow_log(writer, path(), 2 * kSmallLog);
  auto again = keeper.tick(use.db(), at += spacing);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->waited.count(), 5);
  run(reader, "COMMIT");
}

// The keeper's connection waits an hour for a busy lock: only the checkpoint's own short wait lets
// these ticks end while the writer or the reader holds on.
TEST_F(Checkpoint, GivesWayToAWriterAndAReaderWithinItsOwnWait) {
  {
    auto use = keeper_store.store().use();
    ASSERT_TRUE(use.db().set_busy_timeout_ms(kHourMs));
  }
  Db writer = connect(path(), kHourMs);
  grow_log(writer, path(), 2 * kSmallLog);
  const std::uintmax_t long_log = log_file_size(path());

  run(writer, "BEGIN IMMEDIATE; INSERT INTO ballast VALUES (x'01')");
  auto behind_writer = tick();
  ASSERT_TRUE(behind_writer) << behind_writer.error().debug();
  EXPECT_TRUE(behind_writer->busy);
  EXPECT_FALSE(behind_writer->emptied);
  run(writer, "COMMIT");

  Db reader = connect(path(), 0);
  pin_snapshot(reader);
  run(writer, "INSERT INTO ballast VALUES (x'02')");
  auto behind_reader = tick();
  ASSERT_TRUE(behind_reader) << behind_reader.error().debug();
  EXPECT_TRUE(behind_reader->busy);
  EXPECT_FALSE(behind_reader->emptied);
  EXPECT_GE(log_file_size(path()), long_log);

  // It keeps no lock after giving up: a writer that does not wait at all gets in at once.
  Db impatient = connect(path(), 0);
  run(impatient, "BEGIN IMMEDIATE; INSERT INTO ballast VALUES (x'03'); COMMIT");
  auto use = keeper_store.store().use();
  EXPECT_EQ(read_busy_timeout(use.db()).value_or(-1), kHourMs);
}

// Readers and a writer at work while the keeper ticks without pause, trying to empty the log at
// every tick: every write commits within its wait (a minute, hundreds of times the checkpoint's),
// and the store stays whole.
TEST_F(Checkpoint, WritersAndReadersCarryOnWhileTheKeeperTicks) {
  constexpr int kWrites = 300;
  std::atomic<bool> done{false};
  std::mutex failed;
  std::vector<std::string> failures;
  auto fail = [&](std::string what) {
    std::lock_guard lock(failed);
    failures.push_back(std::move(what));
  };
  std::thread keeper([&] {
    LogKeeper keeper(path(), 64 * 1024);
    LogKeeper::Clock::time_point at{};
    while (!done.load()) {
      auto use = keeper_store.store().use();
      if (auto ticked = keeper.tick(use.db(), at += LogKeeper::kTruncationSpacing); !ticked)
        fail("keeper: " + ticked.error().debug());
    }
  });
  std::thread reader([&] {
    Db db = connect(path(), 60000);
    while (!done.load()) {
      if (auto read = db.exec("BEGIN; SELECT count(*) FROM observations; SELECT count(*) FROM sqlite_master; COMMIT");
          !read) {
        fail("reader: " + read.error().message);
        if (db.in_transaction()) (void)db.exec("ROLLBACK");
      }
    }
  });
  Db writer = connect(path(), 60000);
  run(writer, "CREATE TABLE ballast(b BLOB)");
  for (int i = 0; i < kWrites; ++i) {
    if (auto wrote = writer.exec("INSERT INTO ballast SELECT randomblob(8192)"); !wrote)
      fail("writer: " + wrote.error().message);
  }
  done = true;
  keeper.join();
  reader.join();
  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_EQ(integer(writer, "SELECT count(*) FROM ballast"), kWrites);
  auto checked = query_required_row(writer, "PRAGMA integrity_check", {}, [](const Row& r) { return r.text(0); });
  ASSERT_TRUE(checked);
  EXPECT_EQ(*checked, "ok");
}

// Rows of ballast written in one transaction: some 17 frames a row.
void write_ballast(Db& writer, int rows) {
  run(writer, "CREATE TABLE IF NOT EXISTS ballast(b BLOB)");
  run(writer, "BEGIN IMMEDIATE");
  for (int i = 0; i < rows; ++i)
    run(writer, "INSERT INTO ballast VALUES (randomblob(" + std::to_string(kBallastRow) + "))");
  run(writer, "COMMIT");
}

// The database file holds what was folded into it; the ballast takes megabytes there.
std::uintmax_t database_size(const std::filesystem::path& path) { return std::filesystem::file_size(path); }
constexpr std::uintmax_t kBallastFolded = 4 * 1024 * 1024;

// SQLite folds the log from inside the commit that finds it past 1,000 frames; a server's commits
// leave that to its keeper while the count runs, up to the bound of a keeper that stopped, and fold
// by themselves again once it has ended.
TEST(LogGrowth, TakesTheCommitsCheckpointsOverUntilItEnds) {
  TempStore store;
  const auto path = store.dir() / "velto.db";
  Db writer = connect(path, 60000);
  const std::uintmax_t empty = database_size(path);
  {
    LogGrowth growth(writer);
    write_ballast(writer, 80);  // some 1,400 frames
    EXPECT_LT(database_size(path), empty + kBallastFolded);
    const std::int64_t taken = growth.take();
    EXPECT_GT(taken, 1000);
    EXPECT_EQ(growth.take(), 0);
    write_ballast(writer, 2);
    const std::int64_t more = growth.take();
    EXPECT_GT(more, 20);
    EXPECT_LT(more, 60);
  }
  // A commit past the threshold folds again, as SQLite's own hook does.
  write_ballast(writer, 1);
  EXPECT_GT(database_size(path), empty + kBallastFolded);

  TempStore bounded;
  const auto bounded_path = bounded.dir() / "velto.db";
  Db second = connect(bounded_path, 60000);
  const std::uintmax_t bounded_empty = database_size(bounded_path);
  LogGrowth growth(second, 500);
  write_ballast(second, 80);
  EXPECT_GT(database_size(bounded_path), bounded_empty + kBallastFolded);
  EXPECT_EQ(growth.take(), 0);
}

// With its server's count the keeper folds a short log once the server has committed 1,000
// frames, or a second after its last fold; a long one at every tick.
TEST_F(Checkpoint, FoldsAShortLogByTheServersCommitsOrASecondAfterTheLastFold) {
  Db writer = connect(path(), 60000);
  auto growth = std::make_shared<LogGrowth>(writer);
  LogKeeper keeper(path());
  keeper.count_with(growth);
  auto tick = [&](std::chrono::milliseconds at) {
    auto use = keeper_store.store().use();
    auto ticked = keeper.tick(use.db(), LogKeeper::Clock::time_point(at));
    EXPECT_TRUE(ticked) << ticked.error().debug();
    return ticked.value_or(LogKeeper::Tick{}).folded;
  };
  using std::chrono::milliseconds;
  write_ballast(writer, 2);
  EXPECT_TRUE(tick(milliseconds(0)));  // the first tick folds whatever is there
  write_ballast(writer, 10);           // some 170 frames
  EXPECT_FALSE(tick(milliseconds(250)));
  EXPECT_FALSE(tick(milliseconds(750)));
  EXPECT_TRUE(tick(milliseconds(1000)));
  write_ballast(writer, 70);  // past 1,000 frames
  EXPECT_TRUE(tick(milliseconds(1250)));
  EXPECT_FALSE(tick(milliseconds(1500)));

  // A log past the keeper's bound for a long one is folded at every tick, however little the
  // server wrote since.
  LogKeeper eager(path(), 64 * 1024);
  eager.count_with(growth);
  for (const int at : {2000, 2250, 2500}) {
    write_ballast(writer, 5);
    auto use = keeper_store.store().use();
    auto ticked = eager.tick(use.db(), LogKeeper::Clock::time_point(milliseconds(at)));
    ASSERT_TRUE(ticked) << ticked.error().debug();
    EXPECT_TRUE(ticked->folded) << at;
  }
}

TEST(JournalSizeLimit, ALogAWriterStartsAgainIsCutBackToFourMebibytes) {
  TempStore first;
  StoreOptions options;
  options.database_path = first.dir() / "velto.db";
  auto second = search::open_store(std::move(options));
  ASSERT_TRUE(second) << second.error().debug();
  auto use = second->use();
  Db& writer = use.db();
  EXPECT_EQ(integer(writer, "PRAGMA journal_size_limit"), 4 * 1024 * 1024);
  const auto path = first.dir() / "velto.db";
  grow_log(writer, path, 6 * kSmallLog);

  auto folded = checkpoint_log(writer, CheckpointMode::Passive);
  ASSERT_TRUE(folded) << folded.error().debug();
  EXPECT_FALSE(folded->busy);
  EXPECT_EQ(folded->folded_frames, folded->log_frames);
  EXPECT_GT(log_file_size(path), 6 * kSmallLog);  // folded in, but the file stays until a writer starts it again
  run(writer, "INSERT INTO ballast VALUES (x'00')");
  EXPECT_LE(log_file_size(path), 4u * 1024 * 1024);
  EXPECT_GT(log_file_size(path), 0u);
}

}  // namespace checkpoint_test
}  // namespace velto::store
