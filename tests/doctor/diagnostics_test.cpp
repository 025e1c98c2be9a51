/*
 * Puts stores into known states and pins down what the doctor reports about them, what its JSON
 * holds and what its repairs change. The common path is a DoctorStore altered by a test,
 * report_of() to run doctor_checks on it, and check_of() to pick one result by its code. kRunOrder
 * is the shared reference for a report without a filter. The repair tests call run_doctor_repairs
 * and then look at its counts, its log lines, the tables or a second report. Where a write lock is
 * held, the rows are prepared before it is taken.
 */
#include "doctor/diagnostics.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>

#include "doctor/report.hpp"
#include "hooks/spool.hpp"
#include "memory/projects.hpp"
#include "platform/fs.hpp"
#include "semantic/files.hpp"
#include "support/doctor_store.hpp"
#include "support/new_memory.hpp"
#include "support/temp_dir.hpp"
#include "support/timing.hpp"

namespace velto::doctor {
namespace diagnostics_test {

using velto::testing::DoctorStore;
using velto::testing::HeldWriteLock;
using velto::testing::kSpanishBody;
using velto::testing::kSpanishTitle;
using velto::testing::Memory;
using velto::testing::Options;

// Compared as a whole and in order, so a new check has to be entered here at the place where it
// runs. stale_citations is missing because it needs a citation context; the test for it appends it
// at the end. The list of valid codes in the refusal of an unknown check has an order of its own.
const std::vector<std::string> kRunOrder = {"sqlite_integrity",
                                            "foreign_keys",
                                            "observation_fts_integrity",
                                            "prompt_fts_integrity",
                                            "observation_fts_sync",
                                            "observation_exact_fts_integrity",
                                            "observation_exact_fts_sync",
                                            "observation_stems_fts_integrity",
                                            "observation_stems_sync",
                                            "prompt_fts_sync",
                                            "journal_mode",
                                            "busy_timeout",
                                            "full_text_triggers",
                                            "settings_readable",
                                            "memory_language",
                                            "semantic_model",
                                            "semantic_vectors",
                                            "topic_key_uniqueness",
                                            "observation_type_searchable",
                                            "observation_hash_sync",
                                            "orphan_versions",
                                            "hook_spool",
                                            "sync_set_aside",
                                            "store_private"};

// A failed run is recorded as a test failure and answered with an empty report, so the caller goes
// on without reading a value that is not there. No project and no citation context are passed;
// tests that need them call doctor_checks themselves.
DoctorReport report_of(DoctorStore& s, std::optional<std::string_view> check = std::nullopt) {
  auto answer = doctor_checks(s.store(), check, std::nullopt);
  EXPECT_TRUE(answer) << answer.error().debug();
  return answer ? std::move(answer->report) : DoctorReport{};
}

// The result refers into the report, so the report has to outlive it. A caller that passes a
// temporary report must use or copy the check within the same expression.
const DoctorCheck& check_of(const DoctorReport& report, std::string_view code) {
  for (const DoctorCheck& c : report.checks) {
    if (c.code == code) return c;
  }
  // Static because the function returns a reference, which has to stay valid after the return. The
  // comparisons in the caller then fail on this placeholder instead of reading past the checks.
  static const DoctorCheck kNone{"<missing>", false, std::nullopt, DoctorSeverity::Error};
  ADD_FAILURE() << "no check " << code;
  return kNone;
}

std::vector<std::string> codes_of(const DoctorReport& report) {
  std::vector<std::string> codes;
  for (const DoctorCheck& c : report.checks) codes.push_back(c.code);
  return codes;
}

// ordered_json keeps its keys in the order of insertion, so tests that compare this list fix the
// order of the keys in the output as well as their names.
std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// The directories depend on the machine and on the temporary store, so the text is built from the
// list the semantic code itself gives, joined with ", ".
std::string model_missing_text(const DoctorStore& s) {
  // Beside the executable first, then the data directory.
  std::string looked_in;
  for (const auto& dir : semantic::current_model_directory_candidates(s.dir(), std::nullopt))
    looked_in += (looked_in.empty() ? "" : ", ") + platform::path_text(dir);
  return "the semantic model is not installed, so search is by words only; looked in " + looked_in +
         "; install it with `velto model install`, or `velto model install --from <directory>` from a copy";
}

// The report is healthy although semantic_model fails: that check is a warning, and warnings do
// not decide health.
TEST(Doctor, AFreshStoreIsHealthyWithEveryCheckInRunOrder) {
  DoctorStore s;
  const DoctorReport report = report_of(s);
  EXPECT_EQ(codes_of(report), kRunOrder);
  EXPECT_TRUE(report.healthy);
  EXPECT_TRUE(report.issues.empty());
  EXPECT_EQ(report.schema_version, 29);
  EXPECT_EQ(report.schema_supported, 29);
  EXPECT_EQ(report.version, store::schema::version_text());
  EXPECT_EQ(report.integrity_check, std::vector<std::string>{"ok"});
  EXPECT_EQ(report.foreign_key_violations, std::vector<ForeignKeyViolation>{});
  EXPECT_EQ(report.observation_fts_ok, true);
  EXPECT_EQ(report.prompt_fts_ok, true);
  EXPECT_EQ(report.journal_mode, "wal");
  EXPECT_EQ(report.busy_timeout_ms, 5000);
  EXPECT_EQ(report.observation_fts_rows, 0);
  EXPECT_EQ(report.prompt_fts_rows, 0);

  // Two checks differ from a plain pass. The model check fails with the places that were looked
  // in, and the vector check passes with a detail because there are 0 memories to cover; the
  // others have to equal doctor_check_ok, so they carry no detail.
  for (const DoctorCheck& c : report.checks) {
    if (c.code == "semantic_model") {
      EXPECT_EQ(c, doctor_check_failed("semantic_model", model_missing_text(s)));
    } else if (c.code == "semantic_vectors") {
      EXPECT_EQ(c, doctor_check_passed("semantic_vectors",
                                       "every one of the 0 memories the stage can reach has a current vector"));
    } else {
      EXPECT_EQ(c, doctor_check_ok(c.code));
    }
  }

  const nlohmann::ordered_json json = doctor_report_json(report);
  EXPECT_EQ(keys_of(json),
            (std::vector<std::string>{
                "healthy", "version", "schema_version", "schema_supported", "checks", "integrity_check",
                "foreign_key_violations", "observation_fts_ok", "prompt_fts_ok", "observations", "observation_fts_rows",
                "prompts", "prompt_fts_rows", "pending_mutations", "journal_mode", "busy_timeout_ms", "issues"}));
  // A check without a detail leaves the key out altogether instead of writing null.
  EXPECT_EQ(json["checks"][0].dump(), R"({"code":"sqlite_integrity","ok":true,"severity":"info"})");
  // 15 is the place of semantic_model in kRunOrder counted from 0, so a check inserted before it
  // moves this index.
  EXPECT_EQ(json["checks"][15].dump(),
            nlohmann::ordered_json(
                {{"code", "semantic_model"}, {"ok", false}, {"detail", model_missing_text(s)}, {"severity", "warning"}})
                .dump());
  EXPECT_EQ(json["integrity_check"].dump(), R"(["ok"])");
  EXPECT_EQ(json["foreign_key_violations"].dump(), "[]");
}

// The keys left out belong to checks that did not run. The row counts, the journal mode and the
// busy timeout are in the report whatever the filter is, and the one memory added makes the counts
// differ from zero.
TEST(Doctor, OneCheckAloneLeavesTheOptionalKeysOut) {
  DoctorStore s;
  s.add_memory(Memory());
  const DoctorReport report = report_of(s, "journal_mode");
  EXPECT_EQ(codes_of(report), std::vector<std::string>{"journal_mode"});
  const nlohmann::ordered_json json = doctor_report_json(report);
  for (const char* key : {"integrity_check", "foreign_key_violations", "observation_fts_ok", "prompt_fts_ok"}) {
    EXPECT_FALSE(json.contains(key)) << key;
  }
  EXPECT_EQ(json["observations"], 1);
  EXPECT_EQ(json["observation_fts_rows"], 1);
  EXPECT_EQ(json["journal_mode"], "wal");
  EXPECT_EQ(json["busy_timeout_ms"], 5000);
}

TEST(Doctor, CheckCodesAreTrimmedThenMatchedExactly) {
  DoctorStore s;
  EXPECT_EQ(codes_of(report_of(s, " \tforeign_keys \n")), std::vector<std::string>{"foreign_keys"});
  // A filter of blanks alone is empty after trimming and counts as no filter, so the full report
  // runs.
  EXPECT_EQ(codes_of(report_of(s, "   ")), kRunOrder);

  // Case is not folded: the capital spelling of a valid code is refused as a bad parameter, with
  // the name as it was given and the valid codes.
  auto refused = doctor_checks(s.store(), "FOREIGN_KEYS", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), store::StoreError::Kind::InvalidParameter);
  EXPECT_EQ(refused.error().message(),
            "unknown check FOREIGN_KEYS; valid codes are sqlite_integrity, foreign_keys, observation_fts_integrity, "
            "observation_exact_fts_integrity, prompt_fts_integrity, observation_fts_sync, observation_exact_fts_sync, "
            "observation_stems_fts_integrity, observation_stems_sync, prompt_fts_sync, observation_hash_sync, "
            "observation_type_searchable, topic_key_uniqueness, settings_readable, memory_language, semantic_model, "
            "semantic_vectors, full_text_triggers, journal_mode, busy_timeout, orphan_versions, hook_spool, "
            "sync_set_aside, stale_citations, store_private");
}

// Without a context the name is known but cannot be served, so its refusal differs from the one
// for an unknown check. With a context the check joins the unfiltered report as its last entry,
// and it can also be asked for alone.
TEST(Doctor, StaleCitationsRunOnlyWithACitationContext) {
  DoctorStore s;
  auto refused = doctor_checks(s.store(), "stale_citations", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), store::StoreError::Kind::InvalidParameter);
  EXPECT_EQ(refused.error().message(),
            "check stale_citations reads the repository of the directory it is run from and runs git, so only "
            "`velto doctor --check stale_citations` can ask for it; it is not part of an unfiltered report");

