/*
 * Builds the timeline around one memory and turns it into JSON. observation_timeline reads the
 * focus first, because its session id and id are the bound values of the queries that follow: two
 * that list neighbours and two that count them. The first failed read ends the work and its error
 * is returned, save for a session row that is gone. timeline_json then renders the finished struct
 * without touching the database.
 */
#include "memory/timeline.hpp"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "store/lookups.hpp"
#include "store/rows.hpp"
#include "store/store.hpp"
#include "util/expected.hpp"

namespace velto::memory {

using store::StoreError;
using store::TimelineEntry;

namespace {

// A memory without a sync id reads as "", like every other whole-memory query.
#define VELTO_TIMELINE_COLUMNS                                                                               \
  "SELECT id, ifnull(sync_id, '') AS sync_id, session_id, type, title, content, tool_name, project, scope, " \
  "topic_key, revision_count, duplicate_count, last_seen_at, created_at, updated_at, deleted_at FROM observations "

// Descending order makes LIMIT keep the ids nearest the focus. With live ids 1 to 9, focus 8 and
// limit 3, this yields 7, 6, 5, and the caller turns them round.
constexpr std::string_view kBefore =
    VELTO_TIMELINE_COLUMNS "WHERE session_id = ?1 AND id < ?2 AND deleted_at IS NULL ORDER BY id DESC LIMIT ?3";
constexpr std::string_view kAfter =
    VELTO_TIMELINE_COLUMNS "WHERE session_id = ?1 AND id > ?2 AND deleted_at IS NULL ORDER BY id ASC LIMIT ?3";
constexpr std::string_view kBeforeTotal =
    "SELECT COUNT(*) FROM observations WHERE session_id = ?1 AND id < ?2 AND deleted_at IS NULL";
constexpr std::string_view kAfterTotal =
    "SELECT COUNT(*) FROM observations WHERE session_id = ?1 AND id > ?2 AND deleted_at IS NULL";

#undef VELTO_TIMELINE_COLUMNS

std::expected<std::vector<TimelineEntry>, StoreError> neighbours(store::Db& db, std::string_view sql,
                                                                 const store::Observation& focus, std::uint64_t count) {
  // SQLite's LIMIT is a signed integer and a negative one means no limit, so a huge unsigned count
  // is clamped here rather than left to wrap below zero.
  const auto limit =
      static_cast<std::int64_t>(std::min<std::uint64_t>(count, std::numeric_limits<std::int64_t>::max()));
  auto stmt = store::prepare_bound(db, sql, {focus.session_id, focus.id, limit});
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  return store::read_rows(std::move(*stmt), store::timeline_entry_from_row);
}

std::expected<std::int64_t, StoreError> total(store::Db& db, std::string_view sql, const store::Observation& focus) {
  return store::query_required_row(db, sql, {focus.session_id, focus.id},
                                   [](const store::Row& r) { return r.integer(0); });
}

}  // namespace

std::expected<Timeline, StoreError> observation_timeline(store::Store& store, std::int64_t id,
                                                         std::optional<std::uint64_t> before,
                                                         std::optional<std::uint64_t> after) {
  const std::uint64_t cap = store.options().review_page_size;
  // A count of 0 is kept as 0: that side comes back empty while its total is still counted.
  const std::uint64_t before_count = std::min(before.value_or(kTimelineDefaultSide), cap);
  const std::uint64_t after_count = std::min(after.value_or(kTimelineDefaultSide), cap);

  auto use = store.use();
  store::Db& db = use.db();
  Timeline t;
  // Everything below depends on this row, so a missing or deleted focus ends the call here.
  VELTO_TRY(t.focus, store::get_live_observation(db, id));

  // Only a session row that is gone leaves the timeline without one; a busy or broken
  // database is reported as what it is.
  auto session = store::get_session(db, t.focus.session_id);
  if (session) {
    t.session_info = std::move(*session);
  } else if (session.error().kind() != StoreError::Kind::SessionNotFound) {
    return std::unexpected(std::move(session.error()));
  }

  VELTO_TRY(t.before, neighbours(db, kBefore, t.focus, before_count));
  std::reverse(t.before.begin(), t.before.end());
  VELTO_TRY(t.after, neighbours(db, kAfter, t.focus, after_count));
  // Totals ignore the limits, so they include the neighbours listed: 12 live memories before the
  // focus give 12 even when 5 are returned.
  VELTO_TRY(t.before_total, total(db, kBeforeTotal, t.focus));
  VELTO_TRY(t.after_total, total(db, kAfterTotal, t.focus));
  return t;
}

nlohmann::ordered_json timeline_json(const Timeline& timeline) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["focus"] = store::observation_json(timeline.focus);
  out["before"] = store::timeline_entries_json(timeline.before);
  out["after"] = store::timeline_entries_json(timeline.after);
  // Without a session the key is left out altogether, not written as null.
  if (timeline.session_info) out["session_info"] = store::session_json(*timeline.session_info);
  out["before_total"] = timeline.before_total;
  out["after_total"] = timeline.after_total;
  return out;
}

}  // namespace velto::memory
