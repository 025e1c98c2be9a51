#pragma once
// The tokens a JSON text is read into, shared by the tokenizer that makes them and the cursor
// that reads them; no other folder includes this.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json_reader.hpp"

namespace velto::util {

namespace json_tokens {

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
  // A container left for later by a lazy read: `text_off` is the offset of its opening bracket in
  // the document's source text and `match` that of the byte after its closing one (kUnmatched
  // when malformed text cut it off).
  bool lazy = false;
  // A lazy container the read checked as it went (`JsonReadOptions::lazy_check`).
  bool checked = false;
  Token() : i(0) {}
};

static_assert(sizeof(Token) == 32);

constexpr std::uint32_t saturate(std::size_t n) {
  return n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(n);
}

// The match of a container that malformed text cut off before its end.
inline constexpr std::uint64_t kUnmatched = std::numeric_limits<std::uint64_t>::max();

// Catches the scalar under one member name of the outermost object while the text is read.
struct MemberProbe {
  std::string_view key;
  std::optional<nlohmann::ordered_json> value;
};

}  // namespace json_tokens

struct JsonCursor::Document {
  std::vector<json_tokens::Token> tokens;
  std::string arena;
  // The malformed text a streaming read meets after the last token.
  std::optional<JsonError> pending;
  bool wide_integers_are_reals = false;
  // A lazy read: the text its containers left for later are tokenised from, as it was read.
  std::string_view source;
  JsonReadOptions options;
  // The one checked container whose check failed, by its token, and what it found.
  std::optional<std::pair<std::size_t, JsonError>> failed_check;
  std::string_view text(const json_tokens::Token& t) const {
    if (t.outside) return std::string_view(reinterpret_cast<const char*>(t.text_off), t.text_len);
    return std::string_view(arena).substr(t.text_off, t.text_len);
  }
};

namespace json_tokens {

// Tokenises into `doc` (or only checks, without one), `probe` catching one member on the way.
// Malformed text, or a limit of the options passed, is the error. `origin` is where the text
// stands in a larger one (a container a lazy read left for later), for the positions.
std::optional<JsonError> tokenize(std::string_view text, const JsonReadOptions& options, JsonCursor::Document* doc,
                                  MemberProbe* probe = nullptr, JsonPosition origin = {1, 0});

}  // namespace json_tokens

}  // namespace velto::util
