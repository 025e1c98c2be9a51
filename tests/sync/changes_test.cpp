/*
 * Checks which rows a change to a memory, prompt, session or earlier revision leaves in
 * sync_mutations, and with what payload text. A test fills a temporary store by plain SQL, which
 * itself journals nothing, then runs enqueue functions through committed(), so that a row is read
 * back only after its transaction went through. Enrolment decides the outcome: a change under a
 * named project is journaled only when sync_enrolled_projects holds that project in canonical
 * form, while one under the empty project is journaled regardless. Table-driven tests share one
 * store across their cases and clear the journal before each, so the order of cases does not
 * matter. Delete stamps taken from the clock are written as {now} in expected texts and filled in
 * by with_now().
 */
#include "sync/changes.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_store.hpp"
#include "sync/journal.hpp"
#include "sync/payloads.hpp"

namespace velto::sync {
namespace changes_test {

using store::Db;
using store::StoreError;
using testing::TempStore;

using Change = std::function<std::expected<void, StoreError>(Db&)>;

// Runs the change in a write transaction and commits it when it succeeds.
std::expected<void, StoreError> committed(TempStore& ts, const Change& change) {
  auto tx = store::begin_write(ts.store());
  if (!tx) return std::unexpected(tx.error());
  // On failure tx goes out of scope without a commit, so rows the change had already written are
  // dropped and the caller gets the change's own error.
  if (auto ok = change(tx->db()); !ok) return ok;
  return store::commit_transaction(std::move(*tx));
}

// The journal in seq order as "entity|entity_key|op|project|payload".
std::vector<std::string> journal_rows(TempStore& ts) {
  // In SQLite, || yields NULL as soon as one operand is NULL, so this works only while the five
  // columns are set. The payload comes last because it is the free-form part; a '|' inside it
  // cannot shift the fields before it.
  return ts.texts(
      "SELECT entity || '|' || entity_key || '|' || op || '|' || project || '|' || payload FROM sync_mutations "
      "ORDER BY seq");
}

// The directory and start time are fixed because expected session payloads repeat them literally.
// ended_at and summary stay unset, which makes the session an open one. The row is inserted
// directly, so adding a session in an enrolled project leaves the journal empty.
void add_session(TempStore& ts, std::string_view id, std::string_view project) {
  ts.exec(
      "INSERT INTO sessions (id, project, directory, started_at) VALUES (?1, ?2, '/work/app', "
      "'2026-01-02 03:00:00')",
      {id, project});
}

// Stores the name exactly as given, without normalizing it. The case that enrols "Billing" depends
// on this to show that such a row matches nothing.
void enrol_project(TempStore& ts, std::string_view project) {
  ts.exec("INSERT INTO sync_enrolled_projects (project) VALUES (?1)", {project});
}

// Builds a memory in code only; no observation row is inserted, since the enqueue functions take
// the values they need from the struct. Optional columns other than project stay empty, so a case
// sees just the members it sets itself. The id and the stamps reappear literally in the expected
// payloads.
store::Observation memory_in(std::string_view session_id, std::optional<std::string> project) {
  store::Observation o;
  o.id = 42;
  o.sync_id = "obs-1";
  o.session_id = session_id;
  o.type = "decision";
  o.title = "Use WAL";
  o.content = "Readers never block.";
  o.project = std::move(project);
  o.scope = "project";
  o.revision_count = 1;
  o.duplicate_count = 1;
  o.created_at = "2026-01-02 03:04:05";
  o.updated_at = "2026-01-02 03:04:06";
  return o;
}

// The upsert as a writer files it: under the memory's project in canonical form.
std::expected<void, StoreError> upsert_memory(Db& db, const store::Observation& memory) {
  // An absent project becomes the empty text here, and the enqueue function then falls back to the
  // session's project. The memory itself is passed unchanged, so its payload keeps whatever
  // project it had, or none.
  return enqueue_observation_upsert(db, memory, rules::ProjectName::normalize(memory.project.value_or("")));
}

// Replaces "{now}" in `expected` by the deleted_at of `actual` once that lies within the call.
std::string with_now(std::string expected, const std::string& actual, const std::string& before,
                     const std::string& after) {
  // Expected rows without the slot, such as upserts, pass through untouched, so a caller can run
  // any row through this function.
  const std::size_t slot = expected.find("{now}");
  if (slot == std::string::npos) return expected;
  const std::string marker = "\"deleted_at\":\"";
  const std::size_t at = actual.find(marker);
  // With no stamp in the actual row the slot stays in place, and the caller's comparison then
  // fails and shows both texts.
  if (at == std::string::npos) return expected;
  // The stamp is cut to the length of `before`, which relies on sync_time_now() and the journaled
  // stamp sharing one fixed-width format. The text comparisons below need that too, with the
  // largest unit first, so that text order is time order.
  const std::string stamp = actual.substr(at + marker.size(), before.size());
  EXPECT_LE(before, stamp);
  EXPECT_LE(stamp, after);
  // 5 is the length of "{now}". The stamp put in is the one found, so a later equality check tests
  // everything but the time, which the two bounds have already covered.
  return expected.replace(slot, 5, stamp);
}

// Compares memory payloads as raw text rather than parsed JSON, so member order, omitted members
// and escaping are all pinned. An unset optional must leave its member out instead of writing
// null, and a set one must appear even when its text is empty.
TEST(SyncChanges, MemoryUpsertPayloadsOverNullColumns) {
  struct Case {
    std::string_view description;
    std::function<void(store::Observation&)> edit;
    std::string payload;
  };
  const std::vector<Case> cases = {
      {"no optional column set", [](store::Observation&) {},
       R"({"id":42,"sync_id":"obs-1","session_id":"s1","type":"decision","title":"Use WAL",)"
       R"("content":"Readers never block.","project":"billing","scope":"project","revision_count":1,)"
       R"("duplicate_count":1,"created_at":"2026-01-02 03:04:05","updated_at":"2026-01-02 03:04:06"})"},
      {"no project either: filed under the session's", [](store::Observation& o) { o.project.reset(); },
       R"({"id":42,"sync_id":"obs-1","session_id":"s1","type":"decision","title":"Use WAL",)"
       R"("content":"Readers never block.","scope":"project","revision_count":1,)"
       R"("duplicate_count":1,"created_at":"2026-01-02 03:04:05","updated_at":"2026-01-02 03:04:06"})"},
      {"every column set; pinned never travels",
       [](store::Observation& o) {
         // Sets each optional column to a distinct value, so a swapped or dropped member shows in
         // the text. pinned is set to true here and has no counterpart in the expected payload.
         o.tool_name = "mem_save";
         o.topic_key = "architecture/wal";
         o.revision_count = 3;
         o.duplicate_count = 2;
         o.last_seen_at = "2026-01-05 00:00:00";
         o.review_after = "2026-07-02 03:04:05";
         o.prompt_sync_id = "prompt-9";
         o.directory = "/work/app";
         o.pinned = true;
         o.deleted_at = "2026-01-06 00:00:00";
       },
       R"({"id":42,"sync_id":"obs-1","session_id":"s1","type":"decision","title":"Use WAL",)"
       R"("content":"Readers never block.","tool_name":"mem_save","project":"billing","scope":"project",)"
       R"("topic_key":"architecture/wal","revision_count":3,"duplicate_count":2,)"
       R"("last_seen_at":"2026-01-05 00:00:00","review_after":"2026-07-02 03:04:05","prompt_sync_id":"prompt-9",)"
       R"("directory":"/work/app","created_at":"2026-01-02 03:04:05","updated_at":"2026-01-02 03:04:06",)"
       R"("deleted_at":"2026-01-06 00:00:00"})"},
      {"empty texts are not absent",
       [](store::Observation& o) {
         // Assigning "" engages the optional, so the member is written as an empty text. A check
         // for emptiness instead of presence would lose the difference between "" and unset.
         o.tool_name = "";
         o.directory = "";
       },
       R"({"id":42,"sync_id":"obs-1","session_id":"s1","type":"decision","title":"Use WAL",)"
       R"("content":"Readers never block.","tool_name":"","project":"billing","scope":"project","revision_count":1,)"
       R"("duplicate_count":1,"directory":"","created_at":"2026-01-02 03:04:05","updated_at":"2026-01-02 03:04:06"})"},
      {"non-ASCII kept, escapes, bytes that are not UTF-8",
       [](store::Observation& o) {
         o.title = "Grüße \"東京\"";
         o.content = "a\nb\t\\\x01 \xff end";
       },
       "{\"id\":42,\"sync_id\":\"obs-1\",\"session_id\":\"s1\",\"type\":\"decision\",\"title\":\"Grüße \\\"東京\\\"\","
       "\"content\":\"a\\nb\\t\\\\\\u0001 \xEF\xBF\xBD end\",\"project\":\"billing\",\"scope\":\"project\","
       "\"revision_count\":1,\"duplicate_count\":1,\"created_at\":\"2026-01-02 03:04:05\","
       "\"updated_at\":\"2026-01-02 03:04:06\"}"},
  };
  TempStore ts;
  add_session(ts, "s1", "billing");
  enrol_project(ts, "billing");
  for (const Case& c : cases) {
    // Clears the previous case's row, since the check below expects exactly one.
    ts.exec("DELETE FROM sync_mutations");
    store::Observation o = memory_in("s1", "billing");
    c.edit(o);
    ASSERT_TRUE(committed(ts, [&](Db& db) { return upsert_memory(db, o); })) << c.description;
    // Comparing the whole list also proves that no session row was added: the session belongs to
    // billing, the project the memory is filed under. The case without a project must still show
    // billing in the project column, taken from s1.
    EXPECT_EQ(journal_rows(ts), std::vector<std::string>{"observation|obs-1|upsert|billing|" + c.payload})
        << c.description;
  }
}

// Covers the payloads of revisions, prompts, sessions and deletes. The project column and the
// payload's project member are separate: a revision has no such member, a projectless prompt omits
// it, and a projectless memory's delete writes it as null, yet all three rows are filed under
// billing.
TEST(SyncChanges, PayloadsOfEveryOtherChange) {
  const store::Prompt prompt{7, "prompt-7", "s1", "how do we deploy?", "billing", "2026-01-02 03:10:00"};
  store::Prompt projectless = prompt;
  projectless.project = "";
  const store::Session open_session{"s1", "billing", "/work/app", "2026-01-02 03:00:00", std::nullopt, std::nullopt};
  store::Session ended = open_session;
  ended.ended_at = "2026-01-02 04:00:00";
  // An engaged but empty summary, which must appear as "summary":"", whereas the open session's
  // unset one leaves the member out.
  ended.summary = "";

  struct Case {
    std::string_view description;
    Change change;
    std::string row;
  };
  // Lambdas that capture by reference use the prompt and session objects above, which outlive the
  // loop that runs them.
  const std::vector<Case> cases = {
      {"earlier revision, no project member",
       [](Db& db) {
         return enqueue_observation_version_upsert(db, "obs-1", 2, "old title", "old body", "2026-01-02 00:00:00",
                                                   "billing");
       },
       R"(observation_version|obs-1|upsert|billing|{"sync_id":"obs-1","revision":2,"title":"old title",)"
       R"("content":"old body","replaced_at":"2026-01-02 00:00:00"})"},
      {"prompt upsert with a project", [&](Db& db) { return enqueue_prompt_upsert(db, "prompt-7", prompt, ""); },
       R"(prompt|prompt-7|upsert|billing|{"id":7,"sync_id":"prompt-7","session_id":"s1",)"
       R"("content":"how do we deploy?","project":"billing","created_at":"2026-01-02 03:10:00"})"},
      {"prompt upsert without one: filed under its session's",
       [&](Db& db) { return enqueue_prompt_upsert(db, "prompt-7", projectless, ""); },
       R"(prompt|prompt-7|upsert|billing|{"id":7,"sync_id":"prompt-7","session_id":"s1",)"
       R"("content":"how do we deploy?","created_at":"2026-01-02 03:10:00"})"},
      {"session upsert, open", [&](Db& db) { return enqueue_session_upsert(db, "s1", open_session, ""); },
       R"(session|s1|upsert|billing|{"id":"s1","project":"billing","directory":"/work/app",)"
       R"("started_at":"2026-01-02 03:00:00"})"},
      {"session upsert, ended with an empty summary",
       [&](Db& db) { return enqueue_session_upsert(db, "s1", ended, ""); },
       R"(session|s1|upsert|billing|{"id":"s1","project":"billing","directory":"/work/app",)"
       R"("started_at":"2026-01-02 03:00:00","ended_at":"2026-01-02 04:00:00","summary":""})"},
      {"soft memory delete",
       [](Db& db) {
         // The delete time is an argument here, so the expected row holds it literally. Prompt and
         // session deletes take none and stamp the current time, hence their {now} slots.
         return enqueue_observation_delete(db, "obs-1", "s1", std::string("billing"), "2026-01-03 00:00:00", false);
       },
       R"(observation|obs-1|delete|billing|{"sync_id":"obs-1","session_id":"s1","project":"billing",)"
       R"("deleted":true,"deleted_at":"2026-01-03 00:00:00","hard_delete":false})"},
      {"hard delete of a projectless memory: project null, filed under its session's",
       [](Db& db) { return enqueue_observation_delete(db, "obs-1", "s1", std::nullopt, "2026-01-03 00:00:00", true); },
       R"(observation|obs-1|delete|billing|{"sync_id":"obs-1","session_id":"s1","project":null,)"
       R"("deleted":true,"deleted_at":"2026-01-03 00:00:00","hard_delete":true})"},
      {"prompt delete", [&](Db& db) { return enqueue_prompt_delete(db, prompt); },
       R"(prompt|prompt-7|delete|billing|{"sync_id":"prompt-7","session_id":"s1","project":"billing",)"
       R"("deleted":true,"deleted_at":"{now}","hard_delete":true})"},
      {"session delete",
       [](Db& db) { return enqueue_session_delete(db, "s1", rules::ProjectName::normalize("Billing")); },
       R"(session|s1|delete|billing|{"id":"s1","project":"billing","deleted":true,"deleted_at":"{now}"})"},
  };
  TempStore ts;
  add_session(ts, "s1", "billing");
  enrol_project(ts, "billing");
  for (const Case& c : cases) {
    ts.exec("DELETE FROM sync_mutations");
    // Read right before and after the change, so that the stamp it writes must lie between the
    // two, bounds included; a run within one tick of the clock gives three equal texts.
    const std::string before = sync_time_now();
    ASSERT_TRUE(committed(ts, c.change)) << c.description;
    const std::string after = sync_time_now();
    auto rows = journal_rows(ts);
    // Stops the test before rows[0] is read from an empty list.
    ASSERT_EQ(rows.size(), 1u) << c.description;
    EXPECT_EQ(rows[0], with_now(c.row, rows[0], before, after)) << c.description;
  }
}

// Checks how the project of a journal row is chosen and when it is journaled at all. A memory uses
// its own project, then its session's. A prompt or session tries the project argument first, then
// its own project; a prompt falls back to its session's after that. Blank text counts as none at
// each step.
TEST(SyncChanges, EnrolmentLetterCaseAndTheEmptyProjectDecideWhatIsJournaled) {
  struct Case {
    std::string_view description;
    std::vector<std::string_view> enrolled;
    Change change;
    std::optional<std::string> project;  // the journal row's project; none when nothing is journaled
  };
  // The memory is built now and copied into the closure, because the change runs later, inside the
  // loop's transaction.
  auto memory = [](std::string_view session, std::optional<std::string> project) -> Change {
    return [o = memory_in(session, std::move(project))](Db& db) { return upsert_memory(db, o); };
  };
  auto prompt = [](std::string_view session, std::string stored, std::string_view arg) -> Change {
    // The prompt is owned by the closure, but arg remains a view; that holds because the cases
    // pass string literals.
    return [p = store::Prompt{7, "prompt-7", std::string(session), "q", std::move(stored), "2026-01-02 03:10:00"},
            arg](Db& db) { return enqueue_prompt_upsert(db, p.sync_id, p, arg); };
  };
  auto session = [](std::string_view id, std::string own, std::string_view arg) -> Change {
    return [s = store::Session{std::string(id), std::move(own), "/w", "2026-01-02 03:00:00", {}, {}}, arg](Db& db) {
      return enqueue_session_upsert(db, s.id, s, arg);
    };
  };
  const std::vector<std::string_view> billing = {"billing"};
  // Normalizing trims blanks, lowers case and keeps the last part of a path: "  BILLING " and
  // "C:\\src\\Billing" both become billing. Only the change's side is normalized, so an enrolment
  // stored as "Billing" matches neither. An expected "" means a row under the empty project, which
  // needs no enrolment, while nullopt means no row.
  const std::vector<Case> cases = {
      {"memory of the enrolled project", billing, memory("s-billing", "billing"), "billing"},
      {"memory project in other letter case", billing, memory("s-billing", "Billing"), "billing"},
      {"memory project with blanks and capitals", billing, memory("s-billing", "  BILLING "), "billing"},
      {"memory project given as a path", billing, memory("s-billing", "C:\\src\\Billing"), "billing"},
      {"memory of a project not enrolled", billing, memory("s-billing", "other"), std::nullopt},
      {"projectless memory: its session's project", billing, memory("s-billing", std::nullopt), "billing"},
      {"memory project blank: its session's project", billing, memory("s-billing", " "), "billing"},
      {"projectless memory of a projectless session", billing, memory("s-empty", std::nullopt), ""},
      {"projectless memory, nothing enrolled", {}, memory("s-empty", std::nullopt), ""},
      {"projectless memory of an unenrolled session", billing, memory("s-other", std::nullopt), std::nullopt},
      {"enrolment stored in other letter case never matches",
       {"Billing"},
       memory("s-billing", "Billing"),
       std::nullopt},
      {"prompt without project: its session's", billing, prompt("s-billing", "", ""), "billing"},
      {"prompt project in other letter case", billing, prompt("s-other", "BILLING", ""), "billing"},
      {"prompt argument wins over its own project", billing, prompt("s-other", "other", "Billing"), "billing"},
      {"prompt argument of blanks counts as none", billing, prompt("s-other", "other", "  "), std::nullopt},
      {"session filed under the given project", billing, session("s-other", "other", "billing"), "billing"},
      {"session filed under its own project", billing, session("s-billing", "Billing", ""), "billing"},
      {"projectless session", billing, session("s-empty", "", ""), ""},
      {"session of a project not enrolled", billing, session("s-other", "other", ""), std::nullopt},
  };
  // Three sessions for the fallbacks: one in the enrolled project, one in a project not enrolled
  // and one without a project. They stay for the whole loop, since no case alters them.
  TempStore ts;
  add_session(ts, "s-billing", "billing");
  add_session(ts, "s-other", "other");
  add_session(ts, "s-empty", "");
  for (const Case& c : cases) {
    ts.exec("DELETE FROM sync_mutations");
    // Enrolment differs between cases, so it is reset together with the journal.
    ts.exec("DELETE FROM sync_enrolled_projects");
    for (std::string_view p : c.enrolled) enrol_project(ts, p);
    ASSERT_TRUE(committed(ts, c.change)) << c.description;
    std::vector<std::string> expected;
    // Without a project the expected list stays empty. The query reads the whole journal, so a
    // prompt for billing in session s-other must also add no session row, unlike a memory in the
    // same position.
    if (c.project) expected.push_back(*c.project);
    EXPECT_EQ(ts.texts("SELECT project FROM sync_mutations ORDER BY seq"), expected) << c.description;
  }
}

// A memory filed under billing whose session belongs to other needs that session journaled under
// billing as well. The first write gives the session row and then obs-1; the second finds the
// session row already there and adds only obs-2.
TEST(SyncChanges, MemoryInAnotherProjectsSessionJournalsThatSessionOnceAndFirst) {
  TempStore ts;
  enrol_project(ts, "billing");
  add_session(ts, "s-other", "other");
  store::Observation first = memory_in("s-other", "billing");
  store::Observation second = first;
  second.sync_id = "obs-2";
  ASSERT_TRUE(committed(ts, [&](Db& db) { return upsert_memory(db, first); }));
  ASSERT_TRUE(committed(ts, [&](Db& db) { return upsert_memory(db, second); }));
  auto rows = ts.texts("SELECT entity || '|' || entity_key || '|' || project FROM sync_mutations ORDER BY seq");
  EXPECT_EQ(rows, (std::vector<std::string>{"session|s-other|billing", "observation|obs-1|billing",
                                            "observation|obs-2|billing"}));
  // The payload keeps the session's own project.
  EXPECT_EQ(ts.texts("SELECT payload FROM sync_mutations WHERE entity = 'session'"),
            std::vector<std::string>{R"({"id":"s-other","project":"other","directory":"/work/app",)"
                                     R"("started_at":"2026-01-02 03:00:00"})"});

  // An acknowledged session row still counts as journaled.
  ts.exec("UPDATE sync_mutations SET acked_at = datetime('now')");
  // Leaves only the acknowledged session row, so a count of 1 after the next call means that no
  // second one was written.
  ts.exec("DELETE FROM sync_mutations WHERE entity = 'observation'");
  ASSERT_TRUE(committed(
      ts, [](Db& db) { return enqueue_session_upsert_once(db, "s-other", rules::ProjectName::normalize("billing")); }));
  EXPECT_EQ(ts.integer("SELECT count(*) FROM sync_mutations"), 1);
}

// Cases where the session needs no row of its own under the given project must succeed and write
// nothing; only an enrolled project with an unknown session is an error.
TEST(SyncChanges, SessionJournaledOnceOnlyWhenNeeded) {
  TempStore ts;
  enrol_project(ts, "billing");
  // Stored with a capital on purpose: the session's project has to be brought to canonical form
  // before it is compared with billing.
  add_session(ts, "s-billing", "Billing");
  struct Case {
    std::string_view session_id;
    std::string_view project;
  };
  // The session's own project (any case), a blank id, no project, a project not enrolled
  // (the session is not even looked up).
  for (const Case& c : std::vector<Case>{
           {"s-billing", "billing"}, {" \t", "billing"}, {"", "billing"}, {"s-billing", " "}, {"gone", "other"}}) {
    // Even the unknown session "gone" succeeds here, because its project is not enrolled and that
    // is decided first.
    ASSERT_TRUE(committed(ts,
                          [&](Db& db) {
                            return enqueue_session_upsert_once(db, c.session_id,
                                                               rules::ProjectName::normalize(c.project));
                          }))
        << c.session_id << " " << c.project;
  }
  // Checked once after the loop, with no clearing between cases, so a row from any one of the five
  // would show here.
  EXPECT_EQ(ts.integer("SELECT count(*) FROM sync_mutations"), 0);

  // The same unknown id as in the last case above, now with an enrolled project, so the lookup
  // does take place and fails.
  auto missing = committed(
      ts, [](Db& db) { return enqueue_session_upsert_once(db, "gone", rules::ProjectName::normalize("Billing")); });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), StoreError::Kind::SessionNotFound);
}

