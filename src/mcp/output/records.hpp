/*
 * Works as data for the preprocessor: each member list takes the name of another macro and calls
 * it once per row, so one row can become a struct field, a step of the writer or a schema
 * property. VELTO_OUTPUT_RECORDS at the end does the same one level up, handing each record's
 * name, list and description to the macro it is given. Nothing is declared until that expansion,
 * so the order of its rows, not the order of the #defines, decides whether an embedded record is
 * already known. The two shared runs of memory members have no row there and yield no struct of
 * their own. Changing a row therefore changes the C++ field, the JSON and the schema together.
 */
#pragma once
// The member lists of the tools' output records. Each list is the one declaration of
// its record: output.hpp expands it into the struct, output.cpp into the writer and
// the JSON Schema.
//
// M(type, name, write rule, description)
//   Always | Present (optional, left out when absent) | IfTrue | NotEmpty
//   | NotOne | NotZero | NotActive | NullWhenAbsent (always written, null when absent,
//   not required) | Flatten (members become the record's own)
// Records stand before the records that embed them.

#define VELTO_CAVEAT_OUTPUT(M)                                                                     \
  M(std::string, relation, Always, "`superseded_by` or `conflicts_with`, as this memory sees it.") \
  M(std::int64_t, other_id, Always, "")                                                            \
  M(std::string, other_title, Always, "")

// The runs of members a memory answer and a timeline neighbour share, as both write them.
#define VELTO_MEMORY_BODY_OUTPUT(M)                     \
  M(std::string, session_id, Always, "")                \
  M(std::string, type, Always, "")                      \
  M(std::string, title, Always, "")                     \
  M(std::string, content, Always, "")                   \
  M(std::optional<std::string>, tool_name, Present, "") \
  M(std::optional<std::string>, project, Present, "")   \
  M(std::string, scope, Always, "")                     \
  M(std::optional<std::string>, topic_key, Present, "") \
  M(std::int64_t, revision_count, NotOne, "")           \
  M(std::int64_t, duplicate_count, NotOne, "")          \
  M(std::optional<std::string>, last_seen_at, Present, "")
// Kept apart from the body run because the two users differ in what stands between them:
// VELTO_OBSERVATION_OUTPUT puts review_after, prompt_sync_id, state and pinned there,
// VELTO_TIMELINE_ENTRY_OUTPUT nothing. Joining the runs would move created_at ahead of those
// members in the written JSON. A row added here reaches both records, so its name must be free in
// each of them.
#define VELTO_MEMORY_TIMES_OUTPUT(M)                     \
  M(std::string, created_at, Always, "")                 \
  M(std::optional<std::string>, updated_at, Present, "") \
  M(std::optional<std::string>, deleted_at, Present, "")

// The full form of a memory, built from its own rows and the two shared runs. revision_count and
// duplicate_count start at 1 and are left out only at 1, so a reader takes absence as 1, while a 0
// would be written. The state words are those of observation_state in output.hpp: a deletion time
// wins over a review time, and a review_after of 09:15:00 already gives `needs_review` when `now`
// is exactly 09:15:00. The 400-byte preview rule behind content_truncated is reply_preview's: a
// body of 400 bytes stays whole, one of 401 becomes at most 385 bytes plus the 15 of "...
// [truncated]".
#define VELTO_OBSERVATION_OUTPUT(M)                                                              \
  M(std::int64_t, id, Always, "")                                                                \
  M(std::string, sync_id, Always, "")                                                            \
  VELTO_MEMORY_BODY_OUTPUT(M)                                                                    \
  M(std::optional<std::string>, review_after, Present, "")                                       \
  M(std::optional<std::string>, prompt_sync_id, Present,                                         \
    "The prompt this memory answers, when one was in flight when it was saved.")                 \
  M(std::string, state, NotActive, "`active`, `needs_review` or `deleted`. Absent when active.") \
  M(bool, pinned, IfTrue, "")                                                                    \
  VELTO_MEMORY_TIMES_OUTPUT(M)                                                                   \
  M(bool, content_truncated, IfTrue, "")                                                         \
  M(std::vector<CaveatOutput>, caveats, NotEmpty, "What the graph says about this memory, when anything does.")

// Carries its own project as a required member, so a record that embeds a session needs no
// ProjectEnvelope to say which project it belongs to. ended_at and summary are optional, and their
// absence is told apart from an empty string, which is written as "". summary_truncated must be
// set together with a cut summary: left at false it disappears from the JSON, and the reader takes
// the text as whole.
#define VELTO_SESSION_OUTPUT(M)                                             \
  M(std::string, id, Always, "")                                            \
  M(std::string, project, Always, "")                                       \
  M(std::string, directory, Always, "")                                     \
  M(std::string, started_at, Always, "")                                    \
  M(std::optional<std::string>, ended_at, Present, "")                      \
  M(std::optional<std::string>, summary, Present,                           \
    "The session's summary, cut like every other body this surface sends.") \
  M(bool, summary_truncated, IfTrue, "Whether `summary` was cut. Absent when it was not.")

// Both lengths are written even when 0, so the signal that a cut took place is the presence of the
// whole object. For that reason the records hold it as std::optional with the Present rule: a
// plain member would write two zeros on each reply that had no cut. With original_bytes 1200 and
// stored_bytes 1000, the stored text is 200 bytes shorter than the one the bound saw.
#define VELTO_TRUNCATION(M)                                                      \
  M(std::uint64_t, original_bytes, Always,                                       \
    "The length of the text the bound saw, after any private span was removed.") \
  M(std::uint64_t, stored_bytes, Always, "The length of what was actually stored.")

