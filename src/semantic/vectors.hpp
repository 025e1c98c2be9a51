#pragma once
// What the search and the vector writer need of semantic search: the identity stored beside
// each window vector, the vector's byte form, and the process's embedding model. Without an
// installed model the loader answers that none is available, and search goes by words only.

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

namespace velto::semantic {

inline constexpr std::size_t kVectorDimensions = 256;
// 256 little-endian 32-bit floats.
inline constexpr std::size_t kVectorBytes = kVectorDimensions * 4;

inline constexpr std::string_view kModelName = "static-similarity-mrl-multilingual-v1/256-int8-pruned";
// The `model` column of a current vector row: kModelName, "@", the first eight hexadecimal
// digits of the pinned digest of model.safetensors ("00000000" when the build pins none).
std::string model_identity();
// The `windowing` column of a current vector row.
inline constexpr std::string_view kWindowing = "windows-128-title-48-v1";
// The `source_key` a memory's vectors must carry to be current, as SQL over the alias o.
inline constexpr std::string_view kSourceKeySql = "ifnull(o.normalized_hash, '') || '|' || o.title";
// The same key computed here, from a memory's normalized_hash (absent: "") and title.
std::string source_key(std::optional<std::string_view> normalized_hash, std::string_view title);

// The blob form of a vector: each float as 4 little-endian bytes, in order.
std::string encode_vector(std::span<const float> vector);
// The dot product of a stored blob with a query vector, summed in single precision in index
// order; none unless the blob holds exactly as many floats as the query.
std::optional<float> blob_dot(std::string_view blob, std::span<const float> query);

struct EmbedError {
  std::string message;
};

// A loaded model, shared read-only while anyone holds it.
class EmbeddingModel {
 public:
  virtual ~EmbeddingModel() = default;
  // One vector of kVectorDimensions floats per text, in the order of the texts.
  virtual std::expected<std::vector<std::vector<float>>, EmbedError> embed_texts(
      std::span<const std::string> texts) const = 0;
  // One vector per window of a memory, first window first; an empty vector for a window that
  // gives nothing to embed. By default the whole memory is one window.
  virtual std::expected<std::vector<std::vector<float>>, EmbedError> embed_observation_windows(
      std::string_view title, std::string_view content) const;
};

// Why no model could be had: the model's status text.
struct ModelUnavailable {
  std::string status;
};

using ModelHandle = std::shared_ptr<const EmbeddingModel>;
using ModelLoader = std::function<std::expected<ModelHandle, ModelUnavailable>(
    const std::filesystem::path& data_dir, const std::optional<std::filesystem::path>& model_dir)>;

// The model for a data directory and an optional model directory: the process's verified model
// (loaded once and cached), or the replacement loader when one is installed.
std::expected<ModelHandle, ModelUnavailable> load_embedding_model(
    const std::filesystem::path& data_dir, const std::optional<std::filesystem::path>& model_dir);

// Puts `loader` in place of the current one and gives the one it replaced back; an empty
// loader restores the verified model files.
ModelLoader install_model_loader(ModelLoader loader);
// True while a replacement loader is installed.
bool model_loader_replaced();

}  // namespace velto::semantic
