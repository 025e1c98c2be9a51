/*
 * Turns text into token ids as a JSON tokenizer definition prescribes. Loading flattens the
 * definition into a list of normalising steps, a list of splitting rules and a vocabulary, and
 * refuses step, rule and model types it does not know. Encoding first cuts the raw text at added
 * tokens. Each stretch between them is then normalised as UTF-16, split into words, turned back
 * into UTF-8 and looked up word by word. Ids gather in one vector in text order, which is cut to
 * the truncation length at the very end.
 */
#include "semantic/tokenizer.hpp"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "util/json_reader.hpp"
#include "util/text.hpp"

namespace velto::semantic {
namespace {

using Json = nlohmann::ordered_json;

// Lookups by string_view without building a string per probe.
struct TextHash {
  using is_transparent = void;
  // A string_view hashes the same as a std::string with equal content, which is what lets a view
  // find a string key.
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using Vocab = std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>>;

// StripAccentsNfd decomposes before it drops marks, while StripMarks drops only the marks already
// standing alone.
enum class NormStep { CleanText, ChineseChars, StripAccentsNfd, StripMarks, Lowercase, Nfd, Nfc, Nfkd, Nfkc };
enum class Split { Bert, Whitespace, WhitespaceSplit };
enum class ModelKind { WordPiece, WordLevel };

struct AddedToken {
  std::string content;
  std::uint32_t id = 0;
};

// Gives an empty string for a non-object or a missing or non-string type, which the readers below
// then refuse as unsupported.
std::string type_of(const Json& j) {
  if (!j.is_object()) return "";
  auto it = j.find("type");
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

bool flag(const Json& j, const char* key, bool fallback) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// Appends steps in the order they must run; null means no normalising. After an error the list may
// hold the steps read so far, so the caller must discard it.
std::expected<void, std::string> read_normalizer(const Json& j, std::vector<NormStep>& steps) {
  if (j.is_null()) return {};
  const std::string type = type_of(j);
  if (type == "BertNormalizer") {
    const bool lowercase = flag(j, "lowercase", true);
    if (flag(j, "clean_text", true)) steps.push_back(NormStep::CleanText);
    if (flag(j, "handle_chinese_chars", true)) steps.push_back(NormStep::ChineseChars);
    auto strip = j.find("strip_accents");
    // Without an explicit true or false, accent stripping follows lowercase: a definition with
    // lowercase off and strip_accents null keeps its accents.
    const bool strip_accents = strip != j.end() && strip->is_boolean() ? strip->get<bool>() : lowercase;
    if (strip_accents) steps.push_back(NormStep::StripAccentsNfd);
    if (lowercase) steps.push_back(NormStep::Lowercase);
  } else if (type == "Lowercase") {
    steps.push_back(NormStep::Lowercase);
  } else if (type == "StripAccents") {
    steps.push_back(NormStep::StripMarks);
  } else if (type == "NFD") {
    steps.push_back(NormStep::Nfd);
  } else if (type == "NFC") {
    steps.push_back(NormStep::Nfc);
  } else if (type == "NFKD") {
    steps.push_back(NormStep::Nfkd);
  } else if (type == "NFKC") {
    steps.push_back(NormStep::Nfkc);
  } else if (type == "Sequence") {
    auto list = j.find("normalizers");
    if (list == j.end() || !list->is_array()) return std::unexpected("a Sequence normalizer needs a normalizers list");
    // Nested sequences are flattened into the same list, so the order of steps is the depth-first
    // order of the definition.
    for (const Json& n : *list) {
      if (auto ok = read_normalizer(n, steps); !ok) return ok;
    }
  } else {
    return std::unexpected("normalizer type " + type + " is not supported");
  }
  return {};
}

// Works like read_normalizer: null adds no rule, sequences are flattened in order, and an unknown
// type is an error.
std::expected<void, std::string> read_pre_tokenizer(const Json& j, std::vector<Split>& splits) {
  if (j.is_null()) return {};
  const std::string type = type_of(j);
  if (type == "BertPreTokenizer") {
    splits.push_back(Split::Bert);
  } else if (type == "Whitespace") {
    splits.push_back(Split::Whitespace);
  } else if (type == "WhitespaceSplit") {
    splits.push_back(Split::WhitespaceSplit);
  } else if (type == "Sequence") {
    auto list = j.find("pretokenizers");
    if (list == j.end() || !list->is_array())
      return std::unexpected("a Sequence pre-tokenizer needs a pretokenizers list");
    for (const Json& p : *list) {
      if (auto ok = read_pre_tokenizer(p, splits); !ok) return ok;
    }
  } else {
    return std::unexpected("pre-tokenizer type " + type + " is not supported");
  }
  return {};
}

bool is_cjk(UChar32 c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

bool is_space(UChar32 c) { return c == '\t' || c == '\n' || c == '\r' || u_isUWhiteSpace(c); }

// Tab, newline and carriage return are control characters by category but are let through, so that
// CleanText turns them into spaces instead of joining the words around them.
bool is_other(UChar32 c) {
  if (c == '\t' || c == '\n' || c == '\r') return false;
  return (U_GET_GC_MASK(c) & U_GC_C_MASK) != 0;
}

// In ASCII, symbols such as $, + and ` count as punctuation although Unicode does not class them
// so; beyond ASCII the Unicode category decides.
bool is_punctuation(UChar32 c) {
  if (c < 0x80) return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126);
  return (U_GET_GC_MASK(c) & U_GC_P_MASK) != 0;
}

// Connector punctuation counts as part of a word, so foo_bar stays whole under the Whitespace
// rule.
bool is_word_char(UChar32 c) {
  return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) ||
         (U_GET_GC_MASK(c) & (U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) != 0 ||
         u_hasBinaryProperty(c, UCHAR_JOIN_CONTROL);
}

// Text is held as UTF-16, as ICU's normalisers and case mapping take it; only ICU's C functions
// are called, so that ICU too can be loaded at the first call into it.
using Text = std::u16string;

void append(Text& s, UChar32 c) {
  if (c <= 0xFFFF) {
    s.push_back(static_cast<char16_t>(c));
  } else {
    s.push_back(U16_LEAD(c));
    s.push_back(U16_TRAIL(c));
  }
}

// The code point at `i`, stepping past it; an unpaired surrogate is a code point of its own.
UChar32 next_code_point(const Text& s, std::size_t& i) {
  UChar32 c = 0;
  U16_NEXT(s.data(), i, s.size(), c);
  return c;
}

Text normalize_with(const UNormalizer2* n, const Text& s) {
  UErrorCode status = U_ZERO_ERROR;
  const auto length = static_cast<int32_t>(s.size());
  Text out(s.size() + 16, u'\0');
  int32_t written = unorm2_normalize(n, s.data(), length, out.data(), static_cast<int32_t>(out.size()), &status);
  // On overflow ICU returns the length it needs, so the second call gets a buffer of exactly that
  // size. The missing room for a terminator is only a warning to ICU, not a failure.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    out.assign(static_cast<std::size_t>(written), u'\0');
    written = unorm2_normalize(n, s.data(), length, out.data(), written, &status);
  }
  // Falls back to the text as it came in, so a normaliser failure does not stop encoding.
  if (U_FAILURE(status)) return s;
  out.resize(static_cast<std::size_t>(written));
  return out;
}

// The instances belong to ICU and must not be closed. Null means the step has no ICU normaliser or
// ICU could not supply it, and callers must check for it.
const UNormalizer2* normalizer_for(NormStep step) {
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* n = nullptr;
  switch (step) {
    case NormStep::StripAccentsNfd:
    case NormStep::Nfd:
      n = unorm2_getNFDInstance(&status);
      break;
    case NormStep::Nfc:
      n = unorm2_getNFCInstance(&status);
      break;
    case NormStep::Nfkd:
      n = unorm2_getNFKDInstance(&status);
      break;
    case NormStep::Nfkc:
      n = unorm2_getNFKCInstance(&status);
      break;
    default:
      break;
  }
  return U_SUCCESS(status) ? n : nullptr;
}

Text apply_step(NormStep step, const Text& in) {
  switch (step) {
    case NormStep::CleanText:
    case NormStep::ChineseChars:
    case NormStep::StripMarks: {
      Text out;
      for (std::size_t i = 0; i < in.size();) {
        const UChar32 c = next_code_point(in, i);
        if (step == NormStep::CleanText) {
          if (c == 0 || c == 0xFFFD || is_other(c)) continue;
          append(out, is_space(c) ? UChar32(' ') : c);
        } else if (step == NormStep::ChineseChars) {
          if (is_cjk(c)) {
            // Spaces on both sides make each ideograph a word of its own once a splitting rule
            // runs: a中b becomes a, 中 and b.
            append(out, UChar32(' '));
            append(out, c);
            append(out, UChar32(' '));
          } else {
            append(out, c);
          }
        } else if (u_charType(c) != U_NON_SPACING_MARK) {
          // Only nonspacing marks are dropped; spacing marks stay.
          append(out, c);
        }
      }
      return out;
    }
    case NormStep::StripAccentsNfd: {
      // A precomposed é is one letter with no mark to remove, so it is first split into e and
      // U+0301; StripMarks then leaves e.
      Text decomposed = in;
      if (const auto* n = normalizer_for(step)) decomposed = normalize_with(n, in);
      return apply_step(NormStep::StripMarks, decomposed);
    }
    case NormStep::Lowercase:
      return util::to_lower(std::u16string_view(in));
    default: {
      const auto* n = normalizer_for(step);
      return n ? normalize_with(n, in) : in;
    }
  }
}

// Splits a piece into words by one pre-tokenizer rule.
void split_piece(Split rule, const Text& piece, std::vector<Text>& out) {
  Text current;
  // At -1 no run is open, so the next character always starts one.
  int current_class = -1;  // Whitespace rule: 0 word run, 1 other run
  // Does nothing for an empty word, so leading, trailing or repeated spaces yield no empty words.
  auto flush = [&] {
    if (!current.empty()) out.push_back(current);
    current.clear();
    current_class = -1;
  };
  for (std::size_t i = 0; i < piece.size();) {
    const UChar32 c = next_code_point(piece, i);
    if (is_space(c)) {
      flush();
      continue;
    }
    switch (rule) {
      case Split::WhitespaceSplit:
        append(current, c);
        break;
      case Split::Bert:
        if (is_punctuation(c)) {
          // The word before the mark must go out first to keep text order: hi!? gives hi, ! and ?.
          flush();
          Text single;
          append(single, c);
          out.push_back(std::move(single));
        } else {
          append(current, c);
        }
        break;
      case Split::Whitespace: {
        const int cls = is_word_char(c) ? 0 : 1;
        // The class is set after the flush because flush resets it to -1. By this rule a--b gives
        // a, -- and b.
        if (cls != current_class) flush();
        current_class = cls;
        append(current, c);
        break;
      }
    }
  }
  flush();
}

// Counts the bytes that are not UTF-8 continuation bytes, so é, two bytes long, counts as one.
std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

struct Tokenizer::Impl {
  std::vector<AddedToken> added;  // longest content first
  std::vector<NormStep> normalizer;
  std::vector<Split> pre_tokenizer;
  ModelKind kind = ModelKind::WordPiece;
  Vocab vocab;
  // Views of the keys in vocab. They hold while no entry is removed, since map nodes stay put on
  // rehash and on moving the Tokenizer.
  std::vector<std::string_view> vocabulary_texts;
  std::string unk;
  // Empty when the unknown token itself has no id; words that cannot be matched then add nothing.
  std::optional<std::uint32_t> unk_id;
  std::string prefix = "##";
  std::size_t max_chars = 100;
  std::optional<std::size_t> truncation;

