#include "semantic/status.hpp"

#include <fmt/format.h>

#include <utility>

#include "platform/fs.hpp"
#include "settings/settings.hpp"
#include "store/rows.hpp"

namespace velto::semantic {
namespace {

namespace fs = std::filesystem;

// Live memories that no judged "supersedes" relation from a live memory hides: what semantic
// search can find.
constexpr std::string_view kReachable =
    "o.deleted_at IS NULL AND NOT EXISTS (SELECT 1 FROM memory_relations r WHERE r.judgment_status = 'judged' "
    "AND r.relation = 'supersedes' AND r.target_id = o.sync_id AND EXISTS (SELECT 1 FROM observations src "
    "WHERE src.sync_id = r.source_id AND src.deleted_at IS NULL))";

constexpr std::string_view kSwitchedOff =
    "semantic search is turned off by the semantic_search setting, so no vector is made";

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

bool switched_off(const store::Store& store) {
  const fs::path dir = store.data_dir();
  if (dir.empty()) return false;
  const auto on = settings::load_settings(dir).semantic_search;
  return on.has_value() && !*on;
}

}  // namespace

std::vector<fs::path> model_directory_candidates(const fs::path& data_dir, const std::optional<fs::path>& model_dir) {
  std::vector<fs::path> out;
  auto add = [&](fs::path p) {
    for (const fs::path& seen : out) {
      if (seen.lexically_normal() == p.lexically_normal()) return;
    }
    out.push_back(std::move(p));
  };
  if (model_dir && !model_dir->empty()) add(*model_dir);
  add(data_dir / "model");
  return out;
}

ModelStatus semantic_model_status(const fs::path& data_dir, const std::optional<fs::path>& model_dir) {
  ModelStatus status;
  status.kind = ModelStatus::Kind::Missing;
  status.candidates = model_directory_candidates(data_dir, model_dir);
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
    case ModelStatus::Kind::Missing:
      break;
  }
  return fmt::format(
      "the semantic model is not installed, so search is by words only; looked in {}; install it with `velto model "
      "install`, or `velto model install --from <directory>` from a copy",
      joined_paths(status.candidates));
}

std::expected<VectorCoverage, store::StoreError> count_vector_coverage(store::Store& store) {
  auto use = store.use();
  return count_vector_coverage(use.db());
}

std::expected<VectorCoverage, store::StoreError> count_vector_coverage(store::Db& db) {
  static const std::string kTotal = fmt::format("SELECT COUNT(*) FROM observations o WHERE {}", kReachable);
  static const std::string kCovered = fmt::format(
      "SELECT COUNT(*) FROM observations o CROSS JOIN observation_vectors v ON v.observation_id = o.id AND "
      "v.ordinal = 0 WHERE {} AND v.model = ?1 AND v.windowing = ?2 AND v.source_key = ifnull(o.normalized_hash, "
      "'') || '|' || o.title",
      kReachable);
  auto total = store::query_required_row(db, kTotal, {}, [](const store::Row& r) { return r.integer(0); });
  if (!total) return std::unexpected(std::move(total.error()));
  auto covered = store::query_required_row(db, kCovered, {MODEL_ID, WINDOWING_ID},
                                           [](const store::Row& r) { return r.integer(0); });
  if (!covered) return std::unexpected(std::move(covered.error()));
  return VectorCoverage{*covered, *total};
}

VectorBackfillReport vector_backfill_command(store::Store& store) {
  VectorBackfillReport report;
  if (switched_off(store)) {
    report.reason = std::string(kSwitchedOff);
  } else {
    // No model can be loaded, so the first batch stops at once with the model's status.
    const fs::path dir = store.data_dir();
    report.reason =
        semantic_model_status_text(semantic_model_status(dir.empty() ? fs::path(".") : dir, store.options().model_dir));
  }
  if (auto coverage = count_vector_coverage(store)) {
    report.without_vector = coverage->total - coverage->covered;
    if (*report.without_vector == 0) report.reason.reset();
  }
  return report;
}

}  // namespace velto::semantic
