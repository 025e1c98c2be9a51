#include "store/lookups.hpp"

#include <fmt/format.h>

namespace velto::store {
namespace {

const std::string& load_observation_sql() {
  static const std::string sql = fmt::format("SELECT {} FROM observations WHERE id = ?1", OBSERVATION_COLUMNS);
  return sql;
}

const std::string& get_session_sql() {
  static const std::string sql = fmt::format("SELECT {} FROM sessions WHERE id = ?1", SESSION_COLUMNS);
  return sql;
}

constexpr std::string_view kDeletedAtSql = "SELECT deleted_at FROM observations WHERE id = ?1";

}  // namespace

Rows<Observation> observation_rows(Stmt stmt) { return read_rows(std::move(stmt), observation_from_row); }

Rows<ObservationVersion> observation_version_rows(Stmt stmt) {
  return read_rows(std::move(stmt), observation_version_from_row);
}

std::expected<Observation, StoreError> load_observation(Db& db, std::int64_t id) {
  auto row = query_row(db, load_observation_sql(), {id}, observation_from_row);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(StoreError::observation_not_found(id));
  return std::move(**row);
}

std::expected<Observation, StoreError> get_live_observation(Db& db, std::int64_t id) {
  auto o = load_observation(db, id);
  if (!o) return o;
  if (o->deleted_at) return std::unexpected(StoreError::observation_deleted(id, *o->deleted_at));
  return o;
}

StoreError observation_missing_error(Db& db, std::int64_t id) {
  auto row = query_row(db, kDeletedAtSql, {id}, [](const Row& r) { return r.lenient_text(0); });
  if (row && *row && **row) return StoreError::observation_deleted(id, ***row);
  return StoreError::observation_not_found(id);
}

std::expected<Session, StoreError> get_session(Db& db, std::string_view session_id) {
  auto row = query_row(db, get_session_sql(), {session_id}, session_from_row);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(StoreError::session_not_found(std::string(session_id)));
  return std::move(**row);
}

}  // namespace velto::store