  velto::testing::TempDir elsewhere;
  const CitationCheckContext context{elsewhere.path(), std::nullopt};
  auto all = doctor_checks(s.store(), std::nullopt, std::nullopt, {}, &context);
  ASSERT_TRUE(all) << all.error().debug();
  std::vector<std::string> expected = kRunOrder;
  expected.push_back("stale_citations");
  EXPECT_EQ(codes_of(all->report), expected);

  auto alone = doctor_checks(s.store(), "stale_citations", std::nullopt, {}, &context);
  ASSERT_TRUE(alone) << alone.error().debug();
  EXPECT_EQ(codes_of(alone->report), std::vector<std::string>{"stale_citations"});
  // The check has to give the same answer alone as within the full report, so it may not depend on
  // what the checks before it did.
  EXPECT_EQ(alone->report.checks[0], all->report.checks.back());
}

// One way to damage a fresh store and what the doctor must say of it: code names the check that
// fails, severity and detail belong to that check, and healthy is the verdict on the whole report.
struct Damage {
  std::string name;
  std::function<void(DoctorStore&)> apply;
  std::string code;
  DoctorSeverity severity;
  std::string detail;
  bool healthy;
};

TEST(Doctor, EachDamageGivesItsDetailSeverityAndHealth) {
  // In this table the errors make the report unhealthy and the warnings leave it healthy. The
  // first case names observations_fts_docsize because the check counts rows through that table,
  // which FTS5 drops together with the index it belongs to.
  const std::vector<Damage> cases = {
      {"dropped full-text index", [](DoctorStore& s) { s.exec("DROP TABLE observations_fts"); }, "observation_fts_sync",
       DoctorSeverity::Error,
       "the observation full-text index row count could not be checked: no such table: observations_fts_docsize",
       false},
      {"dropped trigger", [](DoctorStore& s) { s.exec("DROP TRIGGER obs_fts_update"); }, "full_text_triggers",
       DoctorSeverity::Error,
       "1 of the triggers that keep the full-text indexes level with the rows are missing (obs_fts_update), so edits "
       "made since stopped reaching search; `velto doctor --repair` puts them back and rebuilds",
       false},
      {"stale hash",
       [](DoctorStore& s) {
         // Three of these memories lack a correct hash, but the deleted one is passed over, which
         // gives the 2 in the detail.
         s.add_memory(Memory().correct_hash(false));
         s.add_memory(Memory().content("deleted, not counted").correct_hash(false).deleted_at("2026-01-01 00:00:00"));
         const std::int64_t id = s.add_memory(Memory().content("hash taken away"));
         // A missing hash counts the same as a wrong one.
         s.exec("UPDATE observations SET normalized_hash = NULL WHERE id = ?1", {id});
       },
       "observation_hash_sync", DoctorSeverity::Error,
       "2 memories carry a hash that no longer describes them, so nothing can be deduplicated against them; run "
       "`velto doctor --repair` to take it again",
       false},
      {"twelve unknown types",
       [](DoctorStore& s) {
         // Twelve live types once each, two more of kind07 and one more of kind12 make 15. The
         // list goes by count, then by name, and stops after eight types, so 12 - 8 = 4 are summed
         // up as more words. session_summary and the deleted kind99 are not counted.
         for (int i = 1; i <= 12; ++i) s.add_memory(Memory().type(fmt::format("kind{:02}", i)));
         s.add_memory(Memory().type("kind07"));
         s.add_memory(Memory().type("kind07"));
         s.add_memory(Memory().type("kind12"));
         s.add_memory(Memory().type("session_summary"));
         s.add_memory(Memory().type("kind99").deleted_at("2026-01-01 00:00:00"));
       },
       "observation_type_searchable", DoctorSeverity::Warning,
       "15 memories carry a type no filtered search can name: kind07 (3), kind12 (2), kind01 (1), kind02 (1), kind03 "
       "(1), kind04 (1), kind05 (1), kind06 (1), and 4 more word(s). The save door now folds an unknown type onto "
       "bugfix, decision, policy, architecture, discovery, pattern, config, preference; `velto doctor --repair` folds "
       "these too",
       true},
      {"eight unknown types",
       [](DoctorStore& s) {
         // Exactly eight types fill the list, the limit at which the part about more words must
         // stay away.
         for (int i = 1; i <= 8; ++i) s.add_memory(Memory().type(fmt::format("kind{}", i)));
       },
       "observation_type_searchable", DoctorSeverity::Warning,
       "8 memories carry a type no filtered search can name: kind1 (1), kind2 (1), kind3 (1), kind4 (1), kind5 (1), "
       "kind6 (1), kind7 (1), kind8 (1). The save door now folds an unknown type onto bugfix, decision, policy, "
       "architecture, discovery, pattern, config, preference; `velto doctor --repair` folds these too",
       true},
      {"duplicate topic keys",
       [](DoctorStore& s) {
         // The first two share key, project and scope and form one group. The third has a scope of
         // its own, so it neither joins that group nor starts another.
         s.add_memory(Memory().topic_key("auth/login"));
         s.add_memory(Memory().topic_key("auth/login"));
         s.add_memory(Memory().topic_key("auth/login").scope("personal"));
       },
       "topic_key_uniqueness", DoctorSeverity::Error,
       "1 topic key(s) name more than one live memory in the same project and scope, so a save under one of them "
       "revises whichever comes first and leaves the rest unreachable by that key; read them with `velto search "
       "<key>` and give one of each pair a key of its own",
       false},
      {"orphan version", [](DoctorStore& s) { s.add_version("obs-never-there"); }, "orphan_versions",
       DoctorSeverity::Warning,
       "1 version rows belong to no memory, the earlier text of memories deleted before hard deletes removed it; "
       "`velto doctor --repair` removes them",
       true},
      {"spool files without a time in their names",
       [](DoctorStore& s) {
         // These names carry no queueing time, so the files are counted but their age is given as
         // a moment.
         DoctorStore::write_file(hooks::spool_dir(s.dir()) / "capture-a.json", "{}");
         DoctorStore::write_file(hooks::spool_dir(s.dir()) / "capture-b.json", "{}");
       },
       "hook_spool", DoctorSeverity::Warning,
       "2 hook capture(s) are waiting beside the store to be stored and the oldest is a moment old; `velto doctor "
       "--repair` replays them",
       true},
      {"spool file queued two hours ago",
       [](DoctorStore& s) {
         const auto now =
             std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                 .count();
         // The age is read from the file name, which is built here from a time in the past.
         // 7,300,000 ms are 7,300 s, or two hours and 100 seconds, so the answer is 2h with some
         // room for the time the test itself takes.
         DoctorStore::write_file(hooks::spool_dir(s.dir()) / hooks::spool_file_name(now - 7'300'000, 42, 1), "{}");
       },
       "hook_spool", DoctorSeverity::Warning,
       "1 hook capture(s) are waiting beside the store to be stored and the oldest is 2h old; `velto doctor --repair` "
       "replays them",
       true},
      {"pulled change set aside",
       [](DoctorStore& s) {
         // Two of the three rows are dead and make up the count; the deferred one is left out of
         // it.
         s.exec(
             "INSERT INTO sync_deferred_mutations (sync_id, entity, payload, apply_status) VALUES "
             "('g-1', 'gadget', '{}', 'dead'), ('g-2', 'gadget', '{}', 'dead'), ('rel-1', 'relation', '{}', 'deferred')");
       },
       "sync_set_aside", DoctorSeverity::Warning,
       "2 changes could not be applied and are set aside; see `velto conflicts deferred`, and `--replay` to try them "
       "again",
       true},
      {"busy timeout 0", [](DoctorStore& s) { ASSERT_TRUE(s.store().use().db().set_busy_timeout_ms(0)); },
       "busy_timeout", DoctorSeverity::Warning, "the store cannot wait for another writer at all", true},
      {"busy timeout above the option",
       [](DoctorStore& s) { ASSERT_TRUE(s.store().use().db().set_busy_timeout_ms(9000)); }, "busy_timeout",
       DoctorSeverity::Warning, "busy timeout is 9000ms, more than the 5000ms this store was opened with", true},
      {"journal mode other than wal", [](DoctorStore& s) { s.exec("PRAGMA journal_mode = DELETE"); }, "journal_mode",
       DoctorSeverity::Warning, "journal mode is delete, not wal", true},
      {"unknown settings key", [](DoctorStore& s) { s.write_settings(R"({"voice": "quiet", "colour": "blue"})"); },
       "settings_readable", DoctorSeverity::Warning,
       "the settings beside this database are being read past and the default used instead, on: colour is not a "
       "setting; every other answer in the file still counts",
       true},
      {"repeated settings key", [](DoctorStore& s) { s.write_settings(R"({"voice": "quiet", "voice": "all"})"); },
       "settings_readable", DoctorSeverity::Warning,
       "the settings beside this database are being read past and the defaults used instead, on: voice occurs more "
       "than once, so every answer in the file is read past; no answer in the file counts until this is fixed",
       true},
  };
  for (const Damage& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new store, so the damage of one cannot show in the report of the next.
    DoctorStore s;
    c.apply(s);
    const DoctorReport report = report_of(s);
    const DoctorCheck& check = check_of(report, c.code);
    EXPECT_FALSE(check.ok);
    EXPECT_EQ(check.severity, c.severity);
    EXPECT_EQ(check.detail, c.detail);
    EXPECT_EQ(report.healthy, c.healthy);
    const bool in_issues = std::find(report.issues.begin(), report.issues.end(), c.detail) != report.issues.end();
    // The check is made in both directions: the detail of an error has to be among the issues, and
    // that of a warning may not be.
    EXPECT_EQ(in_issues, c.severity == DoctorSeverity::Error);
  }
}

