/*
 * Checks what a pull leaves in a store by applying changes of a server's log and comparing outcome
 * words, table rows and the stored position. Replicas push real changes from one temporary store
 * to another and must end with equal snapshots, while the single-machine tests build changes by
 * hand to reach payloads and orders that ordinary use would seldom give. The position moves past
 * skipped and parked changes too, and parked ones wait in sync_deferred_mutations for a replay.
 * Order counts throughout, because a change whose seq is not above the position is not applied
 * again.
 */
#include "pull/pull.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "memory/delete.hpp"
#include "memory/projects.hpp"
#include "memory/prompts.hpp"
#include "memory/revise.hpp"
#include "memory/save.hpp"
#include "memory/session_admin.hpp"
#include "memory/sessions.hpp"
#include "pull/deferred.hpp"
#include "pull/replica_fixture.hpp"
#include "relations/relations.hpp"
#include "search/store_open.hpp"
#include "support/new_memory.hpp"
#include "sync/push_queue.hpp"
#include "sync/target.hpp"

namespace velto::pull {
namespace pull_test {

using store::SyncMutationRow;
using testing::apply_page;
using testing::NewMemory;
using testing::push_all;
using testing::TempStore;

// Enrolment decides which changes a pull takes. The row is written directly, and OR IGNORE lets a
// test enrol the same project twice without an error.
void enrol(TempStore& ts, std::string_view project) {
  ts.exec("INSERT OR IGNORE INTO sync_enrolled_projects (project) VALUES (?1)", {project});
}

// What two replicas must agree on, table by table, with the row counts first.
std::map<std::string, std::vector<std::string>> snapshot(TempStore& ts) {
  // Each entry holds one text per row in a fixed order, so two stores compare equal whatever order
  // their rows were written in. The ifnull calls matter because joining NULL with || gives NULL in
  // SQL, so one missing topic key would blank out its whole row.
  std::map<std::string, std::vector<std::string>> s;
  s["counts"] = ts.texts(
      "SELECT (SELECT COUNT(*) FROM observations WHERE deleted_at IS NULL) || ' live, ' || "
      "(SELECT COUNT(*) FROM observations WHERE deleted_at IS NOT NULL) || ' deleted, ' || "
      "(SELECT COUNT(*) FROM sessions) || ' sessions, ' || (SELECT COUNT(*) FROM prompts) || ' prompts, ' || "
      "(SELECT COUNT(*) FROM memory_relations) || ' relations, ' || "
      "(SELECT COUNT(*) FROM observation_versions) || ' versions'");
  // Columns not listed here, such as review_after, updated_at and duplicate_count, are not
  // compared; a test that depends on one of them has to read it itself.
  s["observations"] = ts.texts(
      "SELECT sync_id || '|' || session_id || '|' || type || '|' || title || '|' || content || '|' || "
      "ifnull(project, '-') || '|' || ifnull(topic_key, '-') || '|' || revision_count || '|' || created_at || '|' || "
      "ifnull(deleted_at, '-') FROM observations ORDER BY sync_id");
  s["sessions"] = ts.texts(
      "SELECT id || '|' || project || '|' || directory || '|' || started_at || '|' || ifnull(ended_at, '-') || '|' || "
      "ifnull(summary, '-') FROM sessions ORDER BY id");
  s["prompts"] = ts.texts(
      "SELECT sync_id || '|' || session_id || '|' || content || '|' || ifnull(project, '') || '|' || created_at "
      "FROM prompts ORDER BY sync_id");
  s["relations"] = ts.texts(
      "SELECT sync_id || '|' || source_id || '|' || target_id || '|' || relation || '|' || judgment_status "
      "FROM memory_relations ORDER BY sync_id");
  s["versions"] = ts.texts(
      "SELECT observation_sync_id || '|' || revision || '|' || title || '|' || content FROM observation_versions "
      "ORDER BY observation_sync_id, revision");
  // Enrolments belong to the state to agree on, since a pulled rename moves them along with the
  // rows.
  s["enrolled"] = ts.texts("SELECT project FROM sync_enrolled_projects ORDER BY project");
  return s;
}

// Drafts go into session s1, which the tests create before saving. Their type is decision, a type
// that gets a review date. Giving the same topic_key twice makes the second save a revision of the
// first memory, even under another title.
memory::ObservationDraft draft(std::string title, std::string content, std::optional<std::string> topic_key = {},
                               std::string project = "app") {
  memory::ObservationDraft d;
  d.session_id = "s1";
  d.type = "decision";
  d.title = std::move(title);
  d.content = std::move(content);
  d.scope = "project";
  d.project = rules::ProjectName::normalize(project);
  d.topic_key = std::move(topic_key);
  return d;
}

// A failed save is recorded and an empty Observation returned, so the test runs on. Reading
// out.error() is fine here because gtest evaluates what is streamed into a check only when the
// check fails.
store::Observation save(TempStore& ts, const memory::ObservationDraft& d) {
  auto out = memory::save_observation(ts.store(), d, "/work/app");
  EXPECT_TRUE(out) << out.error().debug();
  return out ? out->observation : store::Observation{};
}

// Two things can be missing: the read itself may fail, or the target may have no row yet. Either
// one fails the check and gives a default state, so nothing absent is dereferenced.
sync::SyncTargetState Replicas_read_state(TempStore& ts) {
  auto s = sync::get_sync_target_state(ts.store(), "cloud");
  EXPECT_TRUE(s && *s);
  return s && *s ? **s : sync::SyncTargetState{};
}

// Two machines with the server between them reduced to a counter of seqs: what one pushes is the
// very page the other pulls.
class Replicas : public ::testing::Test {
 protected:
  Replicas() {
    enrol(a, "app");
    enrol(b, "app");
  }

  // A pushes everything pending, B applies it; every change applies.
  std::vector<SyncMutationRow> round() {
    // push_all hands out the next seqs and moves server_seq on, so a second round gives a page
    // above b's position. The page is returned for tests that replay it later.
    std::vector<SyncMutationRow> page = push_all(a, server_seq);
    for (const std::string& word : apply_page(b, page)) EXPECT_EQ(word, "applied");
    return page;
  }

  void expect_converged() {
    // Both maps get the same fixed keys from snapshot(), so at() finds each table and walking one
    // side is enough. The table name in the message tells which one differs.
    const auto sa = snapshot(a);
    const auto sb = snapshot(b);
    for (const auto& [table, rows] : sa) EXPECT_EQ(rows, sb.at(table)) << table;
  }

