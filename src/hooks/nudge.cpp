/*
 * Keeps a small record per session of what its hook runs have already shown, and stores it as a
 * JSON file named after the session id. A run reads the state, adds ids and caveat keys to it, and
 * then either refreshes the file's time or replaces the file. Both of those go through
 * session_state_text, so equal states give equal bytes. The modification time is what the purge
 * goes by, which is why an unchanged state still needs its file touched.
 */
#include "hooks/nudge.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "platform/fs.hpp"
#include "platform/private_files.hpp"
#include "platform/small_file.hpp"
#include "util/json_reader.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace velto::hooks {

namespace fs = std::filesystem;

namespace {

// 7 days of 86,400 seconds.
constexpr std::chrono::seconds kStaleNudgeAge{604800};

std::string sha256_hex_prefix(std::string_view text, std::size_t digits) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  // A digest byte gives two digits, so 16 digits use the first 8 bytes; the resize after the loop
  // drops the extra digit when an odd number is asked for.
  for (unsigned int i = 0; i < length && hex.size() < digits; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0x0F];
  }
  hex.resize(std::min(hex.size(), digits));
  return hex;
}

bool keeps_itself(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// Keeps first-seen order and also skips repeats within `values`. A value already present is not
// moved to the end, so its age counts from when it was first added.
template <class T>
void add_new(std::vector<T>& list, std::span<const T> values) {
  for (const T& value : values) {
    if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
  }
  // Drops from the front, the oldest entries: 1195 held and 10 new make 1205, and the first 5 go.
  if (list.size() > kMaxNudgeEntries) list.erase(list.begin(), list.end() - kMaxNudgeEntries);
}

// Members missing from the text keep their defaults, which is how the omissions of
// session_state_text read back. One bad member rejects the whole text, not just that member.
std::optional<SessionState> parse_state(std::string_view text) {
  SessionState state;
  auto read_ids = [&state](util::JsonCursor& in, std::string_view name) -> std::expected<void, util::JsonError> {
    if (auto entered = in.enter_array("a sequence", name); !entered) return std::unexpected(entered.error());
    while (in.next_element()) {
      auto id = in.read_int64(name);
      if (!id) return std::unexpected(id.error());
      state.shown.push_back(*id);
    }
    return {};
  };
  const auto read = util::read_record(text, {"struct SessionState", util::JsonArrayForm::Refused},
                                      {
                                          util::field("last_nudge", state.last_nudge),
                                          util::field("shown", util::JsonFieldReader(read_ids)),
                                          util::field("caveats", state.caveats),
                                          util::field("headed", state.headed),
                                      });
  if (!read) return std::nullopt;
  return state;
}

}  // namespace

fs::path hook_files_dir(const fs::path& data_dir) { return data_dir / "hooks"; }

std::string nudge_file_name(std::string_view session_id) {
  std::string mapped;
  std::size_t chars = 0;
  for (std::size_t pos = 0; pos < session_id.size();) {
    // Steps by code point and advances `pos`, so a character of several bytes gives a single "_":
    // "a/é" becomes "a__.nudge".
    const char32_t c = util::next_code_point(session_id, pos);
    mapped += keeps_itself(c) ? static_cast<char>(c) : '_';
    ++chars;
  }
  if (chars > kNudgeNameMaxChars) {
    // The mapped text is plain ASCII, so cutting bytes cuts characters. 180 + 1 + 16 + 6 for
    // ".nudge" makes 203. The hash covers the unmapped id, which keeps long ids with the same
    // beginning apart.
    mapped.resize(kNudgeNameKeptChars);
    mapped += '-';
    mapped += sha256_hex_prefix(session_id, 16);
  }
  return mapped + ".nudge";
}

std::optional<fs::path> nudge_state_path(const fs::path& database_path, std::string_view session_id) {
  const fs::path parent = platform::parent_dir(database_path);
  if (parent.empty()) return std::nullopt;
  return hook_files_dir(parent) / nudge_file_name(session_id);
}

