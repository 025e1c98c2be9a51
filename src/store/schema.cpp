#include "store/schema.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <optional>
#include <system_error>

#include "platform/build_info.hpp"
#include "platform/file_lock.hpp"
#include "platform/fs.hpp"
#include "platform/private_files.hpp"
#include "platform/process_id.hpp"
#include "store/dashboard_counts.hpp"
#include "store/file_names.hpp"
#include "store/kept_write.hpp"
#include "store/pending_counts.hpp"
#include "store/schema_log.hpp"
#include "store/schema_sql.hpp"
#include "store/schema_steps.hpp"
#include "store/title_grams.hpp"
#include "util/expected.hpp"

namespace velto::store::schema {
namespace {

namespace fs = std::filesystem;

StoreError db_error(SqliteError e) { return StoreError::database(std::move(e)); }

// Rolls back on scope exit unless the transaction was committed; a failure of the rollback itself
// is ignored, as the error that got us here is the one worth reporting.
class TransactionGuard {
 public:
  explicit TransactionGuard(Db& db) : db_(db) {}
  TransactionGuard(const TransactionGuard&) = delete;
  TransactionGuard& operator=(const TransactionGuard&) = delete;
  ~TransactionGuard() {
    if (db_.in_transaction()) (void)db_.exec("ROLLBACK");
  }

 private:
  Db& db_;
};

std::expected<void, StoreError> stamp_version(Db& db, std::int32_t version) {
  return exec_batch(db, fmt::format("PRAGMA user_version = {}", version));
}

bool parse_backup_version(std::string_view rest, std::int32_t& version) {
  if (rest.empty()) return false;
  std::string_view digits = rest;
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  std::int64_t value = 0;
  for (char c : digits) {
    value = value * 10 + (c - '0');
    if (value > 2147483648LL) return false;
  }
  if (negative) value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return false;
  version = static_cast<std::int32_t>(value);
  return true;
}

std::string backup_prefix(const fs::path& database_path) {
  std::string name = database_path.filename().string();
  if (name.empty()) name = "velto.db";
  return name + std::string(kUpgradeCopyMark);
}

void prune_backups(const fs::path& database_path) {
  const fs::path dir = database_path.parent_path();
  if (dir.empty()) return;
  std::vector<SchemaBackup> backups = list_schema_backups(dir, backup_prefix(database_path));
  std::stable_sort(backups.begin(), backups.end(),
                   [](const SchemaBackup& a, const SchemaBackup& b) { return a.version > b.version; });
  for (std::size_t i = 3; i < backups.size(); ++i) {
    std::error_code ec;
    fs::remove(backups[i].path, ec);
  }
}

// SQLite's side files go with the file: a hot journal left beside a name would be played into
// whatever file next takes that name.
void remove_with_side_files(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  for (std::string_view side : kSideFileSuffixes) fs::remove(companion_path(path, side), ec);
}

// A copy is written under "<backup name>.partial.<pid>" and takes the backup's name only once it
// has been synced and checked, so a run killed while copying leaves nothing under that name. The
// pid tells whether the run that wrote a partial copy is still at it.
//
// The pid in "<version>.partial.<pid>", optionally followed by one of SQLite's side suffixes.
std::optional<std::uint32_t> partial_copy_owner(std::string_view rest) {
  const std::size_t mark = rest.find(kPartialCopyMark);
  if (mark == std::string_view::npos) return std::nullopt;
  std::int32_t version = 0;
  if (!parse_backup_version(rest.substr(0, mark), version)) return std::nullopt;
  std::string_view pid_text = rest.substr(mark + kPartialCopyMark.size());
  for (std::string_view side : kSideFileSuffixes) {
    if (pid_text.ends_with(side)) {
      pid_text.remove_suffix(side.size());
      break;
    }
  }
  return platform::read_process_id(pid_text);
}

// Partial copies (and their journals) of runs that died before finishing them.
void remove_dead_partial_copies(const fs::path& database_path) {
  const fs::path dir = database_path.parent_path();
  if (dir.empty()) return;
  const std::string prefix = backup_prefix(database_path);
  std::vector<fs::path> stray;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!std::string_view(name).starts_with(prefix)) continue;
    const auto owner = partial_copy_owner(std::string_view(name).substr(prefix.size()));
    if (!owner || *owner == platform::current_process_id() || platform::process_exists(*owner)) continue;
    stray.push_back(it->path());
  }
  for (const fs::path& path : stray) {
    schema_logger()->debug("removing a partial schema backup left by a run that died path={}",
                           platform::path_text(path));
    fs::remove(path, ec);
  }
}

