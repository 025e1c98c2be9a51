/*
 * Turns the model's three verified files into a tokenizer and a table of int8 rows, and turns text
 * into vectors with them. load_static_model goes through the candidate directories, answers from
 * the process cache when the stamps match, and otherwise verifies the files and hands their bytes
 * to build_model. Embedding runs from encode_one through pool to normalize_vectors, with
 * build_windows in between for a memory's title and content. The cache is shared and guarded by
 * one mutex; a built model is const, so threads use it without a lock. Failures travel as messages
 * in std::expected.
 */
#include "semantic/model.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "semantic/status.hpp"
#include "util/gzip.hpp"
#include "util/json_reader.hpp"

namespace velto::semantic {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// A tokenizer.json far larger than this is no vocabulary a 16 MiB table can serve; the bound
// keeps a small compressed file from expanding into all of memory.
constexpr std::size_t kMaxTokenizerJsonBytes = std::size_t{256} << 20;

// Also the answer when an id lies beyond the embedding table, not just when tokenising throws.
constexpr std::string_view kTokenizerFailedOnText = "the tokenizer failed on this text";

// What the cache compares to decide whether a file changed. Length 0 with no time stands for a
// file that is absent or could not be examined, and two such stamps compare equal.
struct FileStamp {
  std::uint64_t length = 0;
  std::optional<fs::file_time_type> modified;
  bool operator==(const FileStamp&) const = default;
};

// Uses the error_code overloads, so a file that disappears between the calls gives a partial or
// empty stamp instead of an exception. A length can be kept without a time when only the last call
// fails.
FileStamp stamp_of(const fs::path& file) {
  FileStamp s;
  std::error_code ec;
  const auto status = fs::status(file, ec);
  if (ec || !fs::exists(status)) return s;
  const auto size = fs::file_size(file, ec);
  if (ec) return s;
  s.length = size;
  const auto time = fs::last_write_time(file, ec);
  if (!ec) s.modified = time;
  return s;
}

using Stamps = std::array<FileStamp, kModelFileCount>;

// The order follows kModelFileNames, so two results can be compared whole: one differing file
// makes the arrays unequal.
Stamps stamps_of(const fs::path& dir) {
  Stamps out;
  for (std::size_t i = 0; i < kModelFileCount; ++i) out[i] = stamp_of(dir / std::string(kModelFileNames[i]));
  return out;
}

// One entry per directory: load_static_model overwrites an existing entry instead of adding a
// second. The shared_ptr lets callers that still hold the replaced model go on using it.
struct CachedModel {
  fs::path directory;
  Stamps stamps;
  std::shared_ptr<const StaticEmbeddingModel> model;
};

// Held for a whole load, so concurrent first loads build the model once.
std::mutex& cache_mutex() {
  static std::mutex m;
  return m;
}
// Touch the returned vector only while holding cache_mutex(), as load_static_model and
// model_available do.
std::vector<CachedModel>& model_cache() {
  static std::vector<CachedModel> cache;
  return cache;
}

// Needs at least 8 bytes; parse_safetensors checks that first. Starting at the last byte makes the
// result independent of the host's byte order: 02 01 followed by six zero bytes gives 0x0102, or
// 258. The unsigned cast stops bytes of 0x80 and above from being sign-extended over the higher
// bits.
std::uint64_t read_u64_le(std::string_view bytes) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
  return v;
}

// `data` points into the file's bytes and owns nothing, so it must not outlive the ModelContents
// it came from.
struct TensorView {
  std::string dtype;
  std::vector<std::uint64_t> shape;
  std::string_view data;
};

// `data` begins right after the header, and the header's data_offsets count from there, not from
// the start of the file.
struct Weights {
  Json header;
  std::string_view data;
};

