#pragma once
// The member lists of the tools' output records. Each list is the one declaration of
// its record: output.hpp expands it into the struct, output.cpp into the writer and
// the JSON Schema.
//
// M(type, name, write rule, description)
//   always | present (optional, left out when absent) | if_true | not_empty
//   | not_one | not_zero | not_active | null_when_absent (always written, null when absent,
//   not required) | flatten (members become the record's own)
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

#define VELTO_SAVED_MEMORY(M)                                                                               \
  M(std::int64_t, id, always, "")                                                                           \
  M(std::string, type, always, "")                                                                          \
  M(std::string, title, always, "")                                                                         \
  M(std::optional<std::string>, topic_key, present, "")                                                     \
  M(std::string, state, not_active, "`active`, `needs_review` or `deleted`. Absent when active.")

#define VELTO_CANDIDATE_OUTPUT(M)                                                                           \
  M(std::int64_t, id, always, "")                                                                           \
  M(std::string, title, always, "")                                                                         \
  M(std::string, type, always, "")                                                                          \
  M(std::optional<std::string>, topic_key, present, "")                                                     \
  M(double, score, always, "")                                                                              \
  M(std::string, judgment_id, always, "")

#define VELTO_SAVE_OUTPUT(M)                                                                                \
  M(std::string, status, always, "")                                                                        \
  M(std::optional<std::string>, hint, present,                                                              \
    "Said when a summary was saved without a name anybody could find it by.\n"                              \
    "\n"                                                                                                    \
    "A summary takes its title from the first line of its body that is not a\n"                             \
    "heading. When there is no such line \u2014 a heading and a date, which is\n"                           \
    "what the server instructions warn about in as many words \u2014 the memory\n"                          \
    "falls back to `Session summary: <project>`, which is what several\n"                                   \
    "hundred of them were called before they had headlines, and what made\n"                               \
    "them unfindable: 9.6% could be retrieved by their own words against\n"                                 \
    "99.9% of memories with a title of their own.\n"                                                        \
    "\n"                                                                                                    \
    "The agent that wrote it is the only one who can fix it, and only while\n"                              \
    "it still remembers what the session was for. So it is told there and\n"                                \
    "then rather than left to notice months later that a summary has no name.")                             \
  M(ProjectEnvelope, envelope, flatten, "")                                                                 \
  M(SavedMemory, observation, always, "")                                                                   \
  M(bool, judgment_required, always, "")                                                                    \
  M(std::optional<std::string>, judgment_status, present, "")                                               \
  M(std::optional<std::string>, judgment_id, present, "")                                                   \
  M(std::vector<CandidateOutput>, candidates, always, "")                                                   \
  M(std::optional<Truncation>, storage_truncation, present,                                                 \
    "Set when the storage bound cut the body: what was stored is shorter than\n"                            \
    "what was written and the tail was not kept, so the caller has to split\n"                              \
    "the memory to keep it all. A different cut from `content_truncated`,\n"                                \
    "which describes the reply's 400-byte preview.")                                                        \
  M(std::optional<std::uint64_t>, replaced_bytes, present,                                                  \
    "Bytes of the body this save replaced, when it landed on an existing\n"                                 \
    "topic key and changed its content. Absent on an insert, a deduplicated\n"                              \
    "save, and a change that kept the same text.")                                                          \
  M(std::optional<std::string>, session_id, present,                                                        \
    "The session this went to, said only when no session_id was passed.")                                   \
  M(std::vector<CaveatOutput>, caveats, not_empty,                                                          \
    "What the relation graph says about the memory this save resolved to,\n"                                \
    "present only when that memory already existed. A deduplicated or\n"                                    \
    "revised save names a memory some later one may have overturned, and the\n"                             \
    "reply would otherwise present it as standing; a fresh insert has no\n"                                 \
    "relations yet and says nothing.")

#define VELTO_SESSION_RESULT_OUTPUT(M)                                                                      \
  M(SessionOutput, session, always, "")                                                                     \
  M(std::optional<Truncation>, storage_truncation, present, "Set when the storage bound cut the summary.")

#define VELTO_PROMPT_OUTPUT(M)                                                                              \
  M(std::int64_t, id, always, "")                                                                           \
  M(std::string, sync_id, always, "")                                                                       \
  M(std::string, session_id, always, "")                                                                    \
  M(bool, content_truncated, if_true, "")                                                                   \
  M(std::string, content, always, "")                                                                       \
  M(std::optional<std::string>, project, present, "The project the prompt was asked in, when it carries one.") \
  M(std::string, created_at, always, "")

