#pragma once
// What the health report, the repair and the model commands need of semantic search: the state
// of the installed model in words, how many reachable memories carry a current vector, and the
// command-level backfill with its report.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/error.hpp"
#include "store/store.hpp"

namespace velto::semantic {

struct ModelStatus {
  // NotPinned: the build pins no model files (build_pins_model), so none is looked for.
  enum class Kind { Verified, Mismatch, Missing, NotPinned };
  Kind kind = Kind::Missing;
  // Verified and Mismatch: the directory concerned.
  std::filesystem::path directory;
  // Mismatch: what is wrong with its files, in file order.
  std::vector<std::string> problems;
  // Missing: every directory looked in, in search order.
  std::vector<std::filesystem::path> candidates;
};

// The first candidate directory that verifies, else the first that holds a model file but fails
// the check, else every candidate looked in; NotPinned in a build that pins no model. Reads and
// hashes the files; never fails.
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
  // Why memories are left without a vector, or why one could not be embedded.
  std::optional<std::string> reason;
};

// {"embedded", "without_vector" (null when absent), "reason" (left out when absent)}.
nlohmann::ordered_json vector_backfill_report_json(const VectorBackfillReport& report);

// Embeds the reachable memories that lack a current vector. Never fails: what stopped it is
// the report's reason.
VectorBackfillReport vector_backfill_command(store::Store& store);

}  // namespace velto::semantic
