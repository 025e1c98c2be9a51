/*
 * Checks the interface messages of each language against their English text. Most rests on
 * translation_problems, which compares one pair of texts and returns a description of each
 * mismatch. One test runs it over the whole table and expects no problems, and another feeds it
 * broken texts to prove that it reports them. The remaining tests pin exact wording, the column
 * width of labels and the presence of real translations. Rows are visited by casting 0 up to
 * kUiTextCount - 1 to UiText, so a new message is covered without being listed here.
 */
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

// Collects the names between braces as a multiset, so a translation may reorder placeholders but
// not drop or repeat one. Only names of lower-case letters and underscores count; other text in
// braces is ignored.
std::multiset<std::string> placeholders(std::string_view text) {
  std::multiset<std::string> keys;
  // The search resumes just after the opening brace, not after the closing one. In "{{id}" the
  // first try yields "{id", which is rejected, and the second yields "id", which is kept.
  for (std::size_t open = text.find('{'); open != std::string_view::npos; open = text.find('{', open + 1)) {
    const std::size_t close = text.find('}', open);
    // With no closing brace after this point, no later opening brace can have one either, so the
    // scan can stop.
    if (close == std::string_view::npos) break;
    const std::string_view key = text.substr(open + 1, close - open - 1);
    if (!key.empty() && std::all_of(key.begin(), key.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; }))
      keys.insert(std::string(key));
  }
  return keys;
}

// Counts spaces only, so a text starting with a line break, such as "\n  restart them", has zero.
// Text that is empty or all spaces returns its full length.
std::size_t leading_blanks(std::string_view text) {
  return text.find_first_not_of(' ') == std::string_view::npos ? text.size() : text.find_first_not_of(' ');
}

// What a translation of one message must keep of its English text.
std::vector<std::string> translation_problems(UiText text, std::string_view english, std::string_view other) {
  // Problems accumulate instead of stopping at the first, so a caller can look for one particular
  // kind in a text that has several.
  std::vector<std::string> problems;
  if (other.empty()) problems.push_back("empty");
  if (placeholders(english) != placeholders(other)) problems.push_back("placeholders differ");
  if (leading_blanks(english) != leading_blanks(other)) problems.push_back("leading blanks differ");
  if (std::count(english.begin(), english.end(), '\n') != std::count(other.begin(), other.end(), '\n'))
    problems.push_back("line breaks differ");
  // The rule applies only where the English names the product, and asks for the same spelling
  // anywhere in the translation.
  if (english.find("Velto") != std::string_view::npos && other.find("Velto") == std::string_view::npos)
    problems.push_back("product name missing");
  if (!util::is_valid_utf8(other)) problems.push_back("not UTF-8");
  if (text == UiText::AutoLanguage && other != "auto") problems.push_back("auto is translated");
  // Users type this command as it stands, so it must survive word for word. A substring search
  // leaves the words around it free to be translated.
  if (text == UiText::ConfigureCloud &&
      other.find("velto cloud config set --server URL --token TOKEN --enable") == std::string_view::npos)
    problems.push_back("command line changed");
  return problems;
}

TEST(UiTexts, EveryMessageOfEveryLanguageKeepsWhatItsEnglishTextHolds) {
  for (Language language : kAllLanguages)
    for (std::size_t row = 0; row < kUiTextCount; ++row) {
      const auto text = static_cast<UiText>(row);
      const auto problems = translation_problems(text, ui_text(Language::En, text), ui_text(language, text));
      // The streamed message is evaluated only when the expectation fails, so front() is not
      // called on an empty vector.
      EXPECT_TRUE(problems.empty()) << language_code(language) << " row " << row << ": " << problems.front() << " in \""
                                    << ui_text(language, text) << "\"";
    }
}

// Guards the checker itself: a rule in translation_problems that stopped reporting would let the
// table test pass unnoticed. One row drops the placeholder and another repeats it, and the repeat
// is noticed because placeholders are counted. The RestartAgents row has two line breaks where the
// English has one.
TEST(UiTexts, TheCheckCatchesABrokenTranslation) {
  struct Case {
    UiText text;
    std::string_view broken;
    std::string_view problem;
  };
  const Case cases[] = {
      {UiText::DeleteMemoryQuestion, "Eliminar la memoria?", "placeholders differ"},
      {UiText::DeleteMemoryQuestion, "Eliminar la memoria #{id} #{id}?", "placeholders differ"},
      {UiText::RestartAgents, "\n  reinícialos\n  ya", "line breaks differ"},
      {UiText::InterfaceLanguageNote, " Las pantallas de Velto.", "leading blanks differ"},
      {UiText::InterfaceLanguageLabel, "Idioma", "product name missing"},
      {UiText::AutoLanguage, "automático", "auto is translated"},
      {UiText::ConfigureCloud, "Configura con: velto cloud config --enable", "command line changed"},
      {UiText::Cancelled, "", "empty"},
  };
  for (const auto& c : cases) {
    const auto problems = translation_problems(c.text, ui_text(Language::En, c.text), c.broken);
    // Searches the list instead of comparing it whole, since one broken text may also violate
    // other rules.
    EXPECT_NE(std::find(problems.begin(), problems.end(), c.problem), problems.end()) << c.broken;
  }
}

