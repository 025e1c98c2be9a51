/*
 * Reduces incoming texts to the forms that are stored and compared. Private passages are replaced
 * first, then the length is bounded, and the hash is taken from what remains;
 * normalize_observation runs this whole path for one record. Unknown types and scopes fall back to
 * a default word, whereas a topic key or project name that comes out empty is left unset there. No
 * function keeps state between calls. Stored texts are bounded in bytes, previews in characters.
 */
#include "rules/normalize.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "platform/random.hpp"
#include "util/sha256.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace velto::rules {
namespace {

constexpr char kHex[] = "0123456789abcdef";

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// `needle` is lower-case ASCII. For the letters of the private tags ASCII case folding
// equals Unicode simple case folding: no other character folds onto them.
std::size_t find_ascii_ci(std::string_view text, std::string_view needle, std::size_t from) {
  if (needle.size() > text.size()) return std::string_view::npos;
  for (std::size_t i = from; i + needle.size() <= text.size(); ++i) {
    std::size_t k = 0;
    while (k < needle.size() && ascii_lower(text[i + k]) == needle[k]) ++k;
    if (k == needle.size()) return i;
  }
  return std::string_view::npos;
}

// The byte index just past the first `n` characters (or the end).
std::size_t byte_index_after_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  while (i < text.size() && n > 0) {
    ++i;
    while (i < text.size() && !util::is_char_boundary(text, i)) ++i;
    --n;
  }
  return i;
}

// Replaces every run of `c` by one `c`; equals replacing "cc" by "c" until none is left.
std::string squeeze(std::string_view text, char c) {
  std::string out;
  out.reserve(text.size());
  for (char x : text) {
    if (x == c && !out.empty() && out.back() == c) continue;
    out += x;
  }
  return out;
}

// collapse_whitespace of the text, read no further than its first `max_chars` + 1 characters
// (as util::char_count counts them): enough to tell whether the whole is longer and to cut it.
std::string collapse_whitespace_head(std::string_view text, std::size_t max_chars) {
  // With max_chars 3, "ab  cde" gives "ab c": one character more than the limit, which is how
  // one_line_preview learns that it has to cut.
  std::string out;
  std::size_t chars = 0;
  util::WordCursor words(text);
  while (auto piece = words.next()) {
    if (!out.empty()) {
      if (chars > max_chars) return out;
      out += ' ';
      ++chars;
    }
    for (char c : *piece) {
      // Only a byte that starts a character is counted and can end the reading; continuation bytes
      // follow their first byte out, so no character is left half written.
      if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
        if (chars > max_chars) return out;
        ++chars;
      }
      out += c;
    }
  }
  return out;
}

// `word` must be lower-case, since normalize_type lowers its input before comparing, and `type`
// must be one of kMemoryTypes, since it is returned without a further check.
struct TypeAlias {
  std::string_view word;
  std::string_view type;
};

constexpr TypeAlias kTypeAliases[] = {
    {"bug", "bugfix"},        {"fix", "bugfix"},          {"hotfix", "bugfix"},          {"incident", "bugfix"},
    {"regression", "bugfix"}, {"adr", "architecture"},    {"design", "architecture"},    {"refactor", "architecture"},
    {"rule", "pattern"},      {"guideline", "pattern"},   {"convention", "pattern"},     {"ci", "config"},
    {"setup", "config"},      {"infra", "config"},        {"configuration", "config"},   {"infrastructure", "config"},
    {"user", "preference"},   {"feedback", "preference"}, {"preferences", "preference"},
};

}  // namespace

std::string redact_private(std::string_view text) {
  // Trimmed where it lies: a large text is held once.
  std::string redacted = redact_private_sections(text);
  const std::string_view kept = util::trim(redacted);
  // The offset is taken before either erase, and the tail goes first: removing the front would
  // shift the index at which the tail begins.
  const auto begin = static_cast<std::size_t>(kept.data() - redacted.data());
  redacted.erase(begin + kept.size());
  redacted.erase(0, begin);
  return redacted;
}

