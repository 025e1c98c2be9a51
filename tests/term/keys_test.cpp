/*
 * Feeds raw terminal bytes to a KeyDecoder and checks the events that come out. Bytes go in by
 * feed, next is called until it has nothing more to give, and flush then settles what is still
 * held, such as an Esc with nothing after it. The decode helper does this with a fresh decoder for
 * each call, while tests that hold their own decoder check what it remembers from one feed to the
 * next.
 */
#include "term/keys.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace velto::term {
namespace keys_test {

Key key(KeyCode code, std::uint8_t mods = NoModifier, char32_t ch = 0, std::uint8_t f = 0) {
  Key k;
  k.code = code;
  k.ch = ch;
  k.function = f;
  k.modifiers = mods;
  return k;
}

// The order matters: next takes the complete events first, so flush sees only the unfinished tail.
// With flush left false, such a tail is lost together with the local decoder.
std::vector<Event> decode(std::string_view bytes, bool flush = false) {
  KeyDecoder decoder;
  decoder.feed(bytes);
  std::vector<Event> out;
  while (auto e = decoder.next()) out.push_back(*e);
  if (flush)
    while (auto e = decoder.flush()) out.push_back(*e);
  return out;
}

struct Row {
  // Read as a C string, so a row can't hold a NUL byte: the text would end there.
  const char* bytes;
  Key want;
};

TEST(TermKeys, DecodesEachKeyOfTheTable) {
  const Row rows[] = {
      {"a", key(KeyCode::Char, NoModifier, U'a')},
      {" ", key(KeyCode::Char, NoModifier, U' ')},
      {"\r", key(KeyCode::Enter)},
      {"\n", key(KeyCode::Enter)},
      {"\t", key(KeyCode::Tab)},
      {"\x7f", key(KeyCode::Backspace)},
      {"\x08", key(KeyCode::Backspace)},
      {"\x03", key(KeyCode::Char, Control, U'c')},
      {"\x15", key(KeyCode::Char, Control, U'u')},
      {"\x1b[A", key(KeyCode::Up)},
      {"\x1b[B", key(KeyCode::Down)},
      {"\x1b[C", key(KeyCode::Right)},
      {"\x1b[D", key(KeyCode::Left)},
      {"\x1bOA", key(KeyCode::Up)},
      {"\x1b[H", key(KeyCode::Home)},
      {"\x1b[F", key(KeyCode::End)},
      {"\x1b[1~", key(KeyCode::Home)},
      {"\x1b[4~", key(KeyCode::End)},
      {"\x1b[2~", key(KeyCode::Insert)},
      {"\x1b[3~", key(KeyCode::Delete)},
      {"\x1b[5~", key(KeyCode::PageUp)},
      {"\x1b[6~", key(KeyCode::PageDown)},
      {"\x1b[Z", key(KeyCode::BackTab, Shift)},
      {"\x1bOP", key(KeyCode::F, NoModifier, 0, 1)},
      {"\x1b[15~", key(KeyCode::F, NoModifier, 0, 5)},
      {"\x1b[24~", key(KeyCode::F, NoModifier, 0, 12)},
      {"\x1b[1;5A", key(KeyCode::Up, Control)},
      {"\x1b[1;2B", key(KeyCode::Down, Shift)},
      {"\x1b[3;3~", key(KeyCode::Delete, Alt)},
      {"\x1bx", key(KeyCode::Char, Alt, U'x')},
      {"\x1b\x7f", key(KeyCode::Backspace, Alt)},
      {"\xc3\xa9", key(KeyCode::Char, NoModifier, U'\u00e9')},
      {"\xe2\x96\xb8", key(KeyCode::Char, NoModifier, U'\u25b8')},
      {"\xf0\x9f\x91\x80", key(KeyCode::Char, NoModifier, U'\U0001F440')},
  };
  // No flush here, so a row must be complete by its own bytes; a lone Esc would give no event and
  // is tested below.
  for (const auto& row : rows) {
    auto events = decode(row.bytes);
    // Exactly one event also shows that no tail of a sequence, such as the "5~" of "\x1b[15~",
    // leaks out as typed characters.
    ASSERT_EQ(events.size(), 1u) << row.bytes;
    EXPECT_EQ(events[0].type, EventType::Key);
    EXPECT_EQ(events[0].key, row.want) << "bytes: " << row.bytes;
  }
}

TEST(TermKeys, LoneEscWaitsForFlushAndPiecesJoin) {
  KeyDecoder decoder;
  decoder.feed("\x1b");
  EXPECT_FALSE(decoder.next());
  EXPECT_TRUE(decoder.pending());
  auto esc = decoder.flush();
  ASSERT_TRUE(esc);
  EXPECT_EQ(esc->key.code, KeyCode::Esc);
  EXPECT_FALSE(decoder.pending());

  // A sequence split over reads is one key.
  decoder.feed("\x1b[");
  EXPECT_FALSE(decoder.next());
  decoder.feed("1;5");
  EXPECT_FALSE(decoder.next());
  decoder.feed("C");
  auto right = decoder.next();
  ASSERT_TRUE(right);
  EXPECT_EQ(right->key, key(KeyCode::Right, Control));

  // A UTF-8 character split over reads.
  decoder.feed("\xe2\x9c");
  EXPECT_FALSE(decoder.next());
  decoder.feed("\x93");
  auto tick = decoder.next();
  ASSERT_TRUE(tick);
  EXPECT_EQ(tick->key.ch, U'\u2713');

  // ESC ESC is Esc followed by whatever the second one starts.
  auto two = decode("\x1b\x1b[A");
  // No flush is needed: the second ESC already settles the first, whereas "\x1bx" in the table
  // joins into Alt and x.
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].key.code, KeyCode::Esc);
  EXPECT_EQ(two[1].key.code, KeyCode::Up);
}

