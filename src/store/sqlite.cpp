#include "store/sqlite.hpp"

#include <sqlite3.h>

#include <cstdint>
#include <vector>

#include "store/checked_open.hpp"
#include "util/text.hpp"

namespace velto::store {
namespace {

// What a full disk needs to be named: SQLite keeps the errno only for I/O and open failures (after
// any other it is stale), and the file is kept only for those and SQLITE_FULL, the failures a full
// disk gives, so that the busy errors a write retries on cost no copy of it.
void add_system_cause(SqliteError& e, sqlite3* db) {
  if (!db) return;
  const int primary = e.code & 0xff;
  const bool system_failure = primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN;
  if (system_failure) e.system_errno = sqlite3_system_errno(db);
  if (!system_failure && primary != SQLITE_FULL) return;
  if (const char* file = sqlite3_db_filename(db, "main")) e.database_file = file;
}

SqliteError error_of(sqlite3* db, int rc) {
  SqliteError e;
  e.code = db ? sqlite3_extended_errcode(db) : rc;
  if (e.code == SQLITE_OK) e.code = rc;
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  e.message = msg ? msg : sqlite3_errstr(rc);
  add_system_cause(e, db);
  return e;
}

// Enough for every fixed statement of a search, a recall or a save; dynamic texts evict the
// statement used longest ago. A server that saves and recalls in turn on a large store prepares a
// few of them again on some calls, which costs it nothing measurable (docs/performance.md).
constexpr std::size_t kCachedStatements = 48;

}  // namespace

class StatementCache {
 public:
  StatementCache() = default;
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;
  // Statements still on loan are finalised by their borrowers once this is gone.
  ~StatementCache() {
    for (auto& e : entries_) {
      if (!e.lent) sqlite3_finalize(e.stmt);
    }
  }

  sqlite3_stmt* borrow(std::string_view sql) {
    for (auto& e : entries_) {
      if (!e.lent && e.sql == sql) {
        e.lent = true;
        return e.stmt;
      }
    }
    return nullptr;
  }

  // Keeps a freshly prepared statement as lent; false when there is no room for it.
  bool keep(std::string_view sql, sqlite3_stmt* stmt) {
    if (entries_.size() < kCachedStatements) {
      entries_.push_back(Entry{std::string(sql), stmt, true, 0});
      return true;
    }
    Entry* oldest = nullptr;
    for (auto& e : entries_) {
      if (!e.lent && (!oldest || e.used < oldest->used)) oldest = &e;
    }
    if (!oldest) return false;
    sqlite3_finalize(oldest->stmt);
    *oldest = Entry{std::string(sql), stmt, true, 0};
    return true;
  }

  void give_back(sqlite3_stmt* stmt) {
    for (auto& e : entries_) {
      if (e.stmt == stmt) {
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        e.lent = false;
        e.used = ++clock_;
        return;
      }
    }
    sqlite3_finalize(stmt);
  }

 private:
  struct Entry {
    std::string sql;
    sqlite3_stmt* stmt = nullptr;
    bool lent = false;
    std::uint64_t used = 0;
  };
  std::vector<Entry> entries_;
  std::uint64_t clock_ = 0;
};

Db::Db() : cache_(std::make_shared<StatementCache>()) {}

Db::Db(sqlite3* handle) : handle_(handle), cache_(std::make_shared<StatementCache>()) {}

Db& Db::operator=(Db&& other) noexcept {
  if (this != &other) {
    cache_.reset();
    if (handle_) sqlite3_close_v2(handle_);
    handle_ = other.handle_;
    cache_ = std::move(other.cache_);
    other.handle_ = nullptr;
  }
  return *this;
}

Db::~Db() {
  // The kept statements go first: a connection with statements left open would linger.
  cache_.reset();
  if (handle_) sqlite3_close_v2(handle_);
}

std::expected<Db, SqliteError> Db::open(const std::string& path, int flags) {
  install_open_check();
  sqlite3* handle = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &handle, flags, nullptr);
  Db db(handle);
  if (rc != SQLITE_OK) {
    SqliteError e = error_of(handle, rc);
    return std::unexpected(std::move(e));
  }
  sqlite3_extended_result_codes(handle, 1);
  return db;
}

