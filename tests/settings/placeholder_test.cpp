/*
 * Covers the filling of "{key}" marks in interface texts with strings, counts, signed numbers and
 * error messages. The two ways of filling several keys differ: fill_placeholders takes them all in
 * one pass over the text, while repeated calls of the single-key functions scan the earlier
 * results again.
 */
#include "settings/placeholder.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "settings/ui_texts.hpp"

namespace velto::settings {
namespace placeholder_test {

TEST(FillPlaceholder, ReplacesEveryOccurrenceOfTheKey) {
  const std::string_view delete_memory = ui_text(Language::En, UiText::DeleteMemoryQuestion);
  EXPECT_EQ(fill_placeholder_id(delete_memory, 42), "Delete memory #42?");
  EXPECT_EQ(fill_placeholder_id(delete_memory, -7), "Delete memory #-7?");
  EXPECT_EQ(fill_placeholder("{a} and {a}", "a", "x"), "x and x");
  EXPECT_EQ(fill_placeholder("no key here {b}", "a", "x"), "no key here {b}");
  // The inner "{a}" is the mark, so the outer braces stay as ordinary text.
  EXPECT_EQ(fill_placeholder("{{a}}", "a", "x"), "{x}");
  EXPECT_EQ(fill_placeholder("{a", "a", "x"), "{a");
  // The largest unsigned and the smallest signed value would come out wrong if either were
  // converted through the other's type.
  EXPECT_EQ(fill_placeholder_count("{n}", "n", std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(fill_placeholder_number("{n}", "n", std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(fill_placeholder_error(ui_text(Language::En, UiText::SetupFailed), "disk full"), "setup failed: disk full");
}

TEST(FillPlaceholder, TheInsertedTextIsNotScannedAgain) {
  // Scanning the inserted text again would find the same key each time and never finish.
  EXPECT_EQ(fill_placeholder("{a}", "a", "{a}"), "{a}");
  // A project named "{count}" is not replaced by the count filled with it.
  EXPECT_EQ(fill_placeholders(" in {project} of {count} ", {{"project", "{count}"}, {"count", "3"}}),
            " in {count} of 3 ");
}

TEST(FillPlaceholder, GermanAdoptCountsFilledKeyByKeyLeavesNoBraces) {
  // Filling key by key is enough here because digits can never form a new mark. A key misspelt in
  // the translation would stay in its braces and be caught by the search below.
  std::string text(ui_text(Language::De, UiText::AdoptCounts));
  text = fill_placeholder_count(text, "observations", 3);
  text = fill_placeholder_count(text, "sessions", 2);
  text = fill_placeholder_count(text, "prompts", 0);
  text = fill_placeholder_count(text, "relations", 1);
  EXPECT_EQ(text.find_first_of("{}"), std::string::npos) << text;
  EXPECT_EQ(text, "3 Erinnerungen, 2 Sitzungen, 0 Prompts, 1 Beziehungen");
}

}  // namespace placeholder_test
}  // namespace velto::settings
