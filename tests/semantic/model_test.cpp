/*
 * Follows the embedding model from the raw contents of its three files to finished vectors: the
 * tokenizer, the checks while building, the cutting into windows, the embedding and the cached
 * loading. Tests that need a working model share one built from the fixture. The malformed cases
 * start from the same good contents and replace one entry, where index 0 is config.json, 1 the
 * weights and 2 the compressed tokenizer. The loader test works on real directories instead,
 * because the cache depends on the files on disk.
 */
#include "semantic/model.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <thread>

#include "fixture_model.hpp"
#include "support/model_fixture.hpp"
#include "support/temp_dir.hpp"
#include "util/gzip.hpp"

namespace velto::semantic {
namespace model_test {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// The static is built on the first call and lives until the process ends, so later calls are cheap
// and share one model.
std::shared_ptr<const StaticEmbeddingModel> fixture_model() {
  static auto model = build_model(testing::fixture_model_contents());
  EXPECT_TRUE(model) << (model ? "" : model.error());
  return *model;
}

// Json keeps the order of keys, so a tokenizer that is parsed, edited and dumped again differs
// from the fixture only by the edit.
Json fixture_tokenizer_json() {
  return Json::parse(*util::gunzip(testing::fixture_model_contents()[kTokenizerFile], 1 << 24));
}

// Lays out a safetensors file: eight bytes of header length, the JSON header, then the data. The
// data length is passed separately from the header, so a test can describe a table and supply a
// different amount of data.
std::string safetensors(const Json& header, std::size_t data_bytes) {
  const std::string text = header.dump();
  std::string out(8, '\0');
  // The length is written lowest byte first: a header of 300 bytes, 0x012c, gives 2c, 01 and six
  // zeros.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((text.size() >> (8 * i)) & 0xff);
  return out + text + std::string(data_bytes, '\x01');
}

// Describes one tensor that starts at offset 0 and ends before offset bytes. The size is not
// derived from the shape, which lets the short data case claim 77 rows and hold 76.
Json tensor(const char* dtype, std::vector<std::uint64_t> shape, std::size_t bytes) {
  return Json{{"embeddings", {{"dtype", dtype}, {"shape", shape}, {"data_offsets", {0, bytes}}}}};
}

TEST(Tokenizer, EncodesTheFixtureVocabularyLikeTheBertTokenizer) {
  // The reference outlives the temporary handle because the static in fixture_model keeps the
  // model alive.
  const Tokenizer& t = fixture_model()->tokenizer();
  // Expected ids are looked up by token, so the cases do not depend on how the vocabulary is
  // numbered. Each token named must be in it.
  auto ids_of = [&](std::initializer_list<const char*> tokens) {
    std::vector<std::uint32_t> out;
    for (const char* tok : tokens) out.push_back(*t.token_id(tok));
    return out;
  };
  struct Case {
    std::string text;
    std::vector<std::uint32_t> ids;
  };
  // Some literals are split after an escape because the next letter is itself a hex digit: the b
  // of ber would otherwise be read as part of the escape. The text with a NUL gives its length,
  // since a plain C string would end there: 2 letters, the NUL, 2 letters, a 3-byte format
  // character and 4 letters make 12.
  const Case cases[] = {
      {"SQLite Storage", ids_of({"sqlite", "storage"})},
      {"\xC3\x9C"
       "ber Caf\xC3\xA9",
       ids_of({"uber", "cafe"})},                                            // accents stripped
      {"tests testing", ids_of({"test", "##s", "test", "##ing"})},           // continuation pieces
      {"fix,bug!", ids_of({"fix", "[UNK]", "bug", "[UNK]"})},                // punctuation isolated
      {"database[MASK]storage", ids_of({"database", "[MASK]", "storage"})},  // an added token stays whole
      {std::string("da\0ta\xE2\x80\x8B"
                   "base",
                   12),
       ids_of({"database"})},                                              // NUL and a format character dropped
      {"\xE6\x95\xB0\xE6\x8D\xAE", ids_of({"[UNK]", "[UNK]"})},            // each CJK ideograph its own word
      {"fix\tbug\nnew\xC2\xA0old", ids_of({"fix", "bug", "new", "old"})},  // every kind of white space
      {"testtest", ids_of({"[UNK]"})},                                     // no full match: one unknown
      {"", {}},
  };
  for (const Case& c : cases) {
    auto ids = t.encode(c.text);
    ASSERT_TRUE(ids) << c.text;
    EXPECT_EQ(*ids, c.ids) << c.text;
  }
}

TEST(Tokenizer, WordLevelAndTheWordLengthLimit) {
  const Json word_piece = {{"model",
                            {{"type", "WordPiece"},
                             {"unk_token", "?"},
                             {"max_input_chars_per_word", 100},
                             {"vocab", {{"?", 0}, {"a", 1}, {"##a", 2}}}}},
                           {"pre_tokenizer", {{"type", "WhitespaceSplit"}}}};
  auto wp = Tokenizer::from_json(word_piece.dump());
  ASSERT_TRUE(wp) << wp.error();
  // At the limit the word is still cut into pieces, one a and 99 continuation pieces, hence 100
  // ids. One letter more and the whole word becomes the single unknown id 0.
  EXPECT_EQ(wp->encode(std::string(100, 'a'))->size(), 100u);
  EXPECT_EQ(*wp->encode(std::string(101, 'a')), std::vector<std::uint32_t>{0});

  const Json word_level = {
      {"normalizer", {{"type", "Sequence"}, {"normalizers", {{{"type", "NFD"}}, {{"type", "Lowercase"}}}}}},
      {"pre_tokenizer", {{"type", "Whitespace"}}},
      {"model", {{"type", "WordLevel"}, {"unk_token", "<unk>"}, {"vocab", {{"<unk>", 0}, {"hello", 1}, {"!", 2}}}}}};
  auto wl = Tokenizer::from_json(word_level.dump());
  ASSERT_TRUE(wl) << wl.error();
  // The Whitespace step keeps a run of punctuation together, so the two exclamation marks form one
  // word. The vocabulary holds only the single mark, so that word is unknown, as is world.
  EXPECT_EQ(*wl->encode("Hello!! hello world"), (std::vector<std::uint32_t>{1, 0, 1, 0}));
}

// Compatibility forms can make the text several times longer: nine ligatures become 27 letters.
TEST(Tokenizer, CompatibilityNormalisationCanLengthenTheText) {
  const Json tokenizer = {
      {"normalizer", {{"type", "NFKC"}}},
      {"pre_tokenizer", {{"type", "WhitespaceSplit"}}},
      {"model",
       {{"type", "WordLevel"}, {"unk_token", "<unk>"}, {"vocab", {{"<unk>", 0}, {"ffiffiffiffiffiffiffiffiffi", 1}}}}}};
  auto t = Tokenizer::from_json(tokenizer.dump());
  ASSERT_TRUE(t) << t.error();
  std::string ligatures;
  for (int i = 0; i < 9; ++i) ligatures += "\xEF\xAC\x83";  // U+FB03
  // The result is id 1 only if all 27 letters survive. Output cut to the nine characters of the
  // input would be an unknown word, id 0.
  EXPECT_EQ(*t->encode(ligatures), std::vector<std::uint32_t>{1});
}

TEST(BuildModel, EveryMalformedFileFailsWithItsStepsMessage) {
  // build_model does not compare the contents with the pinned digests, so altered files get as far
  // as the step that rejects them.
  const ModelContents good = testing::fixture_model_contents();
  // The edited JSON is compressed again, so decompression succeeds and the edit itself is what
  // fails.
  auto with_tokenizer = [&](auto edit) {
    Json t = fixture_tokenizer_json();
    edit(t);
    ModelContents c = good;
    c[2] = tools::deterministic_gzip(t.dump());
    return c;
  };
  auto with_weights = [&](std::string bytes) {
    ModelContents c = good;
    c[1] = std::move(bytes);
    return c;
  };
  auto with_config = [&](std::string bytes) {
    ModelContents c = good;
    c[0] = std::move(bytes);
    return c;
  };
  struct Case {
    const char* name;
    ModelContents contents;
    std::string message;  // a prefix of the error
  };
  // Two cases rest on arithmetic. The header length ff ff announces 65535 bytes where only the two
  // braces follow. The short table holds 76 x 256 = 19456 values where 77 rows need 19712,
  // although its offsets agree with its data.
  const Case cases[] = {
      {"broken gzip",
       [&] {
         ModelContents c = good;
         c[2] = "not gzip at all";
         return c;
       }(),
       "tokenizer.json.gz did not decompress: "},
      {"byte-pair model", with_tokenizer([](Json& t) { t["model"]["type"] = "BPE"; }),
       "the tokenizer did not load: model type BPE is not supported"},
      {"padding asked for", with_tokenizer([](Json& t) {
         t["padding"] = Json{{"strategy", "BatchLongest"}};
       }),
       "the tokenizer did not load: padding is not supported"},
      {"unknown normalizer", with_tokenizer([](Json& t) {
         t["normalizer"] = Json{{"type", "Precompiled"}};
       }),
       "the tokenizer did not load: normalizer type Precompiled is not supported"},
      {"unk token not in the vocabulary", with_tokenizer([](Json& t) { t["model"]["unk_token"] = "[NOPE]"; }),
       "the unknown token [NOPE] is not in the vocabulary"},
      {"config is not JSON", with_config("{normalize"), "config.json did not parse: "},
      {"header length past the end", with_weights(std::string("\xff\xff\x00\x00\x00\x00\x00\x00{}", 10)),
       "the weights did not parse: "},
      {"no embeddings tensor",
       with_weights(
           safetensors(Json{{"other", {{"dtype", "I8"}, {"shape", {1, 256}}, {"data_offsets", {0, 256}}}}}, 256)),
       "the embeddings tensor is not there: "},
      {"three dimensions", with_weights(safetensors(tensor("I8", {1, 1, 256}, 256), 256)),
       "the embedding table is not two-dimensional"},
      {"float table", with_weights(safetensors(tensor("F32", {1, 256}, 1024), 1024)),
       "the embedding table is F32, not int8"},
      {"255 wide", with_weights(safetensors(tensor("I8", {77, 255}, 77 * 255), 77 * 255)),
       "the embedding table is 255 values wide, not 256"},
      {"short data", with_weights(safetensors(tensor("I8", {77, 256}, 76 * 256), 76 * 256)),
       "the embedding table is 19456 values, not 77 rows of 256"},
  };
  for (const Case& c : cases) {
    auto built = build_model(c.contents);
    ASSERT_FALSE(built) << c.name;
    // Messages that end in a colon and a space go on with the cause from the failing step, so only
    // the fixed start is compared.
    EXPECT_EQ(built.error().substr(0, c.message.size()), c.message) << c.name << ": " << built.error();
  }
  // A config that is not an object with a boolean normalize still normalises.
  for (const char* config : {"[]", R"({"normalize": "no"})", R"({"normalize": 0})"}) {
    auto built = build_model(with_config(config));
    ASSERT_TRUE(built) << config;
    EXPECT_TRUE((*built)->normalizes()) << config;
  }
  // Only a real boolean false switches normalising off; the number 0 and the string in the loop
  // above do not.
  auto off = build_model(with_config(R"({"normalize": false})"));
  ASSERT_TRUE(off);
  EXPECT_FALSE((*off)->normalizes());
  const std::string texts[] = {"sqlite storage"};
  auto v = (*off)->embed_texts(texts);
  // Holds the sum of squares, not its root. It is 1 exactly when the length is 1, so no root is
  // needed.
  float norm = 0;
  for (float x : v->front()) norm += x * x;
  EXPECT_NEAR(norm, 1.0f, 1e-5f);  // the final pass makes every vector unit length anyway
}

TEST(BuildWindows, CutsTitleAndContentIntoWindows) {
  auto ids = [](std::size_t n) { return std::vector<std::uint32_t>(n, 7); };
  struct Case {
    std::size_t title, content;
    std::vector<std::size_t> sizes;
  };
  // A window holds 128 ids, of which the title takes at most 48. A title of 60 is cut to 48 and
  // leaves room for 80, so 100 content ids give 48 + 80 and 48 + 20. Without any ids there is
  // still one empty window. The count stops at 32: a title of 48 with 4096 content ids would need
  // 52 windows, so the content after the first 2560 ids is dropped.
  const Case cases[] = {
      {10, 100, {110}},
      {60, 100, {128, 68}},
      {0, 129, {128, 1}},
      {0, 0, {0}},
      {0, 4096, std::vector<std::size_t>(32, 128)},
      {48, 4096, std::vector<std::size_t>(32, 128)},
  };
  for (const Case& c : cases) {
    std::vector<std::size_t> sizes;
    for (const auto& w : build_windows(ids(c.title), ids(c.content))) sizes.push_back(w.size());
    EXPECT_EQ(sizes, c.sizes) << c.title << "/" << c.content;
  }
  // Windows never overlap: each holds the title prefix and the next content slice.
  std::vector<std::uint32_t> content(200);
  // Each content id carries its own position, so a lost or repeated slice shows up as a wrong
  // number.
  for (std::uint32_t i = 0; i < 200; ++i) content[i] = 1000 + i;
  const auto windows = build_windows(std::vector<std::uint32_t>(60, 1), content);
  ASSERT_EQ(windows.size(), 3u);
  // Index 48 is the first place after the title. The first window took content 0 to 79, so the
  // second begins with 1080, and the last 40 ids fill the third up to 1199.
  EXPECT_EQ(windows[1][48], 1080u);
  EXPECT_EQ(windows[2].back(), 1199u);
}

TEST(EmbedTexts, MatchesTheGeneratorsVectorsAndKeepsInputOrder) {
  const auto model = fixture_model();
  const Json expected = Json::parse(testing::read_binary_file(testing::fixture_model_dir() / "expected_vectors.json"));
  for (const Json& e : expected) {
    const std::string texts[] = {e["text"].get<std::string>()};
    auto v = model->embed_texts(texts);
    ASSERT_TRUE(v);
    ASSERT_EQ(v->front().size(), kVectorDimensions);
    for (std::size_t k = 0; k < kVectorDimensions; ++k)
      ASSERT_NEAR(v->front()[k], e["vector"][k].get<float>(), 1e-6f) << texts[0] << " at " << k;
  }
  // Words of one topic lie close together, words of another far apart.
  const std::string texts[] = {"database", "sqlite storage", "kettle"};
  auto v = model->embed_texts(texts);
  // The vectors have unit length, so the dot product is their cosine similarity.
  auto dot = [&](std::size_t a, std::size_t b) {
    float s = 0;
    for (std::size_t k = 0; k < kVectorDimensions; ++k) s += (*v)[a][k] * (*v)[b][k];
    return s;
  };
  EXPECT_GT(dot(0, 1), 0.6f);
  EXPECT_LT(dot(0, 2), 0.3f);

  // Three batches of 1024, 1024 and 452, in input order; an unknown-only text embeds to nothing.
  std::vector<std::string> many;
  for (int i = 0; i < 2500; ++i) many.push_back(i % 2 ? "kettle" : "zzzz qqqq");
  auto all = model->embed_texts(many);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2500u);
  // Even positions hold the unknown text and odd ones kettle. An unknown text gives a vector with
  // no values, not one of 256 zeros, and it must still keep its place or every later result would
  // shift.
  EXPECT_TRUE((*all)[2498].empty());
  // Compared exactly, without a tolerance: the same text must give the same vector whether
  // embedded in a small call or in the last batch of a large one.
  EXPECT_EQ((*all)[2499], (*v)[2]);
}

TEST(EmbedTexts, OnlyTheFirstCharactersReachTheTokenizer) {
  const auto model = fixture_model();
  const std::size_t limit = QUERY_MAX_TOKENS * model->stats().median_token_bytes;
  // The spaces and the six letters of kettle fill limit - 1 characters and the space after it
  // takes the last one, so the cut falls right before coffee. The spaces produce no ids, which
  // shows that characters are limited here and not only tokens.
  std::string text(limit - 7, ' ');
  text += "kettle coffee";  // "kettle" ends inside the limit, "coffee" beyond it
  auto ids = model->encode_batch_parallel(std::vector<std::string>{text}, QUERY_MAX_TOKENS);
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->front(), std::vector<std::uint32_t>{*model->tokenizer().token_id("kettle")});
}

