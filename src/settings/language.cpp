#include "settings/language.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <string>

namespace velto::settings {
namespace {

constexpr std::string_view kCodes[kLanguageCount] = {"en", "es", "pt", "fr", "de", "it", "ro",
                                                     "ca", "gl", "eu", "nl", "pl", "sv"};

constexpr std::string_view kNativeNames[kLanguageCount] = {
    "English", "espa\xC3\xB1ol", "portugu\xC3\xAAs", "fran\xC3\xA7" "ais", "Deutsch", "italiano", "rom\xC3\xA2n\xC4\x83",
    "catal\xC3\xA0", "galego", "euskara", "Nederlands", "polski", "svenska"};

// LANGUAGE_ALIASES: code, native name with and without accents, English and Spanish names.
constexpr std::string_view kAliases[kLanguageCount][6] = {
    {"english", "en", "ingl\xC3\xA9s", "ingles", "", ""},
    {"espa\xC3\xB1ol", "espanol", "spanish", "es", "castellano", ""},
    {"portugu\xC3\xAAs", "portugues", "portuguese", "pt", "", ""},
    {"fran\xC3\xA7" "ais", "francais", "french", "fr", "franc\xC3\xA9s", "frances"},
    {"deutsch", "german", "de", "alem\xC3\xA1n", "aleman", ""},
    {"italiano", "italian", "it", "", "", ""},
    {"rom\xC3\xA2n\xC4\x83", "romana", "romanian", "ro", "rumano", ""},
    {"catal\xC3\xA0", "catala", "catalan", "ca", "catal\xC3\xA1n", ""},
    {"galego", "galician", "gl", "gallego", "", ""},
    {"euskara", "basque", "eu", "euskera", "vasco", ""},
    {"nederlands", "dutch", "nl", "neerland\xC3\xA9s", "neerlandes", ""},
    {"polski", "polish", "pl", "polaco", "", ""},
    {"svenska", "swedish", "sv", "sueco", "", ""},
};

}  // namespace

std::string_view language_code(Language language) { return kCodes[static_cast<int>(language)]; }

std::string_view language_native_name(Language language) { return kNativeNames[static_cast<int>(language)]; }

std::optional<Language> language_from_code(std::string_view code) {
  for (int i = 0; i < kLanguageCount; ++i)
    if (kCodes[i] == code) return kAllLanguages[i];
  return std::nullopt;
}

std::optional<Language> parse_language(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.trim();
  u.toLower(icu::Locale::getRoot());
  std::string key;
  u.toUTF8String(key);
  for (int i = 0; i < kLanguageCount; ++i)
    for (std::string_view alias : kAliases[i])
      if (!alias.empty() && alias == key) return kAllLanguages[i];
  return std::nullopt;
}

}  // namespace velto::settings
