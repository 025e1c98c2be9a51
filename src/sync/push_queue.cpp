#include "sync/push_queue.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "rules/normalize.hpp"
#include "sync/target.hpp"
#include "util/expected.hpp"
#include "util/json_reader.hpp"
#include "util/text.hpp"

namespace velto::sync {

using store::Row;
using store::StoreError;

namespace {

#if VELTO_OWN_CHANGES_SKIP
constexpr bool kOwnChangesSkip = true;
#else
constexpr bool kOwnChangesSkip = false;
#endif

constexpr std::string_view kLoadBatch =
    "SELECT seq, target_key, entity, entity_key, op, payload, source, ifnull(project, '') AS project, occurred_at, "
    "acked_at FROM sync_mutations WHERE target_key = ?1 AND acked_at IS NULL AND source = 'local' "
    "AND (?2 = '*' OR project IN (SELECT value FROM json_each(CASE WHEN ?2 = '*' THEN '[]' ELSE ?2 END))) "
    "ORDER BY seq LIMIT ?3";
constexpr std::string_view kAckOne =
    "UPDATE sync_mutations SET acked_at = datetime('now') WHERE target_key = ?1 AND seq = ?2 AND acked_at IS NULL";
// The server's seq goes beside the row unless the row was held to be applied (0) before.
constexpr std::string_view kAckOneUnderServerSeq =
    "UPDATE sync_mutations SET acked_at = datetime('now'), "
    "pushed_seq = CASE WHEN pushed_seq IS NULL AND ?3 > 0 THEN ?3 ELSE pushed_seq END "
    "WHERE target_key = ?1 AND seq = ?2 AND acked_at IS NULL";
// Read on the index of the rows the server acknowledged, whose key is the seq alone: named, as
// statistics taken while the journal was empty lead the planner to walk the target's every row.
constexpr std::string_view kSentUnderSeqs =
    "SELECT s.pushed_seq, s.entity, s.entity_key, s.op, ifnull(s.project, ''), s.payload, "
    "NOT EXISTS(SELECT 1 FROM sync_mutations n INDEXED BY idx_sync_mutations_lookup WHERE n.target_key = s.target_key "
    "AND n.entity = s.entity AND n.entity_key = s.entity_key AND n.source IN ('local', 'carried') AND n.seq > s.seq) "
    "FROM sync_mutations s INDEXED BY idx_sync_mutations_pushed WHERE s.pushed_seq BETWEEN ?1 AND ?2 "
    "AND s.pushed_seq > 0 AND s.target_key = ?3 AND s.source = 'local' ORDER BY s.pushed_seq";
// 0 holds a row to be applied: no seq the server gives is ever 0, and an acknowledgement does
// not write over it. Rows acknowledged without a seq are never passed over, and are left alone.
constexpr std::string_view kHoldKeyForApply =
    "UPDATE sync_mutations SET pushed_seq = 0 WHERE target_key = ?1 "
    "AND entity IN (SELECT value FROM json_each(?2)) AND entity_key = ?3 AND source IN ('local', 'carried') "
    "AND (acked_at IS NULL OR pushed_seq > ?4)";
constexpr std::string_view kHoldAllForApply =
    "UPDATE sync_mutations SET pushed_seq = 0 WHERE target_key = ?1 "
    "AND entity IN (SELECT value FROM json_each(?2)) AND source IN ('local', 'carried') "
    "AND (acked_at IS NULL OR pushed_seq > ?3)";
// The newest session upsert of each (session, project) is what tells a later deletion of
// the session which projects must hear of it, so it is never trimmed. The rows are found on the
// index by their acknowledgement time, written as datetime('now') writes it, and the newest
// upsert of a session by its key, so a trim reads only what it deletes rather than every
// acknowledged row.
constexpr std::string_view kTrimAcked =
    "DELETE FROM sync_mutations WHERE target_key = ?1 AND acked_at IS NOT NULL "
    "AND acked_at < datetime('now', ?2) AND datetime(acked_at) < datetime('now', ?2) "
    "AND NOT (entity = 'session' AND op = 'upsert' AND seq = (SELECT MAX(n.seq) FROM sync_mutations n "
    "INDEXED BY idx_sync_mutations_lookup WHERE n.target_key = sync_mutations.target_key AND n.entity = 'session' AND n.op = 'upsert' "
    "AND n.entity_key = sync_mutations.entity_key AND n.project = sync_mutations.project))";
constexpr std::string_view kCountPending =
    "SELECT COUNT(*) FROM sync_mutations WHERE target_key = ?1 AND acked_at IS NULL";
constexpr std::string_view kOldestPending =
    "SELECT MIN(occurred_at) FROM sync_mutations WHERE target_key = ?1 AND acked_at IS NULL";

// "*", or the canonical names as one compact JSON array for json_each.
std::string project_filter(std::span<const std::string> allowed) {
  if (allows_every_project(allowed)) return "*";
  std::set<std::string> names;
  for (const std::string& p : allowed) {
    std::string name = rules::normalize_project_name(p);
    if (!name.empty()) names.insert(std::move(name));
  }
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const std::string& n : names) list.push_back(util::json_string_value(n));
  return util::json_text(list);
}

}  // namespace