// -1 sets an index that cannot be counted apart from an empty one, which gives 0, and the JSON
// passes it on unchanged. The integrity flag is false rather than absent, since the check was
// asked for. A missing table gets the plain message, while a corrupt index gets the one that
// points to the repair.
TEST(Doctor, ADroppedObservationIndexIsCountedAsMinusOneAndCheckedWithoutTheHint) {
  DoctorStore s;
  s.exec("DROP TABLE observations_fts");
  const DoctorReport report = report_of(s);
  EXPECT_EQ(report.observation_fts_rows, -1);
  EXPECT_EQ(report.observation_fts_ok, false);
  EXPECT_EQ(check_of(report, "observation_fts_integrity").detail,
            "the observation full-text index could not be checked: no such table: observations_fts");
  EXPECT_EQ(doctor_report_json(report)["observation_fts_rows"], -1);
}

TEST(Doctor, ACorruptIndexFailsItsIntegrityCheckWithTheHint) {
  DoctorStore s;
  for (int i = 0; i < 3; ++i) s.add_memory(Memory().title("memory " + std::to_string(i)));
  // FTS5 keeps its averages and structure records under small ids, so the highest id is a page of
  // index data. Overwriting it leaves the table in place but its content unreadable, and the
  // memories added above make sure there is such a page.
  s.exec(
      "UPDATE observations_fts_data SET block = x'0000000000' WHERE id = (SELECT max(id) FROM observations_fts_data)");
  const DoctorReport report = report_of(s);
  const DoctorCheck& check = check_of(report, "observation_fts_integrity");
  EXPECT_EQ(check.severity, DoctorSeverity::Error);
  EXPECT_EQ(check.detail,
            "the observation full-text index failed its integrity check: database disk image is "
            "malformed; `velto doctor --repair` rebuilds it from the rows it covers");
  EXPECT_FALSE(report.healthy);
}

