/*
 * Turns rows of SQLite results into typed values and records, and runs the statements that produce
 * them. SQL goes through prepare and bind_values into a Stmt; the readers take such a Stmt over
 * and hand every result row to a small function that builds one record. Those functions read
 * columns through Row, which finds the column, checks its storage class and its UTF-8, and reports
 * a mismatch as a Database error naming the column. A record is built whole or not at all. The
 * last functions pair a fixed SQL text with the code that reads its single row, so the two must
 * change together.
 */
#include "store/rows.hpp"

#include <fmt/format.h>

#include "util/expected.hpp"
#include "util/utf8.hpp"

namespace velto::store {
namespace {

// The name used in error messages. The switch has no default, so a compiler can warn when a
// storage class is added; the last return covers a value outside the enumeration.
std::string_view class_name(ColumnType t) {
  switch (t) {
    case ColumnType::Integer:
      return "INTEGER";
    case ColumnType::Real:
      return "REAL";
    case ColumnType::Text:
      return "TEXT";
    case ColumnType::Blob:
      return "BLOB";
    case ColumnType::Null:
      return "NULL";
  }
  return "unknown";
}

// Reads one column: `accept` turns an accepted storage class into the value, or reports
// that the class is not one the kind takes.
template <class T, class Accept>
std::expected<T, StoreError> read_kind(const Row& row, const Stmt& stmt, Column c, std::string_view kind,
                                       Accept&& accept) {
  auto pos = row.resolve(c);
  if (!pos) return std::unexpected(std::move(pos.error()));
  // The storage class is looked at before any value is fetched, because SQLite converts on fetch:
  // the text abc fetched as an integer would come out as 0 instead of an error.
  const ColumnType type = stmt.column_type(*pos);
  // For the optional kinds T is itself an optional, so two levels are in play: an empty outer
  // value means the class was refused, while an outer value holding an empty inner one is a NULL
  // that was accepted.
  std::optional<T> value = accept(type, *pos);
  if (value) return std::move(*value);
  const std::string_view name = stmt.column_name(*pos);
  std::string where = name.empty() ? fmt::format("column {}", *pos) : fmt::format("column {} ({})", *pos, name);
  // The kinds "text" and "optional text" both take TEXT, so a refusal of TEXT there can only mean
  // bad bytes. Without this branch the message would read "holds TEXT, not text". A new kind that
  // accepts TEXT needs a name ending in "text" to get this message.
  if (type == ColumnType::Text && kind.ends_with("text")) {
    return std::unexpected(StoreError::database(fmt::format("{} holds TEXT that is not valid UTF-8", where)));
  }
  return std::unexpected(StoreError::database(fmt::format("{} holds {}, not {}", where, class_name(type), kind)));
}

// The bytes of a TEXT column holding valid UTF-8; nothing for any other column.
std::optional<std::string_view> utf8_bytes(const Stmt& stmt, int pos) {
  if (stmt.column_type(pos) != ColumnType::Text) return std::nullopt;
  const std::string_view bytes = stmt.column_bytes(pos);
  if (!util::is_valid_utf8(bytes)) return std::nullopt;
  return bytes;
}

// A reader's value moved into `out`, or its error.
template <class T>
std::expected<void, StoreError> moved_into(std::expected<T, StoreError> read, T& out) {
  if (!read) return std::unexpected(std::move(read.error()));
  out = std::move(*read);
  return {};
}

// Copies the bytes, so the result stays usable after the statement moves on; the view from
// utf8_bytes refers to memory it does not own.
std::optional<std::string> utf8_text(const Stmt& stmt, int pos) {
  auto bytes = utf8_bytes(stmt, pos);
  if (!bytes) return std::nullopt;
  return std::string(*bytes);
}

// One column read into a member by the member's type.
std::expected<void, StoreError> read_column(const Row& r, Column c, std::int64_t& out) {
  // The overload is picked by the exact member type. A record with a member of another type, such
  // as bool, does not compile with the generic record readers until an overload is added here.
  return moved_into(r.integer(c), out);
}
std::expected<void, StoreError> read_column(const Row& r, Column c, double& out) { return moved_into(r.real(c), out); }
std::expected<void, StoreError> read_column(const Row& r, Column c, std::string& out) {
  return moved_into(r.text(c), out);
}
std::expected<void, StoreError> read_column(const Row& r, Column c, std::optional<std::string>& out) {
  return moved_into(r.optional_text(c), out);
}
std::expected<void, StoreError> read_column(const Row& r, Column c, std::optional<std::int64_t>& out) {
  return moved_into(r.optional_integer(c), out);
}

// A member read from the column of that name.
template <class T, class V>
struct Named {
  // Has to match a result column name or its AS alias, since Row::resolve looks it up at run time.
  const char* column;
  V T::*member;
};

// A record read one member a column, in the order given: by position from 0, or by the names
// given; the first failing column is the error and the record is dropped.
template <class T, class... V>
std::expected<T, StoreError> record_in_order(const Row& r, V T::*... members) {
  T v;
  int at = 0;
  // Starts as success and is overwritten per member. The fold over && runs left to right and stops
  // at the first failure: with three members and a bad column 1, columns 0 and 1 are read, column
  // 2 is not, and done holds the error of column 1.
  std::expected<void, StoreError> done;
  (static_cast<bool>(done = read_column(r, Column(at++), v.*members)) && ...);
  if (!done) return std::unexpected(std::move(done.error()));
  return v;
}

template <class T, class... V>
std::expected<T, StoreError> record_by_name(const Row& r, Named<T, V>... members) {
  T v;
  std::expected<void, StoreError> done;
  (static_cast<bool>(done = read_column(r, Column(members.column), v.*members.member)) && ...);
  if (!done) return std::unexpected(std::move(done.error()));
  return v;
}

template <class T, class... V>
Rows<T> rows_in_order(Stmt stmt, V T::*... members) {
  // The lambda refers to this function's own parameters, so it must not outlive the call:
  // read_rows has to be finished with it when it returns.
  return read_rows(std::move(stmt), [&](const Row& r) { return record_in_order<T>(r, members...); });
}

template <class T, class... V>
Rows<T> rows_by_name(Stmt stmt, Named<T, V>... members) {
  return read_rows(std::move(stmt), [&](const Row& r) { return record_by_name<T>(r, members...); });
}

}  // namespace

// Takes the statement from the cache of prepared statements and turns SQLite's error into a
// StoreError, the one error type the callers here handle.
std::expected<Stmt, StoreError> prepare(Db& db, std::string_view sql) {
  auto stmt = Stmt::prepare_cached(db, sql);
  if (!stmt) return std::unexpected(StoreError::database(std::move(stmt.error())));
  return std::move(*stmt);
}

// Binds the values to parameters 1 to n and leaves the last `after` parameters for the caller to
// bind. A statement with 5 parameters, given 3 values and an `after` of 2, passes the check as 3 +
// 2 = 5, has 1 to 3 bound here and 4 and 5 still open.
std::expected<void, StoreError> bind_values(Stmt& stmt, std::span<const SqlValue> values, int after) {
  const int expected = stmt.parameter_count();
  // Checked up front because SQLite runs a statement with unbound parameters and treats them as
  // NULL, which would give wrong results without an error. A numbered parameter used twice counts
  // once: kNewerRelationSql repeats ?2 and ?3 and still takes 4 values.
  if (static_cast<std::size_t>(expected) != values.size() + static_cast<std::size_t>(after)) {
    return std::unexpected(
        StoreError::database(fmt::format("the statement takes {} parameter(s), but {} value(s) were given", expected,
                                         values.size() + static_cast<std::size_t>(after))));
  }
  // SQLite numbers parameters from 1, while result columns count from 0.
  int index = 1;
  for (const SqlValue& v : values) {
    std::expected<void, SqliteError> bound = std::visit(
        [&](const auto& x) -> std::expected<void, SqliteError> {
          using X = std::decay_t<decltype(x)>;
          // An SqlValue holding monostate stands for SQL NULL; the other alternatives pick their
          // bind overload by type.
          if constexpr (std::is_same_v<X, std::monostate>) {
            return stmt.bind_null(index);
          } else {
            return stmt.bind(index, x);
          }
        },
        v.value());
    if (!bound) return std::unexpected(StoreError::database(std::move(bound.error())));
    ++index;
  }
  return {};
}

std::expected<Stmt, StoreError> prepare_bound(Db& db, std::string_view sql, std::span<const SqlValue> values) {
  auto stmt = prepare(db, sql);
  if (!stmt) return stmt;
  if (auto bound = bind_values(*stmt, values); !bound) return std::unexpected(std::move(bound.error()));
  return stmt;
}

// Builds the list as JSON text: 3 and 7 give [3,7], and no ids give []. A length above 1 means an
// id already follows the bracket, so the comma goes in before all ids but the first.
std::string json_id_array(std::span<const std::int64_t> ids) {
  std::string out = "[";
  for (const std::int64_t id : ids) {
    if (out.size() > 1) out += ',';
    out += std::to_string(id);
  }
  out += ']';
  return out;
}

// For statements whose outcome is just success or failure; neither rows nor a change count reach
// the caller.
std::expected<void, StoreError> execute(Db& db, std::string_view sql, std::span<const SqlValue> values) {
  auto stmt = prepare_bound(db, sql, values);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto ran = stmt->run(); !ran) return std::unexpected(StoreError::database(std::move(ran.error())));
  return {};
}