TEST(TermKeys, BracketedPasteIsOneEventWhateverItHolds) {
  auto events = decode("x\x1b[200~line one\r\ny\x1b[A\x03\x1b[201~z");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].key.ch, U'x');
  EXPECT_EQ(events[1].type, EventType::Paste);
  EXPECT_EQ(events[1].paste, "line one\r\ny\x1b[A\x03");
  EXPECT_EQ(events[2].key.ch, U'z');

  // The end marker split across reads, and a paste that has not ended yet is not flushed as keys.
  KeyDecoder decoder;
  decoder.feed("\x1b[200~abc\x1b[20");
  EXPECT_FALSE(decoder.next());
  // Unlike a lone Esc, an open paste survives flush. The held "\x1b[20" must neither become a key
  // nor be added to the text, since "1~" completes the marker.
  EXPECT_FALSE(decoder.flush());
  decoder.feed("1~");
  auto paste = decoder.next();
  ASSERT_TRUE(paste);
  EXPECT_EQ(paste->type, EventType::Paste);
  EXPECT_EQ(paste->paste, "abc");
}

TEST(TermKeys, BadInputNeverCrashesOrSticks) {
  // Invalid UTF-8 bytes become U+FFFD, one each, and decoding goes on.
  auto bad = decode("\xff\x80q");
  ASSERT_EQ(bad.size(), 3u);
  EXPECT_EQ(bad[0].key.ch, U'\uFFFD');
  EXPECT_EQ(bad[1].key.ch, U'\uFFFD');
  EXPECT_EQ(bad[2].key.ch, U'q');
  // A lead byte followed by a non-continuation byte.
  auto cut = decode("\xc3q");
  ASSERT_EQ(cut.size(), 2u);
  EXPECT_EQ(cut[0].key.ch, U'\uFFFD');
  EXPECT_EQ(cut[1].key.ch, U'q');
  // Unknown sequences are dropped whole.
  auto unknown = decode("\x1b[99~\x1b[?1;2cq");
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(unknown[0].key.ch, U'q');
  // A truncated sequence becomes Esc on flush and leaves nothing behind.
  auto truncated = decode("\x1b[1;", true);
  // One event for four bytes: "[1;" goes with the Esc and does not turn into three characters.
  ASSERT_EQ(truncated.size(), 1u);
  EXPECT_EQ(truncated[0].key.code, KeyCode::Esc);
  // An endless parameter run is dropped instead of swallowing later input.
  KeyDecoder decoder;
  decoder.feed("\x1b[" + std::string(100, '1'));
  EXPECT_FALSE(decoder.next());
  // If the run were still held, the "k" fed next would count as the final byte of the sequence and
  // vanish with it.
  EXPECT_FALSE(decoder.pending());
  decoder.feed("k");
  auto k = decoder.next();
  ASSERT_TRUE(k);
  EXPECT_EQ(k->key.ch, U'k');
}

}  // namespace keys_test
}  // namespace velto::term
