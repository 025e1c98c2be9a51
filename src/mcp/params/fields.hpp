/*
 * Declares, as preprocessor data, the inputs each tool accepts, and produces no code until
 * something expands it. A consumer defines a seven-argument F and hands it to one field list, or
 * defines a two-argument R and hands it to VELTO_PARAM_RECORDS, which passes each record's name
 * with the name of its list so that R can apply an F of its own. Types and markers such as
 * std::optional, MatchMode, Required and range are not declared here, so they must be known
 * wherever an expansion uses them. Rules that tie one field to another are stated only in
 * description text, because an entry describes a single field.
 */
#pragma once
// The field lists of the tools' parameter records. Each list is the one declaration
// of its record: params.hpp expands it into the struct, params.cpp into the reader
// and the JSON Schema, so the three cannot drift apart.
//
// F(type, name, presence, initial value, second name, published bounds, description)
//   presence: Required | Optional | OptionalNull (publishes "default": null)
//             | Defaulted (publishes its default) | DefaultedUnpublished
//   bounds:   no_bounds() | range(min, max) | min_items(n)
// Descriptions keep their line feeds and paragraphs; the server publishes only the
// first paragraph on one line.

#define VELTO_SESSION_ID_DESCRIPTION                                                                 \
  "Session identifier. Defaults to the project's open session active in the last 30 minutes, which " \
  "two agents working at once share, else manual-save-{project}."
// Shared by the save, save-prompt and session-summary lists, where it always sits beside the
// recovery token. Both fields are Optional there, so the schema lets either arrive alone; the rule
// that they belong together is carried by this text and the next one.
#define VELTO_CHOICE_REASON_DESCRIPTION                                      \
  "Must be user_selected_after_ambiguous_project, and only after the user\n" \
  "picked one of available_projects from an ambiguous_project error."
// Second half of the ambiguous-project recovery: the error reply supplies the token, and the
// repeated call sends it back with the chosen project and the reason. Lists that offer this field
// also offer project and project_choice_reason, and a new list that supports recovery needs all
// three.
#define VELTO_RECOVERY_TOKEN_DESCRIPTION                                      \
  "Short-lived token returned by an ambiguous_project error. Required with\n" \
  "project_choice_reason."
// Used where a new observation is written, by the save and consolidate lists. The update list
// words its own topic_key differently, because there the key is a change to an existing row.
#define VELTO_TOPIC_KEY_DESCRIPTION "Stable key used to revise an evolving observation instead of inserting another."
// Shared by the judge and compare lists so both offer the same six words. The field is a plain
// std::string with no bounds, so these words are guidance in the schema and not a constraint; a
// relation added elsewhere stays unknown to callers until it is named here.
#define VELTO_RELATION_DESCRIPTION \
  "How the two observations relate: related, compatible, scoped, conflicts_with, supersedes, or not_conflict."
// Promises a second spelling, so an entry that uses this text must also pass "observation_id" as
// its fifth argument. The update, delete, get-observation and pin lists do so. An entry with the
// text but not the argument would advertise a name that its own declaration does not carry.
#define VELTO_ID_DESCRIPTION "Numeric observation identifier. Also accepted as `observation_id`."
// Shared by the delete and pin lists. Update, consolidate and timeline word the same check
// themselves, since there it concerns the project before a move, several sources at once, or a
// field that may be left out.
#define VELTO_GUARD_DESCRIPTION                                              \
  "The project this memory is expected to belong to. A memory filed under\n" \
  "a different one is refused with `project_mismatch` and left untouched."
// Spliced between string literals, so it neither starts nor ends with a line feed: the entry
// supplies "\n\n" before it, and after it when more text follows. That blank line keeps the text
// out of the published first paragraph. Callers therefore learn the floor from range(1, 20) in the
// review and search lists, and changing the number there means changing the wording here.
#define VELTO_LIST_FLOOR_PARAGRAPH                                               \
  "One at least: zero is a page with nothing on it, which is not a question\n"   \
  "anybody asks of a list, unlike the section budgets of `mem_context` and\n"    \
  "`mem_timeline`, where zero leaves that part out. The schema would derive a\n" \
  "minimum of 0 from the unsigned type while the store clamps to one, so the\n"  \
  "floor is published rather than discovered."
