// The cursor: a forward reader over the tokens of one document, or of a value in memory.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "util/json_tokens.hpp"
#include "util/utf8.hpp"

namespace velto::util {

using json_tokens::kUnmatched;
using json_tokens::saturate;
using json_tokens::Tok;
using json_tokens::Token;
using json_tokens::tokenize;
using nlohmann::ordered_json;

namespace {

// A value read back from memory has lost its written form: it is shown in fixed
// notation with a fraction, so 1e2 reads "100.0" and a value past the 64-bit range
// still shows as floating point rather than as an integer.
std::string real_text(double d) {
  // Fixed notation can be long: 5e-324 takes 326 characters, and with a sign and more digits a
  // double still stays under 330, so the conversion fits.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string out(buf, r.ec == std::errc() ? r.ptr : buf);
  // "100" holds none of these characters and becomes "100.0". The letters i and n keep "inf" and
  // "nan" from getting a fraction.
  if (out.find_first_of(".ein") == std::string::npos) out += ".0";
  return out;
}

// Gives the wording for a string found where another type was expected. The text goes through
// json_text, so quotes and control characters in it appear escaped in the message.
std::string describe_string(std::string_view s) {
  constexpr std::size_t kShown = 60;
  // The limit is in bytes and is moved back to a character boundary, so a multi-byte character
  // that straddles byte 60 is left out whole rather than split.
  std::string shown(s.substr(0, floor_char_boundary(s, kShown)));
  std::string out = "string " + json_text(ordered_json(std::move(shown)));
  // The dots go after the closing quote, which sets them apart from dots that belong to the
  // string.
  if (s.size() > kShown) out += "...";
  return out;
}

// Whether json_text writes the string as it is between its quotes: it is UTF-8 (a value in memory
// may not be), and nothing it escapes (a quote, a backslash, a C0 or C1 control, DEL) is in it.
bool written_as_is(std::string_view s) {
  // 1: escaped; 2: past ASCII.
  static constexpr auto kClass = [] {
    std::array<std::uint8_t, 256> c{};
    for (int b = 0; b < 0x20; ++b) c[b] = 1;
    c['"'] = c['\\'] = c[0x7F] = 1;
    for (int b = 0x80; b < 0x100; ++b) c[b] = 2;
    return c;
  }();
  bool ascii = true;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    const std::uint8_t k = kClass[c];
    if (k == 0) continue;
    if (k == 1) return false;
    // The C1 controls U+0080 to U+009F are written in UTF-8 as C2 80 to C2 9F. So C2 85 needs
    // escaping, while C2 A0, a no-break space, does not.
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F) return false;
    ascii = false;
  }
  // The full UTF-8 check costs a second pass, so pure ASCII text skips it.
  return ascii || is_valid_utf8(s);
}

// Appends the string as a quoted JSON string. Text that needs no escaping is copied straight from
// the view, without building a JSON value first.
void append_string(std::string& out, std::string_view s) {
  if (!written_as_is(s)) {
    // The escapes of one string do not depend on what stands around it.
    out += json_text(ordered_json(std::string(s)));
    return;
  }
  out += '"';
  out += s;
  out += '"';
}

template <class Int>
void append_integer(std::string& out, Int n) {
  // The longest 64-bit integer takes 20 characters, either a sign with 19 digits or 20 digits, so
  // to_chars cannot run out of room and its error code is not looked at.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

}  // namespace

JsonCursor::JsonCursor(std::shared_ptr<const Document> doc) : doc_(std::move(doc)) {}
// A copy shares the immutable document but has its own place in it, so a reader can look ahead on
// a copy without moving the original.
JsonCursor::JsonCursor(const JsonCursor&) = default;
JsonCursor& JsonCursor::operator=(const JsonCursor&) = default;
JsonCursor::JsonCursor(JsonCursor&&) noexcept = default;
JsonCursor& JsonCursor::operator=(JsonCursor&&) noexcept = default;
JsonCursor::~JsonCursor() = default;

std::expected<JsonCursor, JsonError> JsonCursor::parse(std::string_view text, JsonReadOptions options) {
  auto doc = std::make_shared<Document>();
  if (auto e = tokenize(text, options, doc.get())) {
    // With streaming_errors the malformed text is not a failure yet. The tokens before it stay
    // readable, and the error is kept in pending for the cursor to report once it gets that far,
    // or for finish.
    if (!options.streaming_errors) return std::unexpected(std::move(*e));
    doc->pending = std::move(*e);
  }
  return JsonCursor(std::move(doc));
}