  TempStore a, b;
  // The last seq handed out. At 0 there is none yet, and a pull refuses a change numbered 0.
  std::int64_t server_seq = 0;
};

TEST_F(Replicas, EveryEntityAndOperationConvergesAndReplaysChangeNothing) {
  ASSERT_TRUE(memory::ensure_session(a.store(), "s1", rules::ProjectName::normalize("app"), "/work/app", false));
  ASSERT_TRUE(memory::ensure_session(a.store(), "s2", rules::ProjectName::normalize("app"), "/work/app", false));
  const store::Observation m1 = save(a, draft("Use WAL", "Readers never block writers."));
  const store::Observation m2 = save(a, draft("Parser crash", "The parser crashed on empty input.", "bug/parser"));
  save(a, draft("Parser crash fixed", "Guarded the empty input.", "bug/parser"));  // a revision: one version
  const store::Observation m3 = save(a, draft("Keep logs", "Logs stay for 30 days."));
  auto p1 = memory::save_prompt(a.store(), "s1", "why does the parser crash?", rules::ProjectName::normalize("app"));
  auto p2 =
      memory::save_prompt(a.store(), "s2", "<private>token</private> keep this", rules::ProjectName::normalize("app"));
  ASSERT_TRUE(p1 && p2);
  {
    // The relation is written on an open transaction, so the test begins and commits one itself.
    // The block ends before round() needs the store.
    auto tx = store::begin_write(a.store());
    ASSERT_TRUE(tx);
    ASSERT_TRUE(relations::upsert_judged_relation(tx->db(), m1.sync_id, m3.sync_id, "related", 0.75,
                                                  std::string("both about storage"), std::nullopt));
    ASSERT_TRUE(store::commit_transaction(std::move(*tx)));
  }
  std::vector<SyncMutationRow> history = round();
  expect_converged();
  // Four saves made three memories, because two of them share the topic key bug/parser; the
  // revised one keeps its earlier text as the single version.
  EXPECT_EQ(snapshot(b)["counts"], std::vector<std::string>{"3 live, 0 deleted, 2 sessions, 2 prompts, 1 relations, "
                                                            "1 versions"});

  // Edits, soft and hard deletes of memories, a prompt deletion, an ended session and a
  // deleted one.
  memory::ObservationEdit edit;
  edit.title = "Keep logs for a month";
  ASSERT_TRUE(memory::update_observation(a.store(), m3.id, std::nullopt, edit));
  // The last argument chooses a hard deletion. m1 keeps its row with a deletion date, while m2's
  // row goes and leaves a mark in observation_deletions.
  ASSERT_TRUE(memory::delete_observation(a.store(), m1.id, std::nullopt, false));
  ASSERT_TRUE(memory::delete_observation(a.store(), m2.id, std::nullopt, true));
  ASSERT_TRUE(memory::delete_prompt(a.store(), p1->id));
  ASSERT_TRUE(memory::delete_prompt(a.store(), p2->id));
  ASSERT_TRUE(memory::end_session(a.store(), "s1", "Fixed the parser."));
  // s2 is empty by now: the drafts all went into s1, and p2, its one prompt, was deleted above.
  ASSERT_TRUE(memory::delete_session(a.store(), "s2"));
  for (auto& c : round()) history.push_back(std::move(c));
  expect_converged();
  // m3 is the live memory and m1 the soft-deleted one, whose relation to m3 stays. There is still
  // one version, but another one: m2's went with its memory, and the edit of m3 added its old
  // title.
  EXPECT_EQ(snapshot(b)["counts"], std::vector<std::string>{"1 live, 1 deleted, 1 sessions, 0 prompts, 1 relations, "
                                                            "1 versions"});
  // These marks outlive the rows they stand for. The obs-purged case further down shows why: a
  // copy of a hard-deleted memory that is pulled later must not bring it back.
  EXPECT_EQ(b.integer("SELECT COUNT(*) FROM observation_deletions WHERE sync_id = ?1", {m2.sync_id}), 1);
  EXPECT_EQ(b.integer("SELECT COUNT(*) FROM prompt_deletions"), 2);

  // A rename: the rows and the enrolment move, and later changes follow under the new name.
  const std::vector<std::string> sources{"app"};
  // The rename has to reach b before the next memory does, since it enrols web there. Without that
  // enrolment a memory filed under web would be skipped.
  ASSERT_TRUE(memory::merge_projects(a.store(), sources, "web"));
  for (auto& c : round()) history.push_back(std::move(c));
  save(a, draft("After the rename", "Filed under web.", std::nullopt, "web"));
  for (auto& c : round()) history.push_back(std::move(c));
  expect_converged();
  EXPECT_EQ(b.texts("SELECT DISTINCT ifnull(project, '-') FROM observations"), std::vector<std::string>{"web"});
  EXPECT_EQ(snapshot(b)["enrolled"], std::vector<std::string>{"web"});

  // The whole history again changes nothing, and the watermark stays where it is.
  const auto before = snapshot(b);
  // Read before the replay, so that a moved position or a changed lifecycle would show afterwards
  // as well as a changed row.
  const auto state = Replicas_read_state(b);
  // The seqs in history are all at or below b's position, so each change is turned away as already
  // applied, the old app ones included, and cannot undo the rename.
  for (const std::string& word : apply_page(b, history)) EXPECT_EQ(word, "already_applied");
  EXPECT_EQ(snapshot(b), before);
  EXPECT_EQ(Replicas_read_state(b), state);
  EXPECT_EQ(state.last_pulled_seq, server_seq);
  EXPECT_EQ(state.lifecycle, "pulling");

  // Nothing pulled was journaled again, so B has nothing to push back.
  EXPECT_EQ(b.integer("SELECT COUNT(*) FROM sync_mutations"), 0);
}

// The server handing back what a machine already holds (its own changes, say) costs no write:
// nothing is re-indexed, and only the review date a memory lacks for its type is set, once, as
// the pulled change would set it; the pull moves on past the page.
TEST_F(Replicas, APageAlreadyHeldWritesOnlyTheReviewDatesItsMemoriesLack) {
  ASSERT_TRUE(memory::ensure_session(a.store(), "s1", rules::ProjectName::normalize("app"), "/work/app", false));
  const store::Observation decided = save(a, draft("Use WAL", "Readers never block writers."));
  const store::Observation other = save(a, draft("Keep logs", "Logs stay for 30 days."));
  ASSERT_TRUE(memory::save_prompt(a.store(), "s1", "why WAL?", rules::ProjectName::normalize("app")));
  {
    auto tx = store::begin_write(a.store());
    ASSERT_TRUE(tx);
    ASSERT_TRUE(relations::upsert_judged_relation(tx->db(), decided.sync_id, other.sync_id, "related", 0.75,
                                                  std::string("both about storage"), std::nullopt));
    ASSERT_TRUE(store::commit_transaction(std::move(*tx)));
  }
  std::vector<SyncMutationRow> page = round();
  // As a store filled by an import may hold it: a decision without its review date.
  const std::string due = b.texts("SELECT review_after FROM observations WHERE sync_id = ?1", {decided.sync_id})[0];
  b.exec("UPDATE observations SET review_after = NULL WHERE sync_id = ?1", {decided.sync_id});
  // Temporary tables and triggers are seen only by the connection that made them, so this works
  // because b.exec and the pull share one. Five tables by three events give 15 triggers. Each adds
  // a line per row touched, even when an UPDATE sets the value that was there already.
  b.exec("CREATE TEMP TABLE writes (what TEXT)");
  for (const std::string table : {"observations", "prompts", "sessions", "memory_relations", "observation_versions"})
    for (const std::string event : {"INSERT", "UPDATE", "DELETE"})
      b.exec("CREATE TEMP TRIGGER count_" + table + "_" + event + " AFTER " + event + " ON main." + table +
             " BEGIN INSERT INTO writes VALUES ('" + table + " " + event + "'); END");

  // New seqs lift the same page above b's position. Under the old ones each change would come back
  // as already applied, and its content would not be compared with the rows held.
  for (SyncMutationRow& change : page) change.seq = ++server_seq;
  auto outcomes = apply_pulled_page(b.store(), "cloud", page, {});
  ASSERT_TRUE(outcomes) << outcomes.error().debug();
  // Applied means here that the store agrees with the change, not that a row was written.
  EXPECT_EQ(*outcomes, std::vector<PulledOutcome>(page.size(), PulledOutcome::Applied));
  // Both memories are decisions, but the other one still has its review date, so a single UPDATE
  // is expected. Rewriting a prompt, session, relation or version that is already equal would add
  // a line.
  EXPECT_EQ(b.texts("SELECT what FROM writes"), std::vector<std::string>{"observations UPDATE"});
  EXPECT_EQ(b.texts("SELECT review_after FROM observations WHERE sync_id = ?1", {decided.sync_id}),
            std::vector<std::string>{due});
  EXPECT_EQ(Replicas_read_state(b).last_pulled_seq, server_seq);
  expect_converged();
}

// One machine deletes a session with its memory while the other writes a memory and a prompt into
// it; the server's log holds the two in either order, and each machine pulls all of it.
TEST(ReplicasAcrossADeletedSession, BothEndWithTheSessionAndTheLaterWritesAndWithoutTheDeletedMemory) {
  for (const bool deletes_first : {true, false}) {
    SCOPED_TRACE(deletes_first ? "the deletes reach the server first" : "the writes reach the server first");
    // Made inside the loop, so each order starts from two empty stores and seq 0 and does not pull
    // into what the first pass left behind.
    TempStore a, b;
    enrol(a, "app");
    enrol(b, "app");
    std::int64_t seq = 0;
    const auto app = rules::ProjectName::normalize("app");
    ASSERT_TRUE(memory::ensure_session(a.store(), "s1", app, "/work/app", false));
    const store::Observation gone = save(a, draft("Deleted on a", "a removes it with its session"));
    // b must hold the session and this memory before the two machines part ways, or a's deletions
    // would have nothing to remove there.
    for (const std::string& word : apply_page(b, push_all(a, seq))) EXPECT_EQ(word, "applied");

    const store::Observation kept = save(b, draft("Written on b", "while a deleted the session"));
    ASSERT_TRUE(memory::save_prompt(b.store(), "s1", "keep the session", app));
    ASSERT_TRUE(memory::delete_observation(a.store(), gone.id, std::nullopt, true));
    ASSERT_TRUE(memory::delete_session(a.store(), "s1"));
    // push_all numbers what it sends, so the machine pushed first gets the lower seqs and its
    // changes come first for both machines.
    std::vector<SyncMutationRow> log = push_all(deletes_first ? a : b, seq);
    for (auto& change : push_all(deletes_first ? b : a, seq)) log.push_back(std::move(change));
    // Each machine pulls its own changes back too. On a, the session is already deleted when b's
    // memory and prompt that name it arrive, and both must still apply instead of being set aside.
    for (TempStore* machine : {&a, &b})
      for (const std::string& word : apply_page(*machine, log)) EXPECT_EQ(word, "applied");

    // b journaled the session it kept, so a gets it whole in place of the bare row it made.
    EXPECT_EQ(push_all(a, seq).size(), 0u);
    const std::vector<SyncMutationRow> kept_session = push_all(b, seq);
    // Exactly one change: pulling must not have journaled the memory or the prompt a second time.
    ASSERT_EQ(kept_session.size(), 1u);
    EXPECT_EQ(kept_session[0].entity, "session");
    for (TempStore* machine : {&a, &b})
      for (const std::string& word : apply_page(*machine, kept_session)) EXPECT_EQ(word, "applied");

    const auto on_a = snapshot(a);
    EXPECT_EQ(on_a, snapshot(b));
    EXPECT_EQ(on_a.at("counts"), std::vector<std::string>{"1 live, 0 deleted, 1 sessions, 1 prompts, 0 relations, "
                                                          "0 versions"});
    EXPECT_EQ(a.texts("SELECT sync_id FROM observations"), std::vector<std::string>{kept.sync_id});
    // The directory came with b's session change, so finding it on a shows that the full row
    // replaced the bare one.
    EXPECT_EQ(a.texts("SELECT directory FROM sessions"), std::vector<std::string>{"/work/app"});
    for (TempStore* machine : {&a, &b}) EXPECT_EQ(machine->integer("SELECT COUNT(*) FROM sync_deferred_mutations"), 0);
  }
}

// One machine fed with changes written by hand, so a test controls each field, even to values that
// make no sense. Project app is enrolled, and session s1 exists for the memories that memory()
// builds.
class PullTest : public ::testing::Test {
 protected:
  PullTest() {
    enrol(b, "app");
    b.exec("INSERT INTO sessions (id, project, directory, started_at) VALUES ('s1', 'app', '', '2026-01-01 00:00:00')");
  }
  // Each call takes the next seq, so changes have to be applied in the order they are built. A
  // braced list evaluates its elements from left to right, which is why a page written as one
  // needs no sorting: in a fresh fixture its third change has seq 3.
  SyncMutationRow change(std::string entity, std::string key, std::string payload, std::string project = "app",
                         std::string op = "upsert") {
    SyncMutationRow c;
    c.seq = ++seq;
    c.entity = std::move(entity);
    c.entity_key = std::move(key);
    c.op = std::move(op);
    c.payload = std::move(payload);
    c.project = std::move(project);
    c.source = "remote";
    return c;
  }
  // The values are pasted into the JSON as they are, so a quote or backslash in a title would
  // break the payload. The project goes into the payload and onto the change alike; tests in which
  // the two must differ call change() themselves.
  SyncMutationRow memory(std::string sync_id, std::string title, std::string project = "app") {
    return change("observation", sync_id,
                  R"({"sync_id":")" + sync_id + R"(","session_id":"s1","type":"bugfix","title":")" + title +
                      R"(","content":"body","project":")" + project + R"(","created_at":"2026-01-02 00:00:00"})",
                  project);
  }
  sync::SyncTargetState read_state() {
    auto s = sync::get_sync_target_state(b.store(), "cloud");
    EXPECT_TRUE(s && *s);
    return s && *s ? **s : sync::SyncTargetState{};
  }

  TempStore b;
  std::int64_t seq = 0;
};

