// Capturing the learnings of an agent's summary as memories.

#include "memory/capture.hpp"

#include "memory/save.hpp"
#include "rules/learnings.hpp"
#include "semantic/semantic.hpp"
#include "store/rows.hpp"
#include "store/store.hpp"
#include "util/text.hpp"

namespace velto::memory {
namespace {

// The ifnull lets an empty project name match memories stored without a project. Deleted rows
// don't count, so a learning whose memory was deleted can be captured again.
constexpr std::string_view kHeldByProjectSql =
    "SELECT EXISTS(SELECT 1 FROM observations WHERE normalized_hash = ?1 AND ifnull(project, '') = ?2 "
    "AND deleted_at IS NULL)";

constexpr std::string_view kCapturedType = "passive";
constexpr std::string_view kCapturedScope = "project";

}  // namespace

std::expected<CaptureOutcome, CaptureFailure> capture_observation(store::Store& store, const CaptureRequest& request,
                                                                  std::optional<std::string_view> directory) {
  const rules::ProjectName& project = request.project;
  std::vector<std::string> learnings = rules::extract_key_learnings(request.content);
  CaptureOutcome counted;
  counted.extracted = learnings.size();
  // With 95 learnings, 80 are looked at and 15 dropped. The comparison keeps the unsigned
  // subtraction from wrapping when there are fewer than 80.
  counted.dropped = learnings.size() > kLearningsPerCapture ? learnings.size() - kLearningsPerCapture : 0;

  const std::string_view source = util::trim(request.source);
  const std::size_t looked_at = std::min(learnings.size(), kLearningsPerCapture);
  auto tx = store::begin_write(store);
  if (!tx) return std::unexpected(CaptureFailure{std::move(tx.error()), counted});
  std::vector<std::int64_t> inserted;
  for (std::size_t i = 0; i < looked_at; ++i) {
    std::string& learning = learnings[i];
    // Hashes what keep_text leaves under the store's byte limit, so an overlong learning is looked
    // up by its kept text.
    const std::string hash =
        rules::compute_normalized_hash(rules::keep_text(learning, store.options().max_text_bytes).text);
    // Reads through the open transaction, so it also sees rows that earlier turns of this loop
    // have written.
    auto held = store::query_required_row(tx->db(), kHeldByProjectSql, {hash, project.view()},
                                          [](const store::Row& r) { return r.flag(0); });
    if (!held) return std::unexpected(CaptureFailure{std::move(held.error()), counted});
    if (*held) {
      ++counted.duplicates;
      continue;
    }

    ObservationDraft draft;
    draft.session_id = request.session_id;
    draft.type = kCapturedType;
    // Has to come before the move below, which leaves the learning without its text.
    draft.title = rules::one_line_preview(learning, kLearningTitleChars);
    // Not read again: the draft takes it rather than a copy.
    draft.content = std::move(learning);
    draft.scope = kCapturedScope;
    if (!source.empty()) draft.tool_name = std::string(source);
    if (!project.empty()) draft.project = project;
    auto saved = save_observation_in(tx->db(), store.options(), draft, directory);
    if (!saved) return std::unexpected(CaptureFailure{std::move(saved.error()), counted});
    // The save may still settle on something other than a new row. That counts as a duplicate, so
    // after a full run saved plus duplicates equals the number looked at, and adding dropped gives
    // extracted.
    if (saved->kind == SaveKind::Inserted) {
      ++counted.saved;
      inserted.push_back(saved->observation.id);
    } else {
      ++counted.duplicates;
    }
  }
  if (auto committed = store::commit_transaction(std::move(*tx)); !committed)
    return std::unexpected(CaptureFailure{std::move(committed.error()), counted});
  // Waits for the commit, so no embedding is asked for a memory that a failed transaction would
  // take back. Duplicates are not in the list.
  for (std::int64_t id : inserted) semantic::embed_written_observations(store, id);
  return counted;
}

}  // namespace velto::memory
