/*
 * Turns a directory into a project detection by trying the most explicit source first and
 * returning at the first that answers. A configuration file beats git; inside a repository the
 * origin remote comes next, then the repository's own name; outside one, child repositories are
 * scanned. The path is normalised before anything else, because the search for a root climbs it
 * parent by parent. Failures become values too, with a note or a hint saying what went wrong.
 */
#include "project/detection.hpp"

#include <system_error>

#include "project/child_scan.hpp"
#include "project/config.hpp"
#include "project/repository.hpp"
#include "rules/normalize.hpp"
#include "util/utf8.hpp"

namespace velto::project {
namespace fs = std::filesystem;

namespace {

ProjectDetection detection_chain(const fs::path& given, const DetectionLimits& limits) {
  const fs::path dir = normalize_directory_path(given.empty() ? fs::path(".") : given);
  const auto root = find_git_root(dir, limits.git);
  // Checked before the missing root is handled, so a configuration file also names a directory
  // outside any repository.
  if (auto configured = project_from_config_file(dir, root)) return std::move(*configured);

  if (!root) {
    std::error_code ec;
    const bool exists = fs::exists(dir, ec);
    // Only a definite "does not exist" counts as gone; if the check itself fails, the child scan
    // still gets its turn.
    if (!ec && !exists) return project_from_dir_basename(dir, kNoteDirectoryGone);
    return choose_child_repository(dir, scan_child_repositories(dir, limits.child_scan_budget));
  }

  const RemoteProject remote = project_from_git_remote(*root, limits.git);
  switch (remote.kind) {
    case RemoteProject::Kind::Name:
      return make_project_detection(remote.name, kSourceGitRemote, *root);
    case RemoteProject::Kind::NoOrigin:
      return make_project_detection(project_from_git_root(*root), kSourceGitRoot, *root);
    case RemoteProject::Kind::Unreadable:
      break;
  }
  // The guess uses the root, not the starting directory: from /w/tools/src with root /w/tools it
  // is based on "tools".
  return project_from_dir_basename(*root, kNoteRepositoryUnreadable);
}

}  // namespace

ProjectDetection detect_project(const fs::path& directory, const DetectionLimits& limits) {
  return detection_chain(directory, limits);
}

ProjectDetection detect_current_project(const DetectionLimits& limits) {
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  // Without a working directory there is no path to guess from, so project and path stay empty and
  // the hint carries the system's reason.
  if (ec) {
    ProjectDetection d;
    d.source = kSourceUnavailable;
    d.error_hint = std::string(kHintNoCurrentDirectory) + ec.message();
    return d;
  }
  return detection_chain(cwd, limits);
}

// The first result holds for the life of the process, so a later change of working directory does
// not show here.
ProjectDetection current_project() {
  // Computed once; concurrent first callers wait for that one computation.
  static const ProjectDetection kProcessDetection = detect_current_project();
  return kProcessDetection;
}

ProjectDetection make_project_detection(std::string_view raw_name, std::string_view source, const fs::path& path) {
  ProjectDetection d;
  d.project = project_name_from(raw_name);
  d.source = std::string(source);
  d.path = path_text(path);
  return d;
}

rules::ProjectName project_name_from(std::string_view text) {
  rules::ProjectName name = rules::ProjectName::normalize(text);
  if (name.empty()) return rules::ProjectName::normalize("unknown");
  return name;
}

std::string basename_or_unknown(const fs::path& path) {
  // Trailing separators and "." components do not name anything; ".." leaves no name.
  std::string last;
  bool any = false;
  for (const fs::path& part : path.relative_path()) {
    const std::string s = part.native();
    if (s.empty() || s == ".") continue;
    last = s;
    any = true;
  }
  if (!any || last == "..") return "unknown";
  return util::lossy_utf8(last);
}

ProjectDetection project_from_dir_basename(const fs::path& directory, std::string_view note) {
  ProjectDetection d = make_project_detection(basename_or_unknown(directory), kSourceDirBasename, directory);
  d.note = std::string(note);
  return d;
}

// Other notes, such as the one for an auto-promoted child repository, yield nothing, because they
// do not mark a guess.
std::optional<std::string> detection_guess_note(const ProjectDetection& detection) {
  if (!detection.note) return std::nullopt;
  const std::string& n = *detection.note;
  if (n == kNoteDirectoryGone || n == kNoteRepositoryUnreadable || n == kNoteScanIncomplete ||
      n == kNoteListIncomplete) {
    return n;
  }
  return std::nullopt;
}

fs::path normalize_directory_path(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  // Each step that fails keeps the result of the one before. A deleted directory has no canonical
  // form, so it keeps its absolute path and can still be named.
  if (ec || absolute.empty()) absolute = path;
  fs::path canonical = fs::canonical(absolute, ec);
  if (ec) canonical = absolute;
  return fs::path(strip_verbatim_prefix(canonical.native()));
}

std::string strip_verbatim_prefix(std::string_view path) {
  // The longer prefix must be tested first, since the shorter one matches it too:
  // \\?\UNC\srv\share becomes \\srv\share, where the second test would leave UNC\srv\share.
  if (path.size() >= 8 && path.substr(0, 8) == "\\\\?\\UNC\\") return "\\\\" + std::string(path.substr(8));
  if (path.size() >= 4 && path.substr(0, 4) == "\\\\?\\") return std::string(path.substr(4));
  return std::string(path);
}

std::string path_text(const fs::path& path) { return util::lossy_utf8(path.native()); }

}  // namespace velto::project