// Splits the file into an 8-byte length, a JSON header of that length and the tensor data. Every
// tensor entry is checked here, including those nobody asks for, so that tensor() can read its
// fields without checking again.
std::expected<Weights, std::string> parse_safetensors(std::string_view file) {
  if (file.size() < 8) return std::unexpected(std::string("the file is shorter than its 8-byte header length"));
  const std::uint64_t n = read_u64_le(file);
  // Comparing against size - 8 cannot wrap, because shorter files were refused above; computing 8
  // + n first could overflow for a huge n.
  if (n > file.size() - 8)
    return std::unexpected("the header length " + std::to_string(n) + " runs past the end of the file");
  auto header = util::parse_json(file.substr(8, n));
  if (!header) return std::unexpected(header.error().message());
  if (!header->is_object()) return std::unexpected(std::string("the header is not a JSON object"));
  const std::string_view data = file.substr(8 + n);
  for (auto it = header->begin(); it != header->end(); ++it) {
    // The safetensors format reserves this key for free-form text, so it has no offsets or shape
    // to check.
    if (it.key() == "__metadata__") continue;
    const Json& t = it.value();
    auto offsets = t.is_object() ? t.find("data_offsets") : t.end();
    if (!t.is_object() || offsets == t.end() || !offsets->is_array() || offsets->size() != 2 ||
        !(*offsets)[0].is_number_unsigned() || !(*offsets)[1].is_number_unsigned())
      return std::unexpected("tensor " + it.key() + " has no data_offsets pair");
    const auto begin = (*offsets)[0].get<std::uint64_t>();
    const auto end = (*offsets)[1].get<std::uint64_t>();
    // begin > end is refused so that end - begin in tensor() cannot wrap around. Equal offsets are
    // accepted and mean a tensor with no bytes.
    if (begin > end || end > data.size())
      return std::unexpected("the data of tensor " + it.key() + " lies outside the file");
    auto dtype = t.find("dtype");
    auto shape = t.find("shape");
    if (dtype == t.end() || !dtype->is_string() || shape == t.end() || !shape->is_array())
      return std::unexpected("tensor " + it.key() + " has no dtype or shape");
    for (const Json& d : *shape)
      if (!d.is_number_unsigned())
        return std::unexpected("the shape of tensor " + it.key() + " is not a list of sizes");
  }
  return Weights{std::move(*header), data};
}

// Relies on parse_safetensors having checked the entry: operator[] on a const JSON object must not
// be given a missing key. The metadata key is refused by name because that check skipped it.
std::expected<TensorView, std::string> tensor(const Weights& w, const std::string& name) {
  auto it = w.header.find(name);
  if (it == w.header.end() || name == "__metadata__") return std::unexpected("no tensor is named " + name);
  TensorView v;
  v.dtype = (*it)["dtype"].get<std::string>();
  for (const Json& d : (*it)["shape"]) v.shape.push_back(d.get<std::uint64_t>());
  const auto begin = (*it)["data_offsets"][0].get<std::uint64_t>();
  const auto end = (*it)["data_offsets"][1].get<std::uint64_t>();
  v.data = w.data.substr(begin, end - begin);
  return v;
}

// Counts UTF-8 characters by their first bytes, since continuation bytes have the form 10xxxxxx.
// It cuts just before the first byte of character limit + 1, so a character is never split: with
// limit 2, the 4 bytes of "aéb" give the 3 bytes of "aé".
std::string keep_characters(std::string_view text, std::size_t limit) {
  if (limit == 0) return {};
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (seen == limit) return std::string(text.substr(0, i));
      ++seen;
    }
  }
  return std::string(text);
}

// An overflowing product becomes the largest size_t, which keep_characters treats as no limit in
// practice; a wrapped product could cut the text to almost nothing.
std::size_t saturating_mul(std::size_t a, std::size_t b) {
  if (a != 0 && b > std::numeric_limits<std::size_t>::max() / a) return std::numeric_limits<std::size_t>::max();
  return a * b;
}

}  // namespace

// hardware_concurrency may return 0 when the count is unknown; that is taken as one core.
std::size_t embedding_threads() {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return std::min<std::size_t>(cores, 4);
}

// The work function must not let an exception out: on a pool thread that ends the process, and on
// the calling thread it would destroy threads that are not yet joined. It may run on several
// threads at once, so slices should write to separate places. With count 0 it is still called
// once, as work(0, 0).
void run_parallel(std::size_t count, std::size_t threads, const std::function<void(std::size_t, std::size_t)>& work) {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  threads = std::clamp<std::size_t>(threads, 1, cores);
  // Small batches are not worth a thread start.
  threads = std::min(threads, std::max<std::size_t>(1, count / 8));
  if (threads <= 1) {
    work(0, count);
    return;
  }
  std::vector<std::thread> pool;
  pool.reserve(threads - 1);
  // Rounded up so the slices cover everything, with the last one shorter. 33 items on 4 threads
  // give 9 per slice: 0-9, 9-18, 18-27 and 27-33, the first of them run by the caller.
  const std::size_t per = (count + threads - 1) / threads;
  for (std::size_t t = 1; t < threads; ++t) {
    const std::size_t begin = std::min(count, t * per);
    const std::size_t end = std::min(count, begin + per);
    // The bounds are captured by value because they change with each turn of the loop; `work` can
    // be a reference because the threads are joined before this function returns.
    pool.emplace_back([&work, begin, end] { work(begin, end); });
  }
  work(0, std::min(count, per));
  for (auto& th : pool) th.join();
}

