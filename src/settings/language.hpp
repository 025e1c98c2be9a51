#pragma once
// The 13 languages of the screens, the persona and the stemmer, in their fixed order, and the
// detection of the system's language.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::settings {

// The order is the row order of every per-language table; the plural rule tests index 11.
enum class Language : std::uint8_t { En, Es, Pt, Fr, De, It, Ro, Ca, Gl, Eu, Nl, Pl, Sv };

inline constexpr int kLanguageCount = 13;

inline constexpr Language kAllLanguages[kLanguageCount] = {
    Language::En, Language::Es, Language::Pt, Language::Fr, Language::De, Language::It, Language::Ro,
    Language::Ca, Language::Gl, Language::Eu, Language::Nl, Language::Pl, Language::Sv};

// The two-letter code ("en" … "sv"), the form stored in observation_stems.language.
std::string_view language_code(Language language);
// The native name ("English", "español", …), the form written to settings.json.
std::string_view language_native_name(Language language);
// The language a user-typed name, code or alias names, after trimming White_Space and full
// lower-casing; none when it names none of the 13. No prefix or locale matching: "es-ES" is none.
std::optional<Language> parse_language(std::string_view text);
// The language of a two-letter code exactly as language_code writes it.
std::optional<Language> language_from_code(std::string_view code);

// The native name of the language a locale string such as "es_ES.UTF-8", "pt-BR" or "fr:en"
// names by its leading two-letter code; none for "C", "POSIX", "zh", "deu" or an empty code.
std::optional<std::string> language_name_from_locale(std::string_view locale);

// Where detection looks; tests replace both readers.
struct SystemLocale {
  // An environment variable's raw bytes, none when unset.
  std::function<std::optional<std::string>(std::string_view)> variable;
  // The operating system's user locale name, none when there is none.
  std::function<std::optional<std::u16string>()> user_default_locale;
};

// The environment and the operating system of this process.
SystemLocale process_system_locale();

// The native name of the system's language, or none. VELTO_SYSTEM_LANGUAGE decides alone when
// set; then LC_ALL, LC_MESSAGES, LANG and LANGUAGE; then the OS user locale. Values that are
// not valid UTF-8 count as unset. Nothing is cached.
std::optional<std::string> detect_system_language();
std::optional<std::string> detect_system_language(const SystemLocale& locale);

// The memory-language choices: none first (the automatic choice), then the trimmed detected
// name when there is one, then the 13 native names without the detected one.
std::vector<std::optional<std::string>> language_choice_names(std::optional<std::string_view> detected);

}  // namespace velto::settings
