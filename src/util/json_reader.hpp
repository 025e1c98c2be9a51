#pragma once
// The one strict JSON reader behind every record reader of the program.
//
// nlohmann's own parser keeps the last of two equal keys and reports byte offsets;
// records here must refuse a repeated member, keep 64-bit integers exact and say
// where a problem is as line and column. The text is tokenised once through
// nlohmann's SAX interface (iterative, so hostile nesting costs no stack) and then
// read forward by a cursor, either value by value or through a field table.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velto::util {

// Line counts from 1; column is the number of bytes read on that line.
struct JsonPosition {
  std::size_t line = 0;
  std::size_t column = 0;
};

// A limit of `JsonReadOptions` that the text passed: the text may well be JSON, only too
// costly to read here.
enum class JsonLimit : std::uint8_t { None, Depth, Values };

struct JsonError {
  std::string reason;                    // e.g. "duplicate field `sync_id`"
  std::optional<JsonPosition> position;  // absent when reading a value already in memory
  JsonLimit limit = JsonLimit::None;
  // The reason, then " at line L column C" when the position is known.
  std::string message() const;
};

inline constexpr std::size_t kUnlimitedJsonDepth = static_cast<std::size_t>(-1);
inline constexpr std::size_t kUnlimitedJsonValues = static_cast<std::size_t>(-1);
// Deepest value ever built in memory: writing and copying a value recurse.
inline constexpr std::size_t kMaxJsonValueDepth = 512;

// How far a long read has come: a caller holding a large text mapped from a file may let go of
// what lies behind.
class JsonReadProgress {
 public:
  // Everything before `offset` (a byte offset in the text) has been read.
  virtual void read_to(std::size_t offset) = 0;

 protected:
  ~JsonReadProgress() = default;
};

class JsonCursor;

// Where a value stands, one level of it: the member's key in an object, or the element's place
// in an array.
struct JsonStep {
  bool is_key = false;
  std::string_view key;
  std::size_t index = 0;
};

// Reads each container a lazy read leaves for later as soon as the read has passed its end, so
// the read that follows need not tokenise it again only to find it sound.
class JsonLazyCheck {
 public:
  // `path` names the levels above the container, the outermost first; an error found is kept for
  // `JsonCursor::pass_checked`. Once one is found no other container is checked.
  virtual std::optional<JsonError> check(std::span<const JsonStep> path, JsonCursor& container) = 0;

 protected:
  ~JsonLazyCheck() = default;
};

struct JsonReadOptions {
  // Most arrays and objects open at once; one more fails the read with
  // "recursion limit exceeded".
  std::size_t max_depth = kUnlimitedJsonDepth;
  // Most values the text may hold, every member name counted as one: what a document costs in
  // memory grows with it, whatever its bytes. One more fails the read with "more than N values".
  std::size_t max_values = kUnlimitedJsonValues;
  // An integer past the 64-bit range is a floating-point number, as a standard parser holds
  // it, so the integer readers refuse it as "invalid type: floating point"; off, it is an
  // integer out of range ("invalid value: integer `n`").
  bool wide_integers_are_reals = false;
  // A number too large for a double (1e400) reads as an infinite floating-point number, as a
  // standard parser reads it; off, the text is refused with "number out of range".
  bool overflow_is_infinite = false;
  // Errors come in the order a streaming reader meets them: a record's own refusal (a repeated
  // member, a wrong type) before malformed text further on, which the reader reports only once
  // it reaches it, and malformed text is named by what was being read ("EOF while parsing a
  // list", "expected `,` or `]`", "expected ident"). `JsonCursor::finish` then reports what
  // follows the value.
  bool streaming_errors = false;
  // A \uD800-\uDFFF escape that is not one half of a pair reads as U+FFFD, as a standard
  // parser lets it through and the text rules replace other invalid text; off, it is refused.
  bool lone_surrogates_replaced = false;
  // Containers that open at this depth (the outermost value is at depth 1) are read over but
  // not tokenised: each stands as one value until `JsonCursor::expand` tokenises it from the
  // text, so a document of many records costs the memory of the one being read, not of them all.
  // The text must then outlive the cursor. 0: every container is tokenised at once. Ignored under
  // a budget of values, which counts a document as a whole.
  std::size_t lazy_depth = 0;
  // Told now and then how far into the text the reading is, and by `expand` where the container
  // it read ends; it must outlive the cursor.
  JsonReadProgress* progress = nullptr;
  // Reads each container left for later as it goes (a container that malformed text cuts short is
  // not checked); it must outlive the read.
  JsonLazyCheck* lazy_check = nullptr;
};