// Two different cuts can meet on one text, and each has its own member. reason_truncated speaks of
// this reply only, and the stored reason may be longer; reason_storage_truncation says that the
// stored text itself is short, so reading it again brings nothing back. The evidence pair works
// the same way. confidence is left out when no value is held, while a held 0.0 is written; a value
// that is not finite comes out as null under the writer's number rule. The marked_by members are
// independent optionals, so one may appear without the others.
#define VELTO_RELATION_OUTPUT(M)                                                                    \
  M(std::int64_t, id, Always, "")                                                                   \
  M(std::string, sync_id, Always, "")                                                               \
  M(std::string, source_id, Always, "")                                                             \
  M(std::string, target_id, Always, "")                                                             \
  M(std::string, relation, Always, "")                                                              \
  M(std::optional<std::string>, reason, Present,                                                    \
    "Why the verdict was given, cut like every other body this surface\n"                           \
    "sends. Read back rather than echoed: this is the stored form, with any\n"                      \
    "private markers already removed.")                                                             \
  M(bool, reason_truncated, IfTrue, "Whether `reason` was cut. Absent when it was not.")            \
  M(std::optional<std::string>, evidence, Present, "What the verdict rests on, cut the same way.")  \
  M(bool, evidence_truncated, IfTrue, "Whether `evidence` was cut. Absent when it was not.")        \
  M(std::optional<Truncation>, reason_storage_truncation, Present,                                  \
    "Set when the storage bound cut the reason: what was stored is shorter\n"                       \
    "than what was written.")                                                                       \
  M(std::optional<Truncation>, evidence_storage_truncation, Present, "The same, for the evidence.") \
  M(std::optional<double>, confidence, Present, "")                                                 \
  M(std::string, judgment_status, Always, "")                                                       \
  M(std::optional<std::string>, marked_by_actor, Present, "")                                       \
  M(std::optional<std::string>, marked_by_kind, Present, "")                                        \
  M(std::optional<std::string>, marked_by_model, Present, "")                                       \
  M(std::optional<std::string>, session_id, Present, "")                                            \
  M(std::string, created_at, Always, "")                                                            \
  M(std::string, updated_at, Always, "")

// Embedded with the Flatten rule: in C++ the values are reached through the `envelope` field, as
// in `record.envelope.project`, but in the JSON `project` stands at the level of the embedding
// record and no `envelope` key appears. A name added here must thus differ from the members of
// each record that flattens it. `hint`, for one, would clash, since the save, capture, context and
// search replies already have a member of that name.
#define VELTO_PROJECT_ENVELOPE(M)            \
  M(std::string, project, Always, "")        \
  M(std::string, project_source, Always, "") \
  M(std::optional<std::string>, project_path, Present, "Where the project lives on disk, when the call carries one.")

// The short form of a memory inside a save reply, without its content. A default-made SavedMemory
// has state "active", since the NotActive rule gives the field that starting value, and so writes
// no state at all. A caller has to set the field only for the other two words. An empty state is
// not the same as an active one: it differs from "active" and would be written as "".
#define VELTO_SAVED_MEMORY(M)                           \
  M(std::int64_t, id, Always, "")                       \
  M(std::string, type, Always, "")                      \
  M(std::string, title, Always, "")                     \
  M(std::optional<std::string>, topic_key, Present, "") \
  M(std::string, state, NotActive, "`active`, `needs_review` or `deleted`. Absent when active.")

// Here title comes before type, while VELTO_SAVED_MEMORY has type before title. Both are
// std::string, so a positional initializer copied from one record to the other would compile and
// swap the two values without a warning. Each candidate has its own judgment_id, always written,
// unlike the optional judgment_id at the top of the save reply. A score that is not finite is
// written as null, so the caller should fill in a finite number.
#define VELTO_CANDIDATE_OUTPUT(M)                       \
  M(std::int64_t, id, Always, "")                       \
  M(std::string, title, Always, "")                     \
  M(std::string, type, Always, "")                      \
  M(std::optional<std::string>, topic_key, Present, "") \
  M(double, score, Always, "")                          \
  M(std::string, judgment_id, Always, "")

