/*
 * Writes the stored sessions, observations, prompts, relations and observation versions as one
 * JSON document, and reads such a document back. On the way out, visit_export runs the queries
 * inside one read transaction and feeds a visitor: DocumentWriter prints records to a sink in
 * chunks, while Collector gathers them into an ExportData. On the way in, read_document drives the
 * parsing, and the caller supplies what happens to each list. read_export_data keeps all records
 * in memory, whereas ExportReader checks them once, remembers where each list starts and reads the
 * records again when they are visited.
 */
#include "transfer/export_file.hpp"

#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "memory/review.hpp"
#include "memory/save.hpp"
#include "rules/normalize.hpp"
#include "store/rows.hpp"
#include "store/store.hpp"
#include "util/json_reader.hpp"

namespace velto::transfer {

using nlohmann::ordered_json;
using store::StoreError;

namespace {

// A read transaction: one snapshot for every query of the export, rolled back unless committed.
class ReadSnapshot {
 public:
  explicit ReadSnapshot(store::Db& db) : db_(db) {}
  ReadSnapshot(const ReadSnapshot&) = delete;
  ReadSnapshot& operator=(const ReadSnapshot&) = delete;
  ~ReadSnapshot() {
    // A successful commit leaves no transaction open, so this acts when visit_export returns early
    // with an error.
    if (db_.in_transaction()) (void)db_.exec("ROLLBACK");
  }
  std::expected<void, StoreError> begin() {
    // A deferred transaction takes its snapshot at the first read rather than here, so the export
    // shows the database as the sessions query finds it.
    if (auto r = db_.exec("BEGIN DEFERRED"); !r) return std::unexpected(StoreError::database(std::move(r.error())));
    return {};
  }
  std::expected<void, StoreError> commit() {
    if (auto r = db_.exec("COMMIT"); !r) return std::unexpected(StoreError::database(std::move(r.error())));
    return {};
  }