TEST_F(PullTest, ForeignProjectsAreSkippedUnlessEveryProjectSyncsAndTheWatermarkMoves) {
  const std::vector<SyncMutationRow> page = {
      memory("obs-f", "Foreign", "other"),
      // No project anywhere: only "*" takes it.
      change("session", "s9", R"({"id":"s9","project":"","directory":"/x","started_at":"2026-01-01 00:00:00"})", ""),
      memory("obs-a", "Ours"),
  };
  EXPECT_EQ(apply_page(b, page), (std::vector<std::string>{"skipped", "skipped", "applied"}));
  EXPECT_EQ(b.texts("SELECT sync_id FROM observations"), std::vector<std::string>{"obs-a"});
  // The foreign memory had seq 1, the session without a project 2 and ours 3. Skipped changes
  // count as pulled, so a log full of foreign ones does not hold the pull back.
  EXPECT_EQ(read_state().last_pulled_seq, 3);

  std::vector<SyncMutationRow> again = {memory("obs-g", "Foreign", "other")};
  // The blanks show that the word is trimmed before it is compared with the star. A new change is
  // needed, because seqs 1 to 3 now lie behind the position.
  const std::vector<std::string> every{" * "};
  EXPECT_EQ(apply_page(b, again, pull_scope(every)), std::vector<std::string>{"applied"});
  EXPECT_EQ(b.integer("SELECT COUNT(*) FROM observations WHERE project = 'other'"), 1);
}