// The rules here separate "none" from "not said". candidates is written even as an empty list and
// judgment_required even as false, so a caller can test both without looking for the key first;
// caveats disappears when empty. replaced_bytes is an optional under Present, so a held 0 is still
// written, where NotZero would hide it. The saved memory is nested under `observation`, but the
// project members stand at the top through the flattened envelope. In this list, as in the others,
// a `//` comment before a trailing backslash would swallow the rows that follow, because lines are
// joined before comments are removed.
#define VELTO_SAVE_OUTPUT(M)                                                       \
  M(std::string, status, Always, "")                                               \
  M(std::optional<std::string>, hint, Present,                                     \
    "Said when a summary was saved without a name anybody could find it by.\n"     \
    "\n"                                                                           \
    "A summary takes its title from the first line of its body that is not a\n"    \
    "heading. When there is no such line \u2014 a heading and a date, which is\n"  \
    "what the server instructions warn about in as many words \u2014 the memory\n" \
    "falls back to `Session summary: <project>`, which is what several\n"          \
    "hundred of them were called before they had headlines, and what made\n"       \
    "them unfindable: 9.6% could be retrieved by their own words against\n"        \
    "99.9% of memories with a title of their own.\n"                               \
    "\n"                                                                           \
    "The agent that wrote it is the only one who can fix it, and only while\n"     \
    "it still remembers what the session was for. So it is told there and\n"       \
    "then rather than left to notice months later that a summary has no name.")    \
  M(ProjectEnvelope, envelope, Flatten, "")                                        \
  M(SavedMemory, observation, Always, "")                                          \
  M(bool, judgment_required, Always, "")                                           \
  M(std::optional<std::string>, judgment_status, Present, "")                      \
  M(std::optional<std::string>, judgment_id, Present, "")                          \
  M(std::vector<CandidateOutput>, candidates, Always, "")                          \
  M(std::optional<Truncation>, storage_truncation, Present,                        \
    "Set when the storage bound cut the body: what was stored is shorter than\n"   \
    "what was written and the tail was not kept, so the caller has to split\n"     \
    "the memory to keep it all. A different cut from `content_truncated`,\n"       \
    "which describes the reply's 400-byte preview.")                               \
  M(std::optional<std::uint64_t>, replaced_bytes, Present,                         \
    "Bytes of the body this save replaced, when it landed on an existing\n"        \
    "topic key and changed its content. Absent on an insert, a deduplicated\n"     \
    "save, and a change that kept the same text.")                                 \
  M(std::optional<std::string>, session_id, Present,                               \
    "The session this went to, said only when no session_id was passed.")          \
  M(std::vector<CaveatOutput>, caveats, NotEmpty,                                  \
    "What the relation graph says about the memory this save resolved to,\n"       \
    "present only when that memory already existed. A deduplicated or\n"           \
    "revised save names a memory some later one may have overturned, and the\n"    \
    "reply would otherwise present it as standing; a fresh insert has no\n"        \
    "relations yet and says nothing.")

// The session is nested under its own key, and its summary can be short for two reasons that are
// told in two places. `session.summary_truncated` marks a cut made for this reply, while
// storage_truncation next to the session marks text that was not stored. Either can appear without
// the other, so one must not be derived from the other.
#define VELTO_SESSION_RESULT_OUTPUT(M)  \
  M(SessionOutput, session, Always, "") \
  M(std::optional<Truncation>, storage_truncation, Present, "Set when the storage bound cut the summary.")

// content_truncated stands before content here, the reverse of the memory records, and the writer
// keeps that order. Moving the row would change the compact text of each reply that holds a cut
// prompt. The flag is left out when false, so content is then the first member after session_id.
#define VELTO_PROMPT_OUTPUT(M)                                                                                 \
  M(std::int64_t, id, Always, "")                                                                              \
  M(std::string, sync_id, Always, "")                                                                          \
  M(std::string, session_id, Always, "")                                                                       \
  M(bool, content_truncated, IfTrue, "")                                                                       \
  M(std::string, content, Always, "")                                                                          \
  M(std::optional<std::string>, project, Present, "The project the prompt was asked in, when it carries one.") \
  M(std::string, created_at, Always, "")

// The project can appear twice without a clash, because only the envelope is flattened. The reply
// has the form {"project": ..., "project_source": ..., "prompt": {..., "project": ...}}, where the
// inner one is optional and belongs to the prompt itself. Flattening `prompt` as well would put
// two members named `project` on one level.
#define VELTO_PROMPT_RESULT_OUTPUT(M)       \
  M(ProjectEnvelope, envelope, Flatten, "") \
  M(PromptOutput, prompt, Always, "")       \
  M(std::optional<Truncation>, storage_truncation, Present, "Set when the storage bound cut the prompt's content.")

// The four counters use Always, so a capture that found nothing still writes "extracted": 0 and
// "saved": 0 rather than an object with no numbers in it. That holds for dropped too, although the
// omission counters of the context, review and stats replies follow NotZero and vanish at 0. All
// four start at 0, so a counter the caller forgets to fill reads as a real zero.
#define VELTO_CAPTURE_PASSIVE_OUTPUT(M)                                                             \
  M(ProjectEnvelope, envelope, Flatten, "")                                                         \
  M(std::uint64_t, extracted, Always, "")                                                           \
  M(std::uint64_t, saved, Always, "")                                                               \
  M(std::uint64_t, duplicates, Always, "")                                                          \
  M(std::uint64_t, dropped, Always, "Learnings past the ceiling, which this capture did not keep.") \
  M(std::optional<std::string>, hint, Present, "Why nothing came out, when nothing did.")           \
  M(std::optional<std::string>, session_id, Present,                                                \
    "The session these went to, said only when no session_id was passed.")

// Holds no content and no truncation flag: a reader who wants the body has to fetch it by id. In a
// context reply these lines go first when the byte limit is too small. fit_context_to_byte_limit
// empties also_remembered from its end before it touches a detailed observation, so the order of
// the list decides which lines survive the longest.
#define VELTO_MEMORY_LINE_OUTPUT(M)                                                                         \
  M(std::int64_t, id, Always, "")                                                                           \
  M(std::string, type, Always, "")                                                                          \
  M(std::string, title, Always, "")                                                                         \
  M(std::vector<CaveatOutput>, caveats, NotEmpty,                                                           \
    "What the graph says about it, when anything does \u2014 the same warning the detailed entries carry, " \
    "because a superseded decision is no less superseded for being listed briefly.")

// A lighter record than SessionOutput, with last_activity in place of started_at and no directory.
// It has no summary_truncated either, so nothing in the entry tells a reader whether the summary
// was cut. observation_count is always written, which makes a session without memories show 0
// rather than lack the key.
#define VELTO_SESSION_SUMMARY_OUTPUT(M)                                                             \
  M(std::string, id, Always, "")                                                                    \
  M(std::string, project, Always, "")                                                               \
  M(std::string, last_activity, Always, "When the session last did something, not when it opened.") \
  M(std::optional<std::string>, ended_at, Present, "")                                              \
  M(std::optional<std::string>, summary, Present, "")                                               \
  M(std::int64_t, observation_count, Always, "")