// A soft delete keeps the row and its index entries, so both sides of each comparison are 2.
// Leaving deleted rows out of one side alone would report a mismatch on a sound store. The
// report's observations count them too, unlike the count in store_counts.
TEST(Doctor, SoftDeletedMemoriesCountOnBothSidesOfTheSyncChecks) {
  DoctorStore s;
  s.add_memory(Memory());
  s.add_memory(Memory().deleted_at("2026-01-01 00:00:00"));
  const DoctorReport report = report_of(s);
  for (const char* code : {"observation_fts_sync", "observation_exact_fts_sync", "observation_stems_sync"}) {
    EXPECT_EQ(check_of(report, code), doctor_check_ok(code));
  }
  EXPECT_EQ(report.observations, 2);
}

TEST(Doctor, StemRowsOutOfStepWithTheMemoriesAreAnError) {
  DoctorStore s;
  const std::int64_t id = s.add_memory(Memory());
  s.add_memory(Memory());
  // Of two memories one loses its stem row, which gives stems=1 against 2. The detail also shows
  // fts=1, so the full-text side has followed the deletion and the gap lies between the memories
  // and their stems.
  s.exec("DELETE FROM observation_stems WHERE observation_id = ?1", {id});
  // The check is copied here, because the report it comes from is a temporary that ends with this
  // statement.
  const DoctorCheck check = check_of(report_of(s), "observation_stems_sync");
  EXPECT_EQ(check.detail,
            "Snowball observation index row mismatch: memories that can have stems=2, stems=1, fts=1; `velto doctor "
            "--repair` rebuilds it from the rows it covers");
  EXPECT_EQ(check.severity, DoctorSeverity::Error);
}