// Used for both sides of the timeline so the two explanations stay identical. The entry supplies
// the "\n\n" in front, which puts this outside the published paragraph. The word "Twenty" repeats
// the upper end of range(0, 20) in those entries and has to change with it.
#define VELTO_TIMELINE_SIDE_PARAGRAPH                                         \
  "Twenty at most, which is the ceiling every list on this surface has and\n" \
  "the only one that used to be missing: `before_total` and `after_total`\n"  \
  "say how much lies beyond it."

#define VELTO_SAVE_PARAMS(F)                                                                                         \
  F(std::optional<std::string>, session_id, Optional, , "", no_bounds(), VELTO_SESSION_ID_DESCRIPTION)               \
  F(std::string, title, Required, , "", no_bounds(), "Short searchable title.")                                      \
  F(std::optional<std::string>, content, Optional, , "", no_bounds(), "Full observation content.")                   \
  F(std::optional<std::string>, observation, Optional, , "", no_bounds(), "Backward-compatible alias for content.")  \
  F(std::string, type, Defaulted, "manual", "", no_bounds(),                                                         \
    "One of: bugfix, decision, policy, architecture, discovery, pattern,\n"                                          \
    "config, preference. The category is a search filter, and a word outside\n"                                      \
    "this list folds onto `discovery` on the way in, so the memory is still\n"                                       \
    "reachable by a filter. Close synonyms fold onto their own kind.")                                               \
  F(std::optional<std::string>, tool_name, Optional, , "", no_bounds(),                                              \
    "Name of the tool that produced the observation.")                                                               \
  F(std::optional<std::string>, project, Optional, , "", no_bounds(),                                                \
    "Project owning this observation. Accepted only when it matches the\n"                                           \
    "detected project, the process override, or a project the store knows.")                                         \
  F(std::optional<std::string>, project_choice_reason, Optional, , "", no_bounds(), VELTO_CHOICE_REASON_DESCRIPTION) \
  F(std::optional<std::string>, recovery_token, Optional, , "", no_bounds(), VELTO_RECOVERY_TOKEN_DESCRIPTION)       \
  F(std::string, scope, Defaulted, "project", "", no_bounds(),                                                       \
    "Memory scope: project, personal, or global. A label for filtering later \u2014 a\n"                             \
    "personal memory still belongs to this project and reads narrowed to\n"                                          \
    "another one will not return it.")                                                                               \
  F(std::optional<std::string>, topic_key, Optional, , "", no_bounds(), VELTO_TOPIC_KEY_DESCRIPTION)                 \
  F(bool, capture_prompt, Defaulted, true, "", no_bounds(),                                                          \
    "Link this memory to the question it answers: the prompt this process\n"                                         \
    "last recorded, else the session's last one, else \u2014 only when no\n"                                         \
    "session_id is given \u2014 the project's last from the past 30 minutes.\n"                                      \
    "Defaults to true. Pass false for automated saves that answer no user\n"                                         \
    "request.")