// Both members are always written, so each entry has the same two keys, even for an empty prompt.
// An added member would be paid for once per listed prompt within the byte limit of the context
// reply, where whole prompts are dropped to make room.
#define VELTO_PROMPT_LINE_OUTPUT(M)   \
  M(std::string, content, Always, "") \
  M(std::string, created_at, Always, "")

// The four lists are what fit_context_to_byte_limit shortens, one last entry at a time:
// also_remembered, then observations, then prompts, then sessions. The first two share
// memories_omitted. With 2 lines in also_remembered and 3 observations, four drops empty the first
// list, leave 1 observation and raise memories_omitted by 4; prompts and sessions stay untouched.
// An emptied list is still written as [], so the counter is what tells "dropped" from "none
// there". pinned_omitted is a separate count with a separate cause. A new list added here is not
// shortened until the fit and drop_last_context_entry know of it.
#define VELTO_CONTEXT_OUTPUT(M)                                                                                        \
  M(ProjectEnvelope, envelope, Flatten, "")                                                                            \
  M(std::uint64_t, count, Always, "How many memories this answer found, across both lists.")                           \
  M(std::string, memory_language, Always, "What language to write and search memories in.")                            \
  M(std::optional<std::string>, hint, Present,                                                                         \
    "Carried when this project answered with nothing and the store did not.")                                          \
  M(std::vector<ObservationOutput>, observations, Always, "")                                                          \
  M(std::vector<MemoryLineOutput>, also_remembered, Always,                                                            \
    "Everything behind the newest few, as an index rather than a recital.")                                            \
  M(std::uint64_t, pinned_omitted, NotZero, "How many pinned memories did not fit, when the shelf outgrew the block.") \
  M(std::vector<SessionSummaryOutput>, sessions, Always, "")                                                           \
  M(std::vector<PromptLineOutput>, prompts, Always, "")                                                                \
  M(std::uint64_t, memories_omitted, NotZero, "How many of the two memory lists the byte budget left out.")            \
  M(std::uint64_t, prompts_omitted, NotZero, "How many prompts the byte budget left out.")                             \
  M(std::uint64_t, sessions_omitted, NotZero, "How many sessions the byte budget left out.")                           \
  M(bool, byte_limit_unmet, IfTrue,                                                                                    \
    "Set when the byte bound asked for was still not met after every entry was dropped, because the "                  \
    "envelope alone is larger than the bound.")

// Spells its rows out rather than using VELTO_MEMORY_BODY_OUTPUT, because it has no session_id and
// holds scope as an optional. A change to the shared run therefore does not reach search results,
// and has to be repeated here if it should. project and scope are left out in the usual case, so
// the code that fills the record must compare them with the reply's project and with `project`
// first: the Present rule tests only whether a value is held, not what it is.
#define VELTO_SEARCH_MEMORY_OUTPUT(M)                                                            \
  M(std::int64_t, id, Always, "")                                                                \
  M(std::string, type, Always, "")                                                               \
  M(std::string, title, Always, "")                                                              \
  M(std::string, content, Always, "")                                                            \
  M(std::optional<std::string>, tool_name, Present, "")                                          \
  M(std::optional<std::string>, project, Present,                                                \
    "Present only when the memory is from a project other than the reply's.")                    \
  M(std::optional<std::string>, scope, Present, "Present only when the scope is not `project`.") \
  M(std::optional<std::string>, topic_key, Present, "")                                          \
  M(std::int64_t, revision_count, NotOne, "")                                                    \
  M(std::int64_t, duplicate_count, NotOne, "")                                                   \
  M(std::optional<std::string>, last_seen_at, Present, "")                                       \
  M(std::optional<std::string>, review_after, Present, "")                                       \
  M(std::optional<std::string>, prompt_sync_id, Present, "")                                     \
  M(std::string, state, NotActive, "`active`, `needs_review` or `deleted`. Absent when active.") \
  M(bool, pinned, IfTrue, "")                                                                    \
  M(std::string, created_at, Always, "")                                                         \
  M(std::optional<std::string>, updated_at, Present, "")                                         \
  M(std::optional<std::string>, deleted_at, Present, "")                                         \
  M(bool, content_truncated, IfTrue, "")                                                         \
  M(std::vector<CaveatOutput>, caveats, NotEmpty, "")

// Flattening puts the memory's members and the two flags on one level: a row reads {"id": ...,
// "type": ..., "partial": true}, with no `memory` key, while C++ code reaches the id as
// `result.memory.id`. The flags come last because the order of declaration is the order of
// writing. Both are absent when false, so a row with neither is one that matched on all the words.
#define VELTO_SEARCH_RESULT_OUTPUT(M)                                                                       \
  M(SearchMemoryOutput, memory, Flatten, "")                                                                \
  M(bool, partial, IfTrue,                                                                                  \
    "Present only on a memory that matched some of the words rather than all of them, so a widened answer " \
    "can be read row by row.")                                                                              \
  M(bool, semantic, IfTrue,                                                                                 \
    "Present only on a memory found by meaning, not by the words asked for, so it may contain none of them.")

