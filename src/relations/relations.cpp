#include "relations/relations.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "relations/relation_rows.hpp"
#include "rules/normalize.hpp"
#include "store/optional_text.hpp"
#include "store/pending_counts.hpp"
#include "sync/relation_journal.hpp"
#include "sync/target.hpp"
#include "util/expected.hpp"
#include "util/json_reader.hpp"
#include "util/text.hpp"

namespace velto::relations {

using nlohmann::ordered_json;
using store::Row;
using store::SqlValue;

namespace {

// ---- Statements ----

constexpr std::string_view kRelationBySyncIdSql =
    "SELECT id, sync_id, ifnull(source_id, '') AS source_id, ifnull(target_id, '') AS target_id, relation, reason, "
    "evidence, confidence, judgment_status, marked_by_actor, marked_by_kind, marked_by_model, session_id, "
    "created_at, updated_at FROM memory_relations WHERE sync_id = ?1";

// Each memory is joined only while it is alive, so a deleted side lists an empty title and
// never makes the relation match a project.
#define VELTO_LIVE_JOINS                                                                \
  " FROM memory_relations r"                                                            \
  " LEFT JOIN observations src ON src.sync_id = r.source_id AND src.deleted_at IS NULL" \
  " LEFT JOIN observations tgt ON tgt.sync_id = r.target_id AND tgt.deleted_at IS NULL"
#define VELTO_PROJECT_MATCH " (?1 = '' OR ifnull(src.project, '') = ?1 OR ifnull(tgt.project, '') = ?1)"
#define VELTO_SHARED_FILTER                                   \
  VELTO_LIVE_JOINS " WHERE" VELTO_PROJECT_MATCH               \
                   " AND (?2 = '' OR r.judgment_status = ?2)" \
                   " AND (?3 IS NULL OR datetime(r.created_at) >= datetime(?3))"
#define VELTO_LIST_COLUMNS                                                                                  \
  "SELECT r.id, r.sync_id, r.relation, r.judgment_status, ifnull(r.source_id, ''), ifnull(src.title, ''), " \
  "ifnull(r.target_id, ''), ifnull(tgt.title, ''), r.created_at, r.updated_at"
// Judgeable: pending, both memories have a row (deleted or not), and not in two projects.
#define VELTO_JUDGEABLE                                                     \
  VELTO_SHARED_FILTER                                                       \
  " AND EXISTS(SELECT 1 FROM observations o WHERE o.sync_id = r.source_id)" \
  " AND EXISTS(SELECT 1 FROM observations o WHERE o.sync_id = r.target_id)" \
  " AND NOT EXISTS(SELECT 1 FROM observations a, observations b"            \
  " WHERE a.sync_id = r.source_id AND b.sync_id = r.target_id"              \
  " AND ifnull(a.project, '') <> '' AND ifnull(b.project, '') <> '' AND a.project <> b.project)"

constexpr std::string_view kListSql =
    VELTO_LIST_COLUMNS VELTO_SHARED_FILTER " ORDER BY datetime(r.created_at) DESC, r.id DESC LIMIT ?4 OFFSET ?5";
constexpr std::string_view kCountSql = "SELECT COUNT(*)" VELTO_SHARED_FILTER;
constexpr std::string_view kDetailSql = VELTO_LIST_COLUMNS VELTO_LIVE_JOINS " WHERE r.id = ?1";
constexpr std::string_view kStatsSql = "SELECT r.relation, r.judgment_status, COUNT(*)" VELTO_LIVE_JOINS
                                       " WHERE" VELTO_PROJECT_MATCH " GROUP BY r.relation, r.judgment_status";
constexpr std::string_view kJudgeableSql =
    "SELECT r.sync_id, r.created_at, src.id, src.type, src.title, src.topic_key, tgt.id, tgt.type, tgt.title, "
    "tgt.topic_key" VELTO_JUDGEABLE " ORDER BY datetime(r.created_at) ASC, r.id ASC LIMIT ?4";
constexpr std::string_view kJudgeableCountSql = "SELECT COUNT(*)" VELTO_JUDGEABLE;
// The listing's rows of the relations named by the JSON array ?5, as the listing orders them.
constexpr std::string_view kJudgeableOfSql =
    "SELECT r.sync_id, r.created_at, src.id, src.type, src.title, src.topic_key, tgt.id, tgt.type, tgt.title, "
    "tgt.topic_key" VELTO_JUDGEABLE
    " AND r.id IN (SELECT value FROM json_each(?5))"
    " ORDER BY datetime(r.created_at) ASC, r.id ASC LIMIT ?4";
// The pair's own rows are looked up by their ends; the unary plus keeps the planner, which an
// imported store gives no statistics, from walking every judged relation instead.
constexpr std::string_view kPairJudgedSql =
    "SELECT EXISTS(SELECT 1 FROM memory_relations WHERE +judgment_status = 'judged' AND "
    "((source_id = ?1 AND target_id = ?2) OR (source_id = ?2 AND target_id = ?1)))";

#undef VELTO_JUDGEABLE
#undef VELTO_LIST_COLUMNS
#undef VELTO_SHARED_FILTER
#undef VELTO_PROJECT_MATCH
#undef VELTO_LIVE_JOINS

// The pending relations as read_pending_pairs walks them, and what it needs of each memory they
// name: its rows, its live rows, its live rows of the project (?2), and the least and the greatest
// non-empty project of its rows, which are equal when they name one project, as the judgeable
// filter compares them.
constexpr std::string_view kPendingScanSql =
    "SELECT id, created_at, source_id, target_id FROM memory_relations WHERE judgment_status = ?1";
constexpr std::string_view kPairRelationSql = "SELECT sync_id, created_at FROM memory_relations WHERE id = ?1";
constexpr std::string_view kPairMemorySql =
    "SELECT count(*), ifnull(sum(deleted_at IS NULL), 0), ifnull(sum(deleted_at IS NULL AND project = ?2), 0), "
    "min(nullif(ifnull(project, ''), '')), max(nullif(ifnull(project, ''), '')) "
    "FROM observations WHERE sync_id = ?1";
// A listed pair's side: the live rows with that sync id, in the order the join meets them.
constexpr std::string_view kPairSideSql =
    "SELECT id, type, title, topic_key, project FROM observations WHERE sync_id = ?1 AND deleted_at IS NULL "
    "ORDER BY id";
constexpr std::string_view kDatetimeSql = "SELECT datetime(?1)";

constexpr std::string_view kMemoryExistsSql = "SELECT EXISTS(SELECT 1 FROM observations WHERE sync_id = ?1)";
constexpr std::string_view kMemoryProjectSql =
    "SELECT coalesce(nullif(o.project, ''), s.project, '') FROM observations o "
    "LEFT JOIN sessions s ON s.id = o.session_id WHERE o.sync_id = ?1";
constexpr std::string_view kMemoryIdSql = "SELECT id FROM observations WHERE sync_id = ?1";

constexpr std::string_view kPairRowSql =
    "SELECT sync_id FROM memory_relations WHERE (source_id = ?1 AND target_id = ?2) "
    "OR (source_id = ?2 AND target_id = ?1) ORDER BY id LIMIT 1";

constexpr std::string_view kPendingNamingSql =
    "SELECT id, source_id, target_id FROM memory_relations WHERE judgment_status = 'pending' "
    "AND (source_id = ?1 OR target_id = ?1) ORDER BY id";

constexpr std::string_view kConfidenceMessage = "confidence must be between 0.0 and 1.0";

// ---- Helpers ----

SqlValue optional_value(const std::optional<std::string>& v) { return store::optional_text(v); }

// Counts above the signed 64-bit range are cut to its largest value.
std::int64_t sql_count(std::uint64_t n) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(n > kMax ? kMax : n);
}

std::expected<std::int64_t, StoreError> count_of(Db& db, std::string_view sql, std::span<const SqlValue> values) {
  auto row = query_row(db, sql, values, [](const Row& r) { return r.integer(0); });
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(store::no_row_error(sql));
  return **row;
}

std::expected<RelationListItem, StoreError> list_item_from_row(const Row& r) {
  RelationListItem v;
  VELTO_TRY(v.id, r.integer(0));
  VELTO_TRY(v.sync_id, r.text(1));
  VELTO_TRY(v.relation, r.text(2));
  VELTO_TRY(v.judgment_status, r.text(3));
  VELTO_TRY(v.source_id, r.text(4));
  VELTO_TRY(v.source_title, r.text(5));
  VELTO_TRY(v.target_id, r.text(6));
  VELTO_TRY(v.target_title, r.text(7));
  VELTO_TRY(v.created_at, r.text(8));
  VELTO_TRY(v.updated_at, r.text(9));
  return v;
}

// One side of a judgeable pair from its four columns; a NULL row id means the memory is soft-deleted.
std::expected<std::optional<PairMemory>, StoreError> pair_side(const Row& r, int first) {
  std::optional<std::int64_t> id;
  VELTO_TRY(id, r.optional_integer(first));
  if (!id) return std::optional<PairMemory>();
  PairMemory m;
  m.id = *id;
  VELTO_TRY(m.type, r.text(first + 1));
  VELTO_TRY(m.title, r.text(first + 2));
  VELTO_TRY(m.topic_key, r.optional_text(first + 3));
  return std::optional<PairMemory>(std::move(m));
}

std::expected<JudgeablePair, StoreError> judgeable_pair_from_row(const Row& r) {
  JudgeablePair p;
  VELTO_TRY(p.sync_id, r.text(0));
  VELTO_TRY(p.created_at, r.text(1));
  VELTO_TRY(p.source, pair_side(r, 2));
  VELTO_TRY(p.target, pair_side(r, 6));
  return p;
}

// The three filter values every shared-filter statement binds first. Texts stay alive in the struct.
struct FilterValues {
  std::string project;
  std::string status;
  std::optional<std::string> since;

