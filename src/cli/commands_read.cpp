// The commands that read memories: search, recent, timeline and context. Notices on standard
// error explain an empty or partial answer and say what to do next; they never change the report.

#include "cli/commands_read.hpp"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <string>

#include "cli/resolve.hpp"
#include "memory/listings.hpp"
#include "memory/timeline.hpp"
#include "platform/log.hpp"
#include "recall/recall.hpp"
#include "search/notices.hpp"
#include "search/search.hpp"
#include "semantic/semantic.hpp"
#include "settings/settings.hpp"
#include "store/records.hpp"
#include "util/text.hpp"

namespace velto::cli {

namespace {

// Must equal the type that session summaries carry in the store; otherwise run_recent would count
// none of them and its notice would never appear.
constexpr std::string_view kSessionSummaryType = "session_summary";

nlohmann::ordered_json observations_json(const std::vector<store::Observation>& rows) {
  // Started as an explicit array because a default JSON value is null: with no rows the command
  // prints an empty list.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& row : rows) list.push_back(store::observation_json(row));
  return list;
}

// The wording also covers results that matched only some words, so it can stand alone when an
// answer mixes semantic and partial hits.
constexpr std::string_view kSemanticNotice =
    "No memory matched every word. A result marked semantic was found by meaning rather than by your words and may "
    "contain none of them; any other matched only some of them. Check each one against the question before relying "
    "on it.";
constexpr std::string_view kPartialNotice =
    "No memory matched every word, so these matched some of them \xE2\x80\x94 check each one against the question "
    "before relying on it. Fewer, more distinctive words usually match exactly.";
// For an answer cut below the store's maximum, where a higher limit can still bring more.
constexpr std::string_view kMoreMatchedNotice =
    "More matched than were returned. Ask again with a higher limit for the rest, or narrow the query - by type or "
    "project - to see the ones that matter first.";
// Used when the search found nothing and, if the project was detected, the repeat across all
// projects found nothing either.
constexpr std::string_view kNoMatchNotice =
    "No memory matched those words. Full-text search matches words, not meanings: try identifiers, paths, numbers or "
    "error strings, which carry across languages unchanged, or the same idea in the language the memories are "
    "written in - the session context says which. mem_context lists recent work without needing a query.";

// Suggests only narrowing, since a higher limit cannot get past the store's own maximum.
std::string at_maximum_notice(std::uint64_t maximum) {
  return "This is the most a single search returns (" + std::to_string(maximum) +
         "), not everything that matched. Narrow the query, or filter by type or project, to see the rest.";
}

// The search row: the memory's members, then rank (null when not finite), then the two flags
// only when they are set.
nlohmann::ordered_json search_row(const search::SearchHit& hit) {
  nlohmann::ordered_json row = store::observation_json(hit.observation);
  // JSON has no form for infinity or NaN, so such a rank is written as null and the key is always
  // present.
  row["rank"] = std::isfinite(hit.rank) ? nlohmann::ordered_json(hit.rank) : nlohmann::ordered_json(nullptr);
  // A missing flag means false; neither key is ever written as false.
  if (hit.partial) row["partial"] = true;
  if (hit.semantic) row["semantic"] = true;
  return row;
}

// Picks at most one notice, by precedence: corrected terms, semantic hits, partial hits, then
// truncation. An answer that is both partial and truncated is therefore described only as partial.
std::optional<std::string> hits_notice(const store::Store& store, const search::SearchOutcome& outcome) {
  if (!outcome.corrections.empty()) return corrected_terms_hint(outcome.corrections);
  auto any = [&](bool search::SearchHit::*flag) {
    return std::any_of(outcome.hits.begin(), outcome.hits.end(), [&](const auto& hit) { return hit.*flag; });
  };
  if (any(&search::SearchHit::semantic)) return std::string(kSemanticNotice);
  if (any(&search::SearchHit::partial)) return std::string(kPartialNotice);
  if (outcome.truncated) {
    const std::uint64_t maximum = store.options().max_search_results;
    // With a maximum of 50, a truncated answer of 50 hits gets the at-maximum text, while one of
    // 20 hits is told to ask for a higher limit.
    if (outcome.hits.size() >= maximum) return at_maximum_notice(maximum);
    return std::string(kMoreMatchedNotice);
  }
  return std::nullopt;
}

}  // namespace

// One search supplies the rows. The notice then depends on whether there were hits, whether the
// query held a word at all, and whether other projects would have answered. Whatever is noticed,
// the rows are printed, as an empty list if need be.
CliResult run_search(store::Store& store, const Search& command) {
  auto listing = project_filter_for_listing(command.project, command.all_projects);
  if (!listing) return std::unexpected(std::move(listing.error()));
  const ListingFilter& filter = *listing;
  const settings::Settings settings = store.settings();
  search::SearchOptions options;
  options.limit = command.limit;
  options.type = command.type;
  options.project = filter.project;
  options.scope = command.scope;
  options.match_mode = command.match_mode == MatchMode::Any ? search::MatchMode::Any : search::MatchMode::All;
  // Semantic search is on unless the settings turn it off; an unset value counts as on.
  options.semantic = settings.semantic_search.value_or(true);
  const std::uint64_t limit = search::effective_search_limit(store, command.limit);
  // The query is checked and read into its terms once, for both searches.
  auto query = lift(search::SearchQuery::read(command.query));
  if (!query) return std::unexpected(std::move(query.error()));

  auto outcome = lift(search::search_memories(store, *query, options, limit));
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  std::optional<std::string> line;
  if (!outcome->hits.empty()) {
    line = hits_notice(store, *outcome);
  } else if (query->holds_no_word()) {
    line = search::no_word_notice(command.query);
  } else {
    std::size_t elsewhere = 0;
    // The repeat is made only when the project was detected rather than chosen by the user, who
    // may not know that the search was narrowed.
    if (filter.detected) {
      search::SearchOptions everywhere = options;
      // Only the project is cleared from the copy. Type, scope and match mode stay, so what is
      // counted elsewhere would also be found by the same command with --all-projects.
      everywhere.project.reset();
      auto hits = lift(search::search_hits(store, *query, everywhere, limit));
      if (!hits) return std::unexpected(std::move(hits.error()));
      elsewhere = hits->size();
    }
    if (filter.project && elsewhere > 0) {
      // The limit is passed along because the count was taken under it and may understate what
      // exists.
      line = search::more_results_note(*filter.project, elsewhere, limit, "--all-projects");
    } else {
      line = std::string(kNoMatchNotice);
    }
  }
  if (line) notice("search", *line);

  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const auto& hit : outcome->hits) rows.push_back(search_row(hit));
  // The outcome of printing is held back and returned after the backfill, so a failure to fill
  // vectors is logged without changing the command's result.
  auto printed = print_json_value(rows);
  // The search loaded the model, so the backlog is cheap to shorten now; the answer stands either way.
  if (auto filled = semantic::backfill_vectors_limited(store, 1024); !filled)
    platform::log_event(platform::LogLevel::Debug, "velto::cli", "the CLI could not fill vectors after the search",
                        {{"error", filled.error().message}});
  return printed;
}

