/*
 * Decodes raw terminal input into key and paste events. feed() appends bytes to buffer_, and
 * next() takes one event off its front, or returns nothing when the buffer is empty or its front
 * is still incomplete. Between the paste markers in_paste_ is set and text gathers in paste_,
 * across as many feeds as it takes. Once no more bytes are expected, flush() settles what next()
 * left waiting, such as a lone ESC.
 */
#include "term/keys.hpp"

#include "util/utf8.hpp"

namespace velto::term {
namespace {

constexpr char kEsc = '\x1b';
constexpr std::string_view kPasteEnd = "\x1b[201~";
// A sequence longer than this is garbage; dropping it keeps one stray ESC from swallowing input.
constexpr std::size_t kMaxSequence = 32;

Event key_event(KeyCode code, std::uint8_t modifiers = NoModifier, char32_t ch = 0, std::uint8_t function = 0) {
  Event e;
  e.key.code = code;
  e.key.ch = ch;
  e.key.function = function;
  e.key.modifiers = modifiers;
  return e;
}

// xterm's modifier parameter is 1 + (shift 1, alt 2, control 4).
std::uint8_t modifiers_from_param(int param) {
  if (param < 2) return NoModifier;
  // For example 6 gives bits 5, which is Shift and Control. Higher bits are ignored.
  int bits = param - 1;
  std::uint8_t out = NoModifier;
  if (bits & 1) out |= Shift;
  if (bits & 2) out |= Alt;
  if (bits & 4) out |= Control;
  return out;
}

std::optional<Event> tilde_key(int code, std::uint8_t mods) {
  switch (code) {
    case 1:
    case 7:
      return key_event(KeyCode::Home, mods);
    case 2:
      return key_event(KeyCode::Insert, mods);
    case 3:
      return key_event(KeyCode::Delete, mods);
    case 4:
    case 8:
      return key_event(KeyCode::End, mods);
    case 5:
      return key_event(KeyCode::PageUp, mods);
    case 6:
      return key_event(KeyCode::PageDown, mods);
    default:
      break;
  }
  struct FRow {
    int code;
    std::uint8_t f;
  };
  // The numbering has gaps at 16 and 22, so the function number cannot be computed from the code
  // by one subtraction: 15 is F5 but 17 is F6.
  static constexpr FRow kF[] = {{11, 1}, {12, 2}, {13, 3}, {14, 4},  {15, 5},  {17, 6},
                                {18, 7}, {19, 8}, {20, 9}, {21, 10}, {23, 11}, {24, 12}};
  for (const auto& row : kF)
    if (row.code == code) return key_event(KeyCode::F, mods, 0, row.f);
  return std::nullopt;
}

// Shared by the CSI and ESC O forms, which use the same final letters.
std::optional<Event> letter_key(char final, std::uint8_t mods) {
  switch (final) {
    case 'A':
      return key_event(KeyCode::Up, mods);
    case 'B':
      return key_event(KeyCode::Down, mods);
    case 'C':
      return key_event(KeyCode::Right, mods);
    case 'D':
      return key_event(KeyCode::Left, mods);
    case 'H':
      return key_event(KeyCode::Home, mods);
    case 'F':
      return key_event(KeyCode::End, mods);
    case 'Z':
      // Shift is added here because the sequence itself usually carries no modifier parameter.
      return key_event(KeyCode::BackTab, mods | Shift);
    case 'P':
      return key_event(KeyCode::F, mods, 0, 1);
    case 'Q':
      return key_event(KeyCode::F, mods, 0, 2);
    case 'R':
      return key_event(KeyCode::F, mods, 0, 3);
    case 'S':
      return key_event(KeyCode::F, mods, 0, 4);
    default:
      return std::nullopt;
  }
}

// A single byte below 0x80 that is not ESC.
Event ascii_key(unsigned char b) {
  if (b == '\r' || b == '\n') return key_event(KeyCode::Enter);
  if (b == '\t') return key_event(KeyCode::Tab);
  if (b == 0x7f || b == 0x08) return key_event(KeyCode::Backspace);
  if (b == 0) return key_event(KeyCode::Char, Control, U' ');
  // Byte 0x03 becomes 'a' + 2, Control with 'c'. Enter, Tab and Backspace were matched above, so
  // Control with h, i, j or m arrives as those keys.
  if (b >= 0x01 && b <= 0x1a) return key_event(KeyCode::Char, Control, U'a' + (b - 1));
  // Covers Control with the four characters from backslash to underscore: 0x1d gives ']'.
  if (b >= 0x1c && b <= 0x1f) return key_event(KeyCode::Char, Control, U'\\' + (b - 0x1c));
  return key_event(KeyCode::Char, NoModifier, b);
}

// Length of the UTF-8 sequence a lead byte starts, 0 for a byte that cannot lead one.
std::size_t utf8_length(unsigned char b) {
  if (b < 0x80) return 1;
  // 0xc0 and 0xc1 could only start overlong forms, and leads above 0xf4 would pass U+10FFFF, so
  // both yield 0.
  if (b >= 0xc2 && b <= 0xdf) return 2;
  if (b >= 0xe0 && b <= 0xef) return 3;
  if (b >= 0xf0 && b <= 0xf4) return 4;
  return 0;
}

}  // namespace

void KeyDecoder::feed(std::string_view bytes) { buffer_.append(bytes); }

std::optional<Event> KeyDecoder::next() {
  while (!buffer_.empty()) {
    if (in_paste_) {
      auto end = buffer_.find(kPasteEnd);
      if (end == std::string::npos) {
        // Keep a possible partial end marker in the buffer; move the rest into the paste.
        std::size_t keep = 0;
        // Tries the longest possible marker prefix first. With "abc" and ESC[20 in the buffer, n =
        // 4 matches, so "abc" moves to paste_ and four bytes wait for the rest.
        for (std::size_t n = std::min(buffer_.size(), kPasteEnd.size() - 1); n > 0; --n) {
          if (kPasteEnd.substr(0, n) == std::string_view(buffer_).substr(buffer_.size() - n)) {
            keep = n;
            break;
          }
        }
        paste_.append(buffer_, 0, buffer_.size() - keep);
        buffer_.erase(0, buffer_.size() - keep);
        return std::nullopt;
      }
      paste_.append(buffer_, 0, end);
      buffer_.erase(0, end + kPasteEnd.size());
      in_paste_ = false;
      Event e;
      e.type = EventType::Paste;
      // Converted only once the paste is complete, so a character split between two feeds is not
      // damaged.
      e.paste = util::lossy_utf8(paste_);
      paste_.clear();
      return e;
    }

    auto b = static_cast<unsigned char>(buffer_[0]);
    if (b != kEsc) {
      std::size_t len = utf8_length(b);
      if (len == 1) {
        buffer_.erase(0, 1);
        return ascii_key(b);
      }
      if (len == 0) {
        buffer_.erase(0, 1);
        return key_event(KeyCode::Char, NoModifier, U'\uFFFD');
      }
      if (buffer_.size() < len) {
        // Wait for the rest unless a byte already present cannot continue it.
        for (std::size_t i = 1; i < buffer_.size(); ++i)
          if ((static_cast<unsigned char>(buffer_[i]) & 0xc0) != 0x80) {
            buffer_.erase(0, 1);
            return key_event(KeyCode::Char, NoModifier, U'\uFFFD');
          }
        return std::nullopt;
      }
      std::string_view seq(buffer_.data(), len);
      char32_t cp = U'\uFFFD';
      // An invalid sequence costs only its lead byte; the bytes after it are decoded afresh, so a
      // key typed behind a broken character is kept.
      std::size_t used = 1;
      if (util::is_valid_utf8(seq)) {
        std::size_t pos = 0;
        cp = util::next_code_point(seq, pos);
        used = len;
      }
      buffer_.erase(0, used);
      return key_event(KeyCode::Char, NoModifier, cp);
    }

    // ESC: a sequence, Alt plus a key, or (after flush) a lone Esc.
    if (buffer_.size() == 1) return std::nullopt;
    char second = buffer_[1];
    if (second == '[') {
      // CSI: parameter bytes 0x30-0x3F, intermediates 0x20-0x2F, one final byte 0x40-0x7E.
      std::size_t i = 2;
      while (i < buffer_.size() && static_cast<unsigned char>(buffer_[i]) >= 0x20 &&
             static_cast<unsigned char>(buffer_[i]) <= 0x3f)
        ++i;
      if (i >= buffer_.size()) {
        // Without this limit an endless run of parameter bytes would hold back all later input.
        if (buffer_.size() > kMaxSequence) buffer_.clear();
        return std::nullopt;
      }
      auto final = static_cast<unsigned char>(buffer_[i]);
      std::string params = buffer_.substr(2, i - 2);
      buffer_.erase(0, i + 1);
      if (final < 0x40 || final > 0x7e) continue;  // malformed: dropped
      int p[2] = {0, 0};
      int index = 0;
      bool digits_only = true;
      for (char c : params) {
        if (c == ';') {
          // Only the first two parameters are kept, and the break stops before p[2] could be
          // written. ESC[1;5C gives p = {1, 5}: Right with Control.
          if (++index > 1) break;
        } else if (c >= '0' && c <= '9') {
          // Digits stop counting once the value reaches 100000, which keeps the int from
          // overflowing.
          if (p[index] < 100000) p[index] = p[index] * 10 + (c - '0');
        } else {
          digits_only = false;
        }
      }
      if (!digits_only) continue;
      std::uint8_t mods = modifiers_from_param(p[1]);
      if (final == '~') {
        if (p[0] == 200) {
          in_paste_ = true;
          // The loop goes round again so that paste text already in the buffer is handled at once.
          continue;
        }
        if (auto e = tilde_key(p[0], mods)) return e;
        continue;
      }
      if (auto e = letter_key(static_cast<char>(final), mods)) return e;
      continue;
    }
    if (second == 'O') {
      if (buffer_.size() < 3) return std::nullopt;
      char final = buffer_[2];
      buffer_.erase(0, 3);
      if (auto e = letter_key(final, NoModifier)) return e;
      continue;
    }
    if (second == kEsc) {
      // Only the first ESC is consumed; the second stays, since it may begin a sequence of its
      // own.
      buffer_.erase(0, 1);
      return key_event(KeyCode::Esc);
    }
    // Alt plus the key that follows.
    buffer_.erase(0, 1);
    // With the ESC removed, the buffer starts with an ordinary byte, so the call recurses only
    // once. ESC then 'a' becomes 'a' with Alt. If the character is still incomplete, the ESC is
    // put back and the next call starts from the same state.
    auto rest = next();
    if (!rest) {
      buffer_.insert(0, 1, kEsc);
      return std::nullopt;
    }
    rest->key.modifiers |= Alt;
    return rest;
  }
  return std::nullopt;
}

// Call this only after next() has returned nothing: outside a paste it takes whatever is buffered
// as unfinished, so a waiting 'a' would come out as U+FFFD.
std::optional<Event> KeyDecoder::flush() {
  // An open paste is left open, since a pause in the input does not mean that it has ended.
  if (in_paste_ || buffer_.empty()) return next();
  if (buffer_ == "\x1b") {
    buffer_.clear();
    return key_event(KeyCode::Esc);
  }
  if (buffer_[0] == kEsc) {
    // An unfinished sequence: Esc, and the rest is dropped.
    buffer_.clear();
    return key_event(KeyCode::Esc);
  }
  // An unfinished UTF-8 character.
  buffer_.erase(0, 1);
  return key_event(KeyCode::Char, NoModifier, U'\uFFFD');
}

}  // namespace velto::term
