/*
 * Checks the semantic search stage with vectors set by hand, so that the expected scores can be
 * worked out on paper. The test model turns the query "kettle" into a unit vector on the first
 * axis, so a memory stored with axes(0.6f) has a similarity of 0.6. A test that needs a model
 * declares ModelInstalled first, then fills a SemanticStore and calls run(), which goes straight
 * to the stage. The fusion and filter helpers are also called on their own, and the last test goes
 * through search_memories.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "search/search.hpp"
#include "search/semantic_stage.hpp"
#include "semantic/vectors.hpp"
#include "support/search_store.hpp"
#include "util/text.hpp"

namespace velto::search {
namespace search_semantic_test {

using testing::ids;
using testing::SearchMemory;
using testing::SearchStore;

using Vector = std::array<float, semantic::kVectorDimensions>;

// dims[0] = a, dims[1] = b, the rest 0.
Vector axes(float a, float b = 0.0f) {
  Vector v{};
  v[0] = a;
  v[1] = b;
  return v;
}

// The test's own model: each known word is a unit vector on its own axis, a text the sum of its
// words' vectors. "failure" is a text the model refuses; "hollow" embeds to no vector at all.
class WordAxisModel : public semantic::EmbeddingModel {
 public:
  // Gives one vector per text, in the order of the texts; the first refused text fails the whole
  // batch.
  std::expected<std::vector<std::vector<float>>, semantic::EmbedError> embed_texts(
      std::span<const std::string> texts) const override {
    std::vector<std::vector<float>> out;
    for (const auto& text : texts) {
      if (text == "failure") return std::unexpected(semantic::EmbedError{"the tokenizer refused the text"});
      if (text == "hollow") {
        // An empty vector keeps the output in step with the input, where skipping the text would
        // shift the vectors after it.
        out.emplace_back();
        continue;
      }
      std::vector<float> v(semantic::kVectorDimensions, 0.0f);
      // Other words add nothing, and the sum is not normalised: "kettle kettle" would give 2 on
      // the first axis.
      for (auto word : util::split_white_space(text)) {
        if (word == "kettle") v[0] += 1.0f;
        if (word == "teapot") v[1] += 1.0f;
      }
      out.push_back(std::move(v));
    }
    return out;
  }
};

// Swaps in a loader for the test model and puts the previous one back at the end of the scope, so
// that later tests do not inherit it.
class ModelInstalled {
 public:
  ModelInstalled() {
    previous_ =
        semantic::install_model_loader([](const std::filesystem::path&, const std::optional<std::filesystem::path>&)
                                           -> std::expected<semantic::ModelHandle, semantic::ModelUnavailable> {
          return std::make_shared<WordAxisModel>();
        });
  }
  ~ModelInstalled() { semantic::install_model_loader(std::move(previous_)); }

 private:
  semantic::ModelLoader previous_;
};

struct SemanticStore : SearchStore {
  std::vector<RankedHit> run(std::string_view query, std::vector<RankedHit> lexical = {}, SearchOptions o = {},
                             std::uint64_t limit = 10) {
    auto use = store().use();
    SearchContext ctx(use.db());
    // Read before the call, because the same argument list moves from lexical and the order of
    // evaluation is not fixed.
    const bool found = !lexical.empty();
    return semantic_stage(ctx, SemanticSource{dir(), std::nullopt}, query, o, limit, std::move(lexical), found);
  }
  // With model, windowing and key left out the row counts as current; a test passes one of them to
  // make the row unusable in just that respect.
  void vector(std::int64_t id, std::int64_t ordinal, const Vector& v, std::optional<std::string> model = {},
              std::optional<std::string> windowing = {}, std::optional<std::string> key = {}) {
    add_vector(id, ordinal, v, std::move(model), std::move(windowing), std::move(key));
  }
};

// Partial is set so that a test can tell whether a hit's flags came from the lexical list.
RankedHit lexical_hit(std::int64_t id) { return RankedHit{"decision", id, -3.0, true, false}; }

TEST(SearchSemantic, VectorBlobsAreLittleEndianFloats) {
  const std::vector<float> v = {1.0f, -2.5f};
  const std::string blob = semantic::encode_vector(v);
  // 1.0f is 0x3f800000 and -2.5f is 0xc0200000, each written low byte first. The length is given
  // because the first zero byte would otherwise end the string.
  EXPECT_EQ(blob, std::string("\x00\x00\x80\x3f\x00\x00\x20\xc0", 8));
  // 1.0 * 2.0 + -2.5 * 1.0 = -0.5. Two floats against one, as in the next check, give no value
  // rather than a partial sum.
  EXPECT_EQ(semantic::blob_dot(blob, std::vector<float>{2.0f, 1.0f}), -0.5f);
  EXPECT_FALSE(semantic::blob_dot(blob, std::vector<float>{2.0f}));
  EXPECT_EQ(semantic::model_identity().size(), 62u);
}

TEST(SearchSemantic, WithoutAModelTheLexicalListPassesThrough) {
  SemanticStore s;
  const auto a = s.add("kettle");
  s.vector(a, 0, axes(1.0f));
  // The ids are neither sorted nor in the store, so the stage can only pass this list on, not
  // rebuild it.
  const std::vector<RankedHit> lexical = {lexical_hit(7), lexical_hit(3)};
  EXPECT_EQ(s.run("kettle", lexical), lexical);
  EXPECT_TRUE(s.run("kettle").empty());
}

TEST(SearchSemantic, ThresholdWindowsAndStaleRows) {
  ModelInstalled model;
  SemanticStore s;
  const auto exact = s.add("exactly at the threshold");
  // The lowest similarity that counts without lexical hits is 0.3, and it is included: this row is
  // kept and 0.2999 is dropped.
  s.vector(exact, 0, axes(0.3f));
  const auto below = s.add("just below");
  s.vector(below, 0, axes(0.2999f));
  const auto windows = s.add("three windows");
  s.vector(windows, 0, axes(0.1f));
  // The best window stands for the memory, so 0.6 counts and the weaker windows before and after
  // it do not.
  s.vector(windows, 1, axes(0.6f));
  s.vector(windows, 2, axes(0.2f));
  const auto nan_first = s.add("a NaN window never replaces a number");
  s.vector(nan_first, 0, axes(0.5f));
  s.vector(nan_first, 1, axes(std::numeric_limits<float>::quiet_NaN()));
  const auto stale = s.add("retitled since its vectors were written");
  // The stored key no longer matches the one made from the memory's present text, so the row is
  // ignored in spite of its 0.9.
  s.vector(stale, 0, axes(0.9f), std::nullopt, std::nullopt, "|an older title");
  const auto other_model = s.add("other model");
  s.vector(other_model, 0, axes(0.9f), "another-model@12345678");
  const auto other_windowing = s.add("other windowing");
  s.vector(other_windowing, 0, axes(0.9f), std::nullopt, "windows-64-v0");
  const auto short_blob = s.add("wrong length");
  // If just the leading floats were compared, this row would score 1.0 and come first; its length
  // rules it out.
  s.add_vector(short_blob, 0, std::vector<float>(255, 1.0f));
  SearchMemory summary;
  summary.title = "summary";
  summary.type = "session_summary";
  const auto summary_id = s.add(summary);
  // It would lead the list at 0.95, but summaries take part only when the search asks for their
  // type.
  s.vector(summary_id, 0, axes(0.95f));

  const auto hits = s.run("kettle");
  EXPECT_EQ(ids(hits), (std::vector<std::int64_t>{windows, nan_first, exact}));
  // The rank is the negated similarity, so that lower is better as with lexical ranks. It is
  // widened from float, hence the cast: the double 0.6 is a different number.
  EXPECT_EQ(hits[0].rank, -static_cast<double>(0.6f));
  for (const auto& h : hits) {
    EXPECT_TRUE(h.semantic);
    EXPECT_FALSE(h.partial);
  }
  SearchOptions summaries;
  summaries.type = "session_summary";
  EXPECT_EQ(ids(s.run("kettle", {}, summaries)), std::vector<std::int64_t>{summary_id});
  EXPECT_EQ(ids(s.run("kettle", {}, {}, 2)), (std::vector<std::int64_t>{windows, nan_first}));
  // A query that embeds to no vector finds nothing.
  EXPECT_TRUE(s.run("hollow").empty());
}

TEST(SearchSemantic, LexicalHitsAreScoredOnTheirFirstWindowAndFused) {
  ModelInstalled model;
  SemanticStore s;
  const auto a = s.add("lexical A");
  // B is second in the lexical list and first in the semantic one, and so overtakes A, which has
  // no window 0 and therefore no semantic score.
  const auto b = s.add("lexical B");
  s.vector(b, 0, axes(0.5f));
  // A later window of a lexical hit does not count.
  s.vector(a, 1, axes(0.99f));
  const auto c = s.add("semantic only C");
  s.vector(c, 0, axes(-0.4f));
  // With lexical hits no threshold applies: a negative similarity can be fused in.
  const auto fused = s.run("kettle", {lexical_hit(a), lexical_hit(b)});
  ASSERT_EQ(ids(fused), (std::vector<std::int64_t>{b, a, c}));
  // A hit found by both lists keeps its lexical flags; only C, which the words did not find, is
  // marked semantic.
  EXPECT_TRUE(fused[0].partial);
  EXPECT_FALSE(fused[0].semantic);
  EXPECT_TRUE(fused[2].semantic);
  // Position 2 in the lexical list and position 1 in the semantic list, each counted as 1/(60 +
  // position).
  EXPECT_DOUBLE_EQ(fused[0].rank, -(1.0 / 62.0 + 1.0 / 61.0));
}

TEST(SearchSemantic, FailuresAnswerTheLexicalList) {
  ModelInstalled model;
  SemanticStore s;
  const auto a = s.add("text vector");
  // Model, windowing and key are current, so the row is not filtered out beforehand and its
  // unusable vector is really read.
  s.exec(
      "INSERT INTO observation_vectors (observation_id, ordinal, model, windowing, source_key, vector) "
      "VALUES (?1, 0, ?2, ?3, ?4, 'not a blob')",
      {a, semantic::model_identity(), semantic::kWindowing, s.current_source_key(a)});
  const std::vector<RankedHit> lexical = {lexical_hit(42)};
  EXPECT_EQ(s.run("kettle", lexical), lexical);
  EXPECT_EQ(s.run("failure", lexical), lexical);
  EXPECT_TRUE(s.run("kettle").empty());
}

TEST(SearchSemantic, FusionTieRules) {
  auto sem = [](std::int64_t id) { return RankedHit{"decision", id, -0.5, false, true}; };
  // Hits of one kind share one rank, so the order of the results can come only from the list
  // positions and the tie rule.
  auto lex = [](std::int64_t id) { return RankedHit{"decision", id, -2.0, true, false}; };
  // [A] and [C] both score 1/61: the lexical one first.
  EXPECT_EQ(ids(fuse_semantic_hits({lex(9)}, {sem(1)}, 10)), (std::vector<std::int64_t>{9, 1}));
  // Limit 3, lexical [A, B, C], semantic [D, E]: A, D, B.
  EXPECT_EQ(ids(fuse_semantic_hits({lex(1), lex(2), lex(3)}, {sem(4), sem(5)}, 3)),
            (std::vector<std::int64_t>{1, 4, 2}));
  // No semantic hits: the lexical order, each rank -1/(60 + position).
  const auto alone = fuse_semantic_hits({lex(5), lex(2)}, {}, 10);
  EXPECT_EQ(ids(alone), (std::vector<std::int64_t>{5, 2}));
  EXPECT_DOUBLE_EQ(alone[1].rank, -1.0 / 62.0);
  // At most 5 semantic hits take part.
  EXPECT_EQ(fuse_semantic_hits({}, {sem(1), sem(2), sem(3), sem(4), sem(5), sem(6)}, 10).size(), 5u);
}

TEST(SearchSemantic, DedupAndThresholdHelpers) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // NaN compares false with any number, so it does not pass as "not below" the threshold.
  const auto kept = retain_above_threshold({{1, 0.3f, "a"}, {2, 0.2999f, "a"}, {3, nan, "a"}}, 0.3f);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].id, 1);
  // Id 5 keeps its better score, 0.9, and leads. Ids 1 and 3 tie at 0.7 and the smaller id goes
  // first, although 3 came earlier.
  const auto deduped = dedup_hits({{5, 0.2f, "a"}, {3, 0.7f, "a"}, {5, 0.9f, "a"}, {1, 0.7f, "a"}});
  ASSERT_EQ(deduped.size(), 3u);
  EXPECT_EQ(deduped[0].id, 5);
  EXPECT_EQ(deduped[1].id, 1);
  EXPECT_EQ(deduped[2].id, 3);
}

// End to end: a query whose words match nothing finds a memory by meaning, only with semantic on.
TEST(SearchSemantic, TheSearchEndsWithTheSemanticStage) {
  ModelInstalled model;
  SemanticStore s;
  const auto m = s.add("Boiling water quickly", "Use the electric one.");
  s.vector(m, 0, axes(0.8f));
  SearchOptions on;
  on.semantic = true;
  auto found = search_memories(s.store(), "kettle", on);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->hits.size(), 1u);
  EXPECT_TRUE(found->hits[0].semantic);
  EXPECT_FALSE(found->hits[0].partial);
  auto off = search_memories(s.store(), "kettle", {});
  ASSERT_TRUE(off);
  EXPECT_TRUE(off->hits.empty());
}

}  // namespace search_semantic_test
}  // namespace velto::search