// A memory that cannot be tied to its session must fail with SessionNotFound, and abandoning the
// transaction must undo everything written before it, including journal rows and the sync_state
// bookkeeping.
TEST(SyncChanges, MemoryWhoseSessionIsMissingFailsTheWholeWrite) {
  TempStore ts;
  enrol_project(ts, "billing");
  // Moves the stamp far into the past, so that a write to the row would change it visibly; a
  // current stamp could be rewritten within the same second and look untouched.
  ts.exec("UPDATE sync_state SET updated_at = '2000-01-01 00:00:00'");
  const auto state = ts.texts("SELECT target_key || lifecycle || last_enqueued_seq || updated_at FROM sync_state");
  {
    // Opened by hand instead of through committed(), so the steps before the failure can be
    // checked one by one. The block ends without a commit, which rolls the transaction back before
    // the counts below are read.
    auto tx = store::begin_write(ts.store());
    ASSERT_TRUE(tx);
    ASSERT_TRUE(store::execute(tx->db(), "INSERT INTO sessions (id, project, directory) VALUES ('s1', 'other', '/w')"));
    // Journaled first, as a session write before the memory would be.
    ASSERT_TRUE(enqueue_session_upsert(tx->db(), "s1",
                                       store::Session{"s1", "other", "/w", "2026-01-02 03:00:00", {}, {}}, "billing"));
    // The memory is filed under the enrolled billing, so its session has to be looked up, and
    // "gone" does not exist.
    auto failed = upsert_memory(tx->db(), memory_in("gone", "billing"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), StoreError::Kind::SessionNotFound);
  }
  EXPECT_EQ(ts.integer("SELECT count(*) FROM sync_mutations"), 0);
  EXPECT_EQ(ts.integer("SELECT count(*) FROM sessions"), 0);
  // Equality with the earlier snapshot shows that last_enqueued_seq, too, is back at its old value
  // although a session row had been journaled in between.
  EXPECT_EQ(ts.texts("SELECT target_key || lifecycle || last_enqueued_seq || updated_at FROM sync_state"), state);

  // Outside an enrolled project the session is never asked for.
  ASSERT_TRUE(committed(ts, [](Db& db) { return upsert_memory(db, memory_in("gone", "other")); }));
  EXPECT_EQ(ts.integer("SELECT count(*) FROM sync_mutations"), 0);
}

