#pragma once
// User prompts: saving with a short repeat window, reading, deleting with a tombstone,
// the paged browse list, the recent list and the lookups that link a new memory to the
// prompt behind it.
//
// Operations taking a Store run their own write transaction (or a plain read); the ones
// taking a Db run inside the caller's open write transaction and never commit.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rules/project_name.hpp"
#include "store/error.hpp"
#include "store/records.hpp"
#include "store/sqlite.hpp"

namespace velto::store {
class Store;
}

namespace velto::memory {

inline constexpr std::string_view kEmptyPromptMessage = "content is required: a prompt with no words records nothing";
inline constexpr std::int64_t kPromptRepeatWindowSeconds = 2;
inline constexpr std::int64_t kPromptLinkWindowMinutes = 30;
inline constexpr std::uint64_t kRecentPromptsDefault = 10;
// Prompts the agent harness writes itself; never listed among the recent prompts.
inline constexpr std::array<std::string_view, 3> kSkippedPromptPrefixes = {"<task-notification>",
                                                                           "<cross-session-message", "<agent-message"};

struct PromptPage {
  std::vector<store::Prompt> prompts;
  std::int64_t total = 0;
};

// Keeps an import or a pulled change from bringing the prompt back. A prompt without a
// sync id leaves none: one empty key would stand for every unidentified prompt.
std::expected<void, store::StoreError> write_prompt_tombstone(store::Db& db, const store::Prompt& prompt,
                                                              std::string_view deleted_at);

// Removes the prompts of a session or of a project (exact name) for good, each journaled
// as a deletion and tombstoned at `deleted_at`. Returns the number of rows removed.
std::expected<std::uint64_t, store::StoreError> delete_session_prompts(store::Db& db, std::string_view session_id,
                                                                       std::string_view deleted_at);
std::expected<std::uint64_t, store::StoreError> delete_project_prompts(store::Db& db, std::string_view project,
                                                                       std::string_view deleted_at);

// Stores the prompt (redacted, cut to the store's limit, project canonical or ''), or
// returns the identical prompt the session saved within the last two seconds unchanged.
std::expected<store::Prompt, store::StoreError> save_prompt(store::Store& store, std::string_view session_id,
                                                            std::string_view content,
                                                            const std::optional<rules::ProjectName>& project);

// save_prompt, with the prompt's length once redacted, before the cut to the store's limit.
struct SavedPrompt {
  store::Prompt prompt;
  std::uint64_t redacted_bytes = 0;
};
std::expected<SavedPrompt, store::StoreError> save_prompt_sized(store::Store& store, std::string_view session_id,
                                                                std::string_view content,
                                                                const std::optional<rules::ProjectName>& project);

std::expected<store::Prompt, store::StoreError> get_prompt(store::Store& store, std::int64_t id);

// Hard delete with a tombstone and a journaled deletion.
std::expected<void, store::StoreError> delete_prompt(store::Store& store, std::int64_t id);

// A page of prompts, best match first for a search text, else newest first.
std::expected<PromptPage, store::StoreError> browse_prompts(store::Store& store, std::string_view search,
                                                            std::span<const std::string> projects, std::uint64_t offset,
                                                            std::uint64_t page_size);

// Newest first, each text once (compared by its command key), harness messages skipped.
std::expected<std::vector<store::Prompt>, store::StoreError> recent_prompts(
    store::Store& store, const std::optional<rules::ProjectName>& project, std::optional<std::uint64_t> limit);

// The sync id of the session's newest prompt that has one.
std::expected<std::optional<std::string>, store::StoreError> latest_session_prompt_sync_id(store::Store& store,
                                                                                           std::string_view session_id);
// The sync id of the project's newest prompt of the last `window_minutes` (at least 1).
std::expected<std::optional<std::string>, store::StoreError> latest_project_prompt_sync_id(
    store::Store& store, const rules::ProjectName& project, std::int64_t window_minutes);
// The session's latest prompt, else (unless the session was named explicitly) the project's
// latest within the window; the two lookups above in one read. Lookup failures count as no prompt.
std::optional<std::string> latest_prompt_sync_id(store::Store& store, std::string_view session_id,
                                                 const rules::ProjectName& project, bool session_explicit,
                                                 std::int64_t window_minutes = kPromptLinkWindowMinutes);

}  // namespace velto::memory
