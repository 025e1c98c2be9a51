#include "util/json_reader.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstring>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "util/utf8.hpp"

namespace velto::util {

using nlohmann::ordered_json;

namespace {

enum class Tok : std::uint8_t {
  Null,
  true_,
  false_,
  Integer,
  unsigned_,
  Real,
  String,
  BeginArray,
  EndArray,
  BeginObject,
  Key,
  EndObject,
};

// Kept small: a large export holds millions of tokens.
struct Token {
  std::uint64_t text_off = 0;  // strings, keys and the written form of reals, in the arena or outside
  union {
    std::int64_t i;
    std::uint64_t u;
    double d;
    std::uint64_t match;  // begin tokens: index of the matching end token
  };
  std::uint32_t line = 0;  // 0: no position
  std::uint32_t column = 0;
  std::uint32_t text_len = 0;
  Tok kind = Tok::Null;
  bool outside = false;  // `text_off` is the address of a text the document does not own
  Token() : i(0) {}
};

static_assert(sizeof(Token) == 32);

constexpr std::uint32_t saturate(std::size_t n) {
  return n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(n);
}

}  // namespace

struct JsonCursor::Document {
  std::vector<Token> tokens;
  std::string arena;
  // The malformed text a streaming read meets after the last token.
  std::optional<JsonError> pending;
  bool wide_integers_are_reals = false;
  std::string_view text(const Token& t) const {
    if (t.outside) return std::string_view(reinterpret_cast<const char*>(t.text_off), t.text_len);
    return std::string_view(arena).substr(t.text_off, t.text_len);
  }
};

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
// The match of a container that malformed text cut off before its end.
constexpr std::uint64_t kUnmatched = std::numeric_limits<std::uint64_t>::max();
// nlohmann's code for a number too large for a double.
constexpr int kNumberOverflow = 406;

// The position of a byte offset, counted forwards from the last one asked for:
// offsets of successive tokens only grow, so the whole text is scanned once.
class LineCounter {
 public:
  explicit LineCounter(std::string_view text) : text_(text) {}
  JsonPosition at(std::size_t offset) {
    if (offset > text_.size()) offset = text_.size();
    for (; scanned_ < offset; ++scanned_) {
      if (text_[scanned_] == '\n') {
        ++line_;
        line_start_ = scanned_ + 1;
      }
    }
    if (offset < scanned_) return recount(offset);
    return {line_, offset - line_start_};
  }

 private:
  JsonPosition recount(std::size_t offset) const {
    std::size_t line = 1, start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
      if (text_[i] == '\n') {
        ++line;
        start = i + 1;
      }
    }
    return {line, offset - start};
  }
  std::string_view text_;
  std::size_t scanned_ = 0;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;
};

// Hands the text to nlohmann's lexer and records how far it has read, which is the
// only way to learn where a SAX event happened.
struct CountingIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* at = nullptr;
  const char** high = nullptr;

  reference operator*() const { return *at; }
  CountingIterator& operator++() {
    ++at;
    *high = at;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& other) const { return at == other.at; }
};

// Turns nlohmann's parse error text into ours: without its own position and
// without the raw bytes it read last (which may not be valid UTF-8).
std::string parse_error_reason(const std::string& what) {
  std::string_view text = what;
  if (auto s = text.find("syntax error"); s != std::string_view::npos) {
    text.remove_prefix(s);
  } else if (auto c = text.find(": "); c != std::string_view::npos) {
    text.remove_prefix(c + 2);
  }
  if (text.ends_with("; expected end of input")) return "trailing characters";
  if (text.find("unexpected end of input") != std::string_view::npos) return "EOF while parsing a value";
  std::string out(text);
  if (auto lr = out.find("; last read: '"); lr != std::string::npos) {
    // What was read may itself hold a quote; the quoted part ends before "; expected".
    auto close = out.find("'; expected ", lr + 14);
    out.erase(lr, close == std::string::npos ? std::string::npos : close + 1 - lr);
  }
  return out;
}

bool is_blank_byte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A malformed literal where a value was due: "EOF while parsing a value" when the text ends
// inside true, false or null, "expected ident" when one of them is misspelt, "expected value"
// for anything else. `read` counts the bytes the lexer took, the offending one included.
std::string literal_reason(std::string_view text, std::size_t read) {
  const std::size_t end = std::min(read, text.size());
  std::size_t lit_end = end;
  if (lit_end > 0 && !is_letter(text[lit_end - 1])) --lit_end;
  std::size_t lit_start = lit_end;
  while (lit_start > 0 && is_letter(text[lit_start - 1])) --lit_start;
  const std::string_view literal = text.substr(lit_start, lit_end - lit_start);
  const char first = !literal.empty() ? literal.front() : (lit_end < text.size() ? text[lit_end] : '\0');
  if (first != 't' && first != 'f' && first != 'n') return "expected value";
  const bool ends_inside = end == text.size() && lit_end == end;
  for (std::string_view ident : {"true", "false", "null"}) {
    if (ends_inside && literal.size() < ident.size() && ident.starts_with(literal)) return "EOF while parsing a value";
  }
  return "expected ident";
}

// nlohmann's text for malformed JSON said as a streaming reader says it, by what was being read.
// `read` counts the bytes the lexer took.
std::optional<std::string> streaming_reason(std::string_view what, std::string_view text, std::size_t read) {
  constexpr std::string_view kWhile = "while parsing ";
  const auto at = what.find(kWhile);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = what.substr(at + kWhile.size());
  const auto dash = rest.find(" - ");
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view context = rest.substr(0, dash);
  rest.remove_prefix(dash + 3);
  if (rest.find("invalid literal") != std::string_view::npos) return literal_reason(text, read);
  if (rest.find("missing closing quote") != std::string_view::npos) return "EOF while parsing a string";
  if (rest.starts_with("unexpected end of input")) {
    std::size_t i = std::min(read, text.size());
    while (i > 0 && is_blank_byte(text[i - 1])) --i;
    const char before = i > 0 ? text[i - 1] : '\0';
    if (context == "array") return "EOF while parsing a list";
    if (context == "object" || context == "object separator") return "EOF while parsing an object";
    if (context == "object key") return before == ',' ? "EOF while parsing a value" : "EOF while parsing an object";
    return before == '[' ? "EOF while parsing a list" : "EOF while parsing a value";
  }
  if (context == "array") return "expected `,` or `]`";
  if (context == "object") return "expected `,` or `}`";
  if (context == "object separator") return "expected `:`";
  if (context == "object key") return "key must be a string";
  if (context == "value" && rest.starts_with("unexpected")) return "expected value";
  return std::nullopt;
}