StoreError no_row_error(std::string_view what) {
  return StoreError::database(fmt::format("query returned no row: {}", what));
}

// Gives the zero-based position of a column. With 3 result columns, position 2 is accepted and 3
// is an error; the check matters because SQLite leaves the result of reading past the last column
// undefined.
std::expected<int, StoreError> Row::resolve(Column c) const {
  const int count = stmt_.column_count();
  if (!c.by_name()) {
    if (c.position() >= count) {
      return std::unexpected(StoreError::database(
          fmt::format("column index {} is out of range: the result has {} column(s)", c.position(), count)));
    }
    return c.position();
  }
  // A negative index means the result has no column of that name.
  if (const int i = stmt_.column_index(c.name()); i >= 0) return i;
  return std::unexpected(StoreError::database(fmt::format("the result has no column named {}", c.name())));
}

std::expected<std::int64_t, StoreError> Row::integer(Column c) const {
  return read_kind<std::int64_t>(*this, stmt_, c, "integer", [&](ColumnType t, int pos) -> std::optional<std::int64_t> {
    if (t == ColumnType::Integer) return stmt_.column_int64(pos);
    return std::nullopt;
  });
}

// An INTEGER is accepted and widened, so a whole number stored or computed as an integer still
// reads as real. Above 2^53 the conversion can round.
std::expected<double, StoreError> Row::real(Column c) const {
  return read_kind<double>(*this, stmt_, c, "real", [&](ColumnType t, int pos) -> std::optional<double> {
    if (t == ColumnType::Real) return stmt_.column_double(pos);
    if (t == ColumnType::Integer) return static_cast<double>(stmt_.column_int64(pos));
    return std::nullopt;
  });
}