  explicit FilterValues(const RelationFilter& f)
      : project(f.project ? f.project->str() : std::string()), status(f.status.value_or("")), since(f.since) {}
  FilterValues(const rules::ProjectName& project_name, std::string_view status_text)
      : project(project_name.str()), status(status_text) {}

  std::vector<SqlValue> values() const { return {SqlValue(project), SqlValue(status), optional_value(since)}; }
};

std::expected<void, StoreError> check_confidence(std::optional<double> confidence) {
  // Written as a negated range test so that NaN fails too.
  if (confidence && !(*confidence >= 0.0 && *confidence <= 1.0)) {
    return std::unexpected(store::invalid_parameter(std::string(kConfidenceMessage)));
  }
  return {};
}

StoreError self_pair_error(std::string_view sync_id) {
  return store::invalid_parameter("a relation joins two different memories, and source_id and target_id are both " +
                                  std::string(sync_id));
}

std::expected<void, StoreError> check_relation_word(std::string_view word) {
  if (!rules::parse_relation_kind(word)) return std::unexpected(StoreError::invalid_relation_verb(std::string(word)));
  return {};
}

struct StoredText {
  std::optional<std::string> text;
  // The given text's length once redacted, before the cut; none when no text was given.
  std::optional<std::uint64_t> redacted_bytes;
};

// A reason or evidence as stored: redacted, cut to the store's limit, blank as NULL, and
// otherwise as the judge wrote it, its white space included.
StoredText stored_text(const std::optional<std::string>& text, std::uint64_t max_bytes) {
  if (!text) return {};
  rules::KeptText kept = rules::keep_text_untrimmed(*text, static_cast<std::size_t>(max_bytes));
  if (util::is_blank(kept.text)) return {std::nullopt, kept.redacted_bytes};
  return {std::move(kept.text), kept.redacted_bytes};
}

}  // namespace

