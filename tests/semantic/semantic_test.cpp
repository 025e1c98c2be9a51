/*
 * Follows the vectors of memories through a real store: written by a save or an edit, listed when
 * pending, filled in by the backfill and used by search. The tests choose between two ways in:
 * save() runs the full path that embeds at once, while add() only inserts the memory and leaves it
 * in the backlog. Whether a vector is made depends on the model files in the database directory,
 * on the settings file beside them and, for the limited pass, on a model that is already loaded.
 */
#include "semantic/semantic.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "memory/memory_fixture.hpp"
#include "memory/revise.hpp"
#include "search/search.hpp"
#include "semantic/model.hpp"
#include "semantic/status.hpp"
#include "semantic/vectors.hpp"
#include "support/model_fixture.hpp"
#include "support/new_memory.hpp"
#include "support/timing.hpp"

namespace velto::semantic {
namespace semantic_test {

class VectorsTest : public testing::MemoryTest {
 protected:
  // Only puts the files in place. Loading is left to the first call that needs the model, a
  // difference the limited backfill depends on.
  void install_model() { testing::copy_fixture_model(db.dir() / "model"); }

  std::int64_t add(std::string_view title, std::string_view content) {
    return testing::NewMemory()
        .session("s1")
        .type("bugfix")
        .title(std::string(title))
        .content(std::string(content))
        .project("app")
        .scope("project")
        .insert(store());
  }

  // A failed query is recorded as a test failure and then treated as an empty list, so the calling
  // test carries on.
  std::vector<std::int64_t> pending(std::int64_t limit = 100) {
    auto items = pending_vector_ids(store(), limit);
    EXPECT_TRUE(items) << items.error().message;
    std::vector<std::int64_t> out;
    for (const auto& i : items.value_or(std::vector<WorkItem>{})) out.push_back(i.id);
    return out;
  }