// Revisions go into the journal by revision number, not by the order in which they were stored,
// and only those of the requested memory.
TEST(SyncChanges, RevisionsAreJournaledInRevisionOrder) {
  TempStore ts;
  enrol_project(ts, "billing");
  // Inserted as 3, 1, 2 with a row of obs-2 among them, so neither insertion order nor a missing
  // filter could give the expected result.
  for (auto [sync_id, revision] :
       std::vector<std::pair<std::string_view, int>>{{"obs-1", 3}, {"obs-1", 1}, {"obs-2", 1}, {"obs-1", 2}}) {
    // The revision also forms the title and the day: 2 gives "title 2" and 2026-01-02. The day has
    // a literal leading zero, so revisions here must stay single digits.
    ts.exec(
        "INSERT INTO observation_versions (observation_sync_id, revision, title, content, replaced_at) "
        "VALUES (?1, ?2, 'title ' || ?2, 'body', '2026-01-0' || ?2 || ' 00:00:00')",
        {sync_id, revision});
  }
  ASSERT_TRUE(committed(ts, [](Db& db) { return enqueue_observation_versions(db, "obs-1", "billing"); }));
  // A memory without earlier revisions is no error and adds no rows.
  ASSERT_TRUE(committed(ts, [](Db& db) { return enqueue_observation_versions(db, "obs-none", "billing"); }));
  // An empty sync id also succeeds without a row; revision 4 would otherwise show up in the list
  // below.
  ASSERT_TRUE(committed(ts, [](Db& db) {
    return enqueue_observation_version_upsert(db, "", 4, "t", "c", "2026-01-04 00:00:00", "billing");
  }));
  EXPECT_EQ(ts.texts("SELECT entity_key || ' ' || json_extract(payload, '$.revision') || ' ' || project "
                     "FROM sync_mutations ORDER BY seq"),
            (std::vector<std::string>{"obs-1 1 billing", "obs-1 2 billing", "obs-1 3 billing"}));
  EXPECT_EQ(ts.texts("SELECT payload FROM sync_mutations ORDER BY seq LIMIT 1"),
            std::vector<std::string>{R"({"sync_id":"obs-1","revision":1,"title":"title 1","content":"body",)"
                                     R"("replaced_at":"2026-01-01 00:00:00"})"});
}

