/*
 * Maps languages to and from their codes, native names and aliases, and works out the system's
 * language. One table, kLanguages, feeds the lookups: by enum value it is indexed directly, by
 * text it is searched from the top. Detection takes its two readers from a SystemLocale, tries the
 * variables before the operating system's locale, and passes each candidate through
 * language_name_from_locale, which knows a language by its leading two letters.
 */
#include "settings/language.hpp"

#include <iterator>
#include <string>

#include "platform/locale.hpp"
#include "util/named_rows.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace velto::settings {
namespace {

// Each language's facts on the row of its name: the two-letter code, the native name and
// LANGUAGE_ALIASES (the native name with and without accents, English and Spanish names, the code).
struct LanguageRow {
  Language name;
  std::string_view code;
  std::string_view native_name;
  // Aliases are written in lower case because parse_language lower-cases its input and then
  // compares exactly. Unused places hold empty strings, which the search skips.
  std::string_view aliases[6];
};

constexpr LanguageRow kLanguages[] = {
    {Language::En, "en", "English", {"english", "en", "inglés", "ingles", "", ""}},
    {Language::Es, "es", "español", {"español", "espanol", "spanish", "es", "castellano", ""}},
    {Language::Pt, "pt", "português", {"português", "portugues", "portuguese", "pt", "", ""}},
    {Language::Fr, "fr", "français", {"français", "francais", "french", "fr", "francés", "frances"}},
    {Language::De, "de", "Deutsch", {"deutsch", "german", "de", "alemán", "aleman", ""}},
    {Language::It, "it", "italiano", {"italiano", "italian", "it", "", "", ""}},
    {Language::Ro, "ro", "română", {"română", "romana", "romanian", "ro", "rumano", ""}},
    {Language::Ca, "ca", "català", {"català", "catala", "catalan", "ca", "catalán", ""}},
    {Language::Gl, "gl", "galego", {"galego", "galician", "gl", "gallego", "", ""}},
    {Language::Eu, "eu", "euskara", {"euskara", "basque", "eu", "euskera", "vasco", ""}},
    {Language::Nl, "nl", "Nederlands", {"nederlands", "dutch", "nl", "neerlandés", "neerlandes", ""}},
    {Language::Pl, "pl", "polski", {"polski", "polish", "pl", "polaco", "", ""}},
    {Language::Sv, "sv", "svenska", {"svenska", "swedish", "sv", "sueco", "", ""}},
};
static_assert(std::size(kLanguages) == kLanguageCount, "one row for every language");
// row_of uses the enum value as an index without a check, so a row out of place would silently
// give another language's facts. These two assertions turn that into a build error.
static_assert(util::rows_stand_at_their_names(kLanguages), "each row stands where its language reads from");

const LanguageRow& row_of(Language language) { return kLanguages[static_cast<std::size_t>(language)]; }

constexpr std::string_view kOverrideVariable = "VELTO_SYSTEM_LANGUAGE";
constexpr std::string_view kLocaleVariables[] = {"LC_ALL", "LC_MESSAGES", "LANG", "LANGUAGE"};

// A value that is not valid UTF-8 counts as unset, as an unpaired surrogate does on Windows.
std::optional<std::string> unicode_variable(const SystemLocale& locale, std::string_view name) {
  // Calling an empty std::function throws, so a SystemLocale without this reader counts as having
  // no variables.
  if (!locale.variable) return std::nullopt;
  auto value = locale.variable(name);
  if (!value || !util::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

// UTF-16 to UTF-8; none when a surrogate is unpaired.
std::optional<std::string> decode_utf16(std::u16string_view units) {
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t cp = units[i];
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return std::nullopt;
      // Joins a surrogate pair and steps over its second half: D83D DE00 gives 0x10000 + (0x3D <<
      // 10) + 0x200, which is U+1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (units[++i] - 0xDC00);
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return std::nullopt;
    }
    util::append_utf8(out, cp);
  }
  return out;
}

}  // namespace

std::string_view language_code(Language language) { return row_of(language).code; }

std::string_view language_native_name(Language language) { return row_of(language).native_name; }

std::optional<Language> language_from_code(std::string_view code) {
  for (const LanguageRow& row : kLanguages)
    if (row.code == code) return row.name;
  return std::nullopt;
}

std::optional<Language> parse_language(std::string_view text) {
  // Full lower-casing, not only ASCII, lets "ESPAÑOL" find "español".
  const std::string key = util::to_lower(util::trim(text));
  for (const LanguageRow& row : kLanguages)
    for (std::string_view alias : row.aliases)
      if (!alias.empty() && alias == key) return row.name;
  return std::nullopt;
}

std::optional<std::string> language_name_from_locale(std::string_view locale) {
  // Without a separator the whole string is taken, so "es" works as well as "es_ES.UTF-8".
  // "C.UTF-8" leaves "C" and "deu" stays three letters, and both fail the length test.
  const std::string_view part = locale.substr(0, locale.find_first_of("-.:_"));
  if (part.size() != 2) return std::nullopt;
  const auto language = language_from_code(util::to_lower_ascii(part));
  if (!language) return std::nullopt;
  return std::string(language_native_name(*language));
}

SystemLocale process_system_locale() {
  return SystemLocale{platform::read_locale_variable, platform::user_default_locale_name};
}

std::optional<std::string> detect_system_language() { return detect_system_language(process_system_locale()); }

std::optional<std::string> detect_system_language(const SystemLocale& locale) {
  // The answer is returned even when it is none: an override of "zh" ends detection here instead
  // of falling through to LANG.
  if (auto value = unicode_variable(locale, kOverrideVariable)) return language_name_from_locale(*value);
  // A variable that is set but names no known language is passed over: with LC_ALL=C and
  // LANG=es_ES.UTF-8 the result is "español".
  for (std::string_view name : kLocaleVariables)
    if (auto value = unicode_variable(locale, name))
      if (auto found = language_name_from_locale(*value)) return found;
  if (!locale.user_default_locale) return std::nullopt;
  const auto units = locale.user_default_locale();
  if (!units || units->empty()) return std::nullopt;
  const auto name = decode_utf16(*units);
  if (!name) return std::nullopt;
  return language_name_from_locale(*name);
}

std::vector<std::optional<std::string>> language_choice_names(std::optional<std::string_view> detected) {
  std::vector<std::optional<std::string>> names;
  names.emplace_back(std::nullopt);
  const std::string_view trimmed = detected ? util::trim(*detected) : std::string_view{};
  if (!trimmed.empty()) names.emplace_back(std::string(trimmed));
  // The detected name is already second in the list, so its row is skipped. Both no detection and
  // "español" give 14 entries; a name outside the table gives 15, since no row is left out.
  for (const LanguageRow& row : kLanguages)
    if (trimmed.empty() || row.native_name != trimmed) names.emplace_back(std::string(row.native_name));
  return names;
}

}  // namespace velto::settings