#define VELTO_PROMPT_RESULT_OUTPUT(M)                                                                       \
  M(ProjectEnvelope, envelope, flatten, "")                                                                 \
  M(PromptOutput, prompt, always, "")                                                                       \
  M(std::optional<Truncation>, storage_truncation, present, "Set when the storage bound cut the prompt's content.")

#define VELTO_CAPTURE_PASSIVE_OUTPUT(M)                                                                     \
  M(ProjectEnvelope, envelope, flatten, "")                                                                 \
  M(std::uint64_t, extracted, always, "")                                                                   \
  M(std::uint64_t, saved, always, "")                                                                       \
  M(std::uint64_t, duplicates, always, "")                                                                  \
  M(std::uint64_t, dropped, always, "Learnings past the ceiling, which this capture did not keep.")         \
  M(std::optional<std::string>, hint, present, "Why nothing came out, when nothing did.")                   \
  M(std::optional<std::string>, session_id, present,                                                        \
    "The session these went to, said only when no session_id was passed.")

#define VELTO_MEMORY_LINE_OUTPUT(M)                                                                         \
  M(std::int64_t, id, always, "")                                                                           \
  M(std::string, type, always, "")                                                                          \
  M(std::string, title, always, "")                                                                         \
  M(std::vector<CaveatOutput>, caveats, not_empty,                                                          \
    "What the graph says about it, when anything does \u2014 the same warning the detailed entries carry, " \
    "because a superseded decision is no less superseded for being listed briefly.")

#define VELTO_SESSION_SUMMARY_OUTPUT(M)                                                                     \
  M(std::string, id, always, "")                                                                            \
  M(std::string, project, always, "")                                                                       \
  M(std::string, last_activity, always, "When the session last did something, not when it opened.")         \
  M(std::optional<std::string>, ended_at, present, "")                                                      \
  M(std::optional<std::string>, summary, present, "")                                                       \
  M(std::int64_t, observation_count, always, "")

#define VELTO_PROMPT_LINE_OUTPUT(M)                                                                         \
  M(std::string, content, always, "")                                                                       \
  M(std::string, created_at, always, "")

#define VELTO_CONTEXT_OUTPUT(M)                                                                             \
  M(ProjectEnvelope, envelope, flatten, "")                                                                 \
  M(std::uint64_t, count, always, "How many memories this answer found, across both lists.")                \
  M(std::string, memory_language, always, "What language to write and search memories in.")                \
  M(std::optional<std::string>, hint, present, "Carried when this project answered with nothing and the store did not.") \
  M(std::vector<ObservationOutput>, observations, always, "")                                               \
  M(std::vector<MemoryLineOutput>, also_remembered, always,                                                 \
    "Everything behind the newest few, as an index rather than a recital.")                                 \
  M(std::uint64_t, pinned_omitted, not_zero,                                                                \
    "How many pinned memories did not fit, when the shelf outgrew the block.")                              \
  M(std::vector<SessionSummaryOutput>, sessions, always, "")                                                \
  M(std::vector<PromptLineOutput>, prompts, always, "")                                                     \
  M(std::uint64_t, memories_omitted, not_zero, "How many of the two memory lists the byte budget left out.") \
  M(std::uint64_t, prompts_omitted, not_zero, "How many prompts the byte budget left out.")                 \
  M(std::uint64_t, sessions_omitted, not_zero, "How many sessions the byte budget left out.")               \
  M(bool, byte_limit_unmet, if_true,                                                                        \
    "Set when the byte bound asked for was still not met after every entry was dropped, because the "      \
    "envelope alone is larger than the bound.")

