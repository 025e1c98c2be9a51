#pragma once
// The static embedding model: built from the three verified files, cached once per process
// by directory and file stamps, and shared read-only between threads. A text's vector is the
// mean of its tokens' int8 rows, made unit length; a memory gets one vector per window.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "semantic/files.hpp"
#include "semantic/tokenizer.hpp"
#include "semantic/vectors.hpp"

namespace velto::semantic {

inline constexpr std::size_t QUERY_MAX_TOKENS = 128;
inline constexpr std::size_t EMBED_BATCH_SIZE = 1024;
inline constexpr std::size_t TITLE_MAX_TOKENS = 48;
inline constexpr std::size_t CONTENT_MAX_TOKENS = 4096;
inline constexpr std::size_t WINDOW_TOKENS = 128;
inline constexpr std::size_t MAX_WINDOWS = 32;

using TokenIds = std::vector<std::uint32_t>;

// The windows of a memory: the title prefix (at most 48 ids) followed by consecutive content
// slices, at most 32 windows; no content gives one window of the title alone.
std::vector<TokenIds> build_windows(std::span<const std::uint32_t> title, std::span<const std::uint32_t> content);

// How many threads a batch is embedded on: a few, never more than the cores.
std::size_t embedding_threads();
// Calls work(begin, end) over [0, count) split into contiguous slices on at most `threads`
// threads (never more than the cores; the caller's thread is one of them), and joins them.
void run_parallel(std::size_t count, std::size_t threads, const std::function<void(std::size_t, std::size_t)>& work);

// Every vector made unit length, or emptied when it is not 256 finite values of norm >= 1e-6.
void normalize_vectors(std::vector<std::vector<float>>& vectors);

struct VocabularyStats {
  std::size_t median_token_bytes = 1;
  std::optional<std::uint32_t> unk_id;
};
std::expected<VocabularyStats, std::string> vocabulary_stats(const Tokenizer& tokenizer);

class StaticEmbeddingModel final : public EmbeddingModel {
 public:
  StaticEmbeddingModel(Tokenizer tokenizer, std::vector<std::int8_t> embeddings, VocabularyStats stats, bool normalize);

  std::expected<std::vector<std::vector<float>>, EmbedError> embed_texts(
      std::span<const std::string> texts) const override;
  std::expected<std::vector<std::vector<float>>, EmbedError> embed_observation_windows(
      std::string_view title, std::string_view content) const override;

  // One id list per text, each shortened to max_tokens × median_token_bytes characters before
  // tokenising, unknown ids removed and cut to max_tokens; a batch uses a few threads.
  std::expected<std::vector<TokenIds>, EmbedError> encode_batch_parallel(std::span<const std::string> texts,
                                                                         std::size_t max_tokens) const;

  std::size_t rows() const { return embeddings_.size() / kVectorDimensions; }
  bool normalizes() const { return normalize_; }
  const VocabularyStats& stats() const { return stats_; }
  const Tokenizer& tokenizer() const { return tokenizer_; }

 private:
  std::expected<TokenIds, EmbedError> encode_one(std::string_view text, std::size_t max_tokens) const;
  std::expected<std::vector<float>, EmbedError> pool(std::span<const std::uint32_t> ids) const;

  Tokenizer tokenizer_;
  std::vector<std::int8_t> embeddings_;
  VocabularyStats stats_;
  bool normalize_;
};

// Builds the model from the three files' bytes (no digest is checked here); the error is the
// message of the first step that failed.
std::expected<std::shared_ptr<const StaticEmbeddingModel>, std::string> build_model(const ModelContents& contents);

// The first candidate directory whose files verify and build, from the process cache when its
// three files' stamps are unchanged.
std::expected<ModelHandle, ModelUnavailable> load_static_model(const std::filesystem::path& data_dir,
                                                               const std::optional<std::filesystem::path>& model_dir);

// True when this process already loaded a model from one of the candidate directories (or a
// replacement loader is installed). Reads no file.
bool model_available(const std::filesystem::path& data_dir, const std::optional<std::filesystem::path>& model_dir);

}  // namespace velto::semantic
