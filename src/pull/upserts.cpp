#include "pull/upserts.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <tuple>

#include "memory/delete.hpp"
#include "memory/prompt_rows.hpp"
#include "memory/review.hpp"
#include "memory/save.hpp"
#include "memory/session_rows.hpp"
#include "project/similar.hpp"
#include "rules/normalize.hpp"
#include "store/rows.hpp"
#include "util/expected.hpp"
#include "util/json_reader.hpp"
#include "util/sha256.hpp"
#include "util/text.hpp"

namespace velto::pull {

using store::Db;
using store::Row;
using store::SqlValue;
using store::StoreError;

namespace {

constexpr std::string_view kMemoryTombstone = "SELECT deleted_at FROM observation_deletions WHERE sync_id = ?1";
constexpr std::string_view kMemoryTombstoneExists =
    "SELECT EXISTS(SELECT 1 FROM observation_deletions WHERE sync_id = ?1)";
constexpr std::string_view kNewestMemory =
    "SELECT id, revision_count, duplicate_count, last_seen_at, created_at, updated_at, type, review_after, title, "
    "content, session_id, project, scope, topic_key, tool_name "
    "FROM observations WHERE sync_id = ?1 ORDER BY id DESC LIMIT 1";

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

// True when a pulled copy made at `made_at` is no later than the deletion recorded in
// `tombstone_sql` for the sync id, so it must stay deleted; a later copy ends the tombstone.
std::expected<bool, StoreError> stays_deleted(Db& db, std::string_view tombstone_sql,
                                              std::expected<void, StoreError> (*drop)(Db&, std::string_view),
                                              std::string_view sync_id, std::string_view made_at) {
  auto tombstone = store::query_row(db, tombstone_sql, {sync_id}, [](const Row& r) { return r.lenient_text(0); });
  if (!tombstone) return std::unexpected(std::move(tombstone.error()));
  if (!*tombstone) return false;
  const std::string deleted_at = comparable_time((*tombstone)->value_or(std::string()));
  if (comparable_time(made_at) <= deleted_at) return true;
  VELTO_CHECK(drop(db, sync_id));
  return false;
}

struct LocalMemory {
  std::int64_t id = 0;
  std::int64_t revision_count = 0;
  std::int64_t duplicate_count = 0;
  std::optional<std::string> last_seen_at;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
  std::optional<std::string> type;
  std::optional<std::string> review_after;
  std::string title;
  std::string content;
  std::string session_id;
  std::optional<std::string> project;
  std::string scope;
  std::optional<std::string> topic_key;
  std::optional<std::string> tool_name;
};

std::expected<LocalMemory, StoreError> local_memory(const Row& r) {
  LocalMemory m;
  VELTO_TRY(m.id, r.integer(0));
  VELTO_TRY(m.revision_count, r.integer(1));
  VELTO_TRY(m.duplicate_count, r.integer(2));
  VELTO_TRY(m.last_seen_at, r.lenient_text(3));
  VELTO_TRY(m.created_at, r.lenient_text(4));
  VELTO_TRY(m.updated_at, r.lenient_text(5));
  VELTO_TRY(m.type, r.lenient_text(6));
  VELTO_TRY(m.review_after, r.lenient_text(7));
  std::optional<std::string> text;
  VELTO_TRY(text, r.lenient_text(8));
  m.title = text.value_or(std::string());
  VELTO_TRY(text, r.lenient_text(9));
  m.content = text.value_or(std::string());
  VELTO_TRY(text, r.lenient_text(10));
  m.session_id = text.value_or(std::string());
  VELTO_TRY(m.project, r.lenient_text(11));
  VELTO_TRY(text, r.lenient_text(12));
  m.scope = text.value_or(std::string());
  VELTO_TRY(m.topic_key, r.lenient_text(13));
  VELTO_TRY(m.tool_name, r.lenient_text(14));
  return m;
}

// A memory's state as two machines compare it, so that both pick the same one whatever order
// the copies arrive in: the later edit by updated_at (as a time), then the higher revision
// count, then the text's hash and bytes, then the other fields, all of it as stored here.
struct Edition {
  std::string updated_at;  // comparable_time of the stored text
  std::int64_t revision_count = 0;
  std::string text_hash;
  std::string_view title, content, session_id, type, scope;
  std::optional<std::string_view> project, topic_key, tool_name;

