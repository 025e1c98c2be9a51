// Export and import together: the round trip between two real stores, the import's add-only
// rules, its content rules and its all-or-nothing transaction.

#include "transfer/import.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "store/fts_upkeep.hpp"
#include "store/schema.hpp"
#include "store/title_grams.hpp"
#include "support/speed_switches.hpp"
#include "support/temp_store.hpp"
#include "transfer/export_file.hpp"

namespace velto::transfer {
namespace import_test {

using testing::TempStore;

// Two projects, a memory of each kind of optional field, a soft-deleted and a pinned one,
// versions, prompts and relations of every shape the export writes.
void seed(TempStore& s) {
  // s-beta has no end time and no summary, so the round trip also covers a session whose optional
  // fields are NULL.
  s.exec(R"(INSERT INTO sessions (id, project, directory, started_at, ended_at, summary) VALUES
    ('s-alpha', 'alpha', '/work/alpha', '2026-01-01 09:00:00', '2026-01-01 10:00:00', 'did things'),
    ('s-beta', 'beta', '/work/beta', '2026-01-02 09:00:00', NULL, NULL))");
  // obs-a2 has no project of its own and belongs to alpha only through its session. That is what
  // lets the project export test tell a match by project from a match by session. obs-a1 fills the
  // optional columns, and the quotes in its content and the non-ASCII text of obs-b1 put JSON
  // escaping and encoding to the test.
  s.exec(R"(INSERT INTO observations (sync_id, session_id, type, title, content, tool_name, project, scope, topic_key,
      normalized_hash, revision_count, duplicate_count, last_seen_at, review_after, prompt_sync_id, directory, pinned,
      created_at, updated_at, deleted_at) VALUES
    ('obs-a1', 's-alpha', 'decision', 'Use JWT', 'Tokens "rotate" daily', 'mem_save', 'alpha', 'project', 'auth/jwt',
      'h', 3, 2, '2026-01-01 09:30:00', '2026-07-01 09:00:00', 'prompt-a1', '/work/alpha', 1,
      '2026-01-01 09:10:00', '2026-01-01 09:20:00', NULL),
    ('obs-a2', 's-alpha', 'bugfix', 'Gone', 'deleted body', NULL, NULL, 'personal', NULL,
      'h', 1, 1, NULL, NULL, NULL, NULL, 0, '2026-01-01 09:11:00', '2026-01-01 09:12:00', '2026-01-01 09:40:00'),
    ('obs-b1', 's-beta', 'discovery', 'Beta note', 'ünïcödé ✓ text', NULL, 'beta', 'global', NULL,
      'h', 1, 1, NULL, NULL, NULL, NULL, 0, '2026-01-02 09:10:00', '2026-01-02 09:10:00', NULL))");
  // Both versions belong to obs-a1, whose revision_count of 3 stands for these two replaced texts
  // plus the current one.
  s.exec(R"(INSERT INTO observation_versions (observation_sync_id, revision, title, content, replaced_at) VALUES
    ('obs-a1', 1, 'Use JWT', 'first text', '2026-01-01 09:15:00'),
    ('obs-a1', 2, 'Use JWT', 'second text', '2026-01-01 09:20:00'))");
  s.exec(R"(INSERT INTO prompts (sync_id, session_id, content, project, created_at) VALUES
    ('prompt-a1', 's-alpha', 'how do tokens rotate', 'alpha', '2026-01-01 09:05:00'),
    ('prompt-b1', 's-beta', 'no project here', NULL, '2026-01-02 09:05:00'))");
  // The relations differ in what they connect. rel-1 stays inside s-alpha, rel-2 crosses from
  // alpha to beta, and rel-3 points at obs-gone, which has no row. A full export therefore keeps
  // two of them and an export of alpha keeps one.
  s.exec(R"(INSERT INTO memory_relations (sync_id, source_id, target_id, relation, reason, evidence, confidence,
      judgment_status, marked_by_actor, marked_by_kind, marked_by_model, session_id, created_at, updated_at) VALUES
    ('rel-1', 'obs-a1', 'obs-a2', 'supersedes', 'newer', 'both say', 0.85, 'judged', 'me', 'human', 'none',
      's-alpha', '2026-01-01 09:50:00', '2026-01-01 09:51:00'),
    ('rel-2', 'obs-a1', 'obs-b1', 'pending', NULL, NULL, 1.0, 'pending', NULL, NULL, NULL, NULL,
      '2026-01-01 09:52:00', '2026-01-01 09:52:00'),
    ('rel-3', 'obs-b1', 'obs-gone', 'related', NULL, NULL, NULL, 'pending', NULL, NULL, NULL, NULL,
      '2026-01-01 09:53:00', '2026-01-01 09:53:00'))");
}

