#include "transfer/export_file.hpp"

#include <nlohmann/json.hpp>
#include <string>
#include <utility>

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
    if (db_.in_transaction()) (void)db_.exec("ROLLBACK");
  }
  std::expected<void, StoreError> begin() {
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

constexpr std::string_view kProjectFilter =
    "(ifnull(project, '') = ?1 OR (ifnull(project, '') = '' AND session_id IN (SELECT id FROM sessions WHERE "
    "project = ?1)))";

std::string selected_memories(bool filtered) {
  return "SELECT sync_id FROM observations WHERE " + std::string(filtered ? kProjectFilter : "1 = 1");
}

template <class F>
auto query_all(store::Db& db, const std::string& sql, bool filtered, std::string_view project, F&& map)
    -> decltype(store::read_rows(std::declval<store::Stmt>(), map)) {
  std::vector<store::SqlValue> values;
  if (filtered) values.emplace_back(project);
  auto stmt = store::prepare_bound(db, sql, values);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  return store::read_rows(std::move(*stmt), std::forward<F>(map));
}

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

ordered_json text(const std::string& s) { return util::json_string_value(s); }

ordered_json prompt_record_json(const store::Prompt& p) {
  ordered_json out = store::prompt_json(p);
  // A prompt without a project leaves the member out; the reader gives it back as "".
  if (p.project.empty()) out.erase("project");
  return out;
}

ordered_json tombstone_json(const PromptTombstone& t) {
  ordered_json out = ordered_json::object();
  out["sync_id"] = text(t.sync_id);
  out["session_id"] = text(t.session_id);
  if (t.project) out["project"] = text(*t.project);
  out["deleted_at"] = text(t.deleted_at);
  return out;
}

ordered_json version_json(const ExportObservationVersion& v) {
  ordered_json out = ordered_json::object();
  out["observation_sync_id"] = text(v.observation_sync_id);
  out["revision"] = v.revision;
  out["title"] = text(v.title);
  out["content"] = text(v.content);
  out["replaced_at"] = text(v.replaced_at);
  return out;
}

template <class T, class F>
ordered_json list_json(const std::vector<T>& items, F&& each) {
  ordered_json out = ordered_json::array();
  for (const auto& item : items) out.push_back(each(item));
  return out;
}

// ---- Reading ----

using util::JsonCursor;
using util::JsonError;
using util::JsonField;

// A list member: null is the empty list; otherwise an array read element by element.
template <class T, class ReadOne>
util::JsonFieldReader list_reader(std::vector<T>& target, ReadOne read_one) {
  return [&target, read_one](JsonCursor& in, std::string_view field) -> std::expected<void, JsonError> {
    if (in.peek() == util::JsonKind::Null) {
      in.skip();
      target.clear();
      return {};
    }
    if (auto e = in.enter_array("a sequence", field); !e) return e;
    while (in.next_element()) {
      auto item = read_one(in);
      if (!item) return std::unexpected(std::move(item.error()));
      target.push_back(std::move(*item));
    }
    return {};
  };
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

}  // namespace

std::expected<ExportData, StoreError> export_all_data(store::Store& store, std::optional<std::string_view> project) {
  if (project) return export_project_data(store, *project);
  return gather_export_data(store, std::nullopt);
}

std::expected<ExportData, StoreError> export_project_data(store::Store& store, std::string_view project) {
  std::string canonical = rules::normalize_project_name(project);
  if (canonical.empty()) return std::unexpected(store::invalid_parameter("project name cannot be empty"));
  return gather_export_data(store, canonical);
}

std::expected<ExportData, StoreError> gather_export_data(store::Store& store,
                                                         std::optional<std::string_view> canonical_project) {
  const bool filtered = canonical_project.has_value();
  const std::string_view p = canonical_project.value_or("");
  auto use = store.use();
  store::Db& db = use.db();
  ReadSnapshot snapshot(db);
  if (auto r = snapshot.begin(); !r) return std::unexpected(std::move(r.error()));

  ExportData data;
  data.version = std::string(kExportVersion);
  data.exported_at = memory::store_time_now();

  const std::string filter = filtered ? std::string(kProjectFilter) : "1 = 1";
  std::string sessions_sql = "SELECT " + std::string(store::kSessionColumns) + " FROM sessions";
  if (filtered)
    sessions_sql += " WHERE project = ?1 OR id IN (SELECT session_id FROM observations WHERE " + filter +
                    " UNION SELECT session_id FROM prompts WHERE " + filter + ")";
  sessions_sql += " ORDER BY datetime(started_at), id";
  auto sessions = query_all(db, sessions_sql, filtered, p, store::session_from_row);
  if (!sessions) return std::unexpected(std::move(sessions.error()));
  data.sessions = std::move(*sessions);

  auto observations = query_all(
      db, "SELECT " + std::string(store::OBSERVATION_COLUMNS) + " FROM observations WHERE " + filter + " ORDER BY id",
      filtered, p, store::observation_from_row);
  if (!observations) return std::unexpected(std::move(observations.error()));
  data.observations = std::move(*observations);

  auto prompts =
      query_all(db, "SELECT " + std::string(store::PROMPT_COLUMNS) + " FROM prompts WHERE " + filter + " ORDER BY id",
                filtered, p, store::prompt_from_row);
  if (!prompts) return std::unexpected(std::move(prompts.error()));
  data.prompts = std::move(*prompts);

  const std::string memories = selected_memories(filtered);
  auto relations =
      query_all(db,
                "SELECT " + std::string(store::RELATION_COLUMNS) + " FROM memory_relations WHERE source_id IN (" +
                    memories + ") AND target_id IN (" + memories + ") ORDER BY id",
                filtered, p, store::relation_from_row);
  if (!relations) return std::unexpected(std::move(relations.error()));
  data.relations = std::move(*relations);

  auto versions = query_all(db,
                            "SELECT observation_sync_id, revision, title, content, replaced_at FROM "
                            "observation_versions WHERE observation_sync_id IN (" +
                                memories + ") ORDER BY observation_sync_id, revision DESC",
                            filtered, p, version_from_row);
  if (!versions) return std::unexpected(std::move(versions.error()));
  data.observation_versions = std::move(*versions);

  if (auto r = snapshot.commit(); !r) return std::unexpected(std::move(r.error()));
  return data;
}

std::string write_export_data(const ExportData& data) {
  ordered_json doc = ordered_json::object();
  doc["version"] = text(data.version);
  doc["exported_at"] = text(data.exported_at);
  doc["sessions"] = list_json(data.sessions, store::session_json);
  doc["observations"] = list_json(data.observations, store::observation_json);
  doc["prompts"] = list_json(data.prompts, prompt_record_json);
  doc["relations"] = list_json(data.relations, store::relation_json);
  doc["observation_versions"] = list_json(data.observation_versions, version_json);
  if (!data.prompt_tombstones.empty()) doc["prompt_tombstones"] = list_json(data.prompt_tombstones, tombstone_json);
  return util::json_text(doc, 2);
}

std::expected<ExportData, StoreError> read_export_data(std::string_view text) {
  // Read as a streaming reader does, so a record's own refusal (a repeated member above all)
  // comes before malformed text further on, and an integer past 64 bits is a floating-point
  // number to the integer members.
  auto in = JsonCursor::parse(
      text, {.max_depth = kExportMaxDepth, .wide_integers_are_reals = true, .streaming_errors = true});
  if (!in) return std::unexpected(StoreError::json(in.error().message()));
  ExportData d;
  const JsonField fields[] = {
      util::required(util::field("version", d.version)),
      util::required(util::field("exported_at", d.exported_at)),
      util::defaulted_in_array(util::field("sessions", list_reader(d.sessions, store::read_session))),
      util::defaulted_in_array(util::field("observations", list_reader(d.observations, store::read_observation))),
      util::defaulted_in_array(util::field("prompts", list_reader(d.prompts, store::read_prompt))),
      util::defaulted_in_array(util::field("relations", list_reader(d.relations, store::read_relation))),
      util::defaulted_in_array(util::field("observation_versions", list_reader(d.observation_versions, read_version))),
      util::defaulted_in_array(util::field("prompt_tombstones", list_reader(d.prompt_tombstones, read_tombstone))),
  };
  auto done = util::read_record(*in, store::export_record_shape("struct ExportData"), fields);
  if (!done) return std::unexpected(StoreError::json(done.error().message()));
  if (auto rest = in->finish(); !rest) return std::unexpected(StoreError::json(rest.error().message()));
  return d;
}

}  // namespace velto::transfer
