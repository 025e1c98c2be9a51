// Merging the full-text indexes: the segment count read from FTS5's own record, a merge that
// leaves one segment and every answer as it was, and the upkeep that merges only while the store
// is quiet and then rests.
#include "store/fts_upkeep.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "search/rank_weights.hpp"
#include "search/search.hpp"
#include "search/store_open.hpp"
#include "store/rows.hpp"
#include "support/search_store.hpp"
#include "support/timing.hpp"

namespace velto::store {
namespace fts_upkeep_test {

using schema::FtsIndex;
using testing::SearchStore;

const char* const kWords[] = {"ledger", "rounding", "drift", "import", "cache", "slice", "token", "merge", "rank"};

// Memories written one statement at a time, as saves are: each leaves segments of its own.
void add_memories(SearchStore& s, int count, int seed) {
  for (int i = 0; i < count; ++i) {
    std::string title, content;
    for (int w = 0; w < 4; ++w) title += std::string(kWords[(seed + i * 7 + w * 3) % std::size(kWords)]) + " ";
    for (int w = 0; w < 20; ++w) content += std::string(kWords[(seed + i * 5 + w * 11) % std::size(kWords)]) + " ";
    s.add(title + std::to_string(seed + i), content);
  }
}

std::int64_t segments(Store& store, FtsIndex index) {
  auto use = store.use();
  auto count = fts_segment_count(use.db(), index);
  EXPECT_TRUE(count) << count.error().debug();
  EXPECT_TRUE(count && *count) << "no segment count for " << schema::fts_index_name(index);
  return count && *count ? **count : -1;
}

// What a search can see: every memory's bm25 rank for a few queries, and the search's own hits.
std::vector<std::string> answers(SearchStore& s) {
  std::vector<std::string> out;
  for (const char* query : {"ledger", "rounding drift", "\"cache\" OR \"rank\"", "import*"}) {
    for (const auto& row : s.texts("SELECT rowid || ':' || bm25(observations_fts, " VELTO_RANK_WEIGHTS_SQL ") FROM "
                                   "observations_fts WHERE observations_fts MATCH ?1 ORDER BY rowid",
                                   {std::string_view(query)}))
      out.push_back(row);
  }
  for (const char* query : {"ledger rounding", "merge token", "slice"}) {
    auto found = search::search_memories(s.store(), query, search::SearchOptions{});
    EXPECT_TRUE(found) << found.error().debug();
    if (!found) continue;
    for (const auto& hit : found->hits) out.push_back(std::string(query) + "#" + std::to_string(hit.observation.id));
  }
  return out;
}

void expect_indexes_sound(SearchStore& s) {
  for (FtsIndex index : schema::kFullTextIndexes) {
    const std::string name(schema::fts_index_name(index));
    s.exec("INSERT INTO " + name + "(" + name + ") VALUES('integrity-check')");
  }
}

TEST(FtsSegmentCount, ReadsFts5sOwnRecordAndRefusesOneItCannotRead) {
  SearchStore s;
  add_memories(s, 12, 0);
  s.exec("INSERT INTO observations_fts(observations_fts) VALUES('optimize')");
  EXPECT_EQ(segments(s.store(), FtsIndex::ObservationsFts), 1);
  // Each statement of a few rows adds one small segment, which FTS5 leaves alone for now.
  add_memories(s, 3, 100);
  EXPECT_EQ(segments(s.store(), FtsIndex::ObservationsFts) - 1, 2 * 3);

  // A record that does not add up is not trusted, and nothing merges it.
  s.exec("UPDATE observations_exact_data SET block = x'0000000105' WHERE id = 10");
  auto use = s.store().use();
  auto count = fts_segment_count(use.db(), FtsIndex::ObservationsExact);
  ASSERT_TRUE(count) << count.error().debug();
  EXPECT_FALSE(*count);
  auto merged = compact_full_text_indexes(use.db());
  ASSERT_TRUE(merged) << merged.error().debug();
  auto still = store::query_required_row(use.db(), "SELECT hex(block) FROM observations_exact_data WHERE id = 10", {},
                                         [](const Row& r) { return r.text(0); });
  ASSERT_TRUE(still);
  EXPECT_EQ(*still, "0000000105");
}

TEST(FtsCompaction, LeavesOneSegmentAndEveryAnswerAsItWas) {
  SearchStore s;
  add_memories(s, 80, 0);
  const FtsIndex kMemoryIndexes[] = {FtsIndex::ObservationsFts, FtsIndex::ObservationsExact,
                                     FtsIndex::ObservationsStemmed};
  for (FtsIndex index : kMemoryIndexes) {
    EXPECT_GT(segments(s.store(), index), 1) << schema::fts_index_name(index);
  }
  const auto before = answers(s);
  ASSERT_GT(before.size(), 100u);

  // Stopped after its first step, the merge is not finished; run again, it is.
  {
    auto use = s.store().use();
    int asked = 0;
    auto cut = compact_full_text_indexes(use.db(), [&] { return asked++ < 1; });
    ASSERT_TRUE(cut) << cut.error().debug();
    EXPECT_FALSE(cut->finished);
    EXPECT_EQ(cut->steps, 1);
    auto whole = compact_full_text_indexes(use.db());
    ASSERT_TRUE(whole) << whole.error().debug();
    EXPECT_TRUE(whole->finished);
    EXPECT_GE(whole->merged, 2);
  }
  for (FtsIndex index : kMemoryIndexes) {
    EXPECT_EQ(segments(s.store(), index), 1) << schema::fts_index_name(index);
  }
  EXPECT_EQ(answers(s), before);
  expect_indexes_sound(s);

  // Merged again, a merged index is left as it is.
  auto use = s.store().use();
  auto again = compact_full_text_indexes(use.db());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->steps, 0);
}

// Rewritten at once, in the caller's write transaction, each index is left in one segment and
// every answer as it was.
TEST(FtsCompaction, AtOnceInACallersTransactionLeavesOneSegmentAndEveryAnswer) {
  SearchStore s;
  add_memories(s, 80, 0);
  EXPECT_GT(segments(s.store(), FtsIndex::ObservationsExact), 1);
  const auto before = answers(s);
  {
    auto tx = begin_write(s.store());
    ASSERT_TRUE(tx) << tx.error().debug();
    auto done = optimize_full_text_indexes(tx->db());
    ASSERT_TRUE(done) << done.error().debug();
    ASSERT_TRUE(commit_transaction(std::move(*tx)));
  }
  // The prompts' index holds nothing, and no segment.
  for (FtsIndex index : schema::kFullTextIndexes)
    EXPECT_EQ(segments(s.store(), index), index == FtsIndex::PromptsFts ? 0 : 1) << schema::fts_index_name(index);
  EXPECT_EQ(answers(s), before);
  expect_indexes_sound(s);
}

// A store of many segments and the upkeep's own connection to it, as the backfill thread has.
struct UpkeepStore {
  UpkeepStore() {
    add_memories(s, 40, 0);
    StoreOptions o;
    o.database_path = s.dir() / "velto.db";
    auto opened = search::open_store(o);
    if (!opened) throw std::runtime_error("open_store failed: " + opened.error().debug());
    mine.emplace(std::move(*opened));
  }
  SearchStore s;
  std::optional<Store> mine;
  FtsUpkeep upkeep;
  const FtsUpkeep::Clock::time_point t0 = FtsUpkeep::Clock::now();
};

TEST(FtsUpkeep, MergesOnlyOnceTheStoreWasQuietAndThenRests) {
  UpkeepStore u;
  auto& [s, mine, upkeep, t0] = u;
  auto use = mine->use();

  // The first tick only notes the store's state: it cannot know how long it was quiet.
  auto first = upkeep.tick(use.db(), t0);
  ASSERT_TRUE(first) << first.error().debug();
  EXPECT_EQ(first->steps, 0);
  EXPECT_GT(segments(s.store(), FtsIndex::ObservationsFts), 1);

  // Another connection wrote since: still not quiet.
  add_memories(s, 2, 500);
  auto busy = upkeep.tick(use.db(), t0 + std::chrono::seconds(30));
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->steps, 0);

