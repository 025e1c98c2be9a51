/*
 * Builds a small embedding model entirely in memory from fixed word lists and a seeded generator.
 * The vocabulary is laid out first, and a word's position in it is its token id, its row in the
 * table and its id in the tokenizer JSON. The table is then filled and wrapped as safetensors, and
 * the tokenizer JSON is compressed. expected_vector works out a text's vector straight from the
 * table, without the tokenizer, so that it can serve as a reference for code that loads the files.
 */
#include "fixture_model.hpp"

#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace velto::tools {
namespace {

constexpr std::size_t kWidth = 256;

// Words of one topic share a direction, so a text about storage lies near another text about
// storage even when the two share no word.
const std::vector<std::vector<std::string>> kClusters = {
    {"database", "sqlite", "storage", "table", "index", "query", "schema", "datos"},
    {"deploy", "release", "ship", "rollout", "version", "despliegue", "publish"},
    {"kettle", "teapot", "coffee", "tea", "cup", "kitchen"},
    {"login", "password", "token", "auth", "session", "anmeldung"},
};

// A repeated word, such as run, gets only one id, since make_fixture_model drops the second.
const std::vector<std::string> kPlainWords = {
    "the",  "a",    "of",  "and",  "to",    "is",   "in",   "we",   "use",  "for",  "with", "on", "our", "it",
    "this", "that", "run", "test", "fix",   "bug",  "note", "why",  "how",  "uber", "cafe", "el", "la",  "de",
    "und",  "die",  "der", "run",  "build", "make", "file", "path", "slow", "fast", "new",  "old"};

// Endings that continue a word: builds is not in the vocabulary, so it splits into build and ##s.
// The prefix must match the one given in tokenizer_json.
const std::vector<std::string> kPieces = {"##s", "##ing", "##ed", "##er", "##ly", "##es"};

const std::vector<std::string> kSpecial = {"[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"};

// A fixed pseudo-random sequence (64-bit LCG), so the table is the same on every machine.
struct Lcg {
  std::uint64_t state;
  std::uint32_t next() {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    // The high bits are kept because the low bits of such a generator repeat with short periods.
    return static_cast<std::uint32_t>(state >> 33);
  }
  // In [-1, 1].
  double unit() { return static_cast<double>(next() % 20001) / 10000.0 - 1.0; }
};

signed char clamp8(double v) {
  const long r = std::lround(v);
  // Stopping at -127 rather than -128 keeps the range symmetric around zero.
  return static_cast<signed char>(std::max(-127L, std::min(127L, r)));
}

// Lays out an eight-byte header length, the JSON header, then the raw table row by row. The data
// offsets count from the end of the header, so they start at 0.
std::string safetensors_file(const std::vector<signed char>& table, std::size_t rows) {
  nlohmann::ordered_json header;
  header["__metadata__"] = {{"format", "pt"}};
  header["embeddings"] = {{"dtype", "I8"}, {"shape", {rows, kWidth}}, {"data_offsets", {0, table.size()}}};
  // Padding with spaces keeps the JSON valid and makes the table start at a multiple of eight
  // bytes; the padding is part of the stored length.
  std::string text = header.dump();
  while (text.size() % 8 != 0) text += ' ';
  std::string out(8, '\0');
  std::uint64_t n = text.size();
  // Written byte by byte, lowest first, so the length is little-endian on any host.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  out += text;
  out.append(reinterpret_cast<const char*>(table.data()), table.size());
  return out;
}

std::string tokenizer_json(const std::vector<std::string>& vocabulary) {
  nlohmann::ordered_json t;
  t["version"] = "1.0";
  t["truncation"] = nullptr;
  t["padding"] = nullptr;
  auto added = nlohmann::ordered_json::array();
  // The index serves as the id only because the vocabulary starts with kSpecial in this same
  // order.
  for (std::size_t i = 0; i < kSpecial.size(); ++i) {
    added.push_back({{"id", i},
                     {"content", kSpecial[i]},
                     {"single_word", false},
                     {"lstrip", false},
                     {"rstrip", false},
                     {"normalized", false},
                     {"special", true}});
  }
  t["added_tokens"] = added;
  // With strip_accents null, the BERT normalizer strips accents whenever it lowercases, so "Café"
  // reaches the plain entry cafe.
  t["normalizer"] = {{"type", "BertNormalizer"},
                     {"clean_text", true},
                     {"handle_chinese_chars", true},
                     {"strip_accents", nullptr},
                     {"lowercase", true}};
  t["pre_tokenizer"] = {{"type", "BertPreTokenizer"}};
  t["post_processor"] = nullptr;
  t["decoder"] = {{"type", "WordPiece"}, {"prefix", "##"}, {"cleanup", true}};
  // The ordered form keeps keys as inserted, so the vocabulary is written in id order.
  nlohmann::ordered_json vocab = nlohmann::ordered_json::object();
  for (std::size_t i = 0; i < vocabulary.size(); ++i) vocab[vocabulary[i]] = i;
  t["model"] = {{"type", "WordPiece"},
                {"unk_token", "[UNK]"},
                {"continuing_subword_prefix", "##"},
                {"max_input_chars_per_word", 100},
                {"vocab", vocab}};
  return t.dump();
}

}  // namespace