namespace {

// How many tokens a value in memory is read as: one for each value and member name, one more for
// the end of each array and object.
std::size_t token_count(const ordered_json& value) {
  // For {"a":[1,2]} the object adds 3 (itself, its end and one name), the array 2 and the numbers
  // 1 each, 7 in all. The explicit stack keeps deep nesting off the call stack.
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

// Flattens a value in memory into the same kind of tokens that parse makes, so one set of readers
// serves both. Strings and names are not copied: the value must outlive the cursor and its copies,
// and must not change while they are in use.
JsonCursor JsonCursor::over(const nlohmann::ordered_json& value) {
  auto doc = std::make_shared<Document>();
  // The value's own texts are read where they are: a copy of a large argument would double what
  // it costs to read.
  auto text_token = [&](Tok kind, const std::string& s) {
    Token t;
    t.kind = kind;
    t.outside = true;
    // With outside set, text_off holds the address of the characters rather than an offset.
    t.text_off = reinterpret_cast<std::uintptr_t>(s.data());
    t.text_len = saturate(s.size());
    doc->tokens.push_back(t);
  };
  // A container whose children are still being written: next is the index of the child to emit
  // next, and begin is the index of its opening token, whose match can be filled in only once the
  // end is reached.
  struct Frame {
    const ordered_json* v;
    std::size_t next;
    std::size_t begin;
  };
  std::vector<Frame> stack;
  auto emit = [&](const ordered_json& v) {
    Token t;
    switch (v.type()) {
      // Binary and discarded values have no JSON form, so they are read as null.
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
        // An offset rather than a pointer, because the arena may move its characters as later
        // numbers are appended.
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
        // Taken before the push at the end of emit, so this size is the index the opening token is
        // about to get.
        stack.push_back({&v, 0, doc->tokens.size()});
        break;
      case ordered_json::value_t::object:
        t.kind = Tok::BeginObject;
        stack.push_back({&v, 0, doc->tokens.size()});
        break;
    }
    doc->tokens.push_back(t);
  };
  // The extra counting pass lets the token vector be allocated once at its final size.
  doc->tokens.reserve(token_count(value));
  emit(value);
  while (!stack.empty()) {
    Frame& f = stack.back();
    const ordered_json& v = *f.v;
    // An empty container gets here on its first turn, so its end token directly follows its
    // opening token.
    if (f.next == v.size()) {
      Token end;
      end.kind = v.is_array() ? Tok::EndArray : Tok::EndObject;
      // This link lets skip jump over a whole container and tells compact_text where a value
      // stops.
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
      // ordered_map keeps its members in a vector, so reaching one by index takes constant time
      // and follows insertion order.
      auto it = obj.begin() + static_cast<std::ptrdiff_t>(i);
      text_token(Tok::Key, it->first);
      emit(it->second);  // may grow the stack: `f` is not used after this
    }
  }
  return JsonCursor(std::move(doc));
}

namespace {

// Folds token kinds into what callers see: both booleans are Boolean, and signed and unsigned are
// both Integer. Member names and closing brackets become End, so peek answers End at the close of
// a container as well as after the last token.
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
  // "-12345678901234567890" passes, while "1.0", "1e3", "inf", a lone "-" and empty text do not.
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

// True once the cursor has used up the tokens that came before malformed text. Running out of
// tokens in a sound document is not a cut.
bool JsonCursor::cut() const { return doc_->pending && at_ >= doc_->tokens.size(); }

// Reports malformed text kept by a streaming parse wherever the cursor stands, so a caller that
// has its value can still learn that the rest was broken. It does not check that all tokens were
// read.
std::expected<void, JsonError> JsonCursor::finish() const {
  if (doc_->pending) return std::unexpected(*doc_->pending);
  return {};
}

// Builds an error placed at the token consumed last, which suits a complaint about a value that
// has already been read. For a token not yet consumed, use error_at_next.
JsonError JsonCursor::error(std::string reason) const {
  // What went wrong where the text broke off is the malformed text itself.
  if (hit_cut_) return *doc_->pending;
  std::optional<JsonPosition> p;
  if (!doc_->tokens.empty()) p = position_of(doc_->tokens[std::min(last_, doc_->tokens.size() - 1)]);
  return JsonError{std::move(reason), p};
}

JsonError JsonCursor::error_at_next(std::string reason) const {
  if (cut()) return *doc_->pending;
  // With no next token to point at, the position falls back to the last one consumed.
  if (at_ >= doc_->tokens.size()) return error(std::move(reason));
  return JsonError{std::move(reason), position_of(doc_->tokens[at_])};
}

// Describes the next token without consuming it. Asking for an integer in field age where the text
// has "x" gives: invalid type for field `age`: string "x", expected i64. Where the text was cut,
// the malformed text is reported instead of a wrong type.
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
        // A closing bracket or a member name where a value was due is described this way too.
        found = "end of input";
        break;
    }
  }
  std::string reason = field.empty()
                           ? fmt::format("invalid type: {}, expected {}", found, expected)
                           : fmt::format("invalid type for field `{}`: {}, expected {}", field, found, expected);
  return JsonError{std::move(reason), p};
}

