#include "settings/settings.hpp"

#include <atomic>
#include <cerrno>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>
#include <unistd.h>

#include "settings/text.hpp"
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

constexpr std::string_view kKnownKeys[] = {kVoiceKey,         kLanguageKey,   kInterfaceKey,
                                           kVoiceLanguageKey, kContextSizeKey, kSemanticSearchKey};

bool is_known_key(std::string_view key) {
  for (std::string_view known : kKnownKeys)
    if (known == key) return true;
  return false;
}

std::filesystem::path settings_path(const std::filesystem::path& dir) { return dir / kSettingsFileName; }

// Reading the file: absent is its own outcome, since the readers treat it as the defaults.
struct ReadFailure {
  bool missing = false;
  std::string text;
};

std::expected<std::string, ReadFailure> read_utf8_file(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (status.type() == std::filesystem::file_type::not_found) return std::unexpected(ReadFailure{true, {}});
  if (ec) return std::unexpected(ReadFailure{false, ec.message()});
  if (status.type() == std::filesystem::file_type::directory)
    return std::unexpected(ReadFailure{false, std::make_error_code(std::errc::is_a_directory).message()});
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int err = errno != 0 ? errno : EIO;
    if (err == ENOENT) return std::unexpected(ReadFailure{true, {}});
    return std::unexpected(ReadFailure{false, std::error_code(err, std::generic_category()).message()});
  }
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return std::unexpected(ReadFailure{false, std::make_error_code(std::errc::io_error).message()});
  std::string text = std::move(buffer).str();
  if (!util::is_valid_utf8(text)) return std::unexpected(ReadFailure{false, "the file is not valid UTF-8"});
  return text;
}

// Records the members of the top-level object, so a known key given twice can be told apart
// from one given once; the DOM parser would silently keep the last value.
class TopLevelKeys : public nlohmann::json_sax<ordered_json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    ++depth_;
    return true;
  }
  bool key(string_t& name) override {
    if (depth_ == 1) {
      for (const auto& seen : seen_)
        if (seen == name && is_known_key(name)) {
          bool listed = false;
          for (const auto& r : repeated_) listed = listed || r == name;
          if (!listed) repeated_.push_back(name);
        }
      seen_.push_back(name);
    }
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  std::vector<std::string> repeated_;

 private:
  int depth_ = 0;
  std::vector<std::string> seen_;
};

struct ParsedFile {
  ordered_json value;
  // Known keys that occur more than once at the top level, each named once.
  std::vector<std::string> repeated_keys;
};

// nlohmann's messages begin with "[json.exception.parse_error.101] "; the rest names the line and column.
std::string reader_message(const std::exception& e) {
  std::string_view text = e.what();
  if (text.starts_with("[json.exception.")) {
    const auto end = text.find("] ");
    if (end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

// One JSON value with nothing but white space around it. A byte-order mark is refused: the
// file format has none, and nlohmann would skip it silently.
std::expected<ParsedFile, std::string> parse_settings_text(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF"))
    return std::unexpected(std::string("parse error at line 1, column 1: a byte-order mark is not allowed"));
  ParsedFile parsed;
  try {
    parsed.value = ordered_json::parse(text);
  } catch (const ordered_json::exception& e) {
    return std::unexpected(reader_message(e));
  }
  if (parsed.value.is_object()) {
    TopLevelKeys keys;
    ordered_json::sax_parse(text, &keys);
    parsed.repeated_keys = std::move(keys.repeated_);
  }
  return parsed;
}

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

// Replaces `target` so a concurrent reader sees the old or the new content, never a mix: the
// bytes go to a fresh temporary file beside it (created exclusively), which is moved over it.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& target, std::string_view bytes) {
  namespace fs = std::filesystem;
  if (!target.has_filename()) return std::unexpected("path has no file name: " + target.string());
  if (!target.has_parent_path()) return std::unexpected("path has no parent directory: " + target.string());
  fs::path real = target;
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(target, ec))) {
    real = fs::canonical(target, ec);
    if (ec)
      return std::unexpected(target.string() + " is a symbolic link that cannot be followed to a file (" +
                             ec.message() + "); it was left as it was");
    if (fs::is_directory(real, ec))
      return std::unexpected(target.string() + " is a symbolic link to a directory (" + real.string() +
                             "); it was left as it was");
  }
  static std::atomic<unsigned> counter{0};
  const std::string prefix = "." + real.filename().string() + ".tmp." + std::to_string(::getpid()) + ".";
  for (int attempt = 0; attempt < 128; ++attempt) {
    const fs::path temp = real.parent_path() / (prefix + std::to_string(counter++));
    std::ofstream out(temp, std::ios::binary | std::ios::out | std::ios::noreplace);
    if (!out) {
      if (fs::exists(fs::symlink_status(temp, ec))) continue;
      return std::unexpected(std::error_code(errno != 0 ? errno : EIO, std::generic_category()).message());
    }
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
      fs::remove(temp, ec);
      return std::unexpected(std::make_error_code(std::errc::io_error).message());
    }
    fs::rename(temp, real, ec);
    if (ec) {
      std::error_code ignored;
      fs::remove(temp, ignored);
      return std::unexpected(ec.message());
    }
    return {};
  }
  return std::unexpected("exhausted temporary names beside " + target.string());
}

}  // namespace

