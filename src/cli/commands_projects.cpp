// projects list, consolidate and prune: the maintenance of the project names the store holds.
// consolidate and prune only report what they would do unless --apply is given.

#include "cli/commands_projects.hpp"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "cli/resolve.hpp"
#include "doctor/report.hpp"
#include "memory/projects.hpp"
#include "project/similar.hpp"

namespace velto::cli {

namespace {

// The threshold given to similar_project_names by both group builders, so a single target and
// --all agree on which names look alike. Raising it widens what --apply merges.
constexpr std::size_t kLookAlikeDistance = 3;

// One proposed merge: every project in sources is folded into canonical. Both builders drop a
// group without sources, so a Group that reaches consolidate always has at least one.
struct Group {
  std::string canonical;
  std::vector<std::string> sources;
};

// A relative directory such as "." means something different for each project that recorded it, so
// groups_for_project does not accept it as evidence that two projects are the same.
bool is_absolute_directory(std::string_view text) { return !project::absolute_path_or_none(text).empty(); }

// Order and length are kept, so position i in the result is row i. groups_for_all depends on this
// when it turns a matching name back into a row index.
std::vector<std::string> names_of(const std::vector<memory::ProjectEntry>& rows) {
  std::vector<std::string> names;
  names.reserve(rows.size());
  for (const auto& row : rows) names.push_back(row.name);
  return names;
}

// Builds at most one group. The target is canonical whatever its number of observations, and its
// sources are the names that look like it plus the rows that share an absolute directory with it.
std::vector<Group> groups_for_project(const std::string& target, const std::vector<memory::ProjectEntry>& rows) {
  std::vector<std::string> sources;
  for (auto& similar : project::similar_project_names(target, names_of(rows), kLookAlikeDistance))
    sources.push_back(std::move(similar.name));
  const auto own = std::find_if(rows.begin(), rows.end(), [&](const auto& row) { return row.name == target; });
  // The target may have no row in the listing. There are then no directories to compare, and only
  // the look-alike names count.
  if (own != rows.end()) {
    for (const auto& row : rows) {
      // Skips the target's own row, compared by address, and rows already found by name, so that
      // no source is listed twice.
      if (&row == &*own || std::find(sources.begin(), sources.end(), row.name) != sources.end()) continue;
      const bool shares = std::any_of(row.directories.begin(), row.directories.end(), [&](const std::string& dir) {
        // Directories must be equal as strings. If the target and another row have only "." in
        // common, that row is not added; one absolute path held by both is enough to add it.
        return is_absolute_directory(dir) &&
               std::find(own->directories.begin(), own->directories.end(), dir) != own->directories.end();
      });
      if (shares) sources.push_back(row.name);
    }
  }
  if (sources.empty()) return {};
  return {Group{target, std::move(sources)}};
}

// Links rows in pairs, by similar name or shared directory, then walks them from most to fewest
// observations. Each row not yet taken becomes canonical and absorbs its directly linked rows that
// are still free. A row joins at most one group, so no merge can name a project that an earlier
// merge has consumed.
std::vector<Group> groups_for_all(const std::vector<memory::ProjectEntry>& rows) {
  const std::size_t n = rows.size();
  const std::vector<std::string> names = names_of(rows);
  std::vector<std::vector<bool>> linked(n, std::vector<bool>(n, false));
  auto link = [&](std::size_t a, std::size_t b) {
    // Without this, a name reported as similar to itself would make its project a source of its
    // own group.
    if (a == b) return;
    linked[a][b] = true;
    linked[b][a] = true;
  };
  for (std::size_t i = 0; i < n; ++i) {
    for (const auto& similar : project::similar_project_names(names[i], names, kLookAlikeDistance)) {
      const auto first = std::find(names.begin(), names.end(), similar.name);
      if (first != names.end()) link(i, static_cast<std::size_t>(first - names.begin()));
    }
  }
  // A directory links its rows only when exactly two rows hold it.
  std::map<std::string, std::vector<std::size_t>> holders;
  for (std::size_t i = 0; i < n; ++i) {
    for (const auto& dir : rows[i].directories) {
      auto& list = holders[dir];
      // A row counts once per directory even if it lists it twice. If row 0 holds a path twice and
      // row 1 holds it once, the list is {0, 1} and the two are linked; without this test it would
      // be {0, 0, 1}, and its size of 3 would prevent the link.
      if (std::find(list.begin(), list.end(), i) == list.end()) list.push_back(i);
    }
  }
  for (const auto& [dir, list] : holders)
    if (list.size() == 2) link(list[0], list[1]);

  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  // The row with the most observations comes first and so becomes canonical for its neighbours.
  // Equal counts fall back to the name, which makes the choice repeatable: "api" and "apis" with 7
  // each give "api".
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (rows[a].observation_count != rows[b].observation_count)
      return rows[a].observation_count > rows[b].observation_count;
    return rows[a].name < rows[b].name;
  });