// A session may have been journaled under several projects, and its delete has to appear under
// each of them, starting with the project given and followed by the others in name order.
TEST(SyncChanges, SessionDeleteFansOutUnderEveryProjectItWasJournaledUnder) {
  TempStore ts;
  for (std::string_view p : {"alpha", "mid", "zeta"}) enrol_project(ts, p);
  add_session(ts, "s-a", "alpha");
  const store::Session s{"s-a", "alpha", "/work/app", "2026-01-02 03:00:00", {}, {}};
  // Journals alpha, zeta, mid in that order, so a result of mid before zeta can only come from
  // sorting by name, not from seq.
  ASSERT_TRUE(committed(ts, [&](Db& db) -> std::expected<void, StoreError> {
    if (auto ok = enqueue_session_upsert(db, "s-a", s, ""); !ok) return ok;
    if (auto ok = enqueue_session_upsert_once(db, "s-a", rules::ProjectName::normalize("zeta")); !ok) return ok;
    if (auto ok = enqueue_session_upsert_once(db, "s-a", rules::ProjectName::normalize("mid")); !ok) return ok;
    // A projectless session row of the same key never fans out.
    return enqueue_sync_mutation(db, kEntitySession, "s-a", kOpUpsert, "{}", "");
  }));
  // Acknowledged rows still count as journaled, so zeta must stay in the results below.
  ts.exec("UPDATE sync_mutations SET acked_at = datetime('now') WHERE project = 'zeta'");
  {
    auto use = ts.store().use();
    // The project passed in is left out of the result, after normalizing: " Alpha" excludes alpha,
    // and "mid" below excludes mid although the session's own project is alpha. The row under the
    // empty project appears in neither list.
    EXPECT_EQ(session_mutation_projects(use.db(), "s-a", rules::ProjectName::normalize(" Alpha")),
              (std::vector<std::string>{"mid", "zeta"}));
    EXPECT_EQ(session_mutation_projects(use.db(), "s-a", rules::ProjectName::normalize("mid")),
              (std::vector<std::string>{"alpha", "zeta"}));
    EXPECT_EQ(session_mutation_projects(use.db(), "s-b", rules::ProjectName::normalize("mid")),
              std::vector<std::string>{});
  }
  ts.exec("DELETE FROM sync_mutations WHERE op = 'upsert' AND project = ''");
  const std::string before = sync_time_now();
  ASSERT_TRUE(
      committed(ts, [](Db& db) { return enqueue_session_delete(db, "s-a", rules::ProjectName::normalize("Alpha")); }));
  const std::string after = sync_time_now();
  // The earlier upserts are still in the journal, so only delete rows are selected.
  auto rows = ts.texts("SELECT project || ' ' || payload FROM sync_mutations WHERE op = 'delete' ORDER BY seq");
  // Must stop the test on any other count, because the loop indexes a list of exactly three names.
  ASSERT_EQ(rows.size(), 3u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string p = std::vector<std::string>{"alpha", "mid", "zeta"}[i];
    // The raw string opens with a blank to match the one the query puts between project and
    // payload. Each payload names the project its row is filed under, not the session's own.
    const std::string expected = p + R"( {"id":"s-a","project":")" + p + R"(","deleted":true,"deleted_at":"{now}"})";
    EXPECT_EQ(rows[i], with_now(expected, rows[i], before, after));
  }

  // A projectless session is journaled as deleted under the empty project.
  ts.exec("DELETE FROM sync_mutations");
  // No session "s-e" was ever stored, so the delete works from its arguments alone. The payload
  // holds "" rather than null, since a null would turn the whole concatenation below into NULL.
  ASSERT_TRUE(
      committed(ts, [](Db& db) { return enqueue_session_delete(db, "s-e", rules::ProjectName::normalize("")); }));
  EXPECT_EQ(ts.texts("SELECT project || '|' || json_extract(payload, '$.project') FROM sync_mutations"),
            std::vector<std::string>{"|"});
}

