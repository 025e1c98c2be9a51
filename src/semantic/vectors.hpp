#pragma once
// What the search needs of semantic search: the identity stored beside each window vector, the
// vector's byte form, and a way to obtain the embedding model. Until a model is installed the
// loader answers that none is available, and the search goes on without the semantic stage.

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

inline constexpr std::size_t VECTOR_DIMENSIONS = 256;
// 256 little-endian 32-bit floats.
inline constexpr std::size_t VECTOR_BYTES = VECTOR_DIMENSIONS * 4;

inline constexpr std::string_view MODEL_NAME = "static-similarity-mrl-multilingual-v1/256-int8-pruned";
// The first eight hexadecimal digits of the pinned digest of the model's tensor file.
// Placeholder until the model files and their pinned digests are part of the build.
inline constexpr std::string_view MODEL_TENSOR_DIGEST_PREFIX = "00000000";
// The `model` column of a current vector row: MODEL_NAME, "@", the digest prefix.
std::string model_identity();
// The `windowing` column of a current vector row.
inline constexpr std::string_view WINDOWING = "windows-128-title-48-v1";
// The `source_key` a memory's vectors must carry to be current, as SQL over the alias o.
inline constexpr std::string_view SOURCE_KEY_SQL = "ifnull(o.normalized_hash, '') || '|' || o.title";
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
  // One vector of VECTOR_DIMENSIONS floats per text, in the order of the texts.
  virtual std::expected<std::vector<std::vector<float>>, EmbedError> embed_texts(
      std::span<const std::string> texts) const = 0;
};

// Why no model could be had: the model's status text.
struct ModelUnavailable {
  std::string status;
};

inline constexpr std::string_view MODEL_NOT_INSTALLED = "the semantic model is not installed";

using ModelHandle = std::shared_ptr<const EmbeddingModel>;
using ModelLoader = std::function<std::expected<ModelHandle, ModelUnavailable>(
    const std::filesystem::path& data_dir, const std::optional<std::filesystem::path>& model_dir)>;

// The model for a data directory and an optional model directory, through the installed loader.
std::expected<ModelHandle, ModelUnavailable> load_embedding_model(
    const std::filesystem::path& data_dir, const std::optional<std::filesystem::path>& model_dir);

// Puts `loader` in place of the current one and gives the one it replaced back; an empty
// loader restores the default, which answers MODEL_NOT_INSTALLED.
ModelLoader install_model_loader(ModelLoader loader);

}  // namespace velto::semantic