// Why the file at `path` is not a whole copy of a store at `version`; none when it is one: it opens
// as a database with no journal to roll back, passes "PRAGMA quick_check", carries the version, and
// its pages fill the file exactly.
std::optional<std::string> copy_fault(const fs::path& path, std::int32_t version) {
  std::error_code ec;
  if (fs::exists(companion_path(path, kJournalSuffix), ec)) return "a journal beside it shows it was never finished";
  auto copy = Db::open(path.string(), SQLITE_OPEN_READONLY);
  if (!copy) return copy.error().message;
  auto stmt = Stmt::prepare(*copy, "PRAGMA quick_check");
  if (!stmt) return stmt.error().message;
  auto row = stmt->step();
  if (!row) return row.error().message;
  if (!*row || stmt->column_bytes(0) != "ok") {
    return "quick_check: " + (*row ? std::string(stmt->column_bytes(0)) : std::string("no answer"));
  }
  auto found = read_user_version(*copy);
  if (!found) return found.error().message();
  if (*found != version) return fmt::format("it is stamped schema version {}, not {}", *found, version);
  auto pages = first_integer(*copy, "PRAGMA page_count");
  if (!pages) return pages.error().message;
  auto page_size = first_integer(*copy, "PRAGMA page_size");
  if (!page_size) return page_size.error().message;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec) return ec.message();
  if (*pages <= 0 || static_cast<std::uintmax_t>(*pages * *page_size) != size) {
    return fmt::format("its {} pages of {} bytes do not fill its {} bytes", *pages, *page_size, size);
  }
  return std::nullopt;
}

// The copy holds what the store holds: the same schema objects and as many sessions, memories and
// prompts. VACUUM packs pages anew, so page counts differ and are no measure of that. Only a
// writer that works without the upgrade lock (an older build) can change the store between the
// copy and this count; that is reported as busy, so the open copies again after a pause.
std::expected<void, StoreError> compare_with_source(Db& source, const fs::path& path) {
  auto copy = Db::open(path.string(), SQLITE_OPEN_READONLY);
  if (!copy) return std::unexpected(db_error(std::move(copy.error())));
  std::vector<std::string> counts = {"SELECT COUNT(*) FROM sqlite_master"};
  for (std::string_view table : {"sessions", "observations", "prompts"}) {
    auto exists = table_exists(source, table);
    if (!exists) return std::unexpected(std::move(exists.error()));
    if (*exists) counts.push_back(fmt::format("SELECT COUNT(*) FROM {}", table));
  }
  for (const std::string& sql : counts) {
    auto in_source = first_integer(source, sql);
    if (!in_source) return std::unexpected(db_error(std::move(in_source.error())));
    auto in_copy = first_integer(*copy, sql);
    if (!in_copy) return std::unexpected(db_error(std::move(in_copy.error())));
    if (*in_source != *in_copy) {
      return std::unexpected(db_error(SqliteError{
          SQLITE_BUSY, fmt::format("database is locked: the store changed while it was copied aside before its "
                                   "upgrade ({}: {} in the store, {} in the copy)",
                                   sql, *in_source, *in_copy)}));
    }
  }
  return {};
}

