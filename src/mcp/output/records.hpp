#pragma once
// The member lists of the tools' output records. Each list is the one declaration of
// its record: output.hpp expands it into the struct, output.cpp into the writer and
// the JSON Schema.
//
// M(type, name, write rule, description)
//   always | present (optional, left out when absent) | if_true | not_empty
//   | not_one | not_zero | not_active | flatten (members become the record's own)
// Records stand before the records that embed them.

#define VELTO_CAVEAT_OUTPUT(M)                                                                              \
  M(std::string, relation, always, "`superseded_by` or `conflicts_with`, as this memory sees it.")          \
  M(std::int64_t, other_id, always, "")                                                                     \
  M(std::string, other_title, always, "")

#define VELTO_OBSERVATION_OUTPUT(M)                                                                          \
  M(std::int64_t, id, always, "")                                                                           \
  M(std::string, sync_id, always, "")                                                                       \
  M(std::string, session_id, always, "")                                                                    \
  M(std::string, type, always, "")                                                                          \
  M(std::string, title, always, "")                                                                         \
  M(std::string, content, always, "")                                                                       \
  M(std::optional<std::string>, tool_name, present, "")                                                     \
  M(std::optional<std::string>, project, present, "")                                                       \
  M(std::string, scope, always, "")                                                                         \
  M(std::optional<std::string>, topic_key, present, "")                                                     \
  M(std::int64_t, revision_count, not_one, "")                                                              \
  M(std::int64_t, duplicate_count, not_one, "")                                                             \
  M(std::optional<std::string>, last_seen_at, present, "")                                                  \
  M(std::optional<std::string>, review_after, present, "")                                                  \
  M(std::optional<std::string>, prompt_sync_id, present,                                                    \
    "The prompt this memory answers, when one was in flight when it was saved.")                            \
  M(std::string, state, not_active, "`active`, `needs_review` or `deleted`. Absent when active.")           \
  M(bool, pinned, if_true, "")                                                                              \
  M(std::string, created_at, always, "")                                                                    \
  M(std::optional<std::string>, updated_at, present, "")                                                    \
  M(std::optional<std::string>, deleted_at, present, "")                                                    \
  M(bool, content_truncated, if_true, "")                                                                   \
  M(std::vector<CaveatOutput>, caveats, not_empty, "What the graph says about this memory, when anything does.")

#define VELTO_SESSION_OUTPUT(M)                                                                              \
  M(std::string, id, always, "")                                                                            \
  M(std::string, project, always, "")                                                                       \
  M(std::string, directory, always, "")                                                                     \
  M(std::string, started_at, always, "")                                                                    \
  M(std::optional<std::string>, ended_at, present, "")                                                      \
  M(std::optional<std::string>, summary, present, "The session's summary, cut like every other body this surface sends.") \
  M(bool, summary_truncated, if_true, "Whether `summary` was cut. Absent when it was not.")

#define VELTO_TRUNCATION(M)                                                                                  \
  M(std::uint64_t, original_bytes, always,                                                                  \
    "The length of the text the bound saw, after any private span was removed.")                            \
  M(std::uint64_t, stored_bytes, always, "The length of what was actually stored.")

#define VELTO_RELATION_OUTPUT(M)                                                                             \
  M(std::int64_t, id, always, "")                                                                           \
  M(std::string, sync_id, always, "")                                                                       \
  M(std::string, source_id, always, "")                                                                     \
  M(std::string, target_id, always, "")                                                                     \
  M(std::string, relation, always, "")                                                                      \
  M(std::optional<std::string>, reason, present,                                                            \
    "Why the verdict was given, cut like every other body this surface\n"                                   \
    "sends. Read back rather than echoed: this is the stored form, with any\n"                              \
    "private markers already removed.")                                                                     \
  M(bool, reason_truncated, if_true, "Whether `reason` was cut. Absent when it was not.")                   \
  M(std::optional<std::string>, evidence, present, "What the verdict rests on, cut the same way.")          \
  M(bool, evidence_truncated, if_true, "Whether `evidence` was cut. Absent when it was not.")               \
  M(std::optional<Truncation>, reason_storage_truncation, present,                                          \
    "Set when the storage bound cut the reason: what was stored is shorter\n"                               \
    "than what was written.")                                                                               \
  M(std::optional<Truncation>, evidence_storage_truncation, present, "The same, for the evidence.")         \
  M(std::optional<double>, confidence, present, "")                                                         \
  M(std::string, judgment_status, always, "")                                                               \
  M(std::optional<std::string>, marked_by_actor, present, "")                                               \
  M(std::optional<std::string>, marked_by_kind, present, "")                                                \
  M(std::optional<std::string>, marked_by_model, present, "")                                               \
  M(std::optional<std::string>, session_id, present, "")                                                    \
  M(std::string, created_at, always, "")                                                                    \
  M(std::string, updated_at, always, "")

#define VELTO_PROJECT_ENVELOPE(M)                                                                            \
  M(std::string, project, always, "")                                                                       \
  M(std::string, project_source, always, "")                                                                \
  M(std::optional<std::string>, project_path, present, "Where the project lives on disk, when the call carries one.")

// Every record, embedded ones first: R(name, member list, record description).
#define VELTO_OUTPUT_RECORDS(R)                          \
  R(CaveatOutput, VELTO_CAVEAT_OUTPUT, "")               \
  R(ObservationOutput, VELTO_OBSERVATION_OUTPUT, "")     \
  R(SessionOutput, VELTO_SESSION_OUTPUT, "")             \
  R(Truncation, VELTO_TRUNCATION, "")                    \
  R(RelationOutput, VELTO_RELATION_OUTPUT, "")           \
  R(ProjectEnvelope, VELTO_PROJECT_ENVELOPE, "")