// Like the other scalar readers, it moves only on success: a mismatch leaves the cursor on the
// offending token. The step `last_ = at_++` also records where a later call to error will point.
std::expected<std::string, JsonError> JsonCursor::read_string(std::string_view field) {
  if (peek() != JsonKind::String) return std::unexpected(type_error("a string", field));
  last_ = at_++;
  return std::string(doc_->text(doc_->tokens[last_]));
}

std::expected<std::optional<std::string>, JsonError> JsonCursor::read_optional_string(std::string_view field) {
  // Null is consumed and gives an empty optional, while a wrong type still fails with the message
  // of read_string.
  if (peek() == JsonKind::Null) {
    last_ = at_++;
    return std::optional<std::string>();
  }
  auto s = read_string(field);
  if (!s) return std::unexpected(std::move(s.error()));
  return std::optional<std::string>(std::move(*s));
}

// Accepts both integer token kinds as long as the value fits. A value that is too large gets a
// range error that quotes it, and anything that is not an integer gets a type error.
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
      // 9223372036854775807 passes, and 9223372036854775808 is refused before the cast could turn
      // it negative.
      if (t.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return out_of_range(std::to_string(t.u));
      last_ = at_++;
      return static_cast<std::int64_t>(t.u);
    }
    // 18446744073709551616 does not fit 64 bits and so is a real token whose digits show it was an
    // integer: the range is at fault, not the type. Where wide integers count as reals, it falls
    // through to the type error below, as 1.5 does.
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
    // A non-negative number can carry the signed kind as well, for instance when it was stored in
    // memory as a signed integer, so the sign is tested rather than the kind.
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

// Integers are accepted as well, so 3 reads as 3.0. Those beyond 2^53 may be rounded to the
// nearest double.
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

// The first element of the wrong type ends the read with its error, which leaves the cursor inside
// the array. If malformed text cuts the array short, the elements before the cut are returned as a
// success, and finish still reports the malformed text.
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

// Passes over one value without looking inside it. A member name counts as a token of its own, so
// skipping a member takes next_key first and then skip for its value.
void JsonCursor::skip() {
  if (at_ >= doc_->tokens.size()) {
    // Nothing is reported here. The flag makes a later call to error return the malformed text
    // rather than the caller's own reason.
    hit_cut_ = hit_cut_ || doc_->pending.has_value();
    return;
  }
  const Token& t = doc_->tokens[at_];
  const bool container = t.kind == Tok::BeginArray || t.kind == Tok::BeginObject;
  if (t.lazy) {
    // One token stands for the whole container; one cut short is where the tokens end.
    last_ = at_;
    if (t.match == kUnmatched) {
      at_ = doc_->tokens.size();
      hit_cut_ = true;
    } else {
      ++at_;
    }
    return;
  }
  // An opening token without a match means the text broke off inside this container, so the rest
  // of the tokens belong to it.
  if (container && t.match == kUnmatched) {
    last_ = at_;
    at_ = doc_->tokens.size();
    hit_cut_ = true;
    return;
  }
  // For a container last_ becomes its closing bracket, and the cursor lands on the token after it.
  // For a scalar both steps cover a single token.
  last_ = container ? t.match : at_;
  at_ = last_ + 1;
}

