#pragma once
// The hook spool: captures a sub-agent produced while the store was busy, one JSON file each
// under hooks/spool beside the database, kept until a later run stores them.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace velto::hooks {

// At most this many pending captures are kept; the oldest go first.
inline constexpr std::size_t kMaxSpoolFiles = 1000;
// Spool files whose queuing time is more than this old are deleted.
inline constexpr std::int64_t kSpoolMaxAgeMs = 604'800'000;

// What one capture holds before the event, the time and the directory are added.
struct SpoolCapture {
  std::string session_id;
  std::string content;
  std::string project;
  std::string source;
};

// One queued capture as a replayer reads it back.
struct SpoolEntry {
  std::string event;
  std::string at;
  std::string session_id;
  std::string project;
  std::string directory;
  std::string content;
  std::string source;
};

struct SpoolBacklog {
  std::uint64_t waiting = 0;
  // Age of the oldest pending file whose name carries its queuing time.
  std::optional<std::chrono::milliseconds> oldest;
};

// data_dir/hooks/spool; not created.
std::filesystem::path spool_dir(const std::filesystem::path& data_dir);

// The data directory of a store: the directory holding its database file, "." when none.
std::filesystem::path data_dir_of_database(const std::filesystem::path& database_path);

// "{ms:013}-{pid:010}-{seq:06}.json"; widths are minimums.
std::string spool_file_name(std::int64_t unix_ms, std::uint32_t pid, std::uint64_t sequence);

// The queuing time in ms carried by the file name (the text before its first "-"), if any.
std::optional<std::int64_t> spool_file_time(const std::filesystem::path& file);

// The compact JSON text of one spool entry, members in their fixed order.
std::string spool_entry_text(std::string_view event, std::string_view at, const SpoolCapture& capture,
                             std::string_view directory);

// Reads a spool file's text: an object with the seven string members (others ignored, a
// repeated one refused) or an array of the seven strings in member order.
std::expected<SpoolEntry, std::string> parse_spool_entry(std::string_view text);

// The pending captures in queuing order. A missing directory is an empty spool.
std::expected<std::vector<std::filesystem::path>, std::error_code> list_spool_files(const std::filesystem::path& dir);

// "the capture spool {dir} could not be read, so nothing was replayed from it: {error}", which the
// command that replays says once, under its own name.
std::string unreadable_spool_warning(const std::filesystem::path& dir, const std::error_code& error);

// Deletes every entry of `dir` queued (or, for foreign names, modified) more than seven
// days before `now_ms`. Anything it cannot read or delete is left alone.
void prune_old_hook_files(const std::filesystem::path& dir, std::int64_t now_ms);

// Queues one capture under data_dir/hooks/spool with its private sections redacted; prunes
// stale files first and keeps the newest 1000 pending. Returns the file-system error when
// the capture could not be written.
std::expected<void, std::error_code> append_to_spool(const std::filesystem::path& data_dir, std::string_view event,
                                                     const SpoolCapture& capture, std::string_view directory);

// How many captures wait in `dir` and how old the oldest is.
std::expected<SpoolBacklog, std::error_code> spool_backlog(const std::filesystem::path& dir);

// 59 -> "59s", 60 -> "1m", 3600 -> "1h", 86400 -> "1d".
std::string format_age(std::uint64_t seconds);

}  // namespace velto::hooks
