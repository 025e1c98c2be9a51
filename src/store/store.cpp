#include "store/store.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <system_error>
#include <thread>

#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "settings/held_settings.hpp"
#include "settings/settings.hpp"
#include "store/fts_watch.hpp"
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

std::expected<Store, StoreError> open_store(StoreOptions options) {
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

  // 2. The data directory. It and the database are owner-only when created here: memories hold
  // code, decisions and sometimes secrets. What already exists keeps its mode.
  const fs::path dir = platform::parent_dir(options.database_path);
  if (!dir.empty()) {
    if (auto made = platform::create_private_directory(dir); !made) {
      return std::unexpected(StoreError::io("cannot create " + platform::path_text(dir) + ": " + made.error().message));
    }
  }
  // SQLite gives its -wal and -shm files the database file's mode. A failure here is left for
  // SQLite's own open to report.
  (void)platform::create_private_file(options.database_path);

  // 3-5. The connection, waiting for other writers from its first statement on.
  const Clock::time_point open_deadline = Clock::now() + options.busy_timeout;
  auto opened = Db::open(options.database_path.string(), kOpenFlags);
  if (!opened) return std::unexpected(StoreError::database(std::move(opened.error())));
  Db db = std::move(*opened);
  if (!options.checkpoint_on_close) sqlite3_db_config(db.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  if (auto set = set_busy_timeout(db, options.busy_timeout); !set) return std::unexpected(std::move(set.error()));

  // 6-7. The stem language before the schema: the triggers the gate creates call these functions.
  auto held = std::make_unique<settings::HeldSettings>(dir);
  const std::optional<settings::Language> language = choose_stem_language(options, *held);
  if (auto registered = options.sql_functions(db.get(), language); !registered) {
    return std::unexpected(StoreError::database(std::move(registered.error())));
  }

  // 8. Pragmas and the schema gate, inside the busy retry.
  if (auto ready = prepare_schema(db, options); !ready) return std::unexpected(std::move(ready.error()));

  // 9. A fixed-deadline store waits only for what is left of its budget. Any other store gets
  // its full wait back: a server that opened during contention must not fail every later write.
  if (options.fixed_deadline) {
    if (auto set = set_busy_timeout(db, time_left(open_deadline)); !set) return std::unexpected(std::move(set.error()));
  } else {
    if (auto set = set_busy_timeout(db, options.busy_timeout); !set) return std::unexpected(std::move(set.error()));
  }

  // 10.
  auto state = std::make_unique<Store::State>();
  state->deadline = options.fixed_deadline ? std::optional<Clock::time_point>(open_deadline) : std::nullopt;
  state->options = std::move(options);
  state->db = std::move(db);
  state->stem_language = language.value_or(settings::Language::En);
  state->stem_language_defaulted = !language.has_value();
  state->settings = std::move(held);
  return Store(std::move(state));
}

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

std::expected<WriteTransaction, StoreError> begin_write(Store& store) {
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
