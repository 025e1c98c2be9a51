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

constexpr std::size_t kSlotReading = 0;
constexpr std::size_t kSlotNothingKept = 1;
constexpr std::size_t kSlotKept = 2;
constexpr std::size_t kSlotListening = 5;
constexpr std::size_t kSlotToolsOnly = 6;
constexpr std::size_t kSlotNothingToDo = 7;
constexpr std::size_t kSlotWatching = 8;
constexpr std::size_t kSlotNothingYet = 9;
constexpr std::size_t kSlotReminder = 25;
constexpr std::size_t kSlotMinutes = 26;
constexpr std::size_t kSlotHours = 29;
constexpr std::size_t kSlotDays = 32;

// The emoji and one blank, then the slot's text with the persona name and the caller's values
// filled in one pass, so a value that holds a placeholder stays as it is.
std::string line(std::string_view emoji, std::string_view text, std::initializer_list<Placeholder> values) {
  std::string out(emoji);
  out.push_back(' ');
  out += fill_placeholders(text, values);
  return out;
}

std::string count_text(std::int64_t n) { return std::to_string(n); }

}  // namespace

std::size_t plural_slot(Language language, std::size_t first_slot, std::int64_t count) {
  if (count == 1) return first_slot;
  if (language == Language::Pl) {
    // The absolute value without overflow for the most negative count.
    const std::uint64_t m = count < 0 ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
    const std::uint64_t last = m % 10, last_two = m % 100;
    if (last >= 2 && last <= 4 && !(last_two >= 12 && last_two <= 14)) return first_slot + 1;
  }
  return first_slot + 2;
}

std::string voice_reading_notes(Language language) {
  return line(kEmojiReading, voice_text(language, kSlotReading), {{"name", std::string(kPersonaName)}});
}

std::string voice_kept_memories(Language language, std::int64_t count) {
  if (count == 0)
    return line(kEmojiKept, voice_text(language, kSlotNothingKept), {{"name", std::string(kPersonaName)}});
  return voice_count_message(language, kSlotKept, kEmojiKept, count);
}

std::string voice_agent_ready(Language language, std::string_view agent, bool listening) {
  return line(listening ? kEmojiListening : kEmojiToolsOnly,
              voice_text(language, listening ? kSlotListening : kSlotToolsOnly),
              {{"name", std::string(kPersonaName)}, {"agent", std::string(agent)}});
}

std::string voice_nothing_to_do(Language language) {
  return line(kEmojiNothingToDo, voice_text(language, kSlotNothingToDo), {{"name", std::string(kPersonaName)}});
}

std::string voice_watching_over(Language language, std::int64_t memories, std::uint64_t projects) {
  return line(kEmojiWatching, voice_text(language, kSlotWatching),
              {{"name", std::string(kPersonaName)},
               {"memories", count_text(memories)},
               {"projects", std::to_string(projects)}});
}

std::string voice_nothing_to_look_after(Language language) {
  return line(kEmojiNothingYet, voice_text(language, kSlotNothingYet), {{"name", std::string(kPersonaName)}});
}

std::string voice_count_message(Language language, std::size_t first_slot, std::string_view emoji, std::int64_t count) {
  return line(emoji, voice_text(language, plural_slot(language, first_slot, count)),
              {{"name", std::string(kPersonaName)}, {"count", count_text(count)}});
}

std::string voice_save_reminder(Language language, std::string_view project, std::int64_t minutes) {
  std::size_t triple = kSlotMinutes;
  std::int64_t count = minutes;
  if (minutes >= 2880) {
    triple = kSlotDays;
    count = minutes / 1440;
  } else if (minutes >= 90) {
    triple = kSlotHours;
    count = minutes / 60;
  }
  const std::string span =
      fill_placeholders(voice_text(language, plural_slot(language, triple, count)), {{"count", count_text(count)}});
  return line(kEmojiReminder, voice_text(language, kSlotReminder),
              {{"name", std::string(kPersonaName)}, {"project", std::string(project)}, {"span", span}});
}

std::string draw_double_box(std::uint16_t min_width, std::string_view text) {
  const std::size_t chars = util::char_count(text);
  const std::size_t outer = std::max<std::size_t>(chars + 2, min_width);
  const std::size_t inner = outer - 2;
  const std::size_t left = (inner - chars) / 2;
  const std::size_t right = inner - chars - left;
  std::string rule;
  for (std::size_t i = 0; i < inner; ++i) rule += "═";
  std::string out = "╔" + rule + "╗\n";
  out += "║" + std::string(left, ' ') + std::string(text) + std::string(right, ' ') + "║\n";
  out += "╚" + rule + "╝";
  return out;
}

}  // namespace velto::settings
