#include "memory/prompts.hpp"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <unordered_map>

#include "memory/projects.hpp"
#include "memory/prompt_rows.hpp"
#include "memory/save.hpp"
#include "memory/write_support.hpp"
#include "rules/fts_query.hpp"
#include "rules/normalize.hpp"
#include "store/lookups.hpp"
#include "store/rows.hpp"
#include "store/schema.hpp"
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

// SQLite's time modifier for `count` units back ("-5 minutes"), appended piece by piece: g++ 12
// warns falsely (-Wrestrict) on "-" + std::to_string(...), and a Release build prints no warning.
std::string ago(std::int64_t count, std::string_view unit) {
  std::string text = "-";
  text += std::to_string(count);
  text += ' ';
  text += unit;
  return text;
}

constexpr std::string_view kPromptColumnsOfP =
    "p.id, ifnull(p.sync_id, '') AS sync_id, p.session_id, p.content, ifnull(p.project, '') AS project, p.created_at";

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

// Journals and tombstones each prompt, before the caller removes them with one statement.
std::expected<void, StoreError> journal_removals(Db& db, const std::vector<Prompt>& prompts,
                                                 std::string_view deleted_at) {
  for (const Prompt& p : prompts) {
    if (auto ok = sync::enqueue_payload_mutation(
            db, sync::kEntityPrompt, p.sync_id, sync::kOpDelete,
            sync::prompt_delete_payload(p.sync_id, p.session_id, p.project, deleted_at), p.project);
        !ok)
      return std::unexpected(std::move(ok.error()));
    if (auto ok = write_prompt_tombstone(db, p, deleted_at); !ok) return std::unexpected(std::move(ok.error()));
  }
  return {};
}

bool starts_with_skipped_prefix(std::string_view content) {
  const std::string_view text = util::trim_start(content);
  return std::any_of(kSkippedPromptPrefixes.begin(), kSkippedPromptPrefixes.end(),
                     [&](std::string_view prefix) { return text.starts_with(prefix); });
}

}  // namespace

std::expected<void, StoreError> write_prompt_tombstone(Db& db, const Prompt& prompt, std::string_view deleted_at) {
  if (prompt.sync_id.empty()) return {};
  return upsert_prompt_deletion(db, PromptDeletionRow{.sync_id = prompt.sync_id,
                                                      .session_id = prompt.session_id,
                                                      .project = prompt.project,
                                                      .deleted_at = deleted_at});
}

std::expected<std::uint64_t, StoreError> delete_session_prompts(Db& db, std::string_view session_id,
                                                                std::string_view deleted_at) {
  auto prompts = store::prompts_of_session(db, session_id);
  if (!prompts) return std::unexpected(std::move(prompts.error()));
  VELTO_CHECK(journal_removals(db, *prompts, deleted_at));
  return delete_session_prompt_rows(db, session_id);
}

std::expected<std::uint64_t, StoreError> delete_project_prompts(Db& db, std::string_view project,
                                                                std::string_view deleted_at) {
  auto prompts = store::prompts_of_project(db, project);
  if (!prompts) return std::unexpected(std::move(prompts.error()));
  VELTO_CHECK(journal_removals(db, *prompts, deleted_at));
  return delete_project_prompt_rows(db, project);
}

std::expected<Prompt, StoreError> save_prompt(store::Store& store, std::string_view session_id,
                                              std::string_view content,
                                              const std::optional<rules::ProjectName>& project) {
  auto saved = save_prompt_sized(store, session_id, content, project);
  if (!saved) return std::unexpected(std::move(saved.error()));
  return std::move(saved->prompt);
}

