/*
 * Appends local changes to sync_mutations and works out which project a change belongs to. A
 * caller first passes the project and payload to resolve_mutation_project, then hands the
 * resulting name to enqueue_sync_mutation, which checks enrolment, inserts the row and moves the
 * state rows to pending with the new sequence number. Errors are passed straight back, possibly
 * after some of these writes, so the caller's transaction has to be rolled back on failure.
 */
#include "sync/journal.hpp"

#include <optional>

#include "rules/normalize.hpp"
#include "store/rows.hpp"
#include "sync/enrollment.hpp"
#include "sync/target.hpp"
#include "util/json_reader.hpp"
#include "util/text.hpp"

namespace velto::sync {

using store::Db;
using store::Row;
using store::StoreError;

namespace {

// The literals 'cloud' and 'local' repeat kCloudTarget and kSourceLocal, so a change to either
// constant has to be made here as well.
constexpr std::string_view kInsertMutation =
    "INSERT INTO sync_mutations (target_key, entity, entity_key, op, payload, source, project) "
    "VALUES ('cloud', ?1, ?2, ?3, ?4, 'local', ?5)";
constexpr std::string_view kSessionProject = "SELECT project FROM sessions WHERE id = ?1";

std::expected<void, StoreError> mark_pending(Db& db, std::string_view target_key, std::int64_t seq) {
  if (auto ok = ensure_target_row(db, target_key); !ok) return ok;
  return mark_target_pending(db, target_key, seq);
}

// What a payload says about its own project: its "project" string and its
// "session_id" string, each only when the member holds a string.
struct PayloadHints {
  std::optional<std::string> project;
  std::optional<std::string> session_id;
};

// Wrongly typed members are passed over rather than reported: {"project":7,"session_id":"s1"}
// yields no project and the session id "s1". Text that does not parse is a Json error.
std::expected<PayloadHints, StoreError> payload_hints(std::string_view payload) {
  auto in = util::JsonCursor::parse(payload);
  if (!in) return std::unexpected(StoreError::json(in.error().message()));
  PayloadHints hints;
  // An array or a single value names no project.
  if (in->peek() != util::JsonKind::Object) return hints;
  // The returned reader keeps a reference to its target, so `hints` has to outlive the read_record
  // call that uses it.
  auto string_or_skip = [](std::optional<std::string>& target) {
    return [&target](util::JsonCursor& c, std::string_view field) -> std::expected<void, util::JsonError> {
      if (c.peek() != util::JsonKind::String) {
        // The value must be consumed even though it is unwanted, or the cursor would still stand
        // on it when the next member is read.
        c.skip();
        return {};
      }
      auto s = c.read_string(field);
      if (!s) return std::unexpected(std::move(s.error()));
      target = std::move(*s);
      return {};
    };
  };
  auto read = util::read_record(*in, {"a JSON object"},
                                {util::field("project", string_or_skip(hints.project)),
                                 util::field("session_id", string_or_skip(hints.session_id))});
  if (!read) return std::unexpected(StoreError::json(read.error().message()));
  return hints;
}

}  // namespace

std::string project_target_key(std::string_view project) {
  std::string key(kCloudTarget);
  key += ':';
  key += project;
  return key;
}

std::expected<void, StoreError> enqueue_sync_mutation(Db& db, std::string_view entity, std::string_view entity_key,
                                                      std::string_view op, std::string_view payload,
                                                      std::string_view project) {
  auto enrolled = is_project_enrolled(db, project);
  if (!enrolled) return std::unexpected(std::move(enrolled.error()));
  if (!*enrolled) return {};

  if (auto ok = ensure_target_row(db, kCloudTarget); !ok) return ok;
  if (auto ok = store::execute(db, kInsertMutation, {entity, entity_key, op, payload, project}); !ok) return ok;
  // Read directly after the insert, because a later insert on this connection, such as one for a
  // state row, would replace the value.
  const std::int64_t seq = db.last_insert_rowid();
  if (auto ok = mark_target_pending(db, kCloudTarget, seq); !ok) return ok;
  // With project "velto" and seq 42, both "cloud" and "cloud:velto" become pending at 42; an empty
  // project moves just "cloud", so no bare "cloud:" row arises.
  if (!project.empty()) return mark_pending(db, project_target_key(project), seq);
  return {};
}

// The sources are tried from cheapest to dearest, and a name that normalises to nothing falls
// through to the next one. The payload is not parsed at all when the given project is usable.
std::expected<std::string, StoreError> resolve_mutation_project(Db& db, std::string_view project,
                                                                std::string_view payload) {
  std::string name = rules::normalize_project_name(project);
  if (!name.empty()) return name;

  auto hints = payload_hints(payload);
  if (!hints) return std::unexpected(std::move(hints.error()));
  if (hints->project) {
    name = rules::normalize_project_name(*hints->project);
    if (!name.empty()) return name;
  }
  if (!hints->session_id || util::is_blank(*hints->session_id)) return std::string();

  // Bytes that are not UTF-8 are read as U+FFFD: a stored session must never make the
  // change it holds fail to journal.
  auto stored =
      store::query_row(db, kSessionProject, {*hints->session_id}, [](const Row& r) { return r.lenient_text(0); });
  if (!stored) return std::unexpected(std::move(stored.error()));
  // The outer optional is empty when no such session exists, the inner one when its project is
  // NULL; both mean the empty project. A stored name is returned without being normalised.
  if (!*stored || !**stored) return std::string();
  return std::move(***stored);
}

}  // namespace velto::sync
