/*
 * Tells how ready semantic search is and brings its vectors up to date. The model state comes from
 * checking candidate directories in turn, and a second function puts the result into words.
 * Coverage comes from two counts over the reachable memories, one of all of them and one of those
 * whose first vector row is still current. The backfill command repeats full batches until the
 * backlog runs out or a batch fails, then takes a fresh coverage count and uses it to decide which
 * reason, if any, the report keeps.
 */
#include "semantic/status.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <utility>

#include "platform/fs.hpp"
#include "platform/log.hpp"
#include "semantic/files.hpp"
#include "semantic/semantic.hpp"
#include "semantic/vectors.hpp"
#include "settings/settings.hpp"
#include "store/rows.hpp"

namespace velto::semantic {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSwitchedOff =
    "semantic search is turned off by the semantic_search setting, so no vector is made";
constexpr std::string_view kStoppedEarly = "the vector backfill stopped early";
constexpr std::string_view kNotInThisBuild =
    "the semantic model is not available in this build, which pins no model files, so search is by words only";

std::string joined_paths(const std::vector<fs::path>& paths) {
  std::string out;
  for (const fs::path& p : paths) {
    if (!out.empty()) out += ", ";
    out += platform::path_text(p);
  }
  return out;
}

std::string joined(const std::vector<std::string>& texts, std::string_view separator) {
  std::string out;
  for (const std::string& t : texts) {
    if (!out.empty()) out += separator;
    out += t;
  }
  return out;
}

}  // namespace

ModelStatus semantic_model_status(const fs::path& data_dir, const std::optional<fs::path>& model_dir) {
  ModelStatus status;
  if (!build_pins_model()) {
    status.kind = ModelStatus::Kind::NotPinned;
    return status;
  }
  const auto candidates = current_model_directory_candidates(data_dir, model_dir);
  // Held back rather than returned at once, because a later directory may still verify. With a bad
  // copy in the first directory and a good one in the second, the result is Verified at the
  // second.
  std::optional<ModelStatus> mismatch;
  for (const fs::path& dir : candidates) {
    ModelFileCheck check = verify_model_files(dir);
    if (check.kind == ModelFileCheck::Kind::Files) return ModelStatus{ModelStatus::Kind::Verified, dir, {}, {}};
    if (check.kind == ModelFileCheck::Kind::Problems && !mismatch)
      mismatch = ModelStatus{ModelStatus::Kind::Mismatch, dir, std::move(check.problems), {}};
  }
  if (mismatch) return std::move(*mismatch);
  status.kind = ModelStatus::Kind::Missing;
  status.candidates = candidates;
  return status;
}

std::string semantic_model_status_text(const ModelStatus& status) {
  switch (status.kind) {
    case ModelStatus::Kind::Verified:
      return fmt::format("the semantic model is installed and verified at {}", platform::path_text(status.directory));
    case ModelStatus::Kind::Mismatch:
      return fmt::format(
          "the semantic model at {} is not the one this build accepts ({}), so search is by words only; replace it "
          "with `velto model install`, or `velto model install --from <directory>` from a copy",
          platform::path_text(status.directory), joined(status.problems, "; "));
    case ModelStatus::Kind::NotPinned:
      return std::string(kNotInThisBuild);
    // Leaves the switch for the return below it, so every path through the function ends in a
    // return.
    case ModelStatus::Kind::Missing:
      break;
  }
  return fmt::format(
      "the semantic model is not installed, so search is by words only; looked in {}; install it with `velto model "
      "install`, or `velto model install --from <directory>` from a copy",
      joined_paths(status.candidates));
}

std::expected<VectorCoverage, store::StoreError> count_vector_coverage(store::Store& store) {
  // The handle stays in scope until the other overload returns, so both counts run on the
  // connection it gives.
  auto use = store.use();
  return count_vector_coverage(use.db());
}

std::expected<VectorCoverage, store::StoreError> count_vector_coverage(store::Db& db) {
  // Formatted on the first call rather than at program start, since kReachableSql is defined
  // elsewhere and might not be initialised yet at that point.
  static const std::string kTotal = fmt::format("SELECT COUNT(*) FROM observations o WHERE {}", kReachableSql);
  // Joining on ordinal 0 alone keeps a memory with several windows from counting several times.
  // The source key is rebuilt from the current row: hash abc and title Note give abc|Note, and a
  // null hash gives |Note. Once the hash or title changes, the stored key no longer matches and
  // the memory stops counting as covered.
  static const std::string kCovered = fmt::format(
      "SELECT COUNT(*) FROM observations o CROSS JOIN observation_vectors v ON v.observation_id = o.id AND "
      "v.ordinal = 0 WHERE {} AND v.model = ?1 AND v.windowing = ?2 AND v.source_key = ifnull(o.normalized_hash, "
      "'') || '|' || o.title",
      kReachableSql);
  auto total = store::query_required_row(db, kTotal, {}, [](const store::Row& r) { return r.integer(0); });
  if (!total) return std::unexpected(std::move(total.error()));
  const std::string model = model_identity();
  auto covered = store::query_required_row(db, kCovered, {std::string_view(model), kWindowing},
                                           [](const store::Row& r) { return r.integer(0); });
  if (!covered) return std::unexpected(std::move(covered.error()));
  return VectorCoverage{*covered, *total};
}

VectorBackfillReport vector_backfill_command(store::Store& store) {
  VectorBackfillReport report;
  // Kept apart from report.reason, which is cleared below when nothing is left uncovered.
  std::optional<std::string> failure;
  if (semantic_switched_off(store)) {
    report.reason = std::string(kSwitchedOff);
  } else {
    for (;;) {
      auto batch = backfill_all_vectors(store);
      if (!batch) {
        platform::log_event(platform::LogLevel::Warn, kSemanticLogTarget, kStoppedEarly,
                            {{"error", batch.error().message}});
        report.reason = batch.error().message;
        break;
      }
      report.embedded += static_cast<std::int64_t>(batch->written);
      if (batch->failure && !failure) failure = batch->failure;
      // A batch that came back short means the backlog is exhausted.
      if (batch->written + batch->failed < kFullBackfillBatch) break;
    }
  }
  // Runs after a switched-off or stopped backfill as well. If the count fails, without_vector
  // stays absent and the reason stands.
  if (auto coverage = count_vector_coverage(store)) {
    report.without_vector = coverage->total - coverage->covered;
    // With every reachable memory covered, a switched-off setting or an early stop left nothing
    // undone, so that reason is dropped.
    if (*report.without_vector == 0) report.reason.reset();
  }
  // A memory passed over is covered (marked) but the run still says why it has no vector.
  if (!report.reason && failure) report.reason = std::move(failure);
  return report;
}

nlohmann::ordered_json vector_backfill_report_json(const VectorBackfillReport& report) {
  nlohmann::ordered_json out;
  out["embedded"] = report.embedded;
  // The key is written either way, so a reader can tell an unknown count (null) from a count of
  // zero.
  out["without_vector"] = report.without_vector ? nlohmann::ordered_json(*report.without_vector) : nullptr;
  if (report.reason) out["reason"] = *report.reason;
  return out;
}

}  // namespace velto::semantic