std::expected<SavedPrompt, StoreError> save_prompt_sized(store::Store& store, std::string_view session_id,
                                                         std::string_view content,
                                                         const std::optional<rules::ProjectName>& project) {
  const rules::KeptText kept = rules::keep_text(content, static_cast<std::size_t>(store.options().max_text_bytes));
  const std::string& text = kept.text;
  const std::string_view name = project ? project->view() : std::string_view();
  if (util::is_blank(text)) return std::unexpected(StoreError::invalid_parameter(std::string(kEmptyPromptMessage)));
  const std::string sync_id = rules::new_random_id("prompt");

  auto tx = store::begin_write(store);
  if (!tx) return std::unexpected(std::move(tx.error()));
  Db& db = tx->db();
  VELTO_CHECK(session_exists(db, session_id));
  const std::string window = ago(kPromptRepeatWindowSeconds, "seconds");
  std::optional<Prompt> repeat;
  VELTO_TRY(repeat, store::query_row(db,
                                     select_prompts("session_id = ?1 AND content = ?2 AND datetime(created_at) >= "
                                                    "datetime('now', ?3) ORDER BY id DESC LIMIT 1"),
                                     {session_id, text, window}, store::prompt_from_row));
  // Nothing was written; the transaction ends with a rollback.
  if (repeat) return SavedPrompt{std::move(*repeat), kept.redacted_bytes};

  VELTO_CHECK(
      insert_prompt_row(db, PromptRow{.sync_id = sync_id, .session_id = session_id, .content = text, .project = name}));
  Prompt saved;
  VELTO_TRY(saved, store::load_prompt(db, db.last_insert_rowid()));
  VELTO_CHECK(sync::enqueue_session_upsert_once(db, saved.session_id, project ? *project : rules::ProjectName()));
  VELTO_CHECK(sync::enqueue_prompt_upsert(db, saved.sync_id, saved, saved.project));
  VELTO_CHECK(store::commit_transaction(std::move(*tx)));
  return SavedPrompt{std::move(saved), kept.redacted_bytes};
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
  auto removed = delete_prompt_row(db, id);
  if (!removed) return std::unexpected(std::move(removed.error()));
  if (!*removed) return std::unexpected(StoreError::prompt_not_found(id));
  if (auto ok = write_prompt_tombstone(db, *prompt, deleted_at); !ok) return ok;
  if (auto ok = sync::enqueue_payload_mutation(
          db, sync::kEntityPrompt, prompt->sync_id, sync::kOpDelete,
          sync::prompt_delete_payload(prompt->sync_id, prompt->session_id, prompt->project, deleted_at),
          prompt->project);
      !ok)
    return ok;
  return store::commit_transaction(std::move(*tx));
}

namespace {

// A page of prompts newest first by datetime(created_at), then id. A prompt whose time is written
// in the store's own form is listed by its text, which is its datetime(): those come down the
// index of the texts, no more of them than the page's end needs; the few others, which the
// store's index of odd times holds (or, without it, a pass over the prompts finds), are placed
// among them by their datetime().
std::string newest_prompts_sql(std::string_view project_filter) {
  return "SELECT " + std::string(kPromptColumnsOfP) +
         " FROM (SELECT id, created_at AS listed_at FROM (SELECT id, created_at FROM prompts WHERE " VELTO_STORE_FORM_TIME_SQL +
         std::string(project_filter) +
         " ORDER BY created_at DESC, id DESC LIMIT ?) UNION ALL SELECT id, datetime(created_at) FROM prompts WHERE "
         "NOT " VELTO_STORE_FORM_TIME_SQL +
         std::string(project_filter) +
         ") page CROSS JOIN prompts p ON p.id = page.id ORDER BY page.listed_at DESC, page.id DESC LIMIT ? OFFSET ?";
}

}  // namespace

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

  const std::int64_t limit = sql_count(std::max<std::uint64_t>(page_size, 1));
  auto use = store.use();
  if (!searching) {
    // Without a filter the whole table is counted from its pages, without reading its entries.
    const std::string count_sql =
        filter.sql.empty() ? "SELECT COUNT(*) FROM prompts" : "SELECT COUNT(*) FROM prompts WHERE 1 = 1" + filter.sql;
    auto total = store::query_row(use.db(), count_sql, values, [](const Row& r) { return r.integer(0); });
    if (!total) return std::unexpected(std::move(total.error()));
    // The first, the filter's values, then the window's bound, then the filter's again for the
    // others, then the page.
    std::vector<SqlValue> page_values = values;
    const std::uint64_t page_rows = static_cast<std::uint64_t>(limit);
    page_values.emplace_back(sql_count(offset > std::numeric_limits<std::uint64_t>::max() - page_rows
                                           ? std::numeric_limits<std::uint64_t>::max()
                                           : offset + page_rows));
    page_values.insert(page_values.end(), values.begin(), values.end());
    page_values.emplace_back(limit);
    page_values.emplace_back(sql_count(offset));
    auto rows = prompts_of(use.db(), newest_prompts_sql(filter.sql), page_values);
    if (!rows) return std::unexpected(std::move(rows.error()));
    return PromptPage{std::move(*rows), total->value_or(0)};
  }
  const std::string from =
      " FROM prompts_fts fts CROSS JOIN prompts p ON p.id = fts.rowid WHERE prompts_fts MATCH ?" + filter.sql;
  auto total = store::query_row(use.db(), "SELECT COUNT(*)" + from, values, [](const Row& r) { return r.integer(0); });
  if (!total) return std::unexpected(std::move(total.error()));
  values.emplace_back(limit);
  values.emplace_back(sql_count(offset));
  auto rows = prompts_of(use.db(),
                         "SELECT " + std::string(kPromptColumnsOfP) + from + " ORDER BY rank LIMIT ? OFFSET ?", values);
  if (!rows) return std::unexpected(std::move(rows.error()));
  return PromptPage{std::move(*rows), total->value_or(0)};
}