// A patch: apart from the two Required fields, each field is an optional with no default, so "not
// sent" stays distinct from a new value. Giving type the "manual" default that save uses would
// make a title-only edit look like a request to change the category. The combinations of content,
// find and replace cannot be expressed per field and have to be checked by the code that uses the
// record. Example: with body "a b a", find "a" matches twice and is refused as edit_ambiguous,
// while find "b" without replace removes the b. Moving from p1 to p2 takes expected_project p1 and
// project p2.
#define VELTO_UPDATE_PARAMS(F)                                                                                  \
  F(std::int64_t, id, Required, , "observation_id", no_bounds(), VELTO_ID_DESCRIPTION)                          \
  F(std::string, expected_project, Required, , "", no_bounds(),                                                 \
    "The project this memory is expected to belong to before the update. A\n"                                   \
    "memory filed under a different one is refused with `project_mismatch`\n"                                   \
    "and left untouched.")                                                                                      \
  F(std::optional<std::string>, type, Optional, , "", no_bounds(),                                              \
    "New observation category. One of: bugfix, decision, policy, architecture, discovery, pattern, "            \
    "config, preference.")                                                                                      \
  F(std::optional<std::string>, title, Optional, , "", no_bounds(), "New title.")                               \
  F(std::optional<std::string>, content, Optional, , "", no_bounds(),                                           \
    "New content: the whole body. Refused together with `find`.")                                               \
  F(std::optional<std::string>, find, Optional, , "", no_bounds(),                                              \
    "Exact text in the stored body to replace, once. The body is read and\n"                                    \
    "edited inside the write transaction, so this counts against what is\n"                                     \
    "stored. A `find` that is absent or matches more than once changes\n"                                       \
    "nothing and is refused as `edit_not_found` or `edit_ambiguous`. Covers\n"                                  \
    "the body, not the title. Refused together with `content`.")                                                \
  F(std::optional<std::string>, replace, Optional, , "", no_bounds(),                                           \
    "What replaces the one span `find` names. Absent means the span is\n"                                       \
    "removed. `replace` without `find` is refused.")                                                            \
  F(std::optional<std::string>, project, Optional, , "", no_bounds(),                                           \
    "Project to move this memory into. `expected_project` names where it is\n"                                  \
    "now, and this names where it goes.")                                                                       \
  F(std::optional<std::string>, scope, Optional, , "", no_bounds(), "New scope: project, personal, or global.") \
  F(std::optional<std::string>, topic_key, Optional, , "", no_bounds(), "New topic key.")

// One record serves two actions, so the fields that only mark_reviewed needs are Optional in the
// schema, and their being required is stated in words alone. The alias id is an entry of its own
// here, not a second name, so the struct has both members and its user must look at both. For
// limit, only "Maximum list results." is published; the paragraphs after the first blank line are
// notes for maintainers. An omitted limit reads as 10, and the published range is 1 to 20.
#define VELTO_REVIEW_PARAMS(F)                                                          \
  F(std::string, action, Required, , "", no_bounds(), "Action: list or mark_reviewed.") \
  F(std::optional<std::string>, project, Optional, , "", no_bounds(),                   \
    "Project to list. Defaults to the detected project, like the other reads.")         \
  F(std::optional<std::string>, expected_project, Optional, , "", no_bounds(),          \
    "Required for mark_reviewed: the project the memory is expected to belong\n"        \
    "to. A memory filed under a different one is refused with\n"                        \
    "`project_mismatch` and left untouched.")                                           \
  F(std::uint64_t, limit, Defaulted, 10, "", range(1, 20),                              \
    "Maximum list results.\n\n" VELTO_LIST_FLOOR_PARAGRAPH                              \
    "\n\n"                                                                              \
    "And a ceiling by the same argument, which was the end this had open. The\n"        \
    "queue is the one list where a large number is the obvious thing to ask\n"          \
    "for \u2014 an opening block that says two hundred and sixty-nine memories are\n"   \
    "due invites asking for two hundred and sixty-nine \u2014 and it had no\n"          \
    "ceiling at all, neither applied nor published: a real store answered\n"            \
    "with all 269 in one reply of 444 KB. Twenty, from the store's own\n"               \
    "ceiling for a context read, because this hands memories over to be read\n"         \
    "rather than ranking an answer.")                                                   \
  F(std::optional<std::int64_t>, observation_id, Optional, , "", no_bounds(),           \
    "Observation identifier for mark_reviewed.")                                        \
  F(std::optional<std::int64_t>, id, Optional, , "", no_bounds(), "Backward-compatible alias for observation_id.")