  // WordLevel looks the whole word up. WordPiece takes the longest matching piece from the left,
  // then repeats on the rest with the prefix added: if play and ##ing are the longest matches,
  // playing gives those two ids.
  void word_ids(std::string_view word, std::vector<std::uint32_t>& ids) const {
    if (kind == ModelKind::WordLevel) {
      auto it = vocab.find(word);
      if (it != vocab.end()) {
        ids.push_back(it->second);
      } else if (unk_id) {
        ids.push_back(*unk_id);
      }
      return;
    }
    // The limit is in characters, not bytes. It also bounds the piece search, whose probes grow
    // with the square of the word length.
    if (code_points(word) > max_chars) {
      if (unk_id) ids.push_back(*unk_id);
      return;
    }
    // Remembers where this word's ids begin, so that they can be taken back without touching
    // earlier words.
    const std::size_t mark = ids.size();
    std::string probe;
    std::size_t start = 0;
    while (start < word.size()) {
      std::size_t end = word.size();
      bool found = false;
      while (end > start) {
        probe.clear();
        if (start > 0) probe = prefix;
        probe.append(word.substr(start, end - start));
        auto it = vocab.find(std::string_view(probe));
        if (it != vocab.end()) {
          ids.push_back(it->second);
          found = true;
          break;
        }
        // Back off one whole character.
        do {
          // Steps back over continuation bytes so a probe never ends inside a character: in aé the
          // end moves from 3 past 2 to 1, leaving a.
          --end;
        } while (end > start && (static_cast<unsigned char>(word[end]) & 0xC0) == 0x80);
      }
      if (!found) {
        // One unmatched stretch makes the whole word unknown, so the pieces already found are
        // removed and a single unknown id takes their place.
        ids.resize(mark);
        if (unk_id) ids.push_back(*unk_id);
        return;
      }
      start = end;
    }
  }

