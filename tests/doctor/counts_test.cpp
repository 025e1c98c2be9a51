/*
 * Checks how a store's rows, projects and stem languages are counted, and how wrong stem labels
 * are put right. Each test fills a DoctorStore of its own, where needed alters rows through raw
 * SQL, calls the function under test on s.store() and then compares its answer or reads the tables
 * again. Labels are falsified after add_memory, since the stem row an UPDATE changes has to exist
 * by then. Answers hold a value or an error, so a test asserts which one it got before reading it.
 */
#include "doctor/counts.hpp"

#include <gtest/gtest.h>

#include "support/doctor_store.hpp"

namespace velto::doctor {
namespace counts_test {

using velto::testing::DoctorStore;
using velto::testing::HeldWriteLock;
using velto::testing::kSpanishBody;
using velto::testing::kSpanishTitle;
using velto::testing::Memory;
using velto::testing::Options;

TEST(StoreCounts, AnEmptyStoreCountsNothing) {
  DoctorStore s;
  auto counts = store_counts(s.store());
  ASSERT_TRUE(counts) << counts.error().debug();
  EXPECT_EQ(*counts, StoreCounts{});
}

// Newest live times decide the order: newer has 2 March, older has 1 March because its April
// memory is deleted, and the two ties share one instant and fall back to their names. Of the eight
// memories two are deleted, which leaves 6, the one without a project among them.
TEST(StoreCounts, ProjectsOrderByNewestLiveMemoryAcrossTimeFormats) {
  DoctorStore s;
  s.add_memory(Memory().project("older").created_at("2025-03-01 12:00:00"));
  // RFC 3339 from an import: later than the other project's plain time once datetime() reads both.
  s.add_memory(Memory().project("newer").created_at("2025-03-02T08:00:00Z"));
  s.add_memory(Memory().project("newer").created_at("2025-02-01 00:00:00"));
  // A newest memory that is deleted does not count for its project.
  s.add_memory(Memory().project("older").created_at("2025-04-01 00:00:00").deleted_at("2025-04-02 00:00:00"));
  // tie-b goes in before tie-a, so the expected order of the two cannot come from the order of
  // insertion.
  s.add_memory(Memory().project("tie-b").created_at("2025-01-01 00:00:00"));
  s.add_memory(Memory().project("tie-a").created_at("2025-01-01T00:00:00+00:00"));
  s.add_memory(Memory().project("gone").deleted_at("2025-01-05 00:00:00"));
  s.add_memory(Memory().project(std::nullopt));
  // The prompt is counted, but it does not bring its project into the list: gone has no live
  // memory, and projects are listed by memories.
  s.exec("INSERT INTO prompts (sync_id, session_id, content, project) VALUES ('prompt-1', 's-1', 'hi', 'gone')");

  auto counts = store_counts(s.store());
  ASSERT_TRUE(counts) << counts.error().debug();
  EXPECT_EQ(counts->projects, (std::vector<std::string>{"newer", "older", "tie-a", "tie-b"}));
  EXPECT_EQ(counts->observations, 6);
  EXPECT_EQ(counts->sessions, 1);
  EXPECT_EQ(counts->prompts, 1);
}

// The projects are found one after the other through their index, and each one's newest live
// memory as its first live one by time: a project whose live memories have no readable time comes
// last, as one whose newest time MAX() cannot read; names that differ only in case are two.
TEST(StoreCounts, ProjectsWithoutAReadableTimeComeLastAndNamesAreTakenAsStored) {
  // The expected order follows from the live times: web 3 January, Web 2 January, aaa 1 January,
  // unread none. The unreadable time in aaa does not hide the readable one beside it, and unread
  // would come first if its deleted memory of 2027 counted.
  DoctorStore s;
  s.add_memory(Memory().project("unread").created_at("not a time"));
  s.add_memory(Memory().project("unread").created_at("2027-01-01 00:00:00").deleted_at("2027-01-02 00:00:00"));
  s.add_memory(Memory().project("Web").created_at("2025-01-02 00:00:00"));
  s.add_memory(Memory().project("web").created_at("2025-01-03 00:00:00"));
  s.add_memory(Memory().project("aaa").created_at("not a time"));
  s.add_memory(Memory().project("aaa").created_at("2025-01-01 00:00:00"));

  auto counts = store_counts(s.store());
  ASSERT_TRUE(counts) << counts.error().debug();
  EXPECT_EQ(counts->projects, (std::vector<std::string>{"web", "Web", "aaa", "unread"}));
  EXPECT_EQ(counts->observations, 5);
}

TEST(StemLanguageCounts, LiveMemoriesOnlyWhileTheMislabelledCountIncludesDeletedOnes) {
  DoctorStore s;
  const std::int64_t live_es = s.add_memory(Memory().title(kSpanishTitle).content(kSpanishBody));
  const std::int64_t deleted_es =
      s.add_memory(Memory().title(kSpanishTitle).content(kSpanishBody).deleted_at("2026-01-01 00:00:00"));
  s.add_memory(Memory().title("the database of the system").content("the settings that the tests use for the team"));
  // Both Spanish memories now carry a wrong label. The two counts below are both 2 but cover
  // different rows: the live Spanish and the English memory under en, then the live and the
  // deleted Spanish one as mislabelled.
  s.exec("UPDATE observation_stems SET language = 'en' WHERE observation_id IN (?1, ?2)", {live_es, deleted_es});

  auto counts = stem_language_counts(s.store());
  ASSERT_TRUE(counts) << counts.error().debug();
  ASSERT_EQ(counts->size(), 1u);
  EXPECT_EQ((*counts)[0].text, "en");
  EXPECT_EQ((*counts)[0].count, 2);

  auto mislabeled = mislabeled_stem_count(s.store());
  ASSERT_TRUE(mislabeled) << mislabeled.error().debug();
  EXPECT_EQ(*mislabeled, 2);
}

TEST(RepairStemLanguages, WithoutAConfiguredLanguageRelabelsAndRestemsOnce) {
  DoctorStore s;
  const std::int64_t id = s.add_memory(Memory().title(kSpanishTitle).content(kSpanishBody));
  // Kept from before the damage, as the text the repair has to produce again.
  const std::string stems = s.text("SELECT content FROM observation_stems WHERE observation_id = ?1", {id});
  ASSERT_EQ(s.text("SELECT language FROM observation_stems WHERE observation_id = ?1", {id}), "es");
  // The content is emptied as well as the label changed, so a repair that corrected the label
  // alone would fail the comparison with stems.
  s.exec("UPDATE observation_stems SET language = 'en', content = '' WHERE observation_id = ?1", {id});
  // A stem row whose memory is gone, left by a store that ran without foreign keys.
  s.exec("PRAGMA foreign_keys = OFF");
  s.exec("INSERT INTO observation_stems (observation_id, language) VALUES (999, 'de')");
  s.exec("PRAGMA foreign_keys = ON");

  auto relabelled = repair_stem_languages(s.store());
  ASSERT_TRUE(relabelled) << relabelled.error().debug();
  // The count covers the relabelled memory alone; the stem row 999 is removed too, but is not part
  // of the answer.
  EXPECT_EQ(*relabelled, 1);
  EXPECT_EQ(s.text("SELECT language FROM observation_stems WHERE observation_id = ?1", {id}), "es");
  EXPECT_EQ(s.text("SELECT content FROM observation_stems WHERE observation_id = ?1", {id}), stems);
  EXPECT_EQ(s.integer("SELECT COUNT(*) FROM observation_stems WHERE observation_id = 999"), 0);
  // The first stem is put in double quotes, which makes FTS5 read it as a plain string and not as
  // query syntax. The hit shows that the index, not just the stem table, has the new text.
  EXPECT_EQ(s.integer("SELECT COUNT(*) FROM observations_stemmed WHERE observations_stemmed MATCH ?1",
                      {std::string("\"") + stems.substr(0, stems.find(' ')) + "\""}),
            1);

  // A second run finds nothing left to change, so the repair can be repeated without harm.
  auto again = repair_stem_languages(s.store());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0);
}

// With a language configured, the mislabelled count still reports the row while the repair leaves
// it alone, so a count above zero does not mean that a repair will change something.
TEST(RepairStemLanguages, AConfiguredLanguageKeepsEveryRowAsItWasStemmed) {
  DoctorStore s(Options().language(settings::Language::De));
  const std::int64_t id = s.add_memory(Memory().title(kSpanishTitle).content(kSpanishBody));
  s.exec("UPDATE observation_stems SET language = 'en' WHERE observation_id = ?1", {id});
  auto mislabeled = mislabeled_stem_count(s.store());
  ASSERT_TRUE(mislabeled);
  EXPECT_EQ(*mislabeled, 1);
  auto relabelled = repair_stem_languages(s.store());
  ASSERT_TRUE(relabelled) << relabelled.error().debug();
  EXPECT_EQ(*relabelled, 0);
  EXPECT_EQ(s.text("SELECT language FROM observation_stems WHERE observation_id = ?1", {id}), "en");
}

TEST(RepairStemLanguages, ABusyStoreAnswersStoreBusyAndChangesNothing) {
  // A short busy timeout keeps the wait for the held lock, and with it the test, brief.
  DoctorStore s(Options().busy_timeout(std::chrono::milliseconds(100)));
  const std::int64_t id = s.add_memory(Memory().title(kSpanishTitle).content(kSpanishBody));
  s.exec("UPDATE observation_stems SET language = 'en' WHERE observation_id = ?1", {id});
  // Taken after the rows are prepared, because the test's own UPDATE is a write and would meet the
  // lock too. The lock lasts to the end of the test, so the final read happens beside it.
  HeldWriteLock lock(s);
  auto relabelled = repair_stem_languages(s.store());
  ASSERT_FALSE(relabelled);
  EXPECT_EQ(relabelled.error().code(), "store_busy");
  EXPECT_EQ(s.text("SELECT language FROM observation_stems WHERE observation_id = ?1", {id}), "en");
}

}  // namespace counts_test
}  // namespace velto::doctor