// Exports the store, or one project of it, as text that can be compared byte for byte with another
// export.
std::string exported(TempStore& s, std::optional<std::string_view> project = std::nullopt) {
  auto data = export_all_data(s.store(), project);
  EXPECT_TRUE(data) << data.error().message();
  // EXPECT_TRUE records a failure but lets the function run on, so this return keeps the lines
  // below from reading a result that holds an error.
  if (!data) return {};
  // The export time is replaced by a constant, since two exports of equal data would otherwise
  // differ in this field alone.
  data->exported_at = "2026-02-02 00:00:00";
  return write_export_data(*data);
}

// Wraps a body in the head of an export document. The body is spliced in right after exported_at,
// so one that is not empty must begin with a comma, while an empty one gives a valid document
// without records. The version goes in unescaped and must not contain characters that JSON would
// need escaped.
std::string document(std::string_view version, std::string_view body) {
  return "{\"version\": \"" + std::string(version) + "\", \"exported_at\": \"2026-01-01 00:00:00\"" +
         std::string(body) + "}";
}

TEST(ImportExport, RoundTripGivesTheSameDocumentAndASecondImportAddsNothing) {
  TempStore source;
  seed(source);
  const std::string first = exported(source);
  auto doc = nlohmann::ordered_json::parse(first);
  EXPECT_EQ(doc["relations"].size(), 2u);  // the relation to a missing memory is not exported
  // Index 0 holds revision 2 although revision 1 was inserted first, so the newest version of a
  // memory leads.
  EXPECT_EQ(doc["observation_versions"][0]["revision"], 2);
  // An absent project leaves the key out instead of writing null. The second prompt is prompt-b1,
  // the one seeded with a NULL project.
  EXPECT_EQ(doc["prompts"][1].contains("project"), false);
  EXPECT_FALSE(doc.contains("prompt_tombstones"));
  // The text is searched, not the parsed value, because a parsed 1 and 1.0 compare equal and would
  // hide a lost decimal part.
  EXPECT_NE(first.find("\"confidence\": 1.0"), std::string::npos);

  TempStore target;
  auto report = import_export_file(target.store(), first);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(*report, (ImportReport{2, 3, 2, 2, 0, 0, 2, 0}));
  // Comparing the whole text catches a lost column, a changed value or a different record order at
  // once, without naming the fields one by one.
  EXPECT_EQ(exported(target), first);

  auto again = import_export_file(target.store(), first);
  ASSERT_TRUE(again);
  // A value-initialised report has zero counts: the records are already in the target, so the
  // second run neither adds them nor counts them as anything else.
  EXPECT_EQ(*again, ImportReport{});
  // Only obs-a1 contains the word. One hit after two imports shows that its row reached the index
  // and was not entered twice.
  EXPECT_EQ(target.integer("SELECT count(*) FROM observations_fts WHERE observations_fts MATCH 'rotate'"), 1);
  EXPECT_EQ(target.integer("SELECT count(*) FROM prompts_fts WHERE prompts_fts MATCH 'tokens'"), 1);
}