#define VELTO_SEARCH_MEMORY_OUTPUT(M)                                                                       \
  M(std::int64_t, id, always, "")                                                                           \
  M(std::string, type, always, "")                                                                          \
  M(std::string, title, always, "")                                                                         \
  M(std::string, content, always, "")                                                                       \
  M(std::optional<std::string>, tool_name, present, "")                                                     \
  M(std::optional<std::string>, project, present, "Present only when the memory is from a project other than the reply's.") \
  M(std::optional<std::string>, scope, present, "Present only when the scope is not `project`.")            \
  M(std::optional<std::string>, topic_key, present, "")                                                     \
  M(std::int64_t, revision_count, not_one, "")                                                              \
  M(std::int64_t, duplicate_count, not_one, "")                                                             \
  M(std::optional<std::string>, last_seen_at, present, "")                                                  \
  M(std::optional<std::string>, review_after, present, "")                                                  \
  M(std::optional<std::string>, prompt_sync_id, present, "")                                                \
  M(std::string, state, not_active, "`active`, `needs_review` or `deleted`. Absent when active.")           \
  M(bool, pinned, if_true, "")                                                                              \
  M(std::string, created_at, always, "")                                                                    \
  M(std::optional<std::string>, updated_at, present, "")                                                    \
  M(std::optional<std::string>, deleted_at, present, "")                                                    \
  M(bool, content_truncated, if_true, "")                                                                   \
  M(std::vector<CaveatOutput>, caveats, not_empty, "")

#define VELTO_SEARCH_RESULT_OUTPUT(M)                                                                       \
  M(SearchMemoryOutput, memory, flatten, "")                                                                \
  M(bool, partial, if_true,                                                                                 \
    "Present only on a memory that matched some of the words rather than all of them, so a widened answer " \
    "can be read row by row.")                                                                              \
  M(bool, semantic, if_true,                                                                                \
    "Present only on a memory found by meaning, not by the words asked for, so it may contain none of them.")

#define VELTO_SEARCH_OUTPUT(M)                                                                              \
  M(ProjectEnvelope, envelope, flatten, "")                                                                 \
  M(std::uint64_t, count, always,                                                                           \
    "How many memories are in `results` \u2014 the length of that list, not how many matched. When more "  \
    "matched than were returned, the hint says so.")                                                        \
  M(std::vector<SearchResultOutput>, results, always, "")                                                   \
  M(std::optional<std::string>, hint, present,                                                              \
    "Carried when nothing matched, when only some of the words did, or when a term was read as another "    \
    "word to answer.")

#define VELTO_OBSERVATION_VERSION_OUTPUT(M)                                                                 \
  M(std::int64_t, revision, always, "The revision_count the live memory held before the write replaced it.") \
  M(std::string, title, always, "")                                                                         \
  M(std::string, content, always, "The previous body, whole rather than previewed.")                        \
  M(std::string, replaced_at, always, "When the write that replaced this version happened.")

#define VELTO_OBSERVATION_RESULT_OUTPUT(M)                                                                  \
  M(ObservationOutput, observation, always, "The memory, carrying whatever the graph says against it.")     \
  M(std::optional<std::string>, directory, present,                                                         \
    "Where the memory was written from, when that was recorded. Read from mem_get_observation only: "      \
    "listings leave it out because a path on every line is the reply size they are bounded against.")     \
  M(std::optional<Truncation>, storage_truncation, present,                                                 \
    "Set when the storage bound cut the new body: what was stored is shorter than what was written.")      \
  M(std::optional<std::uint64_t>, replaced_bytes, present,                                                  \
    "Bytes of the body this update replaced, when it changed the title or body. Absent for a read, and "   \
    "for a change that only moved metadata.")                                                               \
  M(std::optional<std::string>, hint, present,                                                              \
    "Set when the replacement was under half the body it replaced, naming the read that returns the "      \
    "previous text, and when the relation graph could not be read, so `observation` carries no caveats "   \
    "because none were looked up and not because none exist.")                                              \
  M(std::vector<ObservationVersionOutput>, versions, not_empty,                                             \
    "The titles and bodies earlier writes replaced, newest first. Empty unless the read asked for history " \
    "with include_history.")

#define VELTO_TIMELINE_ENTRY_OUTPUT(M)                                                                      \
  M(std::int64_t, id, always, "")                                                                           \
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
  M(std::string, created_at, always, "")                                                                    \
  M(std::optional<std::string>, updated_at, present, "")                                                    \
  M(std::optional<std::string>, deleted_at, present, "")                                                    \
  M(bool, is_focus, if_true, "")                                                                            \
  M(bool, content_truncated, if_true, "")                                                                   \
  M(std::vector<CaveatOutput>, caveats, not_empty, "What the graph says about this memory, when anything does. Omitted when empty.")