// ---- Rows and listings ----

std::expected<std::optional<Relation>, StoreError> find_relation_by_sync_id(Db& db, std::string_view sync_id) {
  return query_row(db, kRelationBySyncIdSql, {sync_id}, store::relation_from_row);
}

std::expected<Relation, StoreError> read_relation_row(Db& db, std::string_view sync_id) {
  auto found = find_relation_by_sync_id(db, sync_id);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::unexpected(StoreError::relation_not_found(std::string(sync_id)));
  return std::move(**found);
}

std::expected<std::vector<RelationListItem>, StoreError> list_relations(Db& db, const RelationFilter& filter) {
  FilterValues f(filter);
  std::vector<SqlValue> values = f.values();
  values.emplace_back(sql_count(filter.limit.value_or(std::numeric_limits<std::uint64_t>::max())));
  values.emplace_back(sql_count(filter.offset));
  auto stmt = store::prepare_bound(db, kListSql, values);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  return store::read_rows(std::move(*stmt), list_item_from_row);
}

std::expected<std::int64_t, StoreError> count_relations(Db& db, const RelationFilter& filter) {
  FilterValues f(filter);
  return count_of(db, kCountSql, f.values());
}

std::expected<RelationListItem, StoreError> read_relation_detail(Db& db, std::int64_t id) {
  auto row = query_row(db, kDetailSql, {id}, list_item_from_row);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(StoreError::relation_not_found(std::to_string(id)));
  return std::move(**row);
}

std::expected<RelationStats, StoreError> relation_stats(Db& db, const std::optional<rules::ProjectName>& project) {
  RelationStats stats;
  if (project) stats.project = project->str();
  auto stmt = store::prepare_bound(db, kStatsSql, {stats.project});
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  struct Group {
    std::string relation, status;
    std::int64_t count = 0;
  };
  auto groups = store::read_rows(std::move(*stmt), [](const Row& r) -> std::expected<Group, StoreError> {
    Group g;
    VELTO_TRY(g.relation, r.text(0));
    VELTO_TRY(g.status, r.text(1));
    VELTO_TRY(g.count, r.integer(2));
    return g;
  });
  if (!groups) return std::unexpected(std::move(groups.error()));
  for (const Group& g : *groups) {
    stats.by_relation[g.relation] += g.count;
    stats.by_judgment_status[g.status] += g.count;
  }
  sync::DeferredCounts parked;
  VELTO_TRY(parked, sync::count_deferred_mutations(db));
  stats.deferred = parked.deferred;
  stats.dead = parked.dead;
  return stats;
}

std::expected<std::vector<JudgeablePair>, StoreError> list_judgeable_pairs(Db& db, const rules::ProjectName& project,
                                                                           std::uint64_t limit) {
  FilterValues f(project, kStatusPending);
  std::vector<SqlValue> values = f.values();
  values.emplace_back(sql_count(limit));
  auto stmt = store::prepare_bound(db, kJudgeableSql, values);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  return store::read_rows(std::move(*stmt), judgeable_pair_from_row);
}

std::expected<std::int64_t, StoreError> count_judgeable_pairs(Db& db, const rules::ProjectName& project) {
  FilterValues f(project, kStatusPending);
  return count_of(db, kJudgeableCountSql, f.values());
}

namespace {

// A value as SQLite keeps it, for the kinds a sync id, a project or a time holds here (their
// columns turn numbers into text).
struct Stored {
  store::ColumnType type = store::ColumnType::Null;
  std::string bytes;