namespace {

// The windows recent_prompts reads, each of the prompts since that long ago; past the last it
// reads them all.
constexpr std::string_view kRecentPromptWindows[] = {"-1 days", "-7 days", "-30 days", "-365 days"};

// The prompts of a window, with the time they sort by, through the index on created_at.
#define VELTO_WINDOW_PROMPTS_SQL(project_condition)                                                  \
  "SELECT id, ifnull(sync_id, '') AS sync_id, session_id, content, ifnull(project, '') AS project, " \
  "created_at, datetime(created_at) FROM prompts WHERE " project_condition                           \
  "trim(ifnull(content, '')) "                                                                       \
  "<> '' AND " VELTO_RECENT_PROMPT_SQL("created_at", ":since")
constexpr std::string_view kWindowPromptsSql = VELTO_WINDOW_PROMPTS_SQL("");
constexpr std::string_view kProjectWindowPromptsSql = VELTO_WINDOW_PROMPTS_SQL("+project = :project AND ");
#undef VELTO_WINDOW_PROMPTS_SQL
constexpr std::string_view kNewestFirstSql = "SELECT id, content FROM prompts ORDER BY id DESC";
constexpr std::string_view kProjectNewestFirstSql =
    "SELECT id, content FROM prompts WHERE project = ?1 ORDER BY id DESC";

// A prompt's text as GROUP BY compares it: its bytes, and whether they are a blob, which never
// equals a text.
std::string text_key(const store::Stmt& stmt, int column) {
  std::string key(1, stmt.column_type(column) == store::ColumnType::Blob ? 'b' : 't');
  key.append(stmt.column_bytes(column));
  return key;
}

struct WindowPrompt {
  std::int64_t id = 0;
  std::optional<std::string> time;  // datetime(created_at); none sorts last
  std::string content;              // text_key of the stored text, for the comparison with copies
  std::expected<Prompt, StoreError> prompt;
};

// The newest prompt of each text, learnt walking the prompts newest first by id: the first of a
// text met is the newest. The walk goes only as far as the oldest prompt asked about.
class NewestOfText {
 public:
  explicit NewestOfText(Db& db, const std::optional<rules::ProjectName>& project) : db_(db), project_(project) {}
  std::expected<bool, StoreError> is_newest(const WindowPrompt& p) {
    while (!done_ && reached_ > p.id) {
      if (!walk_) {
        auto stmt = project_ ? store::prepare_bound(db_, kProjectNewestFirstSql, {project_->view()})
                             : store::prepare_bound(db_, kNewestFirstSql, {});
        if (!stmt) return std::unexpected(std::move(stmt.error()));
        walk_ = std::move(*stmt);
      }
      auto stepped = walk_->step();
      if (!stepped) return std::unexpected(StoreError::database(std::move(stepped.error())));
      if (!*stepped) {
        done_ = true;
        break;
      }
      reached_ = walk_->column_int64(0);
      newest_.try_emplace(text_key(*walk_, 1), reached_);
    }
    const auto found = newest_.find(p.content);
    return found != newest_.end() && found->second == p.id;
  }

 private:
  Db& db_;
  const std::optional<rules::ProjectName>& project_;
  std::optional<store::Stmt> walk_;
  std::int64_t reached_ = std::numeric_limits<std::int64_t>::max();
  bool done_ = false;
  std::unordered_map<std::string, std::int64_t> newest_;
};

struct Listed {
  std::vector<Prompt> prompts;
  bool full = false;  // the list reached its length before the rows ran out
};

// The list made of the rows `next` gives, in their order: harness messages skipped, each
// command key once.
template <class Next>
std::expected<Listed, StoreError> listed(std::uint64_t wanted, Next&& next) {
  Listed out;
  std::set<std::string> keys;
  while (out.prompts.size() < wanted) {
    std::optional<std::expected<Prompt, StoreError>> row;
    VELTO_TRY(row, next());
    if (!row) return out;
    if (!*row) return std::unexpected(std::move(row->error()));
    if (starts_with_skipped_prefix((*row)->content)) continue;
    if (!keys.insert(rules::prompt_command((*row)->content)).second) continue;
    out.prompts.push_back(std::move(**row));
  }
  out.full = true;
  return out;
}

}  // namespace

