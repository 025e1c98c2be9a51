#include "store/lookups.hpp"

#include <fmt/format.h>

namespace velto::store {
namespace {

#define VELTO_READ(target, expr)                                  \
  do {                                                            \
    auto read_ = (expr);                                          \
    if (!read_) return std::unexpected(std::move(read_.error())); \
    target = std::move(*read_);                                   \
  } while (0)

std::expected<ObservationVersion, StoreError> version_from_row(const Row& r) {
  ObservationVersion v;
  VELTO_READ(v.revision, r.integer("revision"));
  VELTO_READ(v.title, r.text("title"));
  VELTO_READ(v.content, r.text("content"));
  VELTO_READ(v.replaced_at, r.text("replaced_at"));
  return v;
}

std::expected<Session, StoreError> session_from_row(const Row& r) {
  Session s;
  VELTO_READ(s.id, r.text("id"));
  VELTO_READ(s.project, r.text("project"));
  VELTO_READ(s.directory, r.text("directory"));
  VELTO_READ(s.started_at, r.text("started_at"));
  VELTO_READ(s.ended_at, r.optional_text("ended_at"));
  VELTO_READ(s.summary, r.optional_text("summary"));
  return s;
}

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

std::expected<Observation, StoreError> observation_from_row(const Row& r) {
  Observation o;
  VELTO_READ(o.id, r.integer("id"));
  VELTO_READ(o.sync_id, r.text("sync_id"));
  VELTO_READ(o.session_id, r.text("session_id"));
  VELTO_READ(o.type, r.text("type"));
  VELTO_READ(o.title, r.text("title"));
  VELTO_READ(o.content, r.text("content"));
  VELTO_READ(o.tool_name, r.optional_text("tool_name"));
  VELTO_READ(o.project, r.optional_text("project"));
  VELTO_READ(o.scope, r.text("scope"));
  VELTO_READ(o.topic_key, r.optional_text("topic_key"));
  VELTO_READ(o.revision_count, r.integer("revision_count"));
  VELTO_READ(o.duplicate_count, r.integer("duplicate_count"));
  VELTO_READ(o.last_seen_at, r.optional_text("last_seen_at"));
  VELTO_READ(o.review_after, r.optional_text("review_after"));
  VELTO_READ(o.prompt_sync_id, r.optional_text("prompt_sync_id"));
  VELTO_READ(o.directory, r.optional_text("directory"));
  VELTO_READ(o.pinned, r.flag("pinned"));
  VELTO_READ(o.created_at, r.text("created_at"));
  VELTO_READ(o.updated_at, r.text("updated_at"));
  VELTO_READ(o.deleted_at, r.optional_text("deleted_at"));
  return o;
}

#undef VELTO_READ

Rows<Observation> observation_rows(Stmt stmt) { return read_rows(std::move(stmt), observation_from_row); }

Rows<ObservationVersion> observation_version_rows(Stmt stmt) { return read_rows(std::move(stmt), version_from_row); }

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