// A number too large for a double, where it stands in the text.
struct Overflow {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// Catches the scalar under one member name of the outermost object while the text is read.
struct MemberProbe {
  std::string_view key;
  std::optional<ordered_json> value;
};

class Tokenizer {
 public:
  // `text` is what nlohmann reads; `written` the text that positions and written forms come
  // from, the same but for the overflowing numbers that `overflows` names.
  Tokenizer(std::string_view text, const JsonReadOptions& options, JsonCursor::Document* doc,
            std::string_view written = {}, std::span<const Overflow> overflows = {}, MemberProbe* probe = nullptr)
      : text_(text),
        written_(written.empty() ? text : written),
        lines_(text),
        options_(options),
        doc_(doc),
        high_(text.data()),
        overflows_(overflows),
        probe_(probe) {}

  // nlohmann stopped at a number too large for a double.
  bool overflowed() const { return overflowed_; }

  std::optional<JsonError> run();

  // nlohmann's SAX interface.
  bool null() {
    probed(nullptr);
    return counted() && scalar(Tok::Null);
  }
  bool boolean(bool v) {
    probed(v);
    return counted() && scalar(v ? Tok::true_ : Tok::false_);
  }
  bool number_integer(std::int64_t v) {
    probed(v);
    Token t;
    t.i = v;
    return counted() && number(Tok::Integer, t, {});
  }
  bool number_unsigned(std::uint64_t v) {
    probed(v);
    Token t;
    t.u = v;
    return counted() && number(Tok::unsigned_, t, {});
  }
  bool number_float(double v, const std::string& written) {
    if (!counted()) return false;
    Token t;
    t.d = v;
    if (next_overflow_ < overflows_.size() && number_end() == overflows_[next_overflow_].end) {
      const Overflow& o = overflows_[next_overflow_++];
      const std::string_view original = written_.substr(o.begin, o.end - o.begin);
      t.d = original.starts_with('-') ? -std::numeric_limits<double>::infinity()
                                      : std::numeric_limits<double>::infinity();
      probed(t.d);
      return number(Tok::Real, t, original);
    }
    probed(t.d);
    return number(Tok::Real, t, written);
  }
  bool string(std::string& v) {
    probed(v);
    return counted() && text_token(Tok::String, v);
  }
  bool binary(ordered_json::binary_t&) { return fail("binary values are not JSON", consumed()); }
  bool start_object(std::size_t) {
    probed(std::nullopt);
    return counted() && open(Tok::BeginObject);
  }
  bool key(std::string& v) {
    if (probe_ && depth_ == 1 && v == probe_->key) probe_armed_ = true;
    return counted() && text_token(Tok::Key, v);
  }
  bool end_object() { return close(Tok::EndObject); }
  bool start_array(std::size_t) {
    probed(std::nullopt);
    return counted() && open(Tok::BeginArray);
  }
  bool end_array() { return close(Tok::EndArray); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    if (ex.id == kNumberOverflow) {
      overflowed_ = true;
      return fail("number out of range", consumed());
    }
    std::string_view what = ex.what();
    bool on_close =
        what.find("unexpected ']'") != std::string_view::npos || what.find("unexpected '}'") != std::string_view::npos;
    if (on_close && closes_after_comma()) return fail("trailing comma", consumed());
    std::string reason = parse_error_reason(ex.what());
    if (options_.streaming_errors && reason != "trailing characters") {
      if (auto said = streaming_reason(what, text_, consumed())) reason = std::move(*said);
    }
    return fail(std::move(reason), consumed());
  }

 private:
  std::size_t consumed() const { return static_cast<std::size_t>(high_ - text_.data()); }

  // One more value or member name; past the budget the read stops here.
  bool counted() {
    if (++values_ <= options_.max_values) return true;
    return fail(fmt::format("more than {} values", options_.max_values), consumed(), JsonLimit::Values);
  }

  // The value that follows the probed member name; an array or object under it is no scalar.
  template <class Value>
  void probed(const Value& value) {
    if (!probe_armed_) return;
    probe_armed_ = false;
    if constexpr (std::is_same_v<Value, std::nullopt_t>)
      probe_->value.reset();
    else
      probe_->value = ordered_json(value);
  }

  // The lexer stopped on a closing bracket or brace whose last non-blank byte before
  // it is a comma: "[1,]" and "{\"a\":1,}" say so rather than "unexpected ']'".
  bool closes_after_comma() const {
    std::size_t n = consumed();
    if (n == 0 || n > text_.size() || (text_[n - 1] != ']' && text_[n - 1] != '}')) return false;
    std::size_t i = n - 1;
    while (i > 0 && (text_[i - 1] == ' ' || text_[i - 1] == '\t' || text_[i - 1] == '\n' || text_[i - 1] == '\r')) --i;
    return i > 0 && text_[i - 1] == ',';
  }

  // The lexer reads one byte past a number unless the number ends the text.
  std::size_t number_end() const {
    std::size_t n = consumed();
    if (n == text_.size() && n > 0 && text_[n - 1] >= '0' && text_[n - 1] <= '9') return n;
    return n > 0 ? n - 1 : 0;
  }

  bool push(Token t, std::size_t end) {
    if (!doc_) return true;
    JsonPosition p = lines_.at(end);
    t.line = saturate(p.line);
    t.column = saturate(p.column);
    doc_->tokens.push_back(t);
    return true;
  }
  bool scalar(Tok kind) {
    Token t;
    t.kind = kind;
    return push(t, consumed());
  }
  bool number(Tok kind, Token t, std::string_view written) {
    t.kind = kind;
    if (doc_ && !written.empty()) store_text(t, written);
    return push(t, number_end());
  }
  bool text_token(Tok kind, const std::string& v) {
    if (v.size() > std::numeric_limits<std::uint32_t>::max()) return fail("string too long", consumed());
    Token t;
    t.kind = kind;
    if (doc_) store_text(t, v);
    return push(t, consumed());
  }
  void store_text(Token& t, std::string_view v) {
    t.text_off = doc_->arena.size();
    t.text_len = saturate(v.size());
    doc_->arena.append(v);
  }
  bool open(Tok kind) {
    if (++depth_ > options_.max_depth) return fail("recursion limit exceeded", consumed(), JsonLimit::Depth);
    if (doc_) open_.push_back(doc_->tokens.size());
    return scalar(kind);
  }
  bool close(Tok kind) {
    --depth_;
    if (!doc_) return true;
    std::size_t begin = open_.back();
    open_.pop_back();
    doc_->tokens[begin].match = doc_->tokens.size();
    return scalar(kind);
  }
  bool fail(std::string reason, std::size_t offset, JsonLimit limit = JsonLimit::None) {
    if (!error_) error_ = JsonError{std::move(reason), lines_.at(offset), limit};
    return false;
  }

