/*
 * Tells whether a path under the hooks directory was made by the hooks, going by its place, its
 * name and its text together. is_own_hook_file picks the check by parent directory: nudge files
 * sit at the top, captures and their working names in the spool, set-aside captures one level
 * below. A file in another directory, or one whose name or text does not fit, gets false. The
 * caller reads the file and passes its text in.
 */
#include "hooks/own_files.hpp"

#include <algorithm>
#include <string>

#include "hooks/nudge.hpp"
#include "hooks/spool.hpp"
#include "hooks/spool_replay.hpp"
#include "platform/private_files.hpp"

namespace velto::hooks {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNudgeSuffix = ".nudge";
constexpr std::string_view kSpoolSuffix = ".json";
constexpr std::string_view kPartialSuffix = ".tmp";

bool digits_at_least(std::string_view text, std::size_t count) {
  return text.size() >= count && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// As spool_file_name writes it: "{ms:013}-{pid:010}-{seq:06}.json", the widths minimums.
bool is_spool_name(std::string_view name) {
  if (!name.ends_with(kSpoolSuffix)) return false;
  name.remove_suffix(kSpoolSuffix.size());
  const auto first = name.find('-');
  // A missing first dash is passed on as npos, since npos + 1 would wrap to 0 and search from the
  // start again. In "1700000000000-0000000042-000007.json" the dashes are at 13 and 24, which
  // gives parts of 13, 10 and 6 digits.
  const auto second = name.find('-', first == std::string_view::npos ? first : first + 1);
  if (first == std::string_view::npos || second == std::string_view::npos) return false;
  return digits_at_least(name.substr(0, first), 13) &&
         digits_at_least(name.substr(first + 1, second - first - 1), 10) && digits_at_least(name.substr(second + 1), 6);
}

// As nudge_file_name writes it: letters, digits, "-" and "_", then ".nudge".
bool is_nudge_name(std::string_view name) {
  // A bare ".nudge" is refused here, because all_of below is true for an empty stem.
  if (!name.ends_with(kNudgeSuffix) || name.size() == kNudgeSuffix.size()) return false;
  name.remove_suffix(kNudgeSuffix.size());
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

bool is_capture(std::string_view text) { return parse_spool_entry(text).has_value(); }

// The spool and its rejected captures, as paths under the hooks directory.
fs::path spool_under_hooks() { return spool_dir({}).lexically_relative(hook_files_dir({})); }
fs::path rejected_under_hooks() { return rejected_spool_dir(spool_under_hooks()); }

// A file directly in the spool: a pending capture, one half written, a replayer's lock on one or
// the one it took.
bool is_own_spool_file(std::string_view name, std::string_view text) {
  if (is_spool_name(name)) return is_capture(text);
  if (name.ends_with(kPartialSuffix))
    return is_spool_name(name.substr(0, name.size() - kPartialSuffix.size())) && is_capture(text);
  // A lock carries no capture, so its text must be empty instead of parsing as one.
  if (name.ends_with(kSpoolClaimSuffix))
    return is_spool_name(name.substr(0, name.size() - kSpoolClaimSuffix.size())) && text.empty();
  const auto claimed = name.rfind(kSpoolClaimedInfix);
  if (claimed == std::string_view::npos) return false;
  return is_spool_name(name.substr(0, claimed)) &&
         platform::read_process_id(name.substr(claimed + kSpoolClaimedInfix.size())) && is_capture(text);
}

}  // namespace

bool is_own_hook_file(const fs::path& relative, std::string_view text) {
  const std::string name = relative.filename().string();
  const fs::path parent = relative.parent_path();
  if (parent.empty()) return is_nudge_name(name) && reads_as_session_state(text);
  if (parent == spool_under_hooks()) return is_own_spool_file(name, text);
  // A rejected capture is moved under its pending name, so temporary, lock and claimed names are
  // not accepted here.
  if (parent == rejected_under_hooks()) return is_spool_name(name) && is_capture(text);
  return false;
}

bool is_own_hook_directory(const fs::path& relative) {
  return relative == spool_under_hooks() || relative == rejected_under_hooks();
}

}  // namespace velto::hooks