#define VELTO_TIMELINE_OUTPUT(M)                                                                            \
  M(ObservationOutput, focus, always, "")                                                                   \
  M(std::vector<TimelineEntryOutput>, before, always, "")                                                   \
  M(std::vector<TimelineEntryOutput>, after, always, "")                                                    \
  M(std::optional<SessionOutput>, session_info, present, "")                                                \
  M(std::int64_t, before_total, always,                                                                     \
    "How many of the session come before the focus, and how many after. `before` and `after` are capped "  \
    "by the window you asked for, so these say whether there is more on either side.")                      \
  M(std::int64_t, after_total, always, "")                                                                  \
  M(std::optional<std::string>, hint, present,                                                              \
    "Said when the relation graph could not be read, so the neighbours carry no caveats because none were " \
    "looked up and not because none exist. Absent otherwise.")

#define VELTO_REVIEW_OUTPUT(M)                                                                              \
  M(std::string, action, always, "")                                                                        \
  M(std::uint64_t, count, always,                                                                           \
    "How many memories this answer carries \u2014 the length of `observations`.")                          \
  M(std::uint64_t, due_omitted, not_zero, "How many memories are due that this page does not carry.")       \
  M(std::vector<ObservationOutput>, observations, always, "")                                               \
  M(std::optional<ObservationOutput>, observation, present, "")                                             \
  M(std::optional<std::string>, hint, present,                                                              \
    "Said when the relation graph could not be read, so the memories here\n"                                \
    "carry no caveats because none were looked up and not because none\n"                                   \
    "exist. Absent otherwise.")

#define VELTO_PIN_OUTPUT(M)                                                                                 \
  M(std::int64_t, id, always, "")                                                                           \
  M(std::string, sync_id, always, "")                                                                       \
  M(bool, pinned, always, "")

#define VELTO_DELETE_OUTPUT(M)                                                                              \
  M(std::int64_t, id, always, "")                                                                           \
  M(bool, hard_delete, always, "")                                                                          \
  M(std::string, status, always, "")

#define VELTO_SUGGEST_TOPIC_KEY_OUTPUT(M) M(std::string, topic_key, always, "")

#define VELTO_DOCTOR_CHECK_OUTPUT(M)                                                                        \
  M(std::string, code, always, "")                                                                          \
  M(bool, ok, always, "")                                                                                   \
  M(std::optional<std::string>, detail, present, "")                                                        \
  M(std::string, severity, always,                                                                          \
    "`error`, `warning` or `info`. Only an `error` makes the report\n"                                      \
    "unhealthy; a `warning` is a degraded capability and is kept here.\n"                                   \
    "\n"                                                                                                    \
    "It follows `detail`, as in the store's own check, so that the two\n"                                   \
    "reports carry the same fields in the same order.")

#define VELTO_PROJECT_STATS_OUTPUT(M)                                                                       \
  M(std::string, name, always, "")                                                                          \
  M(std::int64_t, observation_count, always, "")                                                            \
  M(std::int64_t, session_count, always, "")                                                                \
  M(std::int64_t, prompt_count, always, "")                                                                 \
  M(std::optional<std::string>, last_activity, present,                                                     \
    "The newest instant anything happened in this project, carried so the per-project detail `mem_stats` " \
    "sends an agent to can answer the same question its bounded list does. Absent only for a project "     \
    "whose every row lacks a timestamp.")                                                                   \
  M(std::vector<std::string>, directories, always, "")

#define VELTO_FOREIGN_KEY_VIOLATION_OUTPUT(M)                                                               \
  M(std::string, table, always, "")                                                                         \
  M(std::optional<std::int64_t>, row_id, present, "")                                                       \
  M(std::string, parent, always, "")                                                                        \
  M(std::int64_t, foreign_key_index, always, "")