// Nothing is Required, so a call with no arguments satisfies the list. The fields are plain
// strings with defaults and not optionals, so the record cannot tell an omitted title from one
// sent equal to its default; the choice between title and content depends on the title's text, not
// on whether it was sent. The "manual" default matches the one in the save list, which keeps an
// omitted type the same for a suggested key and for the save that follows.
#define VELTO_SUGGEST_TOPIC_KEY_PARAMS(F)                                                                \
  F(std::string, type, Defaulted, "manual", "", no_bounds(),                                             \
    "Observation category. One of: bugfix, decision, policy, architecture, discovery, pattern, config, " \
    "preference.")                                                                                       \
  F(std::string, title, Defaulted, "", "", no_bounds(), "Preferred source for the topic segment.")       \
  F(std::string, content, Defaulted, "", "", no_bounds(), "Fallback source when title is empty.")

// Leaving out hard_delete means a soft delete. The false default matters: with true, a call that
// merely omits the field would remove the row for good. expected_project is Required, so a caller
// cannot delete by number alone and has to state where it believes the memory is filed.
#define VELTO_DELETE_PARAMS(F)                                                           \
  F(std::int64_t, id, Required, , "observation_id", no_bounds(), VELTO_ID_DESCRIPTION)   \
  F(std::string, expected_project, Required, , "", no_bounds(), VELTO_GUARD_DESCRIPTION) \
  F(bool, hard_delete, Defaulted, false, "", no_bounds(), "Permanently remove the row instead of soft-deleting it.")

// Required on source_ids only says the key must be present, and an empty array would meet that;
// min_items(1) is what publishes the need for at least one element. The single expected_project
// covers every source: for sources 4, 7 and 9 with 7 filed elsewhere, the whole call is refused
// and 4 and 9 are not superseded either. Unlike save, title and content are both Required, because
// the replacement stands in for memories that drop out of search and context.
#define VELTO_CONSOLIDATE_PARAMS(F)                                                                           \
  F(std::string, expected_project, Required, , "", no_bounds(),                                               \
    "The project the memories being replaced are expected to belong to. A\n"                                  \
    "source filed under a different one is refused with `project_mismatch`\n"                                 \
    "and nothing is written.")                                                                                \
  F(std::vector<std::int64_t>, source_ids, Required, , "", min_items(1),                                      \
    "Numeric observation identifiers of the memories this one replaces. Each\n"                               \
    "gets a judged `supersedes` relation from the new memory and stops\n"                                     \
    "appearing in search and context. At least one is required.")                                             \
  F(std::string, type, Defaulted, "manual", "", no_bounds(),                                                  \
    "Category of the replacement memory. One of: bugfix, decision, policy,\n"                                 \
    "architecture, discovery, pattern, config, preference.")                                                  \
  F(std::string, title, Required, , "", no_bounds(), "Short searchable title for the replacement memory.")    \
  F(std::string, content, Required, , "", no_bounds(), "Full body of the replacement memory.")                \
  F(std::string, scope, Defaulted, "project", "", no_bounds(), "Memory scope: project, personal, or global.") \
  F(std::optional<std::string>, topic_key, Optional, , "", no_bounds(), VELTO_TOPIC_KEY_DESCRIPTION)

// judgment_id links this call to an earlier mem_save reply, so that save has to come first.
// superseding_id depends on the value of relation, which a per-field presence cannot say; it is
// OptionalNull, and the need for it is left to the text. Example: if saved memory 12 replaces
// candidate 5, relation is supersedes and superseding_id is 12, which hides 5 from context. The
// 0.0..1.0 range of confidence also stands only in the text, since no_bounds() publishes no limit.
// session_id has its own wording because it promises no fallback session.
#define VELTO_JUDGE_PARAMS(F)                                                                                 \
  F(std::string, judgment_id, Required, , "", no_bounds(),                                                    \
    "Relation sync ID returned as candidates[].judgment_id by mem_save.")                                     \
  F(std::string, relation, Required, , "", no_bounds(), VELTO_RELATION_DESCRIPTION)                           \
  F(std::optional<std::string>, reason, Optional, , "", no_bounds(), "Optional explanation for the verdict.") \
  F(std::optional<std::string>, evidence, Optional, , "", no_bounds(), "Optional JSON or text evidence.")     \
  F(std::optional<double>, confidence, Optional, , "", no_bounds(),                                           \
    "Optional confidence score in the inclusive range 0.0..1.0.")                                             \
  F(std::optional<std::string>, session_id, Optional, , "", no_bounds(),                                      \
    "Optional session in which the verdict was made.")                                                        \
  F(std::optional<std::int64_t>, superseding_id, OptionalNull, , "", no_bounds(),                             \
    "Required when relation is supersedes, ignored otherwise: the integer id\n"                               \
    "of the memory that supersedes the other, which is either the saved\n"                                    \
    "memory's observation.id or the candidate's id from the same mem_save\n"                                  \
    "reply. The superseded memory is the one hidden from context.")

