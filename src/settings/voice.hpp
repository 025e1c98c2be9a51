#pragma once
// The persona's lines: one emoji, one blank and the filled text, in the persona language.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "settings/language.hpp"

namespace velto::settings {

inline constexpr std::size_t kVoiceSlotCount = 35;
inline constexpr std::string_view kPersonaName = "Zubel";

// The raw line at slot 0 to 34 in the language; empty past the last slot.
std::string_view voice_text(Language language, std::size_t slot);

// The slot of the triple starting at first_slot that a count takes: exactly 1 the one form,
// Polish 2-4 (not 12-14, by the last two digits) the few form, everything else the many form.
std::size_t plural_slot(Language language, std::size_t first_slot, std::int64_t count);

std::string voice_reading_notes(Language language);
// Count 0 says nothing was worth keeping; any other count is the counted line.
std::string voice_kept_memories(Language language, std::int64_t count);
// The bell line when the agent got the lifecycle hooks, the plug line when only the tools.
std::string voice_agent_ready(Language language, std::string_view agent, bool listening);
std::string voice_nothing_to_do(Language language);
std::string voice_watching_over(Language language, std::int64_t memories, std::uint64_t projects);
std::string voice_nothing_to_look_after(Language language);
// The counted line of the triple at first_slot with its emoji and the count filled in.
std::string voice_count_message(Language language, std::size_t first_slot, std::string_view emoji, std::int64_t count);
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

// The first slots of the counted triples the hooks speak.
inline constexpr std::size_t kSlotRemembered = 10;
inline constexpr std::size_t kSlotDueForReread = 13;
inline constexpr std::size_t kSlotThreadHeld = 16;
inline constexpr std::size_t kSlotMightFit = 19;
inline constexpr std::size_t kSlotSubagentKept = 22;

}  // namespace velto::settings
