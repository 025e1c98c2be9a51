/*
 * Checks the lines spoken by the named voice, from raw templates to finished text. The first tests
 * read templates through voice_text and compare their placeholders with the English ones.
 * plural_text then picks the one, few or many form for a count, and the voice_ functions fill in
 * the template and put an emoji in front. Their expected strings cover number forms, time spans
 * and values that look like placeholders. The last test covers draw_double_box, which frames a
 * title and shares nothing with the lines.
 */
#include "settings/voice.hpp"

#include <gtest/gtest.h>

#include <set>
#include <utility>

#include "util/utf8.hpp"

namespace velto::settings {
namespace voice_test {

TEST(VoiceTexts, EveryLineIsFilledWithTheSamePlaceholdersAsEnglish) {
  // Gathers each placeholder with its braces, counting repeats. Order is lost on purpose, since a
  // translation may need the name or the count elsewhere in the sentence.
  const auto keys = [](std::string_view text) {
    std::multiset<std::string> found;
    for (std::size_t open = text.find('{'); open != std::string_view::npos; open = text.find('{', open + 1))
      found.insert(std::string(text.substr(open, text.find('}', open) - open + 1)));
    return found;
  };
  for (Language language : kAllLanguages)
    for (std::size_t row = 0; row < kVoiceTextCount; ++row) {
      const std::string_view text = voice_text(language, static_cast<VoiceText>(row));
      EXPECT_FALSE(text.empty());
      EXPECT_TRUE(util::is_valid_utf8(text));
      EXPECT_EQ(keys(text), keys(voice_text(Language::En, static_cast<VoiceText>(row))))
          << language_code(language) << " " << row;
    }
}

TEST(VoiceTexts, SpotChecks) {
  // Basque attaches a case ending straight to the name, so "{name}k" becomes "Zubelk" once filled.
  EXPECT_EQ(voice_text(Language::Eu, VoiceText::KeptOne), "{name}k memoria 1 gorde du.");
  EXPECT_EQ(voice_text(Language::Pl, VoiceText::ThreadHeldMany),
            "{name} utrzymał wątek: {count} wspomnień odzyskanych.");
  EXPECT_EQ(voice_text(Language::Es, VoiceText::SaveReminder),
            "a {name} no le han dado nada que guardar para {project} en {span}. Si se tomó una decisión, se corrigió "
            "un fallo o se aprendió algo que no era evidente, llama a mem_save ahora.");
  EXPECT_EQ(voice_text(Language::Fr, VoiceText::ThreadHeldOne), "{name} a tenu le fil : 1 souvenir récupéré.");
  EXPECT_EQ(voice_text(Language::Sv, VoiceText::DaysMany), "{count} dagar");
  EXPECT_EQ(voice_text(Language::En, VoiceText::WatchingOver),
            "{name} is watching over {memories} memories across {projects} projects");
  // Outside Polish the few form of a triple is the many form.
  for (Language language : kAllLanguages) {
    if (language == Language::Pl) continue;
    // Spelling out std::pair in the first element fixes the element type of the list; the bare
    // braces after it could not be deduced on their own.
    for (auto [few, many] : {std::pair{VoiceText::KeptFew, VoiceText::KeptMany},
                             {VoiceText::RememberedFew, VoiceText::RememberedMany},
                             {VoiceText::DueForRereadFew, VoiceText::DueForRereadMany},
                             {VoiceText::ThreadHeldFew, VoiceText::ThreadHeldMany},
                             {VoiceText::MightFitFew, VoiceText::MightFitMany},
                             {VoiceText::SubagentKeptFew, VoiceText::SubagentKeptMany},
                             {VoiceText::MinutesFew, VoiceText::MinutesMany},
                             {VoiceText::HoursFew, VoiceText::HoursMany},
                             {VoiceText::DaysFew, VoiceText::DaysMany}})
      EXPECT_EQ(voice_text(language, few), voice_text(language, many));
  }
  // Polish is left out of the loop above because its two forms must really differ.
  EXPECT_NE(voice_text(Language::Pl, VoiceText::KeptFew), voice_text(Language::Pl, VoiceText::KeptMany));
}

// In Polish only exactly 1 takes the one form. A last digit of 2 to 4 takes the few form unless
// the last two digits are 12 to 14: 22 and 104 are few, while 12 and 112 are many. 21 and 101 are
// many although they end in 1. The sign does not change the digits, so -2 is few, but -1 is not 1
// and is many.
TEST(VoicePlural, PolishFewFormAndEveryoneElse) {
  // plural_text is handed the one form of a triple and answers with the member that suits the
  // count.
  constexpr VoiceText kOne = VoiceText::RememberedOne, kFew = VoiceText::RememberedFew,
                      kMany = VoiceText::RememberedMany;
  struct Case {
    std::int64_t count;
    VoiceText polish;
  };
  // The smallest 64-bit value has no positive counterpart, so the digits must be found without
  // negating it. It ends in 08, hence many.
  const Case cases[] = {{1, kOne},
                        {2, kFew},
                        {3, kFew},
                        {4, kFew},
                        {5, kMany},
                        {0, kMany},
                        {12, kMany},
                        {13, kMany},
                        {14, kMany},
                        {22, kFew},
                        {104, kFew},
                        {112, kMany},
                        {-1, kMany},
                        {-2, kFew},
                        {21, kMany},
                        {101, kMany},
                        {std::numeric_limits<std::int64_t>::min(), kMany}};
  for (const auto& c : cases) {
    EXPECT_EQ(plural_text(Language::Pl, kOne, c.count), c.polish) << c.count;
    EXPECT_EQ(plural_text(Language::Es, kOne, c.count), c.count == 1 ? kOne : kMany) << c.count;
    EXPECT_EQ(plural_text(Language::De, kOne, c.count), c.count == 1 ? kOne : kMany) << c.count;
  }
}

TEST(VoiceLines, KeptMemoriesInPolishAndEnglish) {
  EXPECT_EQ(voice_kept_memories(Language::Pl, 1), "😻 Zubel zachował 1 wspomnienie.");
  EXPECT_EQ(voice_kept_memories(Language::Pl, 2), "😻 Zubel zachował 2 wspomnienia.");
  EXPECT_EQ(voice_kept_memories(Language::Pl, 5), "😻 Zubel zachował 5 wspomnień.");
  EXPECT_EQ(voice_kept_memories(Language::Pl, 12), "😻 Zubel zachował 12 wspomnień.");
  EXPECT_EQ(voice_kept_memories(Language::Pl, 22), "😻 Zubel zachował 22 wspomnienia.");
  EXPECT_EQ(voice_kept_memories(Language::Pl, 112), "😻 Zubel zachował 112 wspomnień.");
  // Zero has a sentence of its own instead of "kept 0 memories". A negative count does not share
  // it and takes the many form with its sign.
  EXPECT_EQ(voice_kept_memories(Language::En, 0), "😻 Zubel found nothing worth keeping.");
  EXPECT_EQ(voice_kept_memories(Language::En, -3), "😻 Zubel kept -3 memories.");
}

TEST(VoiceLines, SingleLines) {
  EXPECT_EQ(voice_agent_ready(Language::En, "Cursor", true), "🔔 Zubel will be listening in Cursor.");
  EXPECT_EQ(voice_agent_ready(Language::En, "Cursor", false), "🔌 Zubel is available in Cursor.");
  // An agent called "{name}" must come out unchanged: a value already filled in is not searched
  // for placeholders again.
  EXPECT_EQ(voice_agent_ready(Language::En, "{name}", false), "🔌 Zubel is available in {name}.");
  EXPECT_EQ(voice_reading_notes(Language::Sv), "🐈 Zubel läser dina anteckningar...");
  EXPECT_EQ(voice_nothing_to_do(Language::De), "💤 Zubel hat nichts zu tun.");
  EXPECT_EQ(voice_nothing_to_look_after(Language::En), "😿 Zubel has nothing to look after yet.");
  EXPECT_EQ(voice_watching_over(Language::En, 1200, 3), "👀 Zubel is watching over 1200 memories across 3 projects");
  // The caller passes the one form whatever the count; with 4 the plural form is still chosen.
  EXPECT_EQ(voice_count_message(Language::Eu, VoiceText::MightFitOne, kEmojiMightFit, 4),
            "🔎 Zubelk bat etor litezkeen 4 ohar ditu.");
  EXPECT_EQ(voice_count_message(Language::En, VoiceText::DueForRereadOne, kEmojiDueForReread, 1),
            "📖 Zubel has 1 memory due for a reread. Open the queue with mem_review.");
}

// The unit follows the size of the span. Minutes are used up to 89, whole hours from 90 and whole
// days from 2880, rounding down: 119 / 60 gives one hour and 2879 / 60 gives 47. Days begin at
// two, so a single day is not reached here, while 1 minute and 1 hour read "a minute" and "an
// hour".
TEST(VoiceLines, SaveReminderSpans) {
  const std::string prefix = "⏰ Zubel has been given nothing to keep for api in ";
  const std::string suffix =
      ". If a decision was made, a bug was fixed, or something non-obvious was learned, call mem_save now.";
  struct Case {
    std::int64_t minutes;
    std::string_view span;
  };
  const Case cases[] = {{0, "0 minutes"}, {1, "a minute"},  {45, "45 minutes"}, {89, "89 minutes"}, {90, "an hour"},
                        {119, "an hour"}, {120, "2 hours"}, {2879, "47 hours"}, {2880, "2 days"},   {10080, "7 days"}};
  for (const auto& c : cases)
    EXPECT_EQ(voice_save_reminder(Language::En, "api", c.minutes), prefix + std::string(c.span) + suffix) << c.minutes;

  // The span obeys the Polish plural too: 180 minutes are 3 hours and take the few form, 300 are 5
  // and take the many form.
  const std::string polish3 = voice_save_reminder(Language::Pl, "api", 180);
  EXPECT_NE(polish3.find(" od 3 godziny. "), std::string::npos) << polish3;
  const std::string polish5 = voice_save_reminder(Language::Pl, "api", 300);
  EXPECT_NE(polish5.find(" od 5 godzin. "), std::string::npos) << polish5;
  // A project named after a placeholder keeps its name.
  const std::string odd = voice_save_reminder(Language::En, "{span}", 5);
  EXPECT_NE(odd.find("for {span} in 5 minutes."), std::string::npos) << odd;
}

TEST(VoiceLines, EveryLineStartsWithOneEmojiAndOneBlank) {
  for (Language language : kAllLanguages) {
    // The values 3 and 200 minutes, which is three whole hours, bring in the Polish few forms as
    // well.
    const std::string lines[] = {voice_reading_notes(language), voice_kept_memories(language, 3),
                                 voice_save_reminder(language, "p", 200), voice_agent_ready(language, "a", true)};
    for (const auto& text : lines) {
      std::size_t pos = 0;
      // Only the advance of pos matters here. An emoji made of several code points would leave pos
      // inside it, and the blank expected next would not be found.
      util::next_code_point(text, pos);
      // Stops before text[pos] could be out of range. After it, pos + 1 is at most text.size(),
      // where std::string yields a null character.
      ASSERT_LT(pos, text.size());
      EXPECT_EQ(text[pos], ' ');
      EXPECT_NE(text[pos + 1], ' ');
      EXPECT_EQ(text.find("{name}"), std::string::npos);
    }
  }
}

// The width includes both borders. For 11 the inside is 9 columns, which leaves 4 blanks around
// five letters, two on each side. With 8 the single spare blank goes to the right. A width too
// small for the title grows to fit it, as 4 becomes 7. The title is measured in characters, so "ñ"
// takes one column despite its two bytes.
TEST(DoubleBox, WidthsAndMargins) {
  EXPECT_EQ(draw_double_box(11, "VELTO"), "╔═════════╗\n║  VELTO  ║\n╚═════════╝");
  EXPECT_EQ(draw_double_box(4, "VELTO"), "╔═════╗\n║VELTO║\n╚═════╝");
  EXPECT_EQ(draw_double_box(8, "VELTO"), "╔══════╗\n║VELTO ║\n╚══════╝");
  EXPECT_EQ(draw_double_box(0, "ñ"), "╔═╗\n║ñ║\n╚═╝");
}

}  // namespace voice_test
}  // namespace velto::settings
