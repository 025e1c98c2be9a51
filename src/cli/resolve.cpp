#include "cli/resolve.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "memory/normalize.hpp"
#include "platform/fs.hpp"
#include "project/detection.hpp"
#include "store/store.hpp"
#include "util/text.hpp"

namespace velto::cli {

namespace {

std::string detection_reason(const project::ProjectDetection& detection) {
  return detection.error_hint ? *detection.error_hint : std::string(kNoCurrentProject);
}

}  // namespace

std::expected<std::string, CliError> resolve_cli_project(const std::optional<std::string>& project) {
  if (project) {
    std::string name = memory::normalize_project_name(*project);
    if (name.empty()) return std::unexpected(CliError(std::string(kEmptyProjectName)));
    return name;
  }
  const project::ProjectDetection detection = project::current_project();
  std::string name = memory::normalize_project_name(detection.project);
  if (name.empty()) return std::unexpected(CliError(detection_reason(detection) + "; pass --project PROJECT"));
  return name;
}

ListingFilter project_filter_for_listing(std::optional<std::string> project, bool all_projects) {
  if (all_projects) return {};
  if (project) return {std::move(project), false};
  const project::ProjectDetection detection = project::current_project();
  if (detection.error_hint || detection.project.empty()) return {};
  return {detection.project, true};
}

std::string more_results_note(std::string_view project, std::uint64_t count, std::uint64_t cap,
                              std::string_view option) {
  const std::string shown = count < cap ? std::to_string(count) : fmt::format("{} or more", cap);
  return fmt::format(
      "Nothing in {}, which is the project this directory belongs to, but {} elsewhere - pass {} to search the "
      "whole store.",
      project, shown, option);
}

}  // namespace velto::cli