// Nothing is enrolled, and the session and prompt have no project, so these deletes fall under the
// empty project, which is journaled without enrolment. The missing rows are therefore due to the
// empty ids and not to the enrolment check.
TEST(SyncChanges, DeletesOfRowsWithoutSyncIdJournalNothing) {
  TempStore ts;
  add_session(ts, "s1", "");
  const store::Prompt prompt{7, "", "s1", "q", "", "2026-01-02 03:10:00"};
  ASSERT_TRUE(committed(ts, [&](Db& db) { return enqueue_prompt_delete(db, prompt); }));
  ASSERT_TRUE(committed(
      ts, [](Db& db) { return enqueue_observation_delete(db, "", "s1", std::nullopt, "2026-01-03 00:00:00", true); }));
  ASSERT_TRUE(committed(ts, [](Db& db) { return enqueue_session_delete(db, "", rules::ProjectName::normalize("")); }));
  EXPECT_EQ(ts.integer("SELECT count(*) FROM sync_mutations"), 0);
}

// Text read back from the database may hold bytes that are not UTF-8, and building JSON from it
// must replace them with U+FFFD instead of failing the transaction.
TEST(SyncChanges, StoredTextsThatAreNotUtf8NeverFailTheWrite) {
  TempStore ts;
  enrol_project(ts, "billing");
  // SQLite's CAST from a blob to TEXT keeps the bytes without checking them, which is how invalid
  // text gets into the column. The project differs from billing, so the session does get journaled
  // below.
  ts.exec(
      "INSERT INTO sessions (id, project, directory, started_at) VALUES "
      "('s-bad', 'other', CAST(x'2f776f726bff' AS TEXT), '2026-01-02 03:00:00')");
  // 0xC3 starts a two-byte sequence whose second byte never comes, so this title is cut off in the
  // middle of a character.
  ts.exec(
      "INSERT INTO observation_versions (observation_sync_id, revision, title, content, replaced_at) "
      "VALUES ('obs-1', 1, CAST(x'c3' AS TEXT), 'body', '2026-01-01 00:00:00')");
  ASSERT_TRUE(committed(ts, [](Db& db) -> std::expected<void, StoreError> {
    if (auto ok = enqueue_session_upsert_once(db, "s-bad", rules::ProjectName::normalize("billing")); !ok) return ok;
    return enqueue_observation_versions(db, "obs-1", "billing");
  }));
  // The session payload has a directory but no title, and the revision payload the reverse.
  // json_extract gives NULL for the absent one, and without ifnull that NULL would swallow the
  // other text.
  EXPECT_EQ(
      ts.texts(
          "SELECT ifnull(json_extract(payload, '$.directory'), '') || ifnull(json_extract(payload, '$.title'), '') "
          "FROM sync_mutations ORDER BY seq"),
      (std::vector<std::string>{"/work\xEF\xBF\xBD", "\xEF\xBF\xBD"}));
}

}  // namespace changes_test
}  // namespace velto::sync
