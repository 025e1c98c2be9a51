/*
 * Keeps the stored vectors in step with the text of the memories. select_pending finds memories
 * whose vectors are missing or out of date, embed_observation reads and embeds them batch by
 * batch, and write_batch replaces their rows in one transaction. One entry point handles a memory
 * just written, and two backfills handle whatever is still pending. Pending work is recorded
 * nowhere: it is derived from the tables each time, so work that was interrupted or failed to
 * write is found again later.
 */
#include "semantic/semantic.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "platform/log.hpp"
#include "semantic/model.hpp"
#include "semantic/status.hpp"
#include "semantic/vectors.hpp"
#include "settings/settings.hpp"
#include "store/rows.hpp"
#include "store/sql_filter.hpp"
#include "store/store.hpp"

namespace velto::semantic {

// Expects the observations table under the alias `o`, as pending_sql names it.
const std::string_view kReachableSql = "o.deleted_at IS NULL AND " VELTO_NOT_SUPERSEDED_SQL;

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLeftForBackfill =
    "the semantic stage is off; the written memories are left for the backfill";
constexpr std::string_view kCouldNotKeep = "the semantic stage could not keep vectors for what was just written";
constexpr std::string_view kCouldNotEmbed = "the semantic stage could not embed a memory; it is passed over";

// Carries over whether the store was merely busy, so callers can tell a lock conflict from other
// failures.
VectorError from_store(const store::StoreError& e) { return VectorError{e.message(), store::is_store_busy(e)}; }

fs::path data_dir_or_dot(const store::Store& store) {
  fs::path dir = store.data_dir();
  return dir.empty() ? fs::path(".") : dir;
}

// A memory is pending when it has no row with ordinal 0, or when that row's model, windowing or
// source key differs from the current one. Looking at ordinal 0 is enough because write_batch
// replaces all rows of a memory together. ?3 is an id in one form and a row limit in the other,
// where the newest ids come first.
std::string pending_sql(bool one_id) {
  std::string sql = fmt::format(
      "SELECT o.id, {} FROM observations o LEFT JOIN observation_vectors v ON v.observation_id = o.id AND "
      "v.ordinal = 0 WHERE {} AND (v.observation_id IS NULL OR NOT (v.model = ?1 AND v.windowing = ?2 AND "
      "v.source_key = {}))",
      kSourceKeySql, kReachableSql, kSourceKeySql);
  sql += one_id ? " AND o.id = ?3" : " ORDER BY o.id DESC LIMIT ?3";
  return sql;
}

// `value` is the observation id when one_id is true and the limit otherwise, matching ?3 in
// pending_sql. An id whose vectors are current gives an empty list, not an error.
std::expected<std::vector<WorkItem>, VectorError> select_pending(store::Store& store, bool one_id, std::int64_t value) {
  static const std::string kOne = pending_sql(true);
  static const std::string kMany = pending_sql(false);
  const std::string model = model_identity();
  auto use = store.use();
  auto stmt = store::prepare_bound(use.db(), one_id ? kOne : kMany, {std::string_view(model), kWindowing, value});
  if (!stmt) return std::unexpected(from_store(stmt.error()));
  auto rows = store::id_text_rows(std::move(*stmt));
  if (!rows) return std::unexpected(from_store(rows.error()));
  std::vector<WorkItem> out;
  out.reserve(rows->size());
  for (auto& r : *rows) out.push_back(WorkItem{r.id, std::move(r.text)});
  return out;
}

// The position of a blob in `blobs` becomes its ordinal in the table.
struct Embedded {
  std::int64_t id = 0;
  std::string source_key;
  std::vector<std::string> blobs;
  bool failed = false;
};

// `item` is the index into the batch; it can differ from this entry's own position because
// memories that have vanished are skipped.
struct MemoryText {
  std::size_t item = 0;
  std::string title;
  std::string content;
};

// Deletes and rewrites the rows of each embedded memory in one short transaction, then gives
// the connection its own busy timeout back.
std::expected<void, VectorError> write_batch(store::Db& db, const std::vector<Embedded>& batch) {
  auto previous = store::read_busy_timeout(db);
  if (!previous) return std::unexpected(from_store(previous.error()));
  if (auto set = db.set_busy_timeout_ms(kVectorLockWaitMs); !set)
    return std::unexpected(from_store(store::StoreError::database(set.error())));

  auto run = [&]() -> std::expected<void, store::StoreError> {
    // Takes SQLite's write lock at once, so any waiting happens here, under the timeout set above,
    // and not halfway through the deletes.
    if (auto b = db.exec("BEGIN IMMEDIATE"); !b) return std::unexpected(store::StoreError::database(b.error()));
    auto del = store::prepare(db, "DELETE FROM observation_vectors WHERE observation_id = ?1");
    if (!del) return std::unexpected(std::move(del.error()));
    // The EXISTS test inserts nothing for a memory deleted since its text was read, so no vectors
    // are left without an owner.
    auto ins =
        store::prepare(db,
                       "INSERT INTO observation_vectors (observation_id, ordinal, model, windowing, source_key, "
                       "vector) SELECT ?1, ?2, ?3, ?4, ?5, ?6 WHERE EXISTS (SELECT 1 FROM observations WHERE id = ?1)");
    if (!ins) return std::unexpected(std::move(ins.error()));
    const std::string model = model_identity();
    for (const Embedded& e : batch) {
      // Deleting first clears the higher ordinals: a memory that shrinks from 5 windows to 2 would
      // otherwise keep its old rows 2 to 4. The reset is needed because SQLite refuses new
      // bindings on a statement that has not been reset since its last step.
      del->reset();
      if (auto ok = del->bind(1, e.id); !ok) return std::unexpected(store::StoreError::database(ok.error()));
      if (auto ok = del->run(); !ok) return std::unexpected(store::StoreError::database(ok.error()));
      for (std::size_t ordinal = 0; ordinal < e.blobs.size(); ++ordinal) {
        ins->reset();
        std::expected<void, store::SqliteError> bound = ins->bind(1, e.id);
        // Each step runs only if the one before succeeded, so the single check at the end reports
        // the first failure.
        if (bound) bound = ins->bind(2, static_cast<std::int64_t>(ordinal));
        if (bound) bound = ins->bind(3, std::string_view(model));
        if (bound) bound = ins->bind(4, kWindowing);
        if (bound) bound = ins->bind(5, std::string_view(e.source_key));
        if (bound) bound = ins->bind_blob(6, e.blobs[ordinal]);
        if (bound) bound = ins->run();
        if (!bound) return std::unexpected(store::StoreError::database(bound.error()));
      }
    }
    if (auto c = db.exec("COMMIT"); !c) return std::unexpected(store::StoreError::database(c.error()));
    return {};
  };
  auto outcome = run();
  // The check is needed because BEGIN itself may have failed, and SQLite ends the transaction on
  // its own after some errors.
  if (!outcome && db.in_transaction()) (void)db.exec("ROLLBACK");
  // Runs whether or not the write succeeded, so the short timeout does not stay on the connection.
  if (auto restore = db.set_busy_timeout_ms(static_cast<int>(std::max<std::int64_t>(*previous, 0))); !restore)
    return std::unexpected(from_store(store::StoreError::database(restore.error())));
  if (!outcome) return std::unexpected(from_store(outcome.error()));
  return {};
}

}  // namespace