#define VELTO_DOCTOR_OUTPUT(M)                                                                              \
  M(std::optional<std::string>, project, present, "")                                                       \
  M(std::optional<std::string>, check, present, "")                                                         \
  M(std::optional<ProjectStatsOutput>, project_stats, present,                                              \
    "Present only when a project was explicitly requested and matched.")                                    \
  M(bool, healthy, always, "")                                                                              \
  M(std::string, version, always,                                                                           \
    "What this build is: its version, the commit it was built from, and the schema it supports, as "       \
    "`velto --version` prints it.")                                                                         \
  M(std::int32_t, schema_version, always,                                                                   \
    "What the store is stamped at, and what this build reads. Carried so an agent can say which of the "   \
    "two is behind when a binary refuses a store.")                                                         \
  M(std::int32_t, schema_supported, always, "")                                                             \
  M(std::vector<DoctorCheckOutput>, checks, always, "")                                                     \
  M(std::optional<std::vector<std::string>>, integrity_check, present,                                      \
    "The whole-file check's verdict, absent when that check was not run.")                                  \
  M(std::optional<std::vector<ForeignKeyViolationOutput>>, foreign_key_violations, null_when_absent,        \
    "The violations, as examples rather than as an inventory.")                                             \
  M(std::uint64_t, foreign_key_violations_omitted, not_zero,                                                \
    "How many violations there were beyond the ones listed.")                                               \
  M(std::optional<bool>, observation_fts_ok, present, "")                                                   \
  M(std::optional<bool>, prompt_fts_ok, present, "")                                                        \
  M(std::int64_t, observations, always, "")                                                                 \
  M(std::int64_t, observation_fts_rows, always, "")                                                         \
  M(std::int64_t, prompts, always, "")                                                                      \
  M(std::int64_t, prompt_fts_rows, always, "")                                                              \
  M(std::int64_t, pending_mutations, always, "")                                                            \
  M(std::string, journal_mode, always, "")                                                                  \
  M(std::int64_t, busy_timeout_ms, always, "")                                                              \
  M(std::vector<std::string>, issues, always, "")

#define VELTO_JUDGE_OUTPUT(M) M(RelationOutput, relation, always, "")
#define VELTO_COMPARE_OUTPUT(M) M(std::string, sync_id, always, "")

#define VELTO_CONSOLIDATE_OUTPUT(M)                                                                         \
  M(ObservationOutput, observation, always, "")                                                             \
  M(std::vector<RelationOutput>, relations, always,                                                         \
    "One judged `supersedes` relation per source, from the replacement to the\n"                            \
    "memory it replaced. Reversing one restores that source.")                                              \
  M(std::vector<std::int64_t>, source_ids, always,                                                          \
    "The source ids that were replaced, in the order they were asked for.")

#define VELTO_MERGE_PROJECTS_OUTPUT(M)                                                                      \
  M(std::string, canonical, always, "")                                                                     \
  M(std::vector<std::string>, sources_merged, always, "")                                                   \
  M(std::int64_t, observations_updated, always, "")                                                         \
  M(std::int64_t, sessions_updated, always, "")                                                             \
  M(std::int64_t, prompts_updated, always, "")                                                              \
  M(bool, enrolment_moved, if_true, "Said when the canonical project had to take over a source's enrolment.") \
  M(std::int64_t, topic_key_collisions, not_zero,                                                           \
    "How many topic keys now name two live memories in the merged project.")                                \
  M(bool, canonical_created, if_true, "Said when everything moved into a name the store did not hold.")

#define VELTO_CURRENT_PROJECT_OUTPUT(M)                                                                     \
  M(std::string, project, always, "")                                                                       \
  M(std::string, project_source, always, "")                                                                \
  M(std::string, project_path, always, "")                                                                  \
  M(std::string, cwd, always, "")                                                                           \
  M(std::vector<std::string>, available_projects, always, "")                                               \
  M(std::optional<std::string>, warning, present, "")                                                       \
  M(std::optional<std::string>, error_hint, present, "")

#define VELTO_PROJECT_STAT_OUTPUT(M)                                                                        \
  M(std::string, name, always, "")                                                                          \
  M(std::int64_t, observation_count, always, "")                                                            \
  M(std::int64_t, session_count, always, "")                                                                \
  M(std::int64_t, prompt_count, always, "")                                                                 \
  M(std::optional<std::string>, last_activity, present,                                                     \
    "The newest instant anything happened in this project. Absent only for a project whose every row "     \
    "lacks a timestamp.")

#define VELTO_STATS_OUTPUT(M)                                                                               \
  M(std::int64_t, total_sessions, always, "")                                                               \
  M(std::int64_t, total_observations, always, "")                                                           \
  M(std::int64_t, total_prompts, always, "")                                                                \
  M(std::vector<ProjectStatOutput>, projects, always,                                                       \
    "Each project that holds at least one live memory, most recently written first, at most the store's "  \
    "list ceiling \u2014 the same one every other list here is bounded by. `projects_omitted` says how "    \
    "many it left out, so a bounded list is not read as the whole inventory.")                              \
  M(std::uint64_t, projects_omitted, not_zero, "How many projects the ceiling left out. Absent when nothing was cut.")