 private:
  store::Db& db_;
};

// A row's own project decides; only a row without one, NULL or empty, takes its session's. For
// "api", an observation with no project in an "api" session is selected, while one marked "web" in
// that same session is not. The parameter is numbered, so a single bound value serves every place
// the filter is pasted into a statement.
constexpr std::string_view kProjectFilter =
    "(ifnull(project, '') = ?1 OR (ifnull(project, '') = '' AND session_id IN (SELECT id FROM sessions WHERE "
    "project = ?1)))";

// Text of a subquery, not a result: it is placed inside the relation and version queries so that
// they follow the same choice of observations as the observations list.
std::string selected_memories(bool filtered) {
  return "SELECT sync_id FROM observations WHERE " + std::string(filtered ? kProjectFilter : "1 = 1");
}

// The row of each query as its record, handed to `each` as it is read.
template <class Map, class Each>
std::expected<std::uint64_t, StoreError> for_each_row(store::Db& db, const std::string& sql, bool filtered,
                                                      std::string_view project, Map&& map, Each&& each) {
  std::vector<store::SqlValue> values;
  // The unfiltered statements contain no ?1, so a value is bound only when there is a filter.
  if (filtered) values.emplace_back(project);
  auto stmt = store::prepare_bound(db, sql, values);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  std::uint64_t n = 0;
  for (;; ++n) {
    auto stepped = stmt->step();
    if (!stepped) return std::unexpected(StoreError::database(std::move(stepped.error())));
    // n goes up only after `each` has accepted a record, so here it is the number handed over, 0
    // when the query found nothing.
    if (!*stepped) return n;
    auto record = map(store::Row(*stmt));
    if (!record) return std::unexpected(std::move(record.error()));
    if (auto r = each(std::move(*record)); !r) return std::unexpected(std::move(r.error()));
  }
}

// The shared row reader supplies the revision, the texts and the time; the id of the observation
// the version belongs to is read separately and joined to them here.
std::expected<ExportObservationVersion, StoreError> version_from_row(const store::Row& row) {
  ExportObservationVersion v;
  auto sync_id = row.text("observation_sync_id");
  if (!sync_id) return std::unexpected(std::move(sync_id.error()));
  auto rest = store::observation_version_from_row(row);
  if (!rest) return std::unexpected(std::move(rest.error()));
  v.observation_sync_id = std::move(*sync_id);
  v.revision = rest->revision;
  v.title = std::move(rest->title);
  v.content = std::move(rest->content);
  v.replaced_at = std::move(rest->replaced_at);
  return v;
}

// The keys of the document, in the order it is written.
constexpr std::string_view kVersionKey = "version";
constexpr std::string_view kExportedAtKey = "exported_at";
// The positions must match the values of ExportReader::List: the writer indexes this array by
// list, and list_at turns a position back into a list with a cast.
constexpr std::string_view kListKeys[ExportReader::kLists] = {"sessions",  "observations",         "prompts",
                                                              "relations", "observation_versions", "prompt_tombstones"};

// What the export reads, in document order: the header once, then for each list its records
// between `list` and `end_list`. The rows are visited as they are read, so a visitor that writes
// them out holds one at a time.
template <class Visitor>
std::expected<void, StoreError> visit_export(store::Store& store, std::optional<std::string_view> canonical_project,
                                             Visitor& visitor) {
  const bool filtered = canonical_project.has_value();
  const std::string_view p = canonical_project.value_or("");
  auto use = store.use();
  store::Db& db = use.db();
  // Declared after `use`, so it is destroyed first and a rollback still runs while the database is
  // held.
  ReadSnapshot snapshot(db);
  if (auto r = snapshot.begin(); !r) return std::unexpected(std::move(r.error()));

  if (auto r = visitor.header(kExportVersion, memory::store_time_now()); !r) return r;
  auto each = [&](auto&& record) { return visitor.item(std::move(record)); };
  // Brackets one query with list() and end_list(). If a row fails, end_list() is not called and
  // the error ends the whole export, so a visitor's count is set only for a list that was read to
  // its end.
  auto list = [&](ExportReader::List which, const std::string& sql, auto&& map) -> std::expected<void, StoreError> {
    visitor.list(which);
    auto n = for_each_row(db, sql, filtered, p, map, each);
    if (!n) return std::unexpected(std::move(n.error()));
    return visitor.end_list(which, *n);
  };

  const std::string filter = filtered ? std::string(kProjectFilter) : "1 = 1";
  std::string sessions_sql = "SELECT " + std::string(store::kSessionColumns) + " FROM sessions";
  // A session of another project comes along when a selected observation or prompt belongs to it.
  // An "api" observation recorded in a "web" session therefore brings that session into the "api"
  // export, and the record's session_id has its session in the same document.
  if (filtered)
    sessions_sql += " WHERE project = ?1 OR id IN (SELECT session_id FROM observations WHERE " + filter +
                    " UNION SELECT session_id FROM prompts WHERE " + filter + ")";
  // datetime() works in whole seconds, so sessions started within the same second are put in order
  // by id and the result stays repeatable.
  sessions_sql += " ORDER BY datetime(started_at), id";
  if (auto r = list(ExportReader::kSessions, sessions_sql, store::session_from_row); !r) return r;

  if (auto r = list(
          ExportReader::kObservations,
          "SELECT " + std::string(store::OBSERVATION_COLUMNS) + " FROM observations WHERE " + filter + " ORDER BY id",
          store::observation_from_row);
      !r)
    return r;

  if (auto r = list(ExportReader::kPrompts,
                    "SELECT " + std::string(store::PROMPT_COLUMNS) + " FROM prompts WHERE " + filter + " ORDER BY id",
                    store::prompt_from_row);
      !r)
    return r;

  const std::string memories = selected_memories(filtered);
  // Both ends must be among the selected observations. A relation from an "api" observation to a
  // "web" one is left out of the "api" export, where its target would be missing.
  if (auto r = list(ExportReader::kRelations,
                    "SELECT " + std::string(store::RELATION_COLUMNS) + " FROM memory_relations WHERE source_id IN (" +
                        memories + ") AND target_id IN (" + memories + ") ORDER BY id",
                    store::relation_from_row);
      !r)
    return r;

  // Versions of one observation stand together with the newest first, for example revisions 3, 2,
  // 1.
  if (auto r = list(ExportReader::kVersions,
                    "SELECT observation_sync_id, revision, title, content, replaced_at FROM "
                    "observation_versions WHERE observation_sync_id IN (" +
                        memories + ") ORDER BY observation_sync_id, revision DESC",
                    version_from_row);
      !r)
    return r;

  // The commit comes before finish(), so the closing brace reaches a sink only after every query
  // and the commit have succeeded.
  if (auto r = snapshot.commit(); !r) return std::unexpected(std::move(r.error()));
  return visitor.finish();
}

ordered_json text(std::string_view s) { return util::json_string_value(s); }

ordered_json record_json(const store::Session& s) { return store::session_json(s); }
ordered_json record_json(const store::Observation& o) { return store::observation_json(o); }
ordered_json record_json(const store::Relation& r) { return store::relation_json(r); }

ordered_json record_json(const store::Prompt& p) {
  ordered_json out = store::prompt_json(p);
  // A prompt without a project leaves the member out; the reader gives it back as "".
  if (p.project.empty()) out.erase("project");
  return out;
}

ordered_json record_json(const PromptTombstone& t) {
  ordered_json out = ordered_json::object();
  out["sync_id"] = text(t.sync_id);
  out["session_id"] = text(t.session_id);
  // A missing project leaves the member out, while one that is present but empty is still written.
  if (t.project) out["project"] = text(*t.project);
  out["deleted_at"] = text(t.deleted_at);
  return out;
}

ordered_json record_json(const ExportObservationVersion& v) {
  ordered_json out = ordered_json::object();
  out["observation_sync_id"] = text(v.observation_sync_id);
  out["revision"] = v.revision;
  out["title"] = text(v.title);
  out["content"] = text(v.content);
  out["replaced_at"] = text(v.replaced_at);
  return out;
}

// The document as a whole pretty-printed value lays it out (two spaces a level, a record per
// element of its list, "[]" for an empty list), written a piece at a time: each record is
// printed on its own and indented to its place, which gives the same bytes since a line break
// stands only between the tokens of a printed value, never inside a string.
class DocumentWriter {
 public:
  explicit DocumentWriter(const ExportSink& sink) : sink_(sink) {}