  auto key() const {
    return std::tie(updated_at, revision_count, text_hash, title, content, session_id, type, project, scope, topic_key,
                    tool_name);
  }
};

std::string text_hash(std::string_view title, std::string_view content) {
  std::string both(title);
  both += '\0';
  both += content;
  return util::sha256_hex(both);
}

Edition local_edition(const LocalMemory& m) {
  return Edition{comparable_time(m.updated_at.value_or(std::string())),
                 m.revision_count,
                 text_hash(m.title, m.content),
                 m.title,
                 m.content,
                 m.session_id,
                 util::view_of(m.type).value_or(std::string_view()),
                 m.scope,
                 util::view_of(m.project),
                 util::view_of(m.topic_key),
                 util::view_of(m.tool_name)};
}

Edition pulled_edition(const memory::MemoryRow& row) {
  return Edition{comparable_time(row.updated_at),
                 row.revision_count,
                 text_hash(row.title, row.content),
                 row.title,
                 row.content,
                 row.session_id,
                 row.type,
                 row.scope,
                 row.project,
                 row.topic_key,
                 row.tool_name};
}

std::int64_t counter(std::int64_t pulled, const std::optional<LocalMemory>& local, std::int64_t LocalMemory::*field) {
  if (pulled >= 1) return pulled;
  if (local) return std::max<std::int64_t>((*local).*field, 1);
  return 1;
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

std::string comparable_time(std::string_view text) {
  const std::string_view trimmed = util::trim(text);
  if (auto at = memory::parse_store_time(trimmed)) return memory::store_time_text(*at);
  return std::string(trimmed);
}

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

std::expected<void, StoreError> apply_observation_payload(Db& db, const sync::SyncObservationPayload& p,
                                                          std::size_t max_text_bytes, ReviewFixes* fixes,
                                                          std::int64_t* replaced_edits) {
  if (util::is_blank(p.sync_id) || util::is_blank(p.session_id))
    return std::unexpected(store::invalid_parameter(std::string(kObservationPayloadRequired)));
  // A copy edited elsewhere before this memory was hard-deleted must not bring it back.
  const std::string_view made_at = util::is_blank(p.updated_at) ? std::string_view(p.created_at) : p.updated_at;
  bool deleted = false;
  VELTO_TRY(deleted, stays_deleted(db, kMemoryTombstone, memory::drop_memory_tombstone, p.sync_id, made_at));
  if (deleted) return {};

  std::optional<LocalMemory> local;
  VELTO_TRY(local, store::query_row(db, kNewestMemory, {p.sync_id}, local_memory));

  const std::int64_t revisions = counter(p.revision_count, local, &LocalMemory::revision_count);
  const std::int64_t duplicates = counter(p.duplicate_count, local, &LocalMemory::duplicate_count);
  const std::optional<std::string> last_seen =
      p.last_seen_at ? p.last_seen_at : (local ? local->last_seen_at : std::nullopt);
  std::string created_at = p.created_at;
  if (util::is_blank(created_at)) {
    if (local && local->created_at)
      created_at = *local->created_at;
    else
      created_at = memory::store_time_now();
  }
  std::string updated_at = p.updated_at;
  if (util::is_blank(updated_at)) updated_at = local && local->updated_at ? *local->updated_at : created_at;

  const auto n = rules::normalize_observation(
      p.type, p.title, p.content, p.project ? std::optional<std::string_view>(*p.project) : std::nullopt, p.scope,
      p.topic_key ? std::optional<std::string_view>(*p.topic_key) : std::nullopt, max_text_bytes);
  const std::optional<std::string> directory =
      memory::absolute_directory(p.directory ? std::optional<std::string_view>(*p.directory) : std::nullopt);

  const std::optional<std::string_view> none;
  memory::MemoryRow row{.sync_id = p.sync_id,
                        .session_id = p.session_id,
                        .type = n.type,
                        .title = n.title,
                        .content = n.content,
                        .tool_name = util::view_of(p.tool_name),
                        .project = util::view_of(n.project),
                        .scope = n.scope,
                        .topic_key = util::view_of(n.topic_key),
                        .normalized_hash = n.normalized_hash,
                        .revision_count = revisions,
                        .duplicate_count = duplicates,
                        .last_seen_at = util::view_of(last_seen),
                        .prompt_sync_id = util::view_of(p.prompt_sync_id),
                        .directory = util::view_of(directory),
                        .created_at = created_at,
                        .updated_at = updated_at};
  if (!local) {
    // The review date goes into the insert: a second write of the row would index its text again.
    const std::optional<std::string> due = memory::review_date_for(n.type, created_at, none, none);
    row.review_after = util::view_of(due);
    VELTO_CHECK(memory::insert_memory_row(db, row));
    return {};
  }
  // A copy with no edit time of its own (a client that sends none) is taken as the latest, as it
  // always was; any other copy older than the row held here leaves the row alone, so the change
  // that reaches the server last no longer wins whatever its time.
  const bool pulled_wins = util::is_blank(p.updated_at) || pulled_edition(row).key() >= local_edition(*local).key();
  const bool same_text = n.title == local->title && n.content == local->content;
  if (!pulled_wins) {
    // The losing copy's text is kept among the earlier versions, so it is on every machine.
    if (!same_text) {
      auto kept = memory::keep_earlier_text(db, p.sync_id, revisions, n.title, n.content, memory::store_time_now());
      if (!kept) return std::unexpected(std::move(kept.error()));
    }
    return {};
  }
  if (!same_text) {
    // The text replaced here stays in the history, as a local revision keeps it. It was an edit
    // of its own, not one the pulled copy builds on, when the copy's revision count is no higher.
    bool kept = false;
    VELTO_TRY(kept, memory::keep_earlier_text(db, p.sync_id, local->revision_count, local->title, local->content,
                                              memory::store_time_now()));
    if (kept && p.revision_count <= local->revision_count && replaced_edits != nullptr) ++*replaced_edits;
  }
  std::optional<bool> reviewed;
  VELTO_TRY(reviewed, memory::held_memory_row(db, local->id, row));
  // The same memory pulled back (its own change echoed, or one already taken) writes nothing,
  // unless its review date does not fit its type.
  if (reviewed) {
    if (*reviewed == memory::review_window_months(n.type).has_value()) return {};
    if (fixes == nullptr) return memory::reschedule_review(db, local->id, n.type, n.type);
    fixes->add(local->id, p.sync_id, memory::review_date_from(created_at, n.type));
    return {};
  }
  const std::optional<std::string> due =
      memory::review_date_for(n.type, created_at, util::view_of(local->type), util::view_of(local->review_after));
  row.review_after = util::view_of(due);
  return memory::overwrite_memory_row(db, local->id, row);
}

std::expected<void, StoreError> apply_prompt_payload(Db& db, const sync::SyncPromptPayload& p,
                                                     std::size_t max_text_bytes) {
  if (util::is_blank(p.sync_id) || util::is_blank(p.session_id))
    return std::unexpected(store::invalid_parameter(std::string(kPromptPayloadRequired)));
  bool deleted = false;
  VELTO_TRY(deleted, stays_deleted(db, kPromptTombstone, memory::drop_prompt_deletion, p.sync_id, p.created_at));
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
  const std::string sync_id(util::trim(p.sync_id));
  bool tombstoned = false;
  VELTO_TRY(tombstoned,
            store::query_required_row(db, kMemoryTombstoneExists, {sync_id}, [](const Row& r) { return r.flag(0); }));
  if (tombstoned) return {};
  const std::string replaced_at = util::is_blank(p.replaced_at) ? memory::store_time_now() : p.replaced_at;
  return memory::record_version(db, sync_id, p.revision, stored_text(p.title, max_text_bytes, true),
                                stored_text(p.content, max_text_bytes, false), replaced_at);
}

}  // namespace velto::pull