TEST_F(PullTest, ARowOfAProjectNotSyncedHereIsNeverOverwrittenOrDeleted) {
  b.exec(
      "INSERT INTO sessions (id, project, directory, started_at) VALUES ('s-local', 'private', '', "
      "'2026-01-01 00:00:00')");
  NewMemory()
      .sync_id("obs-p")
      .session("s-local")
      .type("bugfix")
      .title("Mine")
      .content("local only")
      .project("private")
      .insert(b.store());
  b.exec("INSERT INTO prompts (sync_id, session_id, content, project) VALUES ('pr-p', 's-local', 'mine', 'private')");
  // The seven changes are filed under app, which is enrolled, but the rows they name belong to
  // private. The project of the row already stored decides, not the one the change claims.
  const std::vector<SyncMutationRow> page = {
      memory("obs-p", "Overwritten"),
      change("observation", "obs-p", R"({"sync_id":"obs-p","project":"private","deleted":true,"hard_delete":true})"),
      change("observation_version", "obs-p", R"({"sync_id":"obs-p","revision":1,"title":"t","content":"c"})"),
      change("prompt", "pr-p", R"({"sync_id":"pr-p","session_id":"s1","content":"taken"})"),
      change("prompt", "pr-p", R"({"sync_id":"pr-p","session_id":"s-local","deleted_at":"2026-01-01 00:00:00"})"),
      change("session", "s-local", R"({"id":"s-local","project":"app","directory":"/x"})"),
      change("session", "s-local", R"({"id":"s-local","deleted":true})", "app", "delete"),
  };
  // Skipped and not parked: a parked change would stay behind for a replay, while a skipped one
  // leaves nothing to be tried again.
  EXPECT_EQ(apply_page(b, page), std::vector<std::string>(page.size(), "skipped"));
  EXPECT_EQ(b.texts("SELECT title || '|' || project || '|' || ifnull(deleted_at, '-') FROM observations"),
            std::vector<std::string>{"Mine|private|-"});
  EXPECT_EQ(b.texts("SELECT content || '|' || session_id FROM prompts"), std::vector<std::string>{"mine|s-local"});
  EXPECT_EQ(b.texts("SELECT project FROM sessions WHERE id = 's-local'"), std::vector<std::string>{"private"});
  EXPECT_EQ(b.integer("SELECT COUNT(*) FROM observation_versions"), 0);
  EXPECT_EQ(b.integer("SELECT COUNT(*) FROM prompt_deletions"), 0);
  EXPECT_EQ(read_state().last_pulled_seq, static_cast<std::int64_t>(page.size()));
}

TEST_F(PullTest, ASessionOfAProjectNotSyncedHereStaysAsItIsThoughItHoldsOurMemories) {
  // Journaled under app because it holds app's memories, though it belongs to y, which is not
  // synced here: its summary would be handed to y's agents.
  b.exec("INSERT INTO sessions (id, project, directory, started_at) VALUES ('s-y', 'y', '', '2026-01-01 00:00:00')");
  const std::string end = R"({"id":"s-y","project":"y","directory":"/y","started_at":"2026-01-01 00:00:00",)"
                          R"("ended_at":"2026-01-01 02:00:00","summary":"planted"})";
  // Checked first while the session is empty and then with a memory of app in it, since holding
  // that memory must not make the session app's. change() is called anew each time, so the seqs
  // are 1, 2 and finally 3, and none is turned away as already pulled.
  EXPECT_EQ(apply_page(b, {change("session", "s-y", end)}), std::vector<std::string>{"skipped"});
  NewMemory().sync_id("obs-a").session("s-y").type("bugfix").title("T").content("c").project("app").insert(b.store());
  EXPECT_EQ(apply_page(b, {change("session", "s-y", end)}), std::vector<std::string>{"skipped"});
  // The text y||-|- reads as project y, an empty directory, no end and no summary, which is the
  // row as it was inserted.
  EXPECT_EQ(b.texts("SELECT project || '|' || directory || '|' || ifnull(ended_at, '-') || '|' || "
                    "ifnull(summary, '-') FROM sessions WHERE id = 's-y'"),
            std::vector<std::string>{"y||-|-"});
  // Once y is enrolled here too, the same change is taken.
  b.exec("INSERT INTO sync_enrolled_projects (project) VALUES ('y')");
  EXPECT_EQ(apply_page(b, {change("session", "s-y", end)}), std::vector<std::string>{"applied"});
  EXPECT_EQ(b.texts("SELECT project || '|' || ended_at FROM sessions WHERE id = 's-y'"),
            std::vector<std::string>{"y|2026-01-01 02:00:00"});
}

TEST_F(PullTest, APoisonedChangeIsParkedWhileTheNextOnesApply) {
  // Five ways to fail: text that is not JSON, a blank session_id, which counts as missing, an
  // unknown entity, a relation without its two ends, and a revision of 0. The good memory comes
  // last to prove that parked changes do not stop the page.
  const std::vector<SyncMutationRow> page = {
      change("observation", "obs-x", "{not json"),
      change("observation", "obs-y", R"({"sync_id":"obs-y","session_id":" ","title":"t"})"),
      change("gadget", "g-1", "{}"),
      change("relation", "rel-1", R"({"sync_id":"rel-1"})"),
      change("observation_version", "obs-a", R"({"sync_id":"obs-a","revision":0})"),
      memory("obs-a", "Applied after the poison"),
  };
  EXPECT_EQ(apply_page(b, page),
            (std::vector<std::string>{"parked", "parked", "parked", "parked", "parked", "applied"}));
  // The JSON library's own wording is reduced to one word, so the check does not depend on it.
  // Observations and relations are parked under their sync_id. The others get their seq in front:
  // the version of obs-a, fifth in the page, becomes pulled-5:obs-a and cannot take the place of a
  // parked memory obs-a.
  EXPECT_EQ(b.texts("SELECT sync_id || '|' || entity || '|' || apply_status || '|' || "
                    "CASE WHEN last_error LIKE 'serialization error: %' THEN 'json' ELSE last_error END "
                    "FROM sync_deferred_mutations ORDER BY sync_id"),
            (std::vector<std::string>{
                "obs-x|observation|dead|json",
                "obs-y|observation|dead|observation sync payload requires sync_id and session_id",
                // Not one row each: kept apart by their server seq.
                "pulled-3:g-1|gadget|dead|unsupported sync mutation gadget/upsert",
                "pulled-5:obs-a|observation_version|dead|observation version payload requires sync_id and a "
                "positive revision",
                "rel-1|relation|dead|relation sync payload requires sync_id, source_id, and target_id",
            }));
  // The payload is kept as it came even though it cannot be parsed. The position moves past parked
  // changes as well, so a replay has to work from this copy.
  EXPECT_EQ(b.texts("SELECT payload FROM sync_deferred_mutations WHERE sync_id = 'obs-x'"),
            std::vector<std::string>{"{not json"});
  EXPECT_EQ(b.texts("SELECT sync_id FROM observations"), std::vector<std::string>{"obs-a"});
  EXPECT_EQ(read_state().last_pulled_seq, 6);
  auto counts = sync::count_deferred_mutations(b.store());
  ASSERT_TRUE(counts);
  // All five parked rows are dead, which is the second number.
  EXPECT_EQ(*counts, (sync::DeferredCounts{0, 5}));
}

