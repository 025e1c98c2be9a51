/*
 * Fetches sessions, prompts and observations by key and turns a missing row into the not-found
 * error of its kind. Each lookup has a form on a `Db`, which does the work, and one on a `Store`,
 * which takes a use of the store and passes its connection on. Lists of prompts are built from a
 * query for ids followed by one load per id, so a prompt is read the same way alone or in a list.
 */
#include "store/lookups.hpp"

#include <optional>
#include <string>
#include <utility>

#include "store/rows.hpp"

namespace velto::store {
namespace {

std::string select_by_id(std::string_view columns, std::string_view rest) {
  return std::string("SELECT ").append(columns).append(rest);
}

// These texts are joined once, when the program starts, and every later lookup reuses them.
const std::string kSessionById = select_by_id(kSessionColumns, " FROM sessions WHERE id = ?1");
const std::string kPromptById = select_by_id(PROMPT_COLUMNS, " FROM prompts WHERE id = ?1");
const std::string kObservationById = select_by_id(OBSERVATION_COLUMNS, " FROM observations WHERE id = ?1");
const std::string kLiveObservationById =
    select_by_id(OBSERVATION_COLUMNS, " FROM observations WHERE id = ?1 AND deleted_at IS NULL");

// Loads each id in turn; the first failure drops the prompts loaded so far.
std::expected<std::vector<Prompt>, StoreError> prompts_by_ids(Db& db, std::string_view id_sql, std::string_view key) {
  auto stmt = prepare_bound(db, id_sql, {key});
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  // The ids are read in full before the first load, so the number of prompts is known for the
  // reserve.
  auto ids = integer_rows(std::move(*stmt));
  if (!ids) return std::unexpected(std::move(ids.error()));
  std::vector<Prompt> prompts;
  prompts.reserve(ids->size());
  for (std::int64_t id : *ids) {
    auto prompt = load_prompt(db, id);
    // The list and the loads are separate statements. Outside a transaction, a prompt that another
    // connection deletes in between ends the whole call with its not-found error.
    if (!prompt) return std::unexpected(std::move(prompt.error()));
    prompts.push_back(std::move(*prompt));
  }
  return prompts;
}

}  // namespace

std::expected<Session, StoreError> get_session(Db& db, std::string_view session_id) {
  auto row = query_row(db, kSessionById, {session_id}, session_from_row);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(StoreError::session_not_found(std::string(session_id)));
  return std::move(**row);
}

std::expected<Prompt, StoreError> load_prompt(Db& db, std::int64_t id) {
  auto row = query_row(db, kPromptById, {id}, prompt_from_row);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(StoreError::prompt_not_found(id));
  return std::move(**row);
}

std::expected<std::vector<Prompt>, StoreError> prompts_of_project(Db& db, std::string_view project) {
  // A comparison with NULL is never true in SQL, so without ifnull no argument could match the
  // prompts that have no project.
  return prompts_by_ids(db, "SELECT id FROM prompts WHERE ifnull(project, '') = ?1 ORDER BY id", project);
}

std::expected<std::vector<Prompt>, StoreError> prompts_of_session(Db& db, std::string_view session_id) {
  // The session itself is not looked up: an id that no prompt carries gives an empty list, not an
  // error.
  return prompts_by_ids(db, "SELECT id FROM prompts WHERE session_id = ?1 ORDER BY id", session_id);
}

// Finds deleted observations too, since its query does not look at `deleted_at`;
// get_live_observation is the one that leaves them out.
std::expected<Observation, StoreError> load_observation(Db& db, std::int64_t id) {
  auto row = query_row(db, kObservationById, {id}, observation_from_row);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(StoreError::observation_not_found(id));
  return std::move(**row);
}

std::expected<Observation, StoreError> get_live_observation(Db& db, std::int64_t id) {
  auto row = query_row(db, kLiveObservationById, {id}, observation_from_row);
  if (!row) return std::unexpected(std::move(row.error()));
  // The live query finds nothing both for a deleted row and for an absent one, so a second query,
  // run only on this path, tells them apart.
  if (!*row) return std::unexpected(observation_missing_error(db, id));
  return std::move(**row);
}

StoreError observation_missing_error(Db& db, std::int64_t id) {
  auto row = query_row(db, "SELECT deleted_at FROM observations WHERE id = ?1", {id},
                       [](const Row& r) { return r.optional_text(0); });
  if (!row) return std::move(row.error());
  // The outer optional says whether there is a row, the inner one whether its `deleted_at` is set.
  // A row with a deletion time gives the deleted error carrying that time; no row, or one with
  // NULL there, gives not found.
  if (*row && **row) return StoreError::observation_deleted(id, std::move(***row));
  return StoreError::observation_not_found(id);
}

std::expected<Session, StoreError> get_session(Store& store, std::string_view session_id) {
  // `use` stays in scope until the inner call has returned, so the connection is held for the
  // whole lookup, as in the other `Store` forms below.
  auto use = store.use();
  return get_session(use.db(), session_id);
}

std::expected<Prompt, StoreError> load_prompt(Store& store, std::int64_t id) {
  auto use = store.use();
  return load_prompt(use.db(), id);
}

std::expected<std::vector<Prompt>, StoreError> prompts_of_project(Store& store, std::string_view project) {
  auto use = store.use();
  return prompts_of_project(use.db(), project);
}

std::expected<std::vector<Prompt>, StoreError> prompts_of_session(Store& store, std::string_view session_id) {
  auto use = store.use();
  return prompts_of_session(use.db(), session_id);
}

std::expected<Observation, StoreError> load_observation(Store& store, std::int64_t id) {
  auto use = store.use();
  return load_observation(use.db(), id);
}

std::expected<Observation, StoreError> get_live_observation(Store& store, std::int64_t id) {
  auto use = store.use();
  // Both the live query and the one that explains a miss run under this single use.
  return get_live_observation(use.db(), id);
}

StoreError observation_missing_error(Store& store, std::int64_t id) {
  auto use = store.use();
  return observation_missing_error(use.db(), id);
}

Rows<Observation> observation_rows(Stmt stmt) { return read_rows(std::move(stmt), observation_from_row); }

Rows<ObservationVersion> observation_version_rows(Stmt stmt) {
  return read_rows(std::move(stmt), observation_version_from_row);
}

}  // namespace velto::store
