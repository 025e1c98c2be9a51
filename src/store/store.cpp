#include "store/store.hpp"

#include <sqlite3.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <system_error>
#include <thread>

#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/test_pause.hpp"
#include "settings/held_settings.hpp"
#include "settings/settings.hpp"
#include "store/checked_open.hpp"
#include "store/file_names.hpp"
#include "store/fts_watch.hpp"
#include "store/place_check.hpp"
#include "store/schema.hpp"

// The build's switch (docs/performance.md); on where it is not given.
#ifndef VELTO_TEMP_IN_MEMORY
#define VELTO_TEMP_IN_MEMORY 1
#endif

namespace velto::store {
namespace {

namespace fs = std::filesystem;

constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
static_assert(kOpenFlags == 0x8046);

// journal_size_limit: a log that a writer starts again from its head is cut back to 4 MiB when
// that writer commits. Without it the file keeps the largest size it ever reached.
constexpr std::string_view kConnectionPragmas =
    "PRAGMA journal_mode = WAL;"
    "PRAGMA synchronous = NORMAL;"
    "PRAGMA foreign_keys = ON;"
    "PRAGMA journal_size_limit = 4194304;";

// A statement inside a transaction keeps what its pages held before it, so that it alone can be
// undone. A memory's insert, with its full-text and index triggers, changes some forty pages, past
// the 64 KiB SQLite keeps in memory, and the rest went to a temporary file that was created,
// written and deleted on every save.
constexpr std::string_view kTempInMemoryPragma = "PRAGMA temp_store = MEMORY;";

std::chrono::nanoseconds time_left(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  return left > Clock::duration::zero() ? std::chrono::duration_cast<std::chrono::nanoseconds>(left)
                                        : std::chrono::nanoseconds::zero();
}

// Every value handed to SQLite fits its int: the busy timeout is checked at open, and any
// remaining time is at most that.
int to_sqlite_ms(std::chrono::nanoseconds duration) {
  return static_cast<int>(std::min<std::int64_t>(busy_timeout_ms(duration), std::numeric_limits<int>::max()));
}

std::expected<void, StoreError> set_busy_timeout(Db& db, std::chrono::nanoseconds duration) {
  if (auto set = db.set_busy_timeout_ms(to_sqlite_ms(duration)); !set) {
    return std::unexpected(StoreError::database(std::move(set.error())));
  }
  return {};
}

std::optional<settings::Language> choose_stem_language(const StoreOptions& options, settings::HeldSettings& held) {
  if (options.language) return options.language;
  const settings::Settings s = held.current();
  if (!s.language) return std::nullopt;
  return settings::parse_language(*s.language);
}

// The connection pragmas and one pass of the schema gate, repeated while another connection
// holds the file busy or locked and the retry deadline has not passed.
std::expected<void, StoreError> prepare_schema(Db& db, const StoreOptions& options) {
  const Clock::time_point retry_deadline = Clock::now() + options.busy_timeout;
  auto pause = options.open_retry_first_pause;
  for (;;) {
    std::expected<void, StoreError> pass;
    auto pragmas = db.exec(kConnectionPragmas);
    if (!pragmas) {
      pass = std::unexpected(StoreError::database(std::move(pragmas.error())));
    } else {
      pass = schema::run_gate_pass(db, options.database_path);
    }
    // Set once the gate has passed, in one call: a migration, which may rebuild whole indexes,
    // keeps the default cache and its temporary files.
    if (pass) {
      std::string after_gate;
      if (options.cache_pages) after_gate = "PRAGMA cache_size = " + std::to_string(*options.cache_pages) + ";";
      if (VELTO_TEMP_IN_MEMORY) after_gate += kTempInMemoryPragma;
      if (!after_gate.empty()) {
        if (auto set = db.exec(after_gate); !set) return std::unexpected(StoreError::database(std::move(set.error())));
      }
      return {};
    }
    if (!is_store_busy(pass.error()) || Clock::now() >= retry_deadline) return pass;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, options.open_retry_max_pause);
  }
}

constexpr int kReadOnlyFlags = SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

// A place this process cannot write: a read-only filesystem, a directory or file it may not
// write (as root only the first stops a write), or a file made immutable, which nobody may write.
// A directory not made yet is no such place.
bool read_only_place(const fs::path& dir, const fs::path& file) {
  struct statvfs info {};
  if (!dir.empty() && ::statvfs(dir.c_str(), &info) == 0 && (info.f_flag & ST_RDONLY) != 0) return true;
  for (const fs::path& p : {dir, file}) {
    if (p.empty()) continue;
    if (::access(p.c_str(), W_OK) != 0 && (errno == EROFS || errno == EACCES || errno == EPERM)) return true;
  }
  return false;
}

// What a write on a store opened read-only answers: the same texts as a write the disk refused,
// or, on one left unwritten because of whose it is, what its place's look found.
StoreError write_block_error(WriteBlock block, const fs::path& database_path, const StorePlace* place) {
  if (block == WriteBlock::NotOwned) {
    if (auto refused = place ? place_refusal(*place) : std::nullopt) return std::move(*refused);
    block = WriteBlock::ReadOnly;
  }
  if (block == WriteBlock::DiskFull) {
    return StoreError::database(SqliteError{SQLITE_FULL, "database or disk is full", ENOSPC, database_path.string()});
  }
  return StoreError::database(
      SqliteError{SQLITE_READONLY, "attempt to write a readonly database", EROFS, database_path.string()});
}

// Whether the write-ahead log beside the file holds frames; one that cannot be looked at counts as
// holding some.
bool wal_has_frames(const fs::path& database_path) {
  std::error_code ec;
  const auto size = fs::file_size(companion_path(database_path, kWalSuffix), ec);
  if (ec) return ec != std::errc::no_such_file_or_directory;
  return size > 0;
}

// A read-only connection that has read the schema once, so that a log index it cannot make (or
// a log refused as planted) shows here and not in the first query.
std::expected<Db, StoreError> open_read_only_connection(const CheckedStoreFile& checked, const std::string& uri,
                                                        std::chrono::nanoseconds busy) {
  auto opened = open_checked(checked, uri, kReadOnlyFlags);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (auto set = set_busy_timeout(*opened, busy); !set) return std::unexpected(std::move(set.error()));
  if (auto read = opened->exec("SELECT count(*) FROM sqlite_master"); !read) {
    if (auto refused = take_open_refusal()) return std::unexpected(std::move(*refused));
    return std::unexpected(StoreError::database(std::move(read.error())));
  }
  return std::move(*opened);
}

std::expected<Store, StoreError> finish_store(StoreOptions options, Db db, std::optional<settings::Language> language,
                                              std::optional<Clock::time_point> deadline, WriteBlock block,
                                              std::unique_ptr<settings::HeldSettings> held);

// Opens a store that cannot be written here without writing to it. The log and its index are
// read in place when they can be (another process may be writing); when the index cannot be made
// and the log holds nothing, the file alone is the whole store and is read as unchanging.
// `refused` is the usual open's failure, answered where the store needs an upgrade first.
std::expected<Store, StoreError> open_without_writing(StoreOptions options, WriteBlock block,
                                                      std::optional<StoreError> refused) {
  std::error_code ec;
  if (!fs::exists(options.database_path, ec)) {
    return std::unexpected(StoreError::io("there is no store at " + platform::path_text(options.database_path) +
                                          ", and none can be created there"));
  }
  // Another user's store is read as what it is, but never as a file put in its place meanwhile,
  // nor as one put there since a look that found none.
  if (!options.place->check.store) {
    options.place = look_at_place(options.database_path);
    if (options.place->check.refused)
      return std::unexpected(StoreError::unsafe_place(options.place->check.refused->message()));
  }
  auto checked = file_looked_at(*options.place, false);
  if (!checked) return std::unexpected(std::move(checked.error()));
  platform::test_pause("store-opening");
  const Clock::time_point open_deadline = Clock::now() + options.busy_timeout;
  auto db = open_read_only_connection(*checked, file_uri(options.database_path, "mode=ro"), options.busy_timeout);
  if (!db) {
    if (is_store_busy(db.error()) || db.error().kind() == StoreError::Kind::UnsafePlace)
      return std::unexpected(std::move(db.error()));
    if (wal_has_frames(options.database_path)) {
      return std::unexpected(StoreError::database(
          "the write-ahead log beside " + platform::path_text(options.database_path) +
          " holds changes that can only be read where its index can be written: " + db.error().message()));
    }
    db = open_read_only_connection(*checked, file_uri(options.database_path, "immutable=1"), options.busy_timeout);
    if (!db) return std::unexpected(std::move(db.error()));
  }
  auto held = std::make_unique<settings::HeldSettings>(platform::parent_dir(options.database_path));
  const std::optional<settings::Language> language = choose_stem_language(options, *held);
  if (auto registered = options.sql_functions(db->get(), language); !registered) {
    return std::unexpected(StoreError::database(std::move(registered.error())));
  }
  auto current = schema::check_gate_without_writing(*db);
  if (!current) return std::unexpected(std::move(current.error()));
  if (!*current) {
    if (refused) return std::unexpected(std::move(*refused));
    return std::unexpected(write_block_error(block, options.database_path, options.place.get()));
  }
  std::string pragmas = "PRAGMA foreign_keys = ON;";
  if (options.cache_pages) pragmas += "PRAGMA cache_size = " + std::to_string(*options.cache_pages) + ";";
  if (VELTO_TEMP_IN_MEMORY) pragmas += kTempInMemoryPragma;
  if (auto set = db->exec(pragmas); !set) return std::unexpected(StoreError::database(std::move(set.error())));
  const auto deadline = options.fixed_deadline ? std::optional<Clock::time_point>(open_deadline) : std::nullopt;
  return finish_store(std::move(options), std::move(*db), language, deadline, block, std::move(held));
}

}  // namespace

