// The tokenizer: a JSON text read once through nlohmann's SAX interface into tokens, with the
// positions, the written forms of numbers and the errors the readers report.

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <type_traits>
#include <utility>

#include "util/json_tokens.hpp"

namespace velto::util::json_tokens {

using nlohmann::ordered_json;

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
// nlohmann's code for a number too large for a double.
constexpr int kNumberOverflow = 406;

// The position of a byte offset, counted forwards from the last one asked for:
// offsets of successive tokens only grow, so the whole text is scanned once.
// `origin` is where the text starts within a larger one, whose lines and columns are counted.
class LineCounter {
 public:
  LineCounter(std::string_view text, JsonPosition origin) : text_(text), origin_(origin), line_(origin.line) {}
  JsonPosition at(std::size_t offset) {
    if (offset > text_.size()) offset = text_.size();
    for (; scanned_ < offset; ++scanned_) {
      if (text_[scanned_] == '\n') {
        ++line_;
        line_start_ = scanned_ + 1;
      }
    }
    if (offset < scanned_) return recount(offset);
    return position(line_, offset - line_start_);
  }

 private:
  // On the text's first line, the columns before it.
  JsonPosition position(std::size_t line, std::size_t column) const {
    return {line, line == origin_.line ? origin_.column + column : column};
  }
  JsonPosition recount(std::size_t offset) const {
    std::size_t line = origin_.line, start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
      if (text_[i] == '\n') {
        ++line;
        start = i + 1;
      }
    }
    return position(line, offset - start);
  }
  std::string_view text_;
  JsonPosition origin_;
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

class Tokenizer {
 public:
  // `text` is what nlohmann reads; `written` the text that positions and written forms come
  // from, the same but for the overflowing numbers that `overflows` names.
  Tokenizer(std::string_view text, const JsonReadOptions& options, JsonCursor::Document* doc,
            std::string_view written = {}, std::span<const Overflow> overflows = {}, MemberProbe* probe = nullptr,
            JsonPosition origin = {1, 0})
      : text_(text),
        written_(written.empty() ? text : written),
        lines_(text, origin),
        options_(options),
        doc_(doc),
        high_(text.data()),
        overflows_(overflows),
        probe_(probe),
        lazy_depth_(doc && options.max_values == kUnlimitedJsonValues ? options.lazy_depth : 0),
        check_(lazy_depth_ != 0 ? options.lazy_check : nullptr) {
    if (check_) path_.resize(lazy_depth_ - 1);
  }

  // nlohmann stopped at a number too large for a double.
  bool overflowed() const { return overflowed_; }

  std::optional<JsonError> run();

  // nlohmann's SAX interface.
  bool null() {
    value_starts();
    probed(nullptr);
    return counted() && scalar(Tok::Null);
  }
  bool boolean(bool v) {
    value_starts();
    probed(v);
    return counted() && scalar(v ? Tok::true_ : Tok::false_);
  }
  bool number_integer(std::int64_t v) {
    value_starts();
    probed(v);
    Token t;
    t.i = v;
    return counted() && number(Tok::Integer, t, {});
  }
  bool number_unsigned(std::uint64_t v) {
    value_starts();
    probed(v);
    Token t;
    t.u = v;
    return counted() && number(Tok::unsigned_, t, {});
  }
  bool number_float(double v, const std::string& written) {
    value_starts();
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
    value_starts();
    probed(v);
    return counted() && text_token(Tok::String, v);
  }
  bool binary(ordered_json::binary_t&) { return fail("binary values are not JSON", consumed()); }
  bool start_object(std::size_t) {
    value_starts();
    probed(std::nullopt);
    return counted() && open(Tok::BeginObject);
  }
  bool key(std::string& v) {
    if (probe_ && depth_ == 1 && v == probe_->key) probe_armed_ = true;
    if (check_ && depth_ >= 1 && depth_ < lazy_depth_) path_[depth_ - 1].key = v;
    return counted() && text_token(Tok::Key, v);
  }
  bool end_object() { return close(Tok::EndObject); }
  bool start_array(std::size_t) {
    value_starts();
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
    if (options_.progress && consumed() >= next_report_) {
      options_.progress->read_to(consumed());
      next_report_ = consumed() + kReportEvery;
    }
    if (++values_ <= options_.max_values) return true;
    return fail(fmt::format("more than {} values", options_.max_values), consumed(), JsonLimit::Values);
  }

  // Inside a container a lazy read leaves for later: nothing of it is kept.
  bool in_lazy() const { return lazy_depth_ != 0 && depth_ >= lazy_depth_; }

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

  // Where a token goes: the document, the container being checked, or nowhere (inside a
  // container a lazy read leaves unchecked).
  JsonCursor::Document* target() const {
    if (!in_lazy()) return doc_;
    return checking_ ? scratch_.get() : nullptr;
  }
  bool push_to(JsonCursor::Document* d, Token t, std::size_t end) {
    if (!d) return true;
    JsonPosition p = lines_.at(end);
    t.line = saturate(p.line);
    t.column = saturate(p.column);
    d->tokens.push_back(t);
    return true;
  }
  bool scalar(Tok kind) {
    Token t;
    t.kind = kind;
    return push_to(target(), t, consumed());
  }
  bool number(Tok kind, Token t, std::string_view written) {
    t.kind = kind;
    JsonCursor::Document* d = target();
    if (d && !written.empty()) store_text(*d, t, written);
    return push_to(d, t, number_end());
  }
  bool text_token(Tok kind, const std::string& v) {
    if (v.size() > std::numeric_limits<std::uint32_t>::max()) return fail("string too long", consumed());
    Token t;
    t.kind = kind;
    JsonCursor::Document* d = target();
    if (d) store_text(*d, t, v);
    return push_to(d, t, consumed());
  }
  static void store_text(JsonCursor::Document& d, Token& t, std::string_view v) {
    t.text_off = d.arena.size();
    t.text_len = saturate(v.size());
    d.arena.append(v);
  }
  std::vector<std::size_t>& open_of(const JsonCursor::Document* d) { return d == doc_ ? open_ : scratch_open_; }