  std::string_view text_;
  std::string_view written_;
  LineCounter lines_;
  JsonReadOptions options_;
  JsonCursor::Document* doc_;
  const char* high_;
  std::span<const Overflow> overflows_;
  std::size_t next_overflow_ = 0;
  bool overflowed_ = false;
  MemberProbe* probe_;
  bool probe_armed_ = false;
  std::size_t depth_ = 0;
  std::size_t values_ = 0;
  std::vector<std::size_t> open_;
  std::optional<JsonError> error_;
};

}  // namespace

namespace {

std::optional<JsonError> Tokenizer::run() {
  // nlohmann skips a byte order mark; a JSON text may not start with one.
  if (text_.starts_with(kBom)) return JsonError{"expected value", lines_.at(1)};
  CountingIterator first{text_.data(), &high_};
  CountingIterator last{text_.data() + text_.size(), &high_};
  try {
    bool ok = ordered_json::sax_parse(first, last, this, nlohmann::json::input_format_t::json, true, false);
    if (!ok && !error_) error_ = JsonError{"malformed JSON", lines_.at(consumed())};
  } catch (const std::exception& e) {
    if (!error_) error_ = JsonError{parse_error_reason(e.what()), lines_.at(consumed())};
  }
  // Containers the malformed text left open have no end to skip to.
  if (error_ && doc_) {
    for (std::size_t begin : open_) doc_->tokens[begin].match = kUnmatched;
  }
  return error_;
}

// A JSON number exactly: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_json_number(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - from;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (digits() == 0) {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

// Whether a JSON number is too large for a double. `from_chars` says "out of range" for numbers
// too small as well; those have a negative decimal exponent.
bool overflows_double(std::string_view s) {
  double d = 0;
  if (std::from_chars(s.data(), s.data() + s.size(), d).ec != std::errc::result_out_of_range) return false;
  std::size_t i = s.starts_with('-') ? 1 : 0;
  std::int64_t magnitude = 0;  // the power of ten of the leading digit, without the exponent
  std::size_t int_digits = 0;
  bool leading = true;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (leading && s[i] == '0') continue;
    leading = false;
    ++int_digits;
  }
  if (int_digits > 0) {
    magnitude = static_cast<std::int64_t>(int_digits) - 1;
  } else {
    magnitude = -1;
    if (i < s.size() && s[i] == '.') {
      for (++i; i < s.size() && s[i] == '0'; ++i) --magnitude;
    }
  }
  const auto e = s.find_first_of("eE");
  std::int64_t exponent = 0;
  if (e != std::string_view::npos) {
    std::size_t j = e + 1;
    const bool negative = j < s.size() && s[j] == '-';
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    for (; j < s.size(); ++j) exponent = std::min<std::int64_t>(exponent * 10 + (s[j] - '0'), 1'000'000'000);
    if (negative) exponent = -exponent;
  }
  return magnitude + exponent > 0;
}

// The numbers outside strings that a double cannot hold.
std::vector<Overflow> overflowing_numbers(std::string_view text) {
  std::vector<Overflow> out;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) continue;
    std::size_t j = i;
    while (j < text.size() &&
           ((text[j] >= '0' && text[j] <= '9') || std::string_view("+-.eE").find(text[j]) != std::string_view::npos))
      ++j;
    const std::string_view number = text.substr(i, j - i);
    if (is_json_number(number) && overflows_double(number)) out.push_back({i, j});
    i = j - 1;
  }
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a \uXXXX escape whose backslash stands at `at`, if it is one.
std::optional<unsigned> escaped_unit(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
  unsigned unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const int digit = hex_digit(text[i]);
    if (digit < 0) return std::nullopt;
    unit = unit * 16 + static_cast<unsigned>(digit);
  }
  return unit;
}

// Writes every escaped surrogate inside a string that is not one half of a pair as \uFFFD, which
// is as long, so no position moves. False when there is none.
bool replace_lone_surrogates(std::string_view text, std::string& out) {
  bool replaced = false;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!in_string) {
      in_string = c == '"';
      continue;
    }
    if (c == '"') {
      in_string = false;
      continue;
    }
    if (c != '\\') continue;
    const auto unit = escaped_unit(text, i);
    if (!unit) {
      ++i;  // the escaped character, a quote or backslash among them
      continue;
    }
    if (*unit >= 0xD800 && *unit <= 0xDBFF) {
      const auto low = escaped_unit(text, i + 6);
      if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
        i += 11;
        continue;
      }
    } else if (*unit < 0xDC00 || *unit > 0xDFFF) {
      i += 5;
      continue;
    }
    if (!replaced) out.assign(text);
    replaced = true;
    out.replace(i + 2, 4, "FFFD");
    i += 5;
  }
  return replaced;
}

// nlohmann's lexer takes a NUL byte between tokens for the end of the input, so "123\0xyz" would
// read as 123. Every such byte is written as U+0001, as long and as invalid there, so the text is
// refused where it stands; a NUL inside a string is refused as a control character already. False
// when there is none.
bool replace_nuls_between_tokens(std::string_view text, std::string& out) {
  if (text.find('\0') == std::string_view::npos) return false;
  out.assign(text);
  bool in_string = false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const char c = out[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '\0') {
      out[i] = '\x01';
    }
  }
  return true;
}