std::expected<std::string, StoreError> Row::text(Column c) const {
  return read_kind<std::string>(*this, stmt_, c, "text", [&](ColumnType t, int pos) -> std::optional<std::string> {
    if (t == ColumnType::Text) return utf8_text(stmt_, pos);
    return std::nullopt;
  });
}

// Zero is false and any other integer is true. NULL is an error, not false, so a query feeding
// this must yield an integer.
std::expected<bool, StoreError> Row::flag(Column c) const {
  return read_kind<bool>(*this, stmt_, c, "flag", [&](ColumnType t, int pos) -> std::optional<bool> {
    if (t == ColumnType::Integer) return stmt_.column_int64(pos) != 0;
    return std::nullopt;
  });
}

std::expected<std::optional<std::int64_t>, StoreError> Row::optional_integer(Column c) const {
  using V = std::optional<std::int64_t>;
  return read_kind<V>(*this, stmt_, c, "optional integer", [&](ColumnType t, int pos) -> std::optional<V> {
    // V() is an accepted NULL; the nullopt at the end is a refusal that read_kind turns into an
    // error. Swapping them would make NULL fail and wrong types pass as absent.
    if (t == ColumnType::Null) return V();
    if (t == ColumnType::Integer) return V(stmt_.column_int64(pos));
    return std::nullopt;
  });
}

std::expected<std::optional<double>, StoreError> Row::optional_real(Column c) const {
  using V = std::optional<double>;
  return read_kind<V>(*this, stmt_, c, "optional real", [&](ColumnType t, int pos) -> std::optional<V> {
    if (t == ColumnType::Null) return V();
    if (t == ColumnType::Real) return V(stmt_.column_double(pos));
    if (t == ColumnType::Integer) return V(static_cast<double>(stmt_.column_int64(pos)));
    return std::nullopt;
  });
}

std::expected<std::optional<std::string>, StoreError> Row::optional_text(Column c) const {
  using V = std::optional<std::string>;
  return read_kind<V>(*this, stmt_, c, "optional text", [&](ColumnType t, int pos) -> std::optional<V> {
    if (t == ColumnType::Null) return V();
    if (t == ColumnType::Text) {
      auto s = utf8_text(stmt_, pos);
      // Bad UTF-8 has to leave as a refusal here. Passed on as an empty V it would look like NULL,
      // and damaged text would silently read as absent.
      if (!s) return std::nullopt;
      return V(std::move(*s));
    }
    return std::nullopt;
  });
}