// count has to be set to the length of results by whoever fills the record; nothing in the
// declaration ties the two together, and an entry removed later would leave count too high. If 40
// memories matched and 10 are returned, count is 10 and the hint tells of the rest. The hint is
// one string for several situations, so a caller cannot tell them apart by its presence alone.
#define VELTO_SEARCH_OUTPUT(M)                                                                            \
  M(ProjectEnvelope, envelope, Flatten, "")                                                               \
  M(std::uint64_t, count, Always,                                                                         \
    "How many memories are in `results` \u2014 the length of that list, not how many matched. When more " \
    "matched than were returned, the hint says so.")                                                      \
  M(std::vector<SearchResultOutput>, results, Always, "")                                                 \
  M(std::optional<std::string>, hint, Present,                                                            \
    "Carried when nothing matched, when only some of the words did, or when a term was read as another "  \
    "word to answer.")

// revision follows Always, so a first version is written with 1, unlike the revision_count of a
// memory, which is left out at 1. There is no truncation flag because the content is not
// previewed; a reply with several versions of a long body grows with the full length of each, and
// the 400-byte rule does not hold it down.
#define VELTO_OBSERVATION_VERSION_OUTPUT(M)                                                                  \
  M(std::int64_t, revision, Always,                                                                          \
    "The revision_count the memory held with this text, or one above the version before it where copies "    \
    "edited on two machines held the same count: the versions are numbered in the order they were written.") \
  M(std::string, title, Always, "")                                                                          \
  M(std::string, content, Always, "The previous body, whole rather than previewed.")                         \
  M(std::string, replaced_at, Always,                                                                        \
    "When the last copy of the memory that held this text was written, on whichever machine.")

// The memory is nested, not flattened, so its content_truncated and caveats are read under
// `observation`, while storage_truncation and replaced_bytes describe the write and stand at the
// top. replaced_bytes can be a held 0, for a body that was empty before, and this is written; only
// a missing value leaves the key out. versions is left out when empty, so a memory without history
// looks the same whether or not the read asked for it. An empty caveats list is equally silent,
// which is why a failed graph read has to be told in the hint.
#define VELTO_OBSERVATION_RESULT_OUTPUT(M)                                                                  \
  M(ObservationOutput, observation, Always, "The memory, carrying whatever the graph says against it.")     \
  M(std::optional<std::string>, directory, Present,                                                         \
    "Where the memory was written from, when that was recorded. Read from mem_get_observation only: "       \
    "listings leave it out because a path on every line is the reply size they are bounded against.")       \
  M(std::optional<Truncation>, storage_truncation, Present,                                                 \
    "Set when the storage bound cut the new body: what was stored is shorter than what was written.")       \
  M(std::optional<std::uint64_t>, replaced_bytes, Present,                                                  \
    "Bytes of the body this update replaced, when it changed the title or body. Absent for a read, and "    \
    "for a change that only moved metadata.")                                                               \
  M(std::optional<std::string>, hint, Present,                                                              \
    "Set when the replacement was under half the body it replaced, naming the read that returns the "       \
    "previous text, and when the relation graph could not be read, so `observation` carries no caveats "    \
    "because none were looked up and not because none exist.")                                              \
  M(std::vector<ObservationVersionOutput>, versions, NotEmpty,                                              \
    "The titles and bodies earlier writes replaced, newest first. Empty unless the read asked for history " \
    "with include_history.")

// A neighbour has no state, pinned, review_after or sync_id; a deleted one can be recognised only
// by the deleted_at that comes with the shared times run. Code written for ObservationOutput
// cannot take this record in its place: the two are separate structs with no common base, and they
// agree only through the two shared runs. is_focus and content_truncated are left out when false.
#define VELTO_TIMELINE_ENTRY_OUTPUT(M)            \
  M(std::int64_t, id, Always, "")                 \
  VELTO_MEMORY_BODY_OUTPUT(M)                     \
  VELTO_MEMORY_TIMES_OUTPUT(M)                    \
  M(bool, is_focus, IfTrue, "")                   \
  M(bool, content_truncated, IfTrue, "")          \
  M(std::vector<CaveatOutput>, caveats, NotEmpty, \
    "What the graph says about this memory, when anything does. Omitted when empty.")

// The focus is a full ObservationOutput, and the neighbours are the smaller TimelineEntryOutput.
// The totals are always written and must be counted over the session, not taken from the capped
// lists: before_total 12 with 5 entries in before tells a reader that 7 more lie on that side, and
// 0 with an empty list that there are none. Setting a total to the length of its list would hide
// the rest.
#define VELTO_TIMELINE_OUTPUT(M)                                                                            \
  M(ObservationOutput, focus, Always, "")                                                                   \
  M(std::vector<TimelineEntryOutput>, before, Always, "")                                                   \
  M(std::vector<TimelineEntryOutput>, after, Always, "")                                                    \
  M(std::optional<SessionOutput>, session_info, Present, "")                                                \
  M(std::int64_t, before_total, Always,                                                                     \
    "How many of the session come before the focus, and how many after. `before` and `after` are capped "   \
    "by the window you asked for, so these say whether there is more on either side.")                      \
  M(std::int64_t, after_total, Always, "")                                                                  \
  M(std::optional<std::string>, hint, Present,                                                              \
    "Said when the relation graph could not be read, so the neighbours carry no caveats because none were " \
    "looked up and not because none exist. Absent otherwise.")

