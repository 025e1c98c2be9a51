#pragma once
// Which project and session a command works on: named with --project or --session, found from
// the working directory, or every project (--all-projects). Every project text is compared and
// stored in canonical form.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cli/report.hpp"
#include "rules/project_name.hpp"

namespace velto::store {
class Store;
}

namespace velto::cli {

// The session and project a command-line write is filed under.
struct CliWriteSession {
  std::string session_id;
  rules::ProjectName project;
  std::optional<std::string> directory;  // absent when empty
  bool session_given = false;            // it came from --session
};

// The project filter of a listing; `detected` only when it came from the working directory.
struct ListingFilter {
  std::optional<rules::ProjectName> project;
  bool detected = false;
};

inline constexpr std::string_view kEmptyProjectName = "project name cannot be empty";
inline constexpr std::string_view kEmptyDirectory = "directory cannot be empty";
inline constexpr std::string_view kNoCurrentProject = "cannot determine the current project";
inline constexpr std::uint64_t kElsewhereNoticeCap = 100;

// The given project in canonical form, else the working directory's.
std::expected<rules::ProjectName, CliError> resolve_cli_project(const std::optional<std::string>& project);

// Refuses a session id that is empty or only white space (memory::kEmptySessionId).
std::expected<void, CliError> require_session_id(std::string_view id);

// What a write would refuse, run once its session and project are settled and before any
// session row is made for it, so that a refused write leaves no session behind.
using WriteCheck = std::function<std::expected<void, CliError>()>;

// A non-blank --session (checked: open, and of the given project); else the project's session
// active within its window, else its "manual-save-{project}" session, created when missing.
std::expected<CliWriteSession, CliError> resolve_cli_write_session(store::Store& store,
                                                                   const std::optional<std::string>& session,
                                                                   const std::optional<std::string>& project,
                                                                   const WriteCheck& check = {});

// --all-projects, else the given project, else the working directory's when it settles to one
// project, else every project. A given project that is blank is refused (kEmptyProjectName), as a
// write refuses it: an empty listing of no project would read as a real answer.
std::expected<ListingFilter, CliError> project_filter_for_listing(std::optional<std::string> project,
                                                                  bool all_projects);

// After an empty listing of the detected project: one "velto: …" line naming how many memories
// other projects hold. Says nothing when none do or they cannot be counted.
void print_detected_project_notice(store::Store& store, const ListingFilter& filter);

}  // namespace velto::cli
