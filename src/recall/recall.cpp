/*
 * Builds the Markdown text that reminds a new session of earlier ones: recent sessions, prompts,
 * pinned memories and other recent memories. The store reads run first, then blank session
 * summaries are filled from stored summary memories, then caveats between memories are looked up,
 * and last the text is rendered. Rendering is repeated with one item fewer each time until the
 * text fits its byte budget. A failed read ends the recall with its error, except the caveat
 * lookup, which only adds a warning to the text.
 */
#include "recall/recall.hpp"

#include <fmt/format.h>

#include "memory/listings.hpp"
#include "memory/prompts.hpp"
#include "platform/log.hpp"
#include "rules/normalize.hpp"
#include "settings/settings.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace velto::recall {
namespace {

// Limits handed to the one-line previews. The summary limit serves both where a summary is filled
// in from a memory and where it is printed, so a change to it affects both.
constexpr std::size_t kSummaryPreview = 320;
constexpr std::size_t kPromptPreview = 200;
constexpr std::size_t kTitlePreview = 140;

// Any kind other than SupersededBy reads as a conflict. The words go into the text and also into
// the caveat keys built in memory_lines, so rewording them changes those keys.
std::string_view wording(relations::CaveatKind kind) {
  return kind == relations::CaveatKind::SupersededBy ? "superseded by" : "conflicts with";
}

bool has_text(const std::optional<std::string>& s) { return s && !util::is_blank(*s); }

// Joins the words with single spaces, so a line break in a project name cannot split the list item
// it is printed in: "a \n b" becomes "a b".
std::string collapse_spaces(std::string_view text) {
  std::string out;
  for (auto word : util::split_white_space(text)) {
    if (!out.empty()) out += ' ';
    out.append(word);
  }
  return out;
}

// How many of each part the rendering takes; the budget loop lowers them.
struct Selection {
  // Each count is how many items from the front of its list are rendered. None may exceed the size
  // of its list: render indexes by them and subtracts them from the sizes as unsigned numbers.
  std::size_t sessions, prompts, pinned, recent;
};

// The ids and caveat keys are gathered along with the text, and each rendering starts from an
// empty one, so they name only memories that the final text holds.
struct Rendered {
  std::string text;
  std::vector<std::int64_t> shown;
  std::vector<std::string> caveats;
};

void memory_lines(Rendered& r, const store::Observation& o, const CaveatMap& caveats) {
  r.text += fmt::format("- #{} [{}] {}\n", o.id, o.type, rules::one_line_preview(o.title, kTitlePreview));
  r.shown.push_back(o.id);
  auto it = caveats.find(o.sync_id);
  if (it == caveats.end()) return;
  caveat_line(r.text, caveats, o.sync_id);
  // One key for each caveat: memory 12 superseded by memory 7 gives "12>7>superseded by".
  for (const auto& c : it->second) r.caveats.push_back(fmt::format("{}>{}>{}", o.id, c.other_id, wording(c.kind)));
}

Rendered render(const std::vector<memory::SessionSummary>& sessions, const std::vector<store::Prompt>& prompts,
                const std::vector<store::Observation>& pinned, std::uint64_t more_pinned,
                const std::vector<store::Observation>& recent, const CaveatMap& caveats, const ContextOptions& options,
                const Selection& s) {
  Rendered r;
  r.text = "## Memory from Previous Sessions\n\n";
  if (options.caveat_warning) {
    r.text.append(relations::kCaveatFailureWarning);
    r.text += "\n\n";
  }
  if (s.sessions > 0) {
    const std::optional<rules::ProjectName>& requested = options.project;
    r.text += "### Recent Sessions\n";
    for (std::size_t i = 0; i < s.sessions; ++i) {
      const auto& session = sessions[i];
      std::string label;
      // The project is named only where it tells something: on every session when no project was
      // asked for, else only on sessions of another project.
      if (!requested || session.project != *requested) label = "**" + collapse_spaces(session.project) + "** ";
      // The summary is dereferenced unchecked: build_memory_context has already dropped the
      // sessions without one.
      r.text += fmt::format("- {}({}): {}\n", label, short_time(session.started_at),
                            rules::one_line_preview(*session.summary, kSummaryPreview));
    }
    r.text += '\n';
  }
  if (s.prompts > 0) {
    r.text += "### Recent User Prompts\n";
    for (std::size_t i = 0; i < s.prompts; ++i) {
      r.text += fmt::format("- {}: {}\n", short_time(prompts[i].created_at),
                            rules::one_line_preview(prompts[i].content, kPromptPreview));
    }
    r.text += '\n';
  }
  // The section also appears with no pinned memory listed, so that the count of those left out by
  // the query is still told. Pinned memories cut by the budget are counted apart, in the closing
  // notice.
  if (s.pinned > 0 || more_pinned > 0) {
    r.text += "### Pinned\n";
    for (std::size_t i = 0; i < s.pinned; ++i) memory_lines(r, pinned[i], caveats);
    if (more_pinned > 0) {
      r.text += fmt::format("- ({} more pinned, not shown - ask for them with mem_search)\n", more_pinned);
    }
    r.text += '\n';
  }
  if (s.recent > 0) {
    r.text += "### Also remembered \u2014 fetch with mem_get_observation\n";
    for (std::size_t i = 0; i < s.recent; ++i) memory_lines(r, recent[i], caveats);
    r.text += '\n';
  }
  // What the budget took away, by kind: 5 recent memories with 3 selected gives "2 memories". With
  // nothing cut there is no notice.
  std::vector<std::string> parts;
  if (const auto n = recent.size() - s.recent; n > 0) parts.push_back(fmt::format("{} memories", n));
  if (const auto n = pinned.size() - s.pinned; n > 0) parts.push_back(fmt::format("{} pinned", n));
  if (const auto n = prompts.size() - s.prompts; n > 0) parts.push_back(fmt::format("{} prompts", n));
  if (const auto n = sessions.size() - s.sessions; n > 0) parts.push_back(fmt::format("{} sessions", n));
  if (!parts.empty()) {
    r.text += fmt::format("\n- (cut to {} bytes; {} not shown - ask for memories with mem_search)\n",
                          options.byte_budget, fmt::join(parts, ", "));
  }
  return r;
}

// The next item the budget takes away; false when nothing is left to take.
bool leave_one_out(Selection& s) {
  // The order of these branches is the order of worth, least first: prompts, sessions down to one,
  // recent memories, the last session, then pinned ones. With 1 prompt, 2 sessions, 3 recent and 1
  // pinned, seven calls succeed and the eighth returns false.
  if (s.prompts > 0) {
    --s.prompts;
  } else if (s.sessions > 1) {
    --s.sessions;
  } else if (s.recent > 0) {
    --s.recent;
  } else if (s.sessions > 0) {
    --s.sessions;
  } else if (s.pinned > 0) {
    --s.pinned;
  } else {
    return false;
  }
  return true;
}

}  // namespace

