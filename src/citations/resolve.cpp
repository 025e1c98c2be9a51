/*
 * Checks cited paths and commits against the working tree and git, then reports which memories
 * hold stale ones. The driver, find_stale_citations, pools the distinct citations of all memories,
 * asks git about commits and then ignored paths, classifies the remaining paths on disk, and maps
 * the results back to memory ids. A failed commit query ends the run with an error, while failures
 * of the other two git queries are recorded in the report and judging goes on with less
 * information.
 */
#include "citations/resolve.hpp"

#include <algorithm>
#include <system_error>

#include "citations/extract.hpp"
#include "util/text.hpp"

namespace velto::citations {
namespace fs = std::filesystem;

namespace {

// Pieces between NUL bytes, empty ones skipped, backslashes as "/".
std::vector<std::string> nul_separated(std::string_view output) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  // The bound includes size() because a closing NUL leaves start there; that last round adds
  // nothing and breaks.
  while (start <= output.size()) {
    const std::size_t nul = output.find('\0', start);
    const std::size_t end = nul == std::string_view::npos ? output.size() : nul;
    if (end > start) {
      std::string piece(output.substr(start, end - start));
      // Cited paths use "/", and callers compare these pieces with them as plain strings.
      std::replace(piece.begin(), piece.end(), '\\', '/');
      pieces.push_back(std::move(piece));
    }
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  return pieces;
}

template <typename T>
void add_once(std::vector<T>& list, const T& item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}

}  // namespace

// Answers are matched to names by position. With two names asked, "1a2b3c4 missing" as the second
// line gives {true, false}; a line without that ending counts as held, whatever the object's type.
std::expected<std::vector<bool>, std::string> parse_commit_answers(std::string_view answer, std::size_t asked) {
  std::vector<bool> held;
  std::size_t start = 0;
  while (start < answer.size()) {
    const std::size_t nl = answer.find('\n', start);
    const std::size_t end = nl == std::string_view::npos ? answer.size() : nl;
    const std::string_view line = util::trim_end(answer.substr(start, end - start));
    held.push_back(!line.ends_with(" missing"));
    start = end + 1;
  }
  // A differing count would pair answers with the wrong names, and find_stale_citations indexes
  // this result by commit position.
  if (held.size() != asked) {
    return std::unexpected("git answered " + std::to_string(held.size()) + " lines for " + std::to_string(asked) +
                           " names");
  }
  return held;
}

std::expected<std::vector<bool>, std::string> resolve_commits(const fs::path& root,
                                                              const std::vector<std::string>& names,
                                                              std::chrono::milliseconds git_limit) {
  if (names.empty()) return std::vector<bool>{};
  std::string input;
  // One name per line, so a name must not contain a line break; extracted names are hexadecimal
  // only.
  for (const std::string& n : names) input += n + "\n";
  auto out = project::run_git_with_input(root, {"cat-file", "--batch-check"}, std::move(input), {0}, git_limit);
  if (!out) return std::unexpected(std::move(out.error()));
  return parse_commit_answers(*out, names.size());
}

std::expected<std::set<std::string>, std::string> list_ignored_paths(const fs::path& root,
                                                                     const std::vector<std::string>& paths,
                                                                     std::chrono::milliseconds git_limit) {
  if (paths.empty()) return std::set<std::string>{};
  std::string input;
  // With -z git reads and writes NUL-terminated paths without quoting, so the output can be looked
  // up by the same strings that were sent.
  for (const std::string& p : paths) {
    input += p;
    input += '\0';
  }
  // git answers 1 when nothing is ignored.
  auto out = project::run_git_with_input(root, {"check-ignore", "--stdin", "-z"}, std::move(input), {0, 1}, git_limit);
  if (!out) return std::unexpected(std::move(out.error()));
  const auto pieces = nul_separated(*out);
  return std::set<std::string>(pieces.begin(), pieces.end());
}

std::expected<std::set<std::string>, std::string> list_tracked_file_names(const fs::path& root,
                                                                          std::chrono::milliseconds git_limit) {
  auto out = project::run_git_with_input(root, {"ls-files", "-z"}, "", {0}, git_limit);
  if (!out) return std::unexpected(std::move(out.error()));
  std::set<std::string> names;
  for (std::string& piece : nul_separated(*out)) {
    const std::size_t slash = piece.rfind('/');
    // Directories are dropped, so a bare "main.cpp" later matches a tracked "src/main.cpp".
    names.insert(slash == std::string::npos ? std::move(piece) : piece.substr(slash + 1));
  }
  return names;
}

// Tries the disk first, then tracked names for a bare file name, and last decides whether a
// missing path was plausibly a path at all. A null tracked_names skips the middle step.
CitedPathState classify_cited_path(const fs::path& root, std::string_view cited,
                                   const std::set<std::string>* tracked_names) {
  // Expects a relative path as the extractor returns it: appending an absolute component with /=
  // would replace the root.
  fs::path joined = root;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = cited.find('/', start);
    joined /=
        std::string(cited.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::error_code ec;
  const bool exists = fs::exists(joined, ec);
  // A path that merely does not exist leaves ec clear, so an error here means the lookup itself
  // failed and says nothing about staleness.
  if (ec) return CitedPathState::Unreadable;
  if (exists) return CitedPathState::Resolves;

  const bool bare = cited.find('/') == std::string_view::npos;
  if (bare && tracked_names != nullptr && tracked_names->contains(std::string(cited))) return CitedPathState::Resolves;

  // If "src" exists, a missing "src/old" is stale. "and/or" with no "and" at the root is only
  // prose, but "docs/gone.md" is stale even without "docs", because of its extension.
  const std::string_view first = cited.substr(0, cited.find('/'));
  const bool first_exists = fs::exists(fs::status(root / std::string(first), ec));
  if ((!ec && first_exists) || has_source_extension(cited)) return CitedPathState::Stale;
  return CitedPathState::NotAPath;
}

std::vector<std::int64_t> stale_memory_ids(const std::vector<CitedMemory>& memories,
                                           const std::set<std::string>& missing_commits,
                                           const std::map<std::string, CitedPathState>& path_states) {
  std::vector<std::int64_t> ids;
  for (const CitedMemory& m : memories) {
    const bool commit_gone = std::any_of(m.commits.begin(), m.commits.end(),
                                         [&](const std::string& c) { return missing_commits.contains(c); });
    const bool path_gone = std::any_of(m.paths.begin(), m.paths.end(), [&](const std::string& p) {
      const auto it = path_states.find(p);
      // Ignored paths have no entry in the map, so they cannot make a memory stale; neither can
      // NotAPath or Unreadable.
      return it != path_states.end() && it->second == CitedPathState::Stale;
    });
    if (commit_gone || path_gone) ids.push_back(m.id);
  }
  // unique removes only adjacent repeats, so the sort must come first.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

std::expected<CitationReport, std::string> find_stale_citations(const fs::path& root,
                                                                const std::vector<MemoryText>& memories,
                                                                std::chrono::milliseconds git_limit) {
  CitationReport report;
  report.memories_read = memories.size();
  std::vector<CitedMemory> cited;
  std::vector<std::string> commits, paths;
  for (const auto& [id, text] : memories) {
    CitedMemory m{id, extract_cited_commits(text), extract_cited_paths(text)};
    // Such memories still count in memories_read, which was set from the full list.
    if (m.commits.empty() && m.paths.empty()) continue;
    for (const auto& c : m.commits) add_once(commits, c);
    for (const auto& p : m.paths) add_once(paths, p);
    cited.push_back(std::move(m));
  }

  // With no commits this is an empty success and git is not run.
  const auto held = resolve_commits(root, commits, git_limit);
  if (!held) return std::unexpected(held.error());
  std::set<std::string> missing;
  for (std::size_t i = 0; i < commits.size(); ++i) {
    if (!(*held)[i]) missing.insert(commits[i]);
  }

  std::set<std::string> ignored;
  if (auto r = list_ignored_paths(root, paths, git_limit)) {
    ignored = std::move(*r);
  } else {
    // The ignored set stays empty here, so paths the rules would have excluded are judged like the
    // others.
    report.ignore_rules_error = r.error();
  }
  std::vector<std::string> candidates;
  for (const auto& p : paths) {
    if (!ignored.contains(p)) candidates.push_back(p);
  }

  // Tracked names are only worth a git run when a bare file name is missing at the root.
  std::optional<std::set<std::string>> tracked;
  // Classifies without tracked names to find the first bare name that looks stale, then asks git
  // once and stops. If that query fails, tracked stays unset and such names remain stale.
  for (const auto& p : candidates) {
    if (p.find('/') != std::string::npos || classify_cited_path(root, p, nullptr) != CitedPathState::Stale) continue;
    if (auto r = list_tracked_file_names(root, git_limit)) {
      tracked = std::move(*r);
    } else {
      report.tracked_files_error = r.error();
    }
    break;
  }

  std::map<std::string, CitedPathState> states;
  std::size_t not_a_path = 0;
  for (const auto& p : candidates) {
    // With the tracked names, a bare name that looked stale in the probe above can now resolve.
    const CitedPathState state = classify_cited_path(root, p, tracked ? &*tracked : nullptr);
    states[p] = state;
    if (state == CitedPathState::Stale) ++report.paths_stale;
    if (state == CitedPathState::Unreadable) ++report.paths_unreadable;
    if (state == CitedPathState::NotAPath) ++not_a_path;
  }

  report.stale_memory_ids = stale_memory_ids(cited, missing, states);
  report.commits_cited = commits.size();
  report.commits_missing = missing.size();
  // Counts distinct paths, not mentions, and unreadable ones stay in. Six paths with one ignored
  // leave five candidates; if one of those is NotAPath, four are reported as cited.
  report.paths_cited = candidates.size() - not_a_path;
  report.paths_ignored = ignored.size();
  return report;
}

}  // namespace velto::citations
