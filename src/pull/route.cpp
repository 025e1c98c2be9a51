#include "pull/route.hpp"

#include "platform/log.hpp"
#include "pull/deletes.hpp"
#include "pull/parked.hpp"
#include "pull/renames.hpp"
#include "pull/upserts.hpp"
#include "rules/normalize.hpp"
#include "sync/journal.hpp"
#include "sync/rename.hpp"
#include "util/expected.hpp"
#include "util/text.hpp"

namespace velto::pull::detail {

using store::Db;
using store::Row;
using store::StoreError;
using store::SyncMutationRow;

namespace {

constexpr std::string_view kPromptProjects =
    "SELECT DISTINCT coalesce(nullif(p.project, ''), s.project, '') FROM prompts p "
    "LEFT JOIN sessions s ON s.id = p.session_id WHERE p.sync_id = ?1";
constexpr std::string_view kSessionProject = "SELECT project FROM sessions WHERE id = ?1";
constexpr std::string_view kSessionHoldsProject =
    "SELECT EXISTS(SELECT 1 FROM observations WHERE session_id = ?1 AND lower(trim(ifnull(project, ''))) = ?2) "
    "OR EXISTS(SELECT 1 FROM prompts WHERE session_id = ?1 AND lower(trim(ifnull(project, ''))) = ?2)";

// The project a pulled memory or prompt is filed under here: its payload's, else that of its
// session as stored here, else the change's own (a bare session is made for it there).
std::expected<std::string, StoreError> landing_project(Db& db, const Reach& reach,
                                                       const std::optional<std::string>& project,
                                                       std::string_view session_id) {
  std::string own = rules::normalize_project_name(project.value_or(std::string()));
  if (!own.empty()) return own;
  std::optional<std::optional<std::string>> stored;
  VELTO_TRY(stored,
            store::query_row(db, kSessionProject, {session_id}, [](const Row& r) { return r.lenient_text(0); }));
  if (!stored) return reach.project;
  return rules::normalize_project_name(stored->value_or(std::string()));
}

StoreError out_of_reach(std::string_view entity, std::string_view filed_under, std::string_view landing) {
  std::string text = "a pulled ";
  text.append(entity).append(" filed under project ").append(filed_under).append(" would land in ");
  text.append(landing.empty() ? std::string("no project") : "project " + std::string(landing));
  text.append(", which is not enrolled here");
  return store::invalid_parameter(std::move(text));
}

// A payload's project renamed here since the change was written: the new name, which the rows it
// writes or names are held under here.
std::expected<void, StoreError> follow_rename(Db& db, std::optional<std::string>& project) {
  if (!project) return {};
  const std::string name = rules::normalize_project_name(*project);
  std::string current;
  VELTO_TRY(current, sync::current_project_name(db, name));
  if (current != name) project = std::move(current);
  return {};
}

// false: the memory lives here under a project the change may not touch.
std::expected<bool, StoreError> memory_reachable(Db& db, const Reach* reach, std::string_view sync_id) {
  if (reach == nullptr || util::is_blank(sync_id)) return true;
  std::optional<LocalMemory> local;
  VELTO_TRY(local, local_memory(db, sync_id));
  if (!local) return true;
  return reaches(db, reach, local->effective);
}

std::expected<bool, StoreError> prompt_reachable(Db& db, const Reach* reach, std::string_view sync_id) {
  if (reach == nullptr) return true;
  auto stmt = store::prepare_bound(db, kPromptProjects, {sync_id});
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  std::vector<std::string> projects;
  VELTO_TRY(projects, store::text_rows(std::move(*stmt)));
  for (const std::string& project : projects) {
    bool ok = false;
    VELTO_TRY(ok, reaches(db, reach, project));
    if (!ok) return false;
  }
  return true;
}

std::expected<bool, StoreError> session_reachable(Db& db, const Reach* reach, std::string_view id) {
  if (reach == nullptr) return true;
  std::optional<std::optional<std::string>> stored;
  VELTO_TRY(stored, store::query_row(db, kSessionProject, {id}, [](const Row& r) { return r.lenient_text(0); }));
  if (!stored) return true;
  bool ok = false;
  VELTO_TRY(ok, reaches(db, reach, stored->value_or(std::string())));
  if (ok) return true;
  // A session of another project is still the change's when it holds the change's
  // memories or prompts: that is why it was journaled under this project.
  return store::query_required_row(db, kSessionHoldsProject, {id, reach->project},
                                   [](const Row& r) { return r.flag(0); });
}

// A change filed under an enrolled project writes into that project or another one enrolled
// here, never into a project kept only on this machine: that one is refused with its reason.
std::expected<void, StoreError> check_landing(Db& db, const Reach* reach, std::string_view entity,
                                              const std::optional<std::string>& project, std::string_view session_id) {
  if (reach == nullptr || reach->every_project) return {};
  std::string landing;
  VELTO_TRY(landing, landing_project(db, *reach, project, session_id));
  bool ok = false;
  VELTO_TRY(ok, reaches(db, reach, landing));
  if (ok) return {};
  return std::unexpected(out_of_reach(entity, reach->project, landing));
}

// The project a bare session made for a pulled write belongs to: the change's.
std::string owner_of(const Reach* reach, const std::optional<std::string>& payload_project) {
  return reach ? reach->project : rules::normalize_project_name(payload_project.value_or(std::string()));
}

}  // namespace

void log_skip(std::string_view why, const SyncMutationRow& change, std::string_view project) {
  platform::log_event(platform::LogLevel::Debug, kLogTarget, why,
                      {{"entity", change.entity}, {"entity_key", change.entity_key}, {"project", project}});
}

bool is_delete(std::string_view op, bool hard_delete, bool deleted, const std::optional<std::string>& deleted_at) {
  return op == sync::kOpDelete || hard_delete || deleted || (deleted_at && !util::is_blank(*deleted_at));
}

bool supported(std::string_view entity, std::string_view op) {
  if (entity == sync::kEntityObservation || entity == sync::kEntityPrompt || entity == sync::kEntitySession ||
      entity == sync::kEntityObservationVersion)
    return true;
  return (entity == sync::kEntityRelation || entity == sync::kEntityProjectRename) && op == sync::kOpUpsert;
}

StoreError unsupported(std::string_view entity, std::string_view op) {
  return store::invalid_parameter("unsupported sync mutation " + std::string(entity) + "/" + std::string(op));
}

std::expected<Routed, StoreError> route(Db& db, const SyncMutationRow& change, std::size_t max_text_bytes,
                                        const Reach* reach, const Pulled* pulled) {
  const std::string_view entity = util::trim(change.entity);
  const std::string_view op = util::trim(change.op);
  const std::string key(util::trim(change.entity_key));
  bool reachable = true;
  if (entity == sync::kEntityObservation) {
    sync::SyncObservationPayload p;
    VELTO_TRY(p, decode_observation_payload(change.payload, page_tokens(pulled)));
    if (util::is_blank(p.sync_id)) p.sync_id = key;
    VELTO_CHECK(follow_rename(db, p.project));
    if (is_delete(op, p.hard_delete, p.deleted, p.deleted_at)) {
      // A hard deletion, or a soft one that carries no copy of the memory (sent by an older
      // peer, or with no more than the memory's name), goes its own way; a soft one with its
      // copy is a copy like any other, deleted.
      if (p.hard_delete || util::is_blank(p.session_id) || (op == sync::kOpDelete && p.revision_count < 1)) {
        VELTO_TRY(reachable, delete_observation(db, p, reach));
        return reachable ? Routed::Applied : Routed::Skipped;
      }
      p.deleted = true;
    }
    VELTO_TRY(reachable, memory_reachable(db, reach, p.sync_id));
    if (!reachable) return Routed::Skipped;
    VELTO_CHECK(check_landing(db, reach, entity, p.project, p.session_id));
    bool made = false;
    VELTO_TRY(made, ensure_session(db, p.session_id, owner_of(reach, p.project), p.created_at));
    VELTO_CHECK(apply_observation_payload(db, p, max_text_bytes, pulled ? pulled->fixes : nullptr,
                                          pulled ? pulled->counts : nullptr));
    VELTO_CHECK(drop_unused_session(db, p.session_id, made));
    return Routed::Applied;
  }
  if (entity == sync::kEntityPrompt) {
    sync::SyncPromptPayload p;
    VELTO_TRY(p, decode_prompt_payload(change.payload, page_tokens(pulled)));
    if (util::is_blank(p.sync_id)) p.sync_id = key;
    VELTO_TRY(reachable, prompt_reachable(db, reach, p.sync_id));
    if (!reachable) return Routed::Skipped;
    if (is_delete(op, p.hard_delete, p.deleted, p.deleted_at)) {
      // The tombstone keeps the project it was written with, as on every other machine.
      VELTO_CHECK(delete_prompt(db, p));
      return Routed::Applied;
    }
    VELTO_CHECK(follow_rename(db, p.project));
    VELTO_CHECK(check_landing(db, reach, entity, p.project, p.session_id));
    bool made = false;
    VELTO_TRY(made, ensure_session(db, p.session_id, owner_of(reach, p.project), p.created_at));
    VELTO_CHECK(apply_prompt_payload(db, p, max_text_bytes));
    VELTO_CHECK(drop_unused_session(db, p.session_id, made));
    return Routed::Applied;
  }
  if (entity == sync::kEntitySession) {
    sync::SyncSessionPayload p;
    VELTO_TRY(p, decode_session_payload(change.payload, page_tokens(pulled)));
    if (util::is_blank(p.id)) p.id = key;
    {
      std::optional<std::string> project = p.project;
      VELTO_CHECK(follow_rename(db, project));
      p.project = std::move(*project);
    }
    VELTO_TRY(reachable, session_reachable(db, reach, util::trim(p.id)));
    if (!reachable) return Routed::Skipped;
    if (is_delete(op, p.hard_delete, p.deleted, p.deleted_at)) {
      VELTO_CHECK(delete_session(db, p.id, reach));
      return Routed::Applied;
    }
    // A session of a project not enrolled here, journaled under this one for the memories it
    // holds of it, is not taken: those memories bring a bare session of their own project.
    VELTO_TRY(reachable, reaches(db, reach, p.project));
    if (!reachable) {
      log_skip("a pulled session of a project not synced here was skipped", change,
               rules::normalize_project_name(p.project));
      return Routed::Skipped;
    }
    VELTO_CHECK(apply_session_payload(db, p, max_text_bytes));
    return Routed::Applied;
  }
  if (entity == sync::kEntityObservationVersion) {
    sync::SyncObservationVersionPayload p;
    VELTO_TRY(p, decode_observation_version_payload(change.payload, page_tokens(pulled)));
    if (op != sync::kOpUpsert) return Routed::Applied;
    if (util::is_blank(p.sync_id)) p.sync_id = key;
    VELTO_TRY(reachable, memory_reachable(db, reach, util::trim(p.sync_id)));
    if (!reachable) return Routed::Skipped;
    VELTO_CHECK(apply_observation_version_payload(db, p, max_text_bytes));
    return Routed::Applied;
  }
  if (entity == sync::kEntityRelation && op == sync::kOpUpsert) {
    // Both memories, where they are held here, must be within the change's reach.
    if (reach != nullptr) {
      sync::SyncRelationPayload p;
      VELTO_TRY(p, decode_relation_payload(change.payload, page_tokens(pulled)));
      for (const std::string& id : {p.source_id, p.target_id}) {
        VELTO_TRY(reachable, memory_reachable(db, reach, id));
        if (!reachable) return Routed::Skipped;
      }
    }
    VELTO_CHECK(apply_relation_payload(db, change, max_text_bytes, reach == nullptr || reach->every_project));
    return Routed::Applied;
  }
  if (entity == sync::kEntityProjectRename && op == sync::kOpUpsert) return apply_rename(db, change, pulled);
  return std::unexpected(unsupported(entity, op));
}

}  // namespace velto::pull::detail
