#pragma once
// The vector rows of memories: the writer that embeds a batch of memories and replaces their
// rows, the hook through which writes keep a memory's vectors current, the list of memories
// whose vectors are missing or stale, and the backfill passes built on them.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velto::store {
class Store;
}

namespace velto::semantic {

class EmbeddingModel;

inline constexpr std::string_view kSemanticLogTarget = "velto::store::semantic_stage";
inline constexpr std::size_t kVectorWriteBatch = 256;
inline constexpr int kVectorLockWaitMs = 250;
inline constexpr std::size_t kFullBackfillBatch = 1024;

// Memories semantic search can reach, over the alias o: live and not superseded by a judged
// relation from a live memory.
extern const std::string_view kReachableSql;

// A memory to embed, with the source key its rows are written under.
struct WorkItem {
  std::int64_t id = 0;
  std::string source_key;
};

// Why a vector pass stopped: a store, model or embedding failure in words.
struct VectorError {
  std::string message;
  // Set for a store failure whose SQLite code is busy or locked.
  bool busy = false;
};

struct EmbedOutcome {
  // Memories whose rows were written with their vectors.
  std::size_t written = 0;
  // Memories that could not be embedded: marked embedded with no usable vector, so that they
  // do not hold up the rest of the backlog until their text changes.
  std::size_t failed = 0;
  // The first embedding failure, naming the memory.
  std::optional<std::string> failure;
};

// Embeds each listed memory and replaces its rows, in write transactions of at most 256
// memories that wait at most 250 ms for the write lock. Refuses to run inside a transaction.
std::expected<EmbedOutcome, VectorError> embed_observation(store::Store& store, const EmbeddingModel& model,
                                                           std::span<const WorkItem> items);
std::expected<EmbedOutcome, VectorError> embed_observation(store::Store& store, const EmbeddingModel& model,
                                                           std::span<const WorkItem> items, std::size_t threads);

// Called after a write that changed a memory's text has committed. Never fails its caller: a
// memory whose vectors are not written here is picked up by the backfill.
void embed_written_observations(store::Store& store, std::int64_t observation_id);

// Reachable memories whose first window is missing or stale, newest first.
std::expected<std::vector<WorkItem>, VectorError> pending_vector_ids(store::Store& store, std::int64_t limit);

// The semantic_search setting beside the database: only an explicit false turns it off.
bool semantic_switched_off(const store::Store& store);

// Embeds up to `limit` pending memories, only when this process already loaded the model.
std::expected<EmbedOutcome, VectorError> backfill_vectors_limited(store::Store& store, std::int64_t limit);
// One batch of up to 1024 pending memories, loading the model when needed.
std::expected<EmbedOutcome, VectorError> backfill_all_vectors(store::Store& store);

}  // namespace velto::semantic
