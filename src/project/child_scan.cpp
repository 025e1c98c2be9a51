/*
 * Finds repositories one level below a directory and turns them into a single project detection.
 * The scan lists and sorts the children, then tests them within a time budget and a cap on
 * directories. The choice names each repository found and promotes a lone name, reports several as
 * ambiguous, or falls back to the directory's own name. A scan cut short by time carries timed_out
 * into the choice, which then promotes nothing.
 */
#include "project/child_scan.hpp"

#include <algorithm>
#include <system_error>

#include "project/config.hpp"
#include "project/repository.hpp"

namespace velto::project {
namespace fs = std::filesystem;

namespace {

bool skipped_name(const std::string& name) {
  return name.starts_with('.') || name == "dist" || name == "build" || name == "vendor" || name == "target" ||
         name == "__pycache__" || name == "node_modules";
}

struct Entry {
  std::string name;
  fs::directory_entry entry;
};

}  // namespace

ChildRepositoryScan scan_child_repositories(const fs::path& directory, std::chrono::milliseconds budget) {
  ChildRepositoryScan scan;
  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  if (ec) return scan;
  std::vector<Entry> entries;
  for (const fs::directory_iterator end; it != end;) {
    entries.push_back({it->path().filename().native(), *it});
    it.increment(ec);
    // A listing that fails midway still leaves the entries read so far to be scanned.
    if (ec) break;
  }
  // Directory order is arbitrary; sorting makes the candidate order, and which children are
  // reached before the cap, repeatable.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });

  const auto deadline = std::chrono::steady_clock::now() + budget;
  std::size_t examined = 0;
  for (const Entry& e : entries) {
    if (std::chrono::steady_clock::now() >= deadline) {
      scan.timed_out = true;
      return scan;
    }
    if (examined == kChildScanMaxDirectories) return scan;
    // A link is never followed: it could lead anywhere, or back up the tree.
    if (e.entry.is_symlink(ec) || ec) continue;
    if (!e.entry.is_directory(ec) || ec) continue;
    if (skipped_name(e.name)) continue;
    // Mere existence is enough, since .git is a file rather than a directory in a linked worktree
    // or submodule.
    if (fs::exists(e.entry.path() / ".git", ec)) scan.repositories.push_back(normalize_directory_path(e.entry.path()));
    // Files, links and skipped names got no further than the checks above, so they use up none of
    // the cap.
    ++examined;
  }
  return scan;
}

ProjectDetection choose_child_repository(const fs::path& directory, const ChildRepositoryScan& scan) {
  std::vector<std::pair<std::string, fs::path>> named;
  for (const fs::path& child : scan.repositories) {
    std::string raw;
    const auto configured = project_from_config_file(child, child);
    // A config with an error has an empty project, so the child is then named from its origin URL
    // or, failing that, its git root.
    if (configured && !configured->project.empty()) {
      raw = configured->project.str();
    } else {
      const OriginLookup origin = read_origin_url(child);
      std::optional<std::string> from_url;
      if (origin.kind == OriginLookup::Kind::Url) from_url = repository_name_from_url(origin.url);
      raw = from_url ? *from_url : project_from_git_root(child);
    }
    std::string name = project_name_from(raw).str();
    const bool seen = std::any_of(named.begin(), named.end(), [&](const auto& p) { return p.first == name; });
    if (!seen) named.emplace_back(std::move(name), child);
  }

  if (named.empty()) {
    // With time run out, a repository may lie among the children not reached, so the note marks
    // the result as incomplete.
    if (scan.timed_out) return project_from_dir_basename(directory, kNoteScanIncomplete);
    return make_project_detection(basename_or_unknown(directory), kSourceDirBasename, directory);
  }
  if (named.size() == 1) {
    if (scan.timed_out) return project_from_dir_basename(directory, kNoteScanIncomplete);
    // Two children both named "app" leave one entry in `named` but two repositories; neither child
    // alone stands for the project, so the path is the parent directory.
    const fs::path& path = scan.repositories.size() == 1 ? named.front().second : directory;
    ProjectDetection d = make_project_detection(named.front().first, kSourceGitChild, path);
    d.note = std::string(kNoteAutoPromotedPrefix) + d.project.str();
    return d;
  }
  ProjectDetection d;
  d.source = kSourceAmbiguous;
  d.path = path_text(directory);
  for (const auto& [name, path] : named) d.candidates.push_back(name);
  if (scan.timed_out) d.note = std::string(kNoteListIncomplete);
  d.error_hint = std::string(kHintAmbiguous);
  return d;
}

}  // namespace velto::project