// Serves an answer with a list and one with a single memory. observations is always written, so a
// reply that fills only `observation` still carries an empty list and a count that starts at 0.
// due_omitted is for what lies beyond the page: with 25 memories due and 20 on the page it is 5,
// and with all of them on the page it is left out. count and due_omitted are filled separately and
// must be kept in step with the list.
#define VELTO_REVIEW_OUTPUT(M)                                                                                  \
  M(std::string, action, Always, "")                                                                            \
  M(std::uint64_t, count, Always, "How many memories this answer carries \u2014 the length of `observations`.") \
  M(std::uint64_t, due_omitted, NotZero, "How many memories are due that this page does not carry.")            \
  M(std::vector<ObservationOutput>, observations, Always, "")                                                   \
  M(std::optional<ObservationOutput>, observation, Present, "")                                                 \
  M(std::optional<std::string>, hint, Present,                                                                  \
    "Said when the relation graph could not be read, so the memories here\n"                                    \
    "carry no caveats because none were looked up and not because none\n"                                       \
    "exist. Absent otherwise.")

// pinned follows Always here, while ObservationOutput writes it only when true. This reply is
// about the flag itself, so false has to be visible as an answer: with IfTrue, a memory that is
// not pinned would give a reply that says nothing about pinning.
#define VELTO_PIN_OUTPUT(M)           \
  M(std::int64_t, id, Always, "")     \
  M(std::string, sync_id, Always, "") \
  M(bool, pinned, Always, "")

// hard_delete is written as false too, so the reply states which kind of deletion it reports and a
// reader need not draw that from a missing key. status starts as an empty string and is always
// written, so a caller that leaves it unset sends "status": "".
#define VELTO_DELETE_OUTPUT(M)     \
  M(std::int64_t, id, Always, "")  \
  M(bool, hard_delete, Always, "") \
  M(std::string, status, Always, "")

// A record even for a single string, because a tool's structured content in MCP is a JSON object;
// the caller gets {"topic_key": ...} and not a bare string. A further member can be added later
// without changing the place of this one.
#define VELTO_SUGGEST_TOPIC_KEY_OUTPUT(M) M(std::string, topic_key, Always, "")

// ok starts at false and severity as an empty string, and both are always written. A check that is
// filled only in part therefore reads as failed, with a severity that is none of the three words,
// so both have to be set. ok and severity are independent fields: a failed check with `warning`
// has ok false and yet leaves the report as a whole healthy.
#define VELTO_DOCTOR_CHECK_OUTPUT(M)                                      \
  M(std::string, code, Always, "")                                        \
  M(bool, ok, Always, "")                                                 \
  M(std::optional<std::string>, detail, Present, "")                      \
  M(std::string, severity, Always,                                        \
    "`error`, `warning` or `info`. Only an `error` makes the report\n"    \
    "unhealthy; a `warning` is a degraded capability and is kept here.\n" \
    "\n"                                                                  \
    "It follows `detail`, as in the store's own check, so that the two\n" \
    "reports carry the same fields in the same order.")

// One letter apart from ProjectStatOutput, and the two are not interchangeable: this record adds
// directories and is the one DoctorOutput embeds, while StatsOutput lists the other. Their first
// five members have the same names, types and order, but nothing enforces it. A change to one of
// those rows has to be made in both lists if the two replies are to stay alike.
#define VELTO_PROJECT_STATS_OUTPUT(M)                                                                      \
  M(std::string, name, Always, "")                                                                         \
  M(std::int64_t, observation_count, Always, "")                                                           \
  M(std::int64_t, session_count, Always, "")                                                               \
  M(std::int64_t, prompt_count, Always, "")                                                                \
  M(std::optional<std::string>, last_activity, Present,                                                    \
    "The newest instant anything happened in this project, carried so the per-project detail `mem_stats` " \
    "sends an agent to can answer the same question its bounded list does. Absent only for a project "     \
    "whose every row lacks a timestamp.")                                                                  \
  M(std::vector<std::string>, directories, Always, "")

// The members match the four columns SQLite gives for a foreign key check. row_id is optional
// because SQLite reports NULL there for a table made WITHOUT ROWID; with a plain integer such a
// row would look as if it had id 0. foreign_key_index is the number of the constraint within the
// table, and 0 is a valid one, so it is always written.
#define VELTO_FOREIGN_KEY_VIOLATION_OUTPUT(M)         \
  M(std::string, table, Always, "")                   \
  M(std::optional<std::int64_t>, row_id, Present, "") \
  M(std::string, parent, Always, "")                  \
  M(std::int64_t, foreign_key_index, Always, "")

