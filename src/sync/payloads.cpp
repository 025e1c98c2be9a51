/*
 * Converts sync payloads between JSON and records, one reader and one or more builders per kind of
 * entity. Reading goes from a public overload to a *_record template that lists the member names,
 * and from there to read_payload, which fills the record and passes back the first error. Writing
 * goes through Members, which fixes the order of members and decides whether an absent value is
 * left out or written as null. The names in a reader's list and in the matching builder have to
 * agree, since nothing else ties them together. No state is shared between calls.
 */
#include "sync/payloads.hpp"

#include <date/date.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>

namespace velto::sync {

using nlohmann::ordered_json;
using util::field;
using util::JsonError;

namespace {

// `fields_of` receives the record and returns readers bound to its members, so the record has to
// exist first and stay in place until read_record is done. On failure the partly filled record is
// dropped and just the error is returned.
template <class Record, class Fields>
std::expected<Record, JsonError> read_payload(util::JsonCursor& in, std::string_view expected, Fields&& fields_of) {
  Record r;
  std::vector<util::JsonField> fields = fields_of(r);
  auto done = util::read_record(in, {expected, util::JsonArrayForm::UpToAll}, fields);
  if (!done) return std::unexpected(std::move(done.error()));
  return r;
}

template <class Record, class Fields>
std::expected<Record, JsonError> read_payload(std::string_view text, std::string_view expected, Fields&& fields_of) {
  // Payloads come from other machines: nesting is never limited here, since the
  // reader is iterative and skipped members are never built in memory.
  auto in = util::JsonCursor::parse(text);
  if (!in) return std::unexpected(std::move(in.error()));
  // Passing the cursor as an lvalue picks the overload above, so text and cursor input follow the
  // same rules from here on.
  return read_payload<Record>(*in, expected, std::forward<Fields>(fields_of));
}

// Builds an object member by member in the order of the calls.
class Members {
 public:
  // emplace_back appends without looking for an existing member of that name, unlike operator[].
  // Putting a name twice would therefore write it twice, so a chain must use each name once.
  Members& put(const char* name, ordered_json v) {
    out_.get_ref<ordered_json::object_t&>().emplace_back(name, std::move(v));
    return *this;
  }
  Members& text(const char* name, std::string_view v) { return put(name, util::json_string_value(v)); }
  // Left out when absent.
  Members& text_if(const char* name, const std::optional<std::string>& v) {
    if (v) text(name, *v);
    return *this;
  }
  // Written as null when absent.
  Members& text_or_null(const char* name, const std::optional<std::string>& v) {
    // Null keeps the member visible in the payload, which suits forms with a fixed set of members;
    // text_if suits those where absence itself says enough.
    return v ? text(name, *v) : put(name, nullptr);
  }
  // Moves the object out, so the builder is spent afterwards. In a chain begun with a temporary
  // Members, this has to be part of the same expression, because the temporary is gone once that
  // expression ends.
  ordered_json take() { return std::move(out_); }