bool allows_every_project(std::span<const std::string> allowed_projects) {
  return std::any_of(allowed_projects.begin(), allowed_projects.end(),
                     [](const std::string& p) { return util::trim(p) == "*"; });
}

std::expected<std::vector<store::SyncMutationRow>, StoreError> load_push_batch(
    store::Store& store, std::string_view target_key, std::span<const std::string> allowed_projects,
    std::uint64_t limit) {
  std::string key;
  VELTO_TRY(key, checked_target_key(target_key));
  const auto clamped = static_cast<std::int64_t>(std::clamp<std::uint64_t>(limit, 1, kMaxPushBatch));
  if (allowed_projects.empty()) return std::vector<store::SyncMutationRow>{};
  const std::string filter = project_filter(allowed_projects);
  auto use = store.use();
  auto stmt = store::prepare_bound(use.db(), kLoadBatch, {key, filter, clamped});
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  return store::sync_mutation_rows(std::move(*stmt));
}

std::expected<void, StoreError> ack_pushed_mutations(store::Store& store, std::string_view target_key,
                                                     std::span<const std::int64_t> seqs,
                                                     std::span<const std::int64_t> server_seqs) {
  std::string key;
  VELTO_TRY(key, checked_target_key(target_key));
  if (seqs.empty()) return {};
  const bool keep_server_seqs = kOwnChangesSkip && server_seqs.size() == seqs.size();
  auto tx = store::begin_write(store);
  if (!tx) return std::unexpected(std::move(tx.error()));
  store::Db& db = tx->db();
  auto ack = store::prepare(db, keep_server_seqs ? kAckOneUnderServerSeq : kAckOne);
  if (!ack) return std::unexpected(std::move(ack.error()));
  std::int64_t highest = 0;
  for (std::size_t i = 0; i < seqs.size(); ++i) {
    const std::int64_t seq = seqs[i];
    if (seq <= 0) continue;
    ack->reset();
    if (keep_server_seqs) {
      const store::SqlValue values[] = {key, seq, server_seqs[i]};
      VELTO_CHECK(store::bind_values(*ack, values));
    } else {
      const store::SqlValue values[] = {key, seq};
      VELTO_CHECK(store::bind_values(*ack, values));
    }
    if (auto ran = ack->run(); !ran) return std::unexpected(StoreError::database(std::move(ran.error())));
    if (db.changes() == 1) highest = std::max(highest, seq);
  }
  if (highest > 0) VELTO_CHECK(raise_acked_seq(db, key, highest));
  const std::string retention = std::string("-").append(std::to_string(kAckedRowsKeptDays)).append(" days");
  VELTO_CHECK(store::execute(db, kTrimAcked, {key, retention}));
  return store::commit_transaction(std::move(*tx));
}

std::expected<std::vector<SentChange>, StoreError> sent_changes(store::Db& db, std::string_view target_key,
                                                                std::int64_t first, std::int64_t last) {
  if (!kOwnChangesSkip || last < first || last < 1) return std::vector<SentChange>{};
  auto stmt = store::prepare_bound(db, kSentUnderSeqs, {first, last, target_key});
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  return store::read_rows(std::move(*stmt), [](const Row& r) -> std::expected<SentChange, StoreError> {
    SentChange c;
    VELTO_TRY(c.server_seq, r.integer(0));
    VELTO_CHECK(r.text_into(1, c.entity));
    VELTO_CHECK(r.text_into(2, c.entity_key));
    VELTO_CHECK(r.text_into(3, c.op));
    VELTO_CHECK(r.text_into(4, c.project));
    VELTO_CHECK(r.text_into(5, c.payload));
    VELTO_TRY(c.newest, r.flag(6));
    return c;
  });
}

bool sent_as(const SentChange& sent, const store::SyncMutationRow& change) {
  return sent.server_seq == change.seq && sent.entity == change.entity && sent.entity_key == change.entity_key &&
         sent.op == change.op && sent.project == change.project && sent.payload == change.payload;
}

std::expected<void, StoreError> hold_own_changes_for_apply(store::Db& db, std::string_view target_key,
                                                           std::span<const std::string_view> entities,
                                                           std::optional<std::string_view> entity_key,
                                                           std::int64_t seq) {
  // Also with the switch off: seqs a build with it on kept must not outlive a write they miss.
  if (entities.empty()) return {};
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (std::string_view entity : entities) list.push_back(util::json_string_value(entity));
  const std::string words = util::json_text(list);
  if (entity_key) return store::execute(db, kHoldKeyForApply, {target_key, words, *entity_key, seq});
  return store::execute(db, kHoldAllForApply, {target_key, words, seq});
}

std::expected<std::int64_t, StoreError> count_pending_mutations(store::Store& store, std::string_view target_key) {
  std::string key;
  VELTO_TRY(key, checked_target_key(target_key));
  auto use = store.use();
  return store::query_required_row(use.db(), kCountPending, {key}, [](const Row& r) { return r.integer(0); });
}

std::expected<std::optional<std::string>, StoreError> oldest_pending_mutation_at(store::Store& store,
                                                                                 std::string_view target_key) {
  std::string key;
  VELTO_TRY(key, checked_target_key(target_key));
  auto use = store.use();
  return store::query_required_row(use.db(), kOldestPending, {key}, [](const Row& r) { return r.optional_text(0); });
}

}  // namespace velto::sync