  void segment_ids(std::string_view text, std::vector<std::uint32_t>& ids) const {
    if (text.empty()) return;
    Text s = util::utf16_from_utf8(text);
    for (NormStep step : normalizer) s = apply_step(step, s);
    // With no splitting rule the whole normalised segment is looked up as one word.
    std::vector<Text> pieces{s};
    for (Split rule : pre_tokenizer) {
      std::vector<Text> next;
      // Each rule splits the pieces left by the rule before it, so the order of the rules matters.
      for (const auto& p : pieces) split_piece(rule, p, next);
      pieces = std::move(next);
    }
    for (const auto& p : pieces) {
      // Normalising can remove all of a segment, and without a splitting rule that leaves one
      // empty piece.
      if (p.empty()) continue;
      word_ids(util::utf8_from_utf16(p), ids);
    }
  }
};

Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defaulted here, where Impl is a complete type, as unique_ptr
// needs in order to delete it.
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

// Builds the Impl in full before wrapping it. The first problem found is returned as text, and the
// partly filled Impl goes with it.
std::expected<Tokenizer, std::string> Tokenizer::from_json(std::string_view text) {
  auto parsed = util::parse_json(text);
  if (!parsed) return std::unexpected(parsed.error().message());
  const Json& doc = *parsed;
  if (!doc.is_object()) return std::unexpected(std::string("the tokenizer definition is not a JSON object"));
  auto impl = std::make_unique<Impl>();

  if (auto p = doc.find("padding"); p != doc.end() && !p->is_null())
    return std::unexpected(std::string("padding is not supported: pad tokens would be pooled into the vectors"));
  if (auto t = doc.find("truncation"); t != doc.end() && !t->is_null()) {
    auto max = t->find("max_length");
    // find gives the end iterator on a value that is not an object, so calling it before the
    // is_object test is harmless.
    if (!t->is_object() || max == t->end() || !max->is_number_unsigned())
      return std::unexpected(std::string("truncation needs a max_length"));
    impl->truncation = max->get<std::size_t>();
  }
  if (auto n = doc.find("normalizer"); n != doc.end()) {
    if (auto ok = read_normalizer(*n, impl->normalizer); !ok) return std::unexpected(ok.error());
  }
  if (auto p = doc.find("pre_tokenizer"); p != doc.end()) {
    if (auto ok = read_pre_tokenizer(*p, impl->pre_tokenizer); !ok) return std::unexpected(ok.error());
  }

  auto model = doc.find("model");
  if (model == doc.end() || !model->is_object()) return std::unexpected(std::string("the tokenizer has no model"));
  const std::string kind = type_of(*model);
  if (kind == "WordPiece") {
    impl->kind = ModelKind::WordPiece;
  } else if (kind == "WordLevel") {
    impl->kind = ModelKind::WordLevel;
  } else {
    return std::unexpected("model type " + (kind.empty() ? std::string("(none)") : kind) + " is not supported");
  }
  auto vocab = model->find("vocab");
  if (vocab == model->end() || !vocab->is_object()) return std::unexpected(std::string("the model has no vocab"));
  impl->vocab.reserve(vocab->size());
  for (auto it = vocab->begin(); it != vocab->end(); ++it) {
    if (!it.value().is_number_unsigned() || it.value().get<std::uint64_t>() > UINT32_MAX)
      return std::unexpected("the id of " + it.key() + " is not a token id");
    impl->vocab.emplace(it.key(), it.value().get<std::uint32_t>());
  }
  impl->vocabulary_texts.reserve(impl->vocab.size());
  // Filled only after the vocabulary is complete, from the map's own keys rather than from the
  // JSON document, which is gone once this function returns.
  for (const auto& [t, id] : impl->vocab) impl->vocabulary_texts.push_back(t);
  auto unk = model->find("unk_token");
  if (unk == model->end() || !unk->is_string()) return std::unexpected(std::string("the model names no unk_token"));
  impl->unk = unk->get<std::string>();
  if (auto p = model->find("continuing_subword_prefix"); p != model->end() && p->is_string())
    impl->prefix = p->get<std::string>();
  if (auto m = model->find("max_input_chars_per_word"); m != model->end() && m->is_number_unsigned())
    impl->max_chars = m->get<std::size_t>();

  if (auto added = doc.find("added_tokens"); added != doc.end() && added->is_array()) {
    for (const Json& a : *added) {
      auto id = a.find("id");
      auto content = a.find("content");
      if (!a.is_object() || id == a.end() || content == a.end() || !id->is_number_unsigned() || !content->is_string())
        return std::unexpected(std::string("an added token needs an id and a content"));
      // An empty token would match at every position and move encode forward by nothing, so its
      // loop would never end.
      if (content->get<std::string>().empty()) continue;
      impl->added.push_back(AddedToken{content->get<std::string>(), id->get<std::uint32_t>()});
    }
    // encode takes the first match, so longer tokens must come first: where one token is the start
    // of another, the longer wins. Equal lengths keep their order in the definition.
    std::stable_sort(impl->added.begin(), impl->added.end(),
                     [](const AddedToken& a, const AddedToken& b) { return a.content.size() > b.content.size(); });
  }
  Tokenizer tokenizer(std::move(impl));
  // Looked up only now, when both the vocabulary and the added tokens are in place, since the
  // unknown token may be in either.
  tokenizer.impl_->unk_id = tokenizer.token_id(tokenizer.impl_->unk);
  return tokenizer;
}

// For a[MASK]b, with [MASK] an added token, the ids of a come first, then the id of [MASK], then
// the ids of b. Normalising never sees the added token.
std::expected<std::vector<std::uint32_t>, std::string> Tokenizer::encode(std::string_view text) const {
  std::vector<std::uint32_t> ids;
  const Impl& m = *impl_;
  // Added tokens are matched in the raw text first, so "[MASK]" stays one token.
  std::size_t segment_start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const AddedToken* hit = nullptr;
    if (!m.added.empty()) {
      for (const AddedToken& a : m.added) {
        // compare shortens the range at the end of the text, so a token longer than what remains
        // simply does not match.
        if (text.compare(i, a.content.size(), a.content) == 0) {
          hit = &a;
          break;
        }
      }
    }
    if (!hit) {
      ++i;
      continue;
    }
    // Empty when two added tokens touch or one opens the text; segment_ids then adds nothing.
    m.segment_ids(text.substr(segment_start, i - segment_start), ids);
    ids.push_back(hit->id);
    i += hit->content.size();
    segment_start = i;
  }
  // The stretch after the last added token, or the whole text when none was found.
  m.segment_ids(text.substr(segment_start), ids);
  // The limit covers all ids together, added tokens included, and the excess is cut from the end.
  if (m.truncation && ids.size() > *m.truncation) ids.resize(*m.truncation);
  return ids;
}

// The views point into this tokenizer's storage, so they must not outlive it. Their order is that
// of a hash map and carries no meaning.
std::vector<std::string_view> Tokenizer::vocabulary() const { return impl_->vocabulary_texts; }

std::optional<std::string> Tokenizer::unk_token() const { return impl_->unk; }

// Added tokens take precedence over a vocabulary entry with the same text, in line with encode,
// which matches them first.
std::optional<std::uint32_t> Tokenizer::token_id(std::string_view text) const {
  for (const AddedToken& a : impl_->added)
    if (a.content == text) return a.id;
  auto it = impl_->vocab.find(text);
  if (it != impl_->vocab.end()) return it->second;
  return std::nullopt;
}

}  // namespace velto::semantic
