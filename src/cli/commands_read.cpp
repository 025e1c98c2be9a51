// The commands that read memories: search, recent, timeline and context. Notices on standard
// error explain an empty or partial answer and say what to do next; they never change the report.

#include <string>

#include <nlohmann/json.hpp>

#include "cli/resolve.hpp"
#include "cli/run.hpp"
#include "memory/listings.hpp"
#include "store/records.hpp"

namespace velto::cli {

namespace {

constexpr std::string_view kSessionSummaryType = "session_summary";

nlohmann::ordered_json observations_json(const std::vector<store::Observation>& rows) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& row : rows) list.push_back(store::observation_json(row));
  return list;
}

std::optional<std::string_view> view(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

}  // namespace

CliResult run_recent(store::Store& store, const Recent& command) {
  const ListingFilter filter = project_filter_for_listing(command.project, command.all_projects);
  auto rows = lift(memory::recent_observations(store, view(filter.project), command.limit, command.summaries));
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty()) {
    print_detected_project_notice(store, filter);
  } else if (!command.summaries) {
    // Counted among the same newest rows, so the notice speaks of what the limit cut.
    auto with_summaries = memory::recent_observations(store, view(filter.project), command.limit, true);
    if (with_summaries) {
      std::size_t left_out = 0;
      for (const auto& row : *with_summaries) left_out += row.type == kSessionSummaryType;
      if (left_out > 0)
        notice("recent", std::to_string(left_out) +
                             " session summaries left out \xE2\x80\x94 pass --summaries to see them.");
    }
  }
  return print_json_value(observations_json(*rows));
}

}  // namespace velto::cli