// Tokenizes a container that was left unread and returns a cursor over it, while this cursor moves
// past the container. An empty optional means the next token is not such a container and can be
// read in the usual way.
std::optional<JsonCursor> JsonCursor::expand() {
  if (at_ >= doc_->tokens.size() || !doc_->tokens[at_].lazy) return std::nullopt;
  const Token& t = doc_->tokens[at_];
  const std::size_t begin = static_cast<std::size_t>(t.text_off);
  const bool cut = t.match == kUnmatched;
  // For a lazy token match is a byte offset in the source, not a token index as it is for other
  // containers. A container that was cut runs to the end of the source.
  const std::size_t end = cut ? doc_->source.size() : static_cast<std::size_t>(t.match);
  // With a max_depth of 100 and a lazy_depth of 3, the container gets 98 levels of its own.
  JsonReadOptions options = doc_->options;
  // The container is read as the whole text was, its depth counted from where it stands.
  if (options.max_depth != kUnlimitedJsonDepth) options.max_depth -= options.lazy_depth - 1;
  options.lazy_depth = 0;
  // The nested read sees just a slice of the text, so it reports no progress. The step is reported
  // further down, with an offset in the whole text.
  options.progress = nullptr;
  auto sub = std::make_shared<Document>();
  // The origin lies one column before the container. The test keeps a column of 0 from going below
  // zero.
  const JsonPosition origin{t.line, t.column == 0 ? 0 : t.column - 1};
  // A container the whole text's malformed part cut short meets that malformed text again.
  if (auto e = tokenize(doc_->source.substr(begin, end - begin), options, sub.get(), nullptr, origin))
    sub->pending = std::move(*e);
  last_ = at_;
  at_ = cut ? doc_->tokens.size() : at_ + 1;
  if (doc_->options.progress) doc_->options.progress->read_to(end);
  return JsonCursor(std::move(sub));
}

// Consumes the next token if it is marked as checked and hands back the outcome recorded for it.
// The outer optional tells whether there was such a token, the inner result whether its check
// passed.
std::optional<std::expected<void, JsonError>> JsonCursor::pass_checked() {
  if (at_ >= doc_->tokens.size() || !doc_->tokens[at_].checked) return std::nullopt;
  const std::size_t index = at_;
  last_ = at_++;
  // The document holds at most one failure, tied to a token index, so the other checked tokens
  // count as passed.
  if (doc_->failed_check && doc_->failed_check->first == index)
    return std::expected<void, JsonError>(std::unexpected(doc_->failed_check->second));
  return std::expected<void, JsonError>();
}

namespace {

// A container left for later read in place, by a reader that forgot `expand`.
JsonError unexpanded(const JsonCursor& in) { return in.error_at_next("a container read lazily was not expanded"); }

}  // namespace

std::expected<void, JsonError> JsonCursor::enter_array(std::string_view expected, std::string_view field) {
  if (peek() != JsonKind::Array) return std::unexpected(type_error(expected, field));
  // A lazy container has no element tokens behind it. Entering it would take whatever follows the
  // container for its contents.
  if (doc_->tokens[at_].lazy) return std::unexpected(unexpanded(*this));
  last_ = at_++;
  return {};
}

// Tells whether another element follows and consumes the closing bracket when none does. It does
// not consume the element: the caller must read or skip it before the next call, or the loop stays
// in place.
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
  if (doc_->tokens[at_].lazy) return std::unexpected(unexpanded(*this));
  last_ = at_++;
  return {};
}

// Consumes and returns the next member name, after which the caller must read or skip the value.
// Called with the value still pending, it returns nothing and stays put, which looks like the end
// of the object. The view points into the document's text and must not outlive it.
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

std::expected<std::string, JsonError> JsonCursor::read_value_text() {
  // compact_text leaves the cursor untouched when it gives up, so build_value starts again from
  // the same token.
  if (auto text = compact_text()) return std::move(*text);
  auto value = build_value(false);
  if (!value) return std::unexpected(std::move(value.error()));
  return json_text(*value);
}

