#pragma once
// The store handle: one SQLite connection with the options it was opened with, opened
// through the schema gate, and the write-transaction discipline every writer follows.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>

#include "settings/language.hpp"
#include "settings/settings.hpp"
#include "store/error.hpp"
#include "store/sqlite.hpp"

namespace velto::store {

class FtsWatch;
struct StorePlace;

using Clock = std::chrono::steady_clock;

// Registers on a new connection the SQL functions the schema's triggers call, given the stem
// language. The layer that owns those functions hands it in, so the store depends on nothing above it.
using SqlFunctionRegistrar = std::expected<void, SqliteError> (*)(sqlite3* db,
                                                                  std::optional<settings::Language> language);

// The semantic model directory named by VELTO_MODEL_DIR, when set and not empty.
std::optional<std::filesystem::path> model_dir_from_env();

// Why a store was opened without writing to it: none for a store opened as usual. NotOwned: the
// data directory or the store belongs to another user and this user could write it, but nothing of
// this user's goes into it (one it cannot write is ReadOnly).
enum class WriteBlock : std::uint8_t { None, ReadOnly, DiskFull, NotOwned };

struct StoreOptions {
  // The database file; must be absolute.
  std::filesystem::path database_path;
  std::optional<std::filesystem::path> model_dir = model_dir_from_env();
  // How long a store call waits for another writer; also the open's retry budget.
  std::chrono::nanoseconds busy_timeout = std::chrono::seconds(5);
  std::chrono::nanoseconds duplicate_window = std::chrono::seconds(900);
  std::uint64_t max_text_bytes = 50000;
  std::uint64_t review_page_size = 20;
  // Upper bound of a search's limit; at least 1.
  std::uint64_t max_search_results = 20;
  // One deadline fixed at open governs every later wait for the write lock.
  bool fixed_deadline = false;
  // Off for short processes that run over and over (the hooks): closing then leaves the
  // write-ahead log for the next writer to fold in, instead of folding and deleting it with
  // several disk syncs on every exit.
  bool checkpoint_on_close = true;
  // The page cache's size in pages, when set (SQLite's default is 2 MiB). The hooks keep it
  // small: a short process pays more for each page of memory it touches for the first time
  // than for reading a page of the database again into memory it has touched already.
  std::optional<int> cache_pages;
  // Stem-language override; when absent the settings file beside the database decides.
  std::optional<settings::Language> language;
  // For a command that only reads: where the store cannot be written (a read-only directory, or a
  // disk too full for the write-ahead log's index) or must not be (another user's), it is opened
  // read-only instead of failing, with no schema step, no checkpoint and no pragma that writes, and
  // every write on it is refused.
  bool read_only_when_unwritable = false;
  // Required: open_store refuses a store without it.
  SqlFunctionRegistrar sql_functions = nullptr;
  // The look at the store's place (store/place_check.hpp) that this open goes by instead of
  // looking again, when it is of `database_path`: one a caller made just before, or the one an
  // earlier open made, which open_store sets here in the options the store keeps, so that a copy
  // of them opens the same store again without a look. It is looked at again when it found no
  // store or the open has to make one, and SQLite must open the very file it saw.
  std::shared_ptr<const StorePlace> place;

  // Pacing of the open's busy retry: the first pause, doubled up to the cap. Only tests
  // shorten these.
  std::chrono::milliseconds open_retry_first_pause{10};
  std::chrono::milliseconds open_retry_max_pause{250};
};

class Store;
struct StoreAssembly;

// Exclusive use of the store's connection while it lives. Starting a second use while one
// is under way (for example from an SQL function callback) is a programming error that
// stops the program.
class ConnectionUse {
 public:
  ConnectionUse(ConnectionUse&& other) noexcept;
  ConnectionUse& operator=(ConnectionUse&&) = delete;
  ConnectionUse(const ConnectionUse&) = delete;
  ConnectionUse& operator=(const ConnectionUse&) = delete;
  ~ConnectionUse();

  Db& db() const { return *db_; }
  // False once moved from.
  bool active() const { return db_ != nullptr; }

