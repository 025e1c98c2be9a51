// Revising a memory in place: field edits, a whole new body or one exact find/replace.

#include "memory/revise.hpp"

#include <nlohmann/json.hpp>

#include "memory/history.hpp"
#include "memory/review.hpp"
#include "memory/save.hpp"
#include "memory/write_support.hpp"
#include "relations/relations.hpp"
#include "semantic/semantic.hpp"
#include "store/lookups.hpp"
#include "store/rows.hpp"
#include "store/store.hpp"
#include "sync/changes.hpp"
#include "sync/enrollment.hpp"
#include "sync/journal.hpp"
#include "util/json_reader.hpp"
#include "util/text.hpp"

namespace velto::memory {
namespace {

using store::Db;
using store::StoreError;

constexpr std::string_view kReviseSql =
    "UPDATE observations SET type = ?1, title = ?2, content = ?3, project = ?4, scope = ?5, topic_key = ?6, "
    "normalized_hash = ?7, revision_count = revision_count + 1, updated_at = datetime('now') "
    "WHERE id = ?8 AND deleted_at IS NULL";

struct NewBody {
  std::string text;
  bool truncated = false;  // a find/replace result was cut
  std::uint64_t untruncated_bytes = 0;
  std::optional<std::uint64_t> cut_from;  // any new body was cut: its redacted length
};

// The refusals and the find count of a body edit, against the body as stored now.
std::expected<void, StoreError> check_body_edit(const ObservationEdit& edit, std::string_view stored_body) {
  if (edit.replace && !edit.find) return std::unexpected(StoreError::invalid_parameter(std::string(kReplaceNeedsFind)));
  if (!edit.find) return {};
  if (edit.find->empty()) return std::unexpected(StoreError::invalid_parameter(std::string(kFindEmpty)));
  if (edit.content) return std::unexpected(StoreError::invalid_parameter(std::string(kFindAndContent)));
  const std::size_t matches = count_occurrences(stored_body, *edit.find);
  if (matches == 0) return std::unexpected(StoreError::edit_not_found());
  if (matches > 1) return std::unexpected(StoreError::edit_ambiguous(matches));
  return {};
}

NewBody kept_body(std::string_view text, std::size_t limit, bool edited) {
  rules::KeptText kept = rules::keep_text(text, limit);
  const bool cut = kept.cut(limit);
  const std::optional<std::uint64_t> cut_from = cut ? std::optional(kept.redacted_bytes) : std::nullopt;
  if (!edited) return NewBody{std::move(kept.text), false, 0, cut_from};
  return NewBody{std::move(kept.text), cut, kept.redacted_bytes, cut_from};
}

NewBody new_body(const ObservationEdit& edit, const std::string& stored_body, std::size_t limit) {
  if (edit.find) {
    std::string edited = stored_body;
    const std::size_t at = edited.find(*edit.find);
    edited.replace(at, edit.find->size(), edit.replace.value_or(std::string()));
    return kept_body(edited, limit, true);
  }
  if (edit.content) return kept_body(*edit.content, limit, false);
  return NewBody{stored_body, false, 0, std::nullopt};
}

// The project a change of this memory is journaled under: its own, else its session's.
std::expected<std::string, StoreError> journal_project(Db& db, const std::string& project,
                                                       const store::Observation& row) {
  nlohmann::ordered_json session = nlohmann::ordered_json::object();
  session["session_id"] = util::json_string_value(row.session_id);
  return sync::resolve_mutation_project(db, project, util::json_text(session));
}

// A memory leaving an enrolled project for one that is not: peers of the old project must
// drop it, since the upsert now goes to a project they do not follow. Both sides are taken
// as the journal files them, so a memory left without a project counts under its session's
// project, where its upsert went.
std::expected<void, StoreError> journal_move_out(Db& db, const store::Observation& row, const std::string& old_project,
                                                 const std::string& new_project) {
  if (old_project == new_project) return {};
  std::string old_journal;
  VELTO_TRY(old_journal, journal_project(db, old_project, row));
  std::string new_journal;
  VELTO_TRY(new_journal, journal_project(db, new_project, row));
  if (old_journal == new_journal) return {};
  bool old_enrolled = false;
  VELTO_TRY(old_enrolled, sync::is_project_enrolled(db, old_journal));
  if (!old_enrolled) return {};
  bool new_enrolled = false;
  VELTO_TRY(new_enrolled, sync::is_project_enrolled(db, new_journal));
  if (new_enrolled) return {};
  // The memory as it leaves the old project, deleted there at the edit's own time: a copy above
  // the one the peers hold, so that every one of them ends with it deleted.
  store::Observation left = row;
  left.project = old_project;
  left.deleted_at = row.updated_at;
  return sync::enqueue_observation_soft_delete(db, left);
}

}  // namespace

std::size_t count_occurrences(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return 0;
  std::size_t count = 0;
  for (std::size_t at = haystack.find(needle); at != std::string_view::npos;
       at = haystack.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

std::expected<UpdateOutcome, StoreError> update_observation(store::Store& store, std::int64_t id,
                                                            std::optional<std::string_view> expected_project,
                                                            const ObservationEdit& edit) {
  const std::size_t limit = store.options().max_text_bytes;
  auto tx = store::begin_write(store);
  if (!tx) return std::unexpected(std::move(tx.error()));
  Db& db = tx->db();
  store::Observation stored;
  VELTO_TRY(stored, store::get_live_observation(db, id));
  VELTO_CHECK(check_expected_project(id, stored.project, expected_project));
  VELTO_CHECK(check_body_edit(edit, stored.content));

  const std::string type = edit.type ? rules::normalize_type(*edit.type) : stored.type;
  const std::string title =
      edit.title ? rules::truncate_with_marker(rules::collapse_whitespace(rules::redact_private(*edit.title)), limit)
                 : stored.title;
  NewBody body = new_body(edit, stored.content, limit);
  if (util::is_blank(title)) return std::unexpected(StoreError::invalid_parameter(std::string(kTitleRequired)));
  if (util::is_blank(body.text)) return std::unexpected(StoreError::invalid_parameter(std::string(kContentRequired)));

  std::optional<std::string> project = stored.project;
  if (edit.project) project = edit.project->empty() ? std::nullopt : std::optional<std::string>(edit.project->str());
  const std::string scope = edit.scope ? rules::normalize_scope(*edit.scope) : stored.scope;
  const std::optional<std::string> topic_key =
      edit.topic_key ? rules::normalize_topic_key(std::string_view(*edit.topic_key)) : stored.topic_key;
  const std::string hash = rules::compute_normalized_hash(body.text);

  const bool changed = title != stored.title || body.text != stored.content;
  VELTO_CHECK(store::execute(
      db, kReviseSql,
      {type, title, body.text, detail::nullable(project), scope, detail::nullable(topic_key), hash, id}));
  if (db.changes() == 0) return std::unexpected(store::observation_missing_error(db, id));
  VELTO_CHECK(reschedule_review(db, id, type, stored.type));
  store::Observation row;
  VELTO_TRY(row, store::get_live_observation(db, id));
  // The text replaced was last held by the copy stored until now.
  if (changed)
    VELTO_CHECK(update_history(db, row.sync_id,
                               EarlierText{stored.revision_count, stored.updated_at, stored.title, stored.content},
                               CurrentText{row.title, row.content}));

  const std::string old_project(detail::text_or_empty(stored.project));
  const std::string new_project(detail::text_or_empty(row.project));
  VELTO_CHECK(relations::orphan_cross_project_pending(db, row.sync_id, new_project));
  VELTO_CHECK(sync::enqueue_observation_upsert(db, row, rules::ProjectName::normalize(new_project)));
  if (changed) {
    VELTO_CHECK(sync::enqueue_observation_version_upsert(db, row.sync_id, stored.revision_count, stored.title,
                                                         stored.content, stored.updated_at, new_project));
  }
  VELTO_CHECK(journal_move_out(db, row, old_project, new_project));
  VELTO_CHECK(store::commit_transaction(std::move(*tx)));
  semantic::embed_written_observations(store, id);

  UpdateOutcome out;
  out.observation = std::move(row);
  out.truncated = body.truncated;
  out.untruncated_bytes = body.untruncated_bytes;
  out.body_cut_from = body.cut_from;
  if (changed) out.replaced = measure_replacement(stored.content.size(), body.text.size());
  return out;
}

}  // namespace velto::memory