// Both cases are passes that carry a detail, so neither a wrong label nor an older language makes
// the store look broken. Which text appears depends on whether a language is configured.
TEST(Doctor, MemoryLanguageInformsWithoutFailing) {
  {
    DoctorStore s;
    for (int i = 0; i < 3; ++i) {
      const std::int64_t id = s.add_memory(Memory().title(kSpanishTitle).content(kSpanishBody));
      s.exec("UPDATE observation_stems SET language = 'en' WHERE observation_id = ?1", {id});
    }
    EXPECT_EQ(check_of(report_of(s), "memory_language"),
              doctor_check_passed("memory_language",
                                  "3 memories are recorded under a language other than the one their words are in, so "
                                  "search stems them wrongly; `velto doctor --repair` re-stems them"));
  }
  {
    // With German configured, the check compares the recorded labels with that language instead of
    // looking for wrong ones.
    DoctorStore s(Options().language(settings::Language::De));
    for (int i = 0; i < 5; ++i) s.add_memory(Memory());
    s.add_memory(Memory().title("eins"));
    // The UPDATE finds its rows by the title a Memory has when none is given, so exactly the five
    // plain ones become en and eins is left as it was.
    s.exec(
        "UPDATE observation_stems SET language = 'en' WHERE observation_id IN (SELECT id FROM observations "
        "WHERE title = 'a memory')");
    // The deleted memory is labelled sv and must not appear: the detail names 5 in en and nothing
    // else.
    s.add_memory(Memory().title("gone").deleted_at("2026-01-01 00:00:00"));
    s.exec(
        "UPDATE observation_stems SET language = 'sv' WHERE observation_id IN (SELECT id FROM observations "
        "WHERE title = 'gone')");
    EXPECT_EQ(check_of(report_of(s), "memory_language"),
              doctor_check_passed("memory_language",
                                  "a new memory is written in de, but 5 in en memories already "
                                  "saved keep the language they were written in and are not "
                                  "converted"));
  }
}

// Switching the feature off is a choice and not a defect, so the model check passes here although
// the fresh store, with the setting left alone, gets a warning from it.
TEST(Doctor, SemanticSearchSwitchedOffPassesBothSemanticChecks) {
  DoctorStore s;
  s.write_settings(R"({"semantic_search": false})");
  const DoctorReport report = report_of(s);
  EXPECT_EQ(check_of(report, "semantic_model"),
            doctor_check_passed("semantic_model",
                                "semantic search is turned off by the semantic_search setting, so "
                                "the model is not looked for"));
  EXPECT_EQ(check_of(report, "semantic_vectors"),
            doctor_check_passed("semantic_vectors",
                                "semantic search is turned off by the semantic_search setting, so "
                                "no vector is made or read"));
}

// As soon as there are memories to cover, missing vectors turn the pass of the empty store into a
// failed check, here with 0 of 2.
TEST(Doctor, MemoriesWithoutVectorsAreAWarning) {
  DoctorStore s;
  s.add_memory(Memory());
  s.add_memory(Memory());
  EXPECT_EQ(check_of(report_of(s), "semantic_vectors"),
            doctor_check_failed("semantic_vectors",
                                "0 of 2 memories the stage can reach have a current vector; the rest are found by "
                                "their words only until the background backfill or `velto doctor --repair` embeds "
                                "them"));
}