  bool operator==(const Stored&) const = default;
};

std::optional<Stored> stored_at(const store::Stmt& stmt, int column) {
  const store::ColumnType type = stmt.column_type(column);
  if (type == store::ColumnType::Null) return Stored{};
  if (type != store::ColumnType::Text && type != store::ColumnType::Blob) return std::nullopt;
  return Stored{type, std::string(stmt.column_bytes(column))};
}

std::expected<void, StoreError> bind_stored(store::Stmt& stmt, int index, store::ColumnType type,
                                            std::string_view bytes) {
  std::expected<void, store::SqliteError> bound;
  if (type == store::ColumnType::Text) {
    bound = stmt.bind(index, bytes);
  } else if (type == store::ColumnType::Blob) {
    bound = stmt.bind_blob(index, bytes);
  } else {
    bound = stmt.bind_null(index);
  }
  if (!bound) return std::unexpected(StoreError::database(std::move(bound.error())));
  return {};
}

// A sync id as a key: its kind first, so that a text and a blob of the same bytes stay apart, as
// SQL's comparison keeps them.
void name_key(std::string& key, store::ColumnType type, std::string_view bytes) {
  key.assign(1, type == store::ColumnType::Text ? 't' : 'b');
  key.append(bytes);
}
store::ColumnType key_type(const std::string& key) {
  return key[0] == 't' ? store::ColumnType::Text : store::ColumnType::Blob;
}
std::string_view key_bytes(const std::string& key) { return std::string_view(key).substr(1); }

// What the judgeable filter needs of the memories with one sync id.
struct NamedMemory {
  std::int64_t rows = 0;
  std::int64_t live = 0;
  std::int64_t live_in_project = 0;
  std::int64_t projects = 0;  // different non-empty projects among its rows: 0, 1 or more (2)
  Stored project;             // one of them
};

struct PendingRelation {
  std::int64_t id = 0;
  // datetime(created_at) as the number YYYYMMDDHHMMSS, which orders as its text does; -1 for
  // NULL, which comes first; kOddTime for a text left to SQLite (`odd` holds it).
  std::int64_t when = -1;
  int odd = -1;
  int source = -1;  // in the memories named, or -1 for a NULL end
  int target = -1;
  std::int64_t rows = 0;  // the rows the shared filter's joins give it for the project
};
constexpr std::int64_t kOddTime = -2;

// The number of a "YYYY-MM-DD HH:MM:SS" text of a day every month has and a time of day: what
// datetime() makes of it is the text itself. Nothing for any other text.
std::optional<std::int64_t> plain_datetime(std::string_view t) {
  if (t.size() != 19 || t[4] != '-' || t[7] != '-' || t[10] != ' ' || t[13] != ':' || t[16] != ':') return std::nullopt;
  std::int64_t n = 0;
  for (std::size_t at = 0; at < t.size(); ++at) {
    if (at == 4 || at == 7 || at == 10 || at == 13 || at == 16) continue;
    if (t[at] < '0' || t[at] > '9') return std::nullopt;
    n = n * 10 + (t[at] - '0');
  }
  const std::int64_t month = n / 100000000 % 100, day = n / 1000000 % 100;
  const std::int64_t hour = n / 10000 % 100, minute = n / 100 % 100, second = n % 100;
  if (month < 1 || month > 12 || day < 1 || day > 28 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  return n;
}

// A listed relation's rows of the judgeable listing: one per live source row (or none) and live
// target row (or none), either of the project, in the order the join meets them; nothing when a
// column is not what the listing reads.
std::expected<std::optional<std::vector<JudgeablePair>>, StoreError> pair_rows(Db& db, const PendingRelation& r,
                                                                               const std::vector<std::string>& names,
                                                                               const std::string& project,
                                                                               std::uint64_t room) {
  using Rows = std::optional<std::vector<JudgeablePair>>;
  std::string sync_id, created_at;
  {
    auto stmt = store::prepare_bound(db, kPairRelationSql, {r.id});
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    auto stepped = stmt->step();
    if (!stepped) return std::unexpected(StoreError::database(std::move(stepped.error())));
    if (!*stepped || stmt->column_type(0) != store::ColumnType::Text ||
        stmt->column_type(1) != store::ColumnType::Text) {
      return Rows();
    }
    const Row row(*stmt);
    VELTO_TRY(sync_id, row.text(0));
    VELTO_TRY(created_at, row.text(1));
  }
  struct Side {
    std::optional<PairMemory> memory;
    bool in_project = false;
  };
  const auto sides = [&](int named) -> std::expected<std::vector<Side>, StoreError> {
    std::vector<Side> found;
    if (named >= 0) {
      const std::string& key = names[static_cast<std::size_t>(named)];
      auto stmt = store::prepare(db, kPairSideSql);
      if (!stmt) return std::unexpected(std::move(stmt.error()));
      VELTO_CHECK(bind_stored(*stmt, 1, key_type(key), key_bytes(key)));
      for (;;) {
        auto stepped = stmt->step();
        if (!stepped) return std::unexpected(StoreError::database(std::move(stepped.error())));
        if (!*stepped) break;
        const Row row(*stmt);
        PairMemory m;
        VELTO_TRY(m.id, row.integer(0));
        VELTO_TRY(m.type, row.text(1));
        VELTO_TRY(m.title, row.text(2));
        VELTO_TRY(m.topic_key, row.optional_text(3));
        const bool in_project =
            stmt->column_type(4) == store::ColumnType::Text && stmt->column_bytes(4) == std::string_view(project);
        found.push_back(Side{std::move(m), in_project});
      }
    }
    // The left join's row of NULLs.
    if (found.empty()) found.push_back(Side{});
    return found;
  };
  std::vector<Side> sources, targets;
  VELTO_TRY(sources, sides(r.source));
  VELTO_TRY(targets, sides(r.target));
  std::vector<JudgeablePair> out;
  for (const Side& s : sources) {
    for (const Side& t : targets) {
      if (out.size() >= room) break;
      if (!project.empty() && !s.in_project && !t.in_project) continue;
      out.push_back(JudgeablePair{sync_id, created_at, s.memory, t.memory});
    }
  }
  return Rows(std::move(out));
}

}  // namespace

std::expected<std::optional<PendingPairs>, StoreError> read_pending_pairs(Db& db, const rules::ProjectName& project,
                                                                          std::uint64_t limit) {
  using Outcome = std::optional<PendingPairs>;
  const std::string p = project.str();
  PendingPairs out;
  // Every pending relation, and each memory it names once.
  std::vector<PendingRelation> relations;
  std::vector<Stored> odd_times;
  std::vector<std::string> names;
  std::unordered_map<std::string, int> named;
  std::string key;
  const auto name_of = [&](const store::Stmt& stmt, int column) -> std::optional<int> {
    const store::ColumnType type = stmt.column_type(column);
    if (type == store::ColumnType::Null) return -1;
    if (type != store::ColumnType::Text && type != store::ColumnType::Blob) return std::nullopt;
    name_key(key, type, stmt.column_bytes(column));
    const auto [at, added] = named.try_emplace(key, static_cast<int>(names.size()));
    if (added) names.push_back(key);
    return at->second;
  };
  {
    auto stmt = store::prepare_bound(db, kPendingScanSql, {kStatusPending});
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    for (;;) {
      auto stepped = stmt->step();
      if (!stepped) return std::unexpected(StoreError::database(std::move(stepped.error())));
      if (!*stepped) break;
      PendingRelation r;
      r.id = stmt->column_int64(0);
      const auto source = name_of(*stmt, 2);
      const auto target = name_of(*stmt, 3);
      if (!source || !target) return Outcome();
      r.source = *source;
      r.target = *target;
      if (stmt->column_type(1) == store::ColumnType::Text) {
        if (const auto n = plain_datetime(stmt->column_bytes(1))) r.when = *n;
      }
      if (r.when < 0) {
        auto odd = stored_at(*stmt, 1);
        if (!odd) return Outcome();
        r.when = kOddTime;
        r.odd = static_cast<int>(odd_times.size());
        odd_times.push_back(std::move(*odd));
      }
      relations.push_back(r);
    }
  }
  // The memories in the order of their sync ids, so that the lookups walk the index in order.
  std::vector<int> by_name(names.size());
  for (std::size_t i = 0; i < by_name.size(); ++i) by_name[i] = static_cast<int>(i);
  std::sort(by_name.begin(), by_name.end(),
            [&names](int a, int b) { return names[static_cast<std::size_t>(a)] < names[static_cast<std::size_t>(b)]; });
  std::vector<NamedMemory> memories(names.size());
  {
    auto stmt = store::prepare(db, kPairMemorySql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    for (const int i : by_name) {
      const std::string& name = names[static_cast<std::size_t>(i)];
      stmt->reset();
      VELTO_CHECK(bind_stored(*stmt, 1, key_type(name), key_bytes(name)));
      if (auto bound = stmt->bind(2, std::string_view(p)); !bound)
        return std::unexpected(StoreError::database(std::move(bound.error())));
      auto stepped = stmt->step();
      if (!stepped) return std::unexpected(StoreError::database(std::move(stepped.error())));
      if (!*stepped) return std::unexpected(store::no_row_error(kPairMemorySql));
      NamedMemory& m = memories[static_cast<std::size_t>(i)];
      m.rows = stmt->column_int64(0);
      m.live = stmt->column_int64(1);
      m.live_in_project = stmt->column_int64(2);
      auto least = stored_at(*stmt, 3);
      auto greatest = stored_at(*stmt, 4);
      if (!least || !greatest) return Outcome();
      m.projects = least->type == store::ColumnType::Null ? 0 : *least == *greatest ? 1 : 2;
      m.project = std::move(*least);
    }
  }
  // Each relation's rows of the shared filter's joins: one per pair of a live source row (or none)
  // and a live target row (or none), kept when either is of the project.
  const NamedMemory none;
  std::vector<std::size_t> listed;
  for (std::size_t i = 0; i < relations.size(); ++i) {
    PendingRelation& r = relations[i];
    const NamedMemory& s = r.source >= 0 ? memories[static_cast<std::size_t>(r.source)] : none;
    const NamedMemory& t = r.target >= 0 ? memories[static_cast<std::size_t>(r.target)] : none;
    const std::int64_t ns = std::max<std::int64_t>(s.live, 1);
    const std::int64_t nt = std::max<std::int64_t>(t.live, 1);
    r.rows = p.empty() ? ns * nt : ns * nt - (ns - s.live_in_project) * (nt - t.live_in_project);
    out.pending += r.rows;
    // Judgeable: both ends have a row, and no two of their rows name two different projects.
    if (s.rows == 0 || t.rows == 0) continue;
    if (s.projects > 0 && t.projects > 0 && (s.projects > 1 || t.projects > 1 || !(s.project == t.project))) continue;
    out.judgeable += r.rows;
    if (r.rows > 0) listed.push_back(i);
  }
  if (limit == 0 || listed.empty()) return Outcome(std::move(out));

  // The oldest first: by datetime(created_at), NULL first, then by id. The texts datetime() would
  // change are given to it.
  std::vector<std::optional<std::string>> odd_when(odd_times.size());
  {
    auto stmt = store::prepare(db, kDatetimeSql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    for (const std::size_t i : listed) {
      const PendingRelation& r = relations[i];
      if (r.when != kOddTime) continue;
      const Stored& value = odd_times[static_cast<std::size_t>(r.odd)];
      stmt->reset();
      VELTO_CHECK(bind_stored(*stmt, 1, value.type, value.bytes));
      auto stepped = stmt->step();
      if (!stepped) return std::unexpected(StoreError::database(std::move(stepped.error())));
      if (!*stepped) return std::unexpected(store::no_row_error(kDatetimeSql));
      if (stmt->column_type(0) == store::ColumnType::Text) {
        odd_when[static_cast<std::size_t>(r.odd)] = std::string(stmt->column_bytes(0));
      }
    }
  }
  const auto when_text = [&](const PendingRelation& r) -> std::optional<std::string> {
    if (r.when == kOddTime) return odd_when[static_cast<std::size_t>(r.odd)];
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", r.when / 10000000000, r.when / 100000000 % 100,
                       r.when / 1000000 % 100, r.when / 10000 % 100, r.when / 100 % 100, r.when % 100);
  };
  const auto before = [&](std::size_t a, std::size_t b) {
    const PendingRelation& x = relations[a];
    const PendingRelation& y = relations[b];
    if (x.when != kOddTime && y.when != kOddTime) return x.when != y.when ? x.when < y.when : x.id < y.id;
    const auto wx = when_text(x), wy = when_text(y);
    if (wx.has_value() != wy.has_value()) return !wx.has_value();
    if (wx && *wx != *wy) return *wx < *wy;
    return x.id < y.id;
  };
  // Each listed relation gives at least one row.
  const auto first = static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(limit, listed.size()));
  std::partial_sort(listed.begin(), listed.begin() + first, listed.end(), before);
  listed.resize(static_cast<std::size_t>(first));
  for (const std::size_t i : listed) {
    if (out.oldest.size() >= limit) break;
    std::optional<std::vector<JudgeablePair>> rows;
    VELTO_TRY(rows, pair_rows(db, relations[i], names, p, limit - out.oldest.size()));
    if (!rows) return Outcome();
    for (JudgeablePair& pair : *rows) out.oldest.push_back(std::move(pair));
  }
  return Outcome(std::move(out));
}

std::expected<std::optional<PendingPairs>, StoreError> read_kept_pending_pairs(Db& db,
                                                                               const rules::ProjectName& project,
                                                                               std::uint64_t limit) {
  using Outcome = std::optional<PendingPairs>;
  bool kept = false;
  VELTO_TRY(kept, store::pending_counts::present(db));
  if (!kept) return Outcome();
  const std::string p = project.str();
  PendingPairs out;
  {
    std::optional<std::pair<std::int64_t, std::int64_t>> row;
    VELTO_TRY(row, query_row(db, store::pending_counts::kCountsOfProjectSql, {p},
                             [](const Row& r) -> std::expected<std::pair<std::int64_t, std::int64_t>, StoreError> {
                               std::pair<std::int64_t, std::int64_t> v;
                               VELTO_TRY(v.first, r.integer(0));
                               VELTO_TRY(v.second, r.integer(1));
                               return v;
                             }));
    if (row) std::tie(out.pending, out.judgeable) = *row;
  }
  if (limit == 0 || out.judgeable <= 0) return Outcome(std::move(out));

  // Each listed relation gives at least one row, so the first `limit` relations hold the rows.
  struct Listed {
    std::int64_t id = 0;
    std::optional<std::string> when;
  };
  const auto listed_from_row = [](const Row& r) -> std::expected<Listed, StoreError> {
    Listed l;
    VELTO_TRY(l.id, r.integer(0));
    VELTO_TRY(l.when, r.optional_text(1));
    return l;
  };
  std::vector<Listed> listed;
  {
    auto stmt =
        store::prepare_bound(db, store::pending_counts::kOldestOfProjectSql, {SqlValue(p), SqlValue(sql_count(limit))});
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    VELTO_TRY(listed, store::read_rows(std::move(*stmt), listed_from_row));
  }
  {
    auto stmt = store::prepare_bound(db, store::pending_counts::kVolatileOfProjectSql, {SqlValue(p)});
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    std::vector<Listed> now;
    VELTO_TRY(now, store::read_rows(std::move(*stmt), listed_from_row));
    listed.insert(listed.end(), now.begin(), now.end());
  }
  // As ORDER BY datetime(created_at), id orders them: NULL first.
  std::sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) {
    if (a.when != b.when) return !a.when || (b.when && *a.when < *b.when);
    return a.id < b.id;
  });
  if (listed.size() > limit) listed.resize(static_cast<std::size_t>(limit));
  ordered_json ids = ordered_json::array();
  for (const Listed& l : listed) ids.push_back(l.id);
  const std::string id_list = ids.dump();
  FilterValues f(project, kStatusPending);
  std::vector<SqlValue> values = f.values();
  values.emplace_back(sql_count(limit));
  values.emplace_back(id_list);
  auto stmt = store::prepare_bound(db, kJudgeableOfSql, values);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  VELTO_TRY(out.oldest, store::read_rows(std::move(*stmt), judgeable_pair_from_row));
  return Outcome(std::move(out));
}

