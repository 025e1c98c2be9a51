/*
 * Builds the persona's spoken lines, and a framed box for text, as finished strings that the
 * caller gets back. A line starts from a VoiceText row, looked up in the caller's language, and
 * `line` puts the emoji in front and fills in the name and values. Counted lines first pass
 * through `plural_text`, which moves from the row of the one form to the row that suits the
 * number. Nothing here keeps state between calls, so the functions can be called in any order.
 */
#include "settings/voice.hpp"

#include "settings/placeholder.hpp"
#include "util/utf8.hpp"

namespace velto::settings {
namespace {

constexpr std::string_view kEmojiReading = "🐈";
constexpr std::string_view kEmojiKept = "😻";
constexpr std::string_view kEmojiListening = "🔔";
constexpr std::string_view kEmojiToolsOnly = "🔌";
constexpr std::string_view kEmojiNothingToDo = "💤";
constexpr std::string_view kEmojiWatching = "👀";
constexpr std::string_view kEmojiNothingYet = "😿";
constexpr std::string_view kEmojiReminder = "⏰";

// The emoji and one blank, then the line's text with the persona name and the caller's values
// filled in one pass, so a value that holds a placeholder stays as it is.
std::string line(std::string_view emoji, std::string_view text, std::initializer_list<Placeholder> values) {
  std::string out(emoji);
  out.push_back(' ');
  out += fill_placeholders(text, values);
  return out;
}

std::string count_text(std::int64_t n) { return std::to_string(n); }

}  // namespace

VoiceText plural_text(Language language, VoiceText one, std::int64_t count) {
  // Steps through the enum by position, so `one` must be a ...One name with its few and many rows
  // right after it: KeptOne plus 1 is KeptFew, plus 2 is KeptMany.
  const auto form = [one](std::size_t offset) {
    return static_cast<VoiceText>(static_cast<std::size_t>(one) + offset);
  };
  if (count == 1) return one;
  if (language == Language::Pl) {
    // The absolute value without overflow for the most negative count.
    const std::uint64_t m = count < 0 ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
    // The last two digits rule out the teens: 22 and 104 take the few form, while 12 and 112 end
    // in 2 but take the many form.
    const std::uint64_t last = m % 10, last_two = m % 100;
    if (last >= 2 && last <= 4 && !(last_two >= 12 && last_two <= 14)) return form(1);
  }
  // Zero lands here in every language, as does -1, because only exactly 1 takes the one form.
  return form(2);
}

std::string voice_reading_notes(Language language) {
  return line(kEmojiReading, voice_text(language, VoiceText::ReadingNotes), {{"name", std::string(kPersonaName)}});
}

std::string voice_kept_memories(Language language, std::int64_t count) {
  if (count == 0)
    return line(kEmojiKept, voice_text(language, VoiceText::NothingKept), {{"name", std::string(kPersonaName)}});
  return voice_count_message(language, VoiceText::KeptOne, kEmojiKept, count);
}

std::string voice_agent_ready(Language language, std::string_view agent, bool listening) {
  return line(listening ? kEmojiListening : kEmojiToolsOnly,
              voice_text(language, listening ? VoiceText::Listening : VoiceText::ToolsOnly),
              {{"name", std::string(kPersonaName)}, {"agent", std::string(agent)}});
}

std::string voice_nothing_to_do(Language language) {
  return line(kEmojiNothingToDo, voice_text(language, VoiceText::NothingToDo), {{"name", std::string(kPersonaName)}});
}

std::string voice_watching_over(Language language, std::int64_t memories, std::uint64_t projects) {
  return line(kEmojiWatching, voice_text(language, VoiceText::WatchingOver),
              {{"name", std::string(kPersonaName)},
               {"memories", count_text(memories)},
               {"projects", std::to_string(projects)}});
}

std::string voice_nothing_to_look_after(Language language) {
  return line(kEmojiNothingYet, voice_text(language, VoiceText::NothingToLookAfter),
              {{"name", std::string(kPersonaName)}});
}

std::string voice_count_message(Language language, VoiceText one, std::string_view emoji, std::int64_t count) {
  return line(emoji, voice_text(language, plural_text(language, one, count)),
              {{"name", std::string(kPersonaName)}, {"count", count_text(count)}});
}

std::string voice_save_reminder(Language language, std::string_view project, std::int64_t minutes) {
  VoiceText span_text = VoiceText::MinutesOne;
  std::int64_t count = minutes;
  // The larger unit starts late, so rounding down loses less: 89 stays minutes, 90 becomes 1 hour,
  // 2879 becomes 47 hours and 2880 becomes 2 days. The longest span is tested first because it
  // would also pass the hours test.
  if (minutes >= 2880) {
    span_text = VoiceText::DaysOne;
    count = minutes / 1440;
  } else if (minutes >= 90) {
    span_text = VoiceText::HoursOne;
    count = minutes / 60;
  }
  // The span is completed on its own first, since the reminder is filled in one pass and would
  // leave a {count} inside a value untouched.
  const std::string span =
      fill_placeholders(voice_text(language, plural_text(language, span_text, count)), {{"count", count_text(count)}});
  return line(kEmojiReminder, voice_text(language, VoiceText::SaveReminder),
              {{"name", std::string(kPersonaName)}, {"project", std::string(project)}, {"span", span}});
}

std::string draw_double_box(std::uint16_t min_width, std::string_view text) {
  const std::size_t chars = util::char_count(text);
  // Taking at least chars + 2 keeps the subtractions below from wrapping around, even when
  // min_width is 0; text wider than the minimum widens the box.
  const std::size_t outer = std::max<std::size_t>(chars + 2, min_width);
  const std::size_t inner = outer - 2;
  // An odd spare cell goes to the right: 5 characters with min_width 10 give inner 8, left 1 and
  // right 2.
  const std::size_t left = (inner - chars) / 2;
  const std::size_t right = inner - chars - left;
  std::string rule;
  // The rule character takes several bytes in UTF-8, so it is appended as a string rather than
  // repeated as a single char.
  for (std::size_t i = 0; i < inner; ++i) rule += "═";
  std::string out = "╔" + rule + "╗\n";
  out += "║" + std::string(left, ' ') + std::string(text) + std::string(right, ' ') + "║\n";
  out += "╚" + rule + "╝";
  return out;
}

}  // namespace velto::settings