  std::int64_t rows(std::int64_t id) {
    return db.integer("SELECT COUNT(*) FROM observation_vectors WHERE observation_id = ?1", {id});
  }
};

TEST_F(VectorsTest, ASaveWritesOneCurrentRowPerWindowAndAnEditRewritesThem) {
  install_model();
  const auto saved = save(draft("Storage engine", "we use sqlite for the table index"));
  const std::int64_t id = saved.observation.id;
  // The row names the model and the way the text was cut, so vectors made by another model or
  // another cutting can be told apart. The 1024 bytes are 256 floats of 4 bytes.
  EXPECT_EQ(db.texts("SELECT ordinal || '|' || length(model) || '|' || model || '|' || windowing || '|' || "
                     "length(vector) FROM observation_vectors WHERE observation_id = ?1",
                     {id}),
            std::vector<std::string>{"0|62|" + model_identity() + "|windows-128-title-48-v1|1024"});
  // The key joins normalized_hash and the title, so a change in either gives a different key than
  // the stored one.
  EXPECT_EQ(db.integer("SELECT source_key = ifnull(o.normalized_hash, '') || '|' || o.title FROM observations o JOIN "
                       "observation_vectors v ON v.observation_id = o.id"),
            1);
  EXPECT_TRUE(pending().empty());

  // A long body takes several windows; an edit that shortens it leaves no window of the old text.
  std::string long_body;
  // Three known words repeated 300 times. Seven full windows take 882 of these ids and the eighth
  // holds the last 18.
  for (int i = 0; i < 300; ++i) long_body += "sqlite table index ";
  memory::ObservationEdit edit;
  edit.content = long_body;
  ASSERT_TRUE(memory::update_observation(store(), id, std::nullopt, edit));
  EXPECT_EQ(rows(id), 8);  // 900 content ids, 128 - 2 title ids per window
  // The same edit object is used again, so this update replaces both the content and the title.
  edit.content = "short";
  edit.title = "Retitled";
  ASSERT_TRUE(memory::update_observation(store(), id, std::nullopt, edit));
  EXPECT_EQ(rows(id), 1);
  EXPECT_EQ(db.integer("SELECT source_key LIKE '%|Retitled' FROM observation_vectors"), 1);
}

TEST_F(VectorsTest, TextTheModelDoesNotKnowIsMarkedEmbeddedWithNoVector) {
  install_model();
  const auto saved = save(draft("zzzz", "qqqq xxxx"));
  // The row with an empty vector is a marker that the memory has been tried. Without it the memory
  // would stay pending and come back in every pass.
  EXPECT_EQ(db.texts("SELECT ordinal || '|' || length(vector) FROM observation_vectors"),
            std::vector<std::string>{"0|0"});
  EXPECT_TRUE(pending().empty());
  auto coverage = count_vector_coverage(store());
  ASSERT_TRUE(coverage);
  EXPECT_EQ(*coverage, (VectorCoverage{1, 1}));
}

TEST_F(VectorsTest, NoModelOrSwitchedOffWritesNoVectorAndTheSaveStands) {
  save(draft("Storage engine", "sqlite"));
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM observation_vectors"), 0);
  install_model();
  // From here the model is installed, so only the setting can keep the next save from writing a
  // vector.
  testing::write_binary_file(db.dir() / "settings.json", R"({"semantic_search": false})");
  save(draft("Another", "table index"));
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM observation_vectors"), 0);
  auto limited = backfill_vectors_limited(store(), 10);
  ASSERT_TRUE(limited);
  // Being switched off is not an error for the limited pass: it succeeds and has written nothing.
  EXPECT_EQ(limited->written, 0u);
  const auto report = vector_backfill_command(store());
  EXPECT_EQ(report.embedded, 0);
  // Both memories count, the one saved without a model and the one saved with the setting off.
  EXPECT_EQ(report.without_vector, 2);
  EXPECT_EQ(report.reason, "semantic search is turned off by the semantic_search setting, so no vector is made");
}

TEST_F(VectorsTest, PendingIsNewestFirstOverReachableMemoriesOnly) {
  const auto a = add("a", "sqlite");
  const auto b = add("b", "sqlite");
  const auto c = add("c", "sqlite");
  const auto gone = add("gone", "sqlite");
  db.exec("UPDATE observations SET deleted_at = datetime('now') WHERE id = ?1", {gone});
  // Relations refer to memories by sync_id, so the rows need known ones before the relation is
  // inserted.
  db.exec("UPDATE observations SET sync_id = 'obs-' || id");
  db.exec(
      "INSERT INTO memory_relations (sync_id, source_id, target_id, relation, judgment_status) VALUES "
      "('rel-1', 'obs-' || ?1, 'obs-' || ?2, 'supersedes', 'judged')",
      {c, a});
  // The newest row is deleted and c supersedes a, so two memories remain. The larger limit in the
  // next check shows that a is left out by the rule and not by the limit.
  EXPECT_EQ(pending(2), (std::vector<std::int64_t>{c, b}));
  EXPECT_EQ(pending(), (std::vector<std::int64_t>{c, b}));
  // An empty list touches nothing.
  auto model = build_model(testing::fixture_model_contents());
  auto none = embed_observation(store(), **model, {});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->written, 0u);
}

TEST_F(VectorsTest, AVectorWriteGivesWayToAnotherWriterAndRestoresTheBusyTimeout) {
  auto model = build_model(testing::fixture_model_contents());
  // What a vector write takes with no other writer, under the load of the moment.
  add("Measured first", "sqlite");
  // This run also empties the backlog, so the memory added next is the only item in the contested
  // write.
  const auto work =
      testing::time_of([&] { EXPECT_TRUE(embed_observation(store(), **model, *pending_vector_ids(store(), 10))); });
  const auto id = add("Storage engine", "sqlite");
  auto other = second_connection();
  {
    auto use = other.use();
    // BEGIN IMMEDIATE takes the write lock at once. The transaction stays open on that connection
    // after the scope ends, so the store can still read but cannot write.
    ASSERT_TRUE(use.db().exec("BEGIN IMMEDIATE"));
  }
  const auto items = *pending_vector_ids(store(), 10);
  std::expected<EmbedOutcome, VectorError> written;
  const auto took = testing::time_of([&] { written = embed_observation(store(), **model, items); });
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().busy) << written.error().message;
  // Its own short wait for the lock, not the connection's 5 s.
  EXPECT_LT(took, testing::halfway(work, std::chrono::milliseconds(kVectorLockWaitMs), std::chrono::seconds(5)));
  // The timeout belongs to the connection. If the failed write left its short wait behind, later
  // statements would give up on a lock far too early.
  EXPECT_EQ(db.integer("PRAGMA busy_timeout"), 5000);
  {
    auto use = other.use();
    ASSERT_TRUE(use.db().exec("ROLLBACK"));
  }
  // The same items succeed once the lock is gone, so a busy result loses nothing and can simply be
  // tried again.
  ASSERT_TRUE(embed_observation(store(), **model, items));
  EXPECT_EQ(rows(id), 1);
}

