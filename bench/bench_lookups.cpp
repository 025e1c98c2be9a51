// The lookups that read only the rows of their list or window, and the session reads, the
// directory's other projects and a save's check of its candidates' relations, each against the
// plain form it replaced (the oracle of its equivalence test where it has one), on the seeded developer-note
// stores at 1k, 10k and 50k: the spread stores and the burst stores (every note in the manual-save
// session, the newest a minute old). Both forms run in the same process on the same connection, in
// turn, the order swapped every round; each round's plain time over its fast time is one ratio,
// and a case gives the median of those ratios with their tenth and ninetieth percentiles.
//
//   VELTO_BENCH_ROUNDS=201 build/release/bench_lookups
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dev_notes.hpp"
#include "manual_save_notes.hpp"
#include "memory/listings.hpp"
#include "memory/prompts.hpp"
#include "memory/sessions.hpp"
#include "process_support.hpp"
#include "project/similar.hpp"
#include "rules/normalize.hpp"
#include "search/store_open.hpp"
#include "store/lookups.hpp"
#include "store/records.hpp"
#include "store/rows.hpp"
#include "store/sql_filter.hpp"

namespace bench_lookups {

namespace fs = std::filesystem;
using velto::store::SqlValue;

constexpr std::uint64_t kSeed = 49;
constexpr int kSizes[] = {1000, 10000, 50000};

int rounds() {
  const char* env = std::getenv("VELTO_BENCH_ROUNDS");
  const int n = env ? std::atoi(env) : 0;
  return n > 0 ? n : 201;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// A copy of a cached store in a directory of its own, and the project holding most of its notes.
struct Opened {
  fs::path dir;
  std::unique_ptr<velto::store::Store> store;
  velto::rules::ProjectName project;
  // What some cases take as given, read once before the rounds.
  std::optional<std::vector<std::string>> listed;
  std::optional<std::string> directory;
  std::optional<std::string> matches;
  ~Opened() {
    store.reset();
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

std::unique_ptr<Opened> open_copy(bool burst, int count) {
  const fs::path cache = velto::bench::velto_binary().parent_path() / "bench-stores";
  const auto cached =
      burst ? velto::bench::cached_manual_save_notes(cache, count, velto::bench::ManualSaveShape::Burst, kSeed)
            : velto::bench::cached_dev_notes(cache, count, kSeed);
  if (!cached) return nullptr;
  auto out = std::make_unique<Opened>();
  out->dir = fs::temp_directory_path() / fmt::format("velto-lookups-{}-{}-{}", ::getpid(), burst, count);
  std::error_code ec;
  fs::create_directories(out->dir, ec);
  fs::copy_file(*cached, out->dir / "velto.db", fs::copy_options::overwrite_existing, ec);
  if (ec) return nullptr;
  // The burst's newest note a minute old, so that the active window holds the burst.
  if (burst && !velto::bench::move_to_now(out->dir / "velto.db")) return nullptr;
  velto::store::StoreOptions options;
  options.database_path = out->dir / "velto.db";
  auto store = velto::search::open_store(options);
  if (!store) return nullptr;
  out->store = std::make_unique<velto::store::Store>(std::move(*store));
  auto use = out->store->use();
  auto top = velto::store::query_row(
      use.db(), "SELECT project FROM observations WHERE project IS NOT NULL GROUP BY project ORDER BY count(*) DESC",
      {}, [](const velto::store::Row& r) { return r.text(0); });
  if (!top || !*top) return nullptr;
  out->project = velto::rules::ProjectName::normalize(**top);
  return out;
}

// The plain forms, as the equivalence tests hold the fast ones to them.

constexpr std::string_view kActiveIdsSql =
    "SELECT id FROM (SELECT s.id AS id, s.rowid AS position, max("
    "ifnull(datetime(s.started_at), ''), "
    "ifnull((SELECT max(datetime(o.created_at)) FROM observations o WHERE o.session_id = s.id), ''), "
    "ifnull((SELECT max(datetime(p.created_at)) FROM prompts p WHERE p.session_id = s.id), '')) AS activity "
    "FROM sessions s WHERE s.project = ?1 AND s.ended_at IS NULL) "
    "WHERE activity >= datetime('now', '-30 minutes') ORDER BY activity DESC, position DESC";

std::optional<std::string> plain_active_session(Opened& o) {
  auto use = o.store->use();
  auto stmt = velto::store::prepare_bound(use.db(), kActiveIdsSql, {o.project.view()});
  if (!stmt) return std::nullopt;
  auto ids = velto::store::text_rows(std::move(*stmt));
  if (!ids) return std::nullopt;
  for (const std::string& id : *ids) {
    if (velto::memory::is_manual_save_session(id)) continue;
    auto session = velto::store::get_session(use.db(), id);
    if (session) return session->id;
    return std::nullopt;
  }
  return std::string();
}

std::optional<std::string> fast_active_session(Opened& o) {
  auto got = velto::memory::find_active_session(*o.store, o.project);
  if (!got) return std::nullopt;
  return *got ? (*got)->id : std::string();
}

std::optional<std::string> plain_recent_prompts(Opened& o) {
  const std::string sql = "SELECT " + std::string(velto::store::PROMPT_COLUMNS) +
                          " FROM prompts WHERE trim(ifnull(content, '')) <> '' AND id IN (SELECT MAX(id) FROM prompts "
                          "WHERE project = ?1 GROUP BY content) ORDER BY datetime(created_at) DESC, id DESC";
  auto use = o.store->use();
  auto stmt = velto::store::prepare_bound(use.db(), sql, {o.project.view()});
  if (!stmt) return std::nullopt;
  std::vector<std::string> keys;
  std::string ids;
  while (keys.size() < velto::memory::kRecentPromptsDefault) {
    auto stepped = stmt->step();
    if (!stepped) return std::nullopt;
    if (!*stepped) break;
    auto p = velto::store::prompt_from_row(velto::store::Row(*stmt));
    if (!p) return std::nullopt;
    const std::string_view text = p->content;
    const std::string_view start = text.substr(std::min(text.find_first_not_of(" \t\r\n"), text.size()));
    if (start.starts_with("<task-notification>") || start.starts_with("<cross-session-message") ||
        start.starts_with("<agent-message"))
      continue;
    const std::string key = velto::rules::prompt_command(p->content);
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
    keys.push_back(key);
    ids += std::to_string(p->id) + " ";
  }
  return ids;
}

std::optional<std::string> fast_recent_prompts(Opened& o) {
  auto got = velto::memory::recent_prompts(*o.store, o.project, std::nullopt);
  if (!got) return std::nullopt;
  std::string ids;
  for (const auto& p : *got) ids += std::to_string(p.id) + " ";
  return ids;
}

constexpr std::int64_t kLinkWindowMinutes = 10;

std::optional<std::string> plain_project_prompt(Opened& o) {
  auto use = o.store->use();
  auto row = velto::store::query_row(
      use.db(),
      "SELECT ifnull(sync_id, '') FROM prompts WHERE project = ?1 AND trim(ifnull(sync_id, '')) <> '' AND "
      "datetime(created_at) >= datetime('now', ?2) ORDER BY id DESC LIMIT 1",
      {o.project.view(), fmt::format("-{} minutes", kLinkWindowMinutes)},
      [](const velto::store::Row& r) { return r.text(0); });
  if (!row) return std::nullopt;
  return row->value_or(std::string());
}

std::optional<std::string> fast_project_prompt(Opened& o) {
  auto got = velto::memory::latest_project_prompt_sync_id(*o.store, o.project, kLinkWindowMinutes);
  if (!got) return std::nullopt;
  return got->value_or(std::string());
}

// mem_context's default limit.
constexpr std::uint64_t kPinnedLimit = 30;

// Every pinned memory of the project read whole, the first ones kept and the rest counted.
std::optional<std::string> plain_pinned(Opened& o) {
  const std::string sql = "SELECT " + std::string(velto::store::OBSERVATION_COLUMNS) +
                          " FROM observations o WHERE o.deleted_at IS NULL AND o.pinned = 1 AND " +
                          std::string(velto::store::NOT_SUPERSEDED_SQL) +
                          " AND o.project = ?1 ORDER BY datetime(o.created_at) DESC, o.id DESC";
  auto use = o.store->use();
  auto stmt = velto::store::prepare_bound(use.db(), sql, {o.project.view()});
  if (!stmt) return std::nullopt;
  std::string ids;
  std::uint64_t n = 0;
  for (;;) {
    auto stepped = stmt->step();
    if (!stepped) return std::nullopt;
    if (!*stepped) break;
    auto obs = velto::store::observation_from_row(velto::store::Row(*stmt));
    if (!obs) return std::nullopt;
    if (n++ < kPinnedLimit) ids += std::to_string(obs->id) + " ";
  }
  return ids + "+" + std::to_string(n > kPinnedLimit ? n - kPinnedLimit : 0);
}

std::optional<std::string> fast_pinned(Opened& o) {
  auto got = velto::memory::pinned_observations(*o.store, o.project, std::nullopt, kPinnedLimit);
  if (!got) return std::nullopt;
  std::string ids;
  for (const auto& obs : got->observations) ids += std::to_string(obs.id) + " ";
  return ids + "+" + std::to_string(got->left_out);
}

// mem_context's default number of sessions.
constexpr std::uint64_t kSessionLimit = 5;

std::optional<std::string> plain_recent_sessions(Opened& o) {
  const std::string sql =
      "SELECT s.id, COUNT(o.id) FROM sessions s LEFT JOIN observations o ON o.session_id = s.id AND o.deleted_at IS "
      "NULL WHERE s.project = ?1 GROUP BY s.id HAVING COUNT(o.id) > 0 OR trim(ifnull(s.summary, '')) <> '' "
      "ORDER BY MAX(datetime(COALESCE(o.created_at, s.started_at))) DESC, s.id DESC LIMIT ?2";
  auto use = o.store->use();
  auto stmt = velto::store::prepare_bound(use.db(), sql,
                                          {o.project.view(), SqlValue(static_cast<std::int64_t>(kSessionLimit))});
  if (!stmt) return std::nullopt;
  std::string ids;
  for (;;) {
    auto stepped = stmt->step();
    if (!stepped) return std::nullopt;
    if (!*stepped) break;
    ids += std::string(stmt->column_bytes(0)) + ":" + std::to_string(stmt->column_int64(1)) + " ";
  }
  return ids;
}

std::optional<std::string> fast_recent_sessions(Opened& o) {
  auto got = velto::memory::recent_sessions(*o.store, o.project, kSessionLimit, velto::memory::MemoryCounts::Read);
  if (!got) return std::nullopt;
  std::string ids;
  for (const auto& s : *got) ids += s.id + ":" + std::to_string(s.observation_count) + " ";
  return ids;
}

// The five recent sessions' summaries through the shorter of the two index lists, against the
// INTERSECT of both lists that it replaced (its equivalence test's second oracle).
std::optional<std::vector<std::string>> listed_sessions(Opened& o) {
  if (o.listed) return o.listed;
  auto got = velto::memory::recent_sessions(*o.store, o.project, kSessionLimit, velto::memory::MemoryCounts::Read);
  if (!got) return std::nullopt;
  std::vector<std::string> ids;
  for (const auto& s : *got) ids.push_back(s.id);
  o.listed = ids;
  return ids;
}

constexpr std::string_view kSummariesByIntersectionSql =
    "SELECT id FROM (SELECT o.*, ROW_NUMBER() OVER (PARTITION BY o.session_id ORDER BY datetime(o.created_at) DESC, "
    "o.id DESC) AS place FROM observations o WHERE o.id IN (SELECT id FROM observations INDEXED BY idx_obs_type WHERE "
    "type = 'session_summary' INTERSECT SELECT id FROM observations INDEXED BY idx_obs_session WHERE session_id IN "
    "(SELECT value FROM json_each(?1))) AND o.deleted_at IS NULL AND NOT EXISTS (SELECT 1 FROM memory_relations r "
    "WHERE r.judgment_status = 'judged' AND r.relation = 'supersedes' AND r.target_id = o.sync_id AND EXISTS (SELECT 1 "
    "FROM observations src WHERE src.sync_id = r.source_id AND src.deleted_at IS NULL))) WHERE place = 1 ORDER BY "
    "datetime(created_at) DESC, id DESC";

std::optional<std::string> plain_summaries(Opened& o) {
  auto listed = listed_sessions(o);
  if (!listed) return std::nullopt;
  std::string list = "[";
  for (const std::string& id : *listed) list += (list.size() > 1 ? ",\"" : "\"") + id + "\"";
  list += "]";
  auto use = o.store->use();
  auto stmt = velto::store::prepare_bound(use.db(), kSummariesByIntersectionSql, {list});
  if (!stmt) return std::nullopt;
  auto rows = velto::store::read_rows(std::move(*stmt), [](const velto::store::Row& r) { return r.integer(0); });
  if (!rows) return std::nullopt;
  std::string ids;
  for (const std::int64_t id : *rows) ids += std::to_string(id) + " ";
  return ids;
}

std::optional<std::string> fast_summaries(Opened& o) {
  auto listed = listed_sessions(o);
  if (!listed) return std::nullopt;
  auto got = velto::memory::detail::latest_session_summaries_read(*o.store, *listed,
                                                                  velto::memory::detail::SummaryLookup::Shorter);
  if (!got) return std::nullopt;
  std::string ids;
  for (const auto& obs : *got) ids += std::to_string(obs.id) + " ";
  return ids;
}

// The session a write goes to in one read, against the active session's lookup and then the
// manual-save session's, the two steps its equivalence test holds it to. Both find the session
// there already, so neither writes.
std::optional<std::string> directory_of(Opened& o) {
  if (o.directory) return o.directory;
  auto use = o.store->use();
  auto row =
      velto::store::query_row(use.db(),
                              "SELECT directory FROM sessions WHERE project = ?1 AND trim(ifnull(directory, '')) "
                              "<> '' ORDER BY COALESCE(started_at, '') DESC, id DESC LIMIT 1",
                              {o.project.view()}, [](const velto::store::Row& r) { return r.text(0); });
  if (!row || !*row) return std::nullopt;
  o.directory = **row;
  return o.directory;
}

std::optional<std::string> plain_write_session(Opened& o) {
  auto active = velto::memory::find_active_session(*o.store, o.project);
  if (!active) return std::nullopt;
  if (*active) return (*active)->id;
  const std::string manual = o.project.empty() ? "manual-save" : "manual-save-" + o.project.str();
  auto dir = directory_of(o);
  if (!dir) return std::nullopt;
  auto made = velto::memory::ensure_session(*o.store, manual, o.project, *dir, false);
  if (!made) return std::nullopt;
  return manual;
}

std::optional<std::string> fast_write_session(Opened& o) {
  auto dir = directory_of(o);
  if (!dir) return std::nullopt;
  auto got = velto::memory::write_session_for(*o.store, o.project, *dir);
  if (!got) return std::nullopt;
  return *got;
}

// The other projects of the project's directory, against every session with a directory read
// and each one's name normalised and its directory compared, as the equivalence test does.
std::optional<std::string> plain_directory_projects(Opened& o) {
  auto dir = directory_of(o);
  if (!dir) return std::nullopt;
  auto use = o.store->use();
  auto stmt = velto::store::prepare_bound(
      use.db(),
      "SELECT project || char(10) || directory FROM sessions WHERE directory IS NOT NULL AND trim(directory) <> '' "
      "AND project IS NOT NULL AND trim(project) <> '' ORDER BY COALESCE(started_at, '') DESC, id DESC",
      {});
  if (!stmt) return std::nullopt;
  auto rows = velto::store::text_rows(std::move(*stmt));
  if (!rows) return std::nullopt;
  std::vector<std::string> names;
  for (const std::string& row : *rows) {
    const std::size_t cut = row.find('\n');
    const std::string name = velto::rules::normalize_project_name(row.substr(0, cut));
    if (name.empty() || name == o.project.view() || !velto::project::same_directory(row.substr(cut + 1), *dir))
      continue;
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  std::string out;
  for (const std::string& n : names) out += n + " ";
  return out;
}

std::optional<std::string> fast_directory_projects(Opened& o) {
  auto dir = directory_of(o);
  if (!dir) return std::nullopt;
  auto got = velto::memory::recent_projects_in_directory(*o.store, *dir, o.project);
  if (!got) return std::nullopt;
  std::string out;
  for (const std::string& n : *got) out += n + " ";
  return out;
}

// A save's check of 32 matches at once: no relation may join a candidate to the new memory yet.
// The unary plus on the candidate's end leaves the planner the new memory's end, which holds no
// relation; without it both directions are looked up by the candidate's end, the form the ranking
// in SQL keeps. The matches are the project's memories most often a relation's target.
std::string candidate_rows_sql(bool plus) {
  const std::string p = plus ? "+" : "";
  return "SELECT o.id FROM json_each(?1) j CROSS JOIN observations o ON o.id = j.value WHERE o.id != ?2 AND "
         "o.deleted_at IS NULL AND o.type != 'session_summary' AND ifnull(o.project, '') = ?3 AND o.scope = ?4 AND "
         "ifnull(o.sync_id, '') <> '' AND (?5 IS NULL OR NOT EXISTS (SELECT 1 FROM memory_relations r WHERE "
         "(r.source_id = ?5 AND " +
         p + "r.target_id = o.sync_id) OR (" + p + "r.source_id = o.sync_id AND r.target_id = ?5)))";
}

std::optional<std::string> candidate_rows(Opened& o, bool plus) {
  auto use = o.store->use();
  if (!o.matches) {
    auto matches = velto::store::query_row(
        use.db(),
        "SELECT json_group_array(id), max(scope) FROM (SELECT o.id, o.scope FROM observations o JOIN memory_relations r "
        "ON r.target_id = o.sync_id WHERE o.project = ?1 GROUP BY o.id ORDER BY count(*) DESC, o.id LIMIT 32)",
        {o.project.view()}, [](const velto::store::Row& r) -> std::expected<std::string, velto::store::StoreError> {
          return r.text(0).value_or("[]") + "\n" + r.text(1).value_or("");
        });
    if (!matches || !*matches) return std::nullopt;
    o.matches = **matches;
  }
  const std::string& got = *o.matches;
  const std::size_t cut = got.find('\n');
  auto stmt = velto::store::prepare_bound(use.db(), candidate_rows_sql(plus),
                                          {got.substr(0, cut), SqlValue(std::int64_t{0}), o.project.view(),
                                           got.substr(cut + 1), "bench-new-memory-sync-id"});
  if (!stmt) return std::nullopt;
  auto rows = velto::store::read_rows(std::move(*stmt), [](const velto::store::Row& r) { return r.integer(0); });
  if (!rows) return std::nullopt;
  std::vector<std::int64_t> ids = *rows;
  std::sort(ids.begin(), ids.end());
  std::string out;
  for (const std::int64_t id : ids) out += std::to_string(id) + " ";
  return out;
}

std::optional<std::string> fast_candidate_rows(Opened& o) { return candidate_rows(o, true); }
std::optional<std::string> plain_candidate_rows(Opened& o) { return candidate_rows(o, false); }

// The project's open sessions with their latest moment, the read the active session's statement
// makes of them: as it does, through the index on the project only while the project holds under
// a quarter of the store's sessions and otherwise in one pass over the table, against always
// through the index.
#define BENCH_OPEN_SESSION_MOMENT                                                                               \
  "SELECT c.id AS id, max(ifnull(datetime(c.started_at), ''), ifnull((SELECT max(datetime(o.created_at)) FROM " \
  "observations o WHERE o.session_id = c.id), '')) AS at FROM sessions c "
#define BENCH_OPEN_SESSION_WHERE                                                                        \
  "c.project = ?1 AND c.ended_at IS NULL AND c.id IS NOT 'manual-save' AND substr(c.id, 1, 12) IS NOT " \
  "'manual-save-' "
#define BENCH_FEW_PROJECT_SESSIONS_SQL                                                                      \
  "(SELECT count(*) < (SELECT ifnull(max(rowid), 0) FROM sessions) / 4 FROM (SELECT 1 FROM sessions WHERE " \
  "project = ?1 LIMIT (SELECT ifnull(max(rowid), 0) / 4 FROM sessions)))"
constexpr std::string_view kMomentsByShareSql =
    "SELECT id, at FROM (" BENCH_OPEN_SESSION_MOMENT "WHERE " BENCH_OPEN_SESSION_WHERE
    "LIMIT (SELECT CASE WHEN " BENCH_FEW_PROJECT_SESSIONS_SQL
    " THEN -1 ELSE 0 END)) UNION ALL SELECT id, at FROM (" BENCH_OPEN_SESSION_MOMENT
    "NOT INDEXED WHERE " BENCH_OPEN_SESSION_WHERE "LIMIT (SELECT CASE WHEN " BENCH_FEW_PROJECT_SESSIONS_SQL
    " THEN 0 ELSE -1 END))";
constexpr std::string_view kMomentsByIndexSql = BENCH_OPEN_SESSION_MOMENT "WHERE " BENCH_OPEN_SESSION_WHERE;
#undef BENCH_OPEN_SESSION_MOMENT
#undef BENCH_OPEN_SESSION_WHERE

std::optional<std::string> session_moments(Opened& o, std::string_view sql) {
  auto use = o.store->use();
  auto stmt = velto::store::prepare_bound(use.db(), sql, {o.project.view()});
  if (!stmt) return std::nullopt;
  auto rows = velto::store::read_rows(
      std::move(*stmt), [](const velto::store::Row& r) -> std::expected<std::string, velto::store::StoreError> {
        return r.text(0).value_or("") + "@" + r.text(1).value_or("");
      });
  if (!rows) return std::nullopt;
  std::vector<std::string> got = *rows;
  std::sort(got.begin(), got.end());
  std::string out;
  for (const std::string& g : got) out += g + " ";
  return out;
}

std::optional<std::string> fast_project_share(Opened& o) { return session_moments(o, kMomentsByShareSql); }
std::optional<std::string> plain_project_share(Opened& o) { return session_moments(o, kMomentsByIndexSql); }

// The walk's read of the project's summarised sessions, those it cannot meet (every one, as when
// the walk read every memory): by the project's share, as the walk reads them, against always
// through the index on the project.
constexpr std::string_view kQuietSessionsTail = " AND s.project = ?1 AND trim(ifnull(s.summary, '')) <> ''";

std::optional<std::string> quiet_sessions(Opened& o, bool by_share) {
  bool few = true;
  if (by_share) {
    auto use = o.store->use();
    auto got = velto::store::query_row(use.db(), "SELECT " BENCH_FEW_PROJECT_SESSIONS_SQL, {o.project.view()},
                                       [](const velto::store::Row& r) { return r.integer(0); });
    if (!got || !*got) return std::nullopt;
    few = **got != 0;
  }
  const std::string sql = std::string(few ? "SELECT s.id, datetime(s.started_at) FROM sessions s WHERE s.summary IS "
                                            "NOT NULL"
                                          : "SELECT s.id, datetime(s.started_at) FROM sessions s NOT INDEXED WHERE "
                                            "s.summary IS NOT NULL") +
                          std::string(kQuietSessionsTail);
  return session_moments(o, sql);
}

#undef BENCH_FEW_PROJECT_SESSIONS_SQL

std::optional<std::string> fast_quiet_sessions(Opened& o) { return quiet_sessions(o, true); }
std::optional<std::string> plain_quiet_sessions(Opened& o) { return quiet_sessions(o, false); }

using Form = std::function<std::optional<std::string>(Opened&)>;

struct Case {
  const char* name;
  Form fast;
  Form plain;
};

const Case kCases[] = {
    {"active_session", fast_active_session, plain_active_session},
    {"recent_prompts", fast_recent_prompts, plain_recent_prompts},
    {"project_prompt", fast_project_prompt, plain_project_prompt},
    {"pinned", fast_pinned, plain_pinned},
    {"recent_sessions", fast_recent_sessions, plain_recent_sessions},
    {"summaries_shorter", fast_summaries, plain_summaries},
    {"write_session", fast_write_session, plain_write_session},
    {"project_share", fast_project_share, plain_project_share},
    {"quiet_sessions", fast_quiet_sessions, plain_quiet_sessions},
    {"directory_projects", fast_directory_projects, plain_directory_projects},
    {"candidate_rows", fast_candidate_rows, plain_candidate_rows},
};

double time_ms(const Form& form, Opened& o, std::string& answer) {
  const auto start = std::chrono::steady_clock::now();
  auto got = form(o);
  const auto end = std::chrono::steady_clock::now();
  answer = got.value_or("<error>");
  return std::chrono::duration<double, std::milli>(end - start).count();
}

void BM_PlainOverFast(benchmark::State& state, const Case& c, bool burst, int count) {
  auto opened = open_copy(burst, count);
  if (!opened) {
    state.SkipWithError("the store could not be opened");
    return;
  }
  std::vector<double> ratios, fast_ms, plain_ms;
  std::string fast_answer, plain_answer;
  // One warm call of each, so that neither pays for the first reads of the pages.
  time_ms(c.fast, *opened, fast_answer);
  time_ms(c.plain, *opened, plain_answer);
  if (fast_answer != plain_answer) {
    state.SkipWithError(fmt::format("the forms differ: {} against {}", fast_answer, plain_answer).c_str());
    return;
  }
  for (auto _ : state) {
    const int n = rounds();
    for (int r = 0; r < n; ++r) {
      double f = 0, p = 0;
      if (r % 2 == 0) {
        f = time_ms(c.fast, *opened, fast_answer);
        p = time_ms(c.plain, *opened, plain_answer);
      } else {
        p = time_ms(c.plain, *opened, plain_answer);
        f = time_ms(c.fast, *opened, fast_answer);
      }
      ratios.push_back(p / f);
      fast_ms.push_back(f);
      plain_ms.push_back(p);
    }
  }
  state.counters["plain_per_fast"] = percentile(ratios, 0.5);
  state.counters["p10"] = percentile(ratios, 0.1);
  state.counters["p90"] = percentile(ratios, 0.9);
  state.counters["fast_ms"] = percentile(fast_ms, 0.5);
  state.counters["plain_ms"] = percentile(plain_ms, 0.5);
}

const bool kRegistered = [] {
  for (const Case& c : kCases) {
    for (const bool burst : {false, true}) {
      for (const int count : kSizes) {
        benchmark::RegisterBenchmark(fmt::format("{}/{}/{}", c.name, burst ? "burst" : "spread", count).c_str(),
                                     [&c, burst, count](benchmark::State& s) { BM_PlainOverFast(s, c, burst, count); })
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
  return true;
}();

}  // namespace bench_lookups

BENCHMARK_MAIN();
