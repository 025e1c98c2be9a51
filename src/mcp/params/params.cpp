/*
 * Turns the VELTO_PARAM_RECORDS list into one Declaration per record, whose each() walks the
 * members together with their FieldMeta. Reading and schema building both run on that walk, so a
 * field added to the list reaches both. A JSON text goes through read_params_text to read_params,
 * which collects one reader per member and lets util::read_record fill the record. params_schema
 * goes through build_schema and add_property, and keeps the result for later calls.
 */
#include "mcp/params/params.hpp"

#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>
#include <type_traits>

#include "mcp/schema.hpp"
#include "util/json_reader.hpp"

namespace velto::mcp::params {

using nlohmann::ordered_json;

namespace {

// The reader only tells Required from the rest; the other distinctions shape the schema. Defaulted
// publishes the member's initial value, OptionalNull publishes a null default, while Optional and
// DefaultedUnpublished publish no default at all.
enum class Presence : std::uint8_t { Required, Optional, OptionalNull, Defaulted, DefaultedUnpublished };

// Only add_property looks at these, so they inform the caller through the schema and reject
// nothing while reading. An empty member leaves its keyword out.
struct Bounds {
  std::optional<std::int64_t> minimum;
  std::optional<std::int64_t> maximum;
  std::optional<std::int64_t> min_items;
};

constexpr Bounds no_bounds() { return {}; }
constexpr Bounds range(std::int64_t min, std::int64_t max) { return {min, max, std::nullopt}; }
constexpr Bounds min_items(std::int64_t n) { return {std::nullopt, std::nullopt, n}; }

// The views own nothing, so the texts given in the list must outlive the record's readers and
// schema; string literals do. An empty alias means the field has one name, and the schema never
// shows an alias.
struct FieldMeta {
  std::string_view name;
  std::string_view alias;
  Presence presence;
  Bounds bounds;
  std::string_view description;
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// The presence a declaration states must match the member's type, so a field cannot
// be optional in the reader and required in the schema.
template <class T>
constexpr bool presence_fits(Presence p) {
  // Both directions are checked: a std::optional member declared Required fails (false against
  // true), and so does a plain bool declared Optional.
  bool opt = p == Presence::Optional || p == Presence::OptionalNull;
  return opt == is_optional<T>::value;
}

// ---- reading ----

constexpr std::string_view kMatchModeWords = "unknown variant `{}`, expected `all` or `any`";

// The comparison is exact, so `All` is refused with the text "unknown variant `All`, expected
// `all` or `any`".
std::expected<MatchMode, std::string> match_mode_word(std::string_view word) {
  if (word == "all") return MatchMode::All;
  if (word == "any") return MatchMode::Any;
  return std::unexpected(fmt::format(fmt::runtime(kMatchModeWords), word));
}

// "all" or "any", or an object with that one key and a null value.
std::expected<void, util::JsonError> read_match_mode(util::JsonCursor& in, MatchMode& target) {
  if (in.peek() == util::JsonKind::String) {
    auto word = in.read_string();
    auto mode = match_mode_word(*word);
    if (!mode) return std::unexpected(in.error(mode.error()));
    target = *mode;
    return {};
  }
  if (in.peek() != util::JsonKind::Object) return std::unexpected(in.type_error("string or map"));
  // The object is consumed whole before its shape is judged. {"all": null} gives All, {} and
  // {"all": null, "any": null} fail on the size, and {"all": 1} fails on the value. The key is
  // checked before the value, so {"none": 1} reports the unknown variant. The target is written
  // only after all checks pass.
  auto value = in.read_value();
  if (!value) return std::unexpected(std::move(value.error()));
  if (value->size() != 1) return std::unexpected(in.error("invalid type: map, expected map with a single key"));
  auto member = value->items().begin();
  auto mode = match_mode_word(member.key());
  if (!mode) return std::unexpected(in.error(mode.error()));
  if (!member.value().is_null()) return std::unexpected(util::JsonCursor::over(member.value()).type_error("unit"));
  target = *mode;
  return {};
}

// The returned field refers to the member itself, so the record must stay in place until reading
// is over.
template <class T>
util::JsonField reader_field(const FieldMeta& meta, T& member) {
  util::JsonField f;
  if constexpr (std::is_same_v<T, MatchMode>) {
    f = util::field(meta.name,
                    [&member](util::JsonCursor& in, std::string_view) { return read_match_mode(in, member); });
  } else {
    f = util::field(meta.name, member);
  }
  if (meta.presence == Presence::Required) f = util::required(std::move(f));
  if (!meta.alias.empty()) f = util::also_named(std::move(f), meta.alias);
  return f;
}

// ---- schema ----

template <class T>
ordered_json type_schema(ordered_json& defs) {
  // An optional is described by its inner type and then made nullable, so a new value type needs a
  // branch only once.
  if constexpr (is_optional<T>::value) {
    return nullable_schema(type_schema<typename T::value_type>(defs));
  } else if constexpr (std::is_same_v<T, std::string>) {
    return {{"type", "string"}};
  } else if constexpr (std::is_same_v<T, bool>) {
    return {{"type", "boolean"}};
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return {{"type", "integer"}, {"format", "int64"}};
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return {{"type", "integer"}, {"format", "uint"}, {"minimum", 0}};
  } else if constexpr (std::is_same_v<T, double>) {
    return {{"type", "number"}, {"format", "double"}};
  } else if constexpr (std::is_same_v<T, std::vector<std::int64_t>>) {
    return {{"type", "array"}, {"items", type_schema<std::int64_t>(defs)}};
  } else {
    // A member type without a branch above stops the build here instead of publishing a wrong
    // schema.
    static_assert(std::is_same_v<T, MatchMode>);
    // The definition is stored once per schema and further MatchMode members only refer to it.
    // nlohmann makes an object of a list of string-keyed pairs, while {"all", "any"} holds plain
    // strings and so becomes an array.
    if (!defs.contains("MatchMode")) defs["MatchMode"] = {{"type", "string"}, {"enum", {"all", "any"}}};
    return {{"$ref", "#/$defs/MatchMode"}};
  }
}

// add_property tests the presence at run time, so this is compiled for every member type,
// including those never declared Defaulted. A MatchMode is spelled with the words match_mode_word
// accepts, so the published default can be sent back as it is.
template <class T>
ordered_json default_value(const T& value) {
  if constexpr (std::is_same_v<T, MatchMode>) {
    return value == MatchMode::All ? "all" : "any";
  } else if constexpr (is_optional<T>::value || std::is_same_v<T, std::vector<std::int64_t>>) {
    // Optional fields publish no default of their own, at most "default": null.
    return nullptr;
  } else {
    return ordered_json(value);
  }
}

// Keys keep the order in which they are first set. A Defaulted std::uint64_t starting at 10 with
// range(1, 20) and no description becomes type, format, minimum 1, default 10, maximum 20: the
// minimum is overwritten in its old position.
template <class T>
void add_property(ordered_json& properties, ordered_json& required, ordered_json& defs, const FieldMeta& meta,
                  const T& initial) {
  ordered_json p = type_schema<T>(defs);
  if (!meta.description.empty()) p["description"] = meta.description;
  if (meta.presence == Presence::Defaulted) {
    p["default"] = default_value(initial);
  } else if (meta.presence == Presence::OptionalNull) {
    p["default"] = nullptr;
  }
  // A published minimum takes the place of the unsigned type's own 0.
  if (meta.bounds.minimum) p["minimum"] = *meta.bounds.minimum;
  if (meta.bounds.maximum) p["maximum"] = *meta.bounds.maximum;
  if (meta.bounds.min_items) p["minItems"] = *meta.bounds.min_items;
  properties[std::string(meta.name)] = std::move(p);
  if (meta.presence == Presence::Required) required.push_back(meta.name);
}

// Left undefined, so using a record that is not in the list fails to compile.
template <class Record>
struct Declaration;

#define VELTO_PARAM_VISIT(Type, name, presence, init, alias, bounds, description)                       \
  static_assert(presence_fits<Type>(Presence::presence), "presence does not match the type of " #name); \
  visit(record.name, FieldMeta{#name, alias, Presence::presence, bounds, description});
// each() is a template over the record type so that it accepts a mutable record for reading and a
// const one for the schema. The casts to void keep a record with an empty LIST free of
// unused-parameter warnings.
#define VELTO_PARAM_DECLARATION(Record, LIST)                       \
  template <>                                                       \
  struct Declaration<Record> {                                      \
    static constexpr std::string_view name = #Record;               \
    static constexpr std::string_view expected = "struct " #Record; \
    template <class R, class V>                                     \
    static void each(R& record, V&& visit) {                        \
      (void)record;                                                 \
      (void)visit;                                                  \
      LIST(VELTO_PARAM_VISIT)                                       \
    }                                                               \
  };
VELTO_PARAM_RECORDS(VELTO_PARAM_DECLARATION)
#undef VELTO_PARAM_DECLARATION
#undef VELTO_PARAM_VISIT

// The one record with a description of its own.
constexpr std::string_view kNoParamsDescription =
    "A tool that takes nothing, and says so.\n"
    "\n"
    "Two tools had no parameter type at all, and what that publishes is\n"
    "`{\"type\":\"object\",\"properties\":{}}` \u2014 an object schema with no\n"
    "`additionalProperties: false`, which says extra fields are welcome. So\n"
    "`mem_stats` accepted `project` and answered with the whole store's numbers,\n"
    "and the caller had no way to know its narrowing had been dropped. Asking is\n"
    "the natural mistake: every other read on this surface takes a project.\n"
    "\n"
    "The other twenty tools refuse an unknown field and name the ones they take.\n"
    "These two now do the same, which is the whole of what this type is for.";

template <class Record>
constexpr std::string_view record_description() {
  if constexpr (std::is_same_v<Record, NoParams>) return kNoParamsDescription;
  return {};
}

template <class Record>
ordered_json build_schema() {
  // defs is filled as a side effect of visiting the members, so "$defs" can only be decided after
  // the walk. The defaults come from a value-initialized Record, the same start read_params uses.
  ordered_json properties = ordered_json::object();
  ordered_json required = ordered_json::array();
  ordered_json defs = ordered_json::object();
  const Record initial{};
  Declaration<Record>::each(initial, [&](const auto& member, const FieldMeta& meta) {
    add_property(properties, required, defs, meta, member);
  });
  ordered_json root = {{"type", "object"}, {"additionalProperties", false}};
  // Empty parts are left out, so a record without fields still publishes "additionalProperties":
  // false but no "properties".
  if (!properties.empty()) root["properties"] = std::move(properties);
  if (!required.empty()) root["required"] = std::move(required);
  if (constexpr auto d = record_description<Record>(); !d.empty()) root["description"] = d;
  root["title"] = Declaration<Record>::name;
  root["$schema"] = kSchemaDialect;
  if (!defs.empty()) root["$defs"] = std::move(defs);
  return root;
}

}  // namespace

template <class Record>
std::expected<Record, std::string> read_params(const ordered_json& arguments) {
  // The record starts with its declared defaults, and the fields point into it, so it is declared
  // first and returned only after read_record succeeds. On failure the partly filled record is
  // dropped and only the reason goes out.
  Record record{};
  std::vector<util::JsonField> fields;
  Declaration<Record>::each(record,
                            [&](auto& member, const FieldMeta& meta) { fields.push_back(reader_field(meta, member)); });
  util::JsonCursor in = util::JsonCursor::over(arguments);
  const util::JsonRecordShape shape{.expected = Declaration<Record>::expected,
                                    .unknown_fields = util::JsonUnknownFields::Refused,
                                    .name_field_in_errors = false};
  if (auto r = util::read_record(in, shape, fields); !r) return std::unexpected(r.error().reason);
  return record;
}

template <class Record>
std::expected<Record, std::string> read_params_text(std::string_view text) {
  auto value = util::parse_standard_json(text);
  if (!value) return std::unexpected(value.error().message());
  return read_params<Record>(*value);
}

template <class Record>
const ordered_json& params_schema() {
  // Built on the first call for each record type; C++ makes that initialization thread-safe, and
  // the returned reference stays valid until the program's static objects are destroyed.
  static const ordered_json kSchema = build_schema<Record>();
  return kSchema;
}

template <class Record>
std::string_view params_name() {
  return Declaration<Record>::name;
}

// The template bodies live in this source file, so other files can link only against the
// instantiations made here, one set for each listed record.
#define VELTO_PARAM_INSTANTIATE(Record, LIST)                                             \
  template std::expected<Record, std::string> read_params<Record>(const ordered_json&);   \
  template std::expected<Record, std::string> read_params_text<Record>(std::string_view); \
  template const ordered_json& params_schema<Record>();                                   \
  template std::string_view params_name<Record>();
VELTO_PARAM_RECORDS(VELTO_PARAM_INSTANTIATE)
#undef VELTO_PARAM_INSTANTIATE

}  // namespace velto::mcp::params