std::optional<fs::path> model_dir_from_env() {
  if (auto dir = platform::non_empty_env("VELTO_MODEL_DIR")) return fs::path(*dir);
  return std::nullopt;
}

std::int64_t busy_timeout_ms(std::chrono::nanoseconds duration) {
  if (duration <= std::chrono::nanoseconds::zero()) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

// ---- ConnectionUse ----

ConnectionUse::ConnectionUse(ConnectionUse&& other) noexcept : db_(other.db_), in_use_(other.in_use_) {
  other.db_ = nullptr;
  other.in_use_ = nullptr;
}

ConnectionUse::~ConnectionUse() {
  if (in_use_) in_use_->store(false, std::memory_order_release);
}

// ---- Store ----

struct Store::State {
  StoreOptions options;
  std::optional<Clock::time_point> deadline;
  Db db;
  settings::Language stem_language = settings::Language::En;
  bool stem_language_defaulted = true;
  WriteBlock write_block = WriteBlock::None;
  std::atomic<bool> in_use{false};
  // The settings file beside the database, read once and again only when it changes.
  std::unique_ptr<settings::HeldSettings> settings;
  // After the connection, so that it goes first and takes its hook off a connection still open.
  std::unique_ptr<FtsWatch> watch;
};

Store::Store(std::unique_ptr<State> state) : state_(std::move(state)) {}
Store::Store(Store&&) noexcept = default;
Store& Store::operator=(Store&&) noexcept = default;
Store::~Store() = default;

const StoreOptions& Store::options() const { return state_->options; }
std::optional<Clock::time_point> Store::deadline() const { return state_->deadline; }
settings::Language Store::stem_language() const { return state_->stem_language; }
bool Store::stem_language_defaulted() const { return state_->stem_language_defaulted; }
fs::path Store::data_dir() const { return platform::parent_dir(state_->options.database_path); }
WriteBlock Store::write_block() const { return state_->write_block; }

settings::Settings Store::settings() const { return state_->settings->current(); }

ConnectionUse Store::use() {
  if (state_->in_use.exchange(true, std::memory_order_acquire)) {
    std::fputs("velto: the store connection was used again while a use of it was under way\n", stderr);
    std::abort();
  }
  return ConnectionUse(&state_->db, &state_->in_use);
}

std::expected<FtsWatch*, StoreError> Store::start_fts_watch(Db& db) {
  if (!state_->watch) {
    auto started = FtsWatch::start(db);
    if (!started) return std::unexpected(std::move(started.error()));
    state_->watch = std::move(*started);
  }
  return state_->watch.get();
}

FtsWatch* Store::fts_watch() const { return state_->watch.get(); }

ReadSnapshot::ReadSnapshot(Store& store) {
  auto use = store.use();
  if (!use.db().in_transaction() && use.db().exec("BEGIN")) store_ = &store;
}

ReadSnapshot::~ReadSnapshot() {
  if (!store_) return;
  auto use = store_->use();
  // A statement's error may have ended the transaction already; one that cannot commit is rolled
  // back, so that the connection never stays inside it.
  if (use.db().in_transaction() && !use.db().exec("COMMIT")) (void)use.db().exec("ROLLBACK");
}

// Builds the handle once a connection is ready.
struct StoreAssembly {
  static Store assemble(StoreOptions options, Db db, std::optional<settings::Language> language,
                        std::optional<Clock::time_point> deadline, WriteBlock block,
                        std::unique_ptr<settings::HeldSettings> held);
};

Store StoreAssembly::assemble(StoreOptions options, Db db, std::optional<settings::Language> language,
                              std::optional<Clock::time_point> deadline, WriteBlock block,
                              std::unique_ptr<settings::HeldSettings> held) {
  auto state = std::make_unique<Store::State>();
  state->deadline = deadline;
  state->options = std::move(options);
  state->db = std::move(db);
  state->stem_language = language.value_or(settings::Language::En);
  state->stem_language_defaulted = !language.has_value();
  state->write_block = block;
  state->settings = std::move(held);
  return Store(std::move(state));
}

namespace {

std::expected<Store, StoreError> finish_store(StoreOptions options, Db db, std::optional<settings::Language> language,
                                              std::optional<Clock::time_point> deadline, WriteBlock block,
                                              std::unique_ptr<settings::HeldSettings> held) {
  return StoreAssembly::assemble(std::move(options), std::move(db), language, deadline, block, std::move(held));
}

// The usual open, which may write (the directory, the file, the log, a schema step). `options`
// is kept whole when it fails.
std::expected<Store, StoreError> open_writable(StoreOptions& options);

// A file SQLite finds damaged before the store is open: the error names it, since no report can.
StoreError named_damage(StoreError error, const fs::path& database_path) {
  const SqliteError* e = error.sqlite();
  if (!e || e->code == SqliteError::kNotSqlite) return error;
  const int primary = e->code & 0xff;
  if (primary != SQLITE_CORRUPT && primary != SQLITE_NOTADB) return error;
  return StoreError::database(
      SqliteError{e->code, platform::path_text(database_path) + " cannot be read as a Velto store: " + e->message,
                  e->system_errno, e->database_file});
}

std::expected<Store, StoreError> open_either(StoreOptions options);

}  // namespace

std::expected<Store, StoreError> open_store(StoreOptions options) {
  const fs::path database_path = options.database_path;
  auto opened = open_either(std::move(options));
  if (!opened) return std::unexpected(named_damage(std::move(opened.error()), database_path));
  return opened;
}

namespace {

std::expected<Store, StoreError> open_either(StoreOptions options) {
  // 1. A relative path, or a "file:" URI, never reaches SQLite.
  if (!options.database_path.is_absolute()) {
    return std::unexpected(StoreError::relative_database_path(platform::path_text(options.database_path)));
  }
  if (options.busy_timeout < std::chrono::nanoseconds::zero() ||
      busy_timeout_ms(options.busy_timeout) > std::numeric_limits<std::int32_t>::max()) {
    return std::unexpected(StoreError::invalid_parameter("busy timeout must be between 0 and 2147483647 milliseconds"));
  }
  if (options.max_search_results < 1) {
    return std::unexpected(StoreError::invalid_parameter("max_search_results must be at least 1"));
  }
  if (options.sql_functions == nullptr) {
    return std::unexpected(StoreError::invalid_parameter("no SQL function registrar was given"));
  }

  // Nothing is made, opened or written where another user could plant or change the store's
  // files; another user's store is only read. A look the caller or an earlier open made stands
  // for this one: what is opened is compared with what it saw.
  const fs::path dir = platform::parent_dir(options.database_path);
  if (!place_of(options.place, options.database_path)) options.place = look_at_place(options.database_path);
  const platform::PlaceCheck& place = options.place->check;
  if (place.refused) return std::unexpected(StoreError::unsafe_place(place.refused->message()));
  // A store others may read that could not be made private takes nothing more of this user's,
  // as one of another user's does.
  const auto& left_alone = place.not_owned ? place.not_owned : place.readable;
  if (left_alone) {
    // One this user cannot write anyway is a read-only store like any other; one it could write
    // is left unwritten by choice, and says whose it is.
    const bool unwritable = read_only_place(dir, options.database_path);
    if (options.read_only_when_unwritable)
      return open_without_writing(std::move(options), unwritable ? WriteBlock::ReadOnly : WriteBlock::NotOwned,
                                  std::nullopt);
    if (unwritable) return std::unexpected(write_block_error(WriteBlock::ReadOnly, options.database_path, nullptr));
    return std::unexpected(StoreError::unsafe_place(left_alone->message()));
  }
  if (options.read_only_when_unwritable && read_only_place(dir, options.database_path)) {
    return open_without_writing(std::move(options), WriteBlock::ReadOnly, std::nullopt);
  }
  auto opened = open_writable(options);
  if (opened) return opened;
  std::optional<WriteBlock> block;
  if (is_disk_full(opened.error())) {
    block = WriteBlock::DiskFull;
  } else if (is_read_only(opened.error()) || read_only_place(dir, options.database_path)) {
    block = WriteBlock::ReadOnly;
  }
  if (!block) return opened;
  if (options.read_only_when_unwritable) {
    return open_without_writing(std::move(options), *block, std::move(opened.error()));
  }
  // SQLite says "unable to open database file" when it cannot make the log's index.
  if (*block == WriteBlock::ReadOnly && !is_read_only(opened.error())) {
    return std::unexpected(write_block_error(WriteBlock::ReadOnly, options.database_path, nullptr));
  }
  return opened;
}

std::expected<Store, StoreError> open_writable(StoreOptions& options) {
  // 2. The data directory. It and the database are owner-only when created here: memories hold
  // code, decisions and sometimes secrets. What already exists keeps its mode.
  const fs::path dir = platform::parent_dir(options.database_path);
  if (!dir.empty()) {
    if (auto made = platform::create_private_directory(dir); !made) {
      return std::unexpected(StoreError::io("cannot create " + platform::path_text(dir) + ": " + made.error().message));
    }
  }
  // SQLite gives its log and the log's index the database file's mode. A failure here is left for
  // SQLite's own open to report.
  const bool made = platform::create_private_file(options.database_path).value_or(false);
  // Looked at again when this open made the store, or the look found none: another user may have
  // made the directory or the file in between. A store the look saw stands as it was seen.
  if (made || !options.place->check.store) {
    options.place = look_at_place(options.database_path);
    if (auto refused = place_refusal(*options.place)) return std::unexpected(std::move(*refused));
  }
  // What was checked is what is opened: the file SQLite opens is compared with the look.
  auto checked = file_looked_at(*options.place, true);
  if (!checked) return std::unexpected(std::move(checked.error()));
  platform::test_pause("store-opening");

  // 3-5. The connection, waiting for other writers from its first statement on.
  const Clock::time_point open_deadline = Clock::now() + options.busy_timeout;
  auto opened = open_checked(*checked, options.database_path.string(), kOpenFlags);
  if (!opened) return std::unexpected(std::move(opened.error()));
  Db db = std::move(*opened);
  // SQLite opens a file it may not write (one made immutable, say) for reading instead of failing:
  // such a store is one that cannot be written, not one whose first write fails.
  if (sqlite3_db_readonly(db.get(), "main") == 1) {
    return std::unexpected(write_block_error(WriteBlock::ReadOnly, options.database_path, nullptr));
  }
  if (!options.checkpoint_on_close) sqlite3_db_config(db.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  if (auto set = set_busy_timeout(db, options.busy_timeout); !set) return std::unexpected(std::move(set.error()));

  // 6-7. The stem language before the schema: the triggers the gate creates call these functions.
  auto held = std::make_unique<settings::HeldSettings>(dir);
  const std::optional<settings::Language> language = choose_stem_language(options, *held);
  if (auto registered = options.sql_functions(db.get(), language); !registered) {
    return std::unexpected(StoreError::database(std::move(registered.error())));
  }

  // 8. Pragmas and the schema gate, inside the busy retry. The log and its index are opened here.
  if (auto ready = prepare_schema(db, options); !ready) {
    if (auto refused = take_open_refusal()) return std::unexpected(std::move(*refused));
    return std::unexpected(std::move(ready.error()));
  }

  // 9. A fixed-deadline store waits only for what is left of its budget. Any other store gets
  // its full wait back: a server that opened during contention must not fail every later write.
  if (options.fixed_deadline) {
    if (auto set = set_busy_timeout(db, time_left(open_deadline)); !set) return std::unexpected(std::move(set.error()));
  } else {
    if (auto set = set_busy_timeout(db, options.busy_timeout); !set) return std::unexpected(std::move(set.error()));
  }

  // 10.
  const auto deadline = options.fixed_deadline ? std::optional<Clock::time_point>(open_deadline) : std::nullopt;
  return finish_store(std::move(options), std::move(db), language, deadline, WriteBlock::None, std::move(held));
}

}  // namespace

// ---- Write transactions ----

WriteTransaction::WriteTransaction(WriteTransaction&& other) noexcept
    : use_(std::move(other.use_)), watch_(other.watch_), finished_(other.finished_) {
  other.finished_ = true;
}

WriteTransaction::~WriteTransaction() {
  if (finished_ || !use_.active()) return;
  Db& db = use_.db();
  // SQLite may already have ended the transaction itself (some errors roll back on their own).
  if (db.in_transaction()) (void)db.exec("ROLLBACK");
}

std::optional<StoreError> write_refusal(const Store& store) {
  if (store.write_block() == WriteBlock::None) return std::nullopt;
  return write_block_error(store.write_block(), store.options().database_path, store.options().place.get());
}

std::expected<WriteTransaction, StoreError> begin_write(Store& store) {
  if (auto refused = write_refusal(store)) return std::unexpected(std::move(*refused));
  ConnectionUse use = store.use();
  if (const auto deadline = store.deadline()) {
    if (auto set = set_busy_timeout(use.db(), time_left(*deadline)); !set)
      return std::unexpected(std::move(set.error()));
  }
  if (auto begun = use.db().exec("BEGIN IMMEDIATE"); !begun) {
    return std::unexpected(StoreError::database(std::move(begun.error())));
  }
  // While the write lock is held nobody else commits: what others changed is told apart here from
  // what this transaction will change. A failed look only moves the watch's generation on.
  FtsWatch* watch = store.fts_watch();
  if (watch) (void)watch->look(use.db());
  return WriteTransaction(std::move(use), watch);
}

std::expected<void, StoreError> commit_transaction(WriteTransaction transaction) {
  Db& db = transaction.db();
  transaction.finished_ = true;
  auto committed = db.exec("COMMIT");
  if (committed) {
    // At once, before another connection is likely to commit: the index as this commit left it.
    if (transaction.watch_ && transaction.watch_->wrote_index()) (void)transaction.watch_->look(db);
    return {};
  }
  if (db.in_transaction()) (void)db.exec("ROLLBACK");
  return std::unexpected(StoreError::database(std::move(committed.error())));
}

Clock::time_point busy_deadline(const Store& store) {
  if (const auto deadline = store.deadline()) return *deadline;
  return Clock::now() + store.options().busy_timeout;
}

}  // namespace velto::store
