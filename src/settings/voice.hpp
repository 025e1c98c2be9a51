#pragma once
// The persona's lines: one emoji, one blank and the filled text, in the persona language.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "settings/language.hpp"

namespace velto::settings {

// The persona's lines by name. Each name's value is the row of its line in the table, where its 13
// translations are kept; a counted line is three rows in a row, its one, few and many forms.
enum class VoiceText : std::size_t {
  ReadingNotes,
  NothingKept,
  KeptOne,
  KeptFew,
  KeptMany,
  Listening,
  ToolsOnly,
  NothingToDo,
  WatchingOver,
  NothingToLookAfter,
  RememberedOne,
  RememberedFew,
  RememberedMany,
  DueForRereadOne,
  DueForRereadFew,
  DueForRereadMany,
  ThreadHeldOne,
  ThreadHeldFew,
  ThreadHeldMany,
  MightFitOne,
  MightFitFew,
  MightFitMany,
  SubagentKeptOne,
  SubagentKeptFew,
  SubagentKeptMany,
  SaveReminder,
  // The span of the save reminder.
  MinutesOne,
  MinutesFew,
  MinutesMany,
  HoursOne,
  HoursFew,
  HoursMany,
  DaysOne,
  DaysFew,
  DaysMany,
};

inline constexpr std::size_t kVoiceTextCount = static_cast<std::size_t>(VoiceText::DaysMany) + 1;
inline constexpr std::string_view kPersonaName = "Zubel";

// The raw line in the language; empty for a value past the last name.
std::string_view voice_text(Language language, VoiceText text);

// The form of the counted line whose one form is `one` that a count takes: exactly 1 the one
// form, Polish 2-4 (not 12-14, by the last two digits) the few form, everything else the many form.
VoiceText plural_text(Language language, VoiceText one, std::int64_t count);

std::string voice_reading_notes(Language language);
// Count 0 says nothing was worth keeping; any other count is the counted line.
std::string voice_kept_memories(Language language, std::int64_t count);
// The bell line when the agent got the lifecycle hooks, the plug line when only the tools.
std::string voice_agent_ready(Language language, std::string_view agent, bool listening);
std::string voice_nothing_to_do(Language language);
std::string voice_watching_over(Language language, std::int64_t memories, std::uint64_t projects);
std::string voice_nothing_to_look_after(Language language);
// The counted line whose one form is `one`, with its emoji and the count filled in.
std::string voice_count_message(Language language, VoiceText one, std::string_view emoji, std::int64_t count);
// The reminder to save, with the time since the last save in minutes, hours or days.
std::string voice_save_reminder(Language language, std::string_view project, std::int64_t minutes);

// Three lines framing text in a double-line box at least min_width character cells wide.
std::string draw_double_box(std::uint16_t min_width, std::string_view text);

// The emoji of the counted lines the hooks speak.
inline constexpr std::string_view kEmojiRemembered = "📚";
inline constexpr std::string_view kEmojiDueForReread = "📖";
inline constexpr std::string_view kEmojiThreadHeld = "🧶";
inline constexpr std::string_view kEmojiMightFit = "🔎";
inline constexpr std::string_view kEmojiSubagentKept = "😼";

}  // namespace velto::settings