  std::vector<bool> visited(n, false);
  std::vector<Group> groups;
  for (std::size_t row : order) {
    if (visited[row]) continue;
    std::vector<std::size_t> members;
    // Only direct links count; they are not followed further. Take A with 10 observations, B with
    // 5 and C with 1, where A links to B and B to C. A absorbs B, and C, whose only neighbour is
    // now taken, stays ungrouped.
    for (std::size_t other = 0; other < n; ++other)
      if (linked[row][other] && !visited[other]) members.push_back(other);
    if (members.empty()) continue;
    Group group{rows[row].name, {}};
    visited[row] = true;
    for (std::size_t m : members) {
      visited[m] = true;
      group.sources.push_back(rows[m].name);
    }
    // Sources and groups are sorted by name for output only; which row is canonical has already
    // been settled by the walk above.
    std::sort(group.sources.begin(), group.sources.end());
    groups.push_back(std::move(group));
  }
  std::sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) { return a.canonical < b.canonical; });
  return groups;
}

std::expected<nlohmann::ordered_json, CliError> merge_project_group(store::Store& store, const std::string& canonical,
                                                                    const std::vector<std::string>& sources) {
  auto merged = lift(memory::merge_projects(store, sources, canonical));
  if (!merged) return std::unexpected(std::move(merged.error()));
  nlohmann::ordered_json result = nlohmann::ordered_json::object();
  result["canonical"] = merged->canonical;
  result["sources_merged"] = merged->sources_merged;
  result["observations_updated"] = merged->observations_updated;
  result["sessions_updated"] = merged->sessions_updated;
  result["prompts_updated"] = merged->prompts_updated;
  // These three keys are written only when there is something to tell, so a reader must treat a
  // missing key as false or zero.
  if (merged->enrolment_moved) result["enrolment_moved"] = true;
  if (merged->topic_key_collisions != 0) result["topic_key_collisions"] = merged->topic_key_collisions;
  if (merged->canonical_created) result["canonical_created"] = true;
  return result;
}

CliResult list(store::Store& store) {
  auto rows = lift(memory::list_projects(store));
  if (!rows) return std::unexpected(std::move(rows.error()));
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& row : *rows) out.push_back(doctor::project_entry_json(row));
  return print_json_value(out);
}

// Candidates are the projects without observations. Each ends up with a "skipped" reason, a
// "result" after pruning, or neither in a dry run.
CliResult prune(store::Store& store, const ProjectsPrune& command) {
  auto rows = lift(memory::list_projects(store));
  if (!rows) return std::unexpected(std::move(rows.error()));
  nlohmann::ordered_json projects = nlohmann::ordered_json::array();
  for (const auto& row : *rows) {
    if (row.observation_count != 0) continue;
    nlohmann::ordered_json item = nlohmann::ordered_json::object();
    item["project"] = row.name;
    // These counts come from the listing read before any deletion; what was really removed is
    // under "result".
    item["sessions"] = row.session_count;
    item["prompts"] = row.prompt_count;
    // Two layers are returned: an outer error means the check itself failed, while an inner value
    // is the reason to leave this project alone. It runs without --apply too, so the preview shows
    // the same skips.
    auto reason = lift(memory::validate_project_name(store, row.name));
    if (!reason) return std::unexpected(std::move(reason.error()));
    if (*reason) {
      item["skipped"] = **reason;
    } else if (command.apply) {
      auto pruned = lift(memory::prune_project(store, row.name));
      if (!pruned) return std::unexpected(std::move(pruned.error()));
      nlohmann::ordered_json result = nlohmann::ordered_json::object();
      result["project"] = pruned->project;
      result["sessions_deleted"] = pruned->sessions_deleted;
      result["prompts_deleted"] = pruned->prompts_deleted;
      item["result"] = std::move(result);
    }
    projects.push_back(std::move(item));
  }
  nlohmann::ordered_json report = nlohmann::ordered_json::object();
  report["dry_run"] = !command.apply;
  report["projects"] = std::move(projects);
  return print_json_value(report);
}

CliResult consolidate(store::Store& store, const ProjectsConsolidate& command) {
  std::string target;
  if (!command.all) {
    // A target is needed only without --all. It is resolved before the store is read, so an
    // unresolvable project ends the command early.
    auto resolved = resolve_cli_project(command.project);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    target = std::move(*resolved).str();
  }
  auto rows = lift(memory::list_projects(store));
  if (!rows) return std::unexpected(std::move(rows.error()));
  // Groups are worked out once, from the listing as it stood before the first merge. A dry run and
  // --apply therefore follow the same plan when the data is the same.
  const std::vector<Group> groups = command.all ? groups_for_all(*rows) : groups_for_project(target, *rows);

  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& group : groups) {
    nlohmann::ordered_json item = nlohmann::ordered_json::object();
    item["canonical"] = group.canonical;
    item["sources"] = group.sources;
    // Without --apply an item holds only its canonical name and sources; the presence of "result"
    // shows that the merge was carried out.
    if (command.apply) {
      auto merged = merge_project_group(store, group.canonical, group.sources);
      if (!merged) return std::unexpected(std::move(merged.error()));
      item["result"] = std::move(*merged);
    }
    list.push_back(std::move(item));
  }
  nlohmann::ordered_json report = nlohmann::ordered_json::object();
  report["dry_run"] = !command.apply;
  report["groups"] = std::move(list);
  return print_json_value(report);
}

}  // namespace

CliResult run_projects(store::Store& store, const ProjectsCommand& command) {
  if (std::holds_alternative<ProjectsCommand::List>(command.command)) return list(store);
  if (const auto* c = std::get_if<ProjectsCommand::Prune>(&command.command)) return prune(store, *c);
  return consolidate(store, std::get<ProjectsCommand::Consolidate>(command.command));
}

}  // namespace velto::cli