std::expected<bool, StoreError> pair_already_judged(Db& db, std::string_view first_sync_id,
                                                    std::string_view second_sync_id) {
  const SqlValue values[] = {first_sync_id, second_sync_id};
  auto n = count_of(db, kPairJudgedSql, values);
  if (!n) return std::unexpected(std::move(n.error()));
  return *n != 0;
}

ordered_json relation_list_json(std::span<const RelationListItem> items) {
  ordered_json out = ordered_json::array();
  for (const RelationListItem& i : items) {
    ordered_json o = ordered_json::object();
    o["id"] = i.id;
    o["sync_id"] = util::json_string_value(i.sync_id);
    o["relation"] = util::json_string_value(i.relation);
    o["judgment_status"] = util::json_string_value(i.judgment_status);
    o["source_id"] = util::json_string_value(i.source_id);
    o["source_title"] = util::json_string_value(i.source_title);
    o["target_id"] = util::json_string_value(i.target_id);
    o["target_title"] = util::json_string_value(i.target_title);
    o["created_at"] = util::json_string_value(i.created_at);
    o["updated_at"] = util::json_string_value(i.updated_at);
    out.push_back(std::move(o));
  }
  return out;
}

// ---- Judgments ----

std::expected<std::optional<std::int64_t>, StoreError> observation_id_by_sync_id(Db& db, std::string_view sync_id) {
  return query_row(db, kMemoryIdSql, {sync_id}, [](const Row& r) { return r.integer(0); });
}