std::string deterministic_gzip(const std::string& bytes) {
  z_stream z;
  std::memset(&z, 0, sizeof z);
  // Adding 16 to the window bits asks zlib for a gzip wrapper instead of its own.
  if (deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  gz_header header;
  std::memset(&header, 0, sizeof header);
  header.time = 0;
  header.os = 3;
  // Must come after deflateInit2 and before the first deflate. zlib keeps the pointer, so header
  // has to live until the header bytes are written.
  deflateSetHeader(&z, &header);
  // Room for the worst case lets a single deflate call with Z_FINISH complete the stream.
  std::string out(deflateBound(&z, bytes.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  const std::size_t written = out.size() - z.avail_out;
  // Runs before the result is checked, so zlib's state is freed on the throwing path too.
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate did not finish");
  out.resize(written);
  return out;
}

// Extra words come last and the random draws follow row order, so the fixed words keep the same
// ids and rows whatever extra_words is.
FixtureModel make_fixture_model(std::size_t extra_words) {
  FixtureModel m;
  m.vocabulary = kSpecial;
  std::map<std::string, bool> seen;
  auto add = [&](const std::string& w) {
    if (seen.emplace(w, true).second) m.vocabulary.push_back(w);
  };
  for (const auto& cluster : kClusters)
    for (const auto& w : cluster) add(w);
  for (const auto& w : kPlainWords) add(w);
  for (const auto& w : kPieces) add(w);
  for (std::size_t i = 0; i < extra_words; ++i) {
    // Letters only, so the BERT pre-tokenizer keeps each one whole.
    std::string w;
    // Writes n in base 26, lowest digit first, so each word is distinct: i = 0 gives wbx and i =
    // 25 gives wabx. Starting from 1 means there is always at least one digit.
    std::size_t n = i + 1;
    while (n > 0) {
      w += static_cast<char>('a' + n % 26);
      n /= 26;
    }
    add("w" + w + "x");
  }

  Lcg rng{0x5eed1234abcdull};
  std::vector<std::vector<double>> directions(kClusters.size(), std::vector<double>(kWidth));
  // Drawn before any row; changing the order or number of draws changes the whole table.
  for (auto& d : directions)
    for (auto& x : d) x = rng.unit();
  std::map<std::string, std::size_t> cluster_of;
  for (std::size_t c = 0; c < kClusters.size(); ++c)
    for (const auto& w : kClusters[c]) cluster_of.emplace(w, c);

  m.table.resize(m.vocabulary.size() * kWidth);
  for (std::size_t r = 0; r < m.vocabulary.size(); ++r) {
    auto it = cluster_of.find(m.vocabulary[r]);
    for (std::size_t k = 0; k < kWidth; ++k) {
      const double noise = rng.unit();
      // A topic word is mostly its shared direction: 0.5 with noise -0.2 gives 45 - 6 = 39. Two
      // words of one topic have a cosine near 0.9, from 8100 / (8100 + 900). The largest size,
      // 120, stays inside the clamp.
      const double v = it != cluster_of.end() ? 90.0 * directions[it->second][k] + 30.0 * noise : 90.0 * noise;
      m.table[r * kWidth + k] = clamp8(v);
    }
  }
  m.config_json = R"({"normalize": true})";
  m.safetensors = safetensors_file(m.table, m.vocabulary.size());
  m.tokenizer_json_gz = deterministic_gzip(tokenizer_json(m.vocabulary));
  return m;
}

std::vector<float> expected_vector(const FixtureModel& model, const std::string& text) {
  std::map<std::string, std::size_t> id;
  for (std::size_t i = 0; i < model.vocabulary.size(); ++i) id.emplace(model.vocabulary[i], i);
  std::vector<double> sum(kWidth, 0.0);
  std::size_t count = 0;
  std::size_t start = 0;
  // The last word sets start to one past the size, which ends the loop. Empty words between
  // doubled spaces are skipped and not counted.
  while (start <= text.size()) {
    std::size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(start, end - start);
    if (!word.empty()) {
      // Throws std::out_of_range for a word not in the vocabulary; nothing is lowercased or split
      // into pieces here.
      const std::size_t row = id.at(word);
      for (std::size_t k = 0; k < kWidth; ++k) sum[k] += model.table[row * kWidth + k];
      ++count;
    }
    start = end + 1;
  }
  double norm = 0;
  for (auto& x : sum) {
    // The divisor of 1 avoids 0 / 0 when no word was found.
    x /= static_cast<double>(count == 0 ? 1 : count);
    norm += x * x;
  }
  norm = std::sqrt(norm);
  std::vector<float> out(kWidth);
  for (std::size_t k = 0; k < kWidth; ++k) out[k] = static_cast<float>(sum[k] / norm);
  return out;
}

}  // namespace velto::tools