// Three rules keep an answer apart from a missing one. foreign_key_violations is null when no list
// is held, [] when an empty list is held, and integrity_check in the first case has no key at all.
// The two FTS flags are std::optional<bool> under Present, so a held false is written; IfTrue
// would make a failed check look like one without a result. healthy starts at false, so a
// half-filled report does not claim health. The nested types work as macro arguments because they
// contain no comma: a type such as std::map<K, V> would be split in two and needs an alias first.
#define VELTO_DOCTOR_OUTPUT(M)                                                                                        \
  M(std::optional<std::string>, project, Present, "")                                                                 \
  M(std::optional<std::string>, check, Present, "")                                                                   \
  M(std::optional<ProjectStatsOutput>, project_stats, Present,                                                        \
    "Present only when a project was explicitly requested and matched.")                                              \
  M(bool, healthy, Always, "")                                                                                        \
  M(std::string, version, Always,                                                                                     \
    "What this build is: its version, the commit it was built from, and the schema it supports, as "                  \
    "`velto --version` prints it.")                                                                                   \
  M(std::int32_t, schema_version, Always,                                                                             \
    "What the store is stamped at, and what this build reads. Carried so an agent can say which of the "              \
    "two is behind when a binary refuses a store.")                                                                   \
  M(std::int32_t, schema_supported, Always, "")                                                                       \
  M(std::vector<DoctorCheckOutput>, checks, Always, "")                                                               \
  M(std::optional<std::vector<std::string>>, integrity_check, Present,                                                \
    "The whole-file check's verdict, absent when that check was not run.")                                            \
  M(std::optional<std::vector<ForeignKeyViolationOutput>>, foreign_key_violations, NullWhenAbsent,                    \
    "The violations, as examples rather than as an inventory.")                                                       \
  M(std::uint64_t, foreign_key_violations_omitted, NotZero, "How many violations there were beyond the ones listed.") \
  M(std::optional<bool>, observation_fts_ok, Present, "")                                                             \
  M(std::optional<bool>, prompt_fts_ok, Present, "")                                                                  \
  M(std::int64_t, observations, Always, "")                                                                           \
  M(std::int64_t, observation_fts_rows, Always, "")                                                                   \
  M(std::int64_t, prompts, Always, "")                                                                                \
  M(std::int64_t, prompt_fts_rows, Always, "")                                                                        \
  M(std::int64_t, pending_mutations, Always, "")                                                                      \
  M(std::string, journal_mode, Always, "")                                                                            \
  M(std::int64_t, busy_timeout_ms, Always, "")                                                                        \
  M(std::vector<std::string>, issues, Always, "")

// The relation stands under its own key, although it is the only member, so its fields are read as
// `relation.sync_id` and not at the top. Flatten would lift them up and break readers that expect
// the key.
#define VELTO_JUDGE_OUTPUT(M) M(RelationOutput, relation, Always, "")
// Holds just the identifier, at the top level and not inside a `relation` object as in
// JudgeOutput. A reader that handles both replies has to look for sync_id in two places.
#define VELTO_COMPARE_OUTPUT(M) M(std::string, sync_id, Always, "")

// relations and source_ids describe the same sources and should have the same length: for three
// replaced memories, three relations and three ids. Both are always written. The relations name
// their ends by strings, source_id and target_id, while source_ids holds integers, so the values
// of the two lists cannot be compared directly. `observation` is the replacement in its full form
// and can carry its own content_truncated.
#define VELTO_CONSOLIDATE_OUTPUT(M)                                              \
  M(ObservationOutput, observation, Always, "")                                  \
  M(std::vector<RelationOutput>, relations, Always,                              \
    "One judged `supersedes` relation per source, from the replacement to the\n" \
    "memory it replaced. Reversing one restores that source.")                   \
  M(std::vector<std::int64_t>, source_ids, Always,                               \
    "The source ids that were replaced, in the order they were asked for.")

// The three update counts are always written, so a merge that moved nothing shows zeros. The
// remaining members follow the opposite rule and appear only when there is something to tell.
// topic_key_collisions is left out at 0, so its absence means no collision was counted, and a
// caller that does not run the count must not let that pass as a result.
#define VELTO_MERGE_PROJECTS_OUTPUT(M)                                                                       \
  M(std::string, canonical, Always, "")                                                                      \
  M(std::vector<std::string>, sources_merged, Always, "")                                                    \
  M(std::int64_t, observations_updated, Always, "")                                                          \
  M(std::int64_t, sessions_updated, Always, "")                                                              \
  M(std::int64_t, prompts_updated, Always, "")                                                               \
  M(bool, enrolment_moved, IfTrue, "Said when the canonical project had to take over a source's enrolment.") \
  M(std::int64_t, topic_key_collisions, NotZero,                                                             \
    "How many topic keys now name two live memories in the merged project.")                                 \
  M(bool, canonical_created, IfTrue, "Said when everything moved into a name the store did not hold.")

// Repeats the three members of the project envelope rather than flattening it, because
// project_path is a plain, always written string here and an optional there. A missing path comes
// out as "" and not as an absent key, and a change to VELTO_PROJECT_ENVELOPE does not reach this
// reply. available_projects is written as [] when there are none, while warning and error_hint are
// left out when they hold no value.
#define VELTO_CURRENT_PROJECT_OUTPUT(M)                       \
  M(std::string, project, Always, "")                         \
  M(std::string, project_source, Always, "")                  \
  M(std::string, project_path, Always, "")                    \
  M(std::string, cwd, Always, "")                             \
  M(std::vector<std::string>, available_projects, Always, "") \
  M(std::optional<std::string>, warning, Present, "")         \
  M(std::optional<std::string>, error_hint, Present, "")

// A row of the list in StatsOutput. It has no directories, which keeps a list of many projects
// short; ProjectStatsOutput is the record that has them. The counts are always written, so a
// project with memories but no prompts shows "prompt_count": 0.
#define VELTO_PROJECT_STAT_OUTPUT(M)                                                                   \
  M(std::string, name, Always, "")                                                                     \
  M(std::int64_t, observation_count, Always, "")                                                       \
  M(std::int64_t, session_count, Always, "")                                                           \
  M(std::int64_t, prompt_count, Always, "")                                                            \
  M(std::optional<std::string>, last_activity, Present,                                                \
    "The newest instant anything happened in this project. Absent only for a project whose every row " \
    "lacks a timestamp.")