// Assigns straight into the caller's string, which lets a string reused across rows keep its
// buffer. On failure `out` keeps its former value, because moved_into assigns on success alone.
std::expected<void, StoreError> Row::text_into(Column c, std::string& out) const {
  const auto pos = resolve(c);
  if (const auto bytes = pos ? utf8_bytes(stmt_, *pos) : std::nullopt) {
    out.assign(*bytes);
    return {};
  }
  // Anything else fails as text() fails, with its message.
  return moved_into(text(c), out);
}

std::expected<void, StoreError> Row::optional_text_into(Column c, std::optional<std::string>& out) const {
  const auto pos = resolve(c);
  // NULL is a valid answer and clears whatever an earlier row left in `out`.
  if (pos && stmt_.column_type(*pos) == ColumnType::Null) {
    out.reset();
    return {};
  }
  if (const auto bytes = pos ? utf8_bytes(stmt_, *pos) : std::nullopt) {
    out.emplace(*bytes);
    return {};
  }
  return moved_into(optional_text(c), out);
}

// For columns where damaged content must not fail the row. TEXT and BLOB bytes go through
// lossy_utf8; NULL, INTEGER and REAL all come back as absent, so the caller cannot tell them
// apart. An unknown column is still an error.
std::expected<std::optional<std::string>, StoreError> Row::lenient_text(Column c) const {
  auto pos = resolve(c);
  if (!pos) return std::unexpected(std::move(pos.error()));
  const ColumnType t = stmt_.column_type(*pos);
  if (t == ColumnType::Text || t == ColumnType::Blob) return util::lossy_utf8(stmt_.column_bytes(*pos));
  return std::optional<std::string>();
}

// ---- Readers of fixed tuple shapes ----

// Each reader reads its fields in order and stops at the first column that cannot be read.

Rows<std::string> text_rows(Stmt stmt) {
  return read_rows(std::move(stmt), [](const Row& r) { return r.text(0); });
}

Rows<std::int64_t> integer_rows(Stmt stmt) {
  return read_rows(std::move(stmt), [](const Row& r) { return r.integer(0); });
}

Rows<ForeignKeyViolationRow> foreign_key_violation_rows(Stmt stmt) {
  using R = ForeignKeyViolationRow;
  return rows_in_order(std::move(stmt), &R::table, &R::rowid, &R::parent, &R::fk_index);
}

Rows<TextCount> text_count_rows(Stmt stmt) {
  // Read by position, so the select list must keep the member order. Two columns of the same type
  // swapped in the SQL would be read without an error, into the wrong members.
  return rows_in_order(std::move(stmt), &TextCount::text, &TextCount::count);
}

Rows<DeferredRelationRow> deferred_relation_rows(Stmt stmt) {
  using R = DeferredRelationRow;
  return rows_in_order(std::move(stmt), &R::sync_id, &R::payload, &R::retry_count);
}

Rows<IdText> id_text_rows(Stmt stmt) { return rows_in_order(std::move(stmt), &IdText::id, &IdText::text); }

// Read by name, so the query may order its columns freely and carry more of them, but needs these
// five names.
std::expected<HookHitRow, StoreError> hook_hit_from_row(const Row& r) {
  using R = HookHitRow;
  return record_by_name(r, Named{"id", &R::id}, Named{"sync_id", &R::sync_id}, Named{"type", &R::type},
                        Named{"title", &R::title}, Named{"rank", &R::rank});
}

Rows<HookHitRow> hook_hit_rows(Stmt stmt) { return read_rows(std::move(stmt), hook_hit_from_row); }

Rows<RankedHitRow> ranked_hit_rows(Stmt stmt) {
  using R = RankedHitRow;
  return rows_by_name(std::move(stmt), Named{"id", &R::id}, Named{"type", &R::type}, Named{"rank", &R::rank});
}

Rows<RecentHitRow> recent_hit_rows(Stmt stmt) {
  using R = RecentHitRow;
  return rows_by_name(std::move(stmt), Named{"id", &R::id}, Named{"type", &R::type});
}

Rows<IdTextPair> id_text_pair_rows(Stmt stmt) {
  return rows_in_order(std::move(stmt), &IdTextPair::id, &IdTextPair::first, &IdTextPair::second);
}

