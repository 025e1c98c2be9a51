#pragma once
// What the hook runs of one session have already told its agent, so a later run does not say
// it again: one small JSON file per session in "hooks" beside the database.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velto::hooks {

// Each list keeps at most this many entries, the newest.
inline constexpr std::size_t kMaxNudgeEntries = 1200;
// Longer session ids get a shortened name with a hash, so the file name stays writable.
inline constexpr std::size_t kNudgeNameMaxChars = 200;
inline constexpr std::size_t kNudgeNameKeptChars = 180;

struct SessionState {
  // "%Y-%m-%d %H:%M:%S" UTC of the last save reminder.
  std::optional<std::string> last_nudge;
  std::vector<std::int64_t> shown;
  std::vector<std::string> caveats;
  bool headed = false;

  bool empty() const { return !last_nudge && shown.empty() && caveats.empty() && !headed; }
  bool operator==(const SessionState&) const = default;
};

// data_dir/hooks
std::filesystem::path hook_files_dir(const std::filesystem::path& data_dir);

// Every character but A-Z, a-z, 0-9 and "-" becomes one "_", then ".nudge"; an id over 200
// characters keeps its first 180 mapped characters, "-" and 16 hex digits of its SHA-256.
std::string nudge_file_name(std::string_view session_id);

// The state file of the session; none when the database path has no parent directory.
std::optional<std::filesystem::path> nudge_state_path(const std::filesystem::path& database_path,
                                                      std::string_view session_id);

// Compact JSON, members left out when empty; the empty state is "{}".
std::string session_state_text(const SessionState& state);

// Whether `text` is what write_session_state writes, or the older form: the bare time of the last
// reminder.
bool reads_as_session_state(std::string_view text);

// Never fails: a missing or unreadable file is the empty state, and content that is not a
// valid state is taken as the bare time of the last reminder (the older form).
SessionState read_session_state(const std::optional<std::filesystem::path>& path);

// Replaces the file whole (the "hooks" directory created 0700, the file 0600). With no path
// nothing is written. The error is the text the run warns with.
std::expected<void, std::string> write_session_state(const SessionState& state,
                                                     const std::optional<std::filesystem::path>& path);

// Moves the file's modification time to now when it already holds exactly what writing
// `state` would put there, which spares the disk syncs of a rewrite; false otherwise, when the
// state has to be written.
bool touch_written_session_state(const std::filesystem::path& path, const SessionState& state);

// Appends what the list lacks, in order, then keeps the newest 1200.
void add_shown_ids(std::vector<std::int64_t>& shown, std::span<const std::int64_t> ids);
void add_caveat_keys(std::vector<std::string>& caveats, std::span<const std::string> keys);

// Deletes the ".nudge" files of `hooks_dir` last modified more than 7 days before `now`.
void purge_stale_nudge_files(const std::filesystem::path& hooks_dir, std::chrono::system_clock::time_point now);

}  // namespace velto::hooks