// A store that took its memories one write at a time holds a segment of each full-text index for
// several of them; an import leaves every index in one, as the servers' upkeep does.
TEST(ImportExport, AnImportLeavesEachFullTextIndexInOneSegment) {
  TempStore source;
  seed(source);
  const std::string file = exported(source);
  TempStore target;
  target.exec("INSERT INTO sessions (id, project, directory) VALUES ('s-0', 'alpha', '/work')");
  // Each pass is a statement of its own, so the index receives twelve separate writes. The ids run
  // from obs-0 to obs-11 and collide with none of the seeded ones, so the import has new memories
  // to add beside them.
  for (int i = 0; i < 12; ++i)
    target.exec(
        "INSERT INTO observations (sync_id, session_id, type, title, content, created_at, updated_at) VALUES ('obs-' "
        "|| ?1, 's-0', 'decision', 'saved ' || ?1, 'one write at a time', datetime('now'), datetime('now'))",
        {static_cast<std::int64_t>(i)});
  // Reads the segment count of one index. The result is nested: the call can fail, and it can
  // succeed without a count. Both cases give -1, which satisfies neither the check for more than
  // one segment nor the check for exactly one.
  const auto segments = [&](store::schema::FtsIndex index) {
    auto use = target.store().use();
    auto count = store::fts_segment_count(use.db(), index);
    EXPECT_TRUE(count && *count);
    return count && *count ? **count : -1;
  };
  // This guards the premise. If the twelve writes had already ended up in one segment, the checks
  // after the import would pass without it having merged anything.
  ASSERT_GT(segments(store::schema::FtsIndex::ObservationsExact), 1);

  auto report = import_export_file(target.store(), file);
  ASSERT_TRUE(report) << report.error().message();
  for (const auto index : store::schema::kFullTextIndexes)
    EXPECT_EQ(segments(index), 1) << store::schema::fts_index_name(index);
  // The word occurs only in the twelve rows written here, not in the seeded ones, so the count
  // shows that merging kept the entries from before the import.
  EXPECT_EQ(target.integer("SELECT count(*) FROM observations_fts WHERE observations_fts MATCH 'write'"), 12);
  // The index of the titles' pieces is made anew from every title, its triggers back.
  auto use = target.store().use();
  auto whole = store::title_grams::present(use.db());
  ASSERT_TRUE(whole);
  // Whether the title index exists must follow the switch. With the switch off there is no table
  // to measure, and the test ends at the return below.
  EXPECT_EQ(*whole, velto::testing::switch_on("VELTO_TITLE_GRAMS"));
  if (!*whole) return;
  auto count = store::fts_segment_count(use.db(), store::title_grams::kTable);
  ASSERT_TRUE(count && *count);
  EXPECT_EQ(**count, 1);
  auto matched = store::title_grams::match_rows(use.db());
  ASSERT_TRUE(matched && *matched);
}

TEST(ImportExport, ProjectExportTakesItsSessionlessMemoriesAndTheSessionsTheyName) {
  TempStore s;
  seed(s);
  // A memory without a project in alpha's session, and an alpha memory in beta's session.
  s.exec(R"(INSERT INTO observations (sync_id, session_id, type, title, content, project, scope)
            VALUES ('obs-x', 's-alpha', 'discovery', 'Loose', 'no project', NULL, 'project'),
                   ('obs-y', 's-beta', 'discovery', 'Visitor', 'alpha in beta', 'alpha', 'project'))");
  // The name is given with spaces and a capital, yet it must select alpha, so the filter is
  // normalised before it is compared.
  auto doc = nlohmann::ordered_json::parse(exported(s, " Alpha "));
  std::vector<std::string> memories;
  for (const auto& o : doc["observations"]) memories.push_back(o["sync_id"]);
  // obs-a1 and obs-y come in by their own project; obs-a2 and obs-x have none and come in through
  // s-alpha. obs-b1 stays out because its project is beta.
  EXPECT_EQ(memories, (std::vector<std::string>{"obs-a1", "obs-a2", "obs-x", "obs-y"}));
  // s-beta is exported although its project is beta, because obs-y names it and would otherwise
  // refer to a session the file lacks.
  EXPECT_EQ(doc["sessions"].size(), 2u);
  // Only rel-1 has both ends among the exported memories. rel-2 ends at obs-b1, which the filter
  // leaves out.
  EXPECT_EQ(doc["relations"].size(), 1u);
  // prompt-b1 has no project and sits in s-beta. That session came along only for obs-y, so it
  // does not bring its prompts with it.
  EXPECT_EQ(doc["prompts"].size(), 1u);

  // A blank name is an error and does not fall back to exporting everything, which is what passing
  // no project at all does.
  auto blank = export_all_data(s.store(), std::string_view("   "));
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "project name cannot be empty");
}

TEST(ImportExport, VersionGateAcceptsOnlyTheKnownVersions) {
  // The version is compared exactly as written: a leading space is enough to refuse 0.1.0. An
  // empty version is accepted.
  const std::pair<std::string_view, bool> cases[] = {
      {"", true}, {"0.1.0", true}, {"0.2.0", true}, {"0.3.0", false}, {" 0.1.0", false}};
  for (const auto& [version, accepted] : cases) {
    SCOPED_TRACE(std::string(version));
    // A new store per case is needed because the import only adds. In a shared store the session s
    // would already exist from the second accepted case on, and would not count as imported.
    TempStore s;
    const std::string text = document(version, R"(, "sessions": [{"id": "s", "project": "p", "directory": "/d",
        "started_at": "2026-01-01 00:00:00"}])");
    auto report = import_export_file(s.store(), text);
    // This has to be an ASSERT: the branches below read the value or the error, and only one of
    // them exists.
    ASSERT_EQ(report.has_value(), accepted);
    if (accepted) {
      EXPECT_EQ(report->sessions_imported, 1u);
    } else {
      EXPECT_EQ(report.error().message(),
                "unsupported export format " + std::string(version) + "; this build reads 0.1.0 or 0.2.0");
      EXPECT_EQ(report.error().code(), "invalid_params");
    }
  }
}

