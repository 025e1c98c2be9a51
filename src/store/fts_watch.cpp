// The pre-update hook is part of Debian's SQLite build; the header declares it only on request.
#define SQLITE_ENABLE_PREUPDATE_HOOK 1
#include "store/fts_watch.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <new>
#include <string_view>

#include "store/fts_format.hpp"
#include "store/rows.hpp"
#include "util/expected.hpp"

namespace velto::store {
namespace {

constexpr std::string_view kContentTable = "observations";
constexpr std::string_view kIndexPrefix = "observations_fts_";
constexpr std::string_view kSizesTable = "observations_fts_docsize";
// The columns the memories' triggers copy into the index.
constexpr std::array<std::string_view, 6> kIndexedColumns = {"title", "content", "tool_name",
                                                             "type",  "project", "topic_key"};

// The index's structure record (its segments, rewritten by every change to the index) and its
// averages record (rows and tokens), then the count of commits by other connections, in one
// snapshot: the records first, as the pragma reads the snapshot a statement has already begun.
constexpr std::string_view kIndexRecordsSql =
    "SELECT (SELECT block FROM observations_fts_data WHERE id = ?1), "
    "(SELECT block FROM observations_fts_data WHERE id = ?2)";
constexpr std::string_view kDataVersionSql = "PRAGMA data_version";

bool same_value(sqlite3_value* a, sqlite3_value* b) {
  const int type = sqlite3_value_type(a);
  if (type != sqlite3_value_type(b)) return false;
  switch (type) {
    case SQLITE_NULL:
      return true;
    case SQLITE_INTEGER:
      return sqlite3_value_int64(a) == sqlite3_value_int64(b);
    case SQLITE_FLOAT: {
      const double x = sqlite3_value_double(a), y = sqlite3_value_double(b);
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    default: {
      const int n = sqlite3_value_bytes(a);
      if (n != sqlite3_value_bytes(b)) return false;
      const void* p = sqlite3_value_blob(a);
      const void* q = sqlite3_value_blob(b);
      return n == 0 || (p && q && std::memcmp(p, q, static_cast<std::size_t>(n)) == 0);
    }
  }
}

// A record as bytes with its length in front, so that two pairs of records compare as pairs.
void append_record(std::string& out, const Stmt& stmt, int column) {
  const std::string_view bytes =
      stmt.column_type(column) == ColumnType::Null ? std::string_view() : stmt.column_bytes(column);
  out += std::to_string(bytes.size());
  out += ':';
  out.append(bytes);
}

}  // namespace

FtsWatch::FtsWatch(Db& db) : handle_(db.get()) {
  static std::atomic<std::uint64_t> last{0};
  serial_ = ++last;
}

std::expected<std::unique_ptr<FtsWatch>, StoreError> FtsWatch::start(Db& db) {
  std::unique_ptr<FtsWatch> watch(new FtsWatch(db));
  auto stmt = prepare(db, "SELECT name FROM pragma_table_info('observations')");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  std::vector<std::string> names;
  for (;;) {
    auto stepped = stmt->step();
    if (!stepped) return std::unexpected(StoreError::database(std::move(stepped.error())));
    if (!*stepped) break;
    names.emplace_back(stmt->column_bytes(0));
  }
  for (const auto& [column, at] :
       {std::pair{"session_id", &watch->session_column_}, std::pair{"deleted_at", &watch->deleted_column_}}) {
    const auto found = std::find(names.begin(), names.end(), column);
    if (found != names.end()) *at = static_cast<int>(found - names.begin());
  }
  for (const std::string_view column : kIndexedColumns) {
    const auto at = std::find(names.begin(), names.end(), column);
    if (at == names.end()) {
      watch->indexed_.clear();
      break;
    }
    watch->indexed_.push_back(static_cast<int>(at - names.begin()));
  }
  sqlite3_preupdate_hook(db.get(), &FtsWatch::on_change, watch.get());
  return watch;
}

FtsWatch::~FtsWatch() {
  if (handle_) sqlite3_preupdate_hook(handle_, nullptr, nullptr);
}

// The keys are sqlite3_int64, long long, whatever std::int64_t is.
void FtsWatch::on_change(void* self, sqlite3* db, int op, const char* schema, const char* table, long long old_key,
                         long long new_key) {
  auto& w = *static_cast<FtsWatch*>(self);
  if (std::strcmp(schema, "main") != 0) return;
  const std::string_view name(table);
  if (name == kContentTable) {
    w.wrote_ = true;
    w.memory_written(db, op, old_key, new_key);
    bool same_text = op == SQLITE_UPDATE && old_key == new_key && !w.indexed_.empty();
    for (std::size_t i = 0; same_text && i < w.indexed_.size(); ++i) {
      sqlite3_value* before = nullptr;
      sqlite3_value* after = nullptr;
      same_text = sqlite3_preupdate_old(db, w.indexed_[i], &before) == SQLITE_OK &&
                  sqlite3_preupdate_new(db, w.indexed_[i], &after) == SQLITE_OK && before && after &&
                  same_value(before, after);
    }
    // Its trigger deletes and writes again the same index rows, which leave the index as it was.
    if (same_text) {
      w.rewritten_ = old_key;
      return;
    }
    w.rewritten_.reset();
    if (op != SQLITE_INSERT) w.row_changed(old_key);
    if (op != SQLITE_DELETE) w.row_changed(new_key);
    return;
  }
  if (!name.starts_with(kIndexPrefix)) return;
  w.wrote_ = true;
  // Every change to a row's index entry also writes its size; a rebuild or a direct write to the
  // index shows here without a change to the memory.
  if (name != kSizesTable) return;
  for (const long long key : {old_key, new_key}) {
    if (w.rewritten_ && key == *w.rewritten_) continue;
    w.row_changed(key);
  }
}

void FtsWatch::row_changed(std::int64_t rowid) {
  // A rewrite writes the row's size twice, after its memory's own change; once a reader took its
  // place after the row, the row's next change is recorded again.
  if (!recorded_.empty() && recorded_.back() == rowid && first_ + recorded_.size() > handed_) return;
  if (recorded_.size() == kMostRecorded) {
    const std::size_t dropped = kMostRecorded / 2;
    recorded_.erase(recorded_.begin(), recorded_.begin() + static_cast<std::ptrdiff_t>(dropped));
    first_ += dropped;
  }
  try {
    recorded_.push_back(rowid);
  } catch (const std::bad_alloc&) {
    // Inside SQLite's callback nothing may throw: every reader starts again instead.
    first_ += recorded_.size() + 1;
    recorded_.clear();
  }
}

void FtsWatch::memory_written(sqlite3* db, int op, std::int64_t old_key, std::int64_t new_key) {
  if (memories_.size() == kMostRecorded) {
    // A reader further behind starts again; the record keeps its most recent half.
    const std::size_t dropped = kMostRecorded / 2;
    memories_.erase(memories_.begin(), memories_.begin() + static_cast<std::ptrdiff_t>(dropped));
    memories_first_ += dropped;
  }
  try {
    MemoryBefore before;
    before.rowid = op == SQLITE_INSERT ? new_key : old_key;
    if (op != SQLITE_INSERT) {
      sqlite3_value* session = nullptr;
      sqlite3_value* deleted = nullptr;
      if (session_column_ < 0 || deleted_column_ < 0 ||
          sqlite3_preupdate_old(db, session_column_, &session) != SQLITE_OK ||
          sqlite3_preupdate_old(db, deleted_column_, &deleted) != SQLITE_OK || !session || !deleted) {
        // What the row held is unknown: every reader starts again.
        memories_first_ += memories_.size() + 1;
        memories_.clear();
        return;
      }
      before.existed = true;
      before.live = sqlite3_value_type(deleted) == SQLITE_NULL;
      before.text_session = sqlite3_value_type(session) == SQLITE_TEXT;
      if (before.text_session) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(session));
        before.session.assign(text ? text : "", static_cast<std::size_t>(sqlite3_value_bytes(session)));
      }
    }
    memories_.push_back(std::move(before));
    // A row whose key changes is a new row at its new key.
    if (op == SQLITE_UPDATE && new_key != old_key) memories_.push_back(MemoryBefore{new_key, false, false, false, {}});
  } catch (const std::bad_alloc&) {
    // Inside SQLite's callback nothing may throw: every reader starts again instead.
    memories_first_ += memories_.size() + 1;
    memories_.clear();
  }
}