// Tokenises into `doc` (or only checks, without one), `probe` catching one member on the way.
std::optional<JsonError> tokenize(std::string_view whole, const JsonReadOptions& options, JsonCursor::Document* doc,
                                  MemberProbe* probe = nullptr) {
  std::string without_nuls;
  const std::string_view text =
      replace_nuls_between_tokens(whole, without_nuls) ? std::string_view(without_nuls) : whole;
  if (doc) doc->wide_integers_are_reals = options.wide_integers_are_reals;
  auto start_again = [&] {
    if (doc) {
      doc->tokens.clear();
      doc->arena.clear();
    }
    if (probe) probe->value.reset();
  };
  // Under a budget the tokens' room is known at once (two tokens a value at most, one a byte), so
  // the list is never copied while it grows: the old and the new room would be held together.
  if (doc && options.max_values != kUnlimitedJsonValues)
    doc->tokens.reserve(std::min(text.size() + 1, 2 * options.max_values + 2));
  Tokenizer first(text, options, doc, {}, {}, probe);
  auto error = first.run();
  if (!error || error->limit != JsonLimit::None) return error;
  bool overflowed = first.overflowed();
  // nlohmann refuses a lone surrogate, which a standard parser reads; written as U+FFFD, the text
  // is read again from the start.
  std::string unpaired;
  if (options.lone_surrogates_replaced && replace_lone_surrogates(text, unpaired)) {
    start_again();
    Tokenizer again(unpaired, options, doc, text, {}, probe);
    error = again.run();
    if (!error || error->limit != JsonLimit::None) return error;
    overflowed = again.overflowed();
  }
  if (!overflowed || !options.overflow_is_infinite) return error;
  // nlohmann refuses a number too large for a double. Each such number is written as 0.0… of
  // its own length, so no position moves, and the tokenizer reads it back as infinite.
  const std::string_view read = unpaired.empty() ? text : std::string_view(unpaired);
  const std::vector<Overflow> overflows = overflowing_numbers(read);
  std::string patched(read);
  for (const Overflow& o : overflows) {
    std::size_t at = o.begin + (read[o.begin] == '-' ? 1 : 0);
    if (o.end - at < 3) continue;
    patched[at++] = '0';
    patched[at++] = '.';
    while (at < o.end) patched[at++] = '0';
  }
  start_again();
  Tokenizer second(patched, options, doc, text, overflows, probe);
  return second.run();
}

// A value read back from memory has lost its written form: it is shown in fixed
// notation with a fraction, so 1e2 reads "100.0" and a value past the 64-bit range
// still shows as floating point rather than as an integer.
std::string real_text(double d) {
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string out(buf, r.ec == std::errc() ? r.ptr : buf);
  if (out.find_first_of(".ein") == std::string::npos) out += ".0";
  return out;
}

std::string describe_string(std::string_view s) {
  constexpr std::size_t kShown = 60;
  std::string shown(s.substr(0, floor_char_boundary(s, kShown)));
  std::string out = "string " + json_text(ordered_json(std::move(shown)));
  if (s.size() > kShown) out += "...";
  return out;
}

}  // namespace

std::string JsonError::message() const {
  if (!position) return reason;
  return fmt::format("{} at line {} column {}", reason, position->line, position->column);
}

bool is_json_document(std::string_view text, std::size_t max_depth) {
  return !tokenize(text, {.max_depth = max_depth}, nullptr).has_value();
}

std::expected<nlohmann::ordered_json, JsonError> parse_json(std::string_view text, std::size_t max_depth) {
  auto cursor = JsonCursor::parse(text, {.max_depth = std::min(max_depth, kMaxJsonValueDepth)});
  if (!cursor) return std::unexpected(std::move(cursor.error()));
  return cursor->read_value();
}

std::expected<nlohmann::ordered_json, JsonError> parse_standard_json(std::string_view text, std::size_t max_depth,
                                                                     std::size_t max_values) {
  JsonReadOptions options = kStandardJsonReading;
  options.max_depth = std::min(max_depth, kMaxJsonValueDepth);
  options.max_values = max_values;
  auto cursor = JsonCursor::parse(text, options);
  if (!cursor) return std::unexpected(std::move(cursor.error()));
  return cursor->read_value_last_key_wins();
}

std::expected<std::optional<nlohmann::ordered_json>, JsonError> top_level_scalar(std::string_view text,
                                                                                 std::string_view key) {
  JsonReadOptions options = kStandardJsonReading;
  options.max_depth = kUnlimitedJsonDepth;
  MemberProbe probe{key, std::nullopt};
  if (auto error = tokenize(text, options, nullptr, &probe)) return std::unexpected(std::move(*error));
  return std::move(probe.value);
}

std::string json_text(const nlohmann::ordered_json& value, int indent) {
  std::string text = value.dump(indent, ' ', false, ordered_json::error_handler_t::replace);
  // The dump is valid UTF-8 and its structure printable ASCII, so a DEL byte, and 0xC2 followed by
  // 0x80-0x9F (a C1 control), only ever stand inside a string.
  auto control_at = [&](std::size_t at) -> std::size_t {
    if (text[at] == '\x7F') return 1;
    if (text[at] != '\xC2' || at + 1 >= text.size()) return 0;
    const auto next = static_cast<unsigned char>(text[at + 1]);
    return next >= 0x80 && next <= 0x9F ? 2 : 0;
  };
  constexpr std::string_view kLeads = "\x7F\xC2";
  std::size_t at = text.find_first_of(kLeads);
  while (at != std::string::npos && control_at(at) == 0) at = text.find_first_of(kLeads, at + 1);
  if (at == std::string::npos) return text;
  constexpr std::string_view kHex = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  std::size_t from = 0;
  for (; at != std::string::npos; at = text.find_first_of(kLeads, at)) {
    const std::size_t length = control_at(at);
    if (length == 0) {
      ++at;
      continue;
    }
    const auto unit = static_cast<unsigned char>(text[at + length - 1]);
    out.append(text, from, at - from).append("\\u00").append(1, kHex[unit >> 4]).append(1, kHex[unit & 0xF]);
    from = at + length;
    at = from;
  }
  out.append(text, from);
  return out;
}

nlohmann::ordered_json json_string_value(std::string_view text) {
  return is_valid_utf8(text) ? ordered_json(std::string(text)) : ordered_json(lossy_utf8(text));
}

// ---- cursor ----

JsonCursor::JsonCursor(std::shared_ptr<const Document> doc) : doc_(std::move(doc)) {}
JsonCursor::JsonCursor(const JsonCursor&) = default;
JsonCursor& JsonCursor::operator=(const JsonCursor&) = default;
JsonCursor::JsonCursor(JsonCursor&&) noexcept = default;
JsonCursor& JsonCursor::operator=(JsonCursor&&) noexcept = default;
JsonCursor::~JsonCursor() = default;

std::expected<JsonCursor, JsonError> JsonCursor::parse(std::string_view text, JsonReadOptions options) {
  auto doc = std::make_shared<Document>();
  if (auto e = tokenize(text, options, doc.get())) {
    if (!options.streaming_errors) return std::unexpected(std::move(*e));
    doc->pending = std::move(*e);
  }
  return JsonCursor(std::move(doc));
}