// Cuts a time to its minutes: "2024-05-01T10:20:30Z" becomes "2024-05-01T10:20". Text without the
// expected separators comes back whole.
std::string short_time(std::string_view time) {
  const bool looks_like_time =
      time.size() > 15 && time[4] == '-' && time[7] == '-' && time[13] == ':' && (time[10] == 'T' || time[10] == ' ');
  // A cut inside a character would leave text that is not UTF-8.
  if (!looks_like_time || !util::is_char_boundary(time, 16)) return std::string(time);
  return std::string(time.substr(0, 16));
}

// Adds one indented line for each caveat of the memory, and nothing when it has none.
void caveat_line(std::string& out, const CaveatMap& caveats, std::string_view sync_id) {
  auto it = caveats.find(std::string(sync_id));
  if (it == caveats.end()) return;
  for (const auto& c : it->second) {
    out += fmt::format("  ({} #{}: {})\n", wording(c.kind), c.other_id,
                       rules::one_line_preview(c.other_title, kTitlePreview));
  }
}

// Gives a session without a summary a one-line one, taken from the first entry of `summaries` with
// its session id. Sessions that have text keep it, and those with no match stay blank.
void goal_section(std::vector<memory::SessionSummary>& sessions, const std::vector<store::Observation>& summaries) {
  for (auto& session : sessions) {
    if (has_text(session.summary)) continue;
    auto it = std::find_if(summaries.begin(), summaries.end(),
                           [&](const store::Observation& o) { return o.session_id == session.id; });
    if (it == summaries.end()) continue;
    std::string_view content = it->content;
    if (auto goal = content.find("## Goal"); goal != std::string_view::npos) content = content.substr(goal);
    std::optional<std::string_view> chosen;
    // Looks for the first line that is neither blank nor a heading: "## Goal\n\nShip it" gives
    // "Ship it". When the text ends without a line break, `end` becomes its size, so the next
    // start lies past it and the loop stops.
    for (std::size_t start = 0; start <= content.size() && !chosen;) {
      std::size_t end = content.find('\n', start);
      if (end == std::string_view::npos) end = content.size();
      std::string_view line = content.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      const std::string_view trimmed = util::trim(line);
      if (!trimmed.empty() && trimmed.front() != '#') chosen = trimmed;
      start = end + 1;
    }
    // With headings alone there is no chosen line, and the preview is made of the whole memory,
    // including what stood before the goal.
    session.summary = rules::one_line_preview(chosen ? *chosen : util::trim(it->content), kSummaryPreview);
  }
}