std::optional<std::span<const FtsWatch::MemoryBefore>> FtsWatch::memories_since(Mark mark) const {
  if (mark < memories_first_ || mark > memories_first_ + memories_.size()) return std::nullopt;
  return std::span<const MemoryBefore>(memories_).subspan(static_cast<std::size_t>(mark - memories_first_));
}

std::optional<std::span<const std::int64_t>> FtsWatch::changed_since(Mark mark) const {
  if (mark < first_ || mark > first_ + recorded_.size()) return std::nullopt;
  return std::span<const std::int64_t>(recorded_).subspan(static_cast<std::size_t>(mark - first_));
}

std::expected<void, StoreError> FtsWatch::look_in_snapshot(Db& db) {
  std::string records;
  {
    auto stmt = prepare_bound(db, kIndexRecordsSql, {kFtsStructureRowid, kFtsAveragesRowid});
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    auto stepped = stmt->step();
    if (!stepped) return std::unexpected(StoreError::database(std::move(stepped.error())));
    if (!*stepped) return std::unexpected(no_row_error(kIndexRecordsSql));
    append_record(records, *stmt, 0);
    append_record(records, *stmt, 1);
  }
  std::int64_t version = 0;
  VELTO_TRY(version, query_required_row(db, kDataVersionSql, {}, [](const Row& row) { return row.integer(0); }));
  // Commits of other connections since the last look that left the index's records as they were
  // changed other tables (a hook's prompt, a session). When this connection wrote the index too,
  // the records cannot tell whose change they show.
  const bool others_committed = data_version_ && *data_version_ != version;
  if (!data_version_ || (others_committed && (wrote_ || records != index_records_))) ++generation_;
  data_version_ = version;
  index_records_ = std::move(records);
  wrote_ = false;
  return {};
}

std::expected<void, StoreError> FtsWatch::look(Db& db) {
  std::expected<void, StoreError> looked;
  if (db.in_transaction()) {
    looked = look_in_snapshot(db);
  } else if (auto begun = db.exec("BEGIN"); !begun) {
    looked = std::unexpected(StoreError::database(std::move(begun.error())));
  } else {
    looked = look_in_snapshot(db);
    if (db.in_transaction() && !db.exec("COMMIT")) (void)db.exec("ROLLBACK");
  }
  if (!looked) {
    // Whatever changed is unknown now; the next look starts afresh.
    ++generation_;
    data_version_.reset();
  }
  return looked;
}

}  // namespace velto::store