// Repeats the title in each window so that every slice of content keeps its context. A 50-id title
// is cut to 48, leaving room for 80 content ids; 200 content ids then make windows holding 80, 80
// and 40 of them.
std::vector<TokenIds> build_windows(std::span<const std::uint32_t> title, std::span<const std::uint32_t> content) {
  const std::size_t keep = std::min(title.size(), TITLE_MAX_TOKENS);
  const auto prefix = title.first(keep);
  std::vector<TokenIds> windows;
  // With an empty title too, this gives one empty window, which pool turns into zeros and
  // normalize_vectors then empties.
  if (content.empty()) {
    windows.emplace_back(prefix.begin(), prefix.end());
    return windows;
  }
  // At least 80, since keep is at most 48, so the division below never has a zero divisor.
  const std::size_t room = WINDOW_TOKENS - keep;
  // The window limit can drop content: 4096 ids at 80 per window would need 52 windows, and only
  // the first 32 are kept, covering 2560 ids.
  const std::size_t count = std::min((content.size() + room - 1) / room, MAX_WINDOWS);
  windows.reserve(count);
  for (std::size_t k = 0; k < count; ++k) {
    TokenIds w(prefix.begin(), prefix.end());
    const std::size_t begin = k * room;
    const std::size_t end = std::min(begin + room, content.size());
    w.insert(w.end(), content.begin() + static_cast<std::ptrdiff_t>(begin),
             content.begin() + static_cast<std::ptrdiff_t>(end));
    windows.push_back(std::move(w));
  }
  return windows;
}

// A bad vector is emptied in place, not removed, so positions still match the texts or windows
// they came from.
void normalize_vectors(std::vector<std::vector<float>>& vectors) {
  for (auto& v : vectors) {
    float sum = 0.0f;
    for (float x : v) sum += x * x;
    const float norm = std::sqrt(sum);
    // A single NaN or infinite value makes the norm non-finite, so checking the norm covers all
    // the values.
    if (v.size() == kVectorDimensions && std::isfinite(norm) && norm >= 1e-6f) {
      for (float& x : v) x /= norm;
    } else {
      v.clear();
    }
  }
}

// The median is the upper one for an even count: lengths 1, 2, 5 and 9 give 5. An empty vocabulary
// keeps the default of 1.
std::expected<VocabularyStats, std::string> vocabulary_stats(const Tokenizer& tokenizer) {
  VocabularyStats stats;
  std::vector<std::size_t> lengths;
  for (std::string_view t : tokenizer.vocabulary()) lengths.push_back(t.size());
  if (!lengths.empty()) {
    std::sort(lengths.begin(), lengths.end());
    stats.median_token_bytes = lengths[lengths.size() / 2];
  }
  if (auto unk = tokenizer.unk_token()) {
    stats.unk_id = tokenizer.token_id(*unk);
    // Without its id, encode_one could not remove unknown tokens, so the model is refused instead.
    if (!stats.unk_id) return std::unexpected("the unknown token " + *unk + " is not in the vocabulary");
  }
  return stats;
}

// The embeddings must hold whole rows of kVectorDimensions values, as build_model ensures; rows()
// and pool derive row positions from that.
StaticEmbeddingModel::StaticEmbeddingModel(Tokenizer tokenizer, std::vector<std::int8_t> embeddings,
                                           VocabularyStats stats, bool normalize)
    : tokenizer_(std::move(tokenizer)), embeddings_(std::move(embeddings)), stats_(stats), normalize_(normalize) {}

// Shortening first bounds the tokenizer's work on long text: 48 tokens at a median of 6 keep 288
// characters. The token cut below then sets the exact limit.
std::expected<TokenIds, EmbedError> StaticEmbeddingModel::encode_one(std::string_view text,
                                                                     std::size_t max_tokens) const {
  const std::string shortened = keep_characters(text, saturating_mul(max_tokens, stats_.median_token_bytes));
  auto ids = tokenizer_.encode(shortened);
  if (!ids) return std::unexpected(EmbedError{"the tokenizer failed: " + ids.error()});
  // Done before the cut, so unknown tokens do not use up places that known ones could fill.
  if (stats_.unk_id) std::erase(*ids, *stats_.unk_id);
  // The test matters: resize on a shorter list would pad it with id 0, which is a real row.
  if (ids->size() > max_tokens) ids->resize(max_tokens);
  return std::move(*ids);
}