std::string session_state_text(const SessionState& state) {
  // The ordered object writes members in the order they are added here;
  // touch_written_session_state compares bytes and depends on that.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (state.last_nudge) out["last_nudge"] = util::json_string_value(*state.last_nudge);
  if (!state.shown.empty()) out["shown"] = state.shown;
  if (!state.caveats.empty()) {
    nlohmann::ordered_json keys = nlohmann::ordered_json::array();
    for (const auto& key : state.caveats) keys.push_back(util::json_string_value(key));
    out["caveats"] = std::move(keys);
  }
  if (state.headed) out["headed"] = true;
  return util::json_text(out);
}

bool reads_as_session_state(std::string_view text) {
  if (!util::is_valid_utf8(text)) return false;
  if (parse_state(text)) return true;
  // "%Y-%m-%d %H:%M:%S", as older builds wrote the time alone.
  constexpr std::string_view kShape = "dddd-dd-dd dd:dd:dd";
  const std::string_view trimmed = util::trim(text);
  if (trimmed.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = trimmed[i] >= '0' && trimmed[i] <= '9';
    // Checks the shape alone, not the calendar: "2024-99-99 99:99:99" passes, while a "/" in place
    // of "-" does not.
    if (kShape[i] == 'd' ? !digit : trimmed[i] != kShape[i]) return false;
  }
  return true;
}

SessionState read_session_state(const std::optional<fs::path>& path) {
  if (!path) return {};
  auto read = platform::read_small_file(*path, platform::kAnySize);
  if (!read) return {};
  const std::string text = std::move(*read);
  if (!util::is_valid_utf8(text)) return {};
  if (auto state = parse_state(text)) return std::move(*state);
  SessionState older;
  const std::string_view trimmed = util::trim(text);
  // Looser than reads_as_session_state: whatever non-blank text is not a state is taken as the
  // time, without a look at its shape.
  if (!trimmed.empty()) older.last_nudge = std::string(trimmed);
  return older;
}

std::expected<void, std::string> write_session_state(const SessionState& state, const std::optional<fs::path>& path) {
  if (!path) return {};
  // The directory has to exist before the atomic write can put a file in it.
  if (auto made = platform::create_private_directory(path->parent_path()); !made) {
    return std::unexpected(made.error().code.message());
  }
  auto written =
      platform::write_file_atomically(*path, session_state_text(state), platform::FilePermissions::OwnerOnly);
  if (!written) return std::unexpected(written.error().message);
  return {};
}

bool touch_written_session_state(const fs::path& path, const SessionState& state) {
  std::error_code ec;
  // symlink_status does not follow links, so a link in place of the file returns false and leads
  // to a normal write.
  if (!fs::is_regular_file(fs::symlink_status(path, ec))) return false;
  const std::string text = session_state_text(state);
  // One byte more than expected is allowed, so a longer file cannot pass as equal by being cut to
  // the right length.
  auto held = platform::read_small_file(path, text.size() + 1);
  if (!held || *held != text) return false;
  fs::last_write_time(path, fs::file_time_type::clock::now(), ec);
  return !ec;
}

void add_shown_ids(std::vector<std::int64_t>& shown, std::span<const std::int64_t> ids) { add_new(shown, ids); }

void add_caveat_keys(std::vector<std::string>& caveats, std::span<const std::string> keys) { add_new(caveats, keys); }

void purge_stale_nudge_files(const fs::path& hooks_dir, std::chrono::system_clock::time_point now) {
  std::error_code ec;
  fs::directory_iterator it(hooks_dir, ec);
  if (ec) return;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    const fs::path& path = it->path();
    if (path.extension() != ".nudge") continue;
    // Kept apart from `ec`, so one file whose time cannot be read is passed over, while a failure
    // of the listing itself ends the purge.
    std::error_code time_error;
    const auto modified = fs::last_write_time(path, time_error);
    if (time_error) continue;
    const auto at = std::chrono::file_clock::to_sys(modified);
    // Strictly greater: a file exactly 7 days old stays.
    if (now - at > kStaleNudgeAge) {
      std::error_code ignored;
      fs::remove(path, ignored);
    }
  }
}

}  // namespace velto::hooks