TEST(ImportExport, ContentRulesApplyOnTheWayIn) {
  TempStore s;
  // Longer than the 50000 characters that the content is expected to keep, so truncation must take
  // place.
  const std::string big(60000, 'x');
  // Most records here break some rule. The four relations differ in their fault: r1 has a blank
  // source, r2 a target that is not in the store, r3 an unknown relation and r4 an unknown
  // judgment status.
  const std::string text = document("0.1.0", R"(,
    "sessions": [{"id": "s", "project": " Acme ", "directory": "/d", "started_at": " "}],
    "observations": [
      {"id": 9, "sync_id": " ", "session_id": "s", "type": "weird", "title": "T <private>key</private>",
       "content": ")" + big + R"(", "project": "  ", "scope": "Global", "revision_count": 0, "duplicate_count": -2,
       "directory": "src", "created_at": "", "updated_at": "2026-01-01 00:00:00"},
      {"id": 10, "sync_id": "obs-k", "session_id": "s", "type": "feedback", "title": "t", "content": "c",
       "scope": "team", "revision_count": 1, "duplicate_count": 1, "directory": "C:\\work\\repo",
       "topic_key": "Auth / JWT", "created_at": "2026-01-01 00:00:00", "updated_at": "2026-01-01 00:00:00"}],
    "prompts": [{"id": 1, "sync_id": "prompt-dead", "session_id": "s", "content": "gone",
                 "created_at": "2026-01-01 00:00:00"},
                {"id": 2, "sync_id": "prompt-live", "session_id": "s", "content": "kept",
                 "created_at": "2026-01-01 00:00:00"}],
    "prompt_tombstones": [{"sync_id": "prompt-live", "deleted_at": "2026-01-01 00:00:00"}, {"sync_id": " ",
                           "deleted_at": ""}],
    "observation_versions": [{"observation_sync_id": "obs-k", "revision": 0, "title": "t", "content": "c",
                              "replaced_at": ""}],
    "relations": [
      {"sync_id": "r1", "source_id": " ", "target_id": "obs-k", "relation": "related", "judgment_status": "pending",
       "created_at": "", "updated_at": ""},
      {"sync_id": "r2", "source_id": "obs-k", "target_id": "obs-nowhere", "relation": "related",
       "judgment_status": "pending", "created_at": "", "updated_at": ""},
      {"sync_id": "r3", "source_id": "obs-k", "target_id": "obs-k", "relation": "erases", "judgment_status": "judged",
       "created_at": "", "updated_at": ""},
      {"sync_id": "r4", "source_id": "obs-k", "target_id": "obs-k", "relation": "supersedes",
       "judgment_status": "final", "created_at": "", "updated_at": ""}])");
  s.exec("INSERT INTO sessions (id, project, directory) VALUES ('old', 'x', '/x')");
  // This store already records prompt-dead as deleted, so the prompt in the file must not bring it
  // back.
  s.exec(
      "INSERT INTO prompt_deletions (sync_id, session_id, project, deleted_at) VALUES ('prompt-dead', 'old', '', "
      "'2026-01-01 00:00:00')");
  auto report = import_export_file(s.store(), text);
  ASSERT_TRUE(report) << report.error().message();
  // Both observations come in because their faults can be repaired. Of the prompts only one does,
  // and neither the version with revision 0 nor a relation is added.
  EXPECT_EQ(*report, (ImportReport{1, 2, 1, 0, 4, 1, 0, 2}));

  // The project is trimmed and lower-cased, and the blank start time is replaced by one that is
  // not empty.
  EXPECT_EQ(s.texts("SELECT project || '|' || (started_at <> '') FROM sessions WHERE id = 's'"),
            std::vector<std::string>{"acme|1"});
  // Each row is folded into one string. In the first, the unknown type becomes discovery, the
  // blank project and the relative directory become NULL, and the counts 0 and -2 are raised to 1,
  // which prints as 11. The last 11 says that a creation time was filled in and that the blank
  // sync_id was replaced by one starting with obs-. In the second, feedback becomes preference,
  // the unknown scope team becomes project, and the Windows path counts as absolute and is kept.
  EXPECT_EQ(s.texts("SELECT type || '|' || title || '|' || ifnull(project, '<null>') || '|' || scope || '|' || "
                    "revision_count || duplicate_count || '|' || ifnull(directory, '<null>') || '|' || "
                    "(created_at <> '') || (sync_id LIKE 'obs-%') FROM observations ORDER BY id"),
            (std::vector<std::string>{"discovery|T [REDACTED]|<null>|global|11|<null>|11",
                                      "preference|t|<null>|project|11|C:\\work\\repo|11"}));
  // The limit includes the marker: 49985 characters of text plus the 15 of the marker make 50000.
  EXPECT_EQ(s.integer("SELECT length(content) FROM observations ORDER BY id LIMIT 1"), 50000);
  EXPECT_EQ(s.texts("SELECT substr(content, -15) FROM observations ORDER BY id LIMIT 1"),
            std::vector<std::string>{"... [truncated]"});
  EXPECT_EQ(s.texts("SELECT topic_key FROM observations WHERE sync_id = 'obs-k'"),
            std::vector<std::string>{"auth/jwt"});
  // The file also lists a tombstone for prompt-live, but the prompt it carries under the same id
  // is still stored.
  EXPECT_EQ(s.texts("SELECT sync_id FROM prompts"), std::vector<std::string>{"prompt-live"});
}