Rows<CitedMemoryRow> cited_memory_rows(Stmt stmt) {
  return read_rows(std::move(stmt), [](const Row& r) -> std::expected<CitedMemoryRow, StoreError> {
    CitedMemoryRow v;
    std::string title, content;
    VELTO_TRY(v.id, r.integer(0));
    VELTO_TRY(title, r.text(1));
    VELTO_TRY(content, r.text(2));
    // The exact final size, title plus line break plus content, so the appends do not reallocate.
    // A title "A" with content "b" gives "A", a line break and "b".
    v.text.reserve(title.size() + 1 + content.size());
    v.text += title;
    v.text += '\n';
    v.text += content;
    return v;
  });
}

Rows<AdoptedObservationRow> adopted_observation_rows(Stmt stmt) {
  using R = AdoptedObservationRow;
  return rows_in_order(std::move(stmt), &R::id, &R::type, &R::content, &R::created_at);
}

Rows<std::string> attached_column_rows(Stmt stmt) {
  // Takes the second column and ignores the first, so the statement must return at least two.
  return read_rows(std::move(stmt), [](const Row& r) { return r.text(1); });
}

Rows<IdTextTriple> id_text_triple_rows(Stmt stmt) {
  using R = IdTextTriple;
  return rows_in_order(std::move(stmt), &R::number, &R::first, &R::second, &R::third);
}

Rows<DeferredPayloadRow> deferred_payload_rows(Stmt stmt) {
  return rows_in_order(std::move(stmt), &DeferredPayloadRow::sync_id, &DeferredPayloadRow::payload);
}

Rows<ColumnInfoRow> column_info_rows(Stmt stmt) {
  return read_rows(std::move(stmt), [](const Row& r) -> std::expected<ColumnInfoRow, StoreError> {
    ColumnInfoRow v;
    VELTO_TRY(v.name, r.text(1));
    VELTO_TRY(v.primary_key, r.integer(5));
    return v;
  });
}

Rows<ReviewClockRow> review_clock_rows(Stmt stmt) {
  return read_rows(std::move(stmt), [](const Row& r) -> std::expected<ReviewClockRow, StoreError> {
    ReviewClockRow v;
    // The rowid is the one strict column. The other three are read leniently, so a row with a
    // damaged type or time is still returned and can be handled by its rowid.
    VELTO_TRY(v.rowid, r.integer(0));
    VELTO_TRY(v.type, r.lenient_text(1));
    VELTO_TRY(v.created_at, r.lenient_text(2));
    VELTO_TRY(v.review_after, r.lenient_text(3));
    return v;
  });
}

Rows<SyncMutationRow> sync_mutation_rows(Stmt stmt) {
  using R = SyncMutationRow;
  return rows_by_name(std::move(stmt), Named{"seq", &R::seq}, Named{"target_key", &R::target_key},
                      Named{"entity", &R::entity}, Named{"entity_key", &R::entity_key}, Named{"op", &R::op},
                      Named{"payload", &R::payload}, Named{"source", &R::source}, Named{"project", &R::project},
                      Named{"occurred_at", &R::occurred_at}, Named{"acked_at", &R::acked_at});
}

Rows<SessionListingRow> session_listing_rows(Stmt stmt) {
  return read_rows(std::move(stmt), [](const Row& r) -> std::expected<SessionListingRow, StoreError> {
    SessionListingRow v;
    VELTO_TRY(v.session_id, r.text(0));
    VELTO_TRY(v.project, r.text(1));
    VELTO_TRY(v.started_at, r.text(2));
    VELTO_TRY(v.ended_at, r.optional_text(3));
    VELTO_TRY(v.summary, r.optional_text(4));
    VELTO_TRY(v.live_memories, r.integer(5));
    // An unreadable time gives NULL; it reads as no time rather than failing the whole list.
    std::optional<std::string> activity;
    VELTO_TRY(activity, r.optional_text(6));
    // The empty string stands for no activity time. TEXT that is not valid UTF-8 still fails the
    // list, since optional_text refuses it.
    v.last_activity = activity.value_or("");
    return v;
  });
}

// ---- Named single-row queries ----

