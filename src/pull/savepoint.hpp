#pragma once
// A savepoint inside an open write transaction, so one pulled change (or one parked
// relation) that fails for good can be undone alone while the transaction goes on.
// Included only by the .cpp files that apply pulled changes.

#include <expected>

#include "store/error.hpp"
#include "store/sqlite.hpp"

namespace velto::pull::detail {

class Savepoint {
 public:
  static std::expected<Savepoint, store::StoreError> open(store::Db& db) {
    if (auto ok = db.exec("SAVEPOINT velto_pulled"); !ok)
      return std::unexpected(store::StoreError::database(ok.error()));
    return Savepoint(db);
  }
  Savepoint(Savepoint&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  Savepoint& operator=(Savepoint&&) = delete;
  Savepoint(const Savepoint&) = delete;
  Savepoint& operator=(const Savepoint&) = delete;
  // Undone unless released: a savepoint left open would swallow the caller's later work.
  ~Savepoint() { rollback(); }

  std::expected<void, store::StoreError> release() {
    if (db_ == nullptr) return {};
    store::Db* db = db_;
    db_ = nullptr;
    if (auto ok = db->exec("RELEASE velto_pulled"); !ok)
      return std::unexpected(store::StoreError::database(ok.error()));
    return {};
  }
  // Undoes the work since the savepoint; the transaction stays open.
  void rollback() {
    if (db_ == nullptr || !db_->in_transaction()) return;
    (void)db_->exec("ROLLBACK TO velto_pulled");
    (void)db_->exec("RELEASE velto_pulled");
    db_ = nullptr;
  }

 private:
  explicit Savepoint(store::Db& db) : db_(&db) {}
  store::Db* db_;
};

}  // namespace velto::pull::detail
