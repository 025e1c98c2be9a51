#pragma once
// Putting captures into the spool from a hook payload, and replaying the spool into the store:
// after some hook events, when `mcp` starts and in `doctor --repair`.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "hooks/input.hpp"
#include "hooks/spool.hpp"
#include "store/store.hpp"

namespace velto::hooks {

struct SpoolDrainReport {
  std::uint64_t claimed = 0;
  std::uint64_t released_busy = 0;
  std::uint64_t captured = 0;
  // Taken, then set aside in spool/rejected unstored: unreadable, unparsable or refused.
  std::uint64_t discarded = 0;
  std::uint64_t remaining = 0;
  // Claimed files of replayers that died, put back to pending before the drain.
  std::uint64_t recovered = 0;
  // unreadable_spool_warning, once however often the directory failed to list.
  std::optional<std::string> unreadable;

  bool operator==(const SpoolDrainReport&) const = default;
};

// Beside a pending capture while one replayer renames it: "<name>.claim", an empty lock file.
inline constexpr std::string_view kSpoolClaimSuffix = ".claim";
// A capture a replayer took: "<name>.claimed-<pid>".
inline constexpr std::string_view kSpoolClaimedInfix = ".claimed-";

// A claimed file of a replayer that is gone, or claimed longer ago than this, is put back.
inline constexpr std::chrono::minutes kAbandonedClaimAge{10};
// A lock is held only for one rename; one older than this was left by a dead replayer.
inline constexpr std::chrono::seconds kStaleLockAge{60};

// spool/rejected: discarded captures, kept for the same seven days as the spool.
std::filesystem::path rejected_spool_dir(const std::filesystem::path& spool);

// The capture of a payload for a resolved session and project: the last assistant message
// when not blank, else stdout (untrimmed); the source is the agent type, else the source,
// trimmed, else "subagent-stop".
SpoolCapture make_spool_entry(const HookInput& input, std::string session_id, std::string project);

// The capture of a payload on its own (project detected from its directory), with the
// directory as text; none when the payload has no learnings text.
std::optional<std::pair<SpoolCapture, std::string>> spool_entry_from_input(const HookInput& input);

// Puts back to pending what dead replayers left claimed and removes stale locks.
std::uint64_t recover_abandoned_claims(const std::filesystem::path& spool, std::chrono::system_clock::time_point now);

// Replays the spool beside the store's database, oldest first, until it is empty, the store
// is busy (the file goes back and the drain stops) or `deadline` passes (checked before each
// claim). Each file is stored by one replayer only; replaying one twice adds nothing.
SpoolDrainReport drain_hook_spool(store::Store& store, store::Clock::time_point deadline);

}  // namespace velto::hooks