// The rows of projects can add up to less than the totals, because the list is bounded and the
// totals are separate fields. If the ceiling were 100 and 130 projects qualified, the list would
// hold 100 and projects_omitted would be 30; at 0 the member is left out and the list is complete.
// The count has to be taken before the list is cut, since the remaining rows no longer tell how
// many there were.
#define VELTO_STATS_OUTPUT(M)                                                                             \
  M(std::int64_t, total_sessions, Always, "")                                                             \
  M(std::int64_t, total_observations, Always, "")                                                         \
  M(std::int64_t, total_prompts, Always, "")                                                              \
  M(std::vector<ProjectStatOutput>, projects, Always,                                                     \
    "Each project that holds at least one live memory, most recently written first, at most the store's " \
    "list ceiling \u2014 the same one every other list here is bounded by. `projects_omitted` says how "  \
    "many it left out, so a bounded list is not read as the whole inventory.")                            \
  M(std::uint64_t, projects_omitted, NotZero, "How many projects the ceiling left out. Absent when nothing was cut.")

// Every record, embedded ones first: R(name, member list, record description).
#define VELTO_OUTPUT_RECORDS(R)                                                                                        \
  R(CaveatOutput, VELTO_CAVEAT_OUTPUT, "")                                                                             \
  R(ObservationOutput, VELTO_OBSERVATION_OUTPUT, "")                                                                   \
  R(SessionOutput, VELTO_SESSION_OUTPUT, "")                                                                           \
  R(Truncation, VELTO_TRUNCATION, "")                                                                                  \
  R(RelationOutput, VELTO_RELATION_OUTPUT, "")                                                                         \
  R(ProjectEnvelope, VELTO_PROJECT_ENVELOPE, "")                                                                       \
  R(SavedMemory, VELTO_SAVED_MEMORY, "")                                                                               \
  R(CandidateOutput, VELTO_CANDIDATE_OUTPUT, "")                                                                       \
  R(SaveOutput, VELTO_SAVE_OUTPUT, "")                                                                                 \
  R(SessionResultOutput, VELTO_SESSION_RESULT_OUTPUT, "")                                                              \
  R(PromptOutput, VELTO_PROMPT_OUTPUT, "")                                                                             \
  R(PromptResultOutput, VELTO_PROMPT_RESULT_OUTPUT, "")                                                                \
  R(CapturePassiveOutput, VELTO_CAPTURE_PASSIVE_OUTPUT, "")                                                            \
  R(MemoryLineOutput, VELTO_MEMORY_LINE_OUTPUT, "A memory named rather than quoted: what it is, and how to fetch it.") \
  R(SessionSummaryOutput, VELTO_SESSION_SUMMARY_OUTPUT, "")                                                            \
  R(PromptLineOutput, VELTO_PROMPT_LINE_OUTPUT,                                                                        \
    "A prompt as the opening context needs it: what was asked, and when.\n"                                            \
    "\n"                                                                                                               \
    "The full record answers `mem_save_prompt`, where the caller has just written\n"                                   \
    "one and `sync_id` is what a later `mem_save` links itself to. Listed as\n"                                        \
    "context it answers nothing: no tool anywhere takes a prompt's `id` or\n"                                          \
    "`sync_id`, the `session_id` and `project` are the ones the reply already\n"                                       \
    "names once at the top, and an agent reading \"what has this person been\n"                                        \
    "asking\" can do nothing with any of them.")                                                                       \
  R(ContextOutput, VELTO_CONTEXT_OUTPUT, "")                                                                           \
  R(SearchMemoryOutput, VELTO_SEARCH_MEMORY_OUTPUT, "")                                                                \
  R(SearchResultOutput, VELTO_SEARCH_RESULT_OUTPUT, "")                                                                \
  R(SearchOutput, VELTO_SEARCH_OUTPUT, "")                                                                             \
  R(ObservationVersionOutput, VELTO_OBSERVATION_VERSION_OUTPUT, "One title and body a later write replaced.")          \
  R(ObservationResultOutput, VELTO_OBSERVATION_RESULT_OUTPUT, "")                                                      \
  R(TimelineEntryOutput, VELTO_TIMELINE_ENTRY_OUTPUT, "")                                                              \
  R(TimelineOutput, VELTO_TIMELINE_OUTPUT, "")                                                                         \
  R(ReviewOutput, VELTO_REVIEW_OUTPUT, "")                                                                             \
  R(PinOutput, VELTO_PIN_OUTPUT, "")                                                                                   \
  R(DeleteOutput, VELTO_DELETE_OUTPUT, "")                                                                             \
  R(SuggestTopicKeyOutput, VELTO_SUGGEST_TOPIC_KEY_OUTPUT, "")                                                         \
  R(DoctorCheckOutput, VELTO_DOCTOR_CHECK_OUTPUT, "")                                                                  \
  R(ProjectStatsOutput, VELTO_PROJECT_STATS_OUTPUT, "")                                                                \
  R(ForeignKeyViolationOutput, VELTO_FOREIGN_KEY_VIOLATION_OUTPUT, "")                                                 \
  R(DoctorOutput, VELTO_DOCTOR_OUTPUT, "")                                                                             \
  R(JudgeOutput, VELTO_JUDGE_OUTPUT, "")                                                                               \
  R(CompareOutput, VELTO_COMPARE_OUTPUT, "")                                                                           \
  R(ConsolidateOutput, VELTO_CONSOLIDATE_OUTPUT, "")                                                                   \
  R(MergeProjectsOutput, VELTO_MERGE_PROJECTS_OUTPUT, "")                                                              \
  R(CurrentProjectOutput, VELTO_CURRENT_PROJECT_OUTPUT, "")                                                            \
  R(ProjectStatOutput, VELTO_PROJECT_STAT_OUTPUT, "")                                                                  \
  R(StatsOutput, VELTO_STATS_OUTPUT, "")