// What is counted is groups, not rows: in the last case a occurs twice and b three times, which
// gives 2. A key of blanks counts as no key, and a deleted memory does not form a pair with a live
// one.
TEST(DuplicateTopicKeyCount, CountsKeyGroupsOfLiveMemoriesPerProjectAndScope) {
  struct Case {
    std::string name;
    std::vector<Memory> memories;
    std::int64_t groups;
  };
  const std::vector<Case> cases = {
      {"same project and scope, a third in another scope",
       {Memory().topic_key("k"), Memory().topic_key("k"), Memory().topic_key("k").scope("personal")},
       1},
      {"two projects", {Memory().topic_key("k"), Memory().topic_key("k").project("beta")}, 0},
      {"blank keys", {Memory().topic_key("   "), Memory().topic_key("   ")}, 0},
      {"one of the pair deleted",
       {Memory().topic_key("k"), Memory().topic_key("k").deleted_at("2026-01-01 00:00:00")},
       0},
      {"two keys doubled",
       {Memory().topic_key("a"), Memory().topic_key("a"), Memory().topic_key("b"), Memory().topic_key("b"),
        Memory().topic_key("b")},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DoctorStore s;
    for (const Memory& m : c.memories) s.add_memory(m);
    // The handle stays in a variable while the query runs, as db() is reached through it.
    auto use = s.store().use();
    auto groups = duplicate_topic_key_count(use.db());
    ASSERT_TRUE(groups) << groups.error().debug();
    EXPECT_EQ(*groups, c.groups);
  }
}

// The lookup depends on the name being normalized first: "  My-Project \t" has to find the project
// stored as my-project. The check filter has no influence on the project part, which is filled
// although only journal_mode was asked for.
TEST(Doctor, ProjectStatsAreLookedUpByTheCanonicalName) {
  DoctorStore s;
  s.add_session("s-p", "my-project", "/work/mine");
  velto::testing::NewMemory()
      .sync_id("obs-p")
      .session("s-p")
      .type("decision")
      .title("t")
      .content("c")
      .project("my-project")
      .scope("project")
      .created_at("2026-01-02 03:04:05")
      .insert(s.store());

  auto answer = doctor_checks(s.store(), "journal_mode", velto::rules::ProjectName::normalize("  My-Project \t"),
                              velto::memory::list_projects);
  ASSERT_TRUE(answer) << answer.error().debug();
  ASSERT_TRUE(answer->project_stats);
  EXPECT_EQ(answer->project_stats->name, "my-project");
  EXPECT_EQ(answer->project_stats->observation_count, 1);
  EXPECT_EQ(answer->project_stats->session_count, 1);
  EXPECT_EQ(answer->project_stats->directories, std::vector<std::string>{"/work/mine"});

  // A name that is blank after normalizing asks for no project, so the answer has no statistics
  // and no error.
  auto blank =
      doctor_checks(s.store(), std::nullopt, velto::rules::ProjectName::normalize("   "), velto::memory::list_projects);
  ASSERT_TRUE(blank) << blank.error().debug();
  EXPECT_FALSE(blank->project_stats);

  // A real name that matches nothing is an error for the whole call, and the message shows the
  // canonical form, in lower case, rather than what was typed.
  auto unknown = doctor_checks(s.store(), std::nullopt, velto::rules::ProjectName::normalize("Nobody Here"),
                               velto::memory::list_projects);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), store::StoreError::Kind::InvalidParameter);
  EXPECT_EQ(unknown.error().message(), "unknown project nobody here");
}