// Takes the pair by number, so no judgment_id from an earlier save is needed. confidence and
// reasoning are OptionalNull, which publishes a null default, whereas model is plain Optional and
// publishes none; all three have optional types in the struct. The blank line in the confidence
// text is what separates the published sentence from the note explaining why the field is not
// Required.
#define VELTO_COMPARE_PARAMS(F)                                                                      \
  F(std::int64_t, memory_id_a, Required, , "", no_bounds(), "Integer ID of the first observation.")  \
  F(std::int64_t, memory_id_b, Required, , "", no_bounds(), "Integer ID of the second observation.") \
  F(std::string, relation, Required, , "", no_bounds(), VELTO_RELATION_DESCRIPTION)                  \
  F(std::optional<double>, confidence, OptionalNull, , "", no_bounds(),                              \
    "Optional confidence score in the inclusive range 0.0..1.0.\n"                                   \
    "\n"                                                                                             \
    "Optional here for the reason it is optional on `mem_judge`, which\n"                            \
    "records the same verdict about the same kind of pair: the column\n"                             \
    "accepts nothing, and a number produced only because a field was\n"                              \
    "required is noise in one every reader treats as a probability.")                                \
  F(std::optional<std::string>, reasoning, OptionalNull, , "", no_bounds(),                          \
    "Optional short explanation for the verdict.")                                                   \
  F(std::optional<std::string>, model, Optional, , "", no_bounds(), "Optional model identifier stored as provenance.")

// The 8192-byte limit on query counts bytes, not characters, and appears only in the text, so a
// query of 8193 bytes fits the schema and is still refused. When all_projects is true, project has
// no effect. limit is an optional with no default here, so the code using the record decides what
// an omitted one means, within the published 1 to 20. match_mode does have a default,
// MatchMode::All, but as DefaultedUnpublished it is kept out of the schema: callers who omit it
// get the strict mode without being told so there.
#define VELTO_SEARCH_PARAMS(F)                                                                                    \
  F(std::string, query, Required, , "", no_bounds(),                                                              \
    "Full-text query or an exact topic key containing a slash. At most 8192 bytes of raw query; a longer one "    \
    "is refused with `query_too_long` before it is tokenised.")                                                   \
  F(std::optional<std::string>, type, Optional, , "", no_bounds(),                                                \
    "Restrict results to this observation category. One of: bugfix, decision, policy, architecture, "             \
    "discovery, pattern, config, preference. Close\n"                                                             \
    "synonyms are folded, so `bug` finds a `bugfix`. `session_summary` is also accepted, and is how a summary "   \
    "is found: the relaxed stages leave summaries out unless this names them.")                                   \
  F(std::optional<std::string>, project, Optional, , "", no_bounds(), "Restrict results to this project.")        \
  F(bool, all_projects, Defaulted, false, "", no_bounds(), "Search every project and ignore the project filter.") \
  F(std::optional<std::string>, scope, Optional, , "", no_bounds(),                                               \
    "Restrict results to this memory scope: project, personal, or global.")                                       \
  F(std::optional<std::uint64_t>, limit, Optional, , "", range(1, 20),                                            \
    "Maximum number of results. The store clamps this to its configured maximum.\n\n" VELTO_LIST_FLOOR_PARAGRAPH  \
    "\n\n"                                                                                                        \
    "The ceiling was applied and not published: the description says the\n"                                       \
    "store clamps to its configured maximum, and what that number is could\n"                                     \
    "only be found by asking for more and counting what came back. It is\n"                                       \
    "twenty, and now it says so.")                                                                                \
  F(MatchMode, match_mode, DefaultedUnpublished, MatchMode::All, "", no_bounds(),                                 \
    "Require all query terms or allow any query term.")

