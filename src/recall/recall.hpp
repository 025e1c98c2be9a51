#pragma once
// The remembered context a session opens with: the project's recent sessions, the user's recent
// prompts, the pinned and the most recent other memories with what the relation graph says
// about them, as Markdown cut to a byte budget.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "memory/sessions.hpp"
#include "relations/caveats.hpp"
#include "rules/project_name.hpp"
#include "store/error.hpp"
#include "store/records.hpp"
#include "store/store.hpp"

namespace velto::recall {

inline constexpr std::string_view kRecallLogTarget = "velto::recall";
inline constexpr std::uint64_t kRecallSessions = 5;
inline constexpr std::uint64_t kRecallPrompts = 10;

struct MemoryContext {
  // Empty when there is nothing to show.
  std::string text;
  // The memories the text lists: pinned ones first, then the recent ones, in the order shown.
  std::vector<std::int64_t> shown;
  // One key per caveat printed under them, in order: "12>15>superseded by".
  std::vector<std::string> caveats;
};

// Caveats by memory sync id.
using CaveatMap = std::map<std::string, std::vector<relations::RelationCaveat>>;

struct ContextOptions {
  std::optional<rules::ProjectName> project;
  std::size_t byte_budget = 4000;
  // The relation graph could not be read: say so under the heading.
  bool caveat_warning = false;
};

std::expected<MemoryContext, store::StoreError> recall_context(store::Store& store,
                                                               const std::optional<rules::ProjectName>& project,
                                                               std::optional<std::string_view> scope,
                                                               std::uint64_t memory_limit, std::size_t byte_budget);

// Renders within the budget, leaving out prompts first, then sessions down to one, then recent
// memories, then the last session, then pinned memories. When even the smallest rendering is
// over the budget, that rendering is returned. Never fails.
MemoryContext build_memory_context(std::vector<memory::SessionSummary> sessions,
                                   const std::vector<store::Prompt>& prompts,
                                   const std::vector<store::Observation>& pinned, std::uint64_t more_pinned,
                                   const std::vector<store::Observation>& recent, const CaveatMap& caveats,
                                   const ContextOptions& options);

// Gives each session without a summary the goal line of its latest summary memory.
void goal_section(std::vector<memory::SessionSummary>& sessions, const std::vector<store::Observation>& summaries);

struct CaveatLookup {
  CaveatMap caveats;
  // Set when the relation graph could not be read; the map is then empty.
  std::optional<std::string> warning;
};
// Never fails: a failed read is logged and answered with the warning text.
CaveatLookup relation_caveats(store::Store& store, std::span<const std::string> sync_ids);

// Appends "  (superseded by #15: Title)" lines, one per caveat of the memory.
void caveat_line(std::string& out, const CaveatMap& caveats, std::string_view sync_id);

struct ContextText {
  std::string text;
  std::size_t memories = 0;
};
std::expected<ContextText, store::StoreError> context_command(store::Store& store,
                                                              const std::optional<rules::ProjectName>& project,
                                                              std::optional<std::string_view> scope,
                                                              std::uint64_t memory_limit, std::size_t byte_budget);

// The recall budget and memory limit of the context size in settings.json beside the database.
std::size_t context_byte_budget(const std::filesystem::path& database_path);
std::uint64_t context_memory_limit(const std::filesystem::path& database_path);

// A stored time shown without its seconds when it has the date-and-time shape and the cut falls
// on a character boundary; otherwise as stored.
std::string short_time(std::string_view time);

}  // namespace velto::recall
