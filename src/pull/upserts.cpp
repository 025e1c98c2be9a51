#include "pull/upserts.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>

#include "memory/copy_order.hpp"
#include "memory/delete.hpp"
#include "memory/history.hpp"
#include "memory/prompt_rows.hpp"
#include "memory/review.hpp"
#include "memory/save.hpp"
#include "memory/session_rows.hpp"
#include "project/similar.hpp"
#include "rules/normalize.hpp"
#include "store/rows.hpp"
#include "util/expected.hpp"
#include "util/json_reader.hpp"
#include "util/text.hpp"

namespace velto::pull {

using store::Db;
using store::Row;
using store::SqlValue;
using store::StoreError;

namespace {

constexpr std::string_view kMemoryTombstoneExists =
    "SELECT EXISTS(SELECT 1 FROM observation_deletions WHERE sync_id = ?1)";
// Whether this machine journaled the copy it holds (the same revision count and text): its own
// edit rather than one it pulled.
constexpr std::string_view kWrittenHere =
    "SELECT EXISTS(SELECT 1 FROM sync_mutations WHERE target_key = 'cloud' AND entity = 'observation' "
    "AND entity_key = ?1 AND source = 'local' AND json_valid(payload) "
    "AND json_extract(payload, '$.revision_count') = ?2 AND json_extract(payload, '$.title') = ?3 "
    "AND json_extract(payload, '$.content') = ?4)";

constexpr std::string_view kPromptTombstone = "SELECT deleted_at FROM prompt_deletions WHERE sync_id = ?1";
constexpr std::string_view kNewestPrompt = "SELECT id FROM prompts WHERE sync_id = ?1 ORDER BY id DESC LIMIT 1";
template <class Record>
std::expected<Record, StoreError> decode(std::string_view payload, const util::JsonCursor* tokens,
                                         std::expected<Record, util::JsonError> (*read)(std::string_view),
                                         std::expected<Record, util::JsonError> (*read_at)(util::JsonCursor&)) {
  // A record the pull page holds is read where the page was read; one that fails there is read
  // again from its text below, whose error (positions within the payload) is the one given.
  if (tokens != nullptr && (tokens->peek() == util::JsonKind::Object || tokens->peek() == util::JsonKind::Array)) {
    util::JsonCursor in = *tokens;
    if (auto record = read_at(in)) return std::move(*record);
  }
  std::string text;
  VELTO_TRY(text, unwrap_sync_payload(payload));
  auto record = read(text);
  if (!record) return std::unexpected(StoreError::json(record.error().message()));
  return std::move(*record);
}

// A stored text with private passages redacted and cut to the limit; `collapse` also
// folds white space, as titles are.
std::string stored_text(std::string_view text, std::size_t max_bytes, bool collapse) {
  std::string redacted = rules::redact_private(text);
  if (collapse) redacted = rules::collapse_whitespace(redacted);
  return rules::truncate_with_marker(std::move(redacted), max_bytes);
}

// True when a pulled prompt made at `made_at` is no later than the deletion recorded in its
// tombstone, so it must stay deleted; a later copy ends the tombstone.
std::expected<bool, StoreError> prompt_stays_deleted(Db& db, std::string_view sync_id, std::string_view made_at) {
  auto tombstone = store::query_row(db, kPromptTombstone, {sync_id}, [](const Row& r) { return r.lenient_text(0); });
  if (!tombstone) return std::unexpected(std::move(tombstone.error()));
  if (!*tombstone) return false;
  const std::string deleted_at = comparable_time((*tombstone)->value_or(std::string()));
  if (comparable_time(made_at) <= deleted_at) return true;
  VELTO_CHECK(memory::drop_prompt_deletion(db, sync_id));
  return false;
}

StoreError not_a_time(std::string_view member, std::string_view text) {
  return store::invalid_parameter(fmt::format(kPulledTimeNotATime, member, text));
}

std::expected<bool, StoreError> hard_deleted_here(Db& db, std::string_view sync_id) {
  return store::query_required_row(db, kMemoryTombstoneExists, {sync_id}, [](const Row& r) { return r.flag(0); });
}

std::expected<bool, StoreError> written_here(Db& db, const memory::MemoryRow& held) {
  return store::query_required_row(db, kWrittenHere, {held.sync_id, held.revision_count, held.title, held.content},
                                   [](const Row& r) { return r.flag(0); });
}

bool from_the_future(std::string_view updated_at) {
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return memory::comparable_time(updated_at).text > memory::store_time_text(now + kFutureSkew);
}

}  // namespace

std::expected<std::string, StoreError> unwrap_sync_payload(std::string_view payload) {
  const std::string_view trimmed = util::trim(payload);
  if (trimmed.empty() || trimmed.front() != '"') return std::string(trimmed);
  auto in = util::JsonCursor::parse(trimmed);
  if (!in) return std::unexpected(StoreError::json(in.error().message()));
  auto inner = in->read_string();
  if (!inner) return std::unexpected(StoreError::json(inner.error().message()));
  return std::move(*inner);
}

std::expected<sync::SyncObservationPayload, StoreError> decode_observation_payload(std::string_view payload,
                                                                                   const util::JsonCursor* tokens) {
  return decode<sync::SyncObservationPayload>(payload, tokens, &sync::read_observation_payload,
                                              &sync::read_observation_payload);
}
std::expected<sync::SyncObservationVersionPayload, StoreError> decode_observation_version_payload(
    std::string_view payload, const util::JsonCursor* tokens) {
  return decode<sync::SyncObservationVersionPayload>(payload, tokens, &sync::read_observation_version_payload,
                                                     &sync::read_observation_version_payload);
}
std::expected<sync::SyncPromptPayload, StoreError> decode_prompt_payload(std::string_view payload,
                                                                         const util::JsonCursor* tokens) {
  return decode<sync::SyncPromptPayload>(payload, tokens, &sync::read_prompt_payload, &sync::read_prompt_payload);
}
std::expected<sync::SyncSessionPayload, StoreError> decode_session_payload(std::string_view payload,
                                                                           const util::JsonCursor* tokens) {
  return decode<sync::SyncSessionPayload>(payload, tokens, &sync::read_session_payload, &sync::read_session_payload);
}
std::expected<sync::ProjectRenameMutationPayload, StoreError> decode_project_rename_payload(
    std::string_view payload, const util::JsonCursor* tokens) {
  return decode<sync::ProjectRenameMutationPayload>(payload, tokens, &sync::read_project_rename_payload,
                                                    &sync::read_project_rename_payload);
}
std::expected<sync::SyncRelationPayload, StoreError> decode_relation_payload(std::string_view payload,
                                                                             const util::JsonCursor* tokens) {
  return decode<sync::SyncRelationPayload>(payload, tokens, &sync::read_relation_payload, &sync::read_relation_payload);
}

std::string comparable_time(std::string_view text) { return memory::comparable_time(text).text; }

void ReviewFixes::add(std::int64_t id, std::string_view sync_id, std::optional<std::string> due) {
  rows_.emplace_back(id, std::move(due));
  sync_ids_.emplace(sync_id);
}

void ReviewFixes::take(ReviewFixes&& other) {
  for (auto& row : other.rows_) rows_.push_back(std::move(row));
  sync_ids_.merge(other.sync_ids_);
  other.rows_.clear();
  other.sync_ids_.clear();
}

std::expected<void, StoreError> ReviewFixes::write(Db& db) {
  if (rows_.empty()) return {};
  VELTO_CHECK(memory::set_review_dates(db, rows_));
  rows_.clear();
  sync_ids_.clear();
  return {};
}

std::expected<PulledCopy, StoreError> pulled_copy(const sync::SyncObservationPayload& p, std::size_t max_text_bytes) {
  // The edit time decides between copies: one that is no time is set aside, never stored as it
  // came. A copy without one is as old as it was made, and one without either time (which no
  // writer sends) is dated when it is received.
  if (!util::is_blank(p.updated_at) && !memory::is_time(p.updated_at))
    return std::unexpected(not_a_time("updated_at", p.updated_at));
  if (!util::is_blank(p.created_at) && !memory::is_time(p.created_at))
    return std::unexpected(not_a_time("created_at", p.created_at));
  std::string updated_at = util::is_blank(p.updated_at) ? p.created_at : p.updated_at;
  if (util::is_blank(updated_at)) updated_at = memory::store_time_now();
  const bool deleted_at_given = p.deleted_at && !util::is_blank(*p.deleted_at);
  if (deleted_at_given && !memory::is_time(*p.deleted_at))
    return std::unexpected(not_a_time("deleted_at", *p.deleted_at));

  PulledCopy copy;
  copy.normalized = rules::normalize_observation(
      p.type, p.title, p.content, p.project ? std::optional<std::string_view>(*p.project) : std::nullopt, p.scope,
      p.topic_key ? std::optional<std::string_view>(*p.topic_key) : std::nullopt, max_text_bytes);
  copy.sync_id = p.sync_id;
  copy.session_id = p.session_id;
  copy.tool_name = p.tool_name;
  copy.prompt_sync_id = p.prompt_sync_id;
  copy.directory =
      memory::absolute_directory(p.directory ? std::optional<std::string_view>(*p.directory) : std::nullopt);
  copy.last_seen_at = p.last_seen_at;
  copy.updated_at = std::move(updated_at);
  copy.created_at = util::is_blank(p.created_at) ? copy.updated_at : p.created_at;
  if (deleted_at_given)
    copy.deleted_at = *p.deleted_at;
  else if (p.deleted)
    copy.deleted_at = copy.updated_at;
  // A count not given is the first: the order reads the copy alone, never the row held here.
  copy.revision_count = std::max<std::int64_t>(p.revision_count, 1);
  copy.duplicate_count = std::max<std::int64_t>(p.duplicate_count, 1);
  return copy;
}

memory::MemoryRow PulledCopy::row() const {
  const rules::NormalizedObservation& n = normalized;
  return memory::MemoryRow{.sync_id = sync_id,
                           .session_id = session_id,
                           .type = n.type,
                           .title = n.title,
                           .content = n.content,
                           .tool_name = util::view_of(tool_name),
                           .project = util::view_of(n.project),
                           .scope = n.scope,
                           .topic_key = util::view_of(n.topic_key),
                           .normalized_hash = n.normalized_hash,
                           .revision_count = revision_count,
                           .duplicate_count = duplicate_count,
                           .last_seen_at = util::view_of(last_seen_at),
                           .prompt_sync_id = util::view_of(prompt_sync_id),
                           .directory = util::view_of(directory),
                           .created_at = created_at,
                           .updated_at = updated_at,
                           .deleted_at = util::view_of(deleted_at)};
}

std::expected<void, StoreError> apply_observation_payload(Db& db, const sync::SyncObservationPayload& p,
                                                          std::size_t max_text_bytes, ReviewFixes* fixes,
                                                          PulledCounts* counts) {
  if (util::is_blank(p.sync_id) || util::is_blank(p.session_id))
    return std::unexpected(store::invalid_parameter(std::string(kObservationPayloadRequired)));
  PulledCopy copy;
  VELTO_TRY(copy, pulled_copy(p, max_text_bytes));
  // A hard deletion wins over every copy, whatever its time.
  bool tombstoned = false;
  VELTO_TRY(tombstoned, hard_deleted_here(db, p.sync_id));
  if (tombstoned) return {};
  if (counts != nullptr && from_the_future(copy.updated_at)) ++counts->future_copies;

  memory::MemoryRow row = copy.row();
  const std::string_view type = row.type;
  std::optional<memory::HeldMemory> held;
  VELTO_TRY(held, memory::held_memory(db, p.sync_id));
  if (!held) {
    // The review date goes into the insert: a second write of the row would index its text again.
    const std::optional<std::string> due = memory::review_date_for(type, row.created_at, std::nullopt, std::nullopt);
    row.review_after = util::view_of(due);
    VELTO_CHECK(memory::insert_memory_row(db, row));
    // Earlier texts may have come before the memory: its current one is none of them.
    return memory::update_history(db, row.sync_id, std::nullopt, memory::CurrentText{row.title, row.content});
  }
  const memory::MemoryRow local = held->row();
  const auto order = memory::compare_copies(row, local);
  if (order == 0) {
    // The same copy again (its own change echoed, or one already taken) writes nothing, unless
    // the review date held does not fit its type.
    if (held->review_after.has_value() == memory::review_window_months(type).has_value()) return {};
    if (fixes == nullptr) return memory::reschedule_review(db, held->id, type, type);
    fixes->add(held->id, p.sync_id, memory::review_date_from(row.created_at, type));
    return {};
  }
  if (order < 0) {
    // The copy held here follows this one: made on top of it, or the later of two made apart.
    // This one's text is kept among the earlier ones, as every other machine keeps it.
    return memory::update_history(db, row.sync_id,
                                  memory::EarlierText{row.revision_count, row.updated_at, row.title, row.content},
                                  memory::CurrentText{local.title, local.content});
  }
  const bool same_text = row.title == local.title && row.content == local.content;
  if (!same_text && counts != nullptr && row.revision_count <= local.revision_count) {
    // Replaced by a copy made apart from it: a local edit lost, if it was written here.
    bool own = false;
    VELTO_TRY(own, written_here(db, local));
    if (own) ++counts->replaced_edits;
  }
  const std::optional<std::string> due = memory::review_date_for(type, row.created_at, local.type, local.review_after);
  row.review_after = util::view_of(due);
  VELTO_CHECK(memory::overwrite_memory_row(db, held->id, row));
  std::optional<memory::EarlierText> replaced;
  if (!same_text) replaced = memory::EarlierText{local.revision_count, local.updated_at, local.title, local.content};
  return memory::update_history(db, row.sync_id, replaced, memory::CurrentText{row.title, row.content});
}

std::expected<void, StoreError> apply_prompt_payload(Db& db, const sync::SyncPromptPayload& p,
                                                     std::size_t max_text_bytes) {
  if (util::is_blank(p.sync_id) || util::is_blank(p.session_id))
    return std::unexpected(store::invalid_parameter(std::string(kPromptPayloadRequired)));
  bool deleted = false;
  VELTO_TRY(deleted, prompt_stays_deleted(db, p.sync_id, p.created_at));
  if (deleted) return {};

  const std::string content = stored_text(p.content, max_text_bytes, false);
  const std::string project = p.project ? rules::normalize_project_name(*p.project) : std::string();
  std::optional<std::int64_t> existing;
  VELTO_TRY(existing, store::query_row(db, kNewestPrompt, {p.sync_id}, [](const Row& r) { return r.integer(0); }));
  if (existing) {
    const memory::PromptRow row{
        .session_id = p.session_id, .content = content, .project = project, .created_at = p.created_at};
    bool held = false;
    VELTO_TRY(held, memory::held_prompt_row(db, *existing, row));
    if (held) return {};
    return memory::overwrite_prompt_row(db, *existing, row);
  }
  // A blank time is taken as none: the prompt is stamped now.
  return memory::insert_prompt_row(
      db, {.sync_id = p.sync_id,
           .session_id = p.session_id,
           .content = content,
           .project = project,
           .created_at = util::is_blank(p.created_at) ? std::string_view() : std::string_view(p.created_at)});
}

std::expected<void, StoreError> apply_session_payload(Db& db, const sync::SyncSessionPayload& p,
                                                      std::size_t max_text_bytes) {
  if (util::is_blank(p.id)) return std::unexpected(store::invalid_parameter(std::string(kSessionPayloadRequired)));
  const std::string project = rules::normalize_project_name(p.project);
  std::optional<std::string> summary;
  if (p.summary) {
    std::string kept = stored_text(*p.summary, max_text_bytes, false);
    if (!util::is_blank(kept)) summary = std::move(kept);
  }
  const std::string directory = project::absolute_path_or_none(p.directory);
  return memory::upsert_session_row(db, {.id = p.id,
                                         .project = project,
                                         .directory = directory,
                                         .started_at = p.started_at,
                                         .ended_at = util::view_of(p.ended_at),
                                         .summary = util::view_of(summary)});
}

std::expected<void, StoreError> apply_observation_version_payload(Db& db, const sync::SyncObservationVersionPayload& p,
                                                                  std::size_t max_text_bytes) {
  if (p.revision < 1 || util::is_blank(p.sync_id))
    return std::unexpected(store::invalid_parameter(std::string(kVersionPayloadRequired)));
  // The time of the copy that held the text orders it among the others; one that is no time is
  // set aside rather than kept as it came.
  if (!memory::is_time(p.replaced_at))
    return std::unexpected(store::invalid_parameter(fmt::format(kPulledVersionTimeNotATime, p.replaced_at)));
  const std::string sync_id(util::trim(p.sync_id));
  bool tombstoned = false;
  VELTO_TRY(tombstoned, hard_deleted_here(db, sync_id));
  if (tombstoned) return {};
  const std::string title = stored_text(p.title, max_text_bytes, true);
  const std::string content = stored_text(p.content, max_text_bytes, false);
  return memory::note_earlier_text(db, sync_id, memory::EarlierText{p.revision, p.replaced_at, title, content});
}

}  // namespace velto::pull
