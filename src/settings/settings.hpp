#pragma once
// The user's answers in settings.json beside the store: read leniently for everyday use,
// strictly before every change, and rewritten atomically keeping the members we don't know.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/language.hpp"

namespace velto::settings {

// How much the persona says.
enum class Voice : std::uint8_t { All, Reminders, Quiet };

// How many memories a session opens with; absent counts as Full.
enum class ContextSize : std::uint8_t { Slim, Full, Deep };

struct ContextLimits {
  std::size_t memories;
  std::size_t recall_bytes;
};

// The effective settings, in the order they are written. Absent means the key's default.
struct Settings {
  Voice voice = Voice::Reminders;
  // The language memories are written in, exactly as the user gave it; never parsed for that use.
  std::optional<std::string> language;
  // The screen language.
  std::optional<Language> interface;
  // The persona's language.
  std::optional<Language> voice_language;
  std::optional<ContextSize> context_size;
  // Only an explicit false switches semantic search off.
  std::optional<bool> semantic_search;

  bool operator==(const Settings&) const = default;
};

// The six keys as they stand in a parsed file object: each points at the member's value, or is
// null when the member is missing or holds JSON null. Views into the object they were read from.
struct RawSettings {
  const nlohmann::ordered_json* voice = nullptr;
  const nlohmann::ordered_json* language = nullptr;
  const nlohmann::ordered_json* interface = nullptr;
  const nlohmann::ordered_json* voice_language = nullptr;
  const nlohmann::ordered_json* context_size = nullptr;
  const nlohmann::ordered_json* semantic_search = nullptr;
};

// A refused read or write: the outer message, then the causes beneath it, outermost first.
struct SettingsError {
  std::string message;
  std::vector<std::string> causes;
};

inline constexpr std::string_view kSettingsFileName = "settings.json";

std::string_view voice_name(Voice voice);
std::string_view context_size_name(ContextSize size);
// The memories and recall byte budget of a size; absent takes Full's numbers.
ContextLimits context_limits(std::optional<ContextSize> size);

// Trims White_Space, lower-cases A to Z only, then matches "all", "reminders", "quiet".
std::optional<Voice> parse_voice(std::string_view text);
// Trims White_Space, full Unicode lower-casing, then matches "slim", "full", "deep".
std::optional<ContextSize> parse_context_size(std::string_view text);

// One member's value; none when it is not a JSON string or its text is not accepted.
std::optional<Voice> deserialize_voice_setting(const nlohmann::ordered_json& value);
std::optional<Language> deserialize_language_setting(const nlohmann::ordered_json& value);
std::optional<ContextSize> deserialize_context_size_setting(const nlohmann::ordered_json& value);

// The six keys of a parsed object (which must be a JSON object).
RawSettings raw_settings(const nlohmann::ordered_json& object);
// Each key on its own: a value that cannot be read gives that key's default.
Settings convert_raw_settings(const RawSettings& raw);

// The settings in `dir`/settings.json. Never fails: an unreadable file, one that is not a JSON
// object, or one in which a known key occurs twice gives the defaults for every key.
Settings load_settings(const std::filesystem::path& dir);
// load_settings on the database's directory; the defaults when the path has no parent.
Settings load_settings_for_database(const std::filesystem::path& database_path);

// The settings, or why a change must not run over the file: "read {path}" with the cause, or
// "{path} was left as it is: {reason}. Fix it, or delete it to start over.". A missing, empty or
// blank file gives the defaults.
std::expected<Settings, SettingsError> read_settings_strict(const std::filesystem::path& dir);

// Rewrites the file: the known keys first, then every other member the old file held, in its
// order. The old file stays whole when the write fails.
std::expected<void, SettingsError> save_settings(const std::filesystem::path& dir, const Settings& settings);

// Whether `text` reads as a settings file velto wrote: a JSON object whose every member is one of
// the settings. Uninstall removes only such a file, so a settings.json of the user's own stays.
bool reads_as_settings_file(std::string_view text);

// The problems the health check reports (empty when the file is missing or sound), or the read
// failure's text when the file exists but cannot be read.
std::expected<std::vector<std::string>, SettingsError> check_settings_file(const std::filesystem::path& dir);

// "{key} is {compact value}" for each known key whose value cannot be read, in the fixed key order.
std::vector<std::string> invalid_settings_keys(const nlohmann::ordered_json& object);

// The known keys as a JSON object: voice always, every other key only when set.
nlohmann::ordered_json serialize_settings(const Settings& settings);

// The screen language: interface, else the detected system language, else English.
Language screen_language(const Settings& settings, const std::optional<std::string>& detected);
Language screen_language(const Settings& settings);
// The persona language: voice_language, else interface, else the detected language, else English.
Language persona_language(const Settings& settings, const std::optional<std::string>& detected);
Language persona_language(const Settings& settings);

}  // namespace velto::settings
