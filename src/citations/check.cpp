/*
 * Checks whether the commits and paths cited in a project's memories still resolve in its git
 * repository, and puts the outcome into words. check_stale_citations first establishes that the
 * directory belongs to a known project and lies in a repository, then reads the memories and hands
 * them to find_stale_citations. Each step that cannot be completed ends the check with a failed
 * result that gives the reason. A finished report goes through describe_citation_check, and its
 * list of stale memories decides between success and a warning.
 */
#include "citations/check.hpp"

#include <fmt/format.h>

#include "citations/resolve.hpp"
#include "project/repository.hpp"
#include "rules/normalize.hpp"
#include "store/error.hpp"
#include "store/rows.hpp"
#include "store/sqlite.hpp"

namespace velto::citations {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMemoriesSubject = "the memories of the project";

// Ends each of the texts describe_citation_check can return, so the limits of the check are stated
// whether or not something is stale.
constexpr std::string_view kClosing =
    "Nothing was hidden, changed or written. A commit resolves whenever git holds the object, reachable or not, so a "
    "dangling one passes, and a shallow clone cannot see older history; paths are looked for in the current checkout "
    "only, so one that exists on another branch reads as missing, and a file name with no directory resolves when the "
    "repository root has it or any tracked file carries that name";

// Only live memories of scope 'project' speak for the repository.
constexpr std::string_view kCitedMemorySql =
    "SELECT id, title, content FROM observations WHERE deleted_at IS NULL AND project = ?1 AND scope = 'project' "
    "ORDER BY id ASC";

// Each memory's text is its title, one line feed and its content; the first unreadable row
// fails the whole read.
std::expected<std::vector<MemoryText>, store::StoreError> read_cited_memories(store::Db& db, std::string_view project) {
  auto stmt = store::Stmt::prepare(db, kCitedMemorySql);
  if (!stmt) return std::unexpected(store::StoreError::database(stmt.error()));
  if (auto b = stmt->bind(1, project); !b) return std::unexpected(store::StoreError::database(b.error()));
  // The statement is moved in and cannot be used afterwards. Errors from here are already of the
  // store's type, so unlike those above they are passed on unwrapped.
  auto rows = store::cited_memory_rows(std::move(*stmt));
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<MemoryText> memories;
  memories.reserve(rows->size());
  for (auto& row : *rows) memories.emplace_back(row.id, std::move(row.text));
  return memories;
}

CitationCheck make_check(bool ok, std::string detail, CheckSeverity severity) {
  CitationCheck c;
  c.ok = ok;
  c.detail = std::move(detail);
  c.severity = severity;
  return c;
}

}  // namespace

// A check that could not run is reported as not ok, so it cannot be mistaken for one that found
// nothing stale.
CitationCheck citation_check_unavailable(std::string_view reason) {
  return make_check(false, fmt::format("stale citations could not be checked: {}", reason), CheckSeverity::Warning);
}