TEST(ImportExport, AFailingRecordLeavesTheStoreAndItsTriggersAsTheyWere) {
  TempStore s;
  // With one trigger missing beforehand, the later comparison can tell a true rollback from an
  // import that merely recreated the standard set of triggers.
  s.exec("DROP TRIGGER obs_exact_update");
  const auto triggers = s.texts("SELECT name FROM sqlite_master WHERE type = 'trigger' ORDER BY name");
  const std::string text = document("0.1.0", R"(,
    "sessions": [{"id": "s", "project": "p", "directory": "/d", "started_at": "2026-01-01 00:00:00"}],
    "observations": [{"id": 1, "sync_id": "obs-1", "session_id": "s", "type": "bugfix", "title": "t", "content": "c",
      "scope": "project", "revision_count": 1, "duplicate_count": 1, "created_at": "x", "updated_at": "x"}],
    "prompts": [{"id": 1, "sync_id": "p1", "session_id": "nobody", "content": "c", "created_at": "x"}])");
  auto report = import_export_file(s.store(), text);
  // The prompt names a session that exists nowhere. The session and the observation in the file
  // are valid by themselves, so the zero counts below show that they were undone with it.
  ASSERT_FALSE(report);
  EXPECT_EQ(s.integer("SELECT count(*) FROM sessions"), 0);
  EXPECT_EQ(s.integer("SELECT count(*) FROM observations"), 0);
  EXPECT_EQ(s.texts("SELECT name FROM sqlite_master WHERE type = 'trigger' ORDER BY name"), triggers);

  // A successful import restores what the store lacked.
  auto fixed = import_export_file(s.store(), document("0.1.0", ""));
  ASSERT_TRUE(fixed);
  // The document had no records, so putting the missing trigger back does not depend on there
  // being anything to import.
  EXPECT_EQ(s.integer("SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND name = 'obs_exact_update'"), 1);
}

// Sends more versions of one memory than the store keeps. No observation named obs-away exists, so
// the test also shows that versions are accepted without their memory.
TEST(ImportExport, TwentyFiveVersionsKeepTwentyAndCountTwentyFive) {
  TempStore s;
  std::string versions;
  for (int i = 1; i <= 25; ++i) {
    if (i > 1) versions += ",";
    versions += R"({"observation_sync_id": "obs-away", "revision": )" + std::to_string(i) +
                R"(, "title": "t", "content": "c)" + std::to_string(i) + R"(", "replaced_at": "2026-01-01 00:00:00"})";
  }
  auto report = import_export_file(s.store(), document("0.2.0", ", \"observation_versions\": [" + versions + "]"));
  ASSERT_TRUE(report) << report.error().message();
  // The report counts what was taken from the file, not what remains after the older versions are
  // pruned.
  EXPECT_EQ(report->observation_versions_imported, 25u);
  EXPECT_EQ(s.integer("SELECT count(*) FROM observation_versions"), 20);
  // Revisions 1 to 5 are dropped and 6 to 25 stay, which makes 20. The versions share one
  // replaced_at, so the time cannot decide which are oldest.
  EXPECT_EQ(s.integer("SELECT min(revision) FROM observation_versions"), 6);
}

}  // namespace import_test
}  // namespace velto::transfer
