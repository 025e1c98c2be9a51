#include "memory/repairs.hpp"

#include "store/rows.hpp"
#include "util/expected.hpp"

namespace velto::memory {
namespace {

constexpr std::string_view kSetHashSql = "UPDATE observations SET normalized_hash = ?1 WHERE id = ?2";
constexpr std::string_view kFoldTypeSql = "UPDATE observations SET type = ?1 WHERE type = ?2";

}  // namespace

std::expected<void, store::StoreError> set_normalized_hash(store::Db& db, std::int64_t id, std::string_view hash) {
  return store::execute(db, kSetHashSql, {hash, id});
}

std::expected<std::int64_t, store::StoreError> fold_memory_type(store::Db& db, std::string_view stored,
                                                                std::string_view canonical) {
  VELTO_CHECK(store::execute(db, kFoldTypeSql, {canonical, stored}));
  return db.changes();
}

}  // namespace velto::memory
