/*
 * Puts data derived from the stored memories back in step with them: full-text triggers and
 * indexes, content hashes, type words and orphan versions. Each repair takes the open store and
 * returns what it changed, or the first error it met. The trigger and index repairs work directly
 * on the connection held by `store.use()`. The other three write inside a transaction from
 * `begin_write` and log only after the commit, so an error on the way returns before anything is
 * committed.
 */
#include "doctor/repairs.hpp"

#include <spdlog/logger.h>

#include <utility>

#include "doctor/diagnostics.hpp"
#include "memory/repairs.hpp"
#include "rules/normalize.hpp"
#include "store/rows.hpp"
#include "store/schema.hpp"

namespace velto::doctor {
namespace {

// A hash is right only for the content it was computed from, so a list of these must be applied
// under the same write lock it was read under.
struct HashUpdate {
  std::int64_t id = 0;
  std::string hash;
};

// The live memories whose stored hash is missing or differs from their content's.
std::expected<std::vector<HashUpdate>, store::StoreError> stale_hashes(store::Db& db) {
  // Soft-deleted rows are left out, so a wrong hash on one of them is neither reported nor
  // rewritten.
  auto stmt = prepare(db, "SELECT id, content, normalized_hash FROM observations WHERE deleted_at IS NULL");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  std::vector<HashUpdate> updates;
  auto read = store::read_rows(std::move(*stmt), [&](const store::Row& row) -> std::expected<bool, store::StoreError> {
    auto id = row.integer(0);
    if (!id) return std::unexpected(std::move(id.error()));
    auto content = row.text(1);
    if (!content) return std::unexpected(std::move(content.error()));
    auto stored = row.optional_text(2);
    if (!stored) return std::unexpected(std::move(stored.error()));
    std::string hash = rules::compute_normalized_hash(*content);
    // A NULL hash counts as stale, and testing for it first guards the second dereference. Of
    // three live rows holding no hash, the right hash and an old one, the first and third are
    // listed.
    if (!*stored || **stored != hash) updates.push_back(HashUpdate{*id, std::move(hash)});
    return true;
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return updates;
}

std::string joined(const std::vector<std::string_view>& names) {
  std::string out;
  for (std::string_view name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

}  // namespace

// Opens no transaction of its own: when the third trigger fails, this function does not undo the
// two created before it. A later run asks for the missing triggers afresh.
std::expected<std::vector<std::string_view>, store::StoreError> restore_missing_triggers(store::Store& store) {
  auto use = store.use();
  auto missing = store::schema::missing_triggers(use.db());
  if (!missing) return std::unexpected(std::move(missing.error()));
  for (std::string_view name : *missing) {
    const std::optional<std::string> sql = store::schema::trigger_sql(name);
    if (!sql) continue;
    if (auto created = use.db().exec(*sql); !created) {
      return std::unexpected(store::StoreError::database(std::move(created.error())));
    }
  }
  if (!missing->empty())
    diagnostics_logger()->debug("restored missing full-text triggers restored={}", joined(*missing));
  // Moved out last, because the log line above still reads the names.
  return std::move(*missing);
}

std::expected<std::vector<IndexRebuild>, store::StoreError> rebuild_search_indexes(store::Store& store) {
  auto use = store.use();
  auto counts = [&]() {
    std::vector<std::int64_t> out;
    for (store::schema::FtsIndex index : store::schema::kFullTextIndexes) {
      // A count that cannot be read becomes -1 instead of ending the repair, since a broken index
      // is what the rebuild is for. A report of -1 before and 120 after means unreadable, then 120
      // rows; 0 means an index that was read and found empty.
      out.push_back(store::schema::fts_row_count(use.db(), index).value_or(-1));
    }
    return out;
  };
  const std::vector<std::int64_t> before = counts();
  if (auto rebuilt = store::schema::rebuild_fts_index(use.db()); !rebuilt)
    return std::unexpected(std::move(rebuilt.error()));
  const std::vector<std::int64_t> after = counts();
  diagnostics_logger()->debug("rebuilt the full-text indexes from their rows");
  std::vector<IndexRebuild> report;
  // Both count lists were filled by looping over `kFullTextIndexes`, so position i means the same
  // index in all three.
  for (std::size_t i = 0; i < store::schema::kFullTextIndexes.size(); ++i) {
    report.push_back(IndexRebuild{std::string(store::schema::fts_index_name(store::schema::kFullTextIndexes[i])),
                                  before[i], after[i]});
  }
  return report;
}

// Looks first without the write lock, so a store with nothing stale never waits for a writer. The
// inner block ends that use of the store before the transaction begins.
std::expected<std::int64_t, store::StoreError> recompute_normalized_hashes(store::Store& store) {
  {
    auto use = store.use();
    auto needed = stale_hashes(use.db());
    if (!needed) return std::unexpected(std::move(needed.error()));
    if (needed->empty()) return 0;
  }
  auto tx = store::begin_write(store);
  if (!tx) return std::unexpected(std::move(tx.error()));
  // Read again under the write lock: a memory revised since the first reading must get the hash
  // of its new content, not of the old.
  auto updates = stale_hashes(tx->db());
  // This second list may differ from the first, and may even be empty if another writer has since
  // mended the rows; the commit then changes nothing and the result is 0.
  if (!updates) return std::unexpected(std::move(updates.error()));
  for (const HashUpdate& u : *updates) {
    if (auto r = memory::set_normalized_hash(tx->db(), u.id, u.hash); !r) return std::unexpected(std::move(r.error()));
  }
  if (auto c = store::commit_transaction(std::move(*tx)); !c) return std::unexpected(std::move(c.error()));
  const auto count = static_cast<std::int64_t>(updates->size());
  if (count > 0) diagnostics_logger()->debug("recomputed memory hashes repaired={}", count);
  return count;
}

std::expected<std::int64_t, store::StoreError> normalize_observation_types(store::Store& store) {
  std::vector<std::pair<std::string, std::string>> pairs;
  {
    auto use = store.use();
    // Takes the words of all rows, soft-deleted ones included, unlike the hash repair.
    auto stmt = prepare(use.db(), "SELECT DISTINCT type FROM observations");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    auto words = store::text_rows(std::move(*stmt));
    if (!words) return std::unexpected(std::move(words.error()));
    pairs = rules::type_fold_pairs(*words);
    if (pairs.empty()) return 0;
  }
  // The pairs are not read again under the lock: they map words, not rows, so a revised memory
  // does not make them stale. A foldable word first stored after the reading waits for the next
  // run.
  auto tx = store::begin_write(store);
  if (!tx) return std::unexpected(std::move(tx.error()));
  std::int64_t changed = 0;
  for (const auto& [stored, canonical] : pairs) {
    auto folded = memory::fold_memory_type(tx->db(), stored, canonical);
    if (!folded) return std::unexpected(std::move(folded.error()));
    // Adds up over the pairs: folding one word in 3 memories and another in 2 returns 5.
    changed += *folded;
  }
  if (auto c = store::commit_transaction(std::move(*tx)); !c) return std::unexpected(std::move(c.error()));
  if (changed > 0) diagnostics_logger()->debug("folded memory types repaired={}", changed);
  return changed;
}

// Has no first look: it takes the write lock even when there turns out to be nothing to remove,
// and then returns 0.
std::expected<std::int64_t, store::StoreError> prune_orphan_versions(store::Store& store) {
  auto tx = store::begin_write(store);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto pruned = memory::prune_orphan_versions(tx->db());
  if (!pruned) return std::unexpected(std::move(pruned.error()));
  const std::int64_t removed = *pruned;
  if (auto c = store::commit_transaction(std::move(*tx)); !c) return std::unexpected(std::move(c.error()));
  if (removed > 0) diagnostics_logger()->debug("removed orphan versions repaired={}", removed);
  return removed;
}

}  // namespace velto::doctor