std::expected<void, StoreError> write_backup(Db& db, const fs::path& database_path, std::int32_t version) {
  // The partial copy is named after the process; where the upgrade lock cannot be had, two
  // connections of one process must still not write it at once.
  static std::mutex copying;
  const std::lock_guard<std::mutex> one_copy_at_a_time(copying);
  const fs::path target = backup_path(database_path, version);
  remove_dead_partial_copies(database_path);
  std::error_code ec;
  // A copy under the backup's name was checked before it got that name, and is kept. Builds
  // before this one copied straight into the name, so a run of theirs that was killed may have
  // left an empty or partial file there: one that fails the check is no backup, and a whole copy
  // takes its place.
  if (fs::exists(fs::symlink_status(target, ec))) {
    const auto fault = copy_fault(target, version);
    if (!fault) return {};
    schema_logger()->warn("the schema backup is not a whole copy and is made again path={} reason={}",
                          platform::path_text(target), *fault);
  }

  const fs::path partial =
      companion_path(target, std::string(kPartialCopyMark) + std::to_string(platform::current_process_id()));
  remove_with_side_files(partial);
  // The copy holds every memory, so it is made owner-only before a byte goes in; SQLite accepts
  // an empty file as the target.
  auto created = platform::create_private_file(partial);
  if (!created) {
    return std::unexpected(
        StoreError::database("cannot create " + platform::path_text(partial) + ": " + created.error().message));
  }
  if (!*created) {
    return std::unexpected(StoreError::database("cannot create " + platform::path_text(partial) +
                                                ": something that is not a file is in its place"));
  }
  auto discard = [&](StoreError error) -> std::expected<void, StoreError> {
    remove_with_side_files(partial);
    return std::unexpected(std::move(error));
  };
  {
    auto stmt = Stmt::prepare(db, "VACUUM INTO ?1");
    if (!stmt) return discard(db_error(std::move(stmt.error())));
    if (auto b = stmt->bind(1, partial.string()); !b) return discard(db_error(std::move(b.error())));
    if (auto r = stmt->run(); !r) return discard(db_error(std::move(r.error())));
  }
  if (auto synced = platform::sync_file(partial); !synced) {
    return discard(StoreError::database("cannot sync " + platform::path_text(partial) + ": " + synced.error().message));
  }
  if (const auto fault = copy_fault(partial, version)) {
    return discard(StoreError::database("the copy of the store made before its upgrade, " +
                                        platform::path_text(partial) + ", failed its check: " + *fault));
  }
  if (auto same = compare_with_source(db, partial); !same) return discard(std::move(same.error()));

  // Whatever SQLite left beside the name would be read as part of the new copy.
  for (std::string_view side : kSideFileSuffixes) fs::remove(companion_path(target, side), ec);
  fs::rename(partial, target, ec);
  if (ec) {
    return discard(StoreError::database("cannot rename " + platform::path_text(partial) + " to " +
                                        platform::path_text(target) + ": " + ec.message()));
  }
  if (auto synced = platform::sync_directory(target.parent_path()); !synced) {
    schema_logger()->debug("could not sync the directory of the schema backup error={}", synced.error().message);
  }
  prune_backups(database_path);
  return {};
}

// The upgrade lock: a file beside the database that every opener of an old file locks, from
// its reading of the version to the commit, so that exactly one process backs the file up and
// upgrades it while the others wait and then find it current. The wait is the connection's
// busy timeout, as for SQLite's own locks; running out of it is a busy error the open retries.
// Where the lock cannot be had at all (no such locks on this filesystem), SQLite's write lock
// alone still lets only one process upgrade.
std::expected<std::optional<platform::FileLock>, StoreError> lock_for_upgrade(Db& db, const fs::path& database_path) {
  auto stmt = Stmt::prepare(db, "PRAGMA busy_timeout");
  if (!stmt) return std::unexpected(db_error(std::move(stmt.error())));
  auto row = stmt->step();
  if (!row) return std::unexpected(db_error(std::move(row.error())));
  const std::int64_t wait_ms = *row ? std::max<std::int64_t>(stmt->column_int64(0), 0) : 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  const fs::path lock_path = companion_path(database_path, kUpgradeLockSuffix);
  auto lock = platform::lock_file(lock_path, deadline);
  if (lock) return std::optional<platform::FileLock>(std::move(*lock));
  if (lock.error().kind == platform::LockError::Kind::TimedOut) {
    return std::unexpected(
        StoreError::database(SqliteError{SQLITE_BUSY, "database is locked: another process is upgrading its schema"}));
  }
  schema_logger()->debug("upgrading without the upgrade lock error={}", lock.error().message);
  return std::optional<platform::FileLock>();
}