CitationCheck check_stale_citations(store::Db& db, const CitationCheckContext& context,
                                    const CitationCheckLimits& limits) {
  const std::string shown = project::path_text(context.directory);
  const project::ProjectDetection detected = project::detect_project(context.directory, limits.detection);
  if (detected.project.empty()) {
    return citation_check_unavailable(detected.error_hint ? *detected.error_hint
                                                          : fmt::format("no project is detected for {}", shown));
  }
  // Detection can name a project and still attach a note. These three notes mean the name is a
  // guess, and reading that project's memories against this repository could report false stale
  // citations; other notes do not stop the check.
  if (const auto& note = detected.note;
      note && (*note == project::kNoteDirectoryGone || *note == project::kNoteRepositoryUnreadable ||
               *note == project::kNoteScanIncomplete)) {
    return citation_check_unavailable(fmt::format(
        "the project of {} is only a guess ({}), so it is not known to be the one whose memories would be read", shown,
        *note));
  }
  const std::string& project = detected.project.str();
  // Without a requested project the detected one is accepted. With one, the two must match, or one
  // project's memories would be judged against another's repository.
  if (context.project && *context.project != detected.project) {
    const std::string& asked = context.project->str();
    return citation_check_unavailable(fmt::format(
        "{} belongs to project {}, not {}; run it from inside the repository of {}", shown, project, asked, asked));
  }
  const auto root = project::find_git_root(project::normalize_directory_path(context.directory), limits.detection.git);
  if (!root) return citation_check_unavailable(fmt::format("{} is not inside a git repository", shown));

  const auto memories = read_cited_memories(db, project);
  if (!memories) {
    // A failed read of the store is an Error, while the other reasons for not finishing are
    // Warnings.
    return make_check(false, fmt::format("{} could not be checked: {}", kMemoriesSubject, memories.error().message()),
                      CheckSeverity::Error);
  }
  const auto report = find_stale_citations(*root, *memories, limits.git);
  if (!report) return citation_check_unavailable(report.error());
  const std::string detail = describe_citation_check(*report, project);
  // Only stale memories make the check fail. Paths that could not be read leave it ok and are
  // mentioned in the detail.
  if (report->stale_memory_ids.empty()) return make_check(true, detail, CheckSeverity::Info);
  return make_check(false, detail, CheckSeverity::Warning);
}

std::string describe_citation_check(const CitationReport& r, std::string_view project) {
  // Each note added here ends in a space, so any combination of them runs on into kClosing.
  std::string closing;
  if (r.paths_ignored != 0) closing += fmt::format("{} cited path(s) that git ignores were skipped. ", r.paths_ignored);
  if (r.ignore_rules_error) {
    closing += fmt::format("The ignore rules could not be read ({}), so paths git ignores were judged like any other. ",
                           *r.ignore_rules_error);
  }
  if (r.tracked_files_error) {
    closing += fmt::format(
        "The tracked files could not be listed ({}), so a file name with no directory was looked for at the "
        "repository root only. ",
        *r.tracked_files_error);
  }
  closing += kClosing;

  // Starts with a semicolon because it is appended to a sentence already under way, and is empty
  // when there is nothing to add.
  const std::string unreadable =
      r.paths_unreadable == 0
          ? std::string()
          : fmt::format("; {} path(s) could not be read and are not counted either way", r.paths_unreadable);

  // Unreadable paths are not in the cited counts, so they are tested too. With 0 cited and 2
  // unreadable, the claim that nothing is cited would be wrong, and a later text reports the 2
  // instead.
  if (r.paths_unreadable == 0 && r.commits_cited + r.paths_cited == 0) {
    return fmt::format("{} memories of project {} were read and none of them cites a commit or a path. {}",
                       r.memories_read, project, closing);
  }
  if (r.stale_memory_ids.empty()) {
    return fmt::format(
        "{} memories of project {} were read and every one of the {} commit(s) and {} path(s) they cite resolves{}. {}",
        r.memories_read, project, r.commits_cited, r.paths_cited, unreadable, closing);
  }
  std::string ids;
  // Lists at most ten ids to keep the text short: with 12 stale memories, ten are shown, followed
  // by ", and 2 more"; with exactly ten nothing is added.
  for (std::size_t i = 0; i < r.stale_memory_ids.size() && i < 10; ++i) {
    if (i > 0) ids += ", ";
    ids += std::to_string(r.stale_memory_ids[i]);
  }
  const std::string more =
      r.stale_memory_ids.size() > 10 ? fmt::format(", and {} more", r.stale_memory_ids.size() - 10) : std::string();
  return fmt::format(
      "{} of {} memories of project {} cite a commit or path that no longer resolves: {} of {} commit(s) and {} of {} "
      "path(s){}. Memory ids: {}{}. {}",
      r.stale_memory_ids.size(), r.memories_read, project, r.commits_missing, r.commits_cited, r.paths_stale,
      r.paths_cited, unreadable, ids, more, closing);
}

}  // namespace velto::citations