namespace {

// How many tokens a value in memory is read as: one for each value and member name, one more for
// the end of each array and object.
std::size_t token_count(const ordered_json& value) {
  std::size_t count = 0;
  std::vector<const ordered_json*> left{&value};
  while (!left.empty()) {
    const ordered_json* v = left.back();
    left.pop_back();
    ++count;
    if (v->is_array()) {
      ++count;
      for (const auto& element : *v) left.push_back(&element);
    } else if (v->is_object()) {
      count += 1 + v->size();
      for (const auto& member : v->get_ref<const ordered_json::object_t&>()) left.push_back(&member.second);
    }
  }
  return count;
}

}  // namespace

JsonCursor JsonCursor::over(const nlohmann::ordered_json& value) {
  auto doc = std::make_shared<Document>();
  // The value's own texts are read where they are: a copy of a large argument would double what
  // it costs to read.
  auto text_token = [&](Tok kind, const std::string& s) {
    Token t;
    t.kind = kind;
    t.outside = true;
    t.text_off = reinterpret_cast<std::uintptr_t>(s.data());
    t.text_len = saturate(s.size());
    doc->tokens.push_back(t);
  };
  struct Frame {
    const ordered_json* v;
    std::size_t next;
    std::size_t begin;
  };
  std::vector<Frame> stack;
  auto emit = [&](const ordered_json& v) {
    Token t;
    switch (v.type()) {
      case ordered_json::value_t::null:
      case ordered_json::value_t::discarded:
      case ordered_json::value_t::binary:
        t.kind = Tok::Null;
        break;
      case ordered_json::value_t::boolean:
        t.kind = v.get<bool>() ? Tok::true_ : Tok::false_;
        break;
      case ordered_json::value_t::number_integer:
        t.kind = Tok::Integer;
        t.i = v.get<std::int64_t>();
        break;
      case ordered_json::value_t::number_unsigned:
        t.kind = Tok::unsigned_;
        t.u = v.get<std::uint64_t>();
        break;
      case ordered_json::value_t::number_float: {
        std::string written = real_text(v.get<double>());
        t.kind = Tok::Real;
        t.d = v.get<double>();
        t.text_off = doc->arena.size();
        t.text_len = saturate(written.size());
        doc->arena.append(written);
        break;
      }
      case ordered_json::value_t::string:
        text_token(Tok::String, v.get_ref<const std::string&>());
        return;
      case ordered_json::value_t::array:
        t.kind = Tok::BeginArray;
        stack.push_back({&v, 0, doc->tokens.size()});
        break;
      case ordered_json::value_t::object:
        t.kind = Tok::BeginObject;
        stack.push_back({&v, 0, doc->tokens.size()});
        break;
    }
    doc->tokens.push_back(t);
  };
  doc->tokens.reserve(token_count(value));
  emit(value);
  while (!stack.empty()) {
    Frame& f = stack.back();
    const ordered_json& v = *f.v;
    if (f.next == v.size()) {
      Token end;
      end.kind = v.is_array() ? Tok::EndArray : Tok::EndObject;
      doc->tokens[f.begin].match = doc->tokens.size();
      doc->tokens.push_back(end);
      stack.pop_back();
      continue;
    }
    std::size_t i = f.next++;
    if (v.is_array()) {
      emit(v.get_ref<const ordered_json::array_t&>()[i]);
    } else {
      const auto& obj = v.get_ref<const ordered_json::object_t&>();
      auto it = obj.begin() + static_cast<std::ptrdiff_t>(i);
      text_token(Tok::Key, it->first);
      emit(it->second);  // may grow the stack: `f` is not used after this
    }
  }
  return JsonCursor(std::move(doc));
}

namespace {

JsonKind kind_of(Tok t) {
  switch (t) {
    case Tok::Null:
      return JsonKind::Null;
    case Tok::true_:
    case Tok::false_:
      return JsonKind::Boolean;
    case Tok::Integer:
    case Tok::unsigned_:
      return JsonKind::Integer;
    case Tok::Real:
      return JsonKind::Real;
    case Tok::String:
      return JsonKind::String;
    case Tok::BeginArray:
      return JsonKind::Array;
    case Tok::BeginObject:
      return JsonKind::Object;
    default:
      return JsonKind::End;
  }
}

// A JSON integer too large for 64 bits arrives from nlohmann as a real; its written
// form tells it apart from a number with a fraction or an exponent (and from "inf", the
// form of an infinite value read back from memory).
bool written_as_integer(std::string_view written) {
  if (written.starts_with('-')) written.remove_prefix(1);
  return !written.empty() && written.find_first_not_of("0123456789") == std::string_view::npos;
}

std::optional<JsonPosition> position_of(const Token& t) {
  if (t.line == 0) return std::nullopt;
  return JsonPosition{t.line, t.column};
}

}  // namespace

JsonKind JsonCursor::peek() const {
  if (at_ >= doc_->tokens.size()) return JsonKind::End;
  return kind_of(doc_->tokens[at_].kind);
}

bool JsonCursor::cut() const { return doc_->pending && at_ >= doc_->tokens.size(); }

std::expected<void, JsonError> JsonCursor::finish() const {
  if (doc_->pending) return std::unexpected(*doc_->pending);
  return {};
}

JsonError JsonCursor::error(std::string reason) const {
  // What went wrong where the text broke off is the malformed text itself.
  if (hit_cut_) return *doc_->pending;
  std::optional<JsonPosition> p;
  if (!doc_->tokens.empty()) p = position_of(doc_->tokens[std::min(last_, doc_->tokens.size() - 1)]);
  return JsonError{std::move(reason), p};
}

JsonError JsonCursor::error_at_next(std::string reason) const {
  if (cut()) return *doc_->pending;
  if (at_ >= doc_->tokens.size()) return error(std::move(reason));
  return JsonError{std::move(reason), position_of(doc_->tokens[at_])};
}

JsonError JsonCursor::type_error(std::string_view expected, std::string_view field) const {
  if (cut()) return *doc_->pending;
  std::string found = "end of input";
  std::optional<JsonPosition> p;
  if (at_ < doc_->tokens.size()) {
    const Token& t = doc_->tokens[at_];
    p = position_of(t);
    switch (t.kind) {
      case Tok::Null:
        found = "null";
        break;
      case Tok::true_:
        found = "boolean `true`";
        break;
      case Tok::false_:
        found = "boolean `false`";
        break;
      case Tok::Integer:
        found = fmt::format("integer `{}`", t.i);
        break;
      case Tok::unsigned_:
        found = fmt::format("integer `{}`", t.u);
        break;
      case Tok::Real:
        // A wide integer is a double to such a document, and is shown as one.
        found = doc_->wide_integers_are_reals && written_as_integer(doc_->text(t))
                    ? fmt::format("floating point `{}`", real_text(t.d))
                    : fmt::format("floating point `{}`", doc_->text(t));
        break;
      case Tok::String:
        found = describe_string(doc_->text(t));
        break;
      case Tok::BeginArray:
        found = "sequence";
        break;
      case Tok::BeginObject:
        found = "map";
        break;
      default:
        found = "end of input";
        break;
    }
  }
  std::string reason = field.empty()
                           ? fmt::format("invalid type: {}, expected {}", found, expected)
                           : fmt::format("invalid type for field `{}`: {}, expected {}", field, found, expected);
  return JsonError{std::move(reason), p};
}

