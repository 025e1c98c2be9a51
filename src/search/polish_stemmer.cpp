#include "search/polish_stemmer.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <unordered_map>

#include "util/utf8.hpp"

namespace velto::search {
namespace {

// Where an ending may be taken off: R1 (after the first non-vowel that follows
// a vowel), or when at least two (one) characters stay before it.
enum class Cond : std::uint8_t { R1, TwoChars, OneChar };

struct Alternative {
  Cond cond;
  std::string_view replacement;
};

// An ending's alternatives, tried in order; when none holds, the next shorter
// ending that matches is tried, as a Snowball among does.
struct Rule {
  Alternative alternatives[2];
  int count = 0;
};

constexpr std::size_t kMaxEndingChars = 16;

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct Table {
  std::unordered_map<std::string, Rule, StringHash, std::equal_to<>> rules;
  std::size_t max_bytes = 0;
  std::size_t max_chars = 0;

  void add(std::string ending, Cond cond, std::string_view replacement = {}) {
    Rule& rule = rules[std::move(ending)];
    rule.alternatives[rule.count++] = Alternative{cond, replacement};
  }
};

// Conditional-mood particles, taken off first and only inside R1.
constexpr std::string_view kParticles[] = {"byście", "byśmy", "bym", "byś", "by"};

// Adjective endings, also the tails of comparatives and active participles.
constexpr std::string_view kAdjectiveEndings[] = {"a",  "ą",   "e",   "y",    "ego", "ej",   "emu", "ych",
                                                  "ym", "ymi", "ich", "iego", "iej", "iemu", "im",  "imi"};

Table build_table() {
  Table t;
  // Noun case endings.
  for (std::string_view e : {"a",  "ia",  "e",  "ie",  "ach", "iach", "i",  "ami", "iami", "owi", "iowi",
                             "em", "iem", "om", "iom", "o",   "u",    "iu", "ów",  "ą",    "ią"})
    t.add(std::string(e), Cond::R1);

  // Adjectives, comparatives (-sz-, -iejsz-) and active participles (-ąc-, -ając-).
  for (std::string_view e : kAdjectiveEndings)
    if (e != "a" && e != "ą" && e != "e") t.add(std::string(e), Cond::TwoChars);
  for (std::string_view stem : {"iejsz", "ąc", "ając"})
    for (std::string_view e : kAdjectiveEndings) t.add(std::string(stem) + std::string(e), Cond::TwoChars);
  for (std::string_view e : kAdjectiveEndings)
    if (e != "ą") t.add("sz" + std::string(e), Cond::TwoChars);
  // "szą" ends comparatives (lepszą) inside R1 and verbs (piszą: pis-) elsewhere.
  t.add("szą", Cond::R1);
  t.add("szą", Cond::TwoChars, "s");
  for (std::string_view e : kAdjectiveEndings) t.add("sząc" + std::string(e), Cond::TwoChars, "s");
  t.add("szę", Cond::TwoChars, "s");

  // Verbs: infinitives, present tense, imperatives, adverbial participles.
  for (std::string_view e : {"ać",  "ieć",  "ić",   "ąć",   "aść", "eść", "ę",  "esz",   "asz", "isz", "emy", "amy",
                             "imy", "ecie", "acie", "icie", "cie", "ają", "aj", "ajcie", "am",  "ąc",  "ając"})
    t.add(std::string(e), Cond::TwoChars);

  // Past tense with its person endings; after another vowel only the -ł- stays.
  for (std::string_view stem : {"ał", "iał", "ił"})
    for (std::string_view e : {"", "a", "o", "y", "em", "am", "aś", "eś", "yście", "yśmy"})
      t.add(std::string(stem) + std::string(e), Cond::TwoChars);
  for (std::string_view e : {"ali", "aliście", "aliśmy", "ili", "iliście", "iliśmy", "ieli", "ieliście", "ieliśmy"})
    t.add(std::string(e), Cond::TwoChars);
  for (std::string_view e : {"liście", "liśmy", "łaś", "łeś", "łyście", "łyśmy"})
    t.add(std::string(e), Cond::TwoChars, "ł");

  // A soft consonant left at the end is written plain.
  t.add("ć", Cond::OneChar, "c");
  t.add("ń", Cond::OneChar, "n");
  t.add("ś", Cond::OneChar, "s");
  t.add("ź", Cond::OneChar, "z");

  for (const auto& [ending, rule] : t.rules) {
    t.max_bytes = std::max(t.max_bytes, ending.size());
    t.max_chars = std::max(t.max_chars, util::char_count(ending));
  }
  t.max_chars = std::min(t.max_chars, kMaxEndingChars);
  return t;
}

const Table& table() {
  static const Table t = build_table();
  return t;
}

bool is_vowel(char32_t c) {
  switch (c) {
    case U'a':
    case U'e':
    case U'i':
    case U'o':
    case U'u':
    case U'y':
    case U'ą':
    case U'ę':
    case U'ó':
      return true;
    default:
      return false;
  }
}

// Byte offset of R1: just past the first non-vowel that follows a vowel.
std::size_t region_start(std::string_view word) {
  bool after_vowel = false;
  std::size_t pos = 0;
  while (pos < word.size()) {
    const char32_t c = util::next_code_point(word, pos);
    const bool vowel = is_vowel(c);
    if (after_vowel && !vowel) return pos;
    after_vowel = vowel;
  }
  return word.size();
}

bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

bool at_least_chars(std::string_view prefix, std::size_t wanted) {
  std::size_t n = 0;
  for (char b : prefix)
    if (!is_continuation(b) && ++n >= wanted) return true;
  return wanted == 0;
}

bool holds(Cond cond, std::string_view word, std::size_t start, std::size_t p1) {
  switch (cond) {
    case Cond::R1:
      return start >= p1;
    case Cond::TwoChars:
      return at_least_chars(word.substr(0, start), 2);
    case Cond::OneChar:
      return at_least_chars(word.substr(0, start), 1);
  }
  return false;
}

}  // namespace

std::string_view PolishStemmer::stem(std::string_view word) {
  const Table& t = table();
  const std::size_t p1 = region_start(word);

  for (std::string_view particle : kParticles) {
    if (word.ends_with(particle)) {
      if (word.size() - particle.size() >= p1) word.remove_suffix(particle.size());
      break;
    }
  }

  // Start offsets of the word's last characters, shortest suffix first.
  std::array<std::size_t, kMaxEndingChars> starts;
  std::size_t n = 0;
  std::size_t pos = word.size();
  while (pos > 0 && n < t.max_chars) {
    --pos;
    while (pos > 0 && is_continuation(word[pos])) --pos;
    if (word.size() - pos > t.max_bytes) break;
    starts[n++] = pos;
  }

  while (n > 0) {
    const std::size_t start = starts[--n];
    const auto found = t.rules.find(word.substr(start));
    if (found == t.rules.end()) continue;
    const Rule& rule = found->second;
    for (int i = 0; i < rule.count; ++i) {
      const Alternative& alt = rule.alternatives[i];
      if (holds(alt.cond, word, start, p1)) {
        out_.assign(word.substr(0, start));
        out_.append(alt.replacement);
        return out_;
      }
    }
  }
  out_.assign(word);
  return out_;
}

}  // namespace velto::search