// The core tables a file stamped current lacks, comma-separated; empty when none is missing.
std::expected<std::string, StoreError> missing_core_tables(Db& db) {
  std::string missing;
  for (std::string_view name : {"observations", "sessions", "prompts"}) {
    auto exists = table_exists(db, name);
    if (!exists) return std::unexpected(std::move(exists.error()));
    if (!*exists) {
      if (!missing.empty()) missing += ", ";
      missing += name;
    }
  }
  return missing;
}

// A file stamped current without its core tables would open as ready and then fail every call
// with "no such table".
StoreError lacks_core_tables(const std::string& missing) {
  return StoreError::database(fmt::format(
      "this database is stamped schema version {} but lacks the table(s) {}; it is damaged or is not a Velto "
      "store, so it was not opened",
      CURRENT_SCHEMA_VERSION, missing));
}

StoreError negative_version(std::int32_t version) {
  return StoreError::database(fmt::format(
      "this database is stamped schema version {}, a number no build of Velto writes; it was not opened or changed",
      version));
}

std::expected<void, StoreError> run_step(Db& db, const MigrationStep& step) {
  if (!step.routine) return exec_batch(db, step.text);
  auto result = step.routine(db);
  if (!result) {
    const std::string_view title = step_title(step);
    schema_logger()->error("{} migration={} error={}", title.empty() ? std::string_view("migration failed") : title,
                           step.version, result.error().message());
  }
  return result;
}

constexpr std::string_view kTableNames[] = {"sessions",
                                            "observations",
                                            "prompts",
                                            "prompt_deletions",
                                            "observation_versions",
                                            "observation_deletions",
                                            "memory_relations",
                                            "sync_chunks",
                                            "sync_state",
                                            "sync_mutations",
                                            "sync_enrolled_projects",
                                            "sync_deferred_mutations",
                                            "sync_upgrade_state",
                                            "observation_vectors",
                                            "observation_stems",
                                            "observations_fts",
                                            "observations_exact",
                                            "observations_stemmed",
                                            "prompts_fts"};

std::expected<bool, StoreError> exists_in_master(Db& db, std::string_view sql, std::string_view name) {
  auto stmt = Stmt::prepare(db, sql);
  if (!stmt) return std::unexpected(db_error(std::move(stmt.error())));
  if (auto b = stmt->bind(1, name); !b) return std::unexpected(db_error(std::move(b.error())));
  auto row = stmt->step();
  if (!row) return std::unexpected(db_error(std::move(row.error())));
  if (!*row) return std::unexpected(StoreError::database("EXISTS returned no row"));
  return stmt->column_int64(0) != 0;
}

// Its key is a bare column and its condition a comparison with a constant, so that no row a
// store takes today is refused by it (an index on an expression such as datetime(x) refuses a row
// whose value makes the expression read the clock).
constexpr std::string_view kSessionSummaryIndexSql =
    "CREATE INDEX IF NOT EXISTS idx_obs_session_summaries ON observations(session_id) WHERE type = "
    "'session_summary'";
// Its time is the expression idx_obs_created_order keys every memory on already, so it refuses no
// row that index does not: it is added only beside that one.
constexpr std::string_view kSessionTimeIndexSql =
    "CREATE INDEX IF NOT EXISTS idx_obs_session_time ON observations(session_id, datetime(created_at), deleted_at)";
// Their keys are bare columns and their condition reads no clock, so no row a store takes today is
// refused by them.
constexpr std::string_view kPromptOddTimeIndexSql =
    "CREATE INDEX IF NOT EXISTS idx_prompts_odd_time ON prompts(created_at) WHERE NOT " VELTO_STORE_FORM_TIME_SQL;
constexpr std::string_view kObservationOddTimeIndexSql =
    "CREATE INDEX IF NOT EXISTS idx_obs_odd_time ON observations(session_id, deleted_at, created_at) WHERE "
    "NOT " VELTO_STORE_FORM_TIME_SQL;
// Its keys are bare columns and its condition compares them with constants, so no row a store takes
// today is refused by it; a pending relation, the most a save writes, is not in it. It holds every
// column the test of a superseded memory reads, so that test reads no relation's row either.
constexpr std::string_view kJudgedSupersedesIndexSql =
    "CREATE INDEX IF NOT EXISTS idx_memrel_judged_supersedes ON memory_relations(target_id, source_id, "
    "judgment_status, relation) WHERE judgment_status = 'judged' AND relation = 'supersedes'";