 private:
  friend class Store;
  ConnectionUse(Db* db, std::atomic<bool>* in_use) : db_(db), in_use_(in_use) {}
  Db* db_;
  std::atomic<bool>* in_use_;
};

class Store {
 public:
  Store(Store&&) noexcept;
  Store& operator=(Store&&) noexcept;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  const StoreOptions& options() const;
  // Present only with fixed_deadline: the clock just before the connection was opened plus busy_timeout.
  std::optional<Clock::time_point> deadline() const;
  settings::Language stem_language() const;
  // True when neither the option nor the settings file named a language the program knows.
  bool stem_language_defaulted() const;
  // The directory holding the database file; empty when the path has none.
  std::filesystem::path data_dir() const;
  // Why the store was opened read-only; None when it can be written.
  WriteBlock write_block() const;
  // The settings file beside the database as it is now; read again only when it changed since
  // the last look, so a long-lived store pays one look at the file per call.
  settings::Settings settings() const;

  // Takes the connection for one operation. Aborts on a nested use.
  ConnectionUse use();

  // The watch over the memories' full-text index, started on this connection (`db`, from a use
  // of it under way) by the first caller that keeps something of the index between calls. Once
  // started, every write transaction looks at the index as it begins and after it commits.
  std::expected<FtsWatch*, StoreError> start_fts_watch(Db& db);
  FtsWatch* fts_watch() const;

 private:
  struct State;
  friend std::expected<Store, StoreError> open_store(StoreOptions options);
  friend struct StoreAssembly;
  explicit Store(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Opens (creating when missing) the database, registers the SQL functions through the options, sets the
// connection pragmas and runs the schema gate, retrying while another process holds the
// file. On failure nothing stays open. A data directory or store every user may write is refused
// (UnsafePlace), and so is one another user owns, unless it is only to be read.
std::expected<Store, StoreError> open_store(StoreOptions options);

// The statements of one answer read one snapshot of the store: outside a transaction each
// statement takes and drops a read lock of its own, two system calls, and may see a commit the one
// before it did not. It takes the connection only to begin and to end; a connection already inside
// a transaction is left as it is.
class ReadSnapshot {
 public:
  explicit ReadSnapshot(Store& store);
  ~ReadSnapshot();
  ReadSnapshot(const ReadSnapshot&) = delete;
  ReadSnapshot& operator=(const ReadSnapshot&) = delete;

 private:
  // Null unless this snapshot began the transaction.
  Store* store_ = nullptr;
};

// An open write transaction; holds the store's connection for its whole life. Rolled back
// when it ends without a commit.
class WriteTransaction {
 public:
  WriteTransaction(WriteTransaction&& other) noexcept;
  WriteTransaction& operator=(WriteTransaction&&) = delete;
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;
  ~WriteTransaction();

  Db& db() const { return use_.db(); }

 private:
  friend std::expected<WriteTransaction, StoreError> begin_write(Store& store);
  friend std::expected<void, StoreError> commit_transaction(WriteTransaction transaction);
  WriteTransaction(ConnectionUse use, FtsWatch* watch) : use_(std::move(use)), watch_(watch) {}
  ConnectionUse use_;
  FtsWatch* watch_ = nullptr;
  bool finished_ = false;
};

// What every write on a store opened without writing answers (the read-only or the disk-full
// text); nothing for a store opened as usual.
std::optional<StoreError> write_refusal(const Store& store);

// "BEGIN IMMEDIATE", after setting the busy timeout to the time left when the store has a
// fixed deadline. A writer holding the lock past the wait gives a busy Database error.
std::expected<WriteTransaction, StoreError> begin_write(Store& store);

// "COMMIT"; when the commit fails the transaction is rolled back and the commit's error returned.
std::expected<void, StoreError> commit_transaction(WriteTransaction transaction);

// The instant by which a store call must hold the write lock: the fixed deadline, or now plus busy_timeout.
Clock::time_point busy_deadline(const Store& store);

// A duration as SQLite's busy timeout: whole milliseconds, rounded down; negative gives 0.
std::int64_t busy_timeout_ms(std::chrono::nanoseconds duration);

}  // namespace velto::store
