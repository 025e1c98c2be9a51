#include "memory/prompts.hpp"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "memory/projects.hpp"
#include "memory/save.hpp"
#include "rules/fts_query.hpp"
#include "rules/normalize.hpp"
#include "store/lookups.hpp"
#include "store/rows.hpp"
#include "store/store.hpp"
#include "sync/changes.hpp"
#include "sync/journal.hpp"
#include "sync/payloads.hpp"
#include "util/expected.hpp"
#include "util/text.hpp"

namespace velto::memory {

using store::Db;
using store::Prompt;
using store::Row;
using store::SqlValue;
using store::StoreError;

namespace {

constexpr std::string_view kPromptColumnsOfP =
    "p.id, ifnull(p.sync_id, '') AS sync_id, p.session_id, p.content, ifnull(p.project, '') AS project, p.created_at";

constexpr std::string_view kTombstone =
    "INSERT INTO prompt_deletions (sync_id, session_id, project, deleted_at) VALUES (?1, ?2, ?3, ?4) "
    "ON CONFLICT(sync_id) DO UPDATE SET session_id = excluded.session_id, project = excluded.project, "
    "deleted_at = excluded.deleted_at";

std::int64_t sql_count(std::uint64_t n) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::int64_t>::max()));
}

std::string select_prompts(std::string_view condition) {
  return "SELECT " + std::string(store::PROMPT_COLUMNS) + " FROM prompts WHERE " + std::string(condition);
}

std::expected<std::vector<Prompt>, StoreError> prompts_of(Db& db, std::string_view sql,
                                                          std::span<const SqlValue> values) {
  auto stmt = store::prepare_bound(db, sql, values);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  return store::read_rows(std::move(*stmt), store::prompt_from_row);
}

std::expected<std::optional<std::string>, StoreError> optional_sync_id(Db& db, std::string_view sql,
                                                                       std::initializer_list<SqlValue> values) {
  auto row = store::query_row(db, sql, values, [](const Row& r) { return r.text(0); });
  if (!row) return std::unexpected(std::move(row.error()));
  return std::move(*row);
}

// Journals and tombstones each prompt, then removes them with one statement.
std::expected<std::uint64_t, StoreError> remove_prompts(Db& db, const std::vector<Prompt>& prompts,
                                                        std::string_view delete_sql, std::string_view key,
                                                        std::string_view deleted_at) {
  for (const Prompt& p : prompts) {
    if (auto ok = sync::enqueue_payload_mutation(
            db, sync::kEntityPrompt, p.sync_id, sync::kOpDelete,
            sync::prompt_delete_payload(p.sync_id, p.session_id, p.project, deleted_at), p.project);
        !ok)
      return std::unexpected(std::move(ok.error()));
    if (auto ok = write_prompt_tombstone(db, p, deleted_at); !ok) return std::unexpected(std::move(ok.error()));
  }
  if (auto ok = store::execute(db, delete_sql, {key}); !ok) return std::unexpected(std::move(ok.error()));
  return static_cast<std::uint64_t>(db.changes());
}

bool starts_with_skipped_prefix(std::string_view content) {
  const std::string_view text = util::trim_start(content);
  return std::any_of(kSkippedPromptPrefixes.begin(), kSkippedPromptPrefixes.end(),
                     [&](std::string_view prefix) { return text.starts_with(prefix); });
}

}  // namespace

std::expected<void, StoreError> write_prompt_tombstone(Db& db, const Prompt& prompt, std::string_view deleted_at) {
  if (prompt.sync_id.empty()) return {};
  return store::execute(db, kTombstone, {prompt.sync_id, prompt.session_id, prompt.project, deleted_at});
}

std::expected<std::uint64_t, StoreError> delete_session_prompts(Db& db, std::string_view session_id,
                                                                std::string_view deleted_at) {
  auto prompts = store::prompts_of_session(db, session_id);
  if (!prompts) return std::unexpected(std::move(prompts.error()));
  return remove_prompts(db, *prompts, "DELETE FROM prompts WHERE session_id = ?1", session_id, deleted_at);
}

std::expected<std::uint64_t, StoreError> delete_project_prompts(Db& db, std::string_view project,
                                                                std::string_view deleted_at) {
  auto prompts = store::prompts_of_project(db, project);
  if (!prompts) return std::unexpected(std::move(prompts.error()));
  return remove_prompts(db, *prompts, "DELETE FROM prompts WHERE ifnull(project, '') = ?1", project, deleted_at);
}

