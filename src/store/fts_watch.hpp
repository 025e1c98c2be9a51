#pragma once
// What a long-lived connection learns about changes to the memories' full-text index
// (observations_fts) behind what it keeps from it: the rows its own statements change, seen as
// they are written, and whether another connection changed the index, seen from the index's own
// records each time the connection looks.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "store/error.hpp"
#include "store/sqlite.hpp"

namespace velto::store {

class FtsWatch {
 public:
  // A place in the record of the rows changed.
  using Mark = std::uint64_t;
  // Changes kept in the record; a reader further behind than these starts again.
  static constexpr std::size_t kMostRecorded = 4096;

  // Watches the connection from now on (its pre-update hook). Another hook on the same
  // connection would be replaced by this one; velto sets none.
  static std::expected<std::unique_ptr<FtsWatch>, StoreError> start(Db& db);
  ~FtsWatch();
  FtsWatch(const FtsWatch&) = delete;
  FtsWatch& operator=(const FtsWatch&) = delete;

  // Moves past what another connection may have committed since the last look: when it changed
  // the index, or may have (this connection wrote it too in the meantime, so the two cannot be
  // told apart), the generation moves on. Reads the index's records in one snapshot: inside the
  // caller's transaction, or a read transaction of its own.
  std::expected<void, StoreError> look(Db& db);
  // Moves on whenever the index may have changed in a way the record of rows does not tell.
  std::uint64_t generation() const { return generation_; }

  // The record of the rows whose indexed text this connection changed (added, rewritten,
  // deleted), each reader keeping its own place in it: the place now, and the rows recorded since
  // `mark`, in the order seen, a row possibly more than once; nothing once the record no longer
  // reaches back to it.
  Mark mark() const {
    handed_ = first_ + recorded_.size();
    return handed_;
  }
  std::optional<std::span<const std::int64_t>> changed_since(Mark mark) const;

  // Whether this connection wrote to the index since the last look.
  bool wrote_index() const { return wrote_; }

  // The record of every memory row this connection inserted, changed or deleted, whatever the
  // column, each with what the row held just before (none for an insert): its session and whether
  // it was live. A reader that keeps counts by session reads the rows as they are now and takes
  // the first record of each row since its mark as what it had counted. Places work as mark()'s.
  struct MemoryBefore {
    std::int64_t rowid = 0;
    bool existed = false;
    bool live = false;
    bool text_session = false;  // the session id was text (another kind never matches a listed one)
    std::string session;
  };
  Mark memory_mark() const { return memories_first_ + memories_.size(); }
  std::optional<std::span<const MemoryBefore>> memories_since(Mark mark) const;

  // Unique to this watch in the process: what a reader kept from another watch's connection is
  // not this one's.
  std::uint64_t serial() const { return serial_; }

 private:
  explicit FtsWatch(Db& db);
  static void on_change(void* self, sqlite3* db, int op, const char* schema, const char* table, long long old_key,
                        long long new_key);
  void row_changed(std::int64_t rowid);
  std::expected<void, StoreError> look_in_snapshot(Db& db);

  sqlite3* handle_ = nullptr;
  std::uint64_t serial_ = 0;
  // Positions in observations of the columns its triggers copy into the index; empty when one is
  // missing, and then every update counts as a change of text.
  std::vector<int> indexed_;
  std::uint64_t generation_ = 0;
  std::optional<std::int64_t> data_version_;
  std::string index_records_;  // the structure and averages records at the last look
  bool wrote_ = false;
  Mark first_ = 0;           // the mark of recorded_.front()
  mutable Mark handed_ = 0;  // the last mark a reader was given
  std::vector<std::int64_t> recorded_;
  // The memory updated last without a change to its indexed text, whose index rows its trigger
  // writes again as they were.
  std::optional<std::int64_t> rewritten_;
  // Positions in observations of session_id and deleted_at; -1 when missing.
  int session_column_ = -1;
  int deleted_column_ = -1;
  Mark memories_first_ = 0;
  std::vector<MemoryBefore> memories_;
  void memory_written(sqlite3* db, int op, std::int64_t old_key, std::int64_t new_key);
};

}  // namespace velto::store
