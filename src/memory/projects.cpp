#include "memory/projects.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "memory/normalize.hpp"
#include "memory/prompts.hpp"
#include "store/rows.hpp"
#include "store/store.hpp"
#include "sync/changes.hpp"
#include "sync/payloads.hpp"

namespace velto::memory {

using store::Db;
using store::Row;
using store::SqlValue;
using store::StoreError;

namespace {

constexpr std::string_view kEmptyProjectName = "project name cannot be empty";

constexpr std::string_view kProjectDeclared =
    "SELECT EXISTS(SELECT 1 FROM sessions WHERE LOWER(TRIM(project)) = ?1 AND declared = 1 "
    "UNION ALL SELECT 1 FROM observations WHERE LOWER(TRIM(ifnull(project, ''))) = ?1 AND deleted_at IS NULL "
    "UNION ALL SELECT 1 FROM prompts WHERE LOWER(TRIM(ifnull(project, ''))) = ?1)";
constexpr std::string_view kKnownProjects =
    "SELECT DISTINCT project FROM observations WHERE deleted_at IS NULL AND project IS NOT NULL AND project <> '' "
    "ORDER BY project";

constexpr std::string_view kObservationsByProject =
    "SELECT project, COUNT(*), MAX(datetime(created_at)) FROM observations "
    "WHERE project IS NOT NULL AND project <> '' AND deleted_at IS NULL GROUP BY project";
constexpr std::string_view kSessionsByProject =
    "SELECT project, COUNT(*), ifnull(directory, ''), MAX(datetime(COALESCE(ended_at, started_at))) FROM sessions "
    "WHERE project IS NOT NULL AND project <> '' GROUP BY project, directory ORDER BY project, directory";
constexpr std::string_view kPromptsByProject =
    "SELECT project, COUNT(*), MAX(datetime(created_at)) FROM prompts "
    "WHERE project IS NOT NULL AND project <> '' GROUP BY project";

constexpr std::string_view kStatsOfName =
    "SELECT (SELECT COUNT(*) FROM observations WHERE project = ?1 AND deleted_at IS NULL), "
    "(SELECT COUNT(*) FROM sessions WHERE project = ?1), "
    "(SELECT COUNT(*) FROM prompts WHERE project = ?1), "
    "(SELECT MAX(t) FROM (SELECT datetime(created_at) AS t FROM observations WHERE project = ?1 AND deleted_at IS NULL "
    "UNION ALL SELECT datetime(COALESCE(ended_at, started_at)) FROM sessions WHERE project = ?1 "
    "UNION ALL SELECT datetime(created_at) FROM prompts WHERE project = ?1))";

constexpr std::string_view kCountProjectObservations = "SELECT COUNT(*) FROM observations WHERE ifnull(project, '') = ?1";

// Sessions of the project no memory or prompt of any project refers to any more.
constexpr std::string_view kEmptySessions =
    "SELECT id FROM sessions s WHERE s.project = ?1 "
    "AND NOT EXISTS (SELECT 1 FROM observations o WHERE o.session_id = s.id) "
    "AND NOT EXISTS (SELECT 1 FROM prompts p WHERE p.session_id = s.id)";

struct GroupRow {
  std::string project;
  std::int64_t count = 0;
  std::string directory;
  std::optional<std::string> latest;
};

std::expected<std::vector<GroupRow>, StoreError> group_rows(Db& db, std::string_view sql, bool with_directory) {
  auto stmt = store::prepare(db, sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  return store::read_rows(std::move(*stmt), [with_directory](const Row& r) -> std::expected<GroupRow, StoreError> {
    GroupRow g;
    auto project = r.text(0);
    if (!project) return std::unexpected(std::move(project.error()));
    g.project = std::move(*project);
    auto count = r.integer(1);
    if (!count) return std::unexpected(std::move(count.error()));
    g.count = *count;
    int latest_at = 2;
    if (with_directory) {
      auto directory = r.lenient_text(2);
      if (!directory) return std::unexpected(std::move(directory.error()));
      g.directory = std::move(*directory).value_or(std::string());
      latest_at = 3;
    }
    auto latest = r.optional_text(latest_at);
    if (!latest) return std::unexpected(std::move(latest.error()));
    g.latest = std::move(*latest);
    return g;
  });
}

void raise_last_activity(ProjectStats& entry, const std::optional<std::string>& latest) {
  if (latest && (!entry.last_activity || *latest > *entry.last_activity)) entry.last_activity = latest;
}

ProjectStats& entry_of(std::map<std::string, ProjectStats>& entries, const std::string& name) {
  auto [it, inserted] = entries.try_emplace(name);
  if (inserted) it->second.name = name;
  return it->second;
}

std::expected<std::vector<std::string>, StoreError> empty_sessions(Db& db, std::string_view project) {
  auto stmt = store::prepare_bound(db, kEmptySessions, {project});
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  return store::text_rows(std::move(*stmt));
}

// Journals every empty session's deletion first, then removes them one by one.
std::expected<std::uint64_t, StoreError> delete_empty_sessions(Db& db, std::string_view project) {
  auto ids = empty_sessions(db, project);
  if (!ids) return std::unexpected(std::move(ids.error()));
  for (const std::string& id : *ids) {
    if (auto ok = sync::enqueue_session_delete(db, id, project); !ok) return std::unexpected(std::move(ok.error()));
  }
  for (const std::string& id : *ids) {
    if (auto ok = store::execute(db, "DELETE FROM sessions WHERE id = ?1", {id}); !ok)
      return std::unexpected(std::move(ok.error()));
  }
  return static_cast<std::uint64_t>(ids->size());
}

}  // namespace

ProjectFilter project_filter_sql(std::span<const std::string> names, ProjectColumn column) {
  ProjectFilter filter;
  for (const std::string& raw : names) {
    std::string name = normalize_project_name(raw);
    if (!name.empty()) filter.values.push_back(std::move(name));
  }
  if (filter.values.empty()) return filter;
  std::string_view reference = "project";
  switch (column) {
    case ProjectColumn::Plain: reference = "project"; break;
    case ProjectColumn::ObservationAlias: reference = "o.project"; break;
    case ProjectColumn::PromptAlias: reference = "p.project"; break;
    case ProjectColumn::SessionAlias: reference = "s.project"; break;
  }
  filter.sql = " AND ";
  filter.sql += reference;
  filter.sql += " IN (";
  for (std::size_t i = 0; i < filter.values.size(); ++i) filter.sql += i == 0 ? "?" : ", ?";
  filter.sql += ")";
  return filter;
}

std::expected<bool, StoreError> project_is_declared(store::Store& store, std::string_view name) {
  const std::string canonical = normalize_project_name(name);
  if (canonical.empty()) return false;
  auto use = store.use();
  return store::query_required_row(use.db(), kProjectDeclared, {canonical}, [](const Row& r) { return r.flag(0); });
}

std::expected<std::vector<std::string>, StoreError> known_projects(store::Store& store) {
  auto use = store.use();
  auto stmt = store::prepare(use.db(), kKnownProjects);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  return store::text_rows(std::move(*stmt));
}

std::vector<ProjectEntry> collect_project_entries(std::map<std::string, ProjectEntry>&& entries) {
  std::vector<ProjectEntry> out;
  out.reserve(entries.size());
  for (auto& [name, entry] : entries) out.push_back(std::move(entry));
  entries.clear();
  return out;
}

std::expected<std::vector<ProjectStats>, StoreError> list_projects(store::Store& store) {
  auto use = store.use();
  Db& db = use.db();
  std::map<std::string, ProjectStats> entries;

  auto observations = group_rows(db, kObservationsByProject, false);
  if (!observations) return std::unexpected(std::move(observations.error()));
  for (const GroupRow& g : *observations) {
    ProjectStats& e = entry_of(entries, g.project);
    e.observation_count = g.count;
    raise_last_activity(e, g.latest);
  }

  auto sessions = group_rows(db, kSessionsByProject, true);
  if (!sessions) return std::unexpected(std::move(sessions.error()));
  for (const GroupRow& g : *sessions) {
    ProjectStats& e = entry_of(entries, g.project);
    e.session_count += g.count;
    if (!g.directory.empty() && std::find(e.directories.begin(), e.directories.end(), g.directory) == e.directories.end())
      e.directories.push_back(g.directory);
    raise_last_activity(e, g.latest);
  }

  auto prompts = group_rows(db, kPromptsByProject, false);
  if (!prompts) return std::unexpected(std::move(prompts.error()));
  for (const GroupRow& g : *prompts) {
    ProjectStats& e = entry_of(entries, g.project);
    e.prompt_count = g.count;
    raise_last_activity(e, g.latest);
  }

  std::vector<ProjectStats> list = collect_project_entries(std::move(entries));
  std::stable_sort(list.begin(), list.end(), [](const ProjectStats& a, const ProjectStats& b) {
    return a.observation_count > b.observation_count;
  });
  return list;
}

std::expected<ProjectStatsPage, StoreError> project_stats(store::Store& store, std::span<const std::string> names,
                                                          std::uint64_t limit) {
  ProjectStatsPage page;
  const std::size_t shown = static_cast<std::size_t>(std::min<std::uint64_t>(names.size(), limit));
  page.omitted = names.size() - shown;
  if (shown == 0) return page;

  auto use = store.use();
  auto stmt = store::prepare(use.db(), kStatsOfName);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  for (std::size_t i = 0; i < shown; ++i) {
    stmt->reset();
    if (auto ok = stmt->bind(1, std::string_view(names[i])); !ok)
      return std::unexpected(StoreError::database(std::move(ok.error())));
    auto stepped = stmt->step();
    if (!stepped) return std::unexpected(StoreError::database(std::move(stepped.error())));
    if (!*stepped) return std::unexpected(store::no_row_error(kStatsOfName));
    const Row row(*stmt);
    ProjectStats s;
    s.name = names[i];
    auto memories = row.integer(0);
    auto sessions = row.integer(1);
    auto prompts = row.integer(2);
    auto latest = row.optional_text(3);
    if (!memories) return std::unexpected(std::move(memories.error()));
    if (!sessions) return std::unexpected(std::move(sessions.error()));
    if (!prompts) return std::unexpected(std::move(prompts.error()));
    if (!latest) return std::unexpected(std::move(latest.error()));
    s.observation_count = *memories;
    s.session_count = *sessions;
    s.prompt_count = *prompts;
    s.last_activity = std::move(*latest);
    page.projects.push_back(std::move(s));
  }
  return page;
}

std::expected<std::optional<std::string>, StoreError> validate_project_name(store::Store& store,
                                                                            std::string_view name) {
  const std::string canonical = normalize_project_name(name);
  if (canonical.empty()) return std::unexpected(StoreError::invalid_parameter(std::string(kEmptyProjectName)));
  auto use = store.use();
  auto count = store::query_required_row(use.db(), kCountProjectObservations, {canonical},
                                         [](const Row& r) { return r.integer(0); });
  if (!count) return std::unexpected(std::move(count.error()));
  if (*count == 0) return std::optional<std::string>();
  return fmt::format("project {} still has {} observation(s), including soft-deleted ones that still reference its "
                     "sessions",
                     canonical, *count);
}

std::expected<ProjectPrune, StoreError> prune_project(store::Store& store, std::string_view name) {
  const std::string canonical = normalize_project_name(name);
  auto refusal = validate_project_name(store, canonical);
  if (!refusal) return std::unexpected(std::move(refusal.error()));
  if (*refusal) return std::unexpected(StoreError::invalid_parameter(std::move(**refusal)));

  auto tx = store::begin_write(store);
  if (!tx) return std::unexpected(std::move(tx.error()));
  Db& db = tx->db();
  ProjectPrune out{canonical, 0, 0};
  auto prompts = delete_project_prompts(db, canonical, sync::sync_time_now());
  if (!prompts) return std::unexpected(std::move(prompts.error()));
  out.prompts_deleted = *prompts;
  auto sessions = delete_empty_sessions(db, canonical);
  if (!sessions) return std::unexpected(std::move(sessions.error()));
  out.sessions_deleted = *sessions;
  if (auto ok = store::commit_transaction(std::move(*tx)); !ok) return std::unexpected(std::move(ok.error()));
  return out;
}

}  // namespace velto::memory