// How a standard parser (JSON.parse, Python's json) reads a text: every text that is JSON is
// read, wide integers and overflowing numbers included.
inline constexpr JsonReadOptions kStandardJsonReading{.max_depth = kMaxJsonValueDepth,
                                                      .wide_integers_are_reals = true,
                                                      .overflow_is_infinite = true,
                                                      .lone_surrogates_replaced = true};

// True when the text is exactly one JSON value, nested at most `max_depth` deep,
// with only blanks, tabs, line feeds and carriage returns around it. Repeated keys
// do not make a document invalid.
bool is_json_document(std::string_view text, std::size_t max_depth = kUnlimitedJsonDepth);

// Parses one whole document into a value; a repeated key anywhere is an error.
// Nesting past `max_depth` (at most kMaxJsonValueDepth) is refused.
std::expected<nlohmann::ordered_json, JsonError> parse_json(std::string_view text,
                                                            std::size_t max_depth = kMaxJsonValueDepth);
// Parses as `kStandardJsonReading` says, the way the peers of a protocol do: a repeated key
// keeps its first place and its last value, an integer past 64 bits is a double and 1e400 is
// infinite and a lone surrogate is U+FFFD, so a text that is JSON to the peer is never refused.
// Nesting past `max_depth` is, and so is a text of more than `max_values` values, counted while
// reading, before anything is built.
std::expected<nlohmann::ordered_json, JsonError> parse_standard_json(std::string_view text,
                                                                     std::size_t max_depth = kMaxJsonValueDepth,
                                                                     std::size_t max_values = kUnlimitedJsonValues);

// The scalar under `key` in a text that is one JSON object, read as `parse_standard_json` reads
// but with no limit and without building anything: the last such member counts. Nothing when the
// text is another value, has no such member or holds an array or object under it; an error when
// the text is not JSON. What a request's id is when the request is too large to read.
std::expected<std::optional<nlohmann::ordered_json>, JsonError> top_level_scalar(std::string_view text,
                                                                                 std::string_view key);

// Writes a value compactly (indent < 0) or pretty-printed, non-ASCII kept as UTF-8 but for DEL and
// the C1 controls U+0080-U+009F, written as \u007f and \u0080-\u009f like the C0 ones: a terminal
// that honours 8-bit controls would act on them (0xC2 0x9B is CSI). Never throws: bytes that are not valid
// UTF-8 are written as U+FFFD.
std::string json_text(const nlohmann::ordered_json& value, int indent = -1);

// A JSON string holding the text, with U+FFFD for bytes that are not UTF-8, so that
// no later write of the value can fail on it.
nlohmann::ordered_json json_string_value(std::string_view text);

enum class JsonKind { Null, Boolean, Integer, Real, String, Array, Object, End };

// A forward reader over one parsed document. Copies share the document and read on
// independently. Every read that fails leaves an error naming the position of the
// token at fault.
class JsonCursor {
 public:
  // Tokenises the whole text first, so malformed JSON, trailing text and too deep
  // nesting fail here, before any field is read.
  static std::expected<JsonCursor, JsonError> parse(std::string_view text, JsonReadOptions options = {});
  // Reads a value already in memory (no positions in errors). Its texts are not copied: the value
  // must outlive the cursor and every copy of it, unchanged.
  static JsonCursor over(const nlohmann::ordered_json& value);

  JsonCursor(const JsonCursor&);
  JsonCursor& operator=(const JsonCursor&);
  JsonCursor(JsonCursor&&) noexcept;
  JsonCursor& operator=(JsonCursor&&) noexcept;
  ~JsonCursor();

  // The kind of the next value (`End` once the document is read).
  JsonKind peek() const;

