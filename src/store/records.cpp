/*
 * Carries store records between three forms: a SQLite row, a C++ struct and a JSON value. Each
 * field list below calls a visitor once per member, and the visitor decides the direction: one
 * builds a JSON object, one gathers field descriptions for the JSON reader, one fills the struct
 * from columns of the same names. Row shapes that do not match such a list are read by column
 * position instead. No state is shared between calls, and a failed read returns its error in place
 * of the half-filled record.
 */
#include "store/records.hpp"

#include <fmt/format.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <vector>

#include "store/error.hpp"
#include "store/rows.hpp"

namespace velto::store {

using nlohmann::ordered_json;

namespace {

// How a member is treated: always present unless optional; `Required` members
// must be given to a reader; `OnlyWhenTrue` booleans are written only as true.
// `NotAColumn` fields are computed, never read from a row. `ArrayDefault` members
// may be left off when a record given as an array of values ends before them.
enum FieldRule : unsigned { Plain = 0, Required = 1, OnlyWhenTrue = 2, NotAColumn = 4, ArrayDefault = 8 };

// One list per record drives both its writer and its reader, so the member order
// and the names cannot drift apart.
#define VELTO_RECORD_FIELD(Type, name, initial, rule) f(#name, record.name, rule);

// `O` is deduced const for the writer and mutable for the readers, so one list serves both. The
// parameter has to be called `record`, because VELTO_RECORD_FIELD expands to `record.name`; the
// same spelling, turned into a string, is the JSON member and the column.
template <class O, class F>
void observation_fields(O& record, F&& f) {
  VELTO_OBSERVATION_MEMBERS(VELTO_RECORD_FIELD)
}

template <class S, class F>
void session_fields(S& s, F&& f) {
  // The order of these calls is a format: the writer appends members in it, and a session given as
  // a JSON array is matched by it, so `directory` is the third value. Moving or inserting a line
  // changes both.
  f("id", s.id, Required);
  f("project", s.project, Required);
  f("directory", s.directory, Required);
  f("started_at", s.started_at, Required);
  f("ended_at", s.ended_at, Plain);
  f("summary", s.summary, Plain);
}

template <class P, class F>
void prompt_fields(P& p, F&& f) {
  f("id", p.id, Required);
  f("sync_id", p.sync_id, Required);
  f("session_id", p.session_id, Required);
  f("content", p.content, Required);
  // Not Required, so an object may leave it out.
  f("project", p.project, ArrayDefault);
  f("created_at", p.created_at, Required);
}

template <class R, class F>
void relation_fields(R& r, F&& f) {
  f("id", r.id, ArrayDefault);
  f("sync_id", r.sync_id, Required);
  f("source_id", r.source_id, Required);
  f("target_id", r.target_id, Required);
  f("relation", r.relation, Required);
  f("reason", r.reason, Plain);
  f("evidence", r.evidence, Plain);
  f("confidence", r.confidence, Plain);
  f("judgment_status", r.judgment_status, Required);
  f("marked_by_actor", r.marked_by_actor, Plain);
  f("marked_by_kind", r.marked_by_kind, Plain);
  f("marked_by_model", r.marked_by_model, Plain);
  f("session_id", r.session_id, Plain);
  f("created_at", r.created_at, Required);
  f("updated_at", r.updated_at, Required);
}

// Only the writer uses this list. `payload_valid` has no NotAColumn rule, so mapping a row through
// it would ask for a column of that name; deferred_mutation_from_row reads by position and
// computes the flag.
template <class D, class F>
void deferred_mutation_fields(D& d, F&& f) {
  f("sync_id", d.sync_id, Plain);
  f("entity", d.entity, Plain);
  f("payload", d.payload, Plain);
  f("payload_valid", d.payload_valid, Plain);
  f("apply_status", d.apply_status, Plain);
  f("retry_count", d.retry_count, Plain);
  f("last_error", d.last_error, Plain);
  f("last_attempted_at", d.last_attempted_at, Plain);
  f("first_seen_at", d.first_seen_at, Plain);
}

// Never read from a JSON form, so the export reader's rules of the shared members mean nothing here.
template <class T, class F>
void timeline_entry_fields(T& record, F&& f) {
  VELTO_MEMORY_LEADING_MEMBERS(VELTO_RECORD_FIELD)
  VELTO_MEMORY_TIME_MEMBERS(VELTO_RECORD_FIELD)
  f("is_focus", record.is_focus, NotAColumn);
}

#undef VELTO_RECORD_FIELD

// Stored text may hold bytes that are not UTF-8; the writer must never fail on them.
ordered_json text_value(const std::string& s) { return util::json_string_value(s); }

// The overload is picked by the member's exact type. A plain `int` member would not compile, as it
// converts equally well to the integer and the bool overload.
struct ObjectWriter {
  ordered_json out = ordered_json::object();

