/*
 * Stores captures as single JSON files whose names begin with their queuing time, and lists, ages
 * and trims them by those names. append_to_spool makes the directories, prunes old entries, writes
 * the capture under a temporary name, renames it into view and then cuts the spool to its limit.
 * Listing sorts by name, which is what puts the oldest first for the trimming and for a replay.
 * parse_spool_entry reads back what spool_entry_text wrote, so the members of the two must stay in
 * step. Threads share only the sequence counter.
 */
#include "hooks/spool.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>

#include "platform/clock.hpp"
#include "platform/fs.hpp"
#include "platform/private_files.hpp"
#include "platform/process_id.hpp"
#include "rules/normalize.hpp"
#include "util/escape.hpp"
#include "util/json_reader.hpp"
#include "util/rfc3339.hpp"
#include "util/utf8.hpp"

namespace velto::hooks {
namespace fs = std::filesystem;

namespace {

// Separates captures of one process, across its threads and across directories.
std::atomic<std::uint64_t> g_spool_sequence{0};

bool ends_with(std::string_view text, std::string_view suffix) {
  // The size check comes first because the subtraction would wrap for a text shorter than the
  // suffix.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Clamps instead of overflowing, which is undefined for signed integers. Only a negative b can
// push the result past the maximum; otherwise an overflow went below the minimum.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) {
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

std::optional<std::int64_t> modified_unix_ms(const fs::path& file) {
  std::error_code ec;
  const auto mtime = fs::last_write_time(file, ec);
  if (ec) return std::nullopt;
  // The file clock may count from another epoch, so the time is converted before it is read as
  // Unix milliseconds. A time before 1970 counts as unknown.
  const auto sys = std::chrono::file_clock::to_sys(mtime);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(sys.time_since_epoch()).count();
  if (ms < 0) return std::nullopt;
  return static_cast<std::int64_t>(ms);
}

// data_dir/hooks/spool, each level the hooks add readable by the owner only: spool files
// hold sub-agent output.
std::expected<void, std::error_code> make_spool_dir(const fs::path& data_dir) {
  // Captures hold what agents saw: a data directory first made here is as private as the store's.
  if (auto made = platform::create_private_directory(data_dir); !made) return std::unexpected(made.error().code);
  // Each level is made by its own call, parent first, so that the private mode applies to every
  // one and not just to the last.
  if (auto made = platform::create_private_directory(data_dir / "hooks"); !made)
    return std::unexpected(made.error().code);
  if (auto made = platform::create_private_directory(spool_dir(data_dir)); !made)
    return std::unexpected(made.error().code);
  return {};
}

}  // namespace

fs::path spool_dir(const fs::path& data_dir) { return data_dir / "hooks" / "spool"; }

fs::path data_dir_of_database(const fs::path& database_path) {
  const fs::path parent = database_path.parent_path();
  // "velto.db" has an empty parent and "/" has no relative part, so both give "."; "/var/velto.db"
  // gives "/var".
  if (parent.empty() || !database_path.has_relative_path()) return ".";
  return parent;
}

// The zero padding makes sorting by text the same as sorting by number while the widths hold. Time
// 1700000000000, process 42 and sequence 7 give "1700000000000-0000000042-000007.json".
std::string spool_file_name(std::int64_t unix_ms, std::uint32_t pid, std::uint64_t sequence) {
  return fmt::format("{:013}-{:010}-{:06}.json", unix_ms, pid, sequence);
}

std::optional<std::int64_t> spool_file_time(const fs::path& file) {
  if (!file.has_filename()) return std::nullopt;
  const std::string name = file.filename().string();
  if (!util::is_valid_utf8(name)) return std::nullopt;
  std::string_view head = std::string_view(name).substr(0, name.find('-'));
  // from_chars takes no leading plus, so one is dropped first. A leading "-" leaves the head
  // empty, which is refused below.
  if (!head.empty() && head.front() == '+') head.remove_prefix(1);
  if (head.empty() || !std::all_of(head.begin(), head.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(head.data(), head.data() + head.size(), value);
  // Digits that do not fit 64 bits end here as no time, not as a clamped value.
  if (ec != std::errc{} || end != head.data() + head.size()) return std::nullopt;
  return value;
}

std::string spool_entry_text(std::string_view event, std::string_view at, const SpoolCapture& capture,
                             std::string_view directory) {
  // The ordered object writes members in the order they are assigned, so moving a line here
  // changes the text.
  nlohmann::ordered_json entry = nlohmann::ordered_json::object();
  entry["event"] = event;
  entry["at"] = at;
  entry["session_id"] = capture.session_id;
  entry["project"] = capture.project;
  entry["directory"] = directory;
  entry["content"] = capture.content;
  entry["source"] = capture.source;
  // A capture is never lost to a stray invalid byte from an agent: it is written as U+FFFD.
  return entry.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::expected<std::vector<fs::path>, std::error_code> list_spool_files(const fs::path& dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return files;
    return std::unexpected(ec);
  }
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(ec);
    const std::string name = it->path().filename().string();
    // Matching the end of the name leaves out temporary files (".tmp") and claimed ones, which end
    // in a process id.
    if (util::is_valid_utf8(name) && ends_with(name, ".json")) files.push_back(it->path());
  }
  // An iterator that fails to advance becomes the end iterator, so the loop stops without reaching
  // its own check. Without this one a partial listing would pass for a full one.
  if (ec) return std::unexpected(ec);
  std::sort(files.begin(), files.end());
  return files;
}

std::string unreadable_spool_warning(const fs::path& dir, const std::error_code& error) {
  return fmt::format("the capture spool {} could not be read, so nothing was replayed from it: {}",
                     util::lossy_utf8(dir.string()), error.message());
}

void prune_old_hook_files(const fs::path& dir, std::int64_t now_ms) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    const fs::path& path = it->path();
    std::optional<std::int64_t> at = spool_file_time(path);
    // The time in the name goes first because the drain resets the modification time of a file it
    // claims; the age of a capture must not start over with that.
    if (!at) at = modified_unix_ms(path);
    if (!at) continue;
    // An entry exactly seven days old stays and one a millisecond older goes; a time in the future
    // gives a negative age and stays. fs::remove takes only empty directories, so a "rejected"
    // directory with files in it survives.
    if (saturating_sub(now_ms, *at) > kSpoolMaxAgeMs) {
      std::error_code ignored;
      fs::remove(path, ignored);
    }
  }
}

std::expected<SpoolEntry, std::string> parse_spool_entry(std::string_view text) {
  SpoolEntry entry;
  // The fields are read straight into entry, which is handed out only when the whole read
  // succeeded. Their order here is also the order of the array form.
  const auto read = util::read_record(text, {"struct Entry", util::JsonArrayForm::ExactlyAll},
                                      {
                                          util::required(util::field("event", entry.event)),
                                          util::required(util::field("at", entry.at)),
                                          util::required(util::field("session_id", entry.session_id)),
                                          util::required(util::field("project", entry.project)),
                                          util::required(util::field("directory", entry.directory)),
                                          util::required(util::field("content", entry.content)),
                                          util::required(util::field("source", entry.source)),
                                      });
  if (!read) return std::unexpected(read.error().message());
  return entry;
}

std::expected<void, std::error_code> append_to_spool(const fs::path& data_dir, std::string_view event,
                                                     const SpoolCapture& capture, std::string_view directory) {
  const fs::path dir = spool_dir(data_dir);
  if (auto made = make_spool_dir(data_dir); !made) return made;

  prune_old_hook_files(dir, platform::unix_millis_now());

  // Redaction works on a copy, so the caller's capture keeps its full content while only the
  // redacted text reaches the disk.
  SpoolCapture redacted = capture;
  redacted.content = rules::redact_private(capture.content);
  const std::string text =
      spool_entry_text(event, util::format_rfc3339_utc(platform::wall_clock_now()), redacted, directory);
  // The process id separates two processes in the same millisecond and the sequence separates
  // threads of one. Relaxed order is enough, since the counter only has to give distinct numbers.
  const std::string name = spool_file_name(platform::unix_millis_now(), platform::current_process_id(),
                                           g_spool_sequence.fetch_add(1, std::memory_order_relaxed));
  const fs::path pending = dir / name;
  const fs::path temporary = dir / (name + ".tmp");
  // Replayers list only *.json names, so they never see a half-written capture.
  if (auto written = platform::write_private_file(temporary, text); !written) return written;
  std::error_code ec;
  fs::rename(temporary, pending, ec);
  // A temporary file left behind by a failed rename has its queuing time in its name, so a later
  // prune can age it out.
  if (ec) return std::unexpected(ec);

  // The capture is in; a directory that cannot be listed now is the next replay's to report.
  const auto files = list_spool_files(dir);
  // The list is oldest first, so with 1003 files the entries 0, 1 and 2 go. The comparison also
  // keeps the unsigned subtraction from wrapping.
  if (files && files->size() > kMaxSpoolFiles) {
    for (std::size_t i = 0; i < files->size() - kMaxSpoolFiles; ++i) {
      std::error_code ignored;
      fs::remove((*files)[i], ignored);
    }
  }
  return {};
}

std::expected<SpoolBacklog, std::error_code> spool_backlog(const fs::path& dir) {
  const std::int64_t now_ms = platform::unix_millis_now();
  auto files = list_spool_files(dir);
  if (!files) return std::unexpected(files.error());
  SpoolBacklog backlog;
  backlog.waiting = files->size();
  for (const fs::path& file : *files) {
    const auto at = spool_file_time(file);
    if (!at) continue;
    // A capture queued by a clock ahead of this one counts as age 0. Files without a time in their
    // name are counted as waiting but give no age.
    const std::int64_t age = std::max<std::int64_t>(0, saturating_sub(now_ms, *at));
    if (!backlog.oldest || age > backlog.oldest->count()) backlog.oldest = std::chrono::milliseconds(age);
  }
  return backlog;
}

// Divisions round down, so 3599 gives "59m" and 172799 gives "1d".
std::string format_age(std::uint64_t seconds) {
  if (seconds < 60) return fmt::format("{}s", seconds);
  if (seconds < 3600) return fmt::format("{}m", seconds / 60);
  if (seconds < 86400) return fmt::format("{}h", seconds / 3600);
  return fmt::format("{}d", seconds / 86400);
}

}  // namespace velto::hooks