// An unset setting counts as on; only an explicit false switches the stage off.
bool semantic_switched_off(const store::Store& store) {
  const auto on = store.settings().semantic_search;
  return on.has_value() && !*on;
}

std::expected<EmbedOutcome, VectorError> embed_observation(store::Store& store, const EmbeddingModel& model,
                                                           std::span<const WorkItem> items) {
  return embed_observation(store, model, items, embedding_threads());
}

// Each batch is read, embedded and committed before the next begins, so an error in a later batch
// leaves the earlier ones stored. A memory that cannot be embedded is counted and passed over,
// while a store error ends the call.
std::expected<EmbedOutcome, VectorError> embed_observation(store::Store& store, const EmbeddingModel& model,
                                                           std::span<const WorkItem> items, std::size_t threads) {
  EmbedOutcome outcome;
  if (items.empty()) return outcome;
  for (std::size_t start = 0; start < items.size(); start += kVectorWriteBatch) {
    const auto batch = items.subspan(start, std::min(kVectorWriteBatch, items.size() - start));
    std::vector<MemoryText> texts;
    {
      // Scoped to the reads: this use of the store ends before embedding starts, and a new one is
      // taken for the write.
      auto use = store.use();
      // A failed vector write rolls back, which must never take a caller's transaction with it.
      if (use.db().in_transaction())
        return std::unexpected(VectorError{"vectors are written only outside a transaction", false});
      auto read = store::prepare(use.db(), "SELECT o.title, o.content FROM observations o WHERE o.id = ?1");
      if (!read) return std::unexpected(from_store(read.error()));
      for (std::size_t i = 0; i < batch.size(); ++i) {
        read->reset();
        if (auto ok = read->bind(1, batch[i].id); !ok)
          return std::unexpected(from_store(store::StoreError::database(ok.error())));
        auto row = read->step();
        if (!row) return std::unexpected(from_store(store::StoreError::database(row.error())));
        if (!*row) continue;  // vanished since it was selected
        const store::Row r(*read);
        auto title = r.text(0);
        if (!title) return std::unexpected(from_store(title.error()));
        auto content = r.text(1);
        if (!content) return std::unexpected(from_store(content.error()));
        texts.push_back(MemoryText{i, std::move(*title), std::move(*content)});
      }
    }
    if (texts.empty()) continue;

    // Embedding is the costly part: done before the write lock is taken, on a few threads.
    std::vector<Embedded> embedded(texts.size());
    // One slot per text lets the threads record failures without a lock; logging waits until they
    // have finished.
    std::vector<std::optional<std::string>> errors(texts.size());
    run_parallel(texts.size(), threads, [&](std::size_t begin, std::size_t end) {
      for (std::size_t k = begin; k < end; ++k) {
        const WorkItem& item = batch[texts[k].item];
        Embedded& e = embedded[k];
        e.id = item.id;
        // This key dates from the selection, before the text was read. If the memory's key has
        // changed since, the stored one will not match and the memory is selected again.
        e.source_key = item.source_key;
        auto vectors = model.embed_observation_windows(texts[k].title, texts[k].content);
        if (!vectors || vectors->empty()) {
          // Marked embedded with no usable vector, so it is not retried until its text changes.
          e.failed = true;
          // One empty blob becomes the ordinal 0 row that the pending query looks for; with no row
          // at all, each backfill would pick the memory again.
          e.blobs.assign(1, std::string());
          if (!vectors) errors[k] = vectors.error().message;
          continue;
        }
        e.blobs.reserve(vectors->size());
        for (const auto& v : *vectors) e.blobs.push_back(encode_vector(v));
      }
    });
    std::size_t written = 0, failed = 0;
    for (std::size_t k = 0; k < embedded.size(); ++k) {
      if (!errors[k]) {
        ++written;
        continue;
      }
      ++failed;
      const std::string id = std::to_string(embedded[k].id);
      platform::log_event(platform::LogLevel::Warn, kSemanticLogTarget, kCouldNotEmbed,
                          {{"id", id}, {"error", *errors[k]}});
      // Only the first failure of the whole call is kept here; the others appear only in the log.
      if (!outcome.failure) outcome.failure = "memory " + id + " could not be embedded: " + *errors[k];
    }
    {
      auto use = store.use();
      if (auto ok = write_batch(use.db(), embedded); !ok) return std::unexpected(std::move(ok.error()));
    }
    outcome.written += written;
    outcome.failed += failed;
  }
  return outcome;
}