// Which speed indexes the store has, and how many parts of the index of the titles' pieces: one
// read of the schema for both, since every open asks. Unused in a build with every one of them
// switched off.
[[maybe_unused]] std::string speed_parts_sql() {
  std::string grams, listed;
  for (const auto name : title_grams::kParts) {
    grams.append(grams.empty() ? "" : " + ").append("(name = '").append(name).append("')");
    listed.append(", '").append(name).append("'");
  }
  return "SELECT ifnull(sum(name = 'idx_obs_session_summaries'), 0), ifnull(sum(name = 'idx_obs_session_time'), 0), "
         "ifnull(sum(name = 'idx_obs_created_order'), 0), ifnull(sum(name = 'idx_prompts_odd_time'), 0), "
         "ifnull(sum(name = 'idx_obs_odd_time'), 0), ifnull(sum(name = 'idx_memrel_judged_supersedes'), 0), "
         "ifnull(sum(" +
         grams +
         "), 0) FROM sqlite_master WHERE name IN ('idx_obs_session_summaries', 'idx_obs_session_time', "
         "'idx_obs_created_order', 'idx_prompts_odd_time', 'idx_obs_odd_time', 'idx_memrel_judged_supersedes'" +
         listed + ")";
}

// Adds the speed indexes a current store lacks, in one pass over the memories each, once, then the
// index of the titles' pieces when a part of it is missing. It does not wait for another writer: an
// open that waited here would spend the deadline of what its caller came to do (a hook's whole
// budget), so a store busy at that moment gets them at a later open, and a failure only leaves the
// reads to the ways that need no index.
void add_speed_indexes(Db& db) {
#if VELTO_SESSION_SUMMARY_INDEX || VELTO_SESSION_TIME_INDEX || VELTO_ODD_TIME_INDEXES || VELTO_SUPERSEDES_INDEX || \
    VELTO_TITLE_GRAMS
  std::vector<std::pair<std::string_view, std::string_view>> missing;
  bool grams_whole = true;
  {
    static const std::string kSql = speed_parts_sql();
    auto stmt = Stmt::prepare(db, kSql);
    if (!stmt) return;
    auto row = stmt->step();
    if (!row || !*row) return;
    if (VELTO_SESSION_SUMMARY_INDEX && stmt->column_int64(0) == 0)
      missing.emplace_back(kSessionSummaryIndex, kSessionSummaryIndexSql);
    if (VELTO_SESSION_TIME_INDEX && stmt->column_int64(1) == 0 && stmt->column_int64(2) != 0)
      missing.emplace_back(kSessionTimeIndex, kSessionTimeIndexSql);
    if (VELTO_ODD_TIME_INDEXES && stmt->column_int64(3) == 0)
      missing.emplace_back(kPromptOddTimeIndex, kPromptOddTimeIndexSql);
    if (VELTO_ODD_TIME_INDEXES && stmt->column_int64(4) == 0)
      missing.emplace_back(kObservationOddTimeIndex, kObservationOddTimeIndexSql);
    if (VELTO_SUPERSEDES_INDEX && stmt->column_int64(5) == 0)
      missing.emplace_back(kJudgedSupersedesIndex, kJudgedSupersedesIndexSql);
    grams_whole = stmt->column_int64(6) == static_cast<std::int64_t>(title_grams::kParts.size());
  }
  if (!missing.empty()) {
    auto wait = first_integer(db, "PRAGMA busy_timeout");
    if (!wait || !db.set_busy_timeout_ms(0)) return;
    for (const auto& [name, sql] : missing) {
      if (auto r = db.exec(sql); !r) {
        schema_logger()->debug("could not add index {} error={}", name, r.error().message);
        break;
      }
    }
    (void)db.set_busy_timeout_ms(static_cast<int>(*wait));
  }
  if (VELTO_TITLE_GRAMS && !grams_whole) title_grams::add(db);
#else
  (void)db;
#endif
}