// Each text has its own result slot, so the threads need no lock. The error returned is that of
// the earliest failing text, whichever thread finished first.
std::expected<std::vector<TokenIds>, EmbedError> StaticEmbeddingModel::encode_batch_parallel(
    std::span<const std::string> texts, std::size_t max_tokens) const {
  std::vector<std::expected<TokenIds, EmbedError>> results(texts.size(), TokenIds{});
  run_parallel(texts.size(), embedding_threads(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      try {
        results[i] = encode_one(texts[i], max_tokens);
      } catch (...) {
        results[i] = std::unexpected(EmbedError{std::string(kTokenizerFailedOnText)});
      }
    }
  });
  std::vector<TokenIds> out;
  out.reserve(texts.size());
  for (auto& r : results) {
    if (!r) return std::unexpected(std::move(r.error()));
    out.push_back(std::move(*r));
  }
  return out;
}

std::expected<std::vector<float>, EmbedError> StaticEmbeddingModel::pool(std::span<const std::uint32_t> ids) const {
  std::vector<float> v(kVectorDimensions, 0.0f);
  const std::size_t row_count = rows();
  for (std::uint32_t id : ids) {
    // The tokenizer and the table come from different files, so an id may have no row; reading it
    // would run past the table.
    if (id >= row_count) return std::unexpected(EmbedError{std::string(kTokenizerFailedOnText)});
    const std::int8_t* row = embeddings_.data() + static_cast<std::size_t>(id) * kVectorDimensions;
    for (std::size_t k = 0; k < kVectorDimensions; ++k) v[k] += static_cast<float>(row[k]);
  }
  // Dividing by 1 keeps an empty list at all zeros instead of NaN.
  const float count = ids.empty() ? 1.0f : static_cast<float>(ids.size());
  for (float& x : v) x /= count;
  if (normalize_) {
    float sum = 0.0f;
    for (float x : v) sum += x * x;
    // The floor avoids 0/0 for an all-zero vector, which stays zero and is emptied later by
    // normalize_vectors.
    const float norm = std::max(std::sqrt(sum), 1e-12f);
    for (float& x : v) x /= norm;
  }
  return v;
}

// Result i belongs to texts[i]. One failing text fails the whole call, while a text with no usable
// vector only gets an empty one. Working in batches limits how many id lists are held at once.
std::expected<std::vector<std::vector<float>>, EmbedError> StaticEmbeddingModel::embed_texts(
    std::span<const std::string> texts) const {
  std::vector<std::vector<float>> out;
  out.reserve(texts.size());
  for (std::size_t start = 0; start < texts.size(); start += EMBED_BATCH_SIZE) {
    auto batch =
        encode_batch_parallel(texts.subspan(start, std::min(EMBED_BATCH_SIZE, texts.size() - start)), QUERY_MAX_TOKENS);
    if (!batch) return std::unexpected(std::move(batch.error()));
    for (const auto& ids : *batch) {
      auto v = pool(ids);
      if (!v) return std::unexpected(std::move(v.error()));
      out.push_back(std::move(*v));
    }
  }
  normalize_vectors(out);
  return out;
}

// Title and content are tokenised separately, each with its own limit, so a long title cannot take
// tokens from the content. Result k is the vector of window k.
std::expected<std::vector<std::vector<float>>, EmbedError> StaticEmbeddingModel::embed_observation_windows(
    std::string_view title, std::string_view content) const {
  try {
    auto title_ids = encode_one(title, TITLE_MAX_TOKENS);
    if (!title_ids) return std::unexpected(std::move(title_ids.error()));
    auto content_ids = encode_one(content, CONTENT_MAX_TOKENS);
    if (!content_ids) return std::unexpected(std::move(content_ids.error()));
    std::vector<std::vector<float>> out;
    for (const auto& window : build_windows(*title_ids, *content_ids)) {
      auto v = pool(window);
      if (!v) return std::unexpected(std::move(v.error()));
      out.push_back(std::move(*v));
    }
    normalize_vectors(out);
    return out;
  } catch (...) {
    return std::unexpected(EmbedError{std::string(kTokenizerFailedOnText)});
  }
}