namespace {

// Has no condition on deleted_at, so a deleted memory is loaded as well.
constexpr std::string_view kLoadRevisionSourceSql =
    "SELECT sync_id, type, title, content, revision_count\n"
    "FROM observations WHERE id = ?1";

// Finds another relation between the same two memories in either direction: for source a and
// target b, both a to b and b to a match. Of several, the lowest id wins. The second column is 1
// when that row is older than ?4 and 0 when it is equally old or newer. datetime() brings both
// times to one form, so a T or a space between date and time makes no difference, and fractions of
// a second are dropped.
constexpr std::string_view kNewerRelationSql =
    "SELECT sync_id, datetime(updated_at) < datetime(?4) FROM memory_relations "
    "WHERE sync_id <> ?1 AND ((source_id = ?2 AND target_id = ?3) OR (source_id = ?3 AND target_id = ?2)) "
    "ORDER BY id LIMIT 1";

// The stored names are trimmed and lowercased but ?1 is not, so the caller must pass it in that
// form: "Foo " in a row matches "foo", never "Foo". SQLite's LOWER folds ASCII letters only, and
// its TRIM removes spaces only. Memories and prompts without a project count as using the empty
// name.
constexpr std::string_view kProjectNameUnusedSql =
    "SELECT NOT EXISTS ("
    "SELECT 1 FROM sessions WHERE LOWER(TRIM(project)) = ?1 "
    "UNION ALL SELECT 1 FROM observations WHERE LOWER(TRIM(ifnull(project, ''))) = ?1 "
    "UNION ALL SELECT 1 FROM prompts WHERE LOWER(TRIM(ifnull(project, ''))) = ?1)";

constexpr std::string_view kReadBusyTimeoutSql = "PRAGMA busy_timeout";

// Counts groups, not memories: three live memories sharing topic key and scope are one collision,
// while the same key in two scopes is none. An empty ?1 selects the memories without a project.
constexpr std::string_view kCountTopicKeyCollisionsSql =
    "SELECT COUNT(*) FROM (SELECT topic_key FROM observations "
    "WHERE deleted_at IS NULL AND topic_key IS NOT NULL AND ifnull(project, '') = ?1 "
    "GROUP BY topic_key, scope HAVING COUNT(*) > 1)";

}  // namespace

// An id without a row gives an empty optional, which is not an error.
std::expected<std::optional<RevisionSource>, StoreError> load_revision_source(Db& db, std::int64_t id) {
  return query_row(db, kLoadRevisionSourceSql, {id}, [](const Row& r) -> std::expected<RevisionSource, StoreError> {
    RevisionSource v;
    std::optional<std::string> sync_id;
    VELTO_TRY(sync_id, r.optional_text(0));
    // The select list returns sync_id as stored, so NULL is turned into the empty string here, the
    // same form the ifnull in OBSERVATION_COLUMNS produces.
    v.sync_id = sync_id.value_or(std::string());
    VELTO_TRY(v.type, r.text(1));
    VELTO_TRY(v.title, r.text(2));
    VELTO_TRY(v.content, r.text(3));
    VELTO_TRY(v.revision_count, r.integer(4));
    return v;
  });
}

std::expected<std::optional<NewerRelation>, StoreError> newer_relation_exists(Db& db, std::string_view sync_id,
                                                                              std::string_view source_id,
                                                                              std::string_view target_id,
                                                                              std::string_view updated_at) {
  // The values bind to ?1 through ?4 in this order.
  return query_row(db, kNewerRelationSql, {sync_id, source_id, target_id, updated_at},
                   [](const Row& r) -> std::expected<NewerRelation, StoreError> {
                     NewerRelation v;
                     VELTO_TRY(v.sync_id, r.text(0));
                     // datetime() yields NULL for a time it cannot parse, and the comparison is
                     // then NULL too; flag() reports that as an error instead of answering false.
                     VELTO_TRY(v.updated_before, r.flag(1));
                     return v;
                   });
}

std::expected<bool, StoreError> project_name_unused(Db& db, std::string_view canonical_name) {
  // SELECT NOT EXISTS yields one row whatever the tables hold, so a missing row is treated as an
  // error rather than as an answer.
  return query_required_row(db, kProjectNameUnusedSql, {canonical_name}, [](const Row& r) { return r.flag(0); });
}

std::expected<std::int64_t, StoreError> read_busy_timeout(Db& db) {
  return query_required_row(db, kReadBusyTimeoutSql, {}, [](const Row& r) { return r.integer(0); });
}

std::expected<std::int64_t, StoreError> count_topic_key_collisions(Db& db, std::string_view project) {
  // COUNT(*) over an empty set still gives a row holding 0, so no collisions reads as 0 and not as
  // a missing row.
  return query_required_row(db, kCountTopicKeyCollisionsSql, {project}, [](const Row& r) { return r.integer(0); });
}

}  // namespace velto::store