// A failure is logged and turned into an empty map with a warning, so the memories are still
// recalled and the reader learns that caveats may be lacking.
CaveatLookup relation_caveats(store::Store& store, std::span<const std::string> sync_ids) {
  auto use = store.use();
  auto found = relations::query_relation_caveats(use.db(), sync_ids);
  if (found) return CaveatLookup{std::move(*found), std::nullopt};
  const std::string error = found.error().message();
  platform::log_event(platform::LogLevel::Warn, kRecallLogTarget, relations::kCaveatFailureEvent, {{"error", error}});
  return CaveatLookup{{}, std::string(relations::kCaveatFailureWarning)};
}

MemoryContext build_memory_context(std::vector<memory::SessionSummary> sessions,
                                   const std::vector<store::Prompt>& prompts,
                                   const std::vector<store::Observation>& pinned, std::uint64_t more_pinned,
                                   const std::vector<store::Observation>& recent, const CaveatMap& caveats,
                                   const ContextOptions& options) {
  std::erase_if(sessions, [](const memory::SessionSummary& s) { return !has_text(s.summary); });
  if (sessions.empty() && prompts.empty() && pinned.empty() && recent.empty()) return {};
  Selection selection{sessions.size(), prompts.size(), pinned.size(), recent.size()};
  Rendered r = render(sessions, prompts, pinned, more_pinned, recent, caveats, options, selection);
  // Everything is rendered again after each removal, because the closing notice and its counts
  // take bytes too. The loop also ends when nothing is left to remove, so a budget smaller than
  // the headings and notice is exceeded.
  while (r.text.size() > options.byte_budget && leave_one_out(selection)) {
    r = render(sessions, prompts, pinned, more_pinned, recent, caveats, options, selection);
  }
  return MemoryContext{std::move(r.text), std::move(r.shown), std::move(r.caveats)};
}

std::expected<MemoryContext, store::StoreError> recall_context(store::Store& store,
                                                               const std::optional<rules::ProjectName>& project,
                                                               std::optional<std::string_view> scope,
                                                               std::uint64_t memory_limit, std::size_t byte_budget) {
  // Held until the function returns, so that all the reads below happen within its lifetime.
  const store::ReadSnapshot snapshot(store);
  // Recall never shows a session's memory count.
  auto sessions = memory::recent_sessions(store, project, kRecallSessions, memory::MemoryCounts::Skipped);
  if (!sessions) return std::unexpected(std::move(sessions.error()));
  auto pinned = memory::pinned_observations(store, project, scope, memory_limit);
  if (!pinned) return std::unexpected(std::move(pinned.error()));
  auto recent = memory::context_observations(store, project, scope, memory_limit);
  if (!recent) return std::unexpected(std::move(recent.error()));
  std::vector<std::string> session_ids;
  for (const auto& s : *sessions) session_ids.push_back(s.id);
  auto summaries = memory::latest_session_summaries(store, session_ids);
  if (!summaries) return std::unexpected(std::move(summaries.error()));
  // Must come before build_memory_context, which drops every session whose summary is still blank.
  goal_section(*sessions, *summaries);
  auto prompts = memory::recent_prompts(store, project, kRecallPrompts);
  if (!prompts) return std::unexpected(std::move(prompts.error()));

  // Covers the full lists, before any cut, so one lookup serves every rendering.
  std::vector<std::string> sync_ids;
  for (const auto& o : pinned->observations) sync_ids.push_back(o.sync_id);
  for (const auto& o : *recent) sync_ids.push_back(o.sync_id);
  auto caveats = relation_caveats(store, sync_ids);

  ContextOptions options;
  options.project = project;
  options.byte_budget = byte_budget;
  options.caveat_warning = caveats.warning.has_value();
  return build_memory_context(std::move(*sessions), *prompts, pinned->observations, pinned->left_out, *recent,
                              caveats.caveats, options);
}

// Keeps only the text and the number of memories it lists; ids and caveat keys are dropped.
std::expected<ContextText, store::StoreError> context_command(store::Store& store,
                                                              const std::optional<rules::ProjectName>& project,
                                                              std::optional<std::string_view> scope,
                                                              std::uint64_t memory_limit, std::size_t byte_budget) {
  auto context = recall_context(store, project, scope, memory_limit, byte_budget);
  if (!context) return std::unexpected(std::move(context.error()));
  return ContextText{std::move(context->text), context->shown.size()};
}

// Loads the settings on each call, as context_memory_limit does; both limits follow from the same
// context_size.
std::size_t context_byte_budget(const std::filesystem::path& database_path) {
  return settings::context_limits(settings::load_settings_for_database(database_path).context_size).recall_bytes;
}

std::uint64_t context_memory_limit(const std::filesystem::path& database_path) {
  return settings::context_limits(settings::load_settings_for_database(database_path).context_size).memories;
}

}  // namespace velto::recall