  void put(const char* name, ordered_json v) {
    // Appends straight to the ordered object's underlying vector, with no search for an existing
    // key. A name listed twice in a field list would therefore appear twice in the output.
    out.get_ref<ordered_json::object_t&>().emplace_back(name, std::move(v));
  }
  void operator()(const char* name, const std::string& v, unsigned) { put(name, text_value(v)); }
  // An absent text leaves the member out altogether; it is not written as null.
  void operator()(const char* name, const std::optional<std::string>& v, unsigned) {
    if (v) put(name, text_value(*v));
  }
  void operator()(const char* name, std::int64_t v, unsigned) { put(name, v); }
  void operator()(const char* name, bool v, unsigned rule) {
    // A false value under OnlyWhenTrue (2) is dropped. `is_focus` carries NotAColumn (4), and 4 &
    // 2 is 0, so its false is written.
    if (v || !(rule & OnlyWhenTrue)) put(name, v);
  }
  void operator()(const char* name, const std::optional<double>& v, unsigned) {
    if (!v) return;
    // A whole double is written with ".0" by the JSON writer; NaN and infinities have no JSON form.
    put(name, std::isfinite(*v) ? ordered_json(*v) : ordered_json(nullptr));
  }
};

// Each description is tied to a member of the record being read, so that record must stay in place
// until the JSON reader has finished with `fields`.
struct FieldCollector {
  std::vector<util::JsonField> fields;
  template <class T>
  void operator()(const char* name, T& target, unsigned rule) {
    util::JsonField f = util::field(name, target);
    // The bits are tested one by one, so rules can be combined. OnlyWhenTrue and NotAColumn change
    // nothing here.
    if (rule & Required) f = util::required(std::move(f));
    if (rule & ArrayDefault) f = util::defaulted_in_array(std::move(f));
    fields.push_back(std::move(f));
  }
};

// Reads each listed field from the column of the same name; the first failure wins
// and the caller drops the partial record.
struct RowFieldReader {
  const Row& row;
  std::optional<StoreError> error;

  template <class T>
  void operator()(const char* name, T& target, unsigned rule) {
    // After a failure the remaining fields do not touch the row at all, which also keeps the first
    // error from being overwritten.
    if (error || (rule & NotAColumn)) return;
    read(name, target);
  }
  template <class V, class T>
  void take(std::expected<V, StoreError> v, T& target) {
    if (v)
      target = std::move(*v);
    else
      error = std::move(v.error());
  }
  void read(const char* name, std::int64_t& t) { take(row.integer(name), t); }
  // The text reads fill the target themselves and report only success or failure, hence settle
  // instead of take.
  void read(const char* name, std::string& t) { settle(row.text_into(name, t)); }
  void read(const char* name, std::optional<std::string>& t) { settle(row.optional_text_into(name, t)); }
  void settle(std::expected<void, StoreError> done) {
    if (!done) error = std::move(done.error());
  }
  void read(const char* name, bool& t) { take(row.flag(name), t); }
  void read(const char* name, std::optional<double>& t) { take(row.optional_real(name), t); }
};

// `each` is a generic lambda around a field list, since a function template cannot itself be
// passed as an argument. `Record` must be default-constructible: a member skipped as NotAColumn
// keeps its initial value.
template <class Record, class Fields>
std::expected<Record, StoreError> map_row(const Row& row, Fields&& each) {
  Record r;
  RowFieldReader reader{row, std::nullopt};
  each(r, reader);
  if (reader.error) return std::unexpected(std::move(*reader.error));
  return r;
}

// Positional reads for the mappers that take their columns by position.
struct PositionalReader {
  const Row& row;
  // Index of the next column. It advances on each read, even after an error, because the argument
  // of take is evaluated before take looks at `error`; the later results are then discarded.
  int next;
  std::optional<StoreError> error;