// History is off unless asked for, because old versions are returned in full and a memory that was
// edited often could make a large reply. There is no expected_project here, unlike in the delete
// and pin lists, so the number alone selects the memory.
#define VELTO_GET_OBSERVATION_PARAMS(F)                                                \
  F(std::int64_t, id, Required, , "observation_id", no_bounds(), VELTO_ID_DESCRIPTION) \
  F(bool, include_history, Defaulted, false, "", no_bounds(),                          \
    "Include the titles and bodies earlier writes replaced, newest first.\n"           \
    "Defaults to false. The versions come back whole, not previewed.")

// These limits are section budgets, so their floor is 0 and not the 1 used by the review and
// search lists: session_limit 0 leaves sessions out. session_limit and prompt_limit reach the user
// of the record as numbers, 5 and 10 when omitted, while limit and byte_limit may be empty and
// need a decision there. byte_limit can only lower the configured size: with a setting of 20000,
// asking for 49000 still gives at most 20000. The numbers in words, eighty and twenty, repeat the
// ranges and must change with them.
#define VELTO_CONTEXT_PARAMS(F)                                                                                        \
  F(std::optional<std::string>, project, Optional, , "", no_bounds(), "Restrict recent observations to this project.") \
  F(bool, all_projects, Defaulted, false, "", no_bounds(), "List every project and ignore the detected one.")          \
  F(std::optional<std::string>, scope, Optional, , "", no_bounds(),                                                    \
    "Restrict observations to this scope: project, personal, or global.")                                              \
  F(std::optional<std::uint64_t>, limit, Optional, , "", range(0, 80),                                                 \
    "Maximum number of recent observations. Eighty at most, which is the\n"                                            \
    "deepest context Velto itself is ever configured to open with.")                                                   \
  F(std::uint64_t, session_limit, Defaulted, 5, "", range(0, 20),                                                      \
    "Maximum number of recent sessions. Twenty at most, the ceiling every\n"                                           \
    "list on this surface has.")                                                                                       \
  F(std::uint64_t, prompt_limit, Defaulted, 10, "", range(0, 20),                                                      \
    "Maximum number of recent user prompts. Twenty at most, the ceiling every\n"                                       \
    "list on this surface has.")                                                                                       \
  F(std::optional<std::uint64_t>, byte_limit, Optional, , "max_bytes", range(350, 49000),                              \
    "Ceiling on the bytes this answer may carry. Also accepted as `max_bytes`.\n"                                      \
    "It only ever shrinks the reply below the size setting, never raises it.\n"                                        \
    "A value below the envelope every answer carries cannot be met, and the\n"                                         \
    "reply says so with `byte_limit_unmet`.")

// Carries the same session and project-recovery fields as the save list, so a caller answers an
// ambiguous_project error here in the same way. content is Required and has no alias, so a prompt
// cannot be sent under the name observation.
#define VELTO_SAVE_PROMPT_PARAMS(F)                                                                                  \
  F(std::optional<std::string>, session_id, Optional, , "", no_bounds(), VELTO_SESSION_ID_DESCRIPTION)               \
  F(std::string, content, Required, , "", no_bounds(), "Original user prompt text.")                                 \
  F(std::optional<std::string>, project, Optional, , "", no_bounds(),                                                \
    "Project associated with the prompt. Accepted only when backed by known\n"                                       \
    "context or an ambiguous-project recovery.")                                                                     \
  F(std::optional<std::string>, project_choice_reason, Optional, , "", no_bounds(), VELTO_CHOICE_REASON_DESCRIPTION) \
  F(std::optional<std::string>, recovery_token, Optional, , "", no_bounds(), VELTO_RECOVERY_TOKEN_DESCRIPTION)