TEST(UiTexts, EnglishSpotChecks) {
  EXPECT_EQ(ui_text(Language::En, UiText::AdoptCounts),
            "{observations} memories, {sessions} sessions, {prompts} prompts, {relations} relations");
  EXPECT_EQ(ui_text(Language::En, UiText::RestartAgents), "\n  restart them to pick it up");
  EXPECT_EQ(ui_text(Language::En, UiText::MatchingQuery), " matching \"{query}\"");
  EXPECT_EQ(ui_text(Language::En, UiText::TimelineFocus), "Focus: #{id} {title} | {total} total observation(s)");
  EXPECT_EQ(ui_text(Language::En, UiText::ConfigureCloud),
            "Configure with: velto cloud config set --server URL --token TOKEN --enable");
  EXPECT_EQ(ui_text(Language::En, UiText::SearchCounts),
            "\"{query}\": {observations} observation(s), {sessions} session(s), {prompts} prompt(s)");
  EXPECT_EQ(ui_text(Language::En, UiText::NothingToSearch), "Nothing saved yet — there is nothing to search");
  EXPECT_EQ(ui_text(Language::En, UiText::ReplicatingLabel), "Replicating: ");
  EXPECT_EQ(ui_text(Language::En, UiText::AdoptFound), "Found an Ulvrax installation");
  EXPECT_EQ(ui_text(Language::En, UiText::HelpHint), "Enter/Esc back  q quit");
  EXPECT_EQ(ui_text(Language::En, UiText::EmptySessionQuestion), "Empty session {id}?");
  // kUiTextCount is one past the last row, and such a value must give an empty text.
  EXPECT_EQ(ui_text(Language::En, static_cast<UiText>(kUiTextCount)), "");

  const std::string_view help = ui_text(Language::En, UiText::HelpText);
  // The last line carries no line break, so 38 breaks make 39 lines. A line added to the help text
  // changes this number.
  EXPECT_EQ(std::count(help.begin(), help.end(), '\n'), 38);
  EXPECT_TRUE(help.starts_with("Navigation\n  j / Down       move selection or scroll down\n"));
  EXPECT_NE(help.find("\n\nNarrowing the lists\n"), std::string_view::npos);
  EXPECT_NE(help.find("\n                 then leave the page — in that order.\n\nViews\n"), std::string_view::npos);
  EXPECT_TRUE(help.ends_with("\n  q              quit (outside the search input)"));
}

TEST(UiTexts, TellingRowsOfTheTranslations) {
  struct Row {
    Language language;
    std::array<std::string_view, 4> texts;
  };
  // The four texts of a row stand in the order of the array built in the loop below: yes, machine
  // translation, language label, memory count. Both arrays must change together.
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
    const UiText texts[] = {UiText::HooksYes, UiText::MachineTranslation, UiText::InterfaceLanguageLabel,
                            UiText::MemoryCount};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(ui_text(row.language, texts[i]), row.texts[i]);
  }
}

// Values start in one column when a label fills 13 characters: "Replicating: " has eleven letters,
// a colon and a blank. A longer label pushes its value to the right and must then end in exactly
// one blank to stay apart from it.
TEST(UiTexts, CloudLabelsLineUpTheirValues) {
  for (Language language : kAllLanguages)
    for (UiText text : {UiText::ServerLabel, UiText::BackgroundLabel, UiText::ReplicatingLabel, UiText::EnrolledLabel,
                        UiText::QueuedLabel, UiText::DeferredLabel, UiText::StateLabel}) {
      const std::string_view label = ui_text(language, text);
      // Accented letters take more than one byte in UTF-8, so size() would give too large a width
      // for them.
      const std::size_t width = util::char_count(label);
      EXPECT_TRUE(width == 13 || (width > 13 && label.ends_with(' ') && !label.ends_with("  ")))
          << language_code(language) << " \"" << label << "\"";
    }
}

TEST(UiTexts, OnlyAutoIsTheSameInEveryLanguage) {
  for (std::size_t row = 0; row < kUiTextCount; ++row) {
    const auto text = static_cast<UiText>(row);
    // The set compares contents, so its size is the number of distinct wordings. More than one
    // proves that some language differs, not that each of them does.
    std::set<std::string_view> texts;
    for (Language language : kAllLanguages) texts.insert(ui_text(language, text));
    if (text == UiText::AutoLanguage)
      EXPECT_EQ(texts.size(), 1u);
    else
      EXPECT_GT(texts.size(), 1u) << "row " << row;
  }
}

}  // namespace ui_texts_test
}  // namespace velto::settings