// Copies the text between passages and puts one marker for each passage, tags included, so a
// private passage between "a" and "c" leaves "a[REDACTED]c". A closing tag with no opening one
// before it is ordinary text.
std::string redact_private_sections(std::string_view text) {
  constexpr std::string_view kOpen = "<private>";
  constexpr std::string_view kClose = "</private>";
  std::string redacted;
  redacted.reserve(text.size());
  std::size_t pos = 0;
  for (;;) {
    const std::size_t open = find_ascii_ci(text, kOpen, pos);
    if (open == std::string_view::npos) break;
    redacted.append(text.substr(pos, open - pos));
    redacted.append(kRedactionMarker);
    const std::size_t close = find_ascii_ci(text, kClose, open + kOpen.size());
    if (close == std::string_view::npos) {
      // Never closed: what follows was marked private, so none of it is kept.
      pos = text.size();
      break;
    }
    pos = close + kClose.size();
  }
  redacted.append(text.substr(pos));
  std::erase(redacted, '\0');
  return redacted;
}

std::string truncate_with_marker(std::string text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // The marker takes 15 bytes. With a limit of 20, 5 bytes of text remain before it, or fewer if
  // that would split a character; at 15 or below the text gets the whole limit and no marker.
  if (max_bytes > kTruncationMarker.size()) {
    text.resize(util::floor_char_boundary(text, max_bytes - kTruncationMarker.size()));
    text.append(kTruncationMarker);
  } else {
    text.resize(util::floor_char_boundary(text, max_bytes));
  }
  // What was cut off would otherwise stay held for as long as the text.
  text.shrink_to_fit();
  return text;
}

KeptText keep_text(std::string_view text, std::size_t max_bytes) {
  KeptText kept{redact_private(text), 0};
  // Must be read before the cut, because cut() compares this length with the bound.
  kept.redacted_bytes = kept.text.size();
  kept.text = truncate_with_marker(std::move(kept.text), max_bytes);
  return kept;
}

// `stored` includes the marker, so its 15 bytes are taken off to tell how much of the text
// survived: whole 30, stored 20 and limit 20 report 5 bytes kept and 25 cut.
std::optional<std::string> cut_text_notice(std::string_view field, std::uint64_t whole, std::uint64_t stored,
                                           std::uint64_t limit) {
  if (whole <= limit) return std::nullopt;
  // The first test mirrors the condition in truncate_with_marker; the second keeps the unsigned
  // subtraction below from wrapping.
  const bool marked = limit > kTruncationMarker.size() && stored >= kTruncationMarker.size();
  const std::uint64_t kept = marked ? stored - kTruncationMarker.size() : stored;
  std::string text = "the " + std::string(field) + " is longer than the store keeps (" + std::to_string(limit) +
                     " bytes): kept the first " + std::to_string(kept) + " of its " + std::to_string(whole) +
                     " bytes and cut " + std::to_string(whole - kept);
  if (marked) text += ", marked \"" + std::string(kTruncationMarker) + "\"";
  return text;
}

KeptText keep_text_untrimmed(std::string_view text, std::size_t max_bytes) {
  KeptText kept{redact_private_sections(text), 0};
  kept.redacted_bytes = kept.text.size();
  kept.text = truncate_with_marker(std::move(kept.text), max_bytes);
  return kept;
}

std::string collapse_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  util::WordCursor words(text);
  while (auto piece = words.next()) {
    if (!out.empty()) out += ' ';
    out.append(*piece);
  }
  return out;
}

// Texts that differ only in case or white space share a hash, as "Fix  Bug" and "fix bug" do,
// whereas accents still tell texts apart.
std::string compute_normalized_hash(std::string_view text) {
  return util::sha256_hex(util::to_lower(collapse_whitespace(text)));
}

// A word found in neither list, blank text included, becomes "discovery": " Hotfix " gives
// "bugfix", while "note" gives "discovery".
std::string normalize_type(std::string_view text) {
  const std::string word = util::to_lower(util::trim(text));
  for (std::string_view type : kMemoryTypes) {
    if (word == type) return word;
  }
  for (const TypeAlias& alias : kTypeAliases) {
    if (word == alias.word) return std::string(alias.type);
  }
  return "discovery";
}

// Neither trims nor lowers, so "Bugfix" is refused here although normalize_type accepts it.
bool is_canonical_type(std::string_view text) {
  return std::find(kMemoryTypes.begin(), kMemoryTypes.end(), text) != kMemoryTypes.end();
}

std::string normalize_scope(std::string_view text) { return read_scope(text).scope; }