// Writes the next value as compact JSON directly from the tokens, without building it. An empty
// result is not an error: it hands the harder cases, such as reals, repeated names and deep
// nesting, to build_value.
std::optional<std::string> JsonCursor::compact_text() {
  // Past this many members an object is left to the value built, whose look-up of repeated keys
  // does not grow with the square of them.
  constexpr std::size_t kMembersCompared = 32;
  const std::vector<Token>& tokens = doc_->tokens;
  if (at_ >= tokens.size()) return std::nullopt;
  const Token& first = tokens[at_];
  const bool container = first.kind == Tok::BeginArray || first.kind == Tok::BeginObject;
  if (container && first.match == kUnmatched) return std::nullopt;
  const std::size_t end = container ? first.match : at_;
  std::string out;
  // The keys of the objects open, each from where its own begin.
  std::vector<std::string_view> keys;
  std::vector<std::size_t> objects;
  std::size_t depth = 0;
  Tok previous = Tok::BeginArray;  // nothing before the value calls for a comma
  for (std::size_t i = at_; i <= end; ++i) {
    const Token& t = tokens[i];
    const bool closing = t.kind == Tok::EndArray || t.kind == Tok::EndObject;
    // In [1,{"a":2}] a single comma is written, before the brace: 1 follows an opening bracket,
    // "a" follows a brace and 2 follows a name.
    if (!closing && previous != Tok::BeginArray && previous != Tok::BeginObject && previous != Tok::Key) out += ',';
    previous = t.kind;
    switch (t.kind) {
      case Tok::Null:
        out += "null";
        break;
      case Tok::true_:
        out += "true";
        break;
      case Tok::false_:
        out += "false";
        break;
      case Tok::Integer:
        append_integer(out, t.i);
        break;
      case Tok::unsigned_:
        append_integer(out, t.u);
        break;
      case Tok::Real:
        // Left to build_value, which refuses an integer beyond 64 bits, and to json_text for the
        // number's form.
        return std::nullopt;
      case Tok::String:
        append_string(out, doc_->text(t));
        break;
      case Tok::Key: {
        const std::string_view key = doc_->text(t);
        // Names of the enclosing objects sit before this point, so the same name at different
        // levels is not taken for a repeat.
        const auto own = keys.begin() + static_cast<std::ptrdiff_t>(objects.back());
        if (keys.end() - own >= static_cast<std::ptrdiff_t>(kMembersCompared) ||
            std::find(own, keys.end(), key) != keys.end())
          return std::nullopt;
        keys.push_back(key);
        append_string(out, key);
        out += ':';
        break;
      }
      case Tok::BeginArray:
      case Tok::BeginObject:
        // The same limit as in build_value, which then reports the error.
        if (++depth > kMaxJsonValueDepth) return std::nullopt;
        out += t.kind == Tok::BeginArray ? '[' : '{';
        if (t.kind == Tok::BeginObject) objects.push_back(keys.size());
        break;
      case Tok::EndArray:
        --depth;
        out += ']';
        break;
      case Tok::EndObject:
        --depth;
        // Drops the closed object's names, so the enclosing object's own names are last again.
        keys.resize(objects.back());
        objects.pop_back();
        out += '}';
        break;
    }
  }
  // The cursor moves only here, after the whole value was written.
  last_ = end;
  at_ = end + 1;
  return out;
}

// Builds the next value with a stack of open containers instead of recursion. A name that appears
// twice in one object is an error, or with last_key_wins the later value takes the place of the
// earlier one.
std::expected<nlohmann::ordered_json, JsonError> JsonCursor::build_value(bool last_key_wins) {
  if (peek() == JsonKind::End) return std::unexpected(type_error("a value"));
  constexpr std::size_t kNew = static_cast<std::size_t>(-1);
  // Containers being filled; each object remembers where its keys stand, since nlohmann would
  // silently keep one of two equal ones.
  struct Open {
    // Points into the parent container. It stays valid because the parent gains no members until
    // this container has been closed and popped.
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
      // With last_key_wins, {"a":1,"b":2,"a":3} becomes {"a":3,"b":2}: the member keeps its first
      // position.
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
    if (auto lazy = expand()) {
      auto value = lazy->build_value(last_key_wins);
      if (!value) return std::unexpected(std::move(value.error()));
      place(std::move(*value));
      pending_slot = kNew;
      // Jumps to the loop condition, so when the lazy container was the whole value, nothing is
      // open and the loop ends.
      continue;
    }
    const Token& t = doc_->tokens[at_];
    // Advancing first makes the errors raised below point at this token, for example at the second
    // of two equal names.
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
        // Storing such an integer as a double would silently change its digits, so it is refused
        // unless the document treats wide integers as reals.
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
        // A repeated name adds neither a key nor a member, so the number of keys equals the number
        // of members and is the index the next new member will get.
        const std::size_t next = keys.size();
        auto [it, added] = keys.emplace(pending_key, next);
        if (!added && !last_key_wins) return std::unexpected(error(fmt::format("duplicate field `{}`", pending_key)));
        pending_slot = added ? kNew : it->second;
        break;
      }
      case Tok::BeginArray:
      case Tok::BeginObject: {
        // open.size() counts the containers around this one, so exactly kMaxJsonValueDepth levels
        // are allowed.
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

}  // namespace velto::util
