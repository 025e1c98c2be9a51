/*
 * Finds the useful sentences in a session summary: the listed items under a learning heading, and
 * one short headline. Both readers make the text valid UTF-8 and blank out fenced code before they
 * look for anything, so headings and lists inside code are not mistaken for prose. The heading
 * expression is built once from a table of phrases in several languages. Candidate lines pass
 * through strip_emphasis before they are measured, so marks do not count towards the minimum
 * lengths.
 */
#include "rules/learnings.hpp"

#include <algorithm>
#include <array>

#include "rules/normalize.hpp"
#include "rules/regex.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace velto::rules {
namespace {

// Every heading is recognised in every text; the rows group them by language only.
constexpr std::array<std::string_view, 41> kLearningHeadings = {
    // en
    "Key Learnings",
    "Learnings",
    "Key Takeaways",
    // es
    "Aprendizajes Clave",
    "Aprendizajes",
    "Lecciones Aprendidas",
    // pt
    "Aprendizados Principais",
    "Aprendizados",
    "Aprendizagens",
    "Lições Aprendidas",
    // fr
    "Enseignements Clés",
    "Enseignements",
    "Apprentissages",
    "Leçons Apprises",
    // de
    "Wichtigste Erkenntnisse",
    "Erkenntnisse",
    "Lernpunkte",
    // it
    "Apprendimenti Chiave",
    "Apprendimenti",
    "Lezioni Apprese",
    // ro
    "Principalele Învățăminte",
    "Învățăminte",
    "Lecții Învățate",
    // ca
    "Aprenentatges Clau",
    "Aprenentatges",
    "Lliçons Apreses",
    // gl
    "Aprendizaxes Clave",
    "Aprendizaxes",
    "Leccións Aprendidas",
    // eu
    "Ikasitako Nagusiak",
    "Ikasitakoak",
    "Ikaskuntzak",
    // nl
    "Belangrijkste Inzichten",
    "Inzichten",
    "Leerpunten",
    // pl
    "Kluczowe Wnioski",
    "Wnioski",
    "Kluczowe Spostrzezenia",
    // sv
    "Viktigaste Lärdomar",
    "Lärdomar",
    "Insikter",
};

struct CharClass {
  std::u32string_view members;
  std::string_view written;
};

// The sets share no letter and hold lower-case forms only; a capital goes into the fragment as
// itself and relies on the pattern's (?i). "Clés" becomes "C[lł][eéèêë][sś]".
constexpr CharClass kCharClasses[] = {
    {U"aàáâäå", "[aáàâäå]"}, {U"eèéêë", "[eéèêë]"}, {U"iìíîï", "[iíìîï]"}, {U"oòóôö", "[oóòôö]"}, {U"uùúûü", "[uúùûü]"},
    {U"cç", "[cç]"},         {U"nñ", "[nñ]"},       {U"sś", "[sś]"},       {U"lł", "[lł]"},       {U"zźż", "[zżź]"},
};

constexpr std::string_view kSpecialChars = "\\.+*?()|[]{}^$#&-~";

// Walks by code point rather than by byte, since a letter such as "ç" takes two bytes and must be
// looked up whole; a letter in no class is copied as it is.
std::string learning_heading_fragment(std::string_view heading) {
  std::string fragment;
  std::size_t pos = 0;
  while (pos < heading.size()) {
    const std::size_t start = pos;
    const char32_t cp = util::next_code_point(heading, pos);
    if (cp == U' ') {
      fragment += "\\s+";
      continue;
    }
    const CharClass* found = nullptr;
    for (const CharClass& c : kCharClasses) {
      if (c.members.find(cp) != std::u32string_view::npos) found = &c;
    }
    if (found != nullptr) {
      fragment += found->written;
      continue;
    }
    // The range test comes before the cast: U+012A narrowed to a char would be 0x2A, the code of
    // '*', and would wrongly gain a backslash.
    if (cp < 0x80 && kSpecialChars.find(static_cast<char>(cp)) != std::string_view::npos) fragment += '\\';
    fragment.append(heading.substr(start, pos - start));
  }
  return fragment;
}

std::string build_learning_header_pattern() {
  std::vector<std::string> fragments;
  fragments.reserve(kLearningHeadings.size());
  for (std::string_view heading : kLearningHeadings) fragments.push_back(learning_heading_fragment(heading));
  // Longest first, so that "Aprendizados Principais" is tried before "Aprendizados".
  std::stable_sort(fragments.begin(), fragments.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::string pattern = "(?im)^#{2,3}\\s+(?:";
  for (std::size_t i = 0; i < fragments.size(); ++i) {
    if (i > 0) pattern += '|';
    pattern += fragments[i];
  }
  // The closing \s* may run over blank lines, but $ makes it stop before a line feed or at the end
  // of the text. The line feed ahead of a following heading is thus left for section_header_regex,
  // which needs it.
  pattern += ")s?:?\\s*$";
  return pattern;
}

// A section runs to the next heading of level one to three; "#### " does not end it, so deeper
// subsections stay with their parent.
const Regex& section_header_regex() {
  static const Regex r("\n#{1,3} ", "section header regex is valid");
  return r;
}

// Must run before the italic expression, which would find "*a*" inside "**a**" and leave one pair
// of asterisks behind.
const Regex& bold_regex() {
  static const Regex r("\\*\\*([^*]+)\\*\\*", "bold regex is valid");
  return r;
}

const Regex& code_regex() {
  static const Regex r("`([^`]+)`", "code regex is valid");
  return r;
}

const Regex& italic_regex() {
  static const Regex r("\\*([^*]+)\\*", "italic regex is valid");
  return r;
}

// The expressions need valid UTF-8; a summary with stray bytes is read with U+FFFD in their place,
// a copy held in `held`. Valid text is read where it lies.
std::string_view valid_view(std::string_view text, std::string& held) {
  if (util::is_valid_utf8(text)) return text;
  held = util::lossy_utf8(text);
  return held;
}

// strip_code_fences, copied into `held` only when there is a fence to blank out.
std::string_view without_code_fences(std::string_view text, std::string& held) {
  if (text.find("```") == std::string_view::npos) return text;
  held = strip_code_fences(text);
  return held;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

const std::string& learning_header_pattern() {
  static const std::string kPattern = build_learning_header_pattern();
  return kPattern;
}

const Regex& learning_header_regex() {
  static const Regex r(learning_header_pattern(), "learning header regex is valid");
  return r;
}

const Regex& numbered_learning_regex() {
  static const Regex r("(?m)^\\s*\\d+[.)]\\s+(.+)", "numbered learning regex is valid");
  return r;
}

// White space must follow the mark, so a line that opens with "**bold**" is not taken for a
// bullet.
const Regex& bullet_learning_regex() {
  static const Regex r("(?m)^\\s*[-*]\\s+(.+)", "bullet learning regex is valid");
  return r;
}

// Flips `in_block` at every line that opens with three back-quotes after its indent, so a fence
// without a partner blanks everything down to the end of the text.
std::string strip_code_fences(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_block = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    const std::string_view line = text.substr(pos, end - pos);
    const bool fence = starts_with(util::trim_start(line), "```");
    if (fence || in_block) {
      // One blank per byte, not per character, keeps offsets equal to the input's and leaves plain
      // ASCII where a multi-byte letter stood.
      for (char c : line) out += c == '\n' ? '\n' : ' ';
      if (fence) in_block = !in_block;
    } else {
      out.append(line);
    }
    pos = end;
  }
  return out;
}

std::string strip_emphasis(std::string_view text) {
  std::string current;
  std::string_view view = valid_view(text, current);
  // A pass runs only where its mark occurs: one that matches nothing gives the text back unchanged.
  const std::pair<const Regex*, char> passes[] = {{&bold_regex(), '*'}, {&code_regex(), '`'}, {&italic_regex(), '*'}};
  for (const auto& [expression, mark] : passes) {
    if (view.find(mark) == std::string_view::npos) continue;
    std::string next = expression->replace_with_group(view);
    current = std::move(next);
    // The move has replaced the buffer that `view` may have pointed into, so it must be set again
    // before the next pass reads it.
    view = current;
  }
  return collapse_whitespace(view);
}

std::vector<std::string> collect_learning_items(const Regex& expression, std::string_view text) {
  std::string held;
  const std::string_view valid = valid_view(text, held);
  std::vector<std::string> items;
  std::size_t search = 0;
  while (search <= valid.size()) {
    const auto m = expression.find(valid, search);
    if (!m) break;
    std::string item = strip_emphasis(valid.substr(m->group_begin, m->group_end - m->group_begin));
    // Measured after the marks are gone: "1. Use **one** lock" gives "Use one lock", three words
    // in 12 bytes, and is dropped.
    if (item.size() >= 20 && util::count_words(item, 4) >= 4) items.push_back(std::move(item));
    // An empty match moves on by one byte; otherwise the same place would be found again without
    // end.
    search = m->end > m->begin ? m->end : m->end + 1;
  }
  return items;
}

// Headings are gathered front to back and tried back to front, so a last section that yields no
// items gives way to an earlier one. The two held strings must outlive `stripped`, which may point
// into them.
std::vector<std::string> extract_key_learnings(std::string_view text) {
  std::string valid_held, stripped_held;
  const std::string_view stripped = without_code_fences(valid_view(text, valid_held), stripped_held);
  std::vector<Regex::Match> headers;
  std::size_t search = 0;
  while (search <= stripped.size()) {
    const auto m = learning_header_regex().find(stripped, search);
    if (!m) break;
    headers.push_back(*m);
    search = m->end > m->begin ? m->end : m->end + 1;
  }
  for (auto it = headers.rbegin(); it != headers.rend(); ++it) {
    std::string_view section = stripped.substr(it->end);
    if (const auto next = section_header_regex().find(section)) section = section.substr(0, next->begin);
    auto numbered = collect_learning_items(numbered_learning_regex(), section);
    if (!numbered.empty()) return numbered;
    auto bullets = collect_learning_items(bullet_learning_regex(), section);
    if (!bullets.empty()) return bullets;
  }
  return {};
}

std::optional<std::string> headline(std::string_view text, std::size_t max_chars) {
  std::string valid_held, stripped_held;
  const std::string_view stripped = without_code_fences(valid_view(text, valid_held), stripped_held);
  std::size_t pos = 0;
  while (pos <= stripped.size()) {
    const std::size_t nl = stripped.find('\n', pos);
    const std::size_t end = nl == std::string::npos ? stripped.size() : nl;
    std::string_view line = util::trim(stripped.substr(pos, end - pos));
    // Advanced before the tests below, so that each `continue` moves on to the next line.
    pos = end + 1;
    if (line.empty() || line.front() == '#' || starts_with(line, "---")) continue;
    if (starts_with(line, "- ") || starts_with(line, "* ") || starts_with(line, "+ ")) line.remove_prefix(2);
    const std::string candidate = strip_emphasis(line);
    if (util::char_count(candidate) < 12 || util::count_words(candidate, 4) < 4) continue;
    if (util::char_count(candidate) <= max_chars) return candidate;

    std::size_t cut = 0;
    // `n` counts characters while `cut` counts bytes: the inner loop carries it over continuation
    // bytes so that no letter is split.
    for (std::size_t n = 0; cut < candidate.size() && n < max_chars; ++n) {
      ++cut;
      while (cut < candidate.size() && !util::is_char_boundary(candidate, cut)) ++cut;
    }
    std::string_view head = std::string_view(candidate).substr(0, cut);
    // Drops the last, possibly broken word: with max_chars 14, "Cache the parsed rules" is cut to
    // "Cache the pars", then to "Cache the", and comes out as "Cache the…".
    const std::size_t blank = head.rfind(' ');
    if (blank != std::string_view::npos) head = head.substr(0, blank);
    while (!head.empty()) {
      const char c = head.back();
      if (c != ' ' && c != ',' && c != '.' && c != ':' && c != ';') break;
      head.remove_suffix(1);
    }
    std::string out(head);
    out += "\xE2\x80\xA6";
    return out;
  }
  return std::nullopt;
}

}  // namespace velto::rules
