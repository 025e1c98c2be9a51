/*
 * Three one-statement writes on the memory tables, run on the connection handed in, so they join
 * the caller's transaction and commit nothing themselves. The two bulk writes tell the caller how
 * many rows they touched.
 */
#include "memory/repairs.hpp"

#include <fmt/format.h>

#include <string>

#include "store/rows.hpp"
#include "util/expected.hpp"

namespace velto::memory {
namespace {

constexpr std::string_view kSetHashSql = "UPDATE observations SET normalized_hash = ?1 WHERE id = ?2";
constexpr std::string_view kFoldTypeSql = "UPDATE observations SET type = ?1 WHERE type = ?2";

}  // namespace

// The hash is stored as given; an id that no row has changes nothing and is not reported.
std::expected<void, store::StoreError> set_normalized_hash(store::Db& db, std::int64_t id, std::string_view hash) {
  return store::execute(db, kSetHashSql, {hash, id});
}

std::expected<std::int64_t, store::StoreError> fold_memory_type(store::Db& db, std::string_view stored,
                                                                std::string_view canonical) {
  VELTO_CHECK(store::execute(db, kFoldTypeSql, {canonical, stored}));
  // The count belongs to the latest statement on this connection, so no other write may come
  // between.
  return db.changes();
}

std::expected<std::int64_t, store::StoreError> prune_orphan_versions(store::Db& db) {
  static const std::string kPruneSql =
      fmt::format("DELETE FROM observation_versions WHERE {}", kOrphanVersionCondition);
  VELTO_CHECK(store::execute(db, kPruneSql, {}));
  return db.changes();
}

}  // namespace velto::memory