  // Ends without a comma because list() begins with one. Any number of lists can follow, even
  // none, and the punctuation stays right.
  std::expected<void, StoreError> header(std::string_view version, std::string_view exported_at) {
    buffer_ += "{\n  \"";
    buffer_ += kVersionKey;
    buffer_ += "\": " + util::json_text(text(version)) + ",\n  \"";
    buffer_ += kExportedAtKey;
    buffer_ += "\": " + util::json_text(text(exported_at));
    return {};
  }
  void list(ExportReader::List which) {
    buffer_ += ",\n  \"";
    buffer_ += kListKeys[which];
    buffer_ += "\": [";
    // Shared by item() and end_list(): it decides whether a record needs a comma before it and
    // whether the closing bracket goes on a line of its own.
    empty_ = true;
  }
  template <class T>
  std::expected<void, StoreError> item(const T& record) {
    buffer_ += empty_ ? "\n    " : ",\n    ";
    empty_ = false;
    const std::string printed = util::json_text(record_json(record), 2);
    std::size_t from = 0;
    // Adds four spaces after every line break of the printed record. Its opening brace already
    // stands at column 4, so members printed at 2 land at 6 and the closing brace, printed at 0,
    // lands at 4.
    for (std::size_t at = printed.find('\n'); at != std::string::npos; at = printed.find('\n', from)) {
      buffer_.append(printed, from, at + 1 - from).append("    ");
      from = at + 1;
    }
    buffer_.append(printed, from);
    // The size is checked after a whole record, so item() never hands on part of one. With 900 KiB
    // held, a record of 300 KiB goes out in a single piece of 1200 KiB. A sink's error returns
    // through here and stops the query loop.
    if (buffer_.size() >= kChunkBytes) return flush();
    return {};
  }
  std::expected<void, StoreError> end_list(ExportReader::List which, std::uint64_t count) {
    buffer_ += empty_ ? "]" : "\n  ]";
    counts_[which] = count;
    return {};
  }
  std::expected<void, StoreError> finish() {
    buffer_ += "\n}";
    return flush();
  }
  std::uint64_t count(ExportReader::List which) const { return counts_[which]; }

 private:
  // What is handed on at once: few calls of the sink, and little held.
  static constexpr std::size_t kChunkBytes = std::size_t{1} << 20;

  std::expected<void, StoreError> flush() {
    if (buffer_.empty()) return {};
    auto r = sink_(buffer_);
    // Cleared even when the sink refused the bytes, so they are not offered a second time.
    buffer_.clear();
    return r;
  }

