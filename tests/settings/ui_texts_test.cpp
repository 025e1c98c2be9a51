#include "settings/ui_texts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <vector>

#include "util/utf8.hpp"

namespace velto::settings {
namespace ui_texts_test {

std::multiset<std::string> placeholders(std::string_view text) {
  std::multiset<std::string> keys;
  for (std::size_t open = text.find('{'); open != std::string_view::npos; open = text.find('{', open + 1)) {
    const std::size_t close = text.find('}', open);
    if (close == std::string_view::npos) break;
    const std::string_view key = text.substr(open + 1, close - open - 1);
    if (!key.empty() && std::all_of(key.begin(), key.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; }))
      keys.insert(std::string(key));
  }
  return keys;
}

std::size_t leading_blanks(std::string_view text) {
  return text.find_first_not_of(' ') == std::string_view::npos ? text.size() : text.find_first_not_of(' ');
}

// What a translation of one slot must keep of its English text.
std::vector<std::string> translation_problems(std::size_t slot, std::string_view english, std::string_view other) {
  std::vector<std::string> problems;
  if (other.empty()) problems.push_back("empty");
  if (placeholders(english) != placeholders(other)) problems.push_back("placeholders differ");
  if (leading_blanks(english) != leading_blanks(other)) problems.push_back("leading blanks differ");
  if (std::count(english.begin(), english.end(), '\n') != std::count(other.begin(), other.end(), '\n'))
    problems.push_back("line breaks differ");
  if (english.find("Velto") != std::string_view::npos && other.find("Velto") == std::string_view::npos)
    problems.push_back("product name missing");
  if (!util::is_valid_utf8(other)) problems.push_back("not UTF-8");
  if (slot == 24 && other != "auto") problems.push_back("slot 24 is not auto");
  if (slot == 120 && other.find("velto cloud config set --server URL --token TOKEN --enable") == std::string_view::npos)
    problems.push_back("command line changed");
  return problems;
}

TEST(UiTexts, EverySlotOfEveryLanguageKeepsWhatItsEnglishTextHolds) {
  for (Language language : kAllLanguages)
    for (std::size_t slot = 0; slot < kUiSlotCount; ++slot) {
      const auto problems = translation_problems(slot, ui_text(Language::En, slot), ui_text(language, slot));
      EXPECT_TRUE(problems.empty()) << language_code(language) << " slot " << slot << ": " << problems.front()
                                    << " in \"" << ui_text(language, slot) << "\"";
    }
}

TEST(UiTexts, TheCheckCatchesABrokenTranslation) {
  struct Case {
    std::size_t slot;
    std::string_view broken;
    std::string_view problem;
  };
  const Case cases[] = {
      {134, "Eliminar la memoria?", "placeholders differ"},
      {134, "Eliminar la memoria #{id} #{id}?", "placeholders differ"},
      {45, "\n  reinícialos\n  ya", "line breaks differ"},
      {17, " Las pantallas de Velto.", "leading blanks differ"},
      {35, "Idioma", "product name missing"},
      {24, "automático", "slot 24 is not auto"},
      {120, "Configura con: velto cloud config --enable", "command line changed"},
      {93, "", "empty"},
  };
  for (const auto& c : cases) {
    const auto problems = translation_problems(c.slot, ui_text(Language::En, c.slot), c.broken);
    EXPECT_NE(std::find(problems.begin(), problems.end(), c.problem), problems.end()) << c.broken;
  }
}

TEST(UiTexts, EnglishSpotChecks) {
  EXPECT_EQ(ui_text(Language::En, 1),
            "{observations} memories, {sessions} sessions, {prompts} prompts, {relations} relations");
  EXPECT_EQ(ui_text(Language::En, 45), "\n  restart them to pick it up");
  EXPECT_EQ(ui_text(Language::En, 69), " matching \"{query}\"");
  EXPECT_EQ(ui_text(Language::En, 104), "Focus: #{id} {title} | {total} total observation(s)");
  EXPECT_EQ(ui_text(Language::En, 120), "Configure with: velto cloud config set --server URL --token TOKEN --enable");
  EXPECT_EQ(ui_text(Language::En, 154),
            "\"{query}\": {observations} observation(s), {sessions} session(s), {prompts} prompt(s)");
  EXPECT_EQ(ui_text(Language::En, 92), "Nothing saved yet — there is nothing to search");
  EXPECT_EQ(ui_text(Language::En, 108), "Replicating: ");
  EXPECT_EQ(ui_text(Language::En, 0), "Found an Ulvrax installation");
  EXPECT_EQ(ui_text(Language::En, 171), "Enter/Esc back  q quit");
  EXPECT_EQ(ui_text(Language::En, kUiSlotCount), "");

  const std::string_view help = ui_text(Language::En, 172);
  EXPECT_EQ(std::count(help.begin(), help.end(), '\n'), 38);
  EXPECT_TRUE(help.starts_with("Navigation\n  j / Down       move selection or scroll down\n"));
  EXPECT_NE(help.find("\n\nNarrowing the lists\n"), std::string_view::npos);
  EXPECT_NE(help.find("\n                 then leave the page — in that order.\n\nViews\n"), std::string_view::npos);
  EXPECT_TRUE(help.ends_with("\n  q              quit (outside the search input)"));
}

TEST(UiTexts, TellingRowsOfTheTranslations) {
  struct Row {
    Language language;
    std::array<std::string_view, 4> slots_9_16_35_143;
  };
  const Row rows[] = {
      {Language::Es, {"Sí", "traducción automática", "Idioma de Velto", "{count} memoria(s)"}},
      {Language::Pt, {"Sim", "tradução automática", "Idioma do Velto", "{count} memória(s)"}},
      {Language::Fr, {"Oui", "traduction automatique", "Langue de Velto", "{count} souvenir(s)"}},
      {Language::De, {"Ja", "maschinelle Übersetzung", "Sprache von Velto", "{count} Erinnerung(en)"}},
      {Language::It, {"Sì", "traduzione automatica", "Lingua di Velto", "{count} memoria/e"}},
      {Language::Ro, {"Da", "traducere automată", "Limba Velto", "{count} memorii"}},
      {Language::Ca, {"Sí", "traducció automàtica", "Idioma de Velto", "{count} memòria/es"}},
      {Language::Gl, {"Si", "tradución automática", "Idioma de Velto", "{count} memoria(s)"}},
      {Language::Eu, {"Bai", "itzulpen automatikoa", "Veltoren hizkuntza", "{count} memoria"}},
      {Language::Nl, {"Ja", "machinevertaling", "Taal van Velto", "{count} herinnering(en)"}},
      {Language::Pl, {"Tak", "tłumaczenie maszynowe", "Język Velto", "{count} wspomnień"}},
      {Language::Sv, {"Ja", "maskinöversättning", "Veltos språk", "{count} minne(n)"}},
  };
  for (const auto& row : rows) {
    const std::size_t slots[] = {9, 16, 35, 143};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(ui_text(row.language, slots[i]), row.slots_9_16_35_143[i]);
  }
}

TEST(UiTexts, CloudLabelsLineUpTheirValues) {
  for (Language language : kAllLanguages)
    for (std::size_t slot : {106, 107, 108, 109, 110, 111, 121}) {
      const std::string_view label = ui_text(language, slot);
      const std::size_t width = util::char_count(label);
      EXPECT_TRUE(width == 13 || (width > 13 && label.ends_with(' ') && !label.ends_with("  ")))
          << language_code(language) << " slot " << slot << " \"" << label << "\"";
    }
}

TEST(UiTexts, OnlySlot24IsTheSameInEveryLanguage) {
  for (std::size_t slot = 0; slot < kUiSlotCount; ++slot) {
    std::set<std::string_view> texts;
    for (Language language : kAllLanguages) texts.insert(ui_text(language, slot));
    if (slot == 24)
      EXPECT_EQ(texts.size(), 1u);
    else
      EXPECT_GT(texts.size(), 1u) << "slot " << slot;
  }
}

}  // namespace ui_texts_test
}  // namespace velto::settings