TEST(DoctorRepair, RunsTheRepairsInOrderAndAppendsTheirKeys) {
  DoctorStore s;
  s.add_session("s-p", "alpha", "/work/alpha");
  // This one memory gives two repairs something to do: its type is folded and its hash is taken
  // again, each counted once below.
  const std::int64_t id = s.add_memory(Memory().type("hotfix").correct_hash(false));
  s.add_memory(Memory().title(kSpanishTitle).content(kSpanishBody));
  // id + 1 is the Spanish memory, which holds because it was inserted directly after the first
  // one.
  s.exec("UPDATE observation_stems SET language = 'en' WHERE observation_id = ?1", {id + 1});
  s.add_version("obs-never-there");
  s.exec("DROP TRIGGER obs_exact_update");
  // The trigger has to be gone before this UPDATE. That leaves the old title in observations_exact
  // while the row has the new one, a difference that restoring the trigger alone would not mend.
  s.exec("UPDATE observations SET title = 'retitled while the trigger was gone' WHERE id = ?1", {id});

  auto repairs = run_doctor_repairs(s.store());
  ASSERT_TRUE(repairs) << repairs.error().debug();
  EXPECT_EQ(repairs->restored_triggers, std::vector<std::string>{"obs_exact_update"});
  EXPECT_EQ(repairs->restemmed, 1);
  // Rows before and after are equal at 2, because the stale index had the right number of rows and
  // only wrong words. Row counts cannot show that the rebuild worked; the search for the new title
  // further down does.
  EXPECT_EQ(repairs->rebuilt, (std::vector<IndexRebuild>{{"observations_fts", 2, 2},
                                                         {"observations_exact", 2, 2},
                                                         {"observations_stemmed", 2, 2},
                                                         {"prompts_fts", 0, 0}}));
  EXPECT_EQ(repairs->rehashed, 1);
  EXPECT_EQ(repairs->folded_types, 1);
  EXPECT_EQ(repairs->removed_orphan_versions, 1);
  EXPECT_EQ(repairs->embedded, 0);
  EXPECT_EQ(s.integer("SELECT COUNT(*) FROM observations_exact WHERE observations_exact MATCH 'retitled'"), 1);

  auto answer = doctor_checks(s.store(), "full_text_triggers", velto::rules::ProjectName::normalize("alpha"),
                              velto::memory::list_projects);
  ASSERT_TRUE(answer) << answer.error().debug();
  // The command's JSON is the report followed by the repair keys, the check asked for and the
  // project. The repair keys have a fixed order that is not the running order: rebuilt stands
  // before restemmed here, while the log shows the re-stemming first.
  const nlohmann::ordered_json json = doctor_command_json(*answer, &*repairs, "full_text_triggers");
  EXPECT_EQ(keys_of(json), (std::vector<std::string>{"healthy",
                                                     "version",
                                                     "schema_version",
                                                     "schema_supported",
                                                     "checks",
                                                     "observations",
                                                     "observation_fts_rows",
                                                     "prompts",
                                                     "prompt_fts_rows",
                                                     "pending_mutations",
                                                     "journal_mode",
                                                     "busy_timeout_ms",
                                                     "issues",
                                                     "restored_triggers",
                                                     "rebuilt",
                                                     "restemmed",
                                                     "rehashed",
                                                     "embedded",
                                                     "folded_types",
                                                     "removed_orphan_versions",
                                                     "check",
                                                     "project",
                                                     "project_stats"}));
  EXPECT_TRUE(json["healthy"].get<bool>());
  EXPECT_EQ(json["restored_triggers"].dump(), R"(["obs_exact_update"])");
  EXPECT_EQ(json["rebuilt"][0].dump(), R"({"index":"observations_fts","rows_before":2,"rows_after":2})");
  EXPECT_EQ(json["check"], "full_text_triggers");
  EXPECT_EQ(keys_of(json["project_stats"]), (std::vector<std::string>{"name", "observation_count", "session_count",
                                                                      "prompt_count", "directories", "last_activity"}));

  // A full report, not the filtered one above, so that an error left behind in one of the other
  // checks would show as well.
  const DoctorReport after = report_of(s);
  EXPECT_TRUE(after.healthy) << nlohmann::ordered_json(after.issues).dump();
}

// What the doctor's logger writes, at every level, while it lives.
class CapturedDiagnosticsLog {
 public:
  // The logger is shared with the code under test, so this object hooks into it for as long as it
  // lives. Build it after the store is prepared, or lines from the preparation may be captured
  // too. The buffer holds the last 32 lines; beyond that the oldest are lost.
  CapturedDiagnosticsLog()
      : logger_(diagnostics_logger()), sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(32)) {
    // %v is the message alone, without time, level or logger name, so the lines can be compared as
    // plain text.
    sink_->set_pattern("%v");
    logger_->sinks().push_back(sink_);
    // The old level has to be read before it is changed, because the destructor puts it back.
    // Trace then lets every line through, whatever level was set.
    level_ = logger_->level();
    logger_->set_level(spdlog::level::trace);
  }
  // The logger outlives this object, so both changes are undone: otherwise the sink would go on
  // collecting and later tests would run at trace level. Only the sink added here is removed;
  // others stay. The list of sinks is changed without a lock, so no other thread may be logging at
  // that moment.
  ~CapturedDiagnosticsLog() {
    auto& sinks = logger_->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    logger_->set_level(level_);
  }
  // Each line without its fields (the "name=value" words at its end).
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (std::string line : sink_->last_formatted()) {
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      // The first "=" marks the first field, and the blank before it is where the text is cut:
      // "folded memory types count=1" becomes "folded memory types". With several fields all of
      // them go. A message whose own words held a "=" would be cut too early.
      const std::size_t field = line.find('=');
      out.push_back(field == std::string::npos ? line : line.substr(0, line.rfind(' ', field)));
    }
    return out;
  }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  spdlog::level::level_enum level_;
};

// The damage is chosen so that each of the six steps named below has work to do. Since the whole
// list is compared, a step that is added, left out or moved changes the result.
TEST(DoctorRepair, TheRepairsRunInTheirFixedOrder) {
  DoctorStore s;
  const std::int64_t id = s.add_memory(Memory().type("hotfix").correct_hash(false));
  s.add_memory(Memory().title(kSpanishTitle).content(kSpanishBody));
  s.exec("UPDATE observation_stems SET language = 'en' WHERE observation_id = ?1", {id + 1});
  s.add_version("obs-never-there");
  s.exec("DROP TRIGGER obs_fts_insert");
  // Starts capturing after the damage is done and directly before the repairs, so that their lines
  // are the ones compared.
  CapturedDiagnosticsLog log;
  ASSERT_TRUE(run_doctor_repairs(s.store()));
  EXPECT_EQ(log.events(), (std::vector<std::string>{
                              "restored missing full-text triggers", "re-stemmed memories under their own language",
                              "rebuilt the full-text indexes from their rows", "recomputed memory hashes",
                              "folded memory types", "removed orphan versions"}));
}