std::expected<std::string, JsonError> JsonCursor::read_string(std::string_view field) {
  if (peek() != JsonKind::String) return std::unexpected(type_error("a string", field));
  last_ = at_++;
  return std::string(doc_->text(doc_->tokens[last_]));
}

std::expected<std::optional<std::string>, JsonError> JsonCursor::read_optional_string(std::string_view field) {
  if (peek() == JsonKind::Null) {
    last_ = at_++;
    return std::optional<std::string>();
  }
  auto s = read_string(field);
  if (!s) return std::unexpected(std::move(s.error()));
  return std::optional<std::string>(std::move(*s));
}

std::expected<std::int64_t, JsonError> JsonCursor::read_int64(std::string_view field) {
  if (at_ < doc_->tokens.size()) {
    const Token& t = doc_->tokens[at_];
    auto out_of_range = [&](std::string written) {
      std::string reason =
          field.empty() ? fmt::format("invalid value: integer `{}`, expected i64", written)
                        : fmt::format("invalid value for field `{}`: integer `{}`, expected i64", field, written);
      return std::unexpected(JsonError{std::move(reason), position_of(t)});
    };
    if (t.kind == Tok::Integer) {
      last_ = at_++;
      return t.i;
    }
    if (t.kind == Tok::unsigned_) {
      if (t.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return out_of_range(std::to_string(t.u));
      last_ = at_++;
      return static_cast<std::int64_t>(t.u);
    }
    if (t.kind == Tok::Real && !doc_->wide_integers_are_reals && written_as_integer(doc_->text(t)))
      return out_of_range(std::string(doc_->text(t)));
  }
  return std::unexpected(type_error("i64", field));
}

std::expected<std::optional<std::int64_t>, JsonError> JsonCursor::read_optional_int64(std::string_view field) {
  if (peek() == JsonKind::Null) {
    last_ = at_++;
    return std::optional<std::int64_t>();
  }
  auto v = read_int64(field);
  if (!v) return std::unexpected(std::move(v.error()));
  return std::optional<std::int64_t>(*v);
}

std::expected<std::uint64_t, JsonError> JsonCursor::read_uint64(std::string_view field) {
  if (at_ < doc_->tokens.size()) {
    const Token& t = doc_->tokens[at_];
    auto out_of_range = [&](std::string written) {
      std::string reason =
          field.empty() ? fmt::format("invalid value: integer `{}`, expected u64", written)
                        : fmt::format("invalid value for field `{}`: integer `{}`, expected u64", field, written);
      return std::unexpected(JsonError{std::move(reason), position_of(t)});
    };
    if (t.kind == Tok::unsigned_) {
      last_ = at_++;
      return t.u;
    }
    if (t.kind == Tok::Integer) {
      if (t.i < 0) return out_of_range(std::to_string(t.i));
      last_ = at_++;
      return static_cast<std::uint64_t>(t.i);
    }
    if (t.kind == Tok::Real && !doc_->wide_integers_are_reals && written_as_integer(doc_->text(t)))
      return out_of_range(std::string(doc_->text(t)));
  }
  return std::unexpected(type_error("u64", field));
}

std::expected<std::optional<std::uint64_t>, JsonError> JsonCursor::read_optional_uint64(std::string_view field) {
  if (peek() == JsonKind::Null) {
    last_ = at_++;
    return std::optional<std::uint64_t>();
  }
  auto v = read_uint64(field);
  if (!v) return std::unexpected(std::move(v.error()));
  return std::optional<std::uint64_t>(*v);
}

std::expected<bool, JsonError> JsonCursor::read_bool(std::string_view field) {
  if (peek() != JsonKind::Boolean) return std::unexpected(type_error("a boolean", field));
  last_ = at_++;
  return doc_->tokens[last_].kind == Tok::true_;
}

std::expected<double, JsonError> JsonCursor::read_real(std::string_view field) {
  JsonKind k = peek();
  if (k != JsonKind::Integer && k != JsonKind::Real) return std::unexpected(type_error("f64", field));
  last_ = at_++;
  const Token& t = doc_->tokens[last_];
  switch (t.kind) {
    case Tok::Integer:
      return static_cast<double>(t.i);
    case Tok::unsigned_:
      return static_cast<double>(t.u);
    default:
      return t.d;
  }
}

std::expected<std::optional<double>, JsonError> JsonCursor::read_optional_real(std::string_view field) {
  if (peek() == JsonKind::Null) {
    last_ = at_++;
    return std::optional<double>();
  }
  auto v = read_real(field);
  if (!v) return std::unexpected(std::move(v.error()));
  return std::optional<double>(*v);
}

std::expected<std::vector<std::string>, JsonError> JsonCursor::read_string_list(std::string_view field) {
  if (auto e = enter_array("a sequence", field); !e) return std::unexpected(std::move(e.error()));
  std::vector<std::string> out;
  while (next_element()) {
    auto s = read_string(field);
    if (!s) return std::unexpected(std::move(s.error()));
    out.push_back(std::move(*s));
  }
  return out;
}

std::expected<std::vector<std::int64_t>, JsonError> JsonCursor::read_int64_list(std::string_view field) {
  if (auto e = enter_array("a sequence", field); !e) return std::unexpected(std::move(e.error()));
  std::vector<std::int64_t> out;
  while (next_element()) {
    auto v = read_int64(field);
    if (!v) return std::unexpected(std::move(v.error()));
    out.push_back(*v);
  }
  return out;
}

void JsonCursor::skip() {
  if (at_ >= doc_->tokens.size()) {
    hit_cut_ = hit_cut_ || doc_->pending.has_value();
    return;
  }
  const Token& t = doc_->tokens[at_];
  const bool container = t.kind == Tok::BeginArray || t.kind == Tok::BeginObject;
  if (container && t.match == kUnmatched) {
    last_ = at_;
    at_ = doc_->tokens.size();
    hit_cut_ = true;
    return;
  }
  last_ = container ? t.match : at_;
  at_ = last_ + 1;
}

std::expected<void, JsonError> JsonCursor::enter_array(std::string_view expected, std::string_view field) {
  if (peek() != JsonKind::Array) return std::unexpected(type_error(expected, field));
  last_ = at_++;
  return {};
}

bool JsonCursor::next_element() {
  if (at_ < doc_->tokens.size() && doc_->tokens[at_].kind == Tok::EndArray) {
    last_ = at_++;
    return false;
  }
  if (cut()) hit_cut_ = true;
  return at_ < doc_->tokens.size();
}

std::expected<void, JsonError> JsonCursor::enter_object(std::string_view expected, std::string_view field) {
  if (peek() != JsonKind::Object) return std::unexpected(type_error(expected, field));
  last_ = at_++;
  return {};
}

std::optional<std::string_view> JsonCursor::next_key() {
  if (at_ >= doc_->tokens.size()) {
    hit_cut_ = hit_cut_ || doc_->pending.has_value();
    return std::nullopt;
  }
  const Token& t = doc_->tokens[at_];
  if (t.kind != Tok::Key) {
    if (t.kind == Tok::EndObject) last_ = at_++;
    return std::nullopt;
  }
  last_ = at_++;
  return doc_->text(t);
}

std::expected<nlohmann::ordered_json, JsonError> JsonCursor::read_value() { return build_value(false); }

std::expected<nlohmann::ordered_json, JsonError> JsonCursor::read_value_last_key_wins() { return build_value(true); }

std::expected<nlohmann::ordered_json, JsonError> JsonCursor::build_value(bool last_key_wins) {
  if (peek() == JsonKind::End) return std::unexpected(type_error("a value"));
  constexpr std::size_t kNew = static_cast<std::size_t>(-1);
  // Containers being filled; each object remembers where its keys stand, since nlohmann would
  // silently keep one of two equal ones.
  struct Open {
    ordered_json* value;
    std::unordered_map<std::string_view, std::size_t> keys;
  };
  ordered_json root;
  std::vector<Open> open;
  std::string_view pending_key;
  std::size_t pending_slot = kNew;  // the member a repeated key's value replaces
  auto place = [&](ordered_json v) -> ordered_json* {
    if (open.empty()) {
      root = std::move(v);
      return &root;
    }
    ordered_json& parent = *open.back().value;
    if (parent.is_array()) {
      auto& arr = parent.get_ref<ordered_json::array_t&>();
      arr.push_back(std::move(v));
      return &arr.back();
    }
    auto& obj = parent.get_ref<ordered_json::object_t&>();
    if (pending_slot != kNew) {
      ordered_json& slot = (obj.begin() + static_cast<std::ptrdiff_t>(pending_slot))->second;
      slot = std::move(v);
      return &slot;
    }
    // Appended directly: ordered_map::emplace searches every key, which makes a
    // large object quadratic; uniqueness is already checked through `keys`.
    obj.emplace_back(std::string(pending_key), std::move(v));
    return &obj.back().second;
  };
  do {
    if (at_ >= doc_->tokens.size()) {
      // Only a streaming document ends inside a value: where its malformed text begins.
      if (!doc_->pending) return std::unexpected(error("EOF while parsing a value"));
      hit_cut_ = true;
      return std::unexpected(*doc_->pending);
    }
    const Token& t = doc_->tokens[at_];
    last_ = at_++;
    switch (t.kind) {
      case Tok::Null:
        place(nullptr);
        break;
      case Tok::true_:
        place(true);
        break;
      case Tok::false_:
        place(false);
        break;
      case Tok::Integer:
        place(t.i);
        break;
      case Tok::unsigned_:
        place(t.u);
        break;
      case Tok::Real:
        if (!doc_->wide_integers_are_reals && written_as_integer(doc_->text(t)))
          return std::unexpected(error(fmt::format("integer `{}` is out of the 64-bit range", doc_->text(t))));
        place(t.d);
        break;
      case Tok::String:
        place(std::string(doc_->text(t)));
        break;
      case Tok::Key: {
        pending_key = doc_->text(t);
        auto& keys = open.back().keys;
        const std::size_t next = keys.size();
        auto [it, added] = keys.emplace(pending_key, next);
        if (!added && !last_key_wins) return std::unexpected(error(fmt::format("duplicate field `{}`", pending_key)));
        pending_slot = added ? kNew : it->second;
        break;
      }
      case Tok::BeginArray:
      case Tok::BeginObject: {
        if (open.size() >= kMaxJsonValueDepth) return std::unexpected(error("recursion limit exceeded"));
        ordered_json* v = place(t.kind == Tok::BeginArray ? ordered_json::array() : ordered_json::object());
        open.push_back({v, {}});
        pending_slot = kNew;
        break;
      }
      case Tok::EndArray:
      case Tok::EndObject:
        open.pop_back();
        pending_slot = kNew;
        break;
    }
  } while (!open.empty());
  return root;
}

// ---- field tables ----

namespace {

JsonField make(std::string_view name, JsonFieldKind kind, void* target) {
  JsonField f;
  f.name = name;
  f.kind = kind;
  f.target = target;
  return f;
}

template <typename T>
std::expected<void, JsonError> store(std::expected<T, JsonError> v, void* target) {
  if (!v) return std::unexpected(std::move(v.error()));
  *static_cast<T*>(target) = std::move(*v);
  return {};
}

std::expected<void, JsonError> read_field(JsonCursor& in, const JsonField& f, bool name_field) {
  std::string_view n = name_field ? f.name : std::string_view();
  switch (f.kind) {
    case JsonFieldKind::Text:
      return store(in.read_string(n), f.target);
    case JsonFieldKind::OptionalText:
      return store(in.read_optional_string(n), f.target);
    case JsonFieldKind::Int64:
      return store(in.read_int64(n), f.target);
    case JsonFieldKind::OptionalInt64:
      return store(in.read_optional_int64(n), f.target);
    case JsonFieldKind::Uint64:
      return store(in.read_uint64(n), f.target);
    case JsonFieldKind::OptionalUint64:
      return store(in.read_optional_uint64(n), f.target);
    case JsonFieldKind::Boolean:
      return store(in.read_bool(n), f.target);
    case JsonFieldKind::Real:
      return store(in.read_real(n), f.target);
    case JsonFieldKind::OptionalReal:
      return store(in.read_optional_real(n), f.target);
    case JsonFieldKind::TextList:
      return store(in.read_string_list(n), f.target);
    case JsonFieldKind::Int64List:
      return store(in.read_int64_list(n), f.target);
    case JsonFieldKind::Value:
      return store(in.read_value(), f.target);
    case JsonFieldKind::Custom:
      return f.reader(in, n);
  }
  return {};
}

std::string element_count(std::size_t n) { return n == 1 ? "1 element" : fmt::format("{} elements", n); }

}  // namespace

JsonField field(std::string_view name, std::string& target) { return make(name, JsonFieldKind::Text, &target); }
JsonField field(std::string_view name, std::optional<std::string>& target) {
  return make(name, JsonFieldKind::OptionalText, &target);
}
JsonField field(std::string_view name, std::int64_t& target) { return make(name, JsonFieldKind::Int64, &target); }
JsonField field(std::string_view name, std::optional<std::int64_t>& target) {
  return make(name, JsonFieldKind::OptionalInt64, &target);
}
JsonField field(std::string_view name, std::uint64_t& target) { return make(name, JsonFieldKind::Uint64, &target); }
JsonField field(std::string_view name, std::optional<std::uint64_t>& target) {
  return make(name, JsonFieldKind::OptionalUint64, &target);
}
JsonField field(std::string_view name, std::vector<std::int64_t>& target) {
  return make(name, JsonFieldKind::Int64List, &target);
}
JsonField field(std::string_view name, bool& target) { return make(name, JsonFieldKind::Boolean, &target); }
JsonField field(std::string_view name, double& target) { return make(name, JsonFieldKind::Real, &target); }
JsonField field(std::string_view name, std::optional<double>& target) {
  return make(name, JsonFieldKind::OptionalReal, &target);
}
JsonField field(std::string_view name, std::vector<std::string>& target) {
  return make(name, JsonFieldKind::TextList, &target);
}
JsonField field(std::string_view name, nlohmann::ordered_json& target) {
  return make(name, JsonFieldKind::Value, &target);
}
JsonField field(std::string_view name, JsonFieldReader reader) {
  JsonField f = make(name, JsonFieldKind::Custom, nullptr);
  f.reader = std::move(reader);
  return f;
}
JsonField required(JsonField f) {
  f.required = true;
  return f;
}
JsonField also_named(JsonField f, std::string_view alias) {
  f.alias = alias;
  return f;
}
JsonField defaulted_in_array(JsonField f) {
  f.array_default = true;
  return f;
}

std::vector<std::string_view> accepted_names(std::span<const JsonField> fields) {
  std::vector<std::string_view> names;
  for (const JsonField& f : fields) {
    if (f.alias.empty()) {
      names.push_back(f.name);
    } else {
      names.push_back(std::min(f.name, f.alias));
      names.push_back(std::max(f.name, f.alias));
    }
  }
  return names;
}

namespace {

std::string unknown_field_reason(std::string_view key, std::span<const JsonField> fields) {
  std::vector<std::string_view> names = accepted_names(fields);
  std::string out = fmt::format("unknown field `{}`, ", key);
  if (names.empty()) return out + "there are no fields";
  if (names.size() == 1) return out + fmt::format("expected `{}`", names[0]);
  if (names.size() == 2) return out + fmt::format("expected `{}` or `{}`", names[0], names[1]);
  out += "expected one of ";
  for (std::size_t i = 0; i < names.size(); ++i) out += fmt::format("{}`{}`", i == 0 ? "" : ", ", names[i]);
  return out;
}

}  // namespace

std::expected<void, JsonError> read_record(JsonCursor& in, const JsonRecordShape& shape,
                                           std::span<const JsonField> fields) {
  const JsonField* table = fields.data();
  const std::size_t count = fields.size();
  JsonKind kind = in.peek();
  if (kind == JsonKind::Object) {
    (void)in.enter_object(shape.expected);
    std::vector<bool> seen(count, false);
    while (auto key = in.next_key()) {
      std::size_t i = 0;
      while (i < count && table[i].name != *key && (table[i].alias.empty() || table[i].alias != *key)) ++i;
      if (i == count) {
        if (shape.unknown_fields == JsonUnknownFields::Refused)
          return std::unexpected(in.error(unknown_field_reason(*key, fields)));
        in.skip();
        continue;
      }
      if (seen[i]) return std::unexpected(in.error(fmt::format("duplicate field `{}`", table[i].name)));
      seen[i] = true;
      if (auto r = read_field(in, table[i], shape.name_field_in_errors); !r) return r;
    }
    for (std::size_t i = 0; i < count; ++i) {
      if (table[i].required && !seen[i])
        return std::unexpected(in.error(fmt::format("missing field `{}`", table[i].name)));
    }
    return {};
  }
  if (kind == JsonKind::Array && shape.array_form == JsonArrayForm::Positional) {
    (void)in.enter_array(shape.expected);
    std::size_t n = 0;
    for (; n < count && in.next_element(); ++n) {
      if (auto r = read_field(in, table[n], false); !r) return r;
    }
    if (n == count) {
      if (in.next_element()) return std::unexpected(in.error_at_next("trailing characters"));
      return {};
    }
    while (n < count && table[n].array_default) ++n;
    if (n == count) return {};
    return std::unexpected(
        in.error(fmt::format("invalid length {}, expected {} with {}", n, shape.expected, element_count(count))));
  }
  if (kind == JsonKind::Array && shape.array_form != JsonArrayForm::Refused) {
    (void)in.enter_array(shape.expected);
    std::size_t n = 0;
    while (in.next_element()) {
      if (n < count) {
        if (auto r = read_field(in, table[n], shape.name_field_in_errors); !r) return r;
      } else {
        in.skip();
      }
      ++n;
    }
    bool short_of_required = false;
    for (std::size_t i = n; i < count; ++i) short_of_required = short_of_required || table[i].required;
    if (n > count || (n < count && (shape.array_form == JsonArrayForm::ExactlyAll || short_of_required))) {
      std::string want = (n > count && shape.array_form == JsonArrayForm::UpToAll)
                             ? fmt::format("{} with at most {}", shape.expected, element_count(count))
                             : fmt::format("{} with {}", shape.expected, element_count(count));
      return std::unexpected(in.error(fmt::format("invalid length {}, expected {}", n, want)));
    }
    return {};
  }
  return std::unexpected(in.type_error(shape.expected));
}

std::expected<void, JsonError> read_record(std::string_view text, const JsonRecordShape& shape,
                                           std::initializer_list<JsonField> fields, JsonReadOptions options) {
  auto in = JsonCursor::parse(text, options);
  if (!in) return std::unexpected(std::move(in.error()));
  return read_record(*in, shape, fields);
}

}  // namespace velto::util
