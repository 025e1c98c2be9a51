/*
 * Reads, checks and writes the settings.json of a data directory, and picks the screen and persona
 * languages. Text goes through read_utf8_file and parse_settings_text, and raw_settings and
 * convert_raw_settings then turn the members into typed values. The public readers share these
 * steps but differ over trouble: load_settings falls back to the defaults, read_settings_strict
 * returns an error, and check_settings_file lists what it finds. Saving goes the other way and
 * carries over members of the old file that are not among the known keys.
 */
#include "settings/settings.hpp"

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

#include "platform/fs.hpp"
#include "platform/place.hpp"
#include "platform/small_file.hpp"
#include "util/json_reader.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace velto::settings {
namespace {

using nlohmann::ordered_json;

constexpr std::string_view kVoiceKey = "voice";
constexpr std::string_view kLanguageKey = "language";
constexpr std::string_view kInterfaceKey = "interface";
constexpr std::string_view kVoiceLanguageKey = "voice_language";
constexpr std::string_view kContextSizeKey = "context_size";
constexpr std::string_view kSemanticSearchKey = "semantic_search";

// Membership here decides how a member is treated: a save rewrites known keys from Settings and
// carries the others over, and the checks report the others as not being settings. A new key must
// be added here as well as to raw_settings, convert_raw_settings, invalid_settings_keys and
// serialize_settings.
constexpr std::string_view kKnownKeys[] = {kVoiceKey,         kLanguageKey,    kInterfaceKey,
                                           kVoiceLanguageKey, kContextSizeKey, kSemanticSearchKey};

bool is_known_key(std::string_view key) {
  for (std::string_view known : kKnownKeys)
    if (known == key) return true;
  return false;
}

std::filesystem::path settings_path(const std::filesystem::path& dir) { return dir / kSettingsFileName; }

// Reading the file: absent is its own outcome, since the readers treat it as the defaults.
struct ReadFailure {
  // When true, text stays empty: absence is not an error to show. Otherwise text holds the reason.
  bool missing = false;
  std::string text;
};

// Read through the descriptor its owner and modes were looked at on: a file another user could
// have written, or another user's link, is not read.
std::expected<std::string, ReadFailure> read_utf8_file(const std::filesystem::path& path) {
  auto read = platform::read_config_file(path, platform::ConfigOwner::ThisUserOrDirectory, platform::kAnySize);
  if (!read) {
    // The ownership refusal is looked at first, so a refused file is reported with its own message
    // and is never taken for a missing one, which would read as the defaults.
    if (read.error().untrusted) return std::unexpected(ReadFailure{false, read.error().untrusted->message()});
    // As a path through a file rather than a directory names nothing either.
    if (read.error().failure.not_found || read.error().failure.error == ENOTDIR)
      return std::unexpected(ReadFailure{true, {}});
    return std::unexpected(ReadFailure{false, std::move(read.error().failure.reason)});
  }
  std::string text = std::move(*read);
  if (!util::is_valid_utf8(text)) return std::unexpected(ReadFailure{false, "the file is not valid UTF-8"});
  return text;
}

struct ParsedFile {
  // False means the text parsed as some other JSON value, such as a list. Callers tell this apart
  // from a syntax error, which comes back as the unexpected string.
  bool is_object = false;
  // The top-level members, each once, in the order of their first occurrence; a repeated
  // member holds its last value.
  ordered_json members = ordered_json::object();
  // Known keys that occur more than once at the top level, each named once.
  std::vector<std::string> repeated_keys;
};

// Skipped still records the names of other members, with null as their value, so callers can
// report them. Kept is needed where the values are written back or must themselves be readable.
enum class OtherMembers { Skipped, Kept };

// One JSON value with nothing but white space around it, through the program's strict reader:
// a byte-order mark is refused, errors name line and column, and a value built in memory has
// bounded depth (a rewrite must not recurse without end). The members beyond the six keys are
// read only when they are to be kept; the everyday reader passes over them whatever they hold.
std::expected<ParsedFile, std::string> parse_settings_text(std::string_view text, OtherMembers others) {
  auto cursor = util::JsonCursor::parse(text);
  if (!cursor) return std::unexpected(cursor.error().message());
  ParsedFile parsed;
  if (cursor->peek() != util::JsonKind::Object) return parsed;
  parsed.is_object = true;
  if (auto entered = cursor->enter_object("a settings object"); !entered)
    return std::unexpected(entered.error().message());
  while (const auto key = cursor->next_key()) {
    const std::string name(*key);
    const bool known = is_known_key(name);
    ordered_json value;  // null stands for a member passed over
    if (known || others == OtherMembers::Kept) {
      auto read = cursor->read_value();
      if (!read) return std::unexpected(read.error().message());
      value = std::move(*read);
    } else {
      cursor->skip();
    }
    // This test must come before the assignment below, which would make every known key look
    // repeated. A "voice" that occurs three times is added to repeated_keys once, at its second
    // occurrence.
    if (known && parsed.members.contains(name) &&
        std::find(parsed.repeated_keys.begin(), parsed.repeated_keys.end(), name) == parsed.repeated_keys.end())
      parsed.repeated_keys.push_back(name);
    // Assigning to an existing name replaces the value and leaves its place in the order
    // unchanged.
    parsed.members[name] = std::move(value);
  }
  return parsed;
}

// nlohmann's messages begin with "[json.exception.type_error.316] "; the rest says what failed.
std::string reader_message(const std::exception& e) {
  std::string_view text = e.what();
  if (text.starts_with("[json.exception.")) {
    // The prefix is cut only when its closing "] " is found; otherwise the message is kept whole.
    const auto end = text.find("] ");
    if (end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

// An explicit null counts as absent, so "voice": null is neither an answer nor an invalid one. The
// pointer refers into the object and is good only while that object lives unchanged.
const ordered_json* member(const ordered_json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

}  // namespace

std::string_view voice_name(Voice voice) {
  switch (voice) {
    case Voice::All:
      return "all";
    case Voice::Reminders:
      return "reminders";
    case Voice::Quiet:
      return "quiet";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "reminders";
}

std::string_view context_size_name(ContextSize size) {
  switch (size) {
    case ContextSize::Slim:
      return "slim";
    case ContextSize::Full:
      return "full";
    case ContextSize::Deep:
      return "deep";
  }
  return "full";
}

ContextLimits context_limits(std::optional<ContextSize> size) {
  // No chosen size means Full, so an unset context_size and an explicit "full" give the same
  // limits.
  switch (size.value_or(ContextSize::Full)) {
    case ContextSize::Slim:
      return {20, 3000};
    case ContextSize::Full:
      return {30, 4000};
    case ContextSize::Deep:
      return {80, 49000};
  }
  return {30, 4000};
}

std::optional<Voice> parse_voice(std::string_view text) {
  const std::string word = util::to_lower_ascii(util::trim(text));
  // Comparing with voice_name keeps reading and writing on one spelling: " Quiet " is trimmed and
  // lower-cased to "quiet" and matches.
  for (Voice v : {Voice::All, Voice::Reminders, Voice::Quiet})
    if (word == voice_name(v)) return v;
  return std::nullopt;
}

std::optional<ContextSize> parse_context_size(std::string_view text) {
  const std::string word = util::to_lower(util::trim(text));
  for (ContextSize s : {ContextSize::Slim, ContextSize::Full, ContextSize::Deep})
    if (word == context_size_name(s)) return s;
  return std::nullopt;
}

std::optional<Voice> deserialize_voice_setting(const ordered_json& value) {
  // get_ref throws on a value of another type, so the kind is tested first and a number or a list
  // simply reads as none.
  if (!value.is_string()) return std::nullopt;
  return parse_voice(value.get_ref<const std::string&>());
}

std::optional<Language> deserialize_language_setting(const ordered_json& value) {
  if (!value.is_string()) return std::nullopt;
  return parse_language(value.get_ref<const std::string&>());
}

std::optional<ContextSize> deserialize_context_size_setting(const ordered_json& value) {
  if (!value.is_string()) return std::nullopt;
  return parse_context_size(value.get_ref<const std::string&>());
}

RawSettings raw_settings(const ordered_json& object) {
  // The fields borrow from the object, null where a key is absent or null. The object must outlive
  // the result, which is why callers convert it while their parsed document is still in scope.
  return RawSettings{.voice = member(object, kVoiceKey),
                     .language = member(object, kLanguageKey),
                     .interface = member(object, kInterfaceKey),
                     .voice_language = member(object, kVoiceLanguageKey),
                     .context_size = member(object, kContextSizeKey),
                     .semantic_search = member(object, kSemanticSearchKey)};
}

// Each answer stands by itself: one that cannot be read leaves its field at the default and does
// not disturb the others. With "voice": 3 and "context_size": "deep", the voice stays at its
// default and the size becomes Deep.
Settings convert_raw_settings(const RawSettings& raw) {
  Settings s;
  if (raw.voice)
    if (auto v = deserialize_voice_setting(*raw.voice)) s.voice = *v;
  // Kept as the text the user wrote, without parse_language, so a language outside the fixed table
  // survives loading and saving.
  if (raw.language && raw.language->is_string()) s.language = raw.language->get<std::string>();
  if (raw.interface) s.interface = deserialize_language_setting(*raw.interface);
  if (raw.voice_language) s.voice_language = deserialize_language_setting(*raw.voice_language);
  if (raw.context_size) s.context_size = deserialize_context_size_setting(*raw.context_size);
  if (raw.semantic_search && raw.semantic_search->is_boolean()) s.semantic_search = raw.semantic_search->get<bool>();
  return s;
}

Settings load_settings(const std::filesystem::path& dir) {
  const auto text = read_utf8_file(settings_path(dir));
  if (!text) return {};
  const auto parsed = parse_settings_text(*text, OtherMembers::Skipped);
  // A repeated known key puts the whole file aside, even if its values agree. Errors are dropped
  // here; check_settings_file is the function that tells the user about them.
  if (!parsed || !parsed->is_object || !parsed->repeated_keys.empty()) return {};
  return convert_raw_settings(raw_settings(parsed->members));
}

Settings load_settings_for_database(const std::filesystem::path& database_path) {
  const auto dir = platform::parent_dir(database_path);
  // Joining an empty directory with the file name would give a relative path, and so read a
  // settings.json from whatever the current directory happens to be.
  if (dir.empty()) return {};
  return load_settings(dir);
}

std::expected<Settings, SettingsError> read_settings_strict(const std::filesystem::path& dir) {
  const auto path = settings_path(dir);
  const auto text = read_utf8_file(path);
  if (!text) {
    // Having no file, or one with only white space, is a valid start with the defaults. Other
    // failures are returned, so a caller can stop before acting on answers it could not read.
    if (text.error().missing) return Settings{};
    return std::unexpected(SettingsError{"read " + platform::path_text(path), {text.error().text}});
  }
  if (util::trim(*text).empty()) return Settings{};
  const auto refuse = [&](const std::string& reason) {
    return std::unexpected(SettingsError{
        platform::path_text(path) + " was left as it is: " + reason + ". Fix it, or delete it to start over.", {}});
  };
  // With Kept the values of unknown members are read too, so one that cannot be read makes the
  // file refused here, while load_settings passes over it.
  const auto parsed = parse_settings_text(*text, OtherMembers::Kept);
  if (!parsed) return refuse("it is not valid JSON (" + parsed.error() + ")");
  if (!parsed->is_object) return refuse("it is not a JSON object");
  // Checked before converting, because convert_raw_settings drops unreadable answers without a
  // word.
  const auto entries = invalid_settings_keys(parsed->members);
  if (!entries.empty()) return refuse("these answers cannot be read: " + joined(entries, ", "));
  return convert_raw_settings(raw_settings(parsed->members));
}

std::vector<std::string> invalid_settings_keys(const ordered_json& object) {
  std::vector<std::string> entries;
  // Absent and null members give no entry, as member returns no pointer for them. The tests reuse
  // the deserialize functions, so what is reported here is what convert_raw_settings would ignore.
  const auto check = [&](std::string_view key, auto readable) {
    const ordered_json* value = member(object, key);
    if (value && !readable(*value)) entries.push_back(std::string(key) + " is " + util::json_text(*value));
  };
  check(kVoiceKey, [](const ordered_json& v) { return deserialize_voice_setting(v).has_value(); });
  check(kInterfaceKey, [](const ordered_json& v) { return deserialize_language_setting(v).has_value(); });
  check(kVoiceLanguageKey, [](const ordered_json& v) { return deserialize_language_setting(v).has_value(); });
  check(kContextSizeKey, [](const ordered_json& v) { return deserialize_context_size_setting(v).has_value(); });
  check(kSemanticSearchKey, [](const ordered_json& v) { return v.is_boolean(); });
  // Any string passes, as the language is free text; only the kind of value can be wrong.
  check(kLanguageKey, [](const ordered_json& v) { return v.is_string(); });
  return entries;
}

// The voice is written every time and the other keys only when they hold a value, so an unset
// choice stays unset on the next load instead of being fixed at today's default. Languages are
// written by native name, which parse_language reads back: "Deutsch" is lower-cased and found
// among the aliases.
ordered_json serialize_settings(const Settings& settings) {
  ordered_json object = ordered_json::object();
  object[kVoiceKey] = voice_name(settings.voice);
  if (settings.language) object[kLanguageKey] = *settings.language;
  if (settings.interface) object[kInterfaceKey] = language_native_name(*settings.interface);
  if (settings.voice_language) object[kVoiceLanguageKey] = language_native_name(*settings.voice_language);
  if (settings.context_size) object[kContextSizeKey] = context_size_name(*settings.context_size);
  if (settings.semantic_search) object[kSemanticSearchKey] = *settings.semantic_search;
  return object;
}

std::expected<void, SettingsError> save_settings(const std::filesystem::path& dir, const Settings& settings) {
  const auto path = settings_path(dir);
  std::string bytes;
  try {
    ordered_json object = serialize_settings(settings);
    // Known keys come first, from the settings given; the old file adds only names that are not
    // known, so an answer that was cleared does not come back from disk. An old file that cannot
    // be read or is not an object adds nothing.
    if (const auto text = read_utf8_file(path))
      if (auto parsed = parse_settings_text(*text, OtherMembers::Kept); parsed && parsed->is_object)
        for (auto& [name, value] : parsed->members.items())
          if (!is_known_key(name)) object[name] = std::move(value);
    // dump refuses text that is not UTF-8 rather than writing a file no reader accepts.
    bytes = object.dump(2);
    bytes.push_back('\n');
  } catch (const ordered_json::exception& e) {
    return std::unexpected(SettingsError{"serialize settings", {reader_message(e)}});
  }
  // The data directory belongs to the store; a settings write never brings one into being, nor
  // goes into one another user owns or may write.
  std::error_code ec;
  // The error-code form does not throw, so a directory that cannot be examined is handled as one
  // that does not exist.
  if (!std::filesystem::is_directory(dir, ec))
    return std::unexpected(SettingsError{"write " + platform::path_text(path),
                                         {std::make_error_code(std::errc::no_such_file_or_directory).message()}});
  if (auto own = platform::require_own_directory(dir); !own)
    return std::unexpected(SettingsError{"write " + platform::path_text(path), {own.error().message}});
  // The bytes are complete before this call, so a failure to serialize has already returned and
  // left the old file untouched.
  if (auto written = platform::write_file_atomically(path, bytes); !written)
    return std::unexpected(SettingsError{"write " + platform::path_text(path), {written.error().message}});
  return {};
}

// Judges shape only: the text must be an object whose names are all known keys. Unreadable values
// and repeated keys still pass, and so does an empty object.
bool reads_as_settings_file(std::string_view text) {
  // This text comes straight from the caller, without the UTF-8 check that read_utf8_file makes
  // for the other paths.
  if (!util::is_valid_utf8(text)) return false;
  auto parsed = parse_settings_text(text, OtherMembers::Skipped);
  if (!parsed || !parsed->is_object) return false;
  for (const auto& [name, value] : parsed->members.items())
    if (!is_known_key(name)) return false;
  return true;
}

std::expected<std::vector<std::string>, SettingsError> check_settings_file(const std::filesystem::path& dir) {
  const auto text = read_utf8_file(settings_path(dir));
  if (!text) {
    // A missing file has no problems to list. One that exists but cannot be read is an error,
    // because nothing can be said about its content.
    if (text.error().missing) return std::vector<std::string>{};
    return std::unexpected(SettingsError{text.error().text, {}});
  }
  const auto parsed = parse_settings_text(*text, OtherMembers::Skipped);
  if (!parsed) return std::vector<std::string>{"the file is not JSON"};
  if (!parsed->is_object) return std::vector<std::string>{"the file is not a JSON object"};
  auto problems = invalid_settings_keys(parsed->members);
  // The everyday reader sets the whole file aside over a repeated key, so say so.
  for (const auto& key : parsed->repeated_keys)
    problems.push_back(key + " occurs more than once, so every answer in the file is read past");
  // Skipped members are still present by name, so unknown ones can be listed without reading their
  // values.
  for (const auto& [name, value] : parsed->members.items())
    if (!is_known_key(name)) problems.push_back(name + " is not a setting");
  return problems;
}

// The chosen interface language wins, then the detected one if parse_language knows it, then
// English. A detected "Klingon" with no interface set therefore gives English.
Language screen_language(const Settings& settings, const std::optional<std::string>& detected) {
  if (settings.interface) return *settings.interface;
  if (detected)
    if (auto language = parse_language(*detected)) return *language;
  return Language::En;
}

Language screen_language(const Settings& settings) {
  // Returning early avoids looking at the environment and the operating system when the answer is
  // already chosen.
  if (settings.interface) return *settings.interface;
  return screen_language(settings, detect_system_language());
}

// Without a voice language of its own the persona follows the screens: with interface set to
// French and voice_language unset, both are French.
Language persona_language(const Settings& settings, const std::optional<std::string>& detected) {
  if (settings.voice_language) return *settings.voice_language;
  return screen_language(settings, detected);
}

Language persona_language(const Settings& settings) {
  if (settings.voice_language) return *settings.voice_language;
  return screen_language(settings);
}

}  // namespace velto::settings