std::expected<void, SqliteError> Db::exec(std::string_view sql) {
  std::string text(sql);
  char* err = nullptr;
  const int rc = sqlite3_exec(handle_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    SqliteError e;
    e.code = sqlite3_extended_errcode(handle_);
    if (e.code == SQLITE_OK) e.code = rc;
    e.message = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    add_system_cause(e, handle_);
    return std::unexpected(std::move(e));
  }
  return {};
}

std::expected<void, SqliteError> Db::set_busy_timeout_ms(int ms) {
  const int rc = sqlite3_busy_timeout(handle_, ms);
  if (rc != SQLITE_OK) return std::unexpected(error_of(handle_, rc));
  return {};
}

bool Db::in_transaction() const { return handle_ && sqlite3_get_autocommit(handle_) == 0; }

SqliteError Db::last_error() const { return error_of(handle_, sqlite3_errcode(handle_)); }

std::int64_t Db::last_insert_rowid() const { return sqlite3_last_insert_rowid(handle_); }

std::int64_t Db::changes() const { return sqlite3_changes64(handle_); }

void Stmt::release() {
  if (!stmt_) return;
  if (auto home = home_.lock()) {
    home->give_back(stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  home_.reset();
}

Stmt& Stmt::operator=(Stmt&& other) noexcept {
  if (this != &other) {
    release();
    db_ = other.db_;
    stmt_ = other.stmt_;
    home_ = std::move(other.home_);
    names_ = std::move(other.names_);
    name_hint_ = 0;
    other.stmt_ = nullptr;
    other.names_.clear();
  }
  return *this;
}

Stmt::~Stmt() { release(); }

std::expected<Stmt, SqliteError> Stmt::prepare(Db& db, std::string_view sql) {
  Stmt s;
  s.db_ = db.get();
  const int rc = sqlite3_prepare_v2(db.get(), sql.data(), static_cast<int>(sql.size()), &s.stmt_, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(error_of(db.get(), rc));
  if (!s.stmt_) return std::unexpected(SqliteError{SQLITE_MISUSE, "statement text holds no statement"});
  return s;
}

std::expected<Stmt, SqliteError> Stmt::prepare_cached(Db& db, std::string_view sql) {
  if (!db.cache_) return prepare(db, sql);
  Stmt s;
  s.db_ = db.get();
  if (sqlite3_stmt* kept = db.cache_->borrow(sql)) {
    s.stmt_ = kept;
    s.home_ = db.cache_;
    return s;
  }
  const int rc = sqlite3_prepare_v3(db.get(), sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                    &s.stmt_, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(error_of(db.get(), rc));
  if (!s.stmt_) return std::unexpected(SqliteError{SQLITE_MISUSE, "statement text holds no statement"});
  if (db.cache_->keep(sql, s.stmt_)) s.home_ = db.cache_;
  return s;
}

int Stmt::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

#define VELTO_BIND_CHECK(call)                                        \
  do {                                                                \
    const int rc_ = (call);                                           \
    if (rc_ != SQLITE_OK) return std::unexpected(error_of(db_, rc_)); \
    return {};                                                        \
  } while (0)

std::expected<void, SqliteError> Stmt::bind(int index, std::int64_t value) {
  VELTO_BIND_CHECK(sqlite3_bind_int64(stmt_, index, value));
}

std::expected<void, SqliteError> Stmt::bind(int index, double value) {
  VELTO_BIND_CHECK(sqlite3_bind_double(stmt_, index, value));
}

std::expected<void, SqliteError> Stmt::bind(int index, std::string_view text) {
  // A non-null pointer even for "" so the value binds as empty TEXT, not NULL.
  VELTO_BIND_CHECK(
      sqlite3_bind_text64(stmt_, index, text.data() ? text.data() : "", text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

std::expected<void, SqliteError> Stmt::bind(int index, std::optional<std::string_view> text) {
  if (!text) return bind_null(index);
  return bind(index, *text);
}

std::expected<void, SqliteError> Stmt::bind(int index, std::optional<std::int64_t> value) {
  if (!value) return bind_null(index);
  return bind(index, *value);
}

std::expected<void, SqliteError> Stmt::bind_blob(int index, std::string_view bytes) {
  VELTO_BIND_CHECK(sqlite3_bind_blob64(stmt_, index, bytes.data() ? bytes.data() : "", bytes.size(), SQLITE_TRANSIENT));
}

std::expected<void, SqliteError> Stmt::bind_null(int index) { VELTO_BIND_CHECK(sqlite3_bind_null(stmt_, index)); }

std::expected<void, SqliteError> Stmt::bind_pointer(int index, void* pointer, const char* type) {
  VELTO_BIND_CHECK(sqlite3_bind_pointer(stmt_, index, pointer, type, nullptr));
}

#undef VELTO_BIND_CHECK

std::expected<bool, SqliteError> Stmt::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  // The run is over: a next step starts another, which may prepare the statement anew.
  names_.clear();
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error_of(db_, rc));
}

std::expected<void, SqliteError> Stmt::run() {
  for (;;) {
    auto r = step();
    if (!r) return std::unexpected(std::move(r.error()));
    if (!*r) return {};
  }
}

void Stmt::reset() {
  names_.clear();
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Stmt::column_count() const { return sqlite3_column_count(stmt_); }

std::string_view Stmt::column_name(int index) const {
  const char* n = sqlite3_column_name(stmt_, index);
  return n ? std::string_view(n) : std::string_view();
}

int Stmt::column_index(std::string_view name) const {
  const int count = column_count();
  if (names_.size() != static_cast<std::size_t>(count)) {
    names_.clear();
    names_.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      ColumnName entry;
      entry.lower = util::to_lower_ascii(column_name(i));
      for (const auto& earlier : names_) {
        if (earlier.lower == entry.lower) {
          entry.first = false;
          break;
        }
      }
      names_.push_back(std::move(entry));
    }
    name_hint_ = 0;
  }
  // Fields are mostly read in the order of the columns: the search starts after the last hit.
  for (int n = 0; n < count; ++n) {
    const int i = (name_hint_ + n) % count;
    const ColumnName& entry = names_[static_cast<std::size_t>(i)];
    // The names asked for are mostly lower case already: a plain comparison settles them.
    if (entry.first && (entry.lower == name || util::ascii_iequals(entry.lower, name))) {
      name_hint_ = i + 1 == count ? 0 : i + 1;
      return i;
    }
  }
  return -1;
}

ColumnType Stmt::column_type(int index) const { return static_cast<ColumnType>(sqlite3_column_type(stmt_, index)); }

std::int64_t Stmt::column_int64(int index) const { return sqlite3_column_int64(stmt_, index); }

double Stmt::column_double(int index) const { return sqlite3_column_double(stmt_, index); }

std::string_view Stmt::column_bytes(int index) const {
  const void* p = sqlite3_column_blob(stmt_, index);
  const int n = sqlite3_column_bytes(stmt_, index);
  if (!p || n <= 0) return {};
  return std::string_view(static_cast<const char*>(p), static_cast<std::size_t>(n));
}

namespace {
constexpr std::string_view kReadsAsDatetimeSql = "SELECT datetime(?1) IS NOT NULL";
}  // namespace

bool reads_as_datetime(std::string_view text) {
  auto db = Db::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY | SQLITE_OPEN_NOMUTEX);
  if (!db) return false;
  auto stmt = Stmt::prepare(*db, kReadsAsDatetimeSql);
  if (!stmt || !stmt->bind(1, text)) return false;
  auto row = stmt->step();
  return row && *row && stmt->column_int64(0) == 1;
}

}  // namespace velto::store