  // Scalars. `field` names the member in a type error; leave it empty for a value
  // that is not a member. Optional readers take null as absent.
  std::expected<std::string, JsonError> read_string(std::string_view field = {});
  std::expected<std::optional<std::string>, JsonError> read_optional_string(std::string_view field = {});
  // A JSON integer in range; 5.0, 1e2, strings and null are refused.
  std::expected<std::int64_t, JsonError> read_int64(std::string_view field = {});
  std::expected<std::optional<std::int64_t>, JsonError> read_optional_int64(std::string_view field = {});
  std::expected<std::uint64_t, JsonError> read_uint64(std::string_view field = {});
  std::expected<std::optional<std::uint64_t>, JsonError> read_optional_uint64(std::string_view field = {});
  // The literals true and false only.
  std::expected<bool, JsonError> read_bool(std::string_view field = {});
  // Any number; an integer is taken as a real.
  std::expected<double, JsonError> read_real(std::string_view field = {});
  std::expected<std::optional<double>, JsonError> read_optional_real(std::string_view field = {});
  // An array of strings.
  std::expected<std::vector<std::string>, JsonError> read_string_list(std::string_view field = {});
  // An array of integers in the signed 64-bit range.
  std::expected<std::vector<std::int64_t>, JsonError> read_int64_list(std::string_view field = {});
  // Any value, built in memory with members in written order; repeated keys refused.
  std::expected<nlohmann::ordered_json, JsonError> read_value();
  // The same, but a repeated key keeps its first place and its last value.
  std::expected<nlohmann::ordered_json, JsonError> read_value_last_key_wins();
  // Any value as json_text writes what read_value builds, and failing as read_value fails; written
  // from the tokens, without building the value, unless it holds a real or an object of many
  // members.
  std::expected<std::string, JsonError> read_value_text();
  // Passes over the next value, however deep, without building it.
  void skip();
  // When the next value is a container that a lazy read left for later
  // (`JsonReadOptions::lazy_depth`): a cursor over that value alone, tokenised now with the
  // positions it has in the whole text, and this cursor moves past it. Nothing for any other value,
  // which is read here as usual.
  std::optional<JsonCursor> expand();
  // When the next value is a container left for later and checked as the text was read
  // (`JsonReadOptions::lazy_check`): what the check found, and this cursor moves past it.
  // Nothing for any other value, a container cut short included.
  std::optional<std::expected<void, JsonError>> pass_checked();
  // After the last read: the malformed or trailing text that a streaming read has not yet
  // reported, if any.
  std::expected<void, JsonError> finish() const;

  // Arrays and objects, step by step. `expected` names what was wanted in a type
  // error ("a sequence", "struct StoredMutation").
  std::expected<void, JsonError> enter_array(std::string_view expected, std::string_view field = {});
  // True when another element follows; false once the closing bracket is read.
  bool next_element();
  std::expected<void, JsonError> enter_object(std::string_view expected, std::string_view field = {});
  // The next member's key, or nothing once the closing brace is read. The view
  // lives as long as the document.
  std::optional<std::string_view> next_key();

  // An error at the token read last.
  JsonError error(std::string reason) const;
  // An error at the next token, the one `peek` names.
  JsonError error_at_next(std::string reason) const;
  // "invalid type: <next value>, expected <expected>", naming `field` when given.
  JsonError type_error(std::string_view expected, std::string_view field = {}) const;

  struct Document;
  // A cursor over tokens the tokeniser made (a container being checked).
  static JsonCursor over_document(std::shared_ptr<const Document> doc) { return JsonCursor(std::move(doc)); }

 private:
  explicit JsonCursor(std::shared_ptr<const Document> doc);
  std::expected<nlohmann::ordered_json, JsonError> build_value(bool last_key_wins);
  // read_value_text from the tokens alone: none, the cursor where it was, for what it leaves to
  // json_text of the value built.
  std::optional<std::string> compact_text();
  // At the end of the tokens of a streaming document that malformed text cut short.
  bool cut() const;