TEST_F(VectorsTest, TheBackfillCommandRunsFullBatchesUntilTheBacklogIsDone) {
  // Called before a memory or a model exists and checked further down: a missing model is an error
  // even when there is nothing to embed.
  auto missing = backfill_all_vectors(store());
  add("one", "sqlite");
  const auto without_model = vector_backfill_command(store());
  EXPECT_EQ(without_model.embedded, 0);
  EXPECT_EQ(without_model.without_vector, 1);
  EXPECT_NE(without_model.reason->find("the semantic model is not installed"), std::string::npos);
  ASSERT_FALSE(missing);

  install_model();
  // The limited pass never loads the model itself.
  auto limited = backfill_vectors_limited(store(), 10);
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->written, 0u);
  // These 1099 rows and the memory added at the start make the 1100 the report must show.
  db.exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1099) INSERT INTO observations "
      "(session_id, type, title, content, project, scope) SELECT 's1', 'bugfix', 'memory ' || i, 'sqlite table "
      "index deploy release', 'app', 'project' FROM n");
  const auto report = vector_backfill_command(store());
  EXPECT_EQ(report.embedded, 1100);
  EXPECT_EQ(report.without_vector, 0);
  EXPECT_FALSE(report.reason);
  // The reason is left out of the JSON when there is none, instead of appearing as null.
  EXPECT_EQ(vector_backfill_report_json(report).dump(), R"({"embedded":1100,"without_vector":0})");
  // Once loaded, the limited pass works.
  add("late", "kettle");
  limited = backfill_vectors_limited(store(), 10);
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->written, 1u);
}

// A model that refuses one text, to show that one memory does not hold up the rest.
class RefusingModel : public EmbeddingModel {
 public:
  // One bad text fails the whole call and the vectors made so far are discarded. A caller that
  // batches texts has to ask again in smaller calls to save the good ones.
  std::expected<std::vector<std::vector<float>>, EmbedError> embed_texts(
      std::span<const std::string> texts) const override {
    std::vector<std::vector<float>> out;
    for (const auto& t : texts) {
      if (t.find("poison") != std::string::npos)
        return std::unexpected(EmbedError{"the tokenizer failed on this text"});
      // A vector of the expected size and of unit length, so it is stored like one from a real
      // model.
      std::vector<float> v(kVectorDimensions, 0.0f);
      v[0] = 1.0f;
      out.push_back(std::move(v));
    }
    return out;
  }
};

TEST_F(VectorsTest, AMemoryThatFailsToEmbedIsPassedOverAndNamedInTheReport) {
  // No model files are installed in this test; the replaced loader is the only source of a model.
  // The previous loader is kept and put back right after the command, before the checks, because
  // later loads go through it too.
  auto previous = install_model_loader(
      [](const std::filesystem::path&,
         const std::optional<std::filesystem::path>&) -> std::expected<ModelHandle, ModelUnavailable> {
        return std::make_shared<RefusingModel>();
      });
  add("older", "fine");
  const auto poison = add("poison", "text");
  add("newer", "fine");
  const auto report = vector_backfill_command(store());
  install_model_loader(std::move(previous));
  // The memory that failed counts neither as embedded nor as without a vector; only the reason
  // mentions it.
  EXPECT_EQ(report.embedded, 2);
  EXPECT_EQ(report.without_vector, 0);
  EXPECT_EQ(report.reason,
            "memory " + std::to_string(poison) + " could not be embedded: the tokenizer failed on this text");
  // The failed memory gets the same empty marker row as unknown text, which is why nothing is
  // pending afterwards.
  EXPECT_EQ(db.integer("SELECT length(vector) FROM observation_vectors WHERE observation_id = ?1", {poison}), 0);
  EXPECT_TRUE(pending().empty());
}

TEST_F(VectorsTest, SearchFindsAMemoryThatSharesNoWordWithTheQuery) {
  install_model();
  const auto kitchen = save(draft("Kitchen notes", "the kettle and the teapot")).observation.id;
  const auto storage = save(draft("Storage notes", "sqlite table index schema")).observation.id;
  search::SearchOptions options;
  options.semantic = true;
  // The query word occurs in neither memory, so a match on words alone would find nothing and the
  // hit has to come from the vectors.
  auto found = search::search_memories(store(), "database", options);
  ASSERT_TRUE(found) << found.error().debug();
  ASSERT_FALSE(found->hits.empty());
  EXPECT_EQ(found->hits.front().observation.id, storage);
  EXPECT_TRUE(found->hits.front().semantic);
  // The unrelated memory must be absent and not merely ranked lower, so being the next nearest
  // vector is not enough to become a hit.
  for (const auto& h : found->hits) EXPECT_NE(h.observation.id, kitchen);
}

}  // namespace semantic_test
}  // namespace velto::semantic
