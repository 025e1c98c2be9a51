/*
 * Turns changes to sessions, memories, their earlier versions and prompts into entries of the sync
 * journal. A change becomes a JSON payload, gets its project resolved, and is then handed to the
 * journal together with its entity, key and operation. Saving a memory can first queue its session
 * under the memory's project, and deleting a session reads the journal back to find the other
 * projects it was queued for. All of it runs on the caller's connection, and the first error is
 * returned at once, so the steps after it do not run.
 */
#include "sync/changes.hpp"

#include <nlohmann/json.hpp>

#include "rules/normalize.hpp"
#include "store/rows.hpp"
#include "sync/enrollment.hpp"
#include "sync/journal.hpp"
#include "sync/payloads.hpp"
#include "util/expected.hpp"
#include "util/json_reader.hpp"
#include "util/text.hpp"

namespace velto::sync {

using store::Db;
using store::Row;
using store::StoreError;

namespace {

// session_of_row reads these columns by position, so the order here and the indexes there must
// change together.
constexpr std::string_view kLoadSession =
    "SELECT id, project, directory, started_at, ended_at, summary FROM sessions WHERE id = ?1";
// Asks per project: a session already queued for one project still counts as not queued for
// another.
constexpr std::string_view kSessionUpsertJournaled =
    "SELECT EXISTS(SELECT 1 FROM sync_mutations WHERE entity = 'session' AND entity_key = ?1 AND project = ?2 "
    "AND op = 'upsert')";
constexpr std::string_view kSessionUpsertProjects =
    "SELECT DISTINCT project FROM sync_mutations WHERE entity = 'session' AND entity_key = ?1 AND op = 'upsert' "
    "AND project <> '' ORDER BY project";
// Each earlier text goes out with the revision count it was held at, as a local edit sends it.
constexpr std::string_view kVersionsOfMemory =
    "SELECT ifnull(held_revision, revision), title, content, replaced_at FROM observation_versions "
    "WHERE observation_sync_id = ?1 ORDER BY revision";

// Stored texts are read with U+FFFD for bytes that are not UTF-8: what the journal
// copies out of a row must never make the write that changed it fail.
std::expected<std::string, StoreError> stored_text(const Row& r, int column) {
  // A NULL column comes back as an empty string; stored_optional_text keeps the difference between
  // NULL and empty.
  auto v = r.lenient_text(column);
  if (!v) return std::unexpected(std::move(v.error()));
  return std::move(*v).value_or(std::string());
}

std::expected<std::optional<std::string>, StoreError> stored_optional_text(const Row& r, int column) {
  return r.lenient_text(column);
}

std::expected<store::Session, StoreError> session_of_row(const Row& r) {
  store::Session s;
  VELTO_TRY(s.id, stored_text(r, 0));
  VELTO_TRY(s.project, stored_text(r, 1));
  VELTO_TRY(s.directory, stored_text(r, 2));
  VELTO_TRY(s.started_at, stored_text(r, 3));
  VELTO_TRY(s.ended_at, stored_optional_text(r, 4));
  VELTO_TRY(s.summary, stored_optional_text(r, 5));
  return s;
}

// Column 0 is the held revision when the row has one, so it can differ from the revision the rows
// are ordered by: a row with revision 5 and held_revision 3 is read as 3, and one with
// held_revision NULL as 5.
std::expected<store::ObservationVersion, StoreError> version_of_row(const Row& r) {
  store::ObservationVersion v;
  VELTO_TRY(v.revision, r.integer(0));
  VELTO_TRY(v.title, stored_text(r, 1));
  VELTO_TRY(v.content, stored_text(r, 2));
  VELTO_TRY(v.replaced_at, stored_text(r, 3));
  return v;
}

// The common last step of every enqueue here. The project given is only a proposal:
// resolve_mutation_project sees it along with the payload, and the journal gets what that returns.
// When resolving fails, nothing is queued.
std::expected<void, StoreError> enqueue_text(Db& db, std::string_view entity, std::string_view entity_key,
                                             std::string_view op, const std::string& payload,
                                             std::string_view project) {
  auto resolved = resolve_mutation_project(db, project, payload);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  return enqueue_sync_mutation(db, entity, entity_key, op, payload, *resolved);
}

}  // namespace

std::expected<void, StoreError> enqueue_payload_mutation(Db& db, std::string_view entity, std::string_view entity_key,
                                                         std::string_view op, const nlohmann::ordered_json& payload,
                                                         std::string_view project) {
  // A delete without a key is skipped and reported as success. Upserts are not held to this: one
  // with an empty key goes on to the journal call.
  if (op == kOpDelete && entity_key.empty()) return {};
  return enqueue_text(db, entity, entity_key, op, util::json_text(payload), project);
}

std::expected<void, StoreError> enqueue_prompt_upsert(Db& db, std::string_view sync_id, const store::Prompt& prompt,
                                                      std::string_view project) {
  return enqueue_text(db, kEntityPrompt, sync_id, kOpUpsert, util::json_text(prompt_upsert_payload(prompt)), project);
}

std::expected<void, StoreError> enqueue_session_upsert(Db& db, std::string_view session_id,
                                                       const store::Session& session, std::string_view project) {
  return enqueue_text(db, kEntitySession, session_id, kOpUpsert, util::json_text(session_upsert_payload(session)),
                      project);
}

namespace {

// The rest of the once-only session journaling, for a canonical project already known
// to be enrolled.
std::expected<void, StoreError> session_upsert_once_enrolled(Db& db, std::string_view session_id,
                                                             const std::string& name) {
  // Needed although enqueue_session_upsert_once has tested it: enqueue_observation_upsert comes
  // here without that test, and success lets a memory with a blank session id still be journaled.
  if (util::is_blank(session_id)) return {};
  auto session = store::query_row(db, kLoadSession, {session_id}, session_of_row);
  if (!session) return std::unexpected(std::move(session.error()));
  // A session id that names no row is an error, and it also keeps enqueue_observation_upsert from
  // journaling the memory.
  if (!*session) return std::unexpected(StoreError::session_not_found(std::string(session_id)));
  // Only a project other than the session's own needs an entry from here. With a session of
  // project "alpha", a memory in "alpha" adds none, while the first memory in "beta" queues the
  // session under "beta" and the next one finds it there. The stored project is normalized first,
  // since `name` is canonical already.
  if (rules::normalize_project_name((*session)->project) == name) return {};

  auto journaled = store::query_required_row(db, kSessionUpsertJournaled, {session_id, name},
                                             [](const Row& r) { return r.flag(0); });
  if (!journaled) return std::unexpected(std::move(journaled.error()));
  if (*journaled) return {};
  // The session goes out as stored, its own project included; only the entry's project is `name`.
  return enqueue_session_upsert(db, session_id, **session, name);
}

}  // namespace

std::expected<void, StoreError> enqueue_session_upsert_once(Db& db, std::string_view session_id,
                                                            const rules::ProjectName& project) {
  const std::string& name = project.str();
  if (name.empty() || util::is_blank(session_id)) return {};
  auto enrolled = is_project_enrolled(db, name);
  if (!enrolled) return std::unexpected(std::move(enrolled.error()));
  if (!*enrolled) return {};
  return session_upsert_once_enrolled(db, session_id, name);
}

std::expected<void, StoreError> enqueue_observation_upsert(Db& db, const store::Observation& memory,
                                                           const rules::ProjectName& project) {
  const std::string& name = project.str();
  // Without a project there is no enrollment to ask about and no session to queue, but the memory
  // is not dropped: it goes on to enqueue_text, which resolves the empty name with the payload.
  if (!name.empty()) {
    auto enrolled = is_project_enrolled(db, name);
    if (!enrolled) return std::unexpected(std::move(enrolled.error()));
    // Neither the session nor the memory would be journaled: the payload is not even built.
    if (!*enrolled) return {};
    // The session is queued ahead of the memory that refers to it.
    if (auto ok = session_upsert_once_enrolled(db, memory.session_id, name); !ok) return ok;
  }
  return enqueue_text(db, kEntityObservation, memory.sync_id, kOpUpsert,
                      util::json_text(observation_upsert_payload(memory)), name);
}

std::expected<void, StoreError> enqueue_observation_version_upsert(Db& db, std::string_view sync_id,
                                                                   std::int64_t revision, std::string_view title,
                                                                   std::string_view content,
                                                                   std::string_view replaced_at,
                                                                   std::string_view project) {
  if (sync_id.empty()) return {};
  SyncObservationVersionPayload version{std::string(sync_id),     revision,    std::string(title), std::string(content),
                                        std::string(replaced_at), std::nullopt};
  return enqueue_text(db, kEntityObservationVersion, sync_id, kOpUpsert,
                      util::json_text(observation_version_payload(version)), project);
}

// Queues the versions from the lowest revision up; a memory with none queues nothing and succeeds.
// After a failure part way, the entries already made are not taken back here, so undoing them is
// up to the caller's transaction.
std::expected<void, StoreError> enqueue_observation_versions(Db& db, std::string_view sync_id,
                                                             std::string_view project) {
  auto stmt = store::prepare_bound(db, kVersionsOfMemory, {sync_id});
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  // Every row is read before the first is journaled: the journal writes run on the same connection.
  auto versions = store::read_rows(std::move(*stmt), version_of_row);
  if (!versions) return std::unexpected(std::move(versions.error()));
  for (const store::ObservationVersion& v : *versions) {
    if (auto ok =
            enqueue_observation_version_upsert(db, sync_id, v.revision, v.title, v.content, v.replaced_at, project);
        !ok)
      return ok;
  }
  return {};
}

std::expected<void, StoreError> enqueue_observation_delete(Db& db, std::string_view sync_id,
                                                           std::string_view session_id,
                                                           const std::optional<std::string>& project,
                                                           std::string_view deleted_at, bool hard_delete) {
  // The payload is given the optional project itself, so it can tell an absent one from an empty
  // one; the journal call gets an empty name for both.
  return enqueue_payload_mutation(db, kEntityObservation, sync_id, kOpDelete,
                                  observation_delete_payload(sync_id, session_id, project, deleted_at, hard_delete),
                                  project ? std::string_view(*project) : std::string_view());
}

std::expected<void, StoreError> enqueue_observation_soft_delete(Db& db, const store::Observation& memory) {
  return enqueue_payload_mutation(db, kEntityObservation, memory.sync_id, kOpDelete,
                                  observation_soft_delete_payload(memory),
                                  memory.project ? std::string_view(*memory.project) : std::string_view());
}

// The deletion time is the moment of this call, not a value read from the prompt.
std::expected<void, StoreError> enqueue_prompt_delete(Db& db, const store::Prompt& prompt) {
  return enqueue_payload_mutation(
      db, kEntityPrompt, prompt.sync_id, kOpDelete,
      prompt_delete_payload(prompt.sync_id, prompt.session_id, prompt.project, sync_time_now()), prompt.project);
}

// Gives the other projects, distinct and sorted: with upserts queued under "a", "b" and "c" and
// "a" passed in, the result is "b" and "c". Entries with an empty project are left out by the
// query.
std::expected<std::vector<std::string>, StoreError> session_mutation_projects(Db& db, std::string_view session_id,
                                                                              const rules::ProjectName& project) {
  auto stmt = store::prepare_bound(db, kSessionUpsertProjects, {session_id});
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto projects = store::read_rows(std::move(*stmt), [](const Row& r) { return stored_text(r, 0); });
  if (!projects) return std::unexpected(std::move(projects.error()));
  std::erase(*projects, project.str());
  return projects;
}

std::expected<void, StoreError> enqueue_session_delete(Db& db, std::string_view session_id,
                                                       const rules::ProjectName& project) {
  // The given project comes first and gets its delete even when no upsert was ever queued for it.
  // session_mutation_projects leaves it out of its list, so it is not queued twice.
  std::vector<std::string> projects{project.str()};
  auto others = session_mutation_projects(db, session_id, project);
  if (!others) return std::unexpected(std::move(others.error()));
  projects.insert(projects.end(), std::make_move_iterator(others->begin()), std::make_move_iterator(others->end()));
  for (const std::string& p : projects) {
    // Each project gets an entry of its own, with a payload made for that project.
    if (auto ok = enqueue_payload_mutation(db, kEntitySession, session_id, kOpDelete,
                                           session_delete_payload(session_id, p, sync_time_now()), p);
        !ok)
      return ok;
  }
  return {};
}

}  // namespace velto::sync