std::expected<std::vector<Prompt>, StoreError> recent_prompts(store::Store& store,
                                                              const std::optional<rules::ProjectName>& project,
                                                              std::optional<std::uint64_t> limit) {
  const std::uint64_t wanted = limit.value_or(kRecentPromptsDefault);
  if (wanted == 0) return std::vector<Prompt>{};
  // The windows, the walk and the full listing read one snapshot, as one statement did.
  const store::ReadSnapshot snapshot(store);
  auto use = store.use();
  Db& db = use.db();

  // Each text once, as its newest copy, newest first, read a window at a time: the prompts since
  // a day ago are read through the index on their time, and only those and the ones newer by id
  // are walked to tell the newest copies. A listing grouped over every prompt of the project
  // read them all to show ten.
  NewestOfText newest(db, project);
  for (const std::string_view since : kRecentPromptWindows) {
    std::vector<WindowPrompt> rows;
    {
      auto stmt = project ? store::prepare_bound(db, kProjectWindowPromptsSql, {project->view(), since})
                          : store::prepare_bound(db, kWindowPromptsSql, {since});
      if (!stmt) return std::unexpected(std::move(stmt.error()));
      for (;;) {
        auto stepped = stmt->step();
        if (!stepped) return std::unexpected(StoreError::database(std::move(stepped.error())));
        if (!*stepped) break;
        WindowPrompt p{stmt->column_int64(0), std::nullopt, text_key(*stmt, 3), store::prompt_from_row(Row(*stmt))};
        if (stmt->column_type(6) != store::ColumnType::Null) p.time = std::string(stmt->column_bytes(6));
        rows.push_back(std::move(p));
      }
    }
    // As ORDER BY datetime(created_at) DESC, id DESC sorts them.
    std::sort(rows.begin(), rows.end(), [](const WindowPrompt& a, const WindowPrompt& b) {
      if (a.time != b.time) return a.time > b.time;
      return a.id > b.id;
    });
    std::size_t at = 0;
    Listed out;
    VELTO_TRY(out, listed(wanted, [&]() -> std::expected<std::optional<std::expected<Prompt, StoreError>>, StoreError> {
                for (; at < rows.size(); ++at) {
                  bool kept = false;
                  VELTO_TRY(kept, newest.is_newest(rows[at]));
                  if (kept) return std::optional<std::expected<Prompt, StoreError>>(std::move(rows[at++].prompt));
                }
                return std::nullopt;
              }));
    // Every prompt older than the window comes after these.
    if (out.full) return std::move(out.prompts);
  }

  // Fewer than the list's length in a year: every prompt is read.
  std::vector<SqlValue> values;
  std::string newest_sql = "SELECT MAX(id) FROM prompts WHERE 1 = 1";
  if (project) {
    newest_sql += " AND project = ?1";
    values.emplace_back(project->view());
  }
  newest_sql += " GROUP BY content";
  const std::string sql = select_prompts("trim(ifnull(content, '')) <> '' AND id IN (" + newest_sql +
                                         ") ORDER BY datetime(created_at) DESC, id DESC");
  auto stmt = store::prepare_bound(db, sql, values);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  Listed out;
  VELTO_TRY(out, listed(wanted, [&]() -> std::expected<std::optional<std::expected<Prompt, StoreError>>, StoreError> {
              auto stepped = stmt->step();
              if (!stepped) return std::unexpected(StoreError::database(std::move(stepped.error())));
              if (!*stepped) return std::nullopt;
              return std::optional<std::expected<Prompt, StoreError>>(store::prompt_from_row(Row(*stmt)));
            }));
  return std::move(out.prompts);
}

namespace {

// The two prompt-link lookups, each alone and both in one statement. Their parameters are named,
// so one text serves in both: SQLite numbers names in the order they first appear.
#define VELTO_SESSION_PROMPT_SQL                                         \
  "SELECT ifnull(sync_id, '') FROM prompts WHERE session_id = :session " \
  "AND trim(ifnull(sync_id, '')) <> '' ORDER BY id DESC LIMIT 1"
// Only the prompts of the window are read, of every project, and then sorted: read newest first
// by id, or through the project's index, every prompt was read when none was recent.
#define VELTO_PROJECT_PROMPT_SQL                                                                           \
  "SELECT ifnull(sync_id, '') FROM prompts WHERE +project = :project AND trim(ifnull(sync_id, '')) <> '' " \
  "AND " VELTO_RECENT_PROMPT_SQL("created_at", ":since") " ORDER BY +id DESC LIMIT 1"
constexpr std::string_view kSessionPromptSql = VELTO_SESSION_PROMPT_SQL;
constexpr std::string_view kProjectPromptSql = VELTO_PROJECT_PROMPT_SQL;
// The project's is not asked for after a named session.
constexpr std::string_view kLatestLinkedSql =
    "SELECT (" VELTO_SESSION_PROMPT_SQL "), CASE WHEN :session_named THEN NULL ELSE (" VELTO_PROJECT_PROMPT_SQL ") END";
#undef VELTO_SESSION_PROMPT_SQL
#undef VELTO_PROJECT_PROMPT_SQL

std::string link_window(std::int64_t window_minutes) {
  return ago(std::max<std::int64_t>(window_minutes, 1), "minutes");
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