std::expected<Prompt, StoreError> save_prompt(store::Store& store, std::string_view session_id,
                                              std::string_view content,
                                              const std::optional<rules::ProjectName>& project) {
  const std::string text = rules::truncate_with_marker(rules::redact_private(content),
                                                       static_cast<std::size_t>(store.options().max_text_bytes));
  const std::string_view name = project ? project->view() : std::string_view();
  if (util::is_blank(text)) return std::unexpected(StoreError::invalid_parameter(std::string(kEmptyPromptMessage)));
  const std::string sync_id = rules::new_random_id("prompt");

  auto tx = store::begin_write(store);
  if (!tx) return std::unexpected(std::move(tx.error()));
  Db& db = tx->db();
  VELTO_CHECK(session_exists(db, session_id));
  const std::string window = "-" + std::to_string(kPromptRepeatWindowSeconds) + " seconds";
  std::optional<Prompt> repeat;
  VELTO_TRY(repeat, store::query_row(db,
                                     select_prompts("session_id = ?1 AND content = ?2 AND datetime(created_at) >= "
                                                    "datetime('now', ?3) ORDER BY id DESC LIMIT 1"),
                                     {session_id, text, window}, store::prompt_from_row));
  // Nothing was written; the transaction ends with a rollback.
  if (repeat) return std::move(*repeat);

  VELTO_CHECK(store::execute(db, "INSERT INTO prompts (sync_id, session_id, content, project) VALUES (?1, ?2, ?3, ?4)",
                             {sync_id, session_id, text, name}));
  Prompt saved;
  VELTO_TRY(saved, store::load_prompt(db, db.last_insert_rowid()));
  VELTO_CHECK(sync::enqueue_session_upsert_once(db, saved.session_id, project ? *project : rules::ProjectName()));
  VELTO_CHECK(sync::enqueue_prompt_upsert(db, saved.sync_id, saved, saved.project));
  VELTO_CHECK(store::commit_transaction(std::move(*tx)));
  return saved;
}

std::expected<Prompt, StoreError> get_prompt(store::Store& store, std::int64_t id) {
  auto use = store.use();
  return store::load_prompt(use.db(), id);
}

std::expected<void, StoreError> delete_prompt(store::Store& store, std::int64_t id) {
  auto tx = store::begin_write(store);
  if (!tx) return std::unexpected(std::move(tx.error()));
  Db& db = tx->db();
  auto prompt = store::load_prompt(db, id);
  if (!prompt) return std::unexpected(std::move(prompt.error()));
  const std::string deleted_at = sync::sync_time_now();
  if (auto ok = store::execute(db, "DELETE FROM prompts WHERE id = ?1", {id}); !ok)
    return std::unexpected(std::move(ok.error()));
  if (db.changes() == 0) return std::unexpected(StoreError::prompt_not_found(id));
  if (auto ok = write_prompt_tombstone(db, *prompt, deleted_at); !ok) return ok;
  if (auto ok = sync::enqueue_payload_mutation(
          db, sync::kEntityPrompt, prompt->sync_id, sync::kOpDelete,
          sync::prompt_delete_payload(prompt->sync_id, prompt->session_id, prompt->project, deleted_at),
          prompt->project);
      !ok)
    return ok;
  return store::commit_transaction(std::move(*tx));
}

std::expected<PromptPage, StoreError> browse_prompts(store::Store& store, std::string_view search,
                                                     std::span<const std::string> projects, std::uint64_t offset,
                                                     std::uint64_t page_size) {
  const std::string query = rules::fts_all_terms_query(search);
  const bool searching = !query.empty();
  const ProjectFilter filter =
      project_filter_sql(projects, searching ? ProjectColumn::PromptAlias : ProjectColumn::Plain);
  std::vector<SqlValue> values;
  if (searching) values.emplace_back(query);
  for (const std::string& name : filter.values) values.emplace_back(name);

  std::string from, columns, order;
  if (searching) {
    from = " FROM prompts_fts fts CROSS JOIN prompts p ON p.id = fts.rowid WHERE prompts_fts MATCH ?" + filter.sql;
    columns = "SELECT " + std::string(kPromptColumnsOfP);
    order = " ORDER BY rank";
  } else {
    from = " FROM prompts WHERE 1 = 1" + filter.sql;
    columns = "SELECT " + std::string(store::PROMPT_COLUMNS);
    order = " ORDER BY datetime(created_at) DESC, id DESC";
  }

  auto use = store.use();
  auto total = store::query_row(use.db(), "SELECT COUNT(*)" + from, values, [](const Row& r) { return r.integer(0); });
  if (!total) return std::unexpected(std::move(total.error()));
  values.emplace_back(sql_count(std::max<std::uint64_t>(page_size, 1)));
  values.emplace_back(sql_count(offset));
  auto rows = prompts_of(use.db(), columns + from + order + " LIMIT ? OFFSET ?", values);
  if (!rows) return std::unexpected(std::move(rows.error()));
  return PromptPage{std::move(*rows), total->value_or(0)};
}