 private:
  // It has to start as an object: a default-constructed JSON value is null, and the get_ref call
  // in put would throw on it.
  ordered_json out_ = ordered_json::object();
};

// `in` is either a text or a cursor, and overload resolution on read_payload tells them apart, so
// the member list exists once for both. The list covers upserts as well as both kinds of deletion,
// which is why the deletion members stand beside the ordinary ones.
template <class Source>
std::expected<SyncObservationPayload, JsonError> observation_record(Source&& in) {
  return read_payload<SyncObservationPayload>(in, "struct SyncObservationPayload", [](SyncObservationPayload& p) {
    return std::vector<util::JsonField>{
        field("sync_id", p.sync_id),
        field("session_id", p.session_id),
        field("type", p.type),
        field("title", p.title),
        field("content", p.content),
        field("tool_name", p.tool_name),
        field("project", p.project),
        field("scope", p.scope),
        field("topic_key", p.topic_key),
        field("prompt_sync_id", p.prompt_sync_id),
        field("directory", p.directory),
        field("revision_count", p.revision_count),
        field("duplicate_count", p.duplicate_count),
        field("last_seen_at", p.last_seen_at),
        field("created_at", p.created_at),
        field("updated_at", p.updated_at),
        field("deleted", p.deleted),
        field("deleted_at", p.deleted_at),
        field("hard_delete", p.hard_delete),
    };
  });
}

// A revision has no deletion members here, and its identity is the pair of the memory's sync_id
// and the revision number.
template <class Source>
std::expected<SyncObservationVersionPayload, JsonError> observation_version_record(Source&& in) {
  return read_payload<SyncObservationVersionPayload>(
      in, "struct SyncObservationVersionPayload", [](SyncObservationVersionPayload& p) {
        return std::vector<util::JsonField>{
            field("sync_id", p.sync_id), field("revision", p.revision),       field("title", p.title),
            field("content", p.content), field("replaced_at", p.replaced_at), field("project", p.project)};
      });
}

template <class Source>
std::expected<SyncPromptPayload, JsonError> prompt_record(Source&& in) {
  return read_payload<SyncPromptPayload>(in, "struct SyncPromptPayload", [](SyncPromptPayload& p) {
    return std::vector<util::JsonField>{field("sync_id", p.sync_id),       field("session_id", p.session_id),
                                        field("content", p.content),       field("project", p.project),
                                        field("created_at", p.created_at), field("deleted", p.deleted),
                                        field("deleted_at", p.deleted_at), field("hard_delete", p.hard_delete)};
  });
}

// A session is identified by "id", whereas the other records here use "sync_id";
// session_delete_payload writes the same name.
template <class Source>
std::expected<SyncSessionPayload, JsonError> session_record(Source&& in) {
  return read_payload<SyncSessionPayload>(in, "struct SyncSessionPayload", [](SyncSessionPayload& p) {
    return std::vector<util::JsonField>{field("id", p.id),
                                        field("project", p.project),
                                        field("directory", p.directory),
                                        field("started_at", p.started_at),
                                        field("ended_at", p.ended_at),
                                        field("summary", p.summary),
                                        field("deleted", p.deleted),
                                        field("deleted_at", p.deleted_at),
                                        field("hard_delete", p.hard_delete)};
  });
}

template <class Source>
std::expected<ProjectRenameMutationPayload, JsonError> project_rename_record(Source&& in) {
  return read_payload<ProjectRenameMutationPayload>(
      in, "struct ProjectRenameMutationPayload", [](ProjectRenameMutationPayload& p) {
        return std::vector<util::JsonField>{field("sync_id", p.sync_id), field("sources", p.sources),
                                            field("project", p.project)};
      });
}

// Mirrors relation_payload member for member, so a member added to one has to be added to the
// other or it is lost on the way.
template <class Source>
std::expected<SyncRelationPayload, JsonError> relation_record(Source&& in) {
  return read_payload<SyncRelationPayload>(in, "struct SyncRelationPayload", [](SyncRelationPayload& p) {
    return std::vector<util::JsonField>{
        field("sync_id", p.sync_id),
        field("source_id", p.source_id),
        field("target_id", p.target_id),
        field("relation", p.relation),
        field("reason", p.reason),
        field("evidence", p.evidence),
        field("confidence", p.confidence),
        field("judgment_status", p.judgment_status),
        field("marked_by_actor", p.marked_by_actor),
        field("marked_by_kind", p.marked_by_kind),
        field("marked_by_model", p.marked_by_model),
        field("session_id", p.session_id),
        field("project", p.project),
        field("created_at", p.created_at),
        field("updated_at", p.updated_at),
    };
  });
}

}  // namespace

std::expected<SyncObservationPayload, JsonError> read_observation_payload(std::string_view text) {
  return observation_record(text);
}
// Reads from the caller's cursor instead of parsing a text of its own, so a payload nested in a
// larger document can be read in place. The other cursor overloads below work the same way.
std::expected<SyncObservationPayload, JsonError> read_observation_payload(util::JsonCursor& in) {
  return observation_record(in);
}
std::expected<SyncObservationVersionPayload, JsonError> read_observation_version_payload(std::string_view text) {
  return observation_version_record(text);
}
std::expected<SyncObservationVersionPayload, JsonError> read_observation_version_payload(util::JsonCursor& in) {
  return observation_version_record(in);
}
std::expected<SyncPromptPayload, JsonError> read_prompt_payload(std::string_view text) { return prompt_record(text); }
std::expected<SyncPromptPayload, JsonError> read_prompt_payload(util::JsonCursor& in) { return prompt_record(in); }
std::expected<SyncSessionPayload, JsonError> read_session_payload(std::string_view text) {
  return session_record(text);
}
std::expected<SyncSessionPayload, JsonError> read_session_payload(util::JsonCursor& in) { return session_record(in); }
std::expected<ProjectRenameMutationPayload, JsonError> read_project_rename_payload(std::string_view text) {
  return project_rename_record(text);
}
std::expected<ProjectRenameMutationPayload, JsonError> read_project_rename_payload(util::JsonCursor& in) {
  return project_rename_record(in);
}
std::expected<SyncRelationPayload, JsonError> read_relation_payload(std::string_view text) {
  return relation_record(text);
}
std::expected<SyncRelationPayload, JsonError> read_relation_payload(util::JsonCursor& in) {
  return relation_record(in);
}

// Absent optional values are left out rather than written as null, so a memory without a tool_name
// yields no "tool_name" member. A set deleted_at is carried along, but no "deleted" flag is
// written; the two deletion builders below do that.
ordered_json observation_upsert_payload(const store::Observation& o) {
  // The local row id and the review date travel although no reader declares them.
  return Members()
      .put("id", o.id)
      .text("sync_id", o.sync_id)
      .text("session_id", o.session_id)
      .text("type", o.type)
      .text("title", o.title)
      .text("content", o.content)
      .text_if("tool_name", o.tool_name)
      .text_if("project", o.project)
      .text("scope", o.scope)
      .text_if("topic_key", o.topic_key)
      .put("revision_count", o.revision_count)
      .put("duplicate_count", o.duplicate_count)
      .text_if("last_seen_at", o.last_seen_at)
      .text_if("review_after", o.review_after)
      .text_if("prompt_sync_id", o.prompt_sync_id)
      .text_if("directory", o.directory)
      .text("created_at", o.created_at)
      .text("updated_at", o.updated_at)
      .text_if("deleted_at", o.deleted_at)
      .take();
}

// An absent project is written as null here, whereas the upsert leaves the member out. The soft
// deletion starts from this same object, so a change to these members affects both kinds of
// deletion.
ordered_json observation_delete_payload(std::string_view sync_id, std::string_view session_id,
                                        const std::optional<std::string>& project, std::string_view deleted_at,
                                        bool hard_delete) {
  return Members()
      .text("sync_id", sync_id)
      .text("session_id", session_id)
      .text_or_null("project", project)
      .put("deleted", true)
      .text("deleted_at", deleted_at)
      .put("hard_delete", hard_delete)
      .take();
}

// Starts from the short deletion form with hard_delete false, then appends the memory's own
// members. When deleted_at is absent, updated_at takes its place, so the payload still carries a
// time.
ordered_json observation_soft_delete_payload(const store::Observation& o) {
  ordered_json payload =
      observation_delete_payload(o.sync_id, o.session_id, o.project, o.deleted_at.value_or(o.updated_at), false);
  // The memory as it now stands, behind the members every reader of a deletion knows: a peer
  // orders the deletion with the memory's other copies, and keeps its text as the others do.
  ordered_json copy = Members()
                          .text("type", o.type)
                          .text("title", o.title)
                          .text("content", o.content)
                          .text_if("tool_name", o.tool_name)
                          .text("scope", o.scope)
                          .text_if("topic_key", o.topic_key)
                          .put("revision_count", o.revision_count)
                          .put("duplicate_count", o.duplicate_count)
                          .text_if("last_seen_at", o.last_seen_at)
                          .text_if("prompt_sync_id", o.prompt_sync_id)
                          .text_if("directory", o.directory)
                          .text("created_at", o.created_at)
                          .text("updated_at", o.updated_at)
                          .take();
  // The two sets of names do not overlap, so each assignment appends at the end and the deletion
  // members keep their place in front. The six of them and at most thirteen from the copy make up
  // the nineteen names observation_record lists. Reusing a name in the copy would overwrite a
  // deletion member.
  for (auto it = copy.begin(); it != copy.end(); ++it) payload[it.key()] = std::move(it.value());
  return payload;
}

ordered_json observation_version_payload(const SyncObservationVersionPayload& v) {
  return Members()
      .text("sync_id", v.sync_id)
      .put("revision", v.revision)
      .text("title", v.title)
      .text("content", v.content)
      .text("replaced_at", v.replaced_at)
      .text_if("project", v.project)
      .take();
}

// A prompt's project is a plain string, so the empty text stands for none and is left out, which
// is why the chain is broken up by a condition here.
ordered_json prompt_upsert_payload(const store::Prompt& p) {
  Members m;
  m.put("id", p.id).text("sync_id", p.sync_id).text("session_id", p.session_id).text("content", p.content);
  if (!p.project.empty()) m.text("project", p.project);
  return m.text("created_at", p.created_at).take();
}

// "hard_delete" is fixed to true, as there is no soft form for prompts among these builders. The
// project is written even when it is empty, unlike in the upsert.
ordered_json prompt_delete_payload(std::string_view sync_id, std::string_view session_id, std::string_view project,
                                   std::string_view deleted_at) {
  return Members()
      .text("sync_id", sync_id)
      .text("session_id", session_id)
      .text("project", project)
      .put("deleted", true)
      .text("deleted_at", deleted_at)
      .put("hard_delete", true)
      .take();
}

// The form is shared with store::session_json, so a member renamed there also changes what is
// synced and has to keep matching the names in session_record.
ordered_json session_upsert_payload(const store::Session& s) { return store::session_json(s); }

// No "hard_delete" member is written, although session_record would accept one.
ordered_json session_delete_payload(std::string_view id, std::string_view project, std::string_view deleted_at) {
  return Members().text("id", id).text("project", project).put("deleted", true).text("deleted_at", deleted_at).take();
}

ordered_json project_rename_payload(std::string_view sync_id, std::span<const std::string> sources,
                                    std::string_view project) {
  // The span is read-only, so sorting needs a copy. std::unique removes just adjacent duplicates
  // and therefore depends on the sort: {"b", "a", "b"} becomes {"a", "b", "b"} and then {"a",
  // "b"}. The same set of names thus gives the same payload in whatever order it was passed, and
  // no sources give an empty array.
  std::vector<std::string> names(sources.begin(), sources.end());
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  ordered_json list = ordered_json::array();
  for (const auto& n : names) list.push_back(util::json_string_value(n));
  return Members().text("sync_id", sync_id).put("sources", std::move(list)).text("project", project).take();
}

ordered_json relation_payload(const SyncRelationPayload& r) {
  ordered_json confidence = nullptr;
  // JSON has no notation for NaN or infinity, so such a value is written as null, just like an
  // absent one; 0.8 stays 0.8.
  if (r.confidence && std::isfinite(*r.confidence)) confidence = *r.confidence;
  // All fifteen members are written every time, with null for an absent optional value, so the
  // shape of the payload does not depend on how far a relation has been judged.
  return Members()
      .text("sync_id", r.sync_id)
      .text("source_id", r.source_id)
      .text("target_id", r.target_id)
      .text("relation", r.relation)
      .text_or_null("reason", r.reason)
      .text_or_null("evidence", r.evidence)
      .put("confidence", std::move(confidence))
      .text("judgment_status", r.judgment_status)
      .text_or_null("marked_by_actor", r.marked_by_actor)
      .text_or_null("marked_by_kind", r.marked_by_kind)
      .text_or_null("marked_by_model", r.marked_by_model)
      .text_or_null("session_id", r.session_id)
      .text("project", r.project)
      .text("created_at", r.created_at)
      .text("updated_at", r.updated_at)
      .take();
}

// The initialisers are matched by position, so their order has to follow the declaration of
// SyncRelationPayload. Many neighbours are strings, and swapping two of them would still compile
// while filing values under the wrong names. The project comes from the caller; the rest is copied
// from the relation.
SyncRelationPayload relation_payload_of(const store::Relation& r, std::string_view project) {
  return SyncRelationPayload{r.sync_id,         r.source_id,  r.target_id,          r.relation,        r.reason,
                             r.evidence,        r.confidence, r.judgment_status,    r.marked_by_actor, r.marked_by_kind,
                             r.marked_by_model, r.session_id, std::string(project), r.created_at,      r.updated_at};
}

// Gives the current time in UTC, with no zone conversion and no zone suffix. Flooring to seconds
// matters because %S prints fractions for a finer time point: 07:08:09.750 comes out as 07:08:09.
// The fields have fixed width and run from year to second, so comparing two such texts also
// compares their times.
std::string sync_time_now() {
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return date::format("%Y-%m-%d %H:%M:%S", now);
}

}  // namespace velto::sync