// A null repairs pointer means that no repair was asked for, which differs from a repair that
// found nothing to do: no repair key is written at all, not even with zero. Without a check or a
// project nothing else follows either, so the report's last key ends the object.
TEST(DoctorRepair, WithoutRepairsTheCommandJsonHasNoRepairKeys) {
  DoctorStore s;
  auto answer = doctor_checks(s.store(), std::nullopt, std::nullopt);
  ASSERT_TRUE(answer);
  const nlohmann::ordered_json json = doctor_command_json(*answer, nullptr, std::nullopt);
  EXPECT_EQ(keys_of(json).back(), "issues");
}

TEST(DoctorRepair, ABusyStoreAnswersStoreBusyAndChangesNothing) {
  DoctorStore s(Options().busy_timeout(std::chrono::milliseconds(100)));
  const std::int64_t id = s.add_memory(Memory().type("hotfix").correct_hash(false));
  s.add_version("obs-never-there");
  s.exec("DROP TRIGGER obs_fts_update");
  // The damage above consists of writes, so it has to be in place before the lock is taken. From
  // here to the end of the test the lock is held, and the SELECTs below read beside it.
  HeldWriteLock lock(s);

  auto repairs = run_doctor_repairs(s.store());
  ASSERT_FALSE(repairs);
  EXPECT_EQ(repairs.error().code(), "store_busy");
  // One look at each planted damage: the trigger is still missing, the hash and the type are as
  // they were, and the orphan version is still there. A repair that had got partly through before
  // it failed would show in one of them.
  EXPECT_EQ(s.integer("SELECT COUNT(*) FROM sqlite_master WHERE name = 'obs_fts_update'"), 0);
  // "stale" is the value that correct_hash(false) leaves in the hash column.
  EXPECT_EQ(s.text("SELECT normalized_hash FROM observations WHERE id = ?1", {id}), "stale");
  EXPECT_EQ(s.text("SELECT type FROM observations WHERE id = ?1", {id}), "hotfix");
  EXPECT_EQ(s.integer("SELECT COUNT(*) FROM observation_versions"), 1);
  // The report itself only reads, so it still answers beside the writer.
  const DoctorReport report = report_of(s);
  EXPECT_FALSE(report.healthy);
}

// The four index checks are writes to FTS5. Beside another process's write only the first one
// waits, so the doctor takes one busy timeout, and a healthy store stays healthy.
TEST(Doctor, BesideAWriterTheIndexChecksWaitOnceAndWarn) {
  // Long enough for one wait to stand out clearly from the time the checks need by themselves.
  constexpr auto kBusy = std::chrono::seconds(2);
  DoctorStore s(Options().busy_timeout(kBusy));
  s.add_memory(Memory());
  // What the same report takes with no writer, under the load of the moment.
  const auto work = testing::time_of([&] { EXPECT_TRUE(report_of(s).healthy); });
  // Pairs the code of each index check with the word its message uses for the index.
  const std::vector<std::pair<std::string, std::string>> skipped = {
      {"observation_fts_integrity", "observation"},
      {"prompt_fts_integrity", "prompt"},
      {"observation_exact_fts_integrity", "unstemmed observation"},
      {"observation_stems_fts_integrity", "Snowball observation"},
  };
  {
    HeldWriteLock lock(s);
    const auto start = std::chrono::steady_clock::now();
    const DoctorReport report = report_of(s);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // At least one full timeout must pass, which shows that the doctor did wait for the writer
    // before giving up.
    EXPECT_GE(elapsed, kBusy);
    // The limit is worked out from the time measured without a writer, one wait and two waits. One
    // wait comes to about the work plus 2 s, while a wait in each of the four checks would add 8 s
    // and go past it.
    EXPECT_LT(elapsed, testing::halfway(work, kBusy, 2 * kBusy));
    // Four checks fail here, yet the store counts as healthy and has no issues, because a check
    // that could not run now is a warning and says nothing about damage.
    EXPECT_TRUE(report.healthy);
    EXPECT_TRUE(report.issues.empty());
    EXPECT_EQ(codes_of(report), kRunOrder);
    for (const auto& [code, word] : skipped) {
      const DoctorCheck& c = check_of(report, code);
      EXPECT_FALSE(c.ok) << code;
      EXPECT_EQ(c.severity, DoctorSeverity::Warning) << code;
      EXPECT_EQ(c.detail, "the " + word +
                              " full-text index could not be checked now: another velto process is writing to the "
                              "store; run the doctor again");
    }
    // The two flags are false although the indexes were not found damaged; a reader of the report
    // has to look at the check's severity and detail to tell the cases apart.
    EXPECT_EQ(report.observation_fts_ok, false);
    EXPECT_EQ(report.prompt_fts_ok, false);
    // Checks that only read are not held up by the writer and give their usual answer.
    EXPECT_TRUE(check_of(report, "sqlite_integrity").ok);
    EXPECT_TRUE(check_of(report, "observation_fts_sync").ok);
  }
  // The lock ended with the block above, so the same store now passes the four checks that were
  // put off.
  const DoctorReport after = report_of(s);
  for (const auto& [code, word] : skipped) EXPECT_TRUE(check_of(after, code).ok) << code;
}

}  // namespace diagnostics_test
}  // namespace velto::doctor