// The counts kept beside the rows, made when the store lacks any part of them.
void add_kept_counts(Db& db) {
#if VELTO_PENDING_COUNTS || VELTO_DASHBOARD_COUNTS
  // Which parts of each set the store has, and whether it has the index the dashboard's stand on:
  // the schema's names read once, since every open asks.
  std::size_t pending = 0, dashboard = 0;
  bool time_order = false;
  const auto among = [](std::string_view name, const auto& names) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  const std::array<std::string_view, 3> pending_tables = {pending_counts::kPairsTable, pending_counts::kCountsTable,
                                                          pending_counts::kOrderIndex};
  const auto read = each_schema_name(db, [&](std::string_view name) {
    if (among(name, pending_tables) || among(name, pending_counts::kTriggers)) ++pending;
    if (among(name, dashboard_counts::kParts)) ++dashboard;
    if (name == dashboard_counts::kTimeOrderIndex) time_order = true;
  });
  if (!read) return;
  const bool pending_whole = pending == 3 + pending_counts::kTriggers.size();
  const bool dashboard_whole = dashboard == dashboard_counts::kParts.size();
  if (VELTO_PENDING_COUNTS && !pending_whole) pending_counts::add(db);
  if (VELTO_DASHBOARD_COUNTS && !dashboard_whole && time_order) dashboard_counts::add(db);
#else
  (void)db;
#endif
}

// Another tool's database keeps its prompts in `user_prompts` and has no `prompts`: it is
// adopted with import --from-ulvrax, never opened as a store.
std::expected<void, StoreError> refuse_ulvrax_layout(Db& db) {
  auto user_prompts = table_exists(db, "user_prompts");
  if (!user_prompts) return std::unexpected(std::move(user_prompts.error()));
  if (*user_prompts) {
    auto prompts = table_exists(db, "prompts");
    if (!prompts) return std::unexpected(std::move(prompts.error()));
    if (!*prompts) return std::unexpected(StoreError::ulvrax_database());
  }
  return {};
}

}  // namespace

std::expected<void, StoreError> exec_batch(Db& db, std::string_view sql) {
  if (auto r = db.exec(sql); !r) return std::unexpected(db_error(std::move(r.error())));
  return {};
}

std::string_view step_title(const MigrationStep& step) {
  std::string_view first = step.text.substr(0, step.text.find('\n'));
  if (first.starts_with("-- ")) first.remove_prefix(3);
  return first;
}

std::expected<bool, StoreError> check_gate_without_writing(Db& db) {
  auto found = read_user_version(db);
  if (!found) return std::unexpected(std::move(found.error()));
  if (*found < 0) return std::unexpected(negative_version(*found));
  if (*found > CURRENT_SCHEMA_VERSION) {
    return std::unexpected(StoreError::schema_too_new(*found, CURRENT_SCHEMA_VERSION));
  }
  if (*found >= 2 && *found <= 17) {
    return std::unexpected(StoreError::schema_from_pre_release(*found, CURRENT_SCHEMA_VERSION));
  }
  if (*found == CURRENT_SCHEMA_VERSION) {
    auto missing = missing_core_tables(db);
    if (!missing) return std::unexpected(std::move(missing.error()));
    if (!missing->empty()) return std::unexpected(lacks_core_tables(*missing));
    return true;
  }
  VELTO_CHECK(refuse_ulvrax_layout(db));
  return false;
}

std::expected<void, StoreError> run_gate_pass(Db& db, const fs::path& database_path) {
  return run_gate_pass(db, database_path, migration_steps());
}