  // Held by reference, so the sink has to outlive the writer.
  const ExportSink& sink_;
  std::string buffer_;
  bool empty_ = true;
  // A list that was not written keeps a count of 0.
  std::uint64_t counts_[ExportReader::kLists] = {};
};

// Gathers what the export reads into the document's lists.
class Collector {
 public:
  explicit Collector(ExportData& data) : data_(data) {}
  std::expected<void, StoreError> header(std::string_view version, std::string exported_at) {
    data_.version = std::string(version);
    data_.exported_at = std::move(exported_at);
    return {};
  }
  // List boundaries carry nothing for this visitor, since the type of each record already picks
  // the vector it goes to.
  void list(ExportReader::List) {}
  std::expected<void, StoreError> item(store::Session&& s) { return add(data_.sessions, std::move(s)); }
  std::expected<void, StoreError> item(store::Observation&& o) { return add(data_.observations, std::move(o)); }
  std::expected<void, StoreError> item(store::Prompt&& p) { return add(data_.prompts, std::move(p)); }
  std::expected<void, StoreError> item(store::Relation&& r) { return add(data_.relations, std::move(r)); }
  std::expected<void, StoreError> item(ExportObservationVersion&& v) {
    return add(data_.observation_versions, std::move(v));
  }
  std::expected<void, StoreError> end_list(ExportReader::List, std::uint64_t) { return {}; }
  std::expected<void, StoreError> finish() { return {}; }

