#pragma once
// The 13 languages of the screens, the persona and the stemmer, in their fixed order.

#include <cstdint>
#include <optional>
#include <string_view>

namespace velto::settings {

enum class Language : std::uint8_t { En, Es, Pt, Fr, De, It, Ro, Ca, Gl, Eu, Nl, Pl, Sv };

inline constexpr int kLanguageCount = 13;

inline constexpr Language kAllLanguages[kLanguageCount] = {
    Language::En, Language::Es, Language::Pt, Language::Fr, Language::De, Language::It, Language::Ro,
    Language::Ca, Language::Gl, Language::Eu, Language::Nl, Language::Pl, Language::Sv};

// The two-letter code ("en" … "sv"), the form stored in observation_stems.language.
std::string_view language_code(Language language);
// The native name ("English", "español", …), the form written to settings.json.
std::string_view language_native_name(Language language);
// The language a user-typed name, code or alias names; none when it names none of the 13.
std::optional<Language> parse_language(std::string_view text);
// The language of a two-letter code exactly as language_code writes it.
std::optional<Language> language_from_code(std::string_view code);

}  // namespace velto::settings
