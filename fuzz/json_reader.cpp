// The strict JSON reader: the three parses agree with each other, a parsed value written
// out reads back as itself, a cursor walk rebuilds the same value, and the text a cursor writes
// of a value is json_text of the value it builds.

#include "util/json_reader.hpp"

#include <nlohmann/json.hpp>

#include "support.hpp"

using velto::util::JsonCursor;
using velto::util::JsonKind;
using Json = nlohmann::ordered_json;

namespace {

// Builds the value at the cursor from its typed reads; nothing on the first failed read.
std::optional<Json> walk(JsonCursor& in) {
  // Recursion goes one call deeper for each nested array or object, so the depth limit the cursor
  // was parsed with also bounds the stack used here. A failure at any depth passes up as nothing
  // for the whole value.
  switch (in.peek()) {
    case JsonKind::Null: {
      // Null is read through the optional string read: success without a string is null, while a
      // string here would mean that peek and the read disagree.
      auto v = in.read_optional_string();
      if (!v || v->has_value()) return std::nullopt;
      return Json(nullptr);
    }
    case JsonKind::Boolean: {
      auto v = in.read_bool();
      if (!v) return std::nullopt;
      return Json(*v);
    }
    case JsonKind::Integer: {
      // The signed read is tried on a copy, so that a failed try leaves the cursor at the number
      // for the unsigned read. For example, -5 is taken by the first read, while
      // 9223372036854775808, one past the signed maximum, needs the second. On success the copy is
      // assigned back, which moves the cursor on.
      JsonCursor probe = in;
      if (auto v = probe.read_int64()) {
        in = probe;
        return Json(*v);
      }
      auto v = in.read_uint64();
      if (!v) return std::nullopt;
      return Json(*v);
    }
    case JsonKind::Real: {
      auto v = in.read_real();
      if (!v) return std::nullopt;
      return Json(*v);
    }
    case JsonKind::String: {
      auto v = in.read_string();
      if (!v) return std::nullopt;
      return Json(*v);
    }
    case JsonKind::Array: {
      if (!in.enter_array("a sequence")) return std::nullopt;
      Json out = Json::array();
      while (in.next_element()) {
        auto e = walk(in);
        if (!e) return std::nullopt;
        out.push_back(std::move(*e));
      }
      return out;
    }
    case JsonKind::Object: {
      if (!in.enter_object("a map")) return std::nullopt;
      Json out = Json::object();
      while (auto key = in.next_key()) {
        auto e = walk(in);
        if (!e) return std::nullopt;
        // Assignment by key lets a repeated key replace the earlier value but keep its place: a as
        // 1, b as 2, then a as 3 gives a as 3 followed by b as 2.
        out[std::string(*key)] = std::move(*e);
      }
      return out;
    }
    case JsonKind::End:
      break;
  }
  return std::nullopt;
}

}  // namespace

// Of the three parses the lax one must be the widest: what either of the others takes, it takes
// too. These one-way rules are written as "not this, or that", so a refused text meets them
// without a value being needed.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velto;
  const std::string_view text = fuzz::as_text(data, size);
  constexpr std::size_t kDepth = util::kMaxJsonValueDepth;

  const bool document = util::is_json_document(text, kDepth);
  auto strict = util::parse_json(text, kDepth);
  auto lax = util::parse_standard_json(text, kDepth);
  fuzz::check(!document || lax, "a document is_json_document takes, parse_standard_json takes too",
              lax ? "" : lax.error().message());
  // is_json_document answers only yes or no, so the text is parsed again into a cursor, with
  // default options but the same depth, to get a reason that can be tested.
  if (lax && !document) {
    // Only a number too large for a double or a lone surrogate sets the two apart.
    auto refused = JsonCursor::parse(text, {.max_depth = kDepth});
    fuzz::check(!refused && (refused.error().reason == "number out of range" ||
                             refused.error().reason.find("surrogate") != std::string::npos),
                "is_json_document refuses a standard document only for its overflowing number or lone surrogate");
  }
  fuzz::check(!strict || lax, "a document the strict parse takes, the lax one takes too");
  if (!lax) fuzz::check(!lax.error().reason.empty(), "a failed parse says why");

  if (strict) {
    const std::string compact = util::json_text(*strict);
    // The limit is one level deeper than in the first parse, so a value nested right up to that
    // limit cannot be refused for its depth when it is read back.
    auto again = util::parse_json(compact, kDepth + 1);
    fuzz::check(again && *again == *strict, "a written value reads back as itself", compact);
    // Indenting only adds white space, and a plain number has none to add, so the sizes may be
    // equal.
    fuzz::check(util::json_text(*strict, 2).size() >= compact.size(), "pretty text holds the compact one");
  }

  // The depth has to match the one given to parse_standard_json, or the two could differ on deep
  // nesting alone and the next check would fail.
  util::JsonReadOptions standard = util::kStandardJsonReading;
  standard.max_depth = kDepth;
  auto cursor = JsonCursor::parse(text, standard);
  fuzz::check(cursor.has_value() == lax.has_value(), "the cursor takes what the lax parse takes",
              cursor ? "" : cursor.error().message());
  if (cursor) {
    // Reading moves a cursor on, so each way of reading gets its own copy and the original stays
    // at the start for the walk at the end.
    JsonCursor built_value = *cursor;
    JsonCursor text_written = *cursor;
    auto value = built_value.read_value();
    auto written = text_written.read_value_text();
    fuzz::check(written.has_value() == value.has_value(), "the value's text is read where the value is");
    // Both reads have just been found to succeed or fail together, so one test decides whether to
    // compare the two results or the two errors.
    if (value) {
      fuzz::check(*written == util::json_text(*value), "the value's text is json_text of the value", *written);
    } else {
      fuzz::check(written.error().message() == value.error().message(), "the value's text fails as the value fails",
                  written.error().message());
    }
    JsonCursor skipper = *cursor;
    skipper.skip();
    // End after a single skip shows that the skip took in the nested values too, and did not stop
    // inside an array or object.
    fuzz::check(skipper.peek() == JsonKind::End, "one skip passes the whole document");
    auto built = walk(*cursor);
    fuzz::check(built.has_value(), "every value of a parsed document reads by its kind");
    fuzz::check(cursor->peek() == JsonKind::End, "the walk reads the whole document");
    if (strict) fuzz::check(*built == *strict, "the cursor walk rebuilds the parsed value", util::json_text(*built));
  }
  return 0;
}