CliResult run_timeline(store::Store& store, const Timeline& command) {
  // A count that was not given stays nullopt instead of becoming zero, which leaves the choice to
  // observation_timeline.
  std::optional<std::uint64_t> before, after;
  if (command.before) before = *command.before;
  if (command.after) after = *command.after;
  auto timeline = lift(memory::observation_timeline(store, command.id, before, after));
  if (!timeline) return std::unexpected(std::move(timeline.error()));
  return print_json_value(memory::timeline_json(*timeline));
}

CliResult run_context(store::Store& store, const Context& command) {
  // --project wins over the positional.
  std::optional<std::string> project = command.project_flag ? command.project_flag : command.project;
  auto listing = project_filter_for_listing(std::move(project), command.all_projects);
  if (!listing) return std::unexpected(std::move(listing.error()));
  const ListingFilter& filter = *listing;
  const auto& database = store.options().database_path;
  // A limit on the command line replaces the one derived for this database, even when it is 0. The
  // byte budget has no option here, so a high limit still has to fit within it.
  const std::uint64_t limit = command.limit ? *command.limit : recall::context_memory_limit(database);
  const std::size_t budget = recall::context_byte_budget(database);
  auto recalled = lift(recall::recall_context(store, filter.project, util::view_of(command.scope), limit, budget));
  if (!recalled) return std::unexpected(std::move(recalled.error()));
  // Blank text brings a notice on standard error, but the report is printed all the same, with
  // "context" holding that text.
  if (util::is_blank(recalled->text)) print_detected_project_notice(store, filter);
  nlohmann::ordered_json report = nlohmann::ordered_json::object();
  report["context"] = recalled->text;
  return print_json_value(report);
}

CliResult run_recent(store::Store& store, const Recent& command) {
  auto listing = project_filter_for_listing(command.project, command.all_projects);
  if (!listing) return std::unexpected(std::move(listing.error()));
  const ListingFilter& filter = *listing;
  auto rows = lift(memory::recent_observations(store, filter.project, command.limit, command.summaries));
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty()) {
    print_detected_project_notice(store, filter);
  } else if (!command.summaries) {
    // Counted among the same newest rows, so the notice speaks of what the limit cut.
    auto with_summaries = memory::recent_observations(store, filter.project, command.limit, true);
    // A failure of this second query only drops the notice; the rows already read are still
    // printed.
    if (with_summaries) {
      std::size_t left_out = 0;
      // The comparison yields a bool, which adds 1 for each summary and 0 for anything else.
      for (const auto& row : *with_summaries) left_out += row.type == kSessionSummaryType;
      if (left_out > 0)
        notice("recent",
               std::to_string(left_out) + " session summaries left out \xE2\x80\x94 pass --summaries to see them.");
    }
  }
  return print_json_value(observations_json(*rows));
}

}  // namespace velto::cli