TEST(LoadEmbeddingModel, IsCachedByDirectoryAndRebuiltWhenAFileChanges) {
  testing::TempDir data;
  // Asks only whether the model is already loaded. It stays false after the files are copied and
  // turns true after the first successful load.
  EXPECT_FALSE(model_available(data.path(), std::nullopt));
  auto missing = load_static_model(data.path(), std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().status.find("the semantic model is not installed"), std::string::npos);

  testing::copy_fixture_model(data / "model");
  EXPECT_FALSE(model_available(data.path(), std::nullopt));  // installed, but not loaded yet
  auto first = load_static_model(data.path(), std::nullopt);
  ASSERT_TRUE(first) << first.error().status;
  EXPECT_TRUE(model_available(data.path(), std::nullopt));
  auto second = load_static_model(data.path(), std::nullopt);
  EXPECT_EQ(first->get(), second->get());

  // An identical copy with a new modification time is verified and built again.
  fs::last_write_time(data / "model" / "config.json",
                      fs::last_write_time(data / "model" / "config.json") + std::chrono::seconds(5));
  // The bytes are the same as before, so the changed modification time alone makes the cached
  // model out of date.
  auto third = load_static_model(data.path(), std::nullopt);
  ASSERT_TRUE(third);
  // The first handle is still held, so its address cannot have been reused and differing pointers
  // really mean two models.
  EXPECT_NE(first->get(), third->get());

  // Concurrent loads share one model.
  std::vector<ModelHandle> seen(4);
  std::vector<std::thread> threads;
  // The vector has its four slots before the threads start, so the references stay valid, and each
  // thread writes only its own slot.
  for (auto& slot : seen) threads.emplace_back([&] { slot = *load_static_model(data.path(), std::nullopt); });
  for (auto& t : threads) t.join();
  for (const auto& m : seen) EXPECT_EQ(m.get(), third->get());

  // A file that no longer verifies makes the directory a mismatch.
  testing::write_binary_file(data / "model" / "config.json", "{}");
  auto broken = load_static_model(data.path(), std::nullopt);
  // The model loaded earlier is not handed out as a substitute once its files have stopped
  // verifying.
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().status.find("config.json does not match the file this build accepts"), std::string::npos);
}

}  // namespace model_test
}  // namespace velto::semantic