std::string_view voice_name(Voice voice) {
  switch (voice) {
    case Voice::All: return "all";
    case Voice::Reminders: return "reminders";
    case Voice::Quiet: return "quiet";
  }
  return "reminders";
}

std::string_view context_size_name(ContextSize size) {
  switch (size) {
    case ContextSize::Slim: return "slim";
    case ContextSize::Full: return "full";
    case ContextSize::Deep: return "deep";
  }
  return "full";
}

ContextLimits context_limits(std::optional<ContextSize> size) {
  switch (size.value_or(ContextSize::Full)) {
    case ContextSize::Slim: return {20, 3000};
    case ContextSize::Full: return {30, 4000};
    case ContextSize::Deep: return {80, 49000};
  }
  return {30, 4000};
}

std::optional<Voice> parse_voice(std::string_view text) {
  const std::string word = lowercase_ascii(trim_white_space(text));
  for (Voice v : {Voice::All, Voice::Reminders, Voice::Quiet})
    if (word == voice_name(v)) return v;
  return std::nullopt;
}

std::optional<ContextSize> parse_context_size(std::string_view text) {
  const std::string word = lowercase_full(trim_white_space(text));
  for (ContextSize s : {ContextSize::Slim, ContextSize::Full, ContextSize::Deep})
    if (word == context_size_name(s)) return s;
  return std::nullopt;
}

std::optional<Voice> deserialize_voice_setting(const ordered_json& value) {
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
  return RawSettings{member(object, kVoiceKey),         member(object, kLanguageKey),
                     member(object, kInterfaceKey),     member(object, kVoiceLanguageKey),
                     member(object, kContextSizeKey),   member(object, kSemanticSearchKey)};
}

Settings convert_raw_settings(const RawSettings& raw) {
  Settings s;
  if (raw.voice)
    if (auto v = deserialize_voice_setting(*raw.voice)) s.voice = *v;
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
  const auto parsed = parse_settings_text(*text);
  if (!parsed || !parsed->value.is_object() || !parsed->repeated_keys.empty()) return {};
  return convert_raw_settings(raw_settings(parsed->value));
}

Settings load_settings_for_database(const std::filesystem::path& database_path) {
  if (!database_path.has_parent_path()) return {};
  return load_settings(database_path.parent_path());
}