  template <class V, class T>
  PositionalReader& take(std::expected<V, StoreError> v, T& target) {
    if (error) return *this;
    if (v)
      target = std::move(*v);
    else
      error = std::move(v.error());
    // Returning the reader allows chained calls, which run left to right, so the chain's order is
    // the column order.
    return *this;
  }
  PositionalReader& operator()(std::int64_t& t) { return take(row.integer(next++), t); }
  PositionalReader& operator()(std::string& t) { return take(row.text(next++), t); }
  PositionalReader& operator()(std::optional<std::string>& t) { return take(row.optional_text(next++), t); }
};

}  // namespace

util::JsonRecordShape export_record_shape(std::string_view expected) {
  return {expected, util::JsonArrayForm::Positional, util::JsonUnknownFields::Skipped, false};
}

namespace {

// The record is declared first because the collected fields write into it; read_record fills `r`
// through them.
template <class Record, class Fields>
std::expected<Record, util::JsonError> read_with(util::JsonCursor& in, std::string_view expected, Fields&& each) {
  Record r;
  FieldCollector c;
  each(r, c);
  auto done = util::read_record(in, export_record_shape(expected), c.fields);
  if (!done) return std::unexpected(std::move(done.error()));
  return r;
}

template <class Record>
std::expected<Record, util::JsonError> from_text(std::string_view text,
                                                 std::expected<Record, util::JsonError> (*read)(util::JsonCursor&)) {
  auto in = util::JsonCursor::parse(text);
  if (!in) return std::unexpected(std::move(in.error()));
  return read(*in);
}

}  // namespace

// Doubled braces are fmt's escape for a literal one. Counts of 1, 2, 0 and 3 give "Counts {
// sessions: 1, observations: 2, prompts: 0, relations: 3 }".
std::string counts_text(const Counts& c) {
  return fmt::format("Counts {{ sessions: {}, observations: {}, prompts: {}, relations: {} }}", c.sessions,
                     c.observations, c.prompts, c.relations);
}

bool deferred_payload_valid(std::string_view payload) {
  return util::is_json_document(payload, kDeferredPayloadMaxDepth);
}

ordered_json observation_json(const Observation& o) {
  ObjectWriter w;
  observation_fields(o, w);
  // The explicit move matters: a member of a local is not moved implicitly on return, so the whole
  // object would be copied.
  return std::move(w.out);
}

ordered_json session_json(const Session& s) {
  ObjectWriter w;
  session_fields(s, w);
  return std::move(w.out);
}

ordered_json prompt_json(const Prompt& p) {
  ObjectWriter w;
  prompt_fields(p, w);
  return std::move(w.out);
}

ordered_json relation_json(const Relation& r) {
  ObjectWriter w;
  relation_fields(r, w);
  return std::move(w.out);
}

ordered_json deferred_mutation_json(const DeferredMutation& d) {
  ObjectWriter w;
  deferred_mutation_fields(d, w);
  return std::move(w.out);
}

ordered_json timeline_entry_json(const TimelineEntry& t) {
  ObjectWriter w;
  timeline_entry_fields(t, w);
  return std::move(w.out);
}

ordered_json relations_json(std::span<const Relation> relations) {
  // Created as an array explicitly, so an empty span gives [] and not null.
  ordered_json out = ordered_json::array();
  for (const auto& r : relations) out.push_back(relation_json(r));
  return out;
}

ordered_json timeline_entries_json(std::span<const TimelineEntry> entries) {
  ordered_json out = ordered_json::array();
  for (const auto& t : entries) out.push_back(timeline_entry_json(t));
  return out;
}

// Columns are found by name, so the query may select them in any order but must alias them to the
// member names.
std::expected<Observation, StoreError> observation_from_row(const Row& row) {
  return map_row<Observation>(row, [](auto& r, auto& f) { observation_fields(r, f); });
}

std::expected<Session, StoreError> session_from_row(const Row& row) {
  return map_row<Session>(row, [](auto& r, auto& f) { session_fields(r, f); });
}

std::expected<Prompt, StoreError> prompt_from_row(const Row& row) {
  return map_row<Prompt>(row, [](auto& r, auto& f) { prompt_fields(r, f); });
}

std::expected<Relation, StoreError> relation_from_row(const Row& row) {
  return map_row<Relation>(row, [](auto& r, auto& f) { relation_fields(r, f); });
}

std::expected<ObservationVersion, StoreError> observation_version_from_row(const Row& row) {
  return map_row<ObservationVersion>(row, [](auto& v, auto& f) {
    // The names are columns of the row only; no JSON form is built from this list here.
    f("revision", v.revision, Plain);
    f("title", v.title, Plain);
    f("content", v.content, Plain);
    f("replaced_at", v.replaced_at, Plain);
  });
}

// `is_focus` is not read and keeps its initial value; whoever knows the focus entry sets it
// afterwards.
std::expected<TimelineEntry, StoreError> timeline_entry_from_row(const Row& row) {
  return map_row<TimelineEntry>(row, [](auto& r, auto& f) { timeline_entry_fields(r, f); });
}

std::expected<DeferredMutation, StoreError> deferred_mutation_from_row(const Row& row) {
  DeferredMutation d;
  PositionalReader in{row, 0, std::nullopt};
  // The query must select exactly this order, columns 0 to 7. It differs from the JSON member
  // order: `apply_status` is column 3 here, while `payload_valid` stands before it in the JSON.
  in(d.sync_id)(d.entity)(d.payload)(d.apply_status)(d.retry_count)(d.last_error)(d.last_attempted_at)(d.first_seen_at);
  if (in.error) return std::unexpected(std::move(*in.error));
  // Judged from the payload just read, so it has to follow the error check.
  d.payload_valid = deferred_payload_valid(d.payload);
  return d;
}

std::expected<RelationListItem, StoreError> relation_listing_from_row(const Row& row) {
  RelationListItem r;
  PositionalReader in{row, 0, std::nullopt};
  // Columns 0 to 9 in this order. Two columns of the same type swapped in the query would still
  // read without an error, for example the source's title at 5 and the target's at 7, so change
  // both places together.
  in(r.id)(r.sync_id)(r.relation)(r.judgment_status)(r.source_id)(r.source_title)(r.target_id)(r.target_title)(
      r.created_at)(r.updated_at);
  if (in.error) return std::unexpected(std::move(*in.error));
  return r;
}

// Reads one side of a pair from four adjacent columns starting at `k`: with k = 4 the id is column
// 4, then type 5, title 6 and topic key 7. A NULL id is a successful result holding no memory,
// distinct from an error; the test is for NULL, so an id of 0 still counts as a memory.
std::expected<std::optional<PairMemory>, StoreError> pair_memory_from_row(const Row& row, int k) {
  auto id = row.optional_integer(k);
  if (!id) return std::unexpected(std::move(id.error()));
  // A side without a live memory: its other columns may hold anything and are not read.
  if (!*id) return std::optional<PairMemory>();
  PairMemory m;
  m.id = **id;
  PositionalReader in{row, k + 1, std::nullopt};
  in(m.type)(m.title)(m.topic_key);
  if (in.error) return std::unexpected(std::move(*in.error));
  return std::optional<PairMemory>(std::move(m));
}

// Reads from the caller's cursor, so a record can be taken out of a larger document;
// observation_from_json parses a text and hands its cursor to this same function.
std::expected<Observation, util::JsonError> read_observation(util::JsonCursor& in) {
  return read_with<Observation>(in, "struct Observation", [](auto& r, auto& c) { observation_fields(r, c); });
}

std::expected<Session, util::JsonError> read_session(util::JsonCursor& in) {
  return read_with<Session>(in, "struct Session", [](auto& r, auto& c) { session_fields(r, c); });
}

std::expected<Prompt, util::JsonError> read_prompt(util::JsonCursor& in) {
  return read_with<Prompt>(in, "struct Prompt", [](auto& r, auto& c) { prompt_fields(r, c); });
}

std::expected<Relation, util::JsonError> read_relation(util::JsonCursor& in) {
  return read_with<Relation>(in, "struct Relation", [](auto& r, auto& c) { relation_fields(r, c); });
}

std::expected<Observation, util::JsonError> observation_from_json(std::string_view text) {
  return from_text<Observation>(text, &read_observation);
}
std::expected<Session, util::JsonError> session_from_json(std::string_view text) {
  return from_text<Session>(text, &read_session);
}
std::expected<Prompt, util::JsonError> prompt_from_json(std::string_view text) {
  return from_text<Prompt>(text, &read_prompt);
}
std::expected<Relation, util::JsonError> relation_from_json(std::string_view text) {
  return from_text<Relation>(text, &read_relation);
}

}  // namespace velto::store
