#pragma once
// What the health report and the repair need of semantic search: the state of the model in
// words, how many reachable memories carry a current vector, and the command-level backfill.
// No model can be loaded by this build yet, so the status is always "not installed" and the
// backfill embeds nothing; the signatures are the ones the embedding code will fill.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/error.hpp"
#include "store/store.hpp"

namespace velto::semantic {

// How a memory's text is cut into windows; stored beside every vector.
inline constexpr std::string_view WINDOWING_ID = "windows-128-title-48-v1";
// The identity of the weights stored beside every vector. The weights' digest is not pinned in
// this build, so no stored vector matches it and every memory counts as without a vector.
inline constexpr std::string_view MODEL_ID = "static-similarity-mrl-multilingual-v1/256-int8-pruned@unpinned";

struct ModelStatus {
  enum class Kind { Verified, Mismatch, Missing };
  Kind kind = Kind::Missing;
  // Verified and Mismatch: the directory concerned.
  std::filesystem::path directory;
  // Mismatch: what is wrong with its files, in file order.
  std::vector<std::string> problems;
  // Missing: every directory looked in, in search order.
  std::vector<std::filesystem::path> candidates;
};

// The directories a model is looked for in: the explicit model directory when given and not
// empty, then data_dir/model; each once.
std::vector<std::filesystem::path> model_directory_candidates(const std::filesystem::path& data_dir,
                                                              const std::optional<std::filesystem::path>& model_dir);

// Never fails.
ModelStatus semantic_model_status(const std::filesystem::path& data_dir,
                                  const std::optional<std::filesystem::path>& model_dir);

std::string semantic_model_status_text(const ModelStatus& status);

struct VectorCoverage {
  // Reachable memories whose first window vector is current for this model and windowing.
  std::int64_t covered = 0;
  // Memories semantic search can reach: live and not superseded by a judged relation.
  std::int64_t total = 0;

  bool operator==(const VectorCoverage&) const = default;
};

std::expected<VectorCoverage, store::StoreError> count_vector_coverage(store::Store& store);
// The same on a connection already in use.
std::expected<VectorCoverage, store::StoreError> count_vector_coverage(store::Db& db);

struct VectorBackfillReport {
  std::int64_t embedded = 0;
  // Reachable memories still without a current vector; absent when they could not be counted.
  std::optional<std::int64_t> without_vector;
  // Why memories are left without a vector.
  std::optional<std::string> reason;
};

// Embeds the reachable memories that lack a current vector. Never fails: what stopped it is
// the report's reason.
VectorBackfillReport vector_backfill_command(store::Store& store);

}  // namespace velto::semantic