  std::shared_ptr<const Document> doc_;
  std::size_t at_ = 0;    // next token
  std::size_t last_ = 0;  // token read last, for error positions
  bool hit_cut_ = false;  // a streaming read ran into the malformed text
};

// Field tables for records: one entry per declared member, in declared order.
enum class JsonFieldKind : std::uint8_t {
  Text,
  OptionalText,
  Int64,
  OptionalInt64,
  Uint64,
  OptionalUint64,
  Boolean,
  Real,
  OptionalReal,
  TextList,
  Int64List,
  Value,
  Custom,
};

// Reads a member's value itself (nested records, lists of records).
using JsonFieldReader = std::function<std::expected<void, JsonError>(JsonCursor& in, std::string_view field)>;

struct JsonField {
  std::string_view name;
  JsonFieldKind kind = JsonFieldKind::Custom;
  void* target = nullptr;
  bool required = false;
  // In the positional array form, an element that may be left off when the array ends.
  bool array_default = false;
  std::string_view alias;  // a second spelling; both given is a repeated member
  JsonFieldReader reader;
};

JsonField field(std::string_view name, std::string& target);
JsonField field(std::string_view name, std::optional<std::string>& target);
JsonField field(std::string_view name, std::int64_t& target);
JsonField field(std::string_view name, std::optional<std::int64_t>& target);
JsonField field(std::string_view name, std::uint64_t& target);
JsonField field(std::string_view name, std::optional<std::uint64_t>& target);
JsonField field(std::string_view name, bool& target);
JsonField field(std::string_view name, double& target);
JsonField field(std::string_view name, std::optional<double>& target);
JsonField field(std::string_view name, std::vector<std::string>& target);
JsonField field(std::string_view name, std::vector<std::int64_t>& target);
JsonField field(std::string_view name, nlohmann::ordered_json& target);
JsonField field(std::string_view name, JsonFieldReader reader);
// A member that must be present: "missing field `x`" otherwise.
JsonField required(JsonField f);
JsonField also_named(JsonField f, std::string_view alias);
JsonField defaulted_in_array(JsonField f);

enum class JsonArrayForm : std::uint8_t {
  Refused,     // only the object form
  UpToAll,     // the field values in declared order; missing trailing ones keep their defaults
  ExactlyAll,  // one value per field, no fewer and no more
  // One value per field in declared order; the array may end early only where every
  // field left off has an array default. It fails with "invalid length n" at the first
  // field left off without one, and an element past the last field is "trailing
  // characters". Type errors of elements name no field.
  Positional,
};

enum class JsonUnknownFields : std::uint8_t {
  Skipped,  // whatever they hold
  Refused,  // "unknown field `k`, expected one of `a`, `b`, `c`", every accepted name
};

struct JsonRecordShape {
  std::string_view expected;  // "struct SyncSessionPayload": names the record in type errors
  JsonArrayForm array_form = JsonArrayForm::Refused;
  JsonUnknownFields unknown_fields = JsonUnknownFields::Skipped;
  // Type errors say "invalid type for field `x`: ..."; off, they say "invalid type: ...".
  bool name_field_in_errors = true;
};

// Every name the fields accept, in declared order; a field with a second name gives
// both, in byte order.
std::vector<std::string_view> accepted_names(std::span<const JsonField> fields);

// Reads one record at the cursor into the fields' targets, which keep their values
// as defaults. Members are matched exactly, in any order; undeclared members are
// skipped or refused as the shape says; a repeated member fails with "duplicate field `x`";
// the first absent required field in declared order with "missing field `x`".
std::expected<void, JsonError> read_record(JsonCursor& in, const JsonRecordShape& shape,
                                           std::span<const JsonField> fields);
inline std::expected<void, JsonError> read_record(JsonCursor& in, const JsonRecordShape& shape,
                                                  std::initializer_list<JsonField> fields) {
  return read_record(in, shape, std::span<const JsonField>(fields.begin(), fields.size()));
}
// The same over a whole text: nothing but white space may follow the record.
std::expected<void, JsonError> read_record(std::string_view text, const JsonRecordShape& shape,
                                           std::initializer_list<JsonField> fields, JsonReadOptions options = {});

}  // namespace velto::util