// The caller chooses the identifier, so it is Required here, while the tools that write into a
// session treat theirs as Optional and fall back to a default. The struct member is id whichever
// spelling arrives. project and directory may both be missing, in which case detection falls back
// to cwd.
#define VELTO_SESSION_START_PARAMS(F)                                             \
  F(std::string, id, Required, , "session_id", no_bounds(),                       \
    "Unique session identifier. Also accepted as `session_id`, which is what\n"   \
    "every tool that writes to a session calls it.")                              \
  F(std::optional<std::string>, project, Optional, , "", no_bounds(),             \
    "Optional explicit project; otherwise it is detected from directory or cwd.") \
  F(std::optional<std::string>, directory, Optional, , "", no_bounds(), "Working directory for this session.")

// Keeps the same primary and second name as the start list, so a caller can reuse one argument for
// both calls. Exchanging the two would rename the struct member and break the code that reads id.
#define VELTO_SESSION_END_PARAMS(F)                                     \
  F(std::string, id, Required, , "session_id", no_bounds(),             \
    "Identifier of the session to end. Also accepted as `session_id`.") \
  F(std::optional<std::string>, summary, Optional, , "", no_bounds(), "Optional concise session summary.")

// Both fields are Required: the number picks the memory and the project confirms it. These are the
// delete list's first two entries, so a change to the guard's wording in the shared macro reaches
// both tools.
#define VELTO_PIN_PARAMS(F)                                                            \
  F(std::int64_t, id, Required, , "observation_id", no_bounds(), VELTO_ID_DESCRIPTION) \
  F(std::string, expected_project, Required, , "", no_bounds(), VELTO_GUARD_DESCRIPTION)

// The names are the reverse of those in the fetch, pin and update lists: observation_id is the
// struct member and id the second spelling. before and after are independent budgets of 0 to 20,
// so a call can return at most 40 neighbours, and before 0 with after 5 looks forward only. Their
// defaults of 5 apply separately, so sending one leaves the other at 5. project is an optional
// guard on the focus, not a filter the caller has to supply.
#define VELTO_TIMELINE_PARAMS(F)                                                  \
  F(std::int64_t, observation_id, Required, , "id", no_bounds(),                  \
    "Observation identifier at the center of the timeline. Also accepted as\n"    \
    "`id`, which is what the tools that fetch, pin or update one call it.")       \
  F(std::uint64_t, before, Defaulted, 5, "", range(0, 20),                        \
    "Number of observations before the focus.\n\n" VELTO_TIMELINE_SIDE_PARAGRAPH) \
  F(std::uint64_t, after, Defaulted, 5, "", range(0, 20),                         \
    "Number of observations after the focus.\n\n" VELTO_TIMELINE_SIDE_PARAGRAPH)  \
  F(std::optional<std::string>, project, Optional, , "", no_bounds(),             \
    "The project the focus is expected to belong to. A memory filed under a\n"    \
    "different one is refused with `project_mismatch`.")

// Has no title or type field, so what tells a summary from an ordinary memory does not come from
// the caller. The project, reason and token trio follows the same recovery rule as in the save
// list.
#define VELTO_SESSION_SUMMARY_PARAMS(F)                                                                              \
  F(std::string, content, Required, , "", no_bounds(), "Structured session summary content.")                        \
  F(std::optional<std::string>, session_id, Optional, , "", no_bounds(), VELTO_SESSION_ID_DESCRIPTION)               \
  F(std::optional<std::string>, project, Optional, , "", no_bounds(),                                                \
    "Optional explicit project. Accepted only when backed by known context or\n"                                     \
    "an ambiguous-project recovery.")                                                                                \
  F(std::optional<std::string>, project_choice_reason, Optional, , "", no_bounds(), VELTO_CHOICE_REASON_DESCRIPTION) \
  F(std::optional<std::string>, recovery_token, Optional, , "", no_bounds(), VELTO_RECOVERY_TOKEN_DESCRIPTION)