std::expected<std::string, StoreError> observation_project_by_sync_id(Db& db, std::string_view sync_id) {
  auto row = query_row(db, kMemoryProjectSql, {sync_id}, [](const Row& r) { return r.text(0); });
  if (!row) return std::unexpected(std::move(row.error()));
  return row->value_or(std::string());
}

std::expected<EndpointProjects, StoreError> check_relation_endpoints(Db& db, std::string_view source_id,
                                                                     std::string_view target_id) {
  // A memory without a sync id cannot be a relation end: the row would join every other such memory.
  if (source_id.empty()) return std::unexpected(store::invalid_parameter("source_id is required"));
  if (target_id.empty()) return std::unexpected(store::invalid_parameter("target_id is required"));
  // A memory superseding itself would vanish from search and recall.
  if (source_id == target_id) return std::unexpected(self_pair_error(source_id));
  const std::pair<std::string_view, std::string_view> ends[] = {{"source_id", source_id}, {"target_id", target_id}};
  for (const auto& [name, sync_id] : ends) {
    const SqlValue values[] = {sync_id};
    std::int64_t exists = 0;
    VELTO_TRY(exists, count_of(db, kMemoryExistsSql, values));
    if (exists == 0) {
      return std::unexpected(store::invalid_parameter(std::string(name) + " " + std::string(sync_id) +
                                                      " is not a memory this store holds"));
    }
  }
  EndpointProjects projects;
  VELTO_TRY(projects.source, observation_project_by_sync_id(db, source_id));
  VELTO_TRY(projects.target, observation_project_by_sync_id(db, target_id));
  if (!projects.source.empty() && !projects.target.empty() && projects.source != projects.target) {
    return std::unexpected(StoreError::cross_project_relation(projects.source, projects.target));
  }
  return projects;
}

