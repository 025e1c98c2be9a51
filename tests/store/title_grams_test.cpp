// The kept index of the titles' three-letter pieces: made by the gate, exact under every write its
// triggers see, made again when a part of it is missing, and never a reason for a write to fail.
#include "store/title_grams.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "store/fts_upkeep.hpp"
#include "support/search_store.hpp"
#include "support/speed_switches.hpp"

namespace velto::store {
namespace title_grams_test {

using testing::SearchStore;

const bool kGramsBuilt = velto::testing::switch_on("VELTO_TITLE_GRAMS");

bool present(SearchStore& s) {
  auto use = s.store().use();
  auto there = title_grams::present(use.db());
  EXPECT_TRUE(there) << there.error().debug();
  return there.value_or(false);
}

void expect_exact(SearchStore& s, const std::string& what) {
  auto use = s.store().use();
  auto there = title_grams::present(use.db());
  ASSERT_TRUE(there && *there) << what;
  auto matched = title_grams::match_rows(use.db());
  ASSERT_TRUE(matched) << matched.error().debug();
  EXPECT_TRUE(*matched) << what;
}

// A build without the index gives a store none; a build with it adds it at its open, as here, and
// the store's own triggers keep it through the writes of either build.
void keep_grams(SearchStore& s) {
  EXPECT_EQ(present(s), kGramsBuilt);
  if (kGramsBuilt) return;
  auto use = s.store().use();
  title_grams::add(use.db());
}

const char* const kTitles[] = {"Rotate the API key",
                               "\xC3\x9C"
                               "ber Config",
                               "a \"quoted\" title",
                               "ab",
                               "checkpoint the WAL",
                               "x-ray/e2e_test.cpp"};

TEST(KeptTitleGrams, HoldEveryTitleThroughEveryKindOfWrite) {
  SearchStore s;
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 30; ++i) ids.push_back(s.add(kTitles[i % std::size(kTitles)]));
  keep_grams(s);
  expect_exact(s, "as filled");
  std::mt19937 rng(3);
  for (int step = 0; step < 80; ++step) {
    const std::int64_t id = ids[rng() % ids.size()];
    switch (rng() % 6) {
      case 0:
        ids.push_back(s.add(kTitles[rng() % std::size(kTitles)]));
        break;
      case 1:
        s.exec("UPDATE observations SET title = ?1 WHERE id = ?2", {kTitles[rng() % std::size(kTitles)], id});
        break;
      case 2:
        // No write of velto's moves a memory to another id, but the index follows one that does.
        s.exec("PRAGMA foreign_keys = OFF");
        s.exec("UPDATE observations SET id = (SELECT max(id) + 1 FROM observations) WHERE id = ?1", {id});
        s.exec("PRAGMA foreign_keys = ON");
        break;
      case 3:
        s.exec("DELETE FROM observations WHERE id = ?1", {id});
        break;
      case 4:
        s.exec("UPDATE observations SET content = 'revised', deleted_at = datetime('now') WHERE id = ?1", {id});
        break;
      default:
        s.exec(
            "INSERT INTO observations (id, session_id, type, title, content) VALUES (?1, 's-1', 'decision', ?2, "
            "'body') ON CONFLICT (id) DO UPDATE SET title = excluded.title",
            {id, kTitles[rng() % std::size(kTitles)]});
        break;
    }
    if (step % 20 == 19) expect_exact(s, "after " + std::to_string(step + 1) + " writes");
  }
}

TEST(KeptTitleGrams, AreMadeAgainWhenAPartIsMissingAndNeverStopAWrite) {
  SearchStore s;
  for (int i = 0; i < 12; ++i) s.add(kTitles[i % std::size(kTitles)]);
  keep_grams(s);
  // A build that rebuilt a table leaves it without its triggers, and its writes reach no index.
  s.exec("DROP TRIGGER kept_title_grams_update");
  s.exec("UPDATE observations SET title = 'renamed' WHERE id % 2 = 0");
  EXPECT_FALSE(present(s));
  {
    auto use = s.store().use();
    auto matched = title_grams::match_rows(use.db());
    ASSERT_TRUE(matched) << matched.error().debug();
    EXPECT_FALSE(*matched);
  }
  s.reopen();
  if (!kGramsBuilt) {
    // A build without it leaves it so; its searches read every title.
    EXPECT_FALSE(present(s));
    return;
  }
  expect_exact(s, "after the open");
  // An index whose own tables went cannot be dropped: the open takes its triggers away, so that
  // every write still goes through, and it is searched without.
  s.exec("DROP TABLE kept_title_grams_config");
  s.reopen();
  EXPECT_EQ(s.integer("SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND name LIKE 'kept_title%'"), 0);
  s.add("written after");
  s.exec("UPDATE observations SET title = 'again' WHERE id = 1");
  s.exec("DELETE FROM observations WHERE id = 2");
  EXPECT_FALSE(present(s));
}

TEST(KeptTitleGrams, AreMergedIntoOneSegmentWithTheFullTextIndexes) {
  SearchStore s;
  keep_grams(s);
  // A transaction a title: a segment each.
  for (int i = 0; i < 12; ++i) s.add("saved one at a time " + std::to_string(i));
  auto use = s.store().use();
  const auto segments = [&]() {
    auto count = fts_segment_count(use.db(), title_grams::kTable);
    EXPECT_TRUE(count && *count);
    return count && *count ? **count : -1;
  };
  ASSERT_GT(segments(), 1);
  ASSERT_TRUE(use.db().exec("BEGIN IMMEDIATE"));
  ASSERT_TRUE(optimize_full_text_indexes(use.db()));
  ASSERT_TRUE(use.db().exec("COMMIT"));
  EXPECT_EQ(segments(), 1);
  auto matched = title_grams::match_rows(use.db());
  ASSERT_TRUE(matched && *matched);
}

}  // namespace title_grams_test
}  // namespace velto::store