std::expected<void, StoreError> run_gate_pass(Db& db, const fs::path& database_path,
                                              std::span<const MigrationStep> steps) {
  // A current file needs nothing decided, so it is never kept waiting for the upgrade lock.
  // Any other reading is taken again under that lock.
  std::optional<platform::FileLock> upgrade_lock;
  std::expected<std::int32_t, StoreError> first = read_user_version(db);
  for (bool locked = false;; locked = true) {
    if (!first) return std::unexpected(std::move(first.error()));
    if (*first < 0) return std::unexpected(negative_version(*first));
    if (*first == CURRENT_SCHEMA_VERSION) {
      auto missing = missing_core_tables(db);
      if (!missing) return std::unexpected(std::move(missing.error()));
      if (missing->empty()) {
        upgrade_lock.reset();
        add_speed_indexes(db);
        add_kept_counts(db);
        optimize_query_planner(db);
        return {};
      }
    }
    if (locked) break;
    auto lock = lock_for_upgrade(db, database_path);
    if (!lock) return std::unexpected(std::move(lock.error()));
    upgrade_lock = std::move(*lock);
    first = read_user_version(db);
  }
  if (*first >= 1 && *first < CURRENT_SCHEMA_VERSION) {
    if (auto b = write_backup(db, database_path, *first); !b) return b;
  }

  if (auto r = exec_batch(db, "BEGIN IMMEDIATE"); !r) return r;
  TransactionGuard guard(db);

  // Another process may have upgraded the file between the first reading and the write lock.
  auto second = read_user_version(db);
  if (!second) return std::unexpected(std::move(second.error()));
  const std::int32_t found = *second;
  if (found < 0) return std::unexpected(negative_version(found));
  if (found > CURRENT_SCHEMA_VERSION) {
    return std::unexpected(StoreError::schema_too_new(found, CURRENT_SCHEMA_VERSION));
  }
  if (found >= 2 && found <= 17) {
    return std::unexpected(StoreError::schema_from_pre_release(found, CURRENT_SCHEMA_VERSION));
  }
  VELTO_CHECK(refuse_ulvrax_layout(db));

  std::int32_t current = found;
  if (current == 0) {
    if (auto r = run_baseline(db); !r) return r;
    current = 1;
  }
  if (current == CURRENT_SCHEMA_VERSION) {
    auto missing = missing_core_tables(db);
    if (!missing) return std::unexpected(std::move(missing.error()));
    if (!missing->empty()) return std::unexpected(lacks_core_tables(*missing));
  }
  for (const MigrationStep& step : steps) {
    if (step.version <= current) continue;
    if (auto r = run_step(db, step); !r) return r;
    if (auto r = stamp_version(db, step.version); !r) return r;
    current = step.version;
  }

  if (auto r = db.exec("COMMIT"); !r) return std::unexpected(db_error(std::move(r.error())));
  upgrade_lock.reset();
  add_speed_indexes(db);
  add_kept_counts(db);
  optimize_query_planner(db);
  return {};
}

const std::string& version_text() {
  static const std::string kText = std::string(platform::kPackageVersion) + " (" + std::string(platform::kGitCommit) +
                                   ", schema " + std::to_string(CURRENT_SCHEMA_VERSION) + ")";
  return kText;
}

std::expected<bool, StoreError> table_exists(Db& db, std::string_view name) {
  return exists_in_master(db, "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1)", name);
}

std::expected<bool, StoreError> index_exists(Db& db, std::string_view name) {
  return exists_in_master(db, "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?1)", name);
}

std::expected<std::optional<std::vector<std::int64_t>>, StoreError> integer_rows_through_index(
    Db& db, std::string_view index, std::string_view sql, std::span<const SqlValue> values) {
  using Out = std::optional<std::vector<std::int64_t>>;
#if VELTO_SESSION_SUMMARY_INDEX
  auto stmt = prepare_bound(db, sql, values);
  auto rows = stmt ? integer_rows(std::move(*stmt)) : std::unexpected(std::move(stmt.error()));
  if (rows) return Out(std::move(*rows));
  auto present = index_exists(db, index);
  if (!present) return std::unexpected(std::move(present.error()));
  if (!*present) return Out();
  return std::unexpected(std::move(rows.error()));
#else
  (void)db, (void)index, (void)sql, (void)values;
  return Out();
#endif
}

std::expected<std::int32_t, StoreError> read_user_version(Db& db) {
  auto stmt = Stmt::prepare(db, "PRAGMA user_version");
  if (!stmt) return std::unexpected(db_error(std::move(stmt.error())));
  auto row = stmt->step();
  if (!row) return std::unexpected(db_error(std::move(row.error())));
  if (!*row || stmt->column_type(0) != ColumnType::Integer) {
    return std::unexpected(StoreError::database("PRAGMA user_version returned no integer"));
  }
  const std::int64_t value = stmt->column_int64(0);
  if (value < INT32_MIN || value > INT32_MAX) {
    return std::unexpected(StoreError::database(fmt::format("schema version {} is out of range", value)));
  }
  return static_cast<std::int32_t>(value);
}