std::expected<Orientation, StoreError> check_supersedes_verdict(Db& db, const Relation& relation,
                                                                std::optional<std::int64_t> superseding_id) {
  std::optional<std::int64_t> a, b;
  VELTO_TRY(a, observation_id_by_sync_id(db, relation.source_id));
  VELTO_TRY(b, observation_id_by_sync_id(db, relation.target_id));
  if (!a || !b) {
    // The endpoint check ran first, so this only happens when a row vanished in between.
    const bool source_missing = !a;
    return std::unexpected(store::invalid_parameter(std::string(source_missing ? "source_id " : "target_id ") +
                                                    (source_missing ? relation.source_id : relation.target_id) +
                                                    " is not a memory this store holds"));
  }
  const std::string as = std::to_string(*a), bs = std::to_string(*b);
  if (!superseding_id) {
    return std::unexpected(store::invalid_parameter(
        "a supersedes verdict must say which memory supersedes: send superseding_id=" + as + " if memory " + as +
        " supersedes memory " + bs + ", or superseding_id=" + bs + " if memory " + bs + " supersedes memory " + as));
  }
  if (*superseding_id == *a) return Orientation{relation.source_id, relation.target_id};
  if (*superseding_id == *b) return Orientation{relation.target_id, relation.source_id};
  return std::unexpected(store::invalid_parameter(
      "superseding_id " + std::to_string(*superseding_id) + " is neither memory of this pair; send superseding_id=" +
      as + " or superseding_id=" + bs + ", the id of the memory that supersedes the other"));
}

std::expected<RecordedJudgment, StoreError> record_judgment(store::Store& store, const JudgmentInput& input) {
  VELTO_CHECK(check_relation_word(input.relation));
  VELTO_CHECK(check_confidence(input.confidence));
  const std::uint64_t max_bytes = store.options().max_text_bytes;
  const StoredText kept_reason = stored_text(input.reason, max_bytes);
  const StoredText kept_evidence = stored_text(input.evidence, max_bytes);
  const std::optional<std::string>& reason = kept_reason.text;
  const std::optional<std::string>& evidence = kept_evidence.text;

  auto tx = store::begin_write(store);
  if (!tx) return std::unexpected(std::move(tx.error()));
  Db& db = tx->db();

  std::optional<Relation> found;
  VELTO_TRY(found, find_relation_by_sync_id(db, input.judgment_id));
  if (!found) return std::unexpected(StoreError::relation_not_found(input.judgment_id));
  EndpointProjects projects;
  VELTO_TRY(projects, check_relation_endpoints(db, found->source_id, found->target_id));
  Orientation ends{found->source_id, found->target_id};
  if (input.relation == kRelationSupersedes)
    VELTO_TRY(ends, check_supersedes_verdict(db, *found, input.superseding_id));

  // Every column but the creation time is the verdict's, the time of the write included.
  VELTO_CHECK(overwrite_relation_row(db, input.judgment_id,
                                     RelationRow{.source_id = ends.source_id,
                                                 .target_id = ends.target_id,
                                                 .relation = input.relation,
                                                 .reason = util::view_of(reason),
                                                 .evidence = util::view_of(evidence),
                                                 .confidence = input.confidence,
                                                 .judgment_status = kStatusJudged,
                                                 .marked_by_actor = input.marked_by_actor,
                                                 .marked_by_kind = input.marked_by_kind,
                                                 .marked_by_model = util::view_of(input.marked_by_model),
                                                 .session_id = util::view_of(input.session_id)}));

  Relation stored;
  VELTO_TRY(stored, relation_by_sync_id(db, input.judgment_id));
  // A swap moved the source to the other memory, so its project follows it.
  if (stored.source_id != found->source_id) std::swap(projects.source, projects.target);
  VELTO_CHECK(sync::enqueue_relation_upsert(db, stored, projects.source, projects.target));
  VELTO_CHECK(store::commit_transaction(std::move(*tx)));
  return RecordedJudgment{std::move(stored), kept_reason.redacted_bytes, kept_evidence.redacted_bytes};
}