// Reports nothing to the caller: failures are logged, and the memory stays pending for a backfill.
// Unlike backfill_vectors_limited, it may load the model itself.
void embed_written_observations(store::Store& store, std::int64_t observation_id) {
  try {
    if (semantic_switched_off(store)) return;
    auto model = load_embedding_model(data_dir_or_dot(store), store.options().model_dir);
    if (!model) {
      platform::log_event(platform::LogLevel::Debug, kSemanticLogTarget, kLeftForBackfill,
                          {{"error", model.error().status}});
      return;
    }
    auto items = select_pending(store, true, observation_id);
    std::expected<EmbedOutcome, VectorError> written =
        items ? embed_observation(store, **model, *items) : std::unexpected(std::move(items.error()));
    if (!written) {
      platform::log_event(platform::LogLevel::Warn, kSemanticLogTarget, kCouldNotKeep,
                          {{"error", written.error().message}});
    }
  } catch (const std::exception& e) {
    platform::log_event(platform::LogLevel::Warn, kSemanticLogTarget, kCouldNotKeep, {{"error", e.what()}});
  }
}

std::expected<std::vector<WorkItem>, VectorError> pending_vector_ids(store::Store& store, std::int64_t limit) {
  return select_pending(store, false, limit);
}

// Does a bounded share of the work per call: with 120 memories pending and a limit of 50, three
// calls take 50, 50 and 20, newest first.
std::expected<EmbedOutcome, VectorError> backfill_vectors_limited(store::Store& store, std::int64_t limit) {
  if (semantic_switched_off(store)) return EmbedOutcome{};
  const fs::path dir = data_dir_or_dot(store);
  // Never loads the model itself: a server nobody searches or writes through spends nothing.
  if (!model_available(dir, store.options().model_dir)) return EmbedOutcome{};
  auto model = load_embedding_model(dir, store.options().model_dir);
  if (!model) return std::unexpected(VectorError{model.error().status, false});
  auto items = pending_vector_ids(store, limit);
  if (!items) return std::unexpected(std::move(items.error()));
  return embed_observation(store, **model, *items);
}

// Loads the model if needed, unlike the limited form. The selection runs once, so one call handles
// at most kFullBackfillBatch memories, and embed_observation splits them into write batches.
std::expected<EmbedOutcome, VectorError> backfill_all_vectors(store::Store& store) {
  if (semantic_switched_off(store)) return EmbedOutcome{};
  auto model = load_embedding_model(data_dir_or_dot(store), store.options().model_dir);
  if (!model) return std::unexpected(VectorError{model.error().status, false});
  auto items = pending_vector_ids(store, static_cast<std::int64_t>(kFullBackfillBatch));
  if (!items) return std::unexpected(std::move(items.error()));
  return embed_observation(store, **model, *items);
}

}  // namespace velto::semantic