// A pulled change that is not stored for good: set aside until it applies or a later change of
// the same row takes its place, never overwritten by a change of another kind, and tried again
// when the user replays.
TEST_F(PullTest, SetAsideChangesAreKeptUntilTheyApplyOrAreSuperseded) {
  // Stands for a store that refuses a write for a reason outside the change: the payload is sound,
  // and the same change goes through once the trigger is dropped.
  b.exec(
      "CREATE TRIGGER refuse_title BEFORE INSERT ON observations WHEN NEW.title = 'Refused' "
      "BEGIN SELECT RAISE(ABORT, 'refused by this store'); END");
  const std::vector<SyncMutationRow> page = {
      memory("obs-r", "Refused"),
      memory("obs-s", "Refused"),
      change("gadget", "obs-r", "{}"),
      memory("obs-s", "Stored later"),
  };
  EXPECT_EQ(apply_page(b, page), (std::vector<std::string>{"parked", "parked", "parked", "applied"}));
  // obs-s is there in its later form, so its earlier refused copy is gone; the gadget sharing
  // obs-r's key did not take its place.
  EXPECT_EQ(b.texts("SELECT sync_id || '|' || entity FROM sync_deferred_mutations ORDER BY sync_id"),
            (std::vector<std::string>{"obs-r|observation", "pulled-3:obs-r|gadget"}));
  EXPECT_EQ(b.texts("SELECT title FROM observations WHERE sync_id = 'obs-s'"),
            std::vector<std::string>{"Stored later"});

  // The cause gone, the replay applies the memory; the gadget stays unsupported.
  b.exec("DROP TRIGGER refuse_title");
  auto replayed = replay_deferred_mutations(b.store());
  ASSERT_TRUE(replayed) << replayed.error().debug();
  // Two rows were tried: obs-r applies now, and the gadget fails again. The position does not
  // stand in the way, although the pull is already at seq 4 and these two changes have seqs 1 and
  // 3.
  EXPECT_EQ(*replayed, (DeferredRetryOutcome{2, 1, 0, 1}));
  EXPECT_EQ(b.texts("SELECT title FROM observations WHERE sync_id = 'obs-r'"), std::vector<std::string>{"Refused"});
  // A failed replay raises the count and keeps the row, so the gadget stands at 2 after one
  // parking and one replay.
  EXPECT_EQ(b.texts("SELECT sync_id || '|' || retry_count || '|' || last_error FROM sync_deferred_mutations"),
            std::vector<std::string>{"pulled-3:obs-r|2|unsupported sync mutation gadget/upsert"});
}

// A relation "delete" is no operation this version knows: set aside, and neither the pull's
// replay of given-up relations, nor the retry pass, nor the user's replay ever applies its
// payload, although both of its memories are here.
TEST_F(PullTest, ARelationDeleteIsSetAsideAndNeverApplied) {
  // As an upsert this payload would be complete and valid. If the delete were lost on the way into
  // or out of the parked row, the relation would appear and the count below would no longer be 0.
  const std::string payload =
      R"({"sync_id":"rel-x","source_id":"obs-a","target_id":"obs-b","relation":"related","judgment_status":"judged"})";
  EXPECT_EQ(apply_page(
                b, {memory("obs-a", "A"), memory("obs-b", "B"), change("relation", "rel-x", payload, "app", "delete")}),
            (std::vector<std::string>{"applied", "applied", "parked"}));
  // Another pull, to set off the replay that a pull does itself; the retry pass and the user's
  // replay follow as separate calls.
  EXPECT_EQ(apply_page(b, {memory("obs-c", "C")}), std::vector<std::string>{"applied"});
  ASSERT_TRUE(retry_deferred_relations(b.store(), false));
  ASSERT_TRUE(replay_deferred_mutations(b.store()));
  EXPECT_EQ(b.integer("SELECT COUNT(*) FROM memory_relations"), 0);
  // The op is made part of the stored entity word. That keeps this row apart from a parked
  // relation upsert, which is stored as plain relation.
  EXPECT_EQ(b.texts("SELECT sync_id || '|' || entity || '|' || apply_status || '|' || last_error "
                    "FROM sync_deferred_mutations"),
            std::vector<std::string>{"rel-x|relation/delete|dead|unsupported sync mutation relation/delete"});
}

// Pulls as the autosync worker runs them, with the server's log as one page.
std::vector<std::string> planned_pull(TempStore& ts, const std::vector<SyncMutationRow>& log,
                                      const std::function<void()>& midway = {}) {
  // The plan is made once and fixes the start, the scope and what was pulled before. It takes in
  // projects enrolled in the store besides the app named here, which is how demo gets pulled
  // below. midway runs after planning, so an enrolment made there has no effect until the next
  // call.
  auto plan = plan_pull(ts.store(), "cloud", std::vector<std::string>{"app"});
  EXPECT_TRUE(plan) << plan.error().debug();
  if (!plan) return {};
  if (midway) midway();
  std::vector<std::string> words;
  std::int64_t cursor = plan->cursor;
  for (const auto& change : log) {
    // Changes at or below the cursor give no word, so the length of the result shows where the
    // walk began. The log has to be in rising seq order, because the cursor follows each change
    // walked.
    if (change.seq <= cursor) continue;
    // This covers two cases: a project this pull does not take, and a project whose own position
    // is already beyond the change.
    if (pulled_before(*plan, change)) {
      words.push_back("passed");
    } else {
      auto out = apply_pulled_change(ts.store(), "cloud", change, plan->scope);
      EXPECT_TRUE(out) << out.error().debug();
      words.push_back(out ? testing::outcome_word(*out) : "error");
    }
    cursor = change.seq;
  }
  // Closes the pull with the last seq walked, passed ones included. If the log held nothing new,
  // this is still the cursor the plan started with.
  EXPECT_TRUE(finish_pull(ts.store(), "cloud", *plan, cursor));
  return words;
}

