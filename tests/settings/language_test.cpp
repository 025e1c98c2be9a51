/*
 * Checks how a language is recognised from typed names, from locale strings and from the system,
 * and how the list of choices is built from the result. Typed text must match a whole name or
 * code, while a locale string is cut at its first separator. Detection asks a SystemLocale for
 * environment variables and for the system's own locale; fake_locale supplies both from plain
 * values, so that the table of cases does not depend on the machine. The test of the overload
 * without arguments changes the real process environment and has to clean up after itself.
 */
#include "settings/language.hpp"

#include <gtest/gtest.h>

#include <map>

namespace velto::settings {
namespace language_test {

TEST(ParseLanguage, AcceptsNamesAfterTrimmingAndLowerCasing) {
  struct Case {
    std::string_view text;
    std::optional<Language> expected;
  };
  // Lower-casing has to go beyond ASCII: Ñ, Â and Ă all occur in capitals here. Spanish names such
  // as "neerlandés" are accepted beside the native ones. Region suffixes and three-letter codes
  // are refused, since nothing is cut off the text except blanks. The literal with \x1F is split
  // because a hex escape swallows every hex digit after it, and the e of "english" is one.
  const Case cases[] = {
      {"  Castellano\t", Language::Es},
      {"ESPAÑOL", Language::Es},
      {"Română", Language::Ro},
      {"ROMÂNĂ", Language::Ro},
      {"\u00A0\u3000deutsch\u2028", Language::De},  // White_Space beyond ASCII
      {"NEERLANDÉS", Language::Nl},
      {"sv", Language::Sv},
      {"es-ES", std::nullopt},
      {"spa", std::nullopt},
      {"eng", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"\x1F"
       "english",
       std::nullopt},  // U+001F is not White_Space
      {"engl\xFF"
       "sh",
       std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_language(c.text), c.expected) << c.text;
}

TEST(ParseLanguage, EveryNativeNameAndCodeParsesBack) {
  for (Language language : kAllLanguages) {
    EXPECT_EQ(parse_language(language_native_name(language)), language);
    EXPECT_EQ(parse_language(language_code(language)), language);
    EXPECT_EQ(language_from_code(language_code(language)), language);
  }
  // The sizes are UTF-8 bytes, not letters: "română" has 6 letters, two of which take 2 bytes, so
  // 8. Code that pads or aligns names must not take size() for a width.
  EXPECT_EQ(language_native_name(Language::Ro).size(), 8u);
  EXPECT_EQ(language_native_name(Language::Es).size(), 8u);
  EXPECT_EQ(language_native_name(Language::Pt).size(), 10u);
  // Pins the numeric value, so that inserting or reordering enumerators before Pl is noticed.
  EXPECT_EQ(static_cast<int>(Language::Pl), 11);
}

TEST(LanguageNameFromLocale, TakesTheLeadingCode) {
  struct Case {
    std::string_view locale;
    std::optional<std::string> expected;
  };
  // The code ends at "_", "-", "." or ":" and is compared without regard to case. The whole
  // leading part must be a known code: "deu" is not shortened to "de", and "_es" has an empty
  // leading part.
  const Case cases[] = {
      {"pt_BR.UTF-8", "português"}, {"EN-us", "English"},  {"es.UTF-8", "español"},
      {"es:en", "español"},         {"sv", "svenska"},     {"_es", std::nullopt},
      {"C.UTF-8", std::nullopt},    {"C", std::nullopt},   {"POSIX", std::nullopt},
      {"zh_CN", std::nullopt},      {"deu", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(language_name_from_locale(c.locale), c.expected) << c.locale;
}

// Both lambdas capture by value, so the returned object stays usable after the parameters are
// gone.
SystemLocale fake_locale(std::map<std::string, std::string> env, std::optional<std::u16string> os = std::nullopt) {
  return SystemLocale{[env](std::string_view name) -> std::optional<std::string> {
                        const auto it = env.find(std::string(name));
                        // A variable that is absent gives nullopt, while one set to "" gives an
                        // empty string. The first case of the table below needs that difference.
                        if (it == env.end()) return std::nullopt;
                        return it->second;
                      },
                      [os] { return os; }};
}

TEST(DetectSystemLanguage, FollowsTheOverrideThenTheLocaleVariablesThenTheSystem) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    std::optional<std::u16string> os;
    std::optional<std::string> expected;
  };
  // An override that is valid UTF-8 decides alone, even when it is empty or names no known
  // language. Otherwise LC_ALL comes before LC_MESSAGES and that before LANG, and a value that
  // gives no language is passed over: LC_ALL=C with LANG=de_DE.UTF-8 ends at Deutsch. The system's
  // locale is asked last, and text that is not valid UTF-16 gives nothing.
  const Case cases[] = {
      {"empty override beats LANG", {{"VELTO_SYSTEM_LANGUAGE", ""}, {"LANG", "de_DE.UTF-8"}}, u"fr-FR", std::nullopt},
      {"unknown override decides alone", {{"VELTO_SYSTEM_LANGUAGE", "zh"}, {"LANG", "de_DE.UTF-8"}}, {}, std::nullopt},
      {"override names a language", {{"VELTO_SYSTEM_LANGUAGE", "pl_PL"}, {"LANG", "de_DE"}}, {}, "polski"},
      {"invalid override counts as unset", {{"VELTO_SYSTEM_LANGUAGE", "\xC3"}, {"LANG", "it_IT"}}, {}, "italiano"},
      {"LC_ALL=C falls to LANG", {{"LC_ALL", "C"}, {"LANG", "de_DE.UTF-8"}}, {}, "Deutsch"},
      {"LC_ALL first", {{"LC_ALL", "ca_ES"}, {"LC_MESSAGES", "gl_ES"}, {"LANG", "eu_ES"}}, {}, "català"},
      {"LC_MESSAGES before LANG", {{"LC_MESSAGES", "gl_ES"}, {"LANG", "eu_ES"}}, {}, "galego"},
      {"only LANGUAGE", {{"LANGUAGE", "fr:en"}}, {}, "français"},
      {"invalid LANG passed over", {{"LANG", "nl\xFF"}, {"LANGUAGE", "nl:en"}}, {}, "Nederlands"},
      {"system locale sv-SE", {}, u"sv-SE", "svenska"},
      {"system locale after unusable variables", {{"LANG", "C.UTF-8"}}, u"ro-RO", "română"},
      {"system locale ja-JP", {}, u"ja-JP", std::nullopt},
      {"system locale empty", {}, u"", std::nullopt},
      {"system locale with an unpaired surrogate", {}, std::u16string{u'e', u's', char16_t(0xD800)}, std::nullopt},
      {"nothing anywhere", {}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_system_language(fake_locale(c.env, c.os)), c.expected) << c.what;
}

TEST(DetectSystemLanguage, ReadsTheProcessEnvironment) {
  ::setenv("VELTO_SYSTEM_LANGUAGE", "sv_SE.UTF-8", 1);
  EXPECT_EQ(detect_system_language(), "svenska");
  ::setenv("VELTO_SYSTEM_LANGUAGE", "", 1);
  // The empty override gives no language whatever LANG holds on the machine running the test. The
  // variable is then removed so that later tests in the same process do not see it.
  EXPECT_EQ(detect_system_language(), std::nullopt);
  ::unsetenv("VELTO_SYSTEM_LANGUAGE");
}

TEST(LanguageChoiceNames, PutsTheDetectedNameAfterAuto) {
  const auto with_spanish = language_choice_names(" español ");
  // 14 is the automatic choice, held as nullopt, plus the 13 languages. The detected name is
  // trimmed and moved to the front, not listed a second time.
  ASSERT_EQ(with_spanish.size(), 14u);
  EXPECT_EQ(with_spanish[0], std::nullopt);
  EXPECT_EQ(with_spanish[1], "español");
  EXPECT_EQ(with_spanish[2], "English");
  EXPECT_EQ(with_spanish[3], "português");
  EXPECT_EQ(with_spanish[13], "svenska");

  // A blank detected name is treated like none at all, so the list starts with its usual first
  // language.
  for (const auto& detected : {std::optional<std::string_view>{}, std::optional<std::string_view>{"  "}}) {
    const auto none = language_choice_names(detected);
    ASSERT_EQ(none.size(), 14u);
    EXPECT_EQ(none[0], std::nullopt);
    EXPECT_EQ(none[1], "English");
  }
  // A name outside the 13 is offered as it is, with all 13 after it.
  const auto other = language_choice_names("português do Brasil");
  ASSERT_EQ(other.size(), 15u);
  EXPECT_EQ(other[1], "português do Brasil");
}

}  // namespace language_test
}  // namespace velto::settings