void optimize_query_planner(Db& db) {
  if (auto r = db.exec("PRAGMA optimize = 0x10002"); !r) {
    schema_logger()->debug("could not refresh query planner statistics error={}", r.error().message);
  }
}

std::string_view schema_table_name(SchemaTable table) { return kTableNames[static_cast<int>(table)]; }

std::expected<std::int64_t, StoreError> fts_row_count(Db& db, FtsIndex index) {
  auto stmt = Stmt::prepare(db, full_text_index(index).count_sql);
  if (!stmt) return std::unexpected(db_error(std::move(stmt.error())));
  auto row = stmt->step();
  if (!row) return std::unexpected(db_error(std::move(row.error())));
  if (!*row) return std::unexpected(StoreError::database("COUNT returned no row"));
  return stmt->column_int64(0);
}

std::optional<std::string> trigger_sql(std::string_view trigger_name) {
  // Newest definition first.
  static constexpr std::string_view kSources[] = {sql::kStep23, sql::kV1BackfillScript, sql::kPreReleaseFold,
                                                  sql::kStep22, sql::kStep21};
  const std::string opening = "CREATE TRIGGER " + std::string(trigger_name) + " ";
  for (std::string_view source : kSources) {
    const std::size_t start = source.find(opening);
    if (start == std::string_view::npos) continue;
    const std::size_t end = source.find("\nEND;", start);
    if (end == std::string_view::npos) continue;
    return std::string(source.substr(start, end + 5 - start));
  }
  return std::nullopt;
}

std::expected<void, StoreError> rebuild_fts_index(Db& db) {
  auto stems = table_exists(db, "observation_stems");
  if (!stems) return std::unexpected(std::move(stems.error()));
  if (*stems) {
    if (auto r = exec_batch(db, sql::kStemRefresh); !r) return r;
  }
  for (const FullTextIndex& index : kFullTextIndexRows) {
    auto exists = table_exists(db, index.name);
    if (!exists) return std::unexpected(std::move(exists.error()));
    if (!*exists) continue;
    if (auto r = exec_batch(db, index.rebuild_sql); !r) return r;
  }
  return {};
}

std::expected<std::vector<std::string_view>, StoreError> missing_triggers(Db& db) {
  std::vector<std::string_view> missing;
  for (std::string_view name : kFullTextTriggers) {
    auto exists =
        exists_in_master(db, "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'trigger' AND name = ?1)", name);
    if (!exists) return std::unexpected(std::move(exists.error()));
    if (!*exists) missing.push_back(name);
  }
  return missing;
}

std::expected<std::vector<TableColumn>, StoreError> table_columns(Db& db, SchemaTable table) {
  auto stmt = Stmt::prepare(db, "SELECT name, pk FROM pragma_table_info(?1) ORDER BY cid");
  if (!stmt) return std::unexpected(db_error(std::move(stmt.error())));
  if (auto b = stmt->bind(1, schema_table_name(table)); !b) return std::unexpected(db_error(std::move(b.error())));
  std::vector<TableColumn> columns;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(db_error(std::move(row.error())));
    if (!*row) break;
    columns.push_back(TableColumn{std::string(stmt->column_bytes(0)), static_cast<int>(stmt->column_int64(1))});
  }
  return columns;
}

fs::path backup_path(const fs::path& database_path, std::int32_t version) {
  return database_path.parent_path() / (backup_prefix(database_path) + std::to_string(version));
}

std::vector<SchemaBackup> list_schema_backups(const fs::path& directory, std::string_view prefix) {
  std::vector<SchemaBackup> found;
  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  if (ec) return found;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!std::string_view(name).starts_with(prefix)) continue;
    std::int32_t version = 0;
    if (!parse_backup_version(std::string_view(name).substr(prefix.size()), version)) continue;
    found.push_back(SchemaBackup{version, it->path()});
  }
  return found;
}

}  // namespace velto::store::schema