std::expected<std::shared_ptr<const StaticEmbeddingModel>, std::string> build_model(const ModelContents& contents) {
  auto json = util::gunzip(contents[kTokenizerFile], kMaxTokenizerJsonBytes);
  if (!json) return std::unexpected("tokenizer.json.gz did not decompress: " + json.error());
  auto tokenizer = Tokenizer::from_json(*json);
  if (!tokenizer) return std::unexpected("the tokenizer did not load: " + tokenizer.error());
  auto config = util::parse_json(contents[kConfigFile]);
  if (!config) return std::unexpected("config.json did not parse: " + config.error().message());
  // Stays true unless config.json is an object whose "normalize" is a boolean.
  bool normalize = true;
  if (config->is_object()) {
    auto it = config->find("normalize");
    if (it != config->end() && it->is_boolean()) normalize = it->get<bool>();
  }
  auto weights = parse_safetensors(contents[kWeightsFile]);
  if (!weights) return std::unexpected("the weights did not parse: " + weights.error());
  auto table = tensor(*weights, "embeddings");
  if (!table) return std::unexpected("the embeddings tensor is not there: " + table.error());
  if (table->shape.size() != 2) return std::unexpected(std::string("the embedding table is not two-dimensional"));
  if (table->dtype != "I8") return std::unexpected("the embedding table is " + table->dtype + ", not int8");
  if (table->shape[1] != kVectorDimensions)
    return std::unexpected("the embedding table is " + std::to_string(table->shape[1]) + " values wide, not 256");
  const std::uint64_t rows = table->shape[0];
  // The division rules out overflow before the multiplication, so a huge row count cannot wrap
  // round to match the data size. Each value is one byte, so 1000 rows need exactly 256000 bytes.
  if (rows > std::numeric_limits<std::uint64_t>::max() / kVectorDimensions ||
      table->data.size() != rows * kVectorDimensions)
    return std::unexpected("the embedding table is " + std::to_string(table->data.size()) + " values, not " +
                           std::to_string(rows) + " rows of 256");
  // Copied because the view points into `contents`, which the caller may release after this
  // returns.
  std::vector<std::int8_t> embeddings(table->data.size());
  std::memcpy(embeddings.data(), table->data.data(), table->data.size());
  // Must run before the tokenizer is moved into the model below.
  auto stats = vocabulary_stats(*tokenizer);
  if (!stats) return std::unexpected(stats.error());
  return std::make_shared<const StaticEmbeddingModel>(std::move(*tokenizer), std::move(embeddings), *stats, normalize);
}

std::expected<ModelHandle, ModelUnavailable> load_static_model(const fs::path& data_dir,
                                                               const std::optional<fs::path>& model_dir) {
  // A build that pins no model has none to load, and no file needs reading to say so.
  if (!build_pins_model())
    return std::unexpected(
        ModelUnavailable{semantic_model_status_text(ModelStatus{ModelStatus::Kind::NotPinned, {}, {}, {}})});
  const auto candidates = current_model_directory_candidates(data_dir, model_dir);
  std::lock_guard lock(cache_mutex());
  auto& cache = model_cache();
  // Keeps the first bad directory's problems, reported only if no later candidate works.
  std::optional<ModelStatus> mismatch;
  for (const fs::path& dir : candidates) {
    // Taken before the files are read: if one is replaced during the check, the cached stamp is
    // the old one and the next load verifies again.
    const Stamps stamps = stamps_of(dir);
    auto cached = std::find_if(cache.begin(), cache.end(),
                               [&](const CachedModel& c) { return same_directory_path(c.directory, dir); });
    if (cached != cache.end() && cached->stamps == stamps) return cached->model;
    ModelFileCheck check = verify_model_files(dir);
    if (check.kind == ModelFileCheck::Kind::Absent) continue;
    if (check.kind == ModelFileCheck::Kind::Problems) {
      if (!mismatch) mismatch = ModelStatus{ModelStatus::Kind::Mismatch, dir, std::move(check.problems), {}};
      continue;
    }
    auto built = build_model(check.contents);
    if (!built) {
      if (!mismatch) mismatch = ModelStatus{ModelStatus::Kind::Mismatch, dir, {std::move(built.error())}, {}};
      continue;
    }
    // The iterator is still valid, as nothing changes the cache between the lookup and this point.
    if (cached != cache.end()) {
      cached->stamps = stamps;
      cached->model = *built;
    } else {
      cache.push_back(CachedModel{dir, stamps, *built});
    }
    return ModelHandle(*built);
  }
  ModelStatus status = mismatch ? std::move(*mismatch) : ModelStatus{ModelStatus::Kind::Missing, {}, {}, candidates};
  return std::unexpected(ModelUnavailable{semantic_model_status_text(status)});
}

// Stamps are not compared, so true does not promise that the files are unchanged;
// load_static_model settles that. The call waits while another thread is loading, because both
// take the same mutex.
bool model_available(const fs::path& data_dir, const std::optional<fs::path>& model_dir) {
  if (model_loader_replaced()) return true;
  const auto candidates = current_model_directory_candidates(data_dir, model_dir);
  std::lock_guard lock(cache_mutex());
  for (const CachedModel& c : model_cache())
    for (const fs::path& dir : candidates)
      if (same_directory_path(c.directory, dir)) return true;
  return false;
}

}  // namespace velto::semantic