  // Quiet through a whole pause: merged.
  auto quiet = upkeep.tick(use.db(), t0 + std::chrono::seconds(60));
  ASSERT_TRUE(quiet) << quiet.error().debug();
  EXPECT_GT(quiet->steps, 0);
  EXPECT_TRUE(quiet->finished);
  EXPECT_EQ(segments(s.store(), FtsIndex::ObservationsFts), 1);

  // New segments wait out the rest, however quiet the store.
  add_memories(s, 4, 900);
  ASSERT_TRUE(upkeep.tick(use.db(), t0 + std::chrono::seconds(90)));
  auto resting = upkeep.tick(use.db(), t0 + std::chrono::seconds(120));
  ASSERT_TRUE(resting);
  EXPECT_EQ(resting->steps, 0);
  EXPECT_GT(segments(s.store(), FtsIndex::ObservationsFts), 1);
  auto rested = upkeep.tick(use.db(), t0 + std::chrono::seconds(60) + FtsUpkeep::kLeastRest);
  ASSERT_TRUE(rested);
  EXPECT_GT(rested->steps, 0);
  EXPECT_EQ(segments(s.store(), FtsIndex::ObservationsFts), 1);
  expect_indexes_sound(s);
}

TEST(FtsUpkeep, YieldsToAWriterAndGoesOnWithAMergeCutShort) {
  UpkeepStore u;
  auto& [s, mine, upkeep, t0] = u;
  {
    auto use = mine->use();
    ASSERT_TRUE(upkeep.tick(use.db(), t0));
  }

  // A writer holding the store: the tick gives way at once, with no error and nothing merged.
  s.exec("BEGIN IMMEDIATE");
  {
    auto use = mine->use();
    const auto started = std::chrono::steady_clock::now();
    auto held = upkeep.tick(use.db(), t0 + std::chrono::seconds(30));
    ASSERT_TRUE(held) << held.error().debug();
    EXPECT_FALSE(held->finished);
    // Not the connection's busy timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - started,
              testing::halfway(std::chrono::seconds(0), std::chrono::seconds(0), StoreOptions{}.busy_timeout));
  }
  s.exec("COMMIT");
  EXPECT_GT(segments(s.store(), FtsIndex::ObservationsFts), 1);
  auto use = mine->use();
  ASSERT_TRUE(upkeep.tick(use.db(), t0 + std::chrono::seconds(45), [] { return false; }));

  // Stopped after one step, the merge goes on at the next quiet tick, before any rest.
  int asked = 0;
  auto cut = upkeep.tick(use.db(), t0 + std::chrono::seconds(60), [&] { return asked++ < 1; });
  ASSERT_TRUE(cut) << cut.error().debug();
  EXPECT_EQ(cut->steps, 1);
  EXPECT_FALSE(cut->finished);
  auto rest = upkeep.tick(use.db(), t0 + std::chrono::seconds(61));
  ASSERT_TRUE(rest) << rest.error().debug();
  EXPECT_TRUE(rest->finished);
  EXPECT_EQ(segments(s.store(), FtsIndex::ObservationsFts), 1);
}

}  // namespace fts_upkeep_test
}  // namespace velto::store