TEST_F(PullTest, AProjectEnrolledLaterIsPulledFromTheStartWithoutTakingTheOthersAgain) {
  std::vector<SyncMutationRow> log = {memory("obs-a", "App first"), memory("obs-d", "Demo first", "demo")};
  EXPECT_EQ(planned_pull(b, log), (std::vector<std::string>{"applied", "passed"}));
  // A local edit to detect a second application: were obs-a taken again, its title could turn back
  // to the pulled one.
  b.exec("UPDATE observations SET title = 'Edited here' WHERE sync_id = 'obs-a'");

  enrol(b, "demo");
  log.push_back(memory("obs-e", "Demo second", "demo"));
  // demo has no position yet, so the walk goes back to seq 1. app already stands at 2, so obs-a is
  // passed, and demo's changes at seqs 2 and 3 are applied.
  EXPECT_EQ(planned_pull(b, log), (std::vector<std::string>{"passed", "applied", "applied"}));
  EXPECT_EQ(b.texts("SELECT title FROM observations ORDER BY sync_id"),
            (std::vector<std::string>{"Edited here", "Demo first", "Demo second"}));
  // Each project keeps a position beside the target's own. app is at 3 as well, though seqs 2 and
  // 3 were not its changes, so the next pull need not go back for it.
  EXPECT_EQ(b.texts("SELECT target_key || '=' || last_pulled_seq FROM sync_state ORDER BY target_key"),
            (std::vector<std::string>{"cloud=3", "cloud:app=3", "cloud:demo=3"}));

  // Removed, it is passed over and keeps its position; enrolled again, it takes up from there.
  b.exec("DELETE FROM sync_enrolled_projects WHERE project = 'demo'");
  log.push_back(memory("obs-f", "Demo while away", "demo"));
  EXPECT_EQ(planned_pull(b, log), std::vector<std::string>{"passed"});
  enrol(b, "demo");
  // While demo was away the target moved on to 4 and demo stayed at 3, so the walk goes back for
  // seq 4 alone. From the start it would have given four words.
  EXPECT_EQ(planned_pull(b, log), (std::vector<std::string>{"applied"}));
  EXPECT_EQ(b.integer("SELECT COUNT(*) FROM observations WHERE sync_id = 'obs-f'"), 1);

  // Enrolled while a pull runs, a project waits for the next one, which goes back for it.
  log.push_back(memory("obs-l", "Late", "late"));
  EXPECT_EQ(planned_pull(b, log, [&] { enrol(b, "late"); }), std::vector<std::string>{"passed"});
  // Five words, because the new project sends the walk back to seq 1. Seqs 1 to 4 lie behind the
  // positions of their projects and are passed, and only seq 5 is applied.
  EXPECT_EQ(planned_pull(b, log), (std::vector<std::string>{"passed", "passed", "passed", "passed", "applied"}));
}

TEST_F(PullTest, ABusyStoreIsRetriedNotParked) {
  auto other = search::open_store([&] {
    store::StoreOptions o;
    o.database_path = b.dir() / "velto.db";
    return o;
  }());
  ASSERT_TRUE(other);
  // An open write transaction holds SQLite's write lock. holder has to live to the end of the
  // test, for the change below would go through once the lock is released.
  auto holder = store::begin_write(*other);
  ASSERT_TRUE(holder);
  store::StoreOptions quick;
  quick.database_path = b.dir() / "velto.db";
  // A short wait, so that the test does not sit out a longer timeout before the lock is reported.
  quick.busy_timeout = std::chrono::milliseconds(50);
  auto impatient = search::open_store(quick);
  ASSERT_TRUE(impatient);
  auto out = apply_pulled_change(*impatient, "cloud", memory("obs-a", "Later"), {});
  // An error and not a parked outcome. Nothing could be written while the lock was held, the
  // position included, so the same change can be given to the store again.
  ASSERT_FALSE(out);
  EXPECT_TRUE(store::is_store_busy(out.error()));
  EXPECT_TRUE(is_transient_failure(out.error()));
}

TEST_F(PullTest, RefusalsBeforeAnythingIsWritten) {
  SyncMutationRow c = memory("obs-a", "T");
  // Compared again at the end, so that a refused call which had already made a state row for its
  // target would be noticed.
  const auto states = b.texts("SELECT target_key FROM sync_state ORDER BY target_key");
  for (std::int64_t bad : {0, -3}) {
    c.seq = bad;
    auto out = apply_pulled_change(b.store(), "cloud", c, {});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), kPulledSeqNotPositive);
  }
  // With a valid seq the target key is the one thing left to refuse; a key of only a space and a
  // tab counts as blank.
  c.seq = 1;
  auto blank = apply_pulled_change(b.store(), " \t", c, {});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), sync::kTargetKeyRequired);
  EXPECT_EQ(b.texts("SELECT target_key FROM sync_state ORDER BY target_key"), states);
}

TEST_F(PullTest, RoutingReadsEntityOpAndDeleteFlags) {
  // The first payload is JSON wrapped in a JSON string, so it has to be unwrapped before its
  // fields can be read. It names no sync_id, and the memory takes the change's key, obs-a.
  const std::vector<SyncMutationRow> page = {
      // Blanks around the entity are ignored; an unknown op word is an upsert.
      change(" observation ", "obs-a",
             R"("{\"session_id\":\"s1\",\"title\":\"Wrapped\",\"content\":\"c\",\"project\":\"app\"}")", "app",
             "remove"),
      // An upsert carrying deleted_at is a soft delete.
      change("observation", "obs-a", R"({"project":"app","deleted_at":"2026-03-04 05:06:07"})"),
      change("observation_version", "obs-a", R"({"revision":2,"title":"old","content":"older"})", "app", "delete"),
  };
  EXPECT_EQ(apply_page(b, page), (std::vector<std::string>{"applied", "applied", "applied"}));
  // The deletion brought only a project and a date, yet the title is still there: a soft delete
  // marks the row and leaves the rest of it alone.
  EXPECT_EQ(b.texts("SELECT sync_id || '|' || title || '|' || deleted_at FROM observations"),
            std::vector<std::string>{"obs-a|Wrapped|2026-03-04 05:06:07"});
  // The version change had op delete, so it counts as applied without storing its revision 2.
  EXPECT_EQ(b.integer("SELECT COUNT(*) FROM observation_versions"), 0);
  // Entity words are case-sensitive.
  EXPECT_EQ(apply_page(b, {change("Observation", "obs-b", "{}")}), std::vector<std::string>{"parked"});
}

