#pragma once
// Thin RAII layer over the SQLite C API: one owner per connection and per statement.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace velto::store {

class StatementCache;

// A failure reported by SQLite (code = extended result code) or by reading a
// result (code = kNotSqlite), with its text.
struct SqliteError {
  static constexpr int kNotSqlite = -1;
  SqliteError() = default;
  SqliteError(int code_, std::string message_, int system_errno_ = 0, std::string database_file_ = {})
      : code(code_),
        message(std::move(message_)),
        system_errno(system_errno_),
        database_file(std::move(database_file_)) {}

  int code = kNotSqlite;
  std::string message;
  // The errno of the system call behind an I/O or open failure; 0 for every other failure.
  int system_errno = 0;
  // The connection's database file, so that a failure of its disk can say which disk; empty when
  // the connection has none or the failure is not SQLite's.
  std::string database_file;
};

class Db {
 public:
  Db();
  explicit Db(sqlite3* handle);
  Db(Db&& other) noexcept : handle_(other.handle_), cache_(std::move(other.cache_)) { other.handle_ = nullptr; }
  Db& operator=(Db&& other) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db();

  // Opens with the given sqlite3_open_v2 flags; extended result codes are on.
  static std::expected<Db, SqliteError> open(const std::string& path, int flags);

  sqlite3* get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

  // Runs one batch of statements (sqlite3_exec).
  std::expected<void, SqliteError> exec(std::string_view sql);
  std::expected<void, SqliteError> set_busy_timeout_ms(int ms);
  // True while a transaction is open ("still inside a transaction").
  bool in_transaction() const;
  // The connection's last error as an SqliteError.
  SqliteError last_error() const;
  std::int64_t last_insert_rowid() const;
  std::int64_t changes() const;

 private:
  friend class Stmt;
  sqlite3* handle_ = nullptr;
  // Statements kept prepared for this connection, keyed by their text; finalised before it closes.
  std::shared_ptr<StatementCache> cache_;
};

// Storage classes, as sqlite3_column_type reports them.
enum class ColumnType { Integer = 1, Real = 2, Text = 3, Blob = 4, Null = 5 };

class Stmt {
 public:
  Stmt() = default;
  Stmt(Stmt&& other) noexcept
      : db_(other.db_), stmt_(other.stmt_), home_(std::move(other.home_)), names_(std::move(other.names_)) {
    other.stmt_ = nullptr;
    other.names_.clear();
  }
  Stmt& operator=(Stmt&& other) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  static std::expected<Stmt, SqliteError> prepare(Db& db, std::string_view sql);
  // Lends the connection's kept statement for this text (prepared once, persistent); the Stmt
  // hands it back reset and cleared of bindings when it goes. A text already lent out, or a full
  // cache of lent statements, gets a statement of its own.
  static std::expected<Stmt, SqliteError> prepare_cached(Db& db, std::string_view sql);

  sqlite3_stmt* get() const { return stmt_; }

  int parameter_count() const;
  // Binding is 1-based, as in SQL ("?1"). Texts and blobs are copied.
  std::expected<void, SqliteError> bind(int index, std::int64_t value);
  std::expected<void, SqliteError> bind(int index, double value);
  std::expected<void, SqliteError> bind(int index, std::string_view text);
  std::expected<void, SqliteError> bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  std::expected<void, SqliteError> bind(int index, const std::string& text) {
    return bind(index, std::string_view(text));
  }
  std::expected<void, SqliteError> bind(int index, std::optional<std::string_view> text);
  std::expected<void, SqliteError> bind(int index, std::optional<std::int64_t> value);
  std::expected<void, SqliteError> bind_blob(int index, std::string_view bytes);
  std::expected<void, SqliteError> bind_null(int index);
  // A pointer that only an SQL function asking for this type name can read; `type` must be a
  // string that lasts, and the pointer must outlive every step of the run.
  std::expected<void, SqliteError> bind_pointer(int index, void* pointer, const char* type);

  // true: a row is ready; false: no more rows.
  std::expected<bool, SqliteError> step();
  // Steps to completion, for statements that return no rows.
  std::expected<void, SqliteError> run();
  void reset();

  int column_count() const;
  std::string_view column_name(int index) const;
  // The position of the first column whose name equals `name` in ASCII case, or -1. The names
  // are read once per run of the statement, so a row read field by field is no scan per field.
  int column_index(std::string_view name) const;
  ColumnType column_type(int index) const;
  std::int64_t column_int64(int index) const;
  double column_double(int index) const;
  // Raw bytes of a TEXT or BLOB column (empty for NULL).
  std::string_view column_bytes(int index) const;

 private:
  void release();

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  // Set while the statement is on loan from a connection's cache; expired once the connection
  // closed, after which the statement is this object's own to finalise.
  std::weak_ptr<StatementCache> home_;
  // The current run's column names, lower-cased; empty until asked for, cleared by a reset, as
  // the first step of a run may prepare the statement anew.
  struct ColumnName {
    std::string lower;
    bool first = true;  // no earlier column has this name
  };
  mutable std::vector<ColumnName> names_;
  mutable int name_hint_ = 0;
};

// Whether SQLite's datetime() reads the text as a time: the one test of a time a filter compares
// through datetime(), asked of a connection of its own so that no store is opened for it.
bool reads_as_datetime(std::string_view text);

}  // namespace velto::store