// Offers no project field and no recovery pair, so a caller cannot name the project in this call.
// source defaults to "mcp-passive", so the record holds a source label even when the caller gives
// none.
#define VELTO_CAPTURE_PASSIVE_PARAMS(F)                                                                \
  F(std::string, content, Required, , "", no_bounds(),                                                 \
    "Text ending in a Key Learnings section, in any of the thirteen languages\n"                       \
    "Velto writes memories in.")                                                                       \
  F(std::optional<std::string>, session_id, Optional, , "", no_bounds(), VELTO_SESSION_ID_DESCRIPTION) \
  F(std::string, source, Defaulted, "mcp-passive", "", no_bounds(), "Source identifier.")

// from is one string and not an array, so the schema shows plain text and splitting it is left to
// the code that uses the record. Example: from "app,app-old" with to "velto" names two sources and
// one target. A project name that itself contains a comma cannot be told apart from two names.
#define VELTO_MERGE_PROJECTS_PARAMS(F)                                                              \
  F(std::string, from, Required, , "", no_bounds(), "Comma-separated project names to merge from.") \
  F(std::string, to, Required, , "", no_bounds(), "Canonical project name to merge into.")

// Expands to nothing and ignores F. It exists so that a tool without arguments can still have a
// row in VELTO_PARAM_RECORDS and pass through the same expansions as the others, with NoParams as
// a record without fields.
#define VELTO_NO_PARAMS(F)

// The two fields differ in reach: project only sets the context shown in the report and does not
// narrow the diagnostics, while check cuts the run down to a single code. The valid codes are not
// listed here, so the schema accepts any string and an unknown one is refused later. A list added
// after this one also needs its own row in VELTO_PARAM_RECORDS, or expansions of that table will
// not see it.
#define VELTO_DOCTOR_PARAMS(F)                                               \
  F(std::optional<std::string>, project, Optional, , "", no_bounds(),        \
    "Project context to report; diagnostics remain store-wide.")             \
  F(std::optional<std::string>, check, Optional, , "", no_bounds(),          \
    "Optional diagnostic check code. When given, only that check runs and\n" \
    "the report carries it alone; an unknown code is refused.")

// Every record, in declaration order: R(name, field list).
#define VELTO_PARAM_RECORDS(R)                             \
  R(SaveParams, VELTO_SAVE_PARAMS)                         \
  R(UpdateParams, VELTO_UPDATE_PARAMS)                     \
  R(ReviewParams, VELTO_REVIEW_PARAMS)                     \
  R(SuggestTopicKeyParams, VELTO_SUGGEST_TOPIC_KEY_PARAMS) \
  R(DeleteParams, VELTO_DELETE_PARAMS)                     \
  R(ConsolidateParams, VELTO_CONSOLIDATE_PARAMS)           \
  R(JudgeParams, VELTO_JUDGE_PARAMS)                       \
  R(CompareParams, VELTO_COMPARE_PARAMS)                   \
  R(SearchParams, VELTO_SEARCH_PARAMS)                     \
  R(GetObservationParams, VELTO_GET_OBSERVATION_PARAMS)    \
  R(ContextParams, VELTO_CONTEXT_PARAMS)                   \
  R(SavePromptParams, VELTO_SAVE_PROMPT_PARAMS)            \
  R(SessionStartParams, VELTO_SESSION_START_PARAMS)        \
  R(SessionEndParams, VELTO_SESSION_END_PARAMS)            \
  R(PinParams, VELTO_PIN_PARAMS)                           \
  R(TimelineParams, VELTO_TIMELINE_PARAMS)                 \
  R(SessionSummaryParams, VELTO_SESSION_SUMMARY_PARAMS)    \
  R(CapturePassiveParams, VELTO_CAPTURE_PASSIVE_PARAMS)    \
  R(MergeProjectsParams, VELTO_MERGE_PROJECTS_PARAMS)      \
  R(NoParams, VELTO_NO_PARAMS)                             \
  R(DoctorParams, VELTO_DOCTOR_PARAMS)