std::expected<std::string, StoreError> record_semantic_verdict(store::Store& store, const SemanticVerdictInput& input) {
  if (util::is_blank(input.source_id)) return std::unexpected(store::invalid_parameter("source_id is required"));
  if (util::is_blank(input.target_id)) return std::unexpected(store::invalid_parameter("target_id is required"));
  // Refused before the not_conflict shortcut too, so a self pair is never answered as success.
  if (input.source_id == input.target_id) return std::unexpected(self_pair_error(input.source_id));
  VELTO_CHECK(check_relation_word(input.relation));
  VELTO_CHECK(check_confidence(input.confidence));
  const std::optional<std::string> reason = stored_text(input.reason, store.options().max_text_bytes).text;

  auto tx = store::begin_write(store);
  if (!tx) return std::unexpected(std::move(tx.error()));
  if (input.relation == kRelationNotConflict) {
    // "No conflict" settles a relation the pair already has (a pending candidate would stay open
    // for ever, an earlier conflicts_with would keep its caveat); without one nothing is written.
    std::optional<std::optional<std::string>> pair_row;
    VELTO_TRY(pair_row, query_row(tx->db(), kPairRowSql, {input.source_id, input.target_id},
                                  [](const Row& r) { return r.optional_text(0); }));
    if (!pair_row || !*pair_row) return std::string();
  }
  Relation stored;
  VELTO_TRY(stored, upsert_judged_relation(tx->db(), input.source_id, input.target_id, input.relation, input.confidence,
                                           reason, util::unless_blank(input.model)));
  VELTO_CHECK(store::commit_transaction(std::move(*tx)));
  return stored.sync_id;
}

std::expected<Relation, StoreError> upsert_judged_relation(Db& db, std::string_view source_id,
                                                           std::string_view target_id, std::string_view relation,
                                                           std::optional<double> confidence,
                                                           const std::optional<std::string>& reason,
                                                           const std::optional<std::string>& model) {
  // Consolidation calls in here directly, so the word and the confidence are checked here too.
  VELTO_CHECK(check_relation_word(relation));
  VELTO_CHECK(check_confidence(confidence));
  EndpointProjects projects;
  VELTO_TRY(projects, check_relation_endpoints(db, source_id, target_id));

  std::optional<std::optional<std::string>> pair_row;
  VELTO_TRY(pair_row,
            query_row(db, kPairRowSql, {source_id, target_id}, [](const Row& r) { return r.optional_text(0); }));
  std::string sync_id;
  if (pair_row && *pair_row) sync_id = **pair_row;
  if (sync_id.empty()) sync_id = rules::new_random_id(kRelationIdPrefix);

  std::optional<Relation> existing;
  VELTO_TRY(existing, find_relation_by_sync_id(db, sync_id));
  // The verdict's columns; a held row keeps its evidence and session, and its orientation unless
  // the verdict is a supersedes.
  RelationRow row{.sync_id = sync_id,
                  .source_id = source_id,
                  .target_id = target_id,
                  .relation = relation,
                  .reason = util::view_of(reason),
                  .confidence = confidence,
                  .judgment_status = kStatusJudged,
                  .marked_by_actor = kProgramActor,
                  .marked_by_kind = kProgramKind,
                  .marked_by_model = util::view_of(model)};
  if (!existing) {
    VELTO_CHECK(insert_relation_row(db, row));
  } else {
    if (relation != kRelationSupersedes) {
      row.source_id = existing->source_id;
      row.target_id = existing->target_id;
    }
    row.evidence = util::view_of(existing->evidence);
    row.session_id = util::view_of(existing->session_id);
    VELTO_CHECK(overwrite_relation_row(db, sync_id, row));
  }

  Relation stored;
  VELTO_TRY(stored, relation_by_sync_id(db, sync_id));
  // A row kept in the other direction journals its own source's project first.
  if (stored.source_id != source_id) std::swap(projects.source, projects.target);
  VELTO_CHECK(sync::enqueue_relation_upsert(db, stored, projects.source, projects.target));
  return stored;
}

// ---- Upkeep ----

std::expected<SettledPending, StoreError> settle_pending_of_replaced(Db& db, std::span<const std::string> replaced,
                                                                     std::string_view replacement) {
  struct Pending {
    std::int64_t id;
    std::string source_id, target_id;
  };
  const auto is_replaced = [&](std::string_view sync_id) {
    return std::find(replaced.begin(), replaced.end(), sync_id) != replaced.end();
  };
  std::string replacement_project;
  VELTO_TRY(replacement_project, observation_project_by_sync_id(db, replacement));
  SettledPending settled;
  for (const std::string& gone : replaced) {
    if (gone.empty()) continue;
    auto stmt = store::prepare_bound(db, kPendingNamingSql, {gone});
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    std::vector<Pending> rows;
    VELTO_TRY(rows, store::read_rows(std::move(*stmt), [](const Row& r) -> std::expected<Pending, StoreError> {
                Pending p;
                VELTO_TRY(p.id, r.integer(0));
                VELTO_TRY(p.source_id, r.text(1));
                VELTO_TRY(p.target_id, r.text(2));
                return p;
              }));
    for (const Pending& p : rows) {
      // Each row is settled once: a carried one no longer names `gone`, an orphaned one is no
      // longer pending, so a later replaced memory does not find it again.
      const std::string& other = p.source_id == gone ? p.target_id : p.source_id;
      bool carry = !other.empty() && other != replacement && !is_replaced(other);
      if (carry) {
        const SqlValue ends[] = {other};
        std::int64_t exists = 0;
        VELTO_TRY(exists, count_of(db, kMemoryExistsSql, ends));
        carry = exists != 0;
      }
      if (carry) {
        std::string other_project;
        VELTO_TRY(other_project, observation_project_by_sync_id(db, other));
        carry = replacement_project.empty() || other_project.empty() || replacement_project == other_project;
      }
      if (carry) {
        // Two sources waiting on the same memory become one question about the replacement.
        std::optional<std::string> joined;
        VELTO_TRY(joined, query_row(db, kPairRowSql, {replacement, other}, [](const Row& r) { return r.text(0); }));
        carry = !joined;
      }
      if (carry) {
        VELTO_CHECK(carry_relation_row(db, p.id, gone, replacement));
        ++settled.carried;
      } else {
        VELTO_CHECK(orphan_relation_row(db, p.id));
        ++settled.dropped;
      }
    }
  }
  return settled;
}

}  // namespace velto::relations
