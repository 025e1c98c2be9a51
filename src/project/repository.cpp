/*
 * Finds the repository around a directory and derives a name for it, reading `.git` and `config`
 * directly and starting git only when those files cannot answer. The root found first is the input
 * to the rest: it leads to the git directory, whose config gives the origin URL and so the
 * remote's name. Without a usable origin, the name comes from the main repository's directory.
 * Results keep "no origin" apart from "unreadable", because the detection chain treats the second
 * as a guess.
 */
#include "project/repository.hpp"

#include <system_error>

#include "platform/env.hpp"
#include "platform/small_file.hpp"
#include "project/detection.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace velto::project {
namespace fs = std::filesystem;

namespace {

// A file of the repository as UTF-8 text; nothing when it is missing, not a regular file,
// too large or not UTF-8.
std::optional<std::string> read_text_file(const fs::path& path) {
  auto bytes = platform::read_small_file(path);
  if (!bytes || !util::is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

// "a/b/" and "a/b" name the same directory; the component arithmetic below needs the latter.
fs::path without_trailing_separator(fs::path p) {
  while (!p.empty() && !p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p;
}

// An error counts as absent, so a `.git` that cannot be looked up does not stop the climb towards
// the parent.
bool examinable(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

}  // namespace

// While either variable is set, `<root>/.git` need not be the repository git uses, so the file
// lookups stand aside and git is asked.
bool git_environment_redirected() {
  return platform::env_var("GIT_DIR").has_value() || platform::env_var("GIT_WORK_TREE").has_value();
}

std::optional<fs::path> find_git_root(const fs::path& directory, std::chrono::milliseconds git_limit) {
  if (git_environment_redirected()) {
    const auto top = run_git(directory, {"rev-parse", "--show-toplevel"}, git_limit);
    // No climb is tried after a failed answer, as it could find a different repository from the
    // one the environment selects.
    if (!top || top->empty()) return std::nullopt;
    return normalize_directory_path(*top);
  }
  fs::path cur = directory;
  for (;;) {
    // Existence is enough, whether `.git` is a directory or a file, so a linked worktree is its
    // own root. From /w/tools/src the search tries /w/tools/src, then /w/tools.
    if (examinable(cur / ".git")) return normalize_directory_path(cur);
    fs::path parent = cur.parent_path();
    // The filesystem root is its own parent, and a relative path runs out of parents; without
    // these checks the loop would not end.
    if (parent.empty() || parent == cur) return std::nullopt;
    cur = std::move(parent);
  }
}

GitDirLookup resolve_git_dir(const fs::path& root) {
  if (git_environment_redirected()) return {GitDirLookup::Kind::None, {}};
  const fs::path dot_git = root / ".git";
  const auto text = read_text_file(dot_git);
  // The usual case: `.git` is a directory, so it has no text to read and is itself the git
  // directory.
  if (!text) return {GitDirLookup::Kind::Plain, dot_git};
  constexpr std::string_view kPrefix = "gitdir:";
  if (text->size() < kPrefix.size() || std::string_view(*text).substr(0, kPrefix.size()) != kPrefix) {
    return {GitDirLookup::Kind::None, {}};
  }
  const std::string_view value = util::trim(std::string_view(*text).substr(kPrefix.size()));
  if (value.empty()) return {GitDirLookup::Kind::None, {}};
  // An absolute value replaces root in this join, a relative one is taken from it. A trailing
  // separator has to go, because the parent of "/r/.git/worktrees/w/" is "/r/.git/worktrees/w",
  // which would put the steps below one level off.
  const fs::path gd = without_trailing_separator(root / fs::path(value));

  std::error_code ec;
  if (!fs::is_directory(gd, ec)) {
    // A linked worktree whose own directory was deleted still belongs to its main repository.
    const fs::path worktrees = gd.parent_path();
    // For /r/.git/worktrees/w this is /r/.git. The directory name and the config file are both
    // checked before the layout is believed.
    const fs::path main_git = worktrees.parent_path();
    if (worktrees.filename() == "worktrees" && fs::is_regular_file(main_git / "config", ec)) {
      return {GitDirLookup::Kind::Resolved, normalize_directory_path(main_git)};
    }
    return {GitDirLookup::Kind::None, {}};
  }
  const auto common = read_text_file(gd / "commondir");
  if (!common) return {GitDirLookup::Kind::Plain, gd};
  // `commondir` is relative to the worktree's git directory: "../.." in /r/.git/worktrees/w leads
  // to /r/.git.
  return {GitDirLookup::Kind::Resolved, normalize_directory_path(gd / fs::path(util::trim(*common)))};
}

OriginLookup read_origin_url(const fs::path& root) {
  const GitDirLookup git_dir = resolve_git_dir(root);
  if (git_dir.kind == GitDirLookup::Kind::None) return {OriginLookup::Kind::Unreadable, {}};
  const auto config = read_text_file(git_dir.dir / "config");
  if (!config) return {OriginLookup::Kind::Unreadable, {}};

  bool in_origin = false;
  std::size_t pos = 0;
  const std::string_view text(*config);
  while (pos <= text.size()) {
    const std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // Moving past the end after the last line ends the loop, also when the file lacks a final
    // newline.
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = util::trim(line);
    if (line.empty()) continue;
    if (line.front() == '[') {
      std::string header;
      // Spaces are dropped before comparing, so [remote "origin"] and [ remote "origin" ] both
      // match.
      for (char c : line) {
        if (c != ' ') header += c;
      }
      in_origin = header == "[remote\"origin\"]";
      continue;
    }
    if (!in_origin) continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // The whole key is compared, so "pushurl" is not taken for "url". The first url in the section
    // decides, and an empty one means no origin.
    if (util::trim(line.substr(0, eq)) != "url") continue;
    const std::string_view value = util::trim(line.substr(eq + 1));
    if (value.empty()) return {OriginLookup::Kind::NoOrigin, {}};
    return {OriginLookup::Kind::Url, std::string(value)};
  }
  return {OriginLookup::Kind::NoOrigin, {}};
}

RemoteProject project_from_git_remote(const fs::path& root, std::chrono::milliseconds git_limit) {
  const OriginLookup origin = read_origin_url(root);
  std::string url;
  switch (origin.kind) {
    case OriginLookup::Kind::NoOrigin:
      return {RemoteProject::Kind::NoOrigin, {}};
    case OriginLookup::Kind::Url:
      url = origin.url;
      break;
    case OriginLookup::Kind::Unreadable: {
      // Up to two git runs, each with the full limit. The second only tells a repository without
      // an origin from one git cannot read.
      auto asked = run_git(root, {"remote", "get-url", "origin"}, git_limit);
      if (!asked) {
        // git can read the repository, which simply has no usable origin.
        if (run_git(root, {"rev-parse", "--git-dir"}, git_limit)) return {RemoteProject::Kind::NoOrigin, {}};
        return {RemoteProject::Kind::Unreadable, {}};
      }
      url = std::move(*asked);
      break;
    }
  }
  const auto name = repository_name_from_url(url);
  // A URL with no name in it, such as "/", counts as no origin, so the repository's directory
  // names the project.
  if (!name) return {RemoteProject::Kind::NoOrigin, {}};
  return {RemoteProject::Kind::Name, project_name_from(*name).str()};
}

std::optional<std::string> repository_name_from_url(std::string_view url) {
  std::string_view rest = util::trim(url);
  while (!rest.empty() && (rest.back() == '/' || rest.back() == '\\')) rest.remove_suffix(1);
  if (rest.size() >= 4 && rest.substr(rest.size() - 4) == ".git") rest.remove_suffix(4);
  std::size_t end = rest.size();
  for (;;) {
    // At 0, `end - 1` would wrap round and search the whole text again. Empty pieces are passed
    // over: "host:group/.git" loses its suffix, then its empty last piece, and gives "group".
    const std::size_t sep = end == 0 ? std::string_view::npos : rest.find_last_of("/\\:", end - 1);
    const std::size_t begin = sep == std::string_view::npos ? 0 : sep + 1;
    const std::string_view piece = util::trim(rest.substr(begin, end - begin));
    if (!piece.empty()) return std::string(piece);
    if (sep == std::string_view::npos) return std::nullopt;
    end = sep;
  }
}

std::string project_from_git_root(const fs::path& root) {
  const GitDirLookup git_dir = resolve_git_dir(root);
  if (git_dir.kind == GitDirLookup::Kind::Resolved) {
    const fs::path dir = without_trailing_separator(git_dir.dir);
    // /r/tools/.git is named after its parent, "tools". A main repository without that directory,
    // such as /r/tools.git, falls through and loses its suffix instead.
    if (dir.filename() == ".git" && dir.has_parent_path() && dir.parent_path() != dir) {
      return basename_or_unknown(dir.parent_path());
    }
    std::string name = path_text(dir.filename());
    if (name.size() >= 4 && name.ends_with(".git")) name.resize(name.size() - 4);
    return name;
  }
  return basename_or_unknown(root);
}

}  // namespace velto::project
