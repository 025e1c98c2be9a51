#include "transfer/settle.hpp"

#include "platform/log.hpp"
#include "store/fts_upkeep.hpp"
#include "store/store.hpp"

namespace velto::transfer {

namespace {

constexpr std::string_view kTarget = "velto::store::diagnostics";

}  // namespace

void settle_bulk_written_store(store::Store& store) {
  // At once rather than step by step as a server merges: the writer that just held the store's
  // write lock for its rows holds it a moment longer.
  auto merged = [&]() -> std::expected<void, store::StoreError> {
    auto tx = store::begin_write(store);
    if (!tx) return std::unexpected(std::move(tx.error()));
    if (auto r = store::optimize_full_text_indexes(tx->db()); !r) return r;
    return store::commit_transaction(std::move(*tx));
  }();
  if (!merged)
    platform::log_event(platform::LogLevel::Warn, kTarget,
                        "the full-text indexes could not be merged after the rows were written",
                        {{"error", merged.error().message()}});
  // No ANALYZE: without SQLite's STAT4 its figure for deleted_at is the rows per distinct value,
  // which counts the live memories' one NULL as a value among hundreds of deletion times, and the
  // planner then reads every live memory for the recent list, the context and the session-start
  // hook. A store stands without statistics, as every store the gate opens.
}

}  // namespace velto::transfer