 private:
  template <class T>
  static std::expected<void, StoreError> add(std::vector<T>& list, T&& item) {
    list.push_back(std::move(item));
    return {};
  }
  ExportData& data_;
};

// ---- Reading ----

using util::JsonCursor;
using util::JsonError;
using util::JsonField;

// A list member: null is the empty list; otherwise an array whose elements `read_one` reads,
// each handed to `each` (false ends the list there). An element that a lazy read left for later
// is read through a cursor of its own.
// With `checked`, an element the read checked as it went is only passed, or refused as the check
// found.
template <class ReadOne, class Each>
std::expected<void, JsonError> read_list(JsonCursor& in, std::string_view field, ReadOne&& read_one, Each&& each,
                                         bool checked = false) {
  // The null has to be consumed as well, or the cursor would still stand on it when the next
  // member is read.
  if (in.peek() == util::JsonKind::Null) {
    in.skip();
    return {};
  }
  if (auto e = in.enter_array("a sequence", field); !e) return e;
  while (in.next_element()) {
    // No value means the element was not checked earlier and is read below. A checked element
    // never reaches `each`, so `checked` suits callers that want the verdict and not the records.
    if (auto passed = checked ? in.pass_checked() : std::nullopt) {
      if (!*passed) return std::unexpected(std::move(passed->error()));
      continue;
    }
    auto lazy = in.expand();
    auto item = lazy ? read_one(*lazy) : read_one(in);
    if (!item) return std::unexpected(std::move(item.error()));
    // Stopping early counts as success and leaves the cursor inside the array, so a caller that
    // returns false must not go on reading with that cursor. walk() does this on a copy of its
    // own.
    if (!each(*item)) return {};
  }
  return {};
}

std::expected<PromptTombstone, JsonError> read_tombstone(JsonCursor& in) {
  PromptTombstone t;
  auto done =
      util::read_record(in, store::export_record_shape("struct PromptTombstone"),
                        {util::required(util::field("sync_id", t.sync_id)),
                         util::defaulted_in_array(util::field("session_id", t.session_id)),
                         util::field("project", t.project), util::required(util::field("deleted_at", t.deleted_at))});
  if (!done) return std::unexpected(std::move(done.error()));
  return t;
}

std::expected<ExportObservationVersion, JsonError> read_version(JsonCursor& in) {
  ExportObservationVersion v;
  auto done = util::read_record(
      in, store::export_record_shape("struct ExportObservationVersion"),
      {util::required(util::field("observation_sync_id", v.observation_sync_id)),
       util::required(util::field("revision", v.revision)), util::required(util::field("title", v.title)),
       util::required(util::field("content", v.content)), util::required(util::field("replaced_at", v.replaced_at))});
  if (!done) return std::unexpected(std::move(done.error()));
  return v;
}

// Calls `with` with the record reader of the list.
template <class F>
decltype(auto) with_reader(ExportReader::List which, F&& with) {
  // Each reader has its own type, so `with` is instantiated once per reader, and all the branches
  // must give the same return type. Callers whose branches could differ therefore spell out the
  // return type of their lambda.
  switch (which) {
    case ExportReader::kSessions:
      return with(store::read_session);
    case ExportReader::kObservations:
      return with(store::read_observation);
    case ExportReader::kPrompts:
      return with(store::read_prompt);
    case ExportReader::kRelations:
      return with(store::read_relation);
    case ExportReader::kVersions:
      return with(read_version);
    // Stands for the tombstones, and also gives every value of `which` a return.
    default:
      return with(read_tombstone);
  }
}

// The list a record at `path` is an element of, as the document's reader takes it: under a
// list's key of the object form, or at a list's place of the array form; none anywhere else.
std::optional<ExportReader::List> list_at(std::span<const util::JsonStep> path) {
  // A record lies exactly two steps down: the list, then an index in it. A key as second step
  // means that the list's place holds an object, which is not a record.
  if (path.size() != 2 || path[1].is_key) return std::nullopt;
  // The array form's places: the two texts, then the lists in the order of their keys.
  constexpr std::size_t kFirstList = 2;
  for (std::size_t i = 0; i < ExportReader::kLists; ++i) {
    // In the object form the key "observations" matches position 1. In the array form the same
    // list is found at index 3, which is 2 + 1.
    if (path[0].is_key ? path[0].key == kListKeys[i] : path[0].index == kFirstList + i)
      return static_cast<ExportReader::List>(i);
  }
  return std::nullopt;
}

// Reads each record with its list's reader as soon as the text has passed it, so that the
// reading of the whole document afterwards meets the record only as a token.
class RecordCheck final : public util::JsonLazyCheck {
 public:
  std::optional<JsonError> check(std::span<const util::JsonStep> path, JsonCursor& record) override {
    const auto list = list_at(path);
    if (!list) return std::nullopt;
    return with_reader(*list, [&](auto read_one) -> std::optional<JsonError> {
      // The record itself is thrown away and only the verdict is returned, where nullopt means no
      // objection. read_list meets that verdict later through pass_checked().
      auto item = read_one(record);
      if (!item) return std::move(item.error());
      return std::nullopt;
    });
  }
};

// Reads the document: its two texts, and each list through the reader `lists` gives for it.
// Read as a streaming reader does, so a record's own refusal (a repeated member above all) comes
// before malformed text further on, and an integer past 64 bits is a floating-point number to
// the integer members.
std::expected<void, StoreError> read_document(std::string_view text, util::JsonReadOptions options,
                                              std::string& version, std::string& exported_at,
                                              const std::function<util::JsonFieldReader(ExportReader::List)>& lists) {
  // These three settings hold for both kinds of reading, whatever the caller passed. Lazy depth,
  // progress and the check stay as the caller set them.
  options.max_depth = kExportMaxDepth;
  options.wide_integers_are_reals = true;
  options.streaming_errors = true;
  auto in = JsonCursor::parse(text, options);
  if (!in) return std::unexpected(StoreError::json(in.error().message()));
  // The lists follow the two texts in the order of kListKeys, the same places list_at counts on
  // for the array form. `lists` is called here once for each list, before any record is read, and
  // what it returns does the reading later.
  const JsonField fields[] = {
      util::required(util::field(kVersionKey, version)),
      util::required(util::field(kExportedAtKey, exported_at)),
      util::defaulted_in_array(util::field(kListKeys[ExportReader::kSessions], lists(ExportReader::kSessions))),
      util::defaulted_in_array(util::field(kListKeys[ExportReader::kObservations], lists(ExportReader::kObservations))),
      util::defaulted_in_array(util::field(kListKeys[ExportReader::kPrompts], lists(ExportReader::kPrompts))),
      util::defaulted_in_array(util::field(kListKeys[ExportReader::kRelations], lists(ExportReader::kRelations))),
      util::defaulted_in_array(util::field(kListKeys[ExportReader::kVersions], lists(ExportReader::kVersions))),
      util::defaulted_in_array(util::field(kListKeys[ExportReader::kTombstones], lists(ExportReader::kTombstones))),
  };
  auto done = util::read_record(*in, store::export_record_shape("struct ExportData"), fields);
  if (!done) return std::unexpected(StoreError::json(done.error().message()));
  if (auto rest = in->finish(); !rest) return std::unexpected(StoreError::json(rest.error().message()));
  return {};
}

template <class T>
std::vector<T>& list_of(ExportData& d) {
  // The vectors have different types, so the tests must be made at compile time: a plain if would
  // leave returns that do not fit the result type.
  if constexpr (std::is_same_v<T, store::Session>) return d.sessions;
  if constexpr (std::is_same_v<T, store::Observation>) return d.observations;
  if constexpr (std::is_same_v<T, store::Prompt>) return d.prompts;
  if constexpr (std::is_same_v<T, store::Relation>) return d.relations;
  if constexpr (std::is_same_v<T, ExportObservationVersion>) return d.observation_versions;
  if constexpr (std::is_same_v<T, PromptTombstone>) return d.prompt_tombstones;
}

// The record type a reader gives.
template <class ReadOne>
using RecordOf = typename std::invoke_result_t<ReadOne&, JsonCursor&>::value_type;

}  // namespace

std::expected<ExportData, StoreError> export_all_data(store::Store& store, std::optional<std::string_view> project) {
  if (project) return export_project_data(store, *project);
  return gather_export_data(store, std::nullopt);
}

std::expected<ExportData, StoreError> export_project_data(store::Store& store, std::string_view project) {
  auto canonical = export_selection(project);
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  // The view passed on points into `canonical`, which lives until the export has been gathered.
  return gather_export_data(store, *canonical);
}

// Takes the name as it is and does not normalize it, so a caller with a name from a user passes it
// through export_selection first.
std::expected<ExportData, StoreError> gather_export_data(store::Store& store,
                                                         std::optional<std::string_view> canonical_project) {
  ExportData data;
  Collector collector(data);
  if (auto r = visit_export(store, canonical_project, collector); !r) return std::unexpected(std::move(r.error()));
  return data;
}

// Keeps three cases apart: no project selects everything, a name that normalizes to nothing is an
// error, and any other name comes back in canonical form. Without the error, an empty name would
// reach the queries as a filter for rows that have no project.
std::expected<std::optional<std::string>, StoreError> export_selection(std::optional<std::string_view> project) {
  if (!project) return std::optional<std::string>();
  std::string canonical = rules::normalize_project_name(*project);
  if (canonical.empty()) return std::unexpected(store::invalid_parameter("project name cannot be empty"));
  return std::optional<std::string>(std::move(canonical));
}

std::expected<ExportCounts, StoreError> stream_export(store::Store& store, std::optional<std::string_view> project,
                                                      const ExportSink& sink) {
  auto canonical = export_selection(project);
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  DocumentWriter writer(sink);
  // A failure can come after the sink has already received chunks, so on an error the caller holds
  // an incomplete document and has to discard it.
  if (auto r = visit_export(store, *canonical, writer); !r) return std::unexpected(std::move(r.error()));
  ExportCounts counts;
  counts.sessions = writer.count(ExportReader::kSessions);
  counts.observations = writer.count(ExportReader::kObservations);
  counts.prompts = writer.count(ExportReader::kPrompts);
  counts.relations = writer.count(ExportReader::kRelations);
  counts.observation_versions = writer.count(ExportReader::kVersions);
  return counts;
}

std::string write_export_data(const ExportData& data) {
  std::string out;
  out.reserve(128);
  // This sink cannot fail, and the writer's errors come only from its sink, which is why the
  // results below are discarded.
  const ExportSink sink = [&](std::string_view bytes) -> std::expected<void, StoreError> {
    out.append(bytes);
    return {};
  };
  DocumentWriter writer(sink);
  (void)writer.header(data.version, data.exported_at);
  auto write_list = [&](ExportReader::List which, const auto& records) {
    writer.list(which);
    for (const auto& r : records) (void)writer.item(r);
    (void)writer.end_list(which, records.size());
  };
  write_list(ExportReader::kSessions, data.sessions);
  write_list(ExportReader::kObservations, data.observations);
  write_list(ExportReader::kPrompts, data.prompts);
  write_list(ExportReader::kRelations, data.relations);
  write_list(ExportReader::kVersions, data.observation_versions);
  // stream_export does not write this list at all, so omitting it when empty gives the same layout
  // from both functions.
  if (!data.prompt_tombstones.empty()) write_list(ExportReader::kTombstones, data.prompt_tombstones);
  (void)writer.finish();
  return out;
}

std::expected<ExportData, StoreError> read_export_data(std::string_view text) {
  ExportData d;
  auto lists = [&](ExportReader::List which) -> util::JsonFieldReader {
    return with_reader(which, [&](auto read_one) -> util::JsonFieldReader {
      return [&d, read_one](JsonCursor& in, std::string_view field) -> std::expected<void, JsonError> {
        auto& target = list_of<RecordOf<decltype(read_one)>>(d);
        // Starts from an empty vector, so a null member gives an empty list and the result holds
        // only what this reading found.
        target.clear();
        return read_list(in, field, read_one, [&](auto& item) {
          target.push_back(std::move(item));
          return true;
        });
      };
    });
  };
  if (auto r = read_document(text, {}, d.version, d.exported_at, lists); !r)
    return std::unexpected(std::move(r.error()));
  return d;
}

std::expected<ExportReader, StoreError> ExportReader::read(std::string_view text, util::JsonReadProgress* progress) {
  ExportReader reader;
  // Records are the elements of the lists, one level inside the document. Each is read once as
  // the text is tokenised, and then only passed while the document is read.
  constexpr std::size_t kRecordDepth = 3;
  RecordCheck check;
  auto lists = [&](List which) -> util::JsonFieldReader {
    return with_reader(which, [&reader, which](auto read_one) -> util::JsonFieldReader {
      return [&reader, which, read_one](JsonCursor& in, std::string_view field) -> std::expected<void, JsonError> {
        // The copy is taken before read_list moves the cursor, so it marks the start of the list,
        // where walk() begins later. The callback after it has nothing to do, because this pass
        // only establishes that each record can be read.
        reader.lists_[which] = in;
        return read_list(
            in, field, read_one, [](const auto&) { return true; }, true);
      };
    });
  };
  if (auto r = read_document(text, {.lazy_depth = kRecordDepth, .progress = progress, .lazy_check = &check},
                             reader.version_, reader.exported_at_, lists);
      !r)
    return std::unexpected(std::move(r.error()));
  return reader;
}

namespace {

// Walks one list again, handing each record to `visit`.
template <class T>
std::expected<void, StoreError> walk(const std::optional<JsonCursor>& start, ExportReader::List which,
                                     const ExportReader::Visit<T>& visit) {
  // The document had no such member, which counts as an empty list.
  if (!start) return {};
  // Reading moves the cursor, so a copy is used. The stored one keeps its place, and the same list
  // can be visited again, also from inside a visit.
  JsonCursor in = *start;
  // read_list can only return JSON errors, so a visitor's own error is kept here while false ends
  // the loop.
  std::optional<StoreError> failed;
  auto read = with_reader(which, [&](auto read_one) -> std::expected<void, JsonError> {
    // with_reader instantiates this lambda for all the readers although only the one for T is
    // wanted. The others must still compile, and `visit` does not accept their records.
    if constexpr (std::is_same_v<RecordOf<decltype(read_one)>, T>) {
      // `checked` stays false here, so each element is read into a full record and handed over
      // instead of being passed by.
      return read_list(in, kListKeys[which], read_one, [&](const T& record) {
        auto r = visit(record);
        if (!r) failed = std::move(r.error());
        return r.has_value();
      });
    } else {
      return {};
    }
  });
  // Looked at before `read`, because a list that the visitor ended reports success there.
  if (failed) return std::unexpected(std::move(*failed));
  if (!read) return std::unexpected(StoreError::json(read.error().message()));
  return {};
}

}  // namespace

// Records are built again on every call and live only while they are visited, so a visitor copies
// what it wants to keep. Its first error ends the walk and is returned unchanged.
std::expected<void, StoreError> ExportReader::sessions(const Visit<store::Session>& visit) const {
  return walk(lists_[kSessions], kSessions, visit);
}
std::expected<void, StoreError> ExportReader::observations(const Visit<store::Observation>& visit) const {
  return walk(lists_[kObservations], kObservations, visit);
}
std::expected<void, StoreError> ExportReader::prompts(const Visit<store::Prompt>& visit) const {
  return walk(lists_[kPrompts], kPrompts, visit);
}
std::expected<void, StoreError> ExportReader::relations(const Visit<store::Relation>& visit) const {
  return walk(lists_[kRelations], kRelations, visit);
}
std::expected<void, StoreError> ExportReader::observation_versions(const Visit<ExportObservationVersion>& visit) const {
  return walk(lists_[kVersions], kVersions, visit);
}
std::expected<void, StoreError> ExportReader::prompt_tombstones(const Visit<PromptTombstone>& visit) const {
  return walk(lists_[kTombstones], kTombstones, visit);
}

}  // namespace velto::transfer