// Every record, embedded ones first: R(name, member list, record description).
#define VELTO_OUTPUT_RECORDS(R)                          \
  R(CaveatOutput, VELTO_CAVEAT_OUTPUT, "")               \
  R(ObservationOutput, VELTO_OBSERVATION_OUTPUT, "")     \
  R(SessionOutput, VELTO_SESSION_OUTPUT, "")             \
  R(Truncation, VELTO_TRUNCATION, "")                    \
  R(RelationOutput, VELTO_RELATION_OUTPUT, "")           \
  R(ProjectEnvelope, VELTO_PROJECT_ENVELOPE, "")         \
  R(SavedMemory, VELTO_SAVED_MEMORY, "")                 \
  R(CandidateOutput, VELTO_CANDIDATE_OUTPUT, "")         \
  R(SaveOutput, VELTO_SAVE_OUTPUT, "")                   \
  R(SessionResultOutput, VELTO_SESSION_RESULT_OUTPUT, "") \
  R(PromptOutput, VELTO_PROMPT_OUTPUT, "")               \
  R(PromptResultOutput, VELTO_PROMPT_RESULT_OUTPUT, "")  \
  R(CapturePassiveOutput, VELTO_CAPTURE_PASSIVE_OUTPUT, "") \
  R(MemoryLineOutput, VELTO_MEMORY_LINE_OUTPUT,                                                        \
    "A memory named rather than quoted: what it is, and how to fetch it.")      \
  R(SessionSummaryOutput, VELTO_SESSION_SUMMARY_OUTPUT, "") \
  R(PromptLineOutput, VELTO_PROMPT_LINE_OUTPUT,                                                        \
    "A prompt as the opening context needs it: what was asked, and when.\n"                                 \
    "\n"                                                                                                    \
    "The full record answers `mem_save_prompt`, where the caller has just written\n"                        \
    "one and `sync_id` is what a later `mem_save` links itself to. Listed as\n"                             \
    "context it answers nothing: no tool anywhere takes a prompt's `id` or\n"                               \
    "`sync_id`, the `session_id` and `project` are the ones the reply already\n"                            \
    "names once at the top, and an agent reading \"what has this person been\n"                             \
    "asking\" can do nothing with any of them.")      \
  R(ContextOutput, VELTO_CONTEXT_OUTPUT, "")             \
  R(SearchMemoryOutput, VELTO_SEARCH_MEMORY_OUTPUT, "")  \
  R(SearchResultOutput, VELTO_SEARCH_RESULT_OUTPUT, "")  \
  R(SearchOutput, VELTO_SEARCH_OUTPUT, "")               \
  R(ObservationVersionOutput, VELTO_OBSERVATION_VERSION_OUTPUT, "One title and body a later write replaced.") \
  R(ObservationResultOutput, VELTO_OBSERVATION_RESULT_OUTPUT, "") \
  R(TimelineEntryOutput, VELTO_TIMELINE_ENTRY_OUTPUT, "") \
  R(TimelineOutput, VELTO_TIMELINE_OUTPUT, "")           \
  R(ReviewOutput, VELTO_REVIEW_OUTPUT, "")               \
  R(PinOutput, VELTO_PIN_OUTPUT, "")                     \
  R(DeleteOutput, VELTO_DELETE_OUTPUT, "")               \
  R(SuggestTopicKeyOutput, VELTO_SUGGEST_TOPIC_KEY_OUTPUT, "") \
  R(DoctorCheckOutput, VELTO_DOCTOR_CHECK_OUTPUT, "")    \
  R(ProjectStatsOutput, VELTO_PROJECT_STATS_OUTPUT, "")  \
  R(ForeignKeyViolationOutput, VELTO_FOREIGN_KEY_VIOLATION_OUTPUT, "") \
  R(DoctorOutput, VELTO_DOCTOR_OUTPUT, "")               \
  R(JudgeOutput, VELTO_JUDGE_OUTPUT, "")                 \
  R(CompareOutput, VELTO_COMPARE_OUTPUT, "")             \
  R(ConsolidateOutput, VELTO_CONSOLIDATE_OUTPUT, "")     \
  R(MergeProjectsOutput, VELTO_MERGE_PROJECTS_OUTPUT, "") \
  R(CurrentProjectOutput, VELTO_CURRENT_PROJECT_OUTPUT, "") \
  R(ProjectStatOutput, VELTO_PROJECT_STAT_OUTPUT, "")    \
  R(StatsOutput, VELTO_STATS_OUTPUT, "")