// `known` separates a text that says "project" from one that merely fell back to it.
ScopeChoice read_scope(std::string_view text) {
  std::string word = util::to_lower(util::trim(text));
  if (std::find(kMemoryScopes.begin(), kMemoryScopes.end(), word) != kMemoryScopes.end())
    return {std::move(word), true};
  return {std::string(kDefaultScope), false};
}

// Handles lower-case letters only, which is why normalize_topic_key lowers first. For "é", bytes
// C3 A9, the index is 0xA9 - 0xA0 = 9, which holds 'e'; "æ" and "ø" stay as they are.
std::string fold_accents(std::string_view text) {
  // U+00E0 to U+00FF, indexed by the second byte of their encoding less 0xA0; 0 means unfolded.
  static constexpr char kFold[32] = {'a', 'a', 'a', 'a', 'a', 'a', 0,   'c', 'e', 'e', 'e', 'e', 'i', 'i', 'i', 'i',
                                     0,   'n', 'o', 'o', 'o', 'o', 'o', 0,   0,   'u', 'u', 'u', 'u', 'y', 0,   'y'};
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    // 0xC3 can only be a first byte in UTF-8, so this byte-wise scan does not match in the middle
    // of a character. The bound check covers a text that ends in a lone 0xC3.
    if (b0 == 0xC3 && i + 1 < text.size()) {
      const auto b1 = static_cast<unsigned char>(text[i + 1]);
      if (b1 >= 0xA0 && b1 <= 0xBF && kFold[b1 - 0xA0] != 0) {
        out += kFold[b1 - 0xA0];
        ++i;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// Needs lowered and folded input, since a capital or an accented letter counts as a separator
// here. "a_-b" gives "a b"; slashes survive because they divide a topic key into segments.
std::string blank_key_separators(std::string_view folded) {
  std::string separated;
  separated.reserve(folded.size());
  bool in_run = false;
  for (char c : folded) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '/';
    if (keep) {
      separated += c;
      in_run = false;
    } else if (!in_run) {
      separated += ' ';
      in_run = true;
    }
  }
  return separated;
}

// Once separators are blanks, the words of each segment are joined with '-': " Señal/API
// Design_v1.2 " becomes "senal/api-design-v1.2". A key with nothing usable in it, such as "!!!",
// counts as no key.
std::optional<std::string> normalize_topic_key(std::optional<std::string_view> key) {
  if (!key) return std::nullopt;
  const std::string lowered = util::to_lower(util::trim(*key));
  if (lowered.empty()) return std::nullopt;
  const std::string folded = fold_accents(lowered);

  const std::string separated = blank_key_separators(folded);

  std::string result;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = separated.find('/', start);
    const std::string_view piece =
        std::string_view(separated).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    bool first = true;
    for (std::string_view part : util::split_white_space(piece)) {
      if (!first) result += '-';
      result.append(part);
      first = false;
    }
    if (slash == std::string::npos) break;
    result += '/';
    start = slash + 1;
  }
  // By now the key is pure ASCII, so a cut at any byte leaves whole characters.
  if (result.size() > kTopicKeyMaxBytes) result.resize(kTopicKeyMaxBytes);
  if (result.empty()) return std::nullopt;
  return result;
}

NormalizedObservation normalize_observation(std::string_view type, std::string_view title, std::string_view content,
                                            std::optional<std::string_view> project, std::string_view scope,
                                            std::optional<std::string_view> topic_key, std::size_t max_bytes) {
  NormalizedObservation out;
  KeptText body = keep_text(content, max_bytes);
  out.content = std::move(body.text);
  out.content_redacted_bytes = body.redacted_bytes;
  // Hashes the body as stored, after redaction and cut, so two long bodies that differ only beyond
  // the cut get equal hashes.
  out.normalized_hash = compute_normalized_hash(out.content);
  out.type = normalize_type(type);
  // White space collapses before the cut here, so it neither uses up the bound nor counts in the
  // recorded length.
  std::string collapsed = collapse_whitespace(redact_private(title));
  out.title_redacted_bytes = collapsed.size();
  out.title = truncate_with_marker(std::move(collapsed), max_bytes);
  if (project) {
    std::string name = normalize_project_name(*project);
    if (!name.empty()) out.project = std::move(name);
  }
  out.scope = normalize_scope(scope);
  out.topic_key = normalize_topic_key(topic_key);
  return out;
}

std::string one_line_preview(std::string_view text, std::size_t max_chars) {
  std::string line = collapse_whitespace_head(text, max_chars);
  if (util::char_count(line) <= max_chars) return line;
  // A limit of three characters or fewer leaves no room for text beside the ellipsis, so the line
  // is cut bare.
  if (max_chars <= kPreviewEllipsis.size()) {
    line.resize(byte_index_after_chars(line, max_chars));
    return line;
  }
  // The ellipsis is paid for out of max_chars: with 15, "Cache the parsed rules" is cut to "Cache
  // the pa", then to "Cache the", giving "Cache the...".
  std::string_view head(line.data(), byte_index_after_chars(line, max_chars - kPreviewEllipsis.size()));
  // The collapsed line holds no white space but single blanks.
  const std::size_t blank = head.rfind(' ');
  if (blank != std::string_view::npos && !util::is_blank(head.substr(0, blank))) head = head.substr(0, blank);
  while (!head.empty()) {
    const char c = head.back();
    if (c != ' ' && c != ',' && c != '-' && c != ':' && c != ';') break;
    head.remove_suffix(1);
  }
  std::string out(head);
  out.append(kPreviewEllipsis);
  return out;
}

// "/review Fix  Tests" gives "fix tests". "/review" alone keeps its word, and so does "/usr/bin
// ls", because the command word stops at the second slash and not at white space.
std::string prompt_command(std::string_view text) {
  std::string_view rest = util::trim_start(text);
  if (!rest.empty() && (rest[0] == '/' || rest[0] == '$')) {
    std::size_t i = 1;
    while (i < rest.size()) {
      std::size_t next = i;
      const char32_t cp = util::next_code_point(rest, next);
      if (!(util::is_letter_or_digit(cp) || cp == U'-' || cp == U':' || cp == U'_')) break;
      i = next;
    }
    if (i > 1 && i < rest.size()) {
      std::size_t next = i;
      if (util::is_white_space(util::next_code_point(rest, next))) rest = rest.substr(i);
    }
  }
  return util::to_lower(collapse_whitespace(rest));
}

int compare_optional_texts(std::string_view first, std::string_view second) {
  if (util::is_blank(first)) return 0;
  if (util::is_blank(second)) return 1;
  return -1;
}

bool parse_relation_kind(std::string_view text) {
  return std::find(kRelationKinds.begin(), kRelationKinds.end(), text) != kRelationKinds.end();
}

std::string new_random_id(std::string_view prefix) {
  unsigned char bytes[8];
  if (!platform::secure_random_bytes(bytes, sizeof bytes)) {
    // An identifier from a weak source could be guessed; there is no safe fallback.
    std::fputs("the secure random generator is available\n", stderr);
    std::abort();
  }
  std::string id(prefix);
  id += '-';
  for (unsigned char b : bytes) {
    // High half first: 0x3F gives "3f", and a byte below 0x10 keeps its leading zero, so the
    // length is fixed.
    id += kHex[b >> 4];
    id += kHex[b & 0x0F];
  }
  return id;
}

// Takes the last non-blank piece of a path, walking back over trailing separators:
// "/work/My__App/" gives "my_app". A text without a slash or backslash is used whole.
std::string normalize_project_name(std::string_view text) {
  std::string_view name = text;
  if (text.find_first_of("/\\") != std::string_view::npos) {
    std::size_t end = text.size();
    for (;;) {
      // At end 0, end - 1 would wrap around and the search would start again from the back of the
      // text.
      const std::size_t sep = end == 0 ? std::string_view::npos : text.find_last_of("/\\", end - 1);
      const std::size_t begin = sep == std::string_view::npos ? 0 : sep + 1;
      const std::string_view piece = text.substr(begin, end - begin);
      if (!util::is_blank(piece)) {
        name = piece;
        break;
      }
      if (sep == std::string_view::npos) break;
      end = sep;
    }
  }
  return squeeze(squeeze(util::to_lower(collapse_whitespace(name)), '-'), '_');
}

// "fix" gives the pair ("fix", "bugfix") and "bugfix" gives none. An unknown word is listed with
// "discovery", and a repeated word gives a repeated pair.
std::vector<std::pair<std::string, std::string>> type_fold_pairs(const std::vector<std::string>& stored_words) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const std::string& word : stored_words) {
    std::string canonical = normalize_type(word);
    if (canonical != word && canonical != "session_summary") pairs.emplace_back(word, std::move(canonical));
  }
  return pairs;
}

}  // namespace velto::rules