// What a pulled rename moved is journaled again under the new name, held back while the pull
// runs: a change of the same row under the new name drops it, unless it is an older revision of
// the memory; what is left goes out once a pull that took the new name in reaches the end.
TEST_F(PullTest, APulledRenameCarriesWhatTheNewNamesChangesDoNotHold) {
  // The revision is a parameter because it decides whether a copy pulled under the new name makes
  // the carried one needless.
  auto at = [&](const std::string& sync_id, const std::string& title, const std::string& project, int revision) {
    return change("observation", sync_id,
                  R"({"sync_id":")" + sync_id + R"(","session_id":"s1","type":"bugfix","title":")" + title +
                      R"(","content":"body","project":")" + project +
                      R"(","created_at":"2026-01-02 00:00:00","revision_count":)" + std::to_string(revision) + "}",
                  project);
  };
  EXPECT_EQ(apply_page(b, {at("obs-a", "Known", "app", 1), at("obs-b", "Only here", "app", 1),
                           at("obs-c", "Edited here", "app", 2)}),
            (std::vector<std::string>{"applied", "applied", "applied"}));
  // Planned while app is the enrolled project and kept until after the rename, to see that an
  // outdated plan does not release rows carried under web.
  auto before_rename = plan_pull(b.store(), "cloud", std::vector<std::string>{"app"});
  ASSERT_TRUE(before_rename);
  const std::vector<SyncMutationRow> page = {
      change("project_rename", "rename-1", R"({"sync_id":"rename-1","sources":["app"],"project":"web"})", "web"),
      at("obs-a", "Known", "web", 1),
      at("obs-c", "Not yet edited", "web", 1),
      change("session", "s1", R"({"id":"s1","project":"web","directory":"","started_at":"2026-01-01 00:00:00"})",
             "web"),
  };
  EXPECT_EQ(apply_page(b, page), std::vector<std::string>(page.size(), "applied"));
  const std::string rows = "SELECT entity || ':' || entity_key || ':' || project || ':' || source FROM sync_mutations";
  // The pulled copy of obs-a has revision 1 like ours, so nothing is left to carry for it, and the
  // session's change settles s1. obs-c came with revision 1 against our 2, so its row stays, and
  // so does that of obs-b, for which no copy came.
  EXPECT_EQ(b.texts(rows + " ORDER BY seq"),
            (std::vector<std::string>{"observation:obs-b:web:carried", "observation:obs-c:web:carried"}));
  const std::vector<std::string> web{"web"};
  // The two rows are in the journal, but a push is offered neither of them while the pull may
  // still bring web's own copies.
  auto held = sync::load_push_batch(b.store(), "cloud", web, 100);
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->empty());

  // A pull planned before the rename enrolled "web" did not walk its changes.
  ASSERT_TRUE(finish_pull(b.store(), "cloud", *before_rename, seq));
  EXPECT_EQ(b.integer("SELECT COUNT(*) FROM sync_mutations WHERE source = 'carried'"), 2);
  auto after_rename = plan_pull(b.store(), "cloud", web);
  ASSERT_TRUE(after_rename);
  // A pull that stopped at its run's bound has not walked the new name's changes to the end.
  ASSERT_TRUE(finish_pull(b.store(), "cloud", *after_rename, seq, false));
  EXPECT_EQ(b.integer("SELECT COUNT(*) FROM sync_mutations WHERE source = 'carried'"), 2);
  // The same plan and the same seq as before, now without the false: this time the pull counts as
  // having reached the end, and the rows are released.
  ASSERT_TRUE(finish_pull(b.store(), "cloud", *after_rename, seq));
  auto sent = sync::load_push_batch(b.store(), "cloud", web, 100);
  ASSERT_TRUE(sent);
  ASSERT_EQ(sent->size(), 2u);
  // Index 1 is obs-c, which follows obs-b in seq order. It goes out with the local title and
  // revision 2, not with the older copy that was pulled.
  EXPECT_NE((*sent)[1].payload.find("\"title\":\"Edited here\""), std::string::npos) << (*sent)[1].payload;
  EXPECT_NE((*sent)[1].payload.find("\"revision_count\":2"), std::string::npos) << (*sent)[1].payload;
}

// A live copy pulled under the new name does not drop what it lacks: a repeat it has not
// counted, or a deletion, which it must not undo elsewhere; a pulled deletion drops whatever
// was carried for the memory.
TEST_F(PullTest, APulledRenameCarriesRepeatsAndDeletionsPastLiveCopies) {
  // Like the builder in the test above, but with the revision fixed at 1, so that the repeat count
  // has to decide between two copies.
  auto at = [&](const std::string& sync_id, const std::string& project, int duplicates) {
    return change("observation", sync_id,
                  R"({"sync_id":")" + sync_id + R"(","session_id":"s1","type":"bugfix","title":"T )" + sync_id +
                      R"(","content":"body","project":")" + project +
                      R"(","created_at":"2026-01-02 00:00:00","revision_count":1,"duplicate_count":)" +
                      std::to_string(duplicates) + "}",
                  project);
  };
  auto deletion = [&](const std::string& sync_id, const std::string& project) {
    return change("observation", sync_id,
                  R"({"sync_id":")" + sync_id + R"(","project":")" + project +
                      R"(","deleted":true,"deleted_at":"2026-02-01 00:00:00","hard_delete":false})",
                  project, "delete");
  };
  // The deletion comes after the live copy of obs-deleted, so that this memory is already
  // soft-deleted here when the rename moves it.
  const std::vector<SyncMutationRow> before = {at("obs-repeated", "app", 3), at("obs-deleted", "app", 1),
                                               at("obs-gone", "app", 1), deletion("obs-deleted", "app")};
  EXPECT_EQ(apply_page(b, before), std::vector<std::string>(before.size(), "applied"));
  const std::vector<SyncMutationRow> page = {
      change("project_rename", "rename-1", R"({"sync_id":"rename-1","sources":["app"],"project":"web"})", "web"),
      at("obs-repeated", "web", 1),
      at("obs-deleted", "web", 1),
      deletion("obs-gone", "web"),
      change("session", "s1", R"({"id":"s1","project":"web","directory":"","started_at":"2026-01-01 00:00:00"})",
             "web"),
  };
  EXPECT_EQ(apply_page(b, page), std::vector<std::string>(page.size(), "applied"));
  // obs-repeated stays carried because 3 repeats here exceed the 1 pulled, and obs-deleted because
  // it is deleted here while the pulled copy is live. obs-gone has no row: its deletion was pulled
  // under web, so nothing is left to send.
  EXPECT_EQ(b.texts("SELECT entity_key || ' ' || json_extract(payload, '$.duplicate_count') || ' ' || "
                    "ifnull(json_extract(payload, '$.deleted_at'), 'live') FROM sync_mutations "
                    "WHERE source = 'carried' ORDER BY seq"),
            (std::vector<std::string>{"obs-repeated 3 live", "obs-deleted 1 2026-02-01 00:00:00"}));
}

// A whole memory that arrives already soft-deleted lands deleted when it is new here; a bare
// deletion, a hard deletion and a memory hard-deleted here leave nothing behind.
TEST_F(PullTest, AWholeMemoryPulledAlreadyDeletedLandsDeleted) {
  // The fields come without braces, so that a case can add one of its own. sync_id is left out and
  // taken from the change's key.
  const std::string whole =
      R"("session_id":"s1","type":"bugfix","title":"Dropped","content":"body","project":"app",)"
      R"("created_at":"2026-01-02 00:00:00","duplicate_count":2,"deleted_at":"2026-02-01 00:00:00")";
  // The mark of an earlier hard deletion, with no memory row beside it.
  b.exec("INSERT INTO observation_deletions (sync_id) VALUES ('obs-purged')");
  struct Case {
    std::string sync_id;
    std::string payload;
    std::string op;
    std::vector<std::string> stored;
  };
  // An empty list means no row at all. For obs-new the last field is the payload's created_at:
  // with no updated_at given, that date is used and not the day of the pull.
  const std::vector<Case> cases = {
      {"obs-new", "{" + whole + "}", "upsert", {"Dropped|app|2|2026-02-01 00:00:00|2026-01-02 00:00:00"}},
      {"obs-bare", R"({"project":"app","deleted":true,"deleted_at":"2026-02-01 00:00:00"})", "delete", {}},
      {"obs-hard", "{" + whole + R"(,"hard_delete":true})", "upsert", {}},
      {"obs-purged", "{" + whole + "}", "upsert", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sync_id);
    // Applied in all four cases, though three of them store nothing: a deletion of something that
    // is not here is already fulfilled and is no reason to park.
    EXPECT_EQ(apply_page(b, {change("observation", c.sync_id, c.payload, "app", c.op)}),
              std::vector<std::string>{"applied"});
    EXPECT_EQ(b.texts("SELECT title || '|' || project || '|' || duplicate_count || '|' || deleted_at || '|' || "
                      "updated_at FROM observations WHERE sync_id = ?1",
                      {c.sync_id}),
              c.stored);
  }
}