  // A value begins: inside an array above the lazy depth, it takes the next place there.
  void value_starts() {
    if (!check_ || depth_ == 0 || depth_ >= lazy_depth_) return;
    Level& level = path_[depth_ - 1];
    if (!level.object) level.index = level.next++;
  }

  bool open(Tok kind) {
    if (++depth_ > options_.max_depth) return fail("recursion limit exceeded", consumed(), JsonLimit::Depth);
    if (check_ && depth_ < lazy_depth_) path_[depth_ - 1] = Level{kind == Tok::BeginObject, {}, 0, 0};
    if (lazy_depth_ != 0 && depth_ == lazy_depth_) {
      // One token for the whole container, from its opening bracket (the byte just read).
      Token t;
      t.kind = kind;
      t.lazy = true;
      t.text_off = consumed() - 1;
      t.match = kUnmatched;
      lazy_open_ = doc_->tokens.size();
      push_to(doc_, t, consumed());
      checking_ = check_ != nullptr && !doc_->failed_check;
      if (checking_) {
        if (!scratch_ || scratch_.use_count() > 1) {
          scratch_ = std::make_shared<JsonCursor::Document>();
          scratch_->wide_integers_are_reals = options_.wide_integers_are_reals;
        }
        scratch_->tokens.clear();
        scratch_->arena.clear();
        scratch_open_.clear();
      }
    }
    JsonCursor::Document* d = target();
    if (!d) return true;
    open_of(d).push_back(d->tokens.size());
    return scalar(kind);
  }
  bool close(Tok kind) {
    if (JsonCursor::Document* d = target()) {
      auto& open = open_of(d);
      const std::size_t begin = open.back();
      open.pop_back();
      d->tokens[begin].match = d->tokens.size();
      scalar(kind);
    }
    if (lazy_depth_ != 0 && depth_ == lazy_depth_) {
      doc_->tokens[lazy_open_].match = consumed();
      lines_.at(consumed());  // counted once, as the tokens of a container read at once would be
      if (checking_) run_check();
      checking_ = false;
    }
    --depth_;
    return true;
  }
  // The check of the container just read over, its tokens in `scratch_`.
  void run_check() {
    std::vector<JsonStep> steps;
    for (std::size_t d = 0; d + 1 < lazy_depth_; ++d) {
      const Level& level = path_[d];
      steps.push_back(level.object ? JsonStep{true, level.key, 0} : JsonStep{false, {}, level.index});
    }
    doc_->tokens[lazy_open_].checked = true;
    JsonCursor container = JsonCursor::over_document(scratch_);
    if (auto e = check_->check(steps, container)) doc_->failed_check.emplace(lazy_open_, std::move(*e));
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
  std::size_t lazy_depth_ = 0;
  std::size_t lazy_open_ = 0;  // the token of the lazy container being read over
  // Checking the lazy containers as they are read: the one being read is tokenised here.
  JsonLazyCheck* check_ = nullptr;
  bool checking_ = false;
  std::shared_ptr<JsonCursor::Document> scratch_;
  std::vector<std::size_t> scratch_open_;
  // The levels above the lazy depth, for the path a check is told.
  struct Level {
    bool object = false;
    std::string key;
    std::size_t next = 0;   // the place the next element takes
    std::size_t index = 0;  // the place of the current one
  };
  std::vector<Level> path_;
  // How often a long read reports its progress (`JsonReadOptions::progress`).
  static constexpr std::size_t kReportEvery = std::size_t{1} << 20;
  std::size_t next_report_ = 0;
  std::size_t depth_ = 0;
  std::size_t values_ = 0;
  std::vector<std::size_t> open_;
  std::optional<JsonError> error_;
};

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

}  // namespace

std::optional<JsonError> tokenize(std::string_view whole, const JsonReadOptions& options, JsonCursor::Document* doc,
                                  MemberProbe* probe, JsonPosition origin) {
  std::string without_nuls;
  const std::string_view text =
      replace_nuls_between_tokens(whole, without_nuls) ? std::string_view(without_nuls) : whole;
  if (doc) doc->wide_integers_are_reals = options.wide_integers_are_reals;
  auto start_again = [&] {
    if (doc) {
      doc->tokens.clear();
      doc->arena.clear();
      doc->failed_check.reset();
    }
    if (probe) probe->value.reset();
  };
  // Under a budget the tokens' room is known at once (two tokens a value at most, one a byte), so
  // the list is never copied while it grows: the old and the new room would be held together.
  if (doc && options.max_values != kUnlimitedJsonValues)
    doc->tokens.reserve(std::min(text.size() + 1, 2 * options.max_values + 2));
  if (doc && options.lazy_depth != 0) {
    doc->source = whole;
    doc->options = options;
  }
  Tokenizer first(text, options, doc, {}, {}, probe, origin);
  auto error = first.run();
  if (!error || error->limit != JsonLimit::None) return error;
  bool overflowed = first.overflowed();
  // nlohmann refuses a lone surrogate, which a standard parser reads; written as U+FFFD, the text
  // is read again from the start.
  std::string unpaired;
  if (options.lone_surrogates_replaced && replace_lone_surrogates(text, unpaired)) {
    start_again();
    Tokenizer again(unpaired, options, doc, text, {}, probe, origin);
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
  Tokenizer second(patched, options, doc, text, overflows, probe, origin);
  return second.run();
}

}  // namespace velto::util::json_tokens