std::expected<std::vector<Prompt>, StoreError> recent_prompts(store::Store& store,
                                                              const std::optional<rules::ProjectName>& project,
                                                              std::optional<std::uint64_t> limit) {
  const std::uint64_t wanted = limit.value_or(kRecentPromptsDefault);
  if (wanted == 0) return std::vector<Prompt>{};
  std::vector<SqlValue> values;
  std::string newest = "SELECT MAX(id) FROM prompts WHERE 1 = 1";
  if (project) {
    newest += " AND project = ?1";
    values.emplace_back(project->view());
  }
  newest += " GROUP BY content";
  const std::string sql = select_prompts("trim(ifnull(content, '')) <> '' AND id IN (" + newest +
                                         ") ORDER BY datetime(created_at) DESC, id DESC");

  auto use = store.use();
  auto stmt = store::prepare_bound(use.db(), sql, values);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  std::vector<Prompt> out;
  std::set<std::string> keys;
  // Rows are read only until the list is full: the skipping happens here, not in SQL.
  while (out.size() < wanted) {
    auto stepped = stmt->step();
    if (!stepped) return std::unexpected(StoreError::database(std::move(stepped.error())));
    if (!*stepped) break;
    auto prompt = store::prompt_from_row(Row(*stmt));
    if (!prompt) return std::unexpected(std::move(prompt.error()));
    if (starts_with_skipped_prefix(prompt->content)) continue;
    if (!keys.insert(rules::prompt_command(prompt->content)).second) continue;
    out.push_back(std::move(*prompt));
  }
  return out;
}

namespace {

// The two prompt-link lookups, each alone and both in one statement. Their parameters are named,
// so one text serves in both: SQLite numbers names in the order they first appear.
#define VELTO_SESSION_PROMPT_SQL                                         \
  "SELECT ifnull(sync_id, '') FROM prompts WHERE session_id = :session " \
  "AND trim(ifnull(sync_id, '')) <> '' ORDER BY id DESC LIMIT 1"
#define VELTO_PROJECT_PROMPT_SQL                                                                          \
  "SELECT ifnull(sync_id, '') FROM prompts WHERE project = :project AND trim(ifnull(sync_id, '')) <> '' " \
  "AND datetime(created_at) >= datetime('now', :since) ORDER BY id DESC LIMIT 1"
constexpr std::string_view kSessionPromptSql = VELTO_SESSION_PROMPT_SQL;
constexpr std::string_view kProjectPromptSql = VELTO_PROJECT_PROMPT_SQL;
// The project's is not asked for after a named session.
constexpr std::string_view kLatestLinkedSql =
    "SELECT (" VELTO_SESSION_PROMPT_SQL "), CASE WHEN :session_named THEN NULL ELSE (" VELTO_PROJECT_PROMPT_SQL ") END";
#undef VELTO_SESSION_PROMPT_SQL
#undef VELTO_PROJECT_PROMPT_SQL

std::string link_window(std::int64_t window_minutes) {
  return "-" + std::to_string(std::max<std::int64_t>(window_minutes, 1)) + " minutes";
}

}  // namespace

std::expected<std::optional<std::string>, StoreError> latest_session_prompt_sync_id(store::Store& store,
                                                                                    std::string_view session_id) {
  auto use = store.use();
  return optional_sync_id(use.db(), kSessionPromptSql, {session_id});
}

std::expected<std::optional<std::string>, StoreError> latest_project_prompt_sync_id(store::Store& store,
                                                                                    const rules::ProjectName& project,
                                                                                    std::int64_t window_minutes) {
  const std::string_view name = project;
  auto use = store.use();
  return optional_sync_id(use.db(), kProjectPromptSql, {name, link_window(window_minutes)});
}

std::optional<std::string> latest_prompt_sync_id(store::Store& store, std::string_view session_id,
                                                 const rules::ProjectName& project, bool session_explicit,
                                                 std::int64_t window_minutes) {
  const std::string_view name = project;
  const std::string modifier = link_window(window_minutes);
  auto use = store.use();
  auto found =
      store::query_required_row(use.db(), kLatestLinkedSql, {session_id, session_explicit ? 1 : 0, name, modifier},
                                [](const Row& r) -> std::expected<std::optional<std::string>, StoreError> {
                                  // As apart: a sync id that cannot be read counts as none, and the project's is tried
                                  // next.
                                  for (const int column : {0, 1}) {
                                    auto text = r.optional_text(column);
                                    if (text && *text) return std::move(*text);
                                  }
                                  return std::nullopt;
                                });
  if (!found) return std::nullopt;
  return std::move(*found);
}

}  // namespace velto::memory
