// Field tables: records read member by member through a cursor into their declared targets.

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "util/json_reader.hpp"

namespace velto::util {

namespace {

// The pointer loses its type here, so `kind` alone says what it points to: each `field` overload
// must pair its target type with the kind whose reader in `read_field` yields that same type.
JsonField make(std::string_view name, JsonFieldKind kind, void* target) {
  JsonField f;
  f.name = name;
  f.kind = kind;
  f.target = target;
  return f;
}

// T comes from the cursor's reader, and the cast trusts that `target` points to exactly that T. On
// an error the target is left alone and so keeps its default.
template <typename T>
std::expected<void, JsonError> store(std::expected<T, JsonError> v, void* target) {
  if (!v) return std::unexpected(std::move(v.error()));
  *static_cast<T*>(target) = std::move(*v);
  return {};
}

std::expected<void, JsonError> read_field(JsonCursor& in, const JsonField& f, bool name_field) {
  // An empty name makes the cursor word its type errors without a field.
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
    // `read_value` takes no name, so an error from it cannot name the field, whatever `name_field`
    // says.
    case JsonFieldKind::Value:
      return store(in.read_value(), f.target);
    // The reader must consume exactly one value, or the loops in `read_record` lose their place.
    // It gets an empty name when naming is off.
    case JsonFieldKind::Custom:
      return f.reader(in, n);
  }
  return {};
}

std::string element_count(std::size_t n) { return n == 1 ? "1 element" : fmt::format("{} elements", n); }

}  // namespace

// The overloads pick the kind from the target's type. The entry borrows both the name's text and
// the target, so both must outlive it.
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
// Takes and returns the entry by value, so modifiers nest: required(also_named(field("a", x),
// "b")).
JsonField required(JsonField f) {
  f.required = true;
  return f;
}
JsonField also_named(JsonField f, std::string_view alias) {
  f.alias = alias;
  return f;
}
// Only the positional form reads this flag; the object form and `UpToAll` go by `required`
// instead.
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

// The wording follows the number of names, not of fields: a single field `a` with alias `b` gives
// "expected `a` or `b`".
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

// Targets are written as their values are read, so a failure part way leaves the earlier fields
// already changed.
std::expected<void, JsonError> read_record(JsonCursor& in, const JsonRecordShape& shape,
                                           std::span<const JsonField> fields) {
  const JsonField* table = fields.data();
  const std::size_t count = fields.size();
  JsonKind kind = in.peek();
  if (kind == JsonKind::Object) {
    (void)in.enter_object(shape.expected);
    // Indexed by table entry, so a name and its alias share one flag.
    std::vector<bool> seen(count, false);
    while (auto key = in.next_key()) {
      // An empty alias means none and is tested first; otherwise the key "" would match a field
      // without an alias. If two entries share a name, the first takes the key.
      std::size_t i = 0;
      while (i < count && table[i].name != *key && (table[i].alias.empty() || table[i].alias != *key)) ++i;
      if (i == count) {
        if (shape.unknown_fields == JsonUnknownFields::Refused)
          return std::unexpected(in.error(unknown_field_reason(*key, fields)));
        // The value must be consumed before `next_key` can reach the following member.
        in.skip();
        continue;
      }
      // Refused before the second value is read, so the target keeps the first. The declared name
      // is reported even when the alias was written.
      if (seen[i]) return std::unexpected(in.error(fmt::format("duplicate field `{}`", table[i].name)));
      // Presence counts, not content: a null taken by an optional reader still satisfies
      // `required`.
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
    // The bound is tested first, so a full table stops the loop before `next_element` is asked
    // about a further element; the check below does that.
    for (; n < count && in.next_element(); ++n) {
      if (auto r = read_field(in, table[n], false); !r) return r;
    }
    if (n == count) {
      if (in.next_element()) return std::unexpected(in.error_at_next("trailing characters"));
      return {};
    }
    while (n < count && table[n].array_default) ++n;
    // n now stands at the first field left off without an array default. With three fields of
    // which only the second has one, [1] stops at n = 2 and reports "invalid length 2".
    if (n == count) return {};
    return std::unexpected(
        in.error(fmt::format("invalid length {}, expected {} with {}", n, shape.expected, element_count(count))));
  }
  // `Positional` has returned above, leaving `UpToAll` and `ExactlyAll`. Here the whole array is
  // read before its length is judged, so a wrong type in an element is reported ahead of a wrong
  // length.
  if (kind == JsonKind::Array && shape.array_form != JsonArrayForm::Refused) {
    (void)in.enter_array(shape.expected);
    std::size_t n = 0;
    while (in.next_element()) {
      if (n < count) {
        if (auto r = read_field(in, table[n], shape.name_field_in_errors); !r) return r;
      } else {
        // Surplus elements are passed over but counted, so four elements for two fields report
        // "invalid length 4".
        in.skip();
      }
      ++n;
    }
    bool short_of_required = false;
    // Starts at the first field without an element, so it finds nothing when the array filled the
    // table.
    for (std::size_t i = n; i < count; ++i) short_of_required = short_of_required || table[i].required;
    if (n > count || (n < count && (shape.array_form == JsonArrayForm::ExactlyAll || short_of_required))) {
      std::string want = (n > count && shape.array_form == JsonArrayForm::UpToAll)
                             ? fmt::format("{} with at most {}", shape.expected, element_count(count))
                             : fmt::format("{} with {}", shape.expected, element_count(count));
      return std::unexpected(in.error(fmt::format("invalid length {}, expected {}", n, want)));
    }
    return {};
  }
  // Reached by scalars, null and the end of the document, and by an array when the shape refuses
  // arrays.
  return std::unexpected(in.type_error(shape.expected));
}

// When parsing fails, no target has been touched.
std::expected<void, JsonError> read_record(std::string_view text, const JsonRecordShape& shape,
                                           std::initializer_list<JsonField> fields, JsonReadOptions options) {
  auto in = JsonCursor::parse(text, options);
  if (!in) return std::unexpected(std::move(in.error()));
  return read_record(*in, shape, fields);
}

}  // namespace velto::util
