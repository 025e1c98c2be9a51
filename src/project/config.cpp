/*
 * Reads the project name from .velto/config.json and searches for that file from a directory up to
 * its repository root, then beside the resolved git directory. A missing file lets the search go
 * on, while an unreadable or invalid one ends it with a detection that carries an error hint and
 * no project. The nearest config therefore decides, even when it is broken.
 */
#include "project/config.hpp"

#include "platform/small_file.hpp"
#include "project/repository.hpp"
#include "util/json_reader.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace velto::project {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInvalidPrefix = "invalid .velto/config.json: ";

std::optional<std::string> name_problem(std::string_view name) {
  if (name.empty()) return "project_name is required";
  if (name.find_first_of("/\\") != std::string_view::npos) return "project_name must be a name, not a path";
  // The loop has no step of its own: next_code_point moves `pos` past each character it decodes.
  for (std::size_t pos = 0; pos < name.size();) {
    if (util::is_control(util::next_code_point(name, pos))) return "project_name contains control characters";
  }
  return std::nullopt;
}

}  // namespace

ProjectDetection invalid_config_detection(const fs::path& directory, std::string_view reason) {
  ProjectDetection d;
  d.source = kSourceConfig;
  d.path = path_text(directory);
  d.error_hint = std::string(kInvalidPrefix) + std::string(reason);
  return d;
}

std::optional<ProjectDetection> read_project_config(const fs::path& directory) {
  const fs::path file = directory / ".velto" / "config.json";
  // Bounded and regular files only: a repository could ship this as a link to a device or FIFO.
  const auto bytes = platform::read_small_file(file);
  if (!bytes) {
    // Only absence gives nullopt; any other failure must be returned as a detection, or a caller
    // would pass over the broken config and use one further up.
    if (bytes.error().not_found) return std::nullopt;
    return invalid_config_detection(directory, "cannot read " + path_text(file) + ": " + bytes.error().reason);
  }

  std::string project_name;
  const auto parsed = util::read_record(*bytes, {"struct ProjectConfig", util::JsonArrayForm::ExactlyAll},
                                        {util::required(util::field("project_name", project_name))});
  if (!parsed) {
    return invalid_config_detection(directory, "cannot parse " + path_text(file) + ": " + parsed.error().message());
  }
  // Trimmed before the checks, so "  " is refused as empty and " app " becomes "app".
  const std::string_view name = util::trim(project_name);
  if (const auto problem = name_problem(name)) return invalid_config_detection(directory, *problem);
  return make_project_detection(name, kSourceConfig, directory);
}

std::optional<ProjectDetection> project_from_config_file(const fs::path& directory,
                                                         const std::optional<fs::path>& root) {
  if (!root) return read_project_config(directory);
  const std::string root_text = root->native();
  fs::path cur = directory;
  for (;;) {
    if (auto found = read_project_config(cur)) return found;
    // Tested after the read, so the root's own config is still considered.
    if (util::ascii_iequals(cur.native(), root_text)) break;
    fs::path parent = cur.parent_path();
    // Stops a walk that never meets the root: the parent of "/" is "/" itself, and that of a
    // relative "a" is empty.
    if (parent.empty() || parent == cur) break;
    cur = std::move(parent);
  }
  const GitDirLookup git_dir = resolve_git_dir(*root);
  if (git_dir.kind == GitDirLookup::Kind::Resolved && git_dir.dir.filename() == ".git") {
    if (auto main = read_project_config(git_dir.dir.parent_path())) {
      // The config was found in another directory, but the detection must point at the root the
      // caller asked about.
      main->path = path_text(*root);
      return main;
    }
  }
  return std::nullopt;
}

}  // namespace velto::project