std::expected<Settings, SettingsError> read_settings_strict(const std::filesystem::path& dir) {
  const auto path = settings_path(dir);
  const auto text = read_utf8_file(path);
  if (!text) {
    if (text.error().missing) return Settings{};
    return std::unexpected(SettingsError{"read " + path.string(), {text.error().text}});
  }
  if (trim_white_space(*text).empty()) return Settings{};
  const auto refuse = [&](const std::string& reason) {
    return std::unexpected(
        SettingsError{path.string() + " was left as it is: " + reason + ". Fix it, or delete it to start over.", {}});
  };
  const auto parsed = parse_settings_text(*text);
  if (!parsed) return refuse("it is not valid JSON (" + parsed.error() + ")");
  if (!parsed->value.is_object()) return refuse("it is not a JSON object");
  const auto entries = invalid_settings_keys(parsed->value);
  if (!entries.empty()) return refuse("these answers cannot be read: " + joined(entries, ", "));
  return convert_raw_settings(raw_settings(parsed->value));
}

std::vector<std::string> invalid_settings_keys(const ordered_json& object) {
  std::vector<std::string> entries;
  const auto check = [&](std::string_view key, auto readable) {
    const ordered_json* value = member(object, key);
    if (value && !readable(*value)) entries.push_back(std::string(key) + " is " + value->dump());
  };
  check(kVoiceKey, [](const ordered_json& v) { return deserialize_voice_setting(v).has_value(); });
  check(kInterfaceKey, [](const ordered_json& v) { return deserialize_language_setting(v).has_value(); });
  check(kVoiceLanguageKey, [](const ordered_json& v) { return deserialize_language_setting(v).has_value(); });
  check(kContextSizeKey, [](const ordered_json& v) { return deserialize_context_size_setting(v).has_value(); });
  check(kSemanticSearchKey, [](const ordered_json& v) { return v.is_boolean(); });
  check(kLanguageKey, [](const ordered_json& v) { return v.is_string(); });
  return entries;
}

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
    if (const auto text = read_utf8_file(path))
      if (auto parsed = parse_settings_text(*text); parsed && parsed->value.is_object())
        for (auto& [name, value] : parsed->value.items())
          if (!is_known_key(name)) object[name] = std::move(value);
    bytes = object.dump(2);
    bytes.push_back('\n');
  } catch (const ordered_json::exception& e) {
    return std::unexpected(SettingsError{"serialize settings", {reader_message(e)}});
  }
  if (auto written = write_file_atomically(path, bytes); !written)
    return std::unexpected(SettingsError{"write " + path.string(), {written.error()}});
  return {};
}

std::expected<std::vector<std::string>, SettingsError> check_settings_file(const std::filesystem::path& dir) {
  const auto text = read_utf8_file(settings_path(dir));
  if (!text) {
    if (text.error().missing) return std::vector<std::string>{};
    return std::unexpected(SettingsError{text.error().text, {}});
  }
  const auto parsed = parse_settings_text(*text);
  if (!parsed) return std::vector<std::string>{"the file is not JSON"};
  if (!parsed->value.is_object()) return std::vector<std::string>{"the file is not a JSON object"};
  auto problems = invalid_settings_keys(parsed->value);
  // The everyday reader sets the whole file aside over a repeated key, so say so.
  for (const auto& key : parsed->repeated_keys)
    problems.push_back(key + " occurs more than once, so every answer in the file is read past");
  for (const auto& [name, value] : parsed->value.items())
    if (!is_known_key(name)) problems.push_back(name + " is not a setting");
  return problems;
}

Language screen_language(const Settings& settings, const std::optional<std::string>& detected) {
  if (settings.interface) return *settings.interface;
  if (detected)
    if (auto language = parse_language(*detected)) return *language;
  return Language::En;
}

Language screen_language(const Settings& settings) {
  if (settings.interface) return *settings.interface;
  return screen_language(settings, detect_system_language());
}

Language persona_language(const Settings& settings, const std::optional<std::string>& detected) {
  if (settings.voice_language) return *settings.voice_language;
  return screen_language(settings, detected);
}

Language persona_language(const Settings& settings) {
  if (settings.voice_language) return *settings.voice_language;
  return screen_language(settings);
}

}  // namespace velto::settings
