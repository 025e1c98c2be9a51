#pragma once
// Reading query results: strict column kinds, columns addressed by position or by name,
// all-or-nothing row readers, and the single-row query with its distinct no-row outcome.

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "store/error.hpp"
#include "store/sqlite.hpp"

namespace velto::store {

// A value bound to a numbered parameter. Texts are views: the caller keeps the text alive
// until the statement has run.
class SqlValue {
 public:
  SqlValue(std::int64_t v) : v_(v) {}
  SqlValue(int v) : v_(static_cast<std::int64_t>(v)) {}
  SqlValue(double v) : v_(v) {}
  SqlValue(std::string_view v) : v_(v) {}
  SqlValue(const char* v) : v_(std::string_view(v)) {}
  SqlValue(const std::string& v) : v_(std::string_view(v)) {}
  SqlValue(std::nullptr_t) : v_(std::monostate{}) {}

  const std::variant<std::monostate, std::int64_t, double, std::string_view>& value() const { return v_; }

 private:
  std::variant<std::monostate, std::int64_t, double, std::string_view> v_;
};

// Prepares `sql`, lending the connection's kept statement for that text when there is one; a
// statement that does not compile is a Database error.
std::expected<Stmt, StoreError> prepare(Db& db, std::string_view sql);

// Prepares `sql` and binds `values` to ?1..?n in order. A statement whose parameter count
// differs from the number of values fails before anything runs.
std::expected<Stmt, StoreError> prepare_bound(Db& db, std::string_view sql, std::span<const SqlValue> values);
inline std::expected<Stmt, StoreError> prepare_bound(Db& db, std::string_view sql,
                                                     std::initializer_list<SqlValue> values) {
  return prepare_bound(db, sql, std::span<const SqlValue>(values.begin(), values.size()));
}

// Binds `values` to ?1..?n after checking the statement's parameter count: n, and `after` more
// that the caller binds itself.
std::expected<void, StoreError> bind_values(Stmt& stmt, std::span<const SqlValue> values, int after = 0);

// Ids as a JSON array, for a statement to read with json_each.
std::string json_id_array(std::span<const std::int64_t> ids);

// Runs a statement that returns no rows.
std::expected<void, StoreError> execute(Db& db, std::string_view sql, std::span<const SqlValue> values);
inline std::expected<void, StoreError> execute(Db& db, std::string_view sql,
                                               std::initializer_list<SqlValue> values = {}) {
  return execute(db, sql, std::span<const SqlValue>(values.begin(), values.size()));
}

// A result column, by 0-based position or by name (ASCII case ignored, first match wins).
class Column {
 public:
  Column(int position) : position_(position) {}
  Column(const char* name) : name_(name) {}
  Column(std::string_view name) : name_(name) {}

  bool by_name() const { return position_ < 0; }
  int position() const { return position_; }
  std::string_view name() const { return name_; }

 private:
  int position_ = -1;
  std::string_view name_;
};

// The current row of a stepped statement, read by column kind. Each read either yields the
// value or a Database error naming the column and the storage class found.
class Row {
 public:
  explicit Row(const Stmt& stmt) : stmt_(stmt) {}

  std::expected<std::int64_t, StoreError> integer(Column c) const;
  // REAL, or INTEGER converted to a double.
  std::expected<double, StoreError> real(Column c) const;
  // TEXT holding valid UTF-8.
  std::expected<std::string, StoreError> text(Column c) const;
  // INTEGER; any non-zero value is true.
  std::expected<bool, StoreError> flag(Column c) const;
  std::expected<std::optional<std::int64_t>, StoreError> optional_integer(Column c) const;
  std::expected<std::optional<double>, StoreError> optional_real(Column c) const;
  std::expected<std::optional<std::string>, StoreError> optional_text(Column c) const;
  // text and optional_text read into a string the caller has: a record of twenty columns is
  // read without a temporary for each.
  std::expected<void, StoreError> text_into(Column c, std::string& out) const;
  std::expected<void, StoreError> optional_text_into(Column c, std::optional<std::string>& out) const;
  // TEXT or BLOB decoded with U+FFFD for invalid sequences; NULL, INTEGER and REAL give absent.
  std::expected<std::optional<std::string>, StoreError> lenient_text(Column c) const;

