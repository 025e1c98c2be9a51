/*
 * Settles which project, session and directory a command works on, from its options, the working
 * directory and the store. A project given by name wins over detection and is refused when it
 * normalizes to nothing, rather than falling back. Writes either validate the session they were
 * given or obtain one for the project, with the caller's check run last before that result is
 * settled. Listings are more lenient: where a write would fail for want of a project, they drop
 * the filter and cover every project.
 */
#include "cli/resolve.hpp"

#include <filesystem>

#include "memory/listings.hpp"
#include "memory/sessions.hpp"
#include "platform/fs.hpp"
#include "project/detection.hpp"
#include "rules/normalize.hpp"
#include "search/notices.hpp"
#include "store/lookups.hpp"
#include "store/store.hpp"
#include "util/expected.hpp"
#include "util/text.hpp"

namespace velto::cli {

namespace {

std::string detection_reason(const project::ProjectDetection& detection) {
  return detection.error_hint ? *detection.error_hint : std::string(kNoCurrentProject);
}

}  // namespace

std::expected<rules::ProjectName, CliError> resolve_cli_project(const std::optional<std::string>& project) {
  if (project) {
    auto name = rules::ProjectName::normalize(*project);
    if (name.empty()) return std::unexpected(CliError(std::string(kEmptyProjectName)));
    return name;
  }
  const project::ProjectDetection detection = project::current_project();
  auto name = detection.project;
  if (name.empty()) return std::unexpected(CliError(detection_reason(detection) + "; pass --project PROJECT"));
  return name;
}

std::expected<void, CliError> require_session_id(std::string_view id) {
  if (util::is_blank(id)) return std::unexpected(CliError(std::string(memory::kEmptySessionId)));
  return {};
}

std::expected<CliWriteSession, CliError> resolve_cli_write_session(store::Store& store,
                                                                   const std::optional<std::string>& session,
                                                                   const std::optional<std::string>& project,
                                                                   const WriteCheck& check) {
  // A blank --session counts as not given and falls through to the project's session, unlike a
  // blank --project, which is an error.
  if (session && !util::is_blank(*session)) {
    const std::string& id = *session;
    // The lambda ends the store use as soon as the row is loaded, so it is not still held when the
    // caller's check runs below.
    auto loaded = [&] {
      auto use = store.use();
      return store::get_session(use.db(), id);
    }();
    if (!loaded) return std::unexpected(CliError::from_store(std::move(loaded.error())));
    // An ended session is refused before any project comparison.
    if (loaded->ended_at)
      return std::unexpected(CliError("session " + id + " has ended; omit --session or start a new one"));
    // Both sides are normalized before comparing, so a mere difference of spelling that
    // normalization removes does not refuse the session.
    auto session_project = rules::ProjectName::normalize(loaded->project);
    if (project) {
      const auto given = rules::ProjectName::normalize(*project);
      if (given.empty()) return std::unexpected(CliError(std::string(kEmptyProjectName)));
      if (given != session_project)
        return std::unexpected(
            CliError("session " + id + " belongs to project " + session_project.str() + ", not " + given.str()));
    }
    if (check) VELTO_CHECK(check());
    std::optional<std::string> directory;
    if (!loaded->directory.empty()) directory = loaded->directory;
    return CliWriteSession{id, std::move(session_project), std::move(directory), true};
  }

  // Detected even when --project is given, since the directory filed with the session comes from
  // it.
  const project::ProjectDetection detection = project::current_project();
  rules::ProjectName name;
  if (project) {
    name = rules::ProjectName::normalize(*project);
    if (name.empty()) return std::unexpected(CliError(std::string(kEmptyProjectName)));
  } else {
    name = detection.project;
    if (name.empty())
      return std::unexpected(CliError(detection_reason(detection) + "; pass --project PROJECT or --session SESSION"));
  }
  // The directory of the detection even when --project names another project.
  std::string directory = detection.path;
  // The `error_code` overload does not throw; if the working directory cannot be read, the
  // directory stays empty and is returned as absent.
  if (directory.empty()) {
    std::error_code ec;
    const std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (!ec) directory = platform::path_text(cwd);
  }

  if (check) VELTO_CHECK(check());
  auto session_id = memory::write_session_for(store, name, directory);
  if (!session_id) return std::unexpected(CliError::from_store(std::move(session_id.error())));
  std::optional<std::string> kept_directory;
  if (!directory.empty()) kept_directory = std::move(directory);
  return CliWriteSession{std::move(*session_id), std::move(name), std::move(kept_directory), false};
}

std::expected<ListingFilter, CliError> project_filter_for_listing(std::optional<std::string> project,
                                                                  bool all_projects) {
  // Decided before the project is looked at, so --all-projects beside a blank --project is not
  // refused.
  if (all_projects) return ListingFilter{};
  if (project) {
    auto name = rules::ProjectName::normalize(*project);
    if (name.empty()) return std::unexpected(CliError(std::string(kEmptyProjectName)));
    return ListingFilter{std::move(name), false};
  }
  const project::ProjectDetection detection = project::current_project();
  // An error hint alone is enough to drop the filter, even if a project name came with it; the
  // write paths above look only at whether the name is empty.
  if (detection.error_hint || detection.project.empty()) return ListingFilter{};
  return ListingFilter{detection.project, true};
}

void print_detected_project_notice(store::Store& store, const ListingFilter& filter) {
  if (!filter.detected || !filter.project) return;
  auto count = memory::count_memories_elsewhere(store, *filter.project, kElsewhereNoticeCap);
  // A failed count is silent because the notice is only an extra. Past this test the count is
  // positive, so the cast to unsigned cannot wrap.
  if (!count || *count <= 0) return;
  notice("", search::more_results_note(*filter.project, static_cast<std::uint64_t>(*count), kElsewhereNoticeCap,
                                       "--all-projects"));
}

}  // namespace velto::cli