TEST_F(PullTest, AnEchoOfOurOwnRenameIsIgnoredAndOnlyEnrolledOldNamesMove) {
  NewMemory().sync_id("obs-a").session("s1").type("bugfix").title("T").content("c").project("app").insert(b.store());
  b.exec("INSERT OR IGNORE INTO sync_state (target_key) VALUES ('cloud')");
  // This journal row marks rename-own as sent from this machine. Without it the first change below
  // would move app to web, as rename-3 later does.
  b.exec(
      "INSERT INTO sync_mutations (target_key, entity, entity_key, op, payload, project, acked_at) VALUES "
      "('cloud', 'project_rename', 'rename-own', 'upsert', '{}', 'web', '2020-01-01 00:00:00')");
  // rename-2 names a source that is not enrolled here. rename-3 tests the names: " APP " is
  // cleaned to app, web may stand among its own sources, and the empty project falls back on the
  // change's Web, cleaned to web.
  const std::vector<SyncMutationRow> page = {
      change("project_rename", "rename-own", R"({"sync_id":"rename-own","sources":["app"],"project":"web"})", "web"),
      change("project_rename", "rename-2", R"({"sync_id":"rename-2","sources":["nobody"],"project":"web"})", "web"),
      change("project_rename", "rename-3", R"({"sync_id":"rename-3","sources":[" APP ","web"],"project":""})", "Web"),
  };
  // Applied apart from the third change, so that the project can be read while it is still app:
  // both count as applied although neither moved a row.
  EXPECT_EQ(apply_page(b, {page[0], page[1]}), (std::vector<std::string>{"applied", "applied"}));
  EXPECT_EQ(b.texts("SELECT project FROM observations"), std::vector<std::string>{"app"});
  EXPECT_EQ(apply_page(b, {page[2]}), std::vector<std::string>{"applied"});
  EXPECT_EQ(b.texts("SELECT project FROM observations"), std::vector<std::string>{"web"});
  EXPECT_EQ(b.texts("SELECT project FROM sync_enrolled_projects"), std::vector<std::string>{"web"});
  // Neither the payload nor the change names a new project, so the rename has no destination.
  EXPECT_EQ(apply_page(b, {change("project_rename", "", R"({"sources":["web"]})", "")}),
            std::vector<std::string>{"parked"});
}

TEST_F(PullTest, AChangeUnderAnEnrolledProjectWritesOnlyIntoEnrolledProjects) {
  b.exec(
      "INSERT INTO sessions (id, project, directory, started_at) VALUES ('s-p', 'private', '', "
      "'2026-01-01 00:00:00')");
  NewMemory().sync_id("obs-p").session("s-p").type("bugfix").title("Mine").content("c").project("private").insert(
      b.store());
  enrol(b, "docs");
  // The relation is sound except for where it points: its source obs-2 is stored earlier in the
  // same page, in docs, while its target obs-p lies in private.
  const std::vector<SyncMutationRow> page = {
      change("observation", "obs-1",
             R"({"sync_id":"obs-1","session_id":"s1","type":"bugfix","title":"Into private","content":"b",)"
             R"("project":"private"})"),
      // Filed under app, written into another enrolled project: that is within reach.
      change("observation", "obs-2",
             R"({"sync_id":"obs-2","session_id":"s1","type":"bugfix","title":"Into docs","content":"b",)"
             R"("project":"docs"})"),
      // No project of its own: it would count under the private session it names.
      change("observation", "obs-3", R"({"sync_id":"obs-3","session_id":"s-p","type":"bugfix","title":"t"})"),
      change("prompt", "pr-1", R"({"sync_id":"pr-1","session_id":"s-p","content":"planted"})"),
      change("relation", "rel-1",
             R"({"sync_id":"rel-1","source_id":"obs-2","target_id":"obs-p","relation":"supersedes",)"
             R"("judgment_status":"judged"})"),
  };
  // A new row that would land in private is parked. The relation, which touches a memory already
  // there, is skipped and so does not appear among the parked rows below.
  EXPECT_EQ(apply_page(b, page), (std::vector<std::string>{"parked", "applied", "parked", "parked", "skipped"}));
  EXPECT_EQ(b.texts("SELECT sync_id || '|' || project FROM observations ORDER BY sync_id"),
            (std::vector<std::string>{"obs-2|docs", "obs-p|private"}));
  EXPECT_EQ(b.integer("SELECT COUNT(*) FROM prompts"), 0);
  EXPECT_EQ(b.integer("SELECT COUNT(*) FROM memory_relations"), 0);
  EXPECT_EQ(b.texts("SELECT sync_id || ': ' || last_error FROM sync_deferred_mutations ORDER BY sync_id"),
            (std::vector<std::string>{
                "obs-1: a pulled observation filed under project app would land in project private, which is not "
                "enrolled here",
                "obs-3: a pulled observation filed under project app would land in project private, which is not "
                "enrolled here",
                "pr-1: a pulled prompt filed under project app would land in project private, which is not enrolled "
                "here"}));
}

TEST_F(PullTest, ARenameIntoAProjectKeptOnlyHereWaitsUntilThatProjectIsEnrolled) {
  b.exec(
      "INSERT INTO sessions (id, project, directory, started_at) VALUES ('s-p', 'private', '', "
      "'2026-01-01 00:00:00')");
  NewMemory().sync_id("obs-a").session("s1").type("bugfix").title("A").content("c").project("app").insert(b.store());
  NewMemory().sync_id("obs-p").session("s-p").type("bugfix").title("P").content("c").project("private").insert(
      b.store());
  // Unlike web in the tests above, private already holds rows here without being enrolled. Taking
  // the rename would enrol it, and the memories kept on this machine would then lie in a synced
  // project.
  const auto rename = change("project_rename", "rename-1",
                             R"({"sync_id":"rename-1","sources":["app"],"project":"private"})", "private");
  EXPECT_EQ(apply_page(b, {rename}), std::vector<std::string>{"parked"});
  EXPECT_EQ(b.texts("SELECT project FROM sync_enrolled_projects"), std::vector<std::string>{"app"});
  EXPECT_EQ(b.texts("SELECT project FROM observations ORDER BY sync_id"), (std::vector<std::string>{"app", "private"}));
  EXPECT_EQ(b.texts("SELECT last_error FROM sync_deferred_mutations"),
            std::vector<std::string>{"a pulled rename of app into private was refused: private is kept on this "
                                     "machine and not enrolled; enrol it, then run velto conflicts deferred --replay, "
                                     "to take the rename"});
  // The replay runs without an error even though the rename is refused again, so succeeded has to
  // be checked on its own. The parked row must survive this attempt for the next one to find.
  auto replayed = replay_deferred_mutations(b.store());
  ASSERT_TRUE(replayed) << replayed.error().debug();
  EXPECT_EQ(replayed->succeeded, 0);
  EXPECT_EQ(b.texts("SELECT project FROM observations ORDER BY sync_id"), (std::vector<std::string>{"app", "private"}));

  // Enrolling private is all it takes for the same parked rename to apply. app's enrolment goes
  // with its rows, which leaves private as the one enrolled project.
  enrol(b, "private");
  replayed = replay_deferred_mutations(b.store());
  ASSERT_TRUE(replayed) << replayed.error().debug();
  EXPECT_EQ(replayed->succeeded, 1);
  EXPECT_EQ(b.texts("SELECT project FROM observations ORDER BY sync_id"),
            (std::vector<std::string>{"private", "private"}));
  EXPECT_EQ(b.texts("SELECT project FROM sync_enrolled_projects"), std::vector<std::string>{"private"});
}

}  // namespace pull_test
}  // namespace velto::pull