  // The position of a column, or the error naming the missing name or the position past the end.
  std::expected<int, StoreError> resolve(Column c) const;
  ColumnType type_at(int position) const { return stmt_.column_type(position); }

 private:
  const Stmt& stmt_;
};

namespace detail {
template <class R>
struct ExpectedValue;
template <class T>
struct ExpectedValue<std::expected<T, StoreError>> {
  using type = T;
};
template <class F>
using MappedType = typename ExpectedValue<std::remove_cvref_t<std::invoke_result_t<F&, const Row&>>>::type;
}  // namespace detail

// Steps the statement to its end and maps every row with `map` (a callable taking `const Row&`
// and returning std::expected<T, StoreError>). The first failing step or column ends the read
// and drops every value gathered so far. The statement is released when the read ends.
template <class F>
std::expected<std::vector<detail::MappedType<F>>, StoreError> read_rows(Stmt stmt, F&& map) {
  std::vector<detail::MappedType<F>> out;
  for (;;) {
    auto stepped = stmt.step();
    if (!stepped) return std::unexpected(StoreError::database(std::move(stepped.error())));
    if (!*stepped) return out;
    auto value = map(Row(stmt));
    if (!value) return std::unexpected(std::move(value.error()));
    out.push_back(std::move(*value));
  }
}

// The single-row query: prepare, check the parameter count, bind, step once, map the row.
// No row is the outcome std::nullopt, distinct from every error; later rows are never stepped.
template <class F>
std::expected<std::optional<detail::MappedType<F>>, StoreError> query_row(Db& db, std::string_view sql,
                                                                          std::span<const SqlValue> values, F&& map) {
  auto stmt = prepare_bound(db, sql, values);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto stepped = stmt->step();
  if (!stepped) return std::unexpected(StoreError::database(std::move(stepped.error())));
  if (!*stepped) return std::optional<detail::MappedType<F>>();
  auto value = map(Row(*stmt));
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<detail::MappedType<F>>(std::move(*value));
}

template <class F>
auto query_row(Db& db, std::string_view sql, std::initializer_list<SqlValue> values, F&& map) {
  return query_row(db, sql, std::span<const SqlValue>(values.begin(), values.size()), std::forward<F>(map));
}

// The error a caller reports when it requires the row a single-row query did not find.
StoreError no_row_error(std::string_view what);

// A single-row query whose row is required: no row is a Database error.
template <class F>
std::expected<detail::MappedType<F>, StoreError> query_required_row(Db& db, std::string_view sql,
                                                                    std::initializer_list<SqlValue> values, F&& map) {
  auto row = query_row(db, sql, values, std::forward<F>(map));
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(no_row_error(sql));
  return std::move(**row);
}

// ---- Row readers of fixed tuple shapes ----

struct TextCount {
  std::string text;
  std::int64_t count = 0;
};
struct ForeignKeyViolationRow {
  std::string table;
  std::optional<std::int64_t> rowid;
  std::string parent;
  std::int64_t fk_index = 0;
};
struct DeferredRelationRow {
  std::string sync_id;
  std::string payload;
  std::int64_t retry_count = 0;
};
struct IdText {
  std::int64_t id = 0;
  std::string text;
};
struct HookHitRow {
  std::int64_t id = 0;
  std::string sync_id;
  std::string type;
  std::string title;
  double rank = 0;
};
struct RankedHitRow {
  std::int64_t id = 0;
  std::string type;
  double rank = 0;
};
struct RecentHitRow {
  std::int64_t id = 0;
  std::string type;
};
struct IdTextPair {
  std::int64_t id = 0;
  std::string first;
  std::string second;
};
struct CitedMemoryRow {
  std::int64_t id = 0;
  // The title, a line feed, then the body, so one scan covers both.
  std::string text;
};
struct AdoptedObservationRow {
  std::int64_t id = 0;
  std::string type;
  std::string content;
  std::optional<std::string> created_at;
};
struct IdTextTriple {
  std::int64_t number = 0;
  std::string first;
  std::string second;
  std::string third;
};
struct DeferredPayloadRow {
  std::string sync_id;
  std::string payload;
};
struct ColumnInfoRow {
  std::string name;
  // Position in the primary key, 0 when the column is not part of it.
  std::int64_t primary_key = 0;
};
struct ReviewClockRow {
  std::int64_t rowid = 0;
  std::optional<std::string> type;
  std::optional<std::string> created_at;
  std::optional<std::string> review_after;
};
struct SyncMutationRow {
  std::int64_t seq = 0;
  std::string target_key;
  std::string entity;
  std::string entity_key;
  std::string op;
  std::string payload;
  std::string source;
  std::string project;
  std::string occurred_at;
  std::optional<std::string> acked_at;
};
struct SessionListingRow {
  std::string session_id;
  std::string project;
  std::string started_at;
  std::optional<std::string> ended_at;
  std::optional<std::string> summary;
  std::int64_t live_memories = 0;
  std::string last_activity;
};

template <class T>
using Rows = std::expected<std::vector<T>, StoreError>;

Rows<std::string> text_rows(Stmt stmt);
Rows<std::int64_t> integer_rows(Stmt stmt);
// The four columns of "PRAGMA foreign_key_check".
Rows<ForeignKeyViolationRow> foreign_key_violation_rows(Stmt stmt);
Rows<TextCount> text_count_rows(Stmt stmt);
Rows<DeferredRelationRow> deferred_relation_rows(Stmt stmt);
Rows<IdText> id_text_rows(Stmt stmt);
// By name: id, sync_id, type, title, rank.
std::expected<HookHitRow, StoreError> hook_hit_from_row(const Row& r);
Rows<HookHitRow> hook_hit_rows(Stmt stmt);
// By name: id, type, rank.
Rows<RankedHitRow> ranked_hit_rows(Stmt stmt);
// By name: id, type.
Rows<RecentHitRow> recent_hit_rows(Stmt stmt);
Rows<IdTextPair> id_text_pair_rows(Stmt stmt);
Rows<CitedMemoryRow> cited_memory_rows(Stmt stmt);
Rows<AdoptedObservationRow> adopted_observation_rows(Stmt stmt);
// Column 1 of the table_info pragma of an attached table.
Rows<std::string> attached_column_rows(Stmt stmt);
Rows<IdTextTriple> id_text_triple_rows(Stmt stmt);
Rows<DeferredPayloadRow> deferred_payload_rows(Stmt stmt);
// Columns 1 and 5 of the table_info pragma.
Rows<ColumnInfoRow> column_info_rows(Stmt stmt);
// Lenient texts, so rows with missing or broken times can still be walked.
Rows<ReviewClockRow> review_clock_rows(Stmt stmt);
// By name, the columns of sync_mutations.
Rows<SyncMutationRow> sync_mutation_rows(Stmt stmt);
Rows<SessionListingRow> session_listing_rows(Stmt stmt);

// ---- Named single-row queries ----

struct RevisionSource {
  std::string sync_id;  // empty when the stored one is NULL
  std::string type;
  std::string title;
  std::string content;
  std::int64_t revision_count = 0;
};
// The memory a topic-key revision replaces; none when no row has that id.
std::expected<std::optional<RevisionSource>, StoreError> load_revision_source(Db& db, std::int64_t id);

struct NewerRelation {
  std::string sync_id;
  // Whether that relation was last updated before the given time.
  bool updated_before = false;
};
// Another relation (lowest id) joining the same two memories in either direction.
std::expected<std::optional<NewerRelation>, StoreError> newer_relation_exists(Db& db, std::string_view sync_id,
                                                                              std::string_view source_id,
                                                                              std::string_view target_id,
                                                                              std::string_view updated_at);

// True when no session, memory (deleted ones too) or prompt carries the name in any letter
// case or with surrounding blanks. `canonical_name` is already lower-cased and trimmed.
std::expected<bool, StoreError> project_name_unused(Db& db, std::string_view canonical_name);

// The connection's busy timeout in milliseconds.
std::expected<std::int64_t, StoreError> read_busy_timeout(Db& db);

// The (topic_key, scope) pairs held by more than one live memory of the project.
std::expected<std::int64_t, StoreError> count_topic_key_collisions(Db& db, std::string_view project);

}  // namespace velto::store
