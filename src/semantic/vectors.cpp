/*
 * Builds the identity strings stored beside vectors, turns vectors into blobs and scores those
 * blobs against a query, and hands out the embedding model. The replaceable loader lives in one
 * process-wide slot, and the functions here that read or swap it hold loader_mutex while they do.
 * An empty slot means the built-in load_static_model is used.
 */
#include "semantic/vectors.hpp"

#include <bit>
#include <cstring>
#include <mutex>

#include "semantic/model.hpp"
#include "semantic/pins.hpp"

namespace velto::semantic {
namespace {

std::mutex& loader_mutex() {
  static std::mutex m;
  return m;
}

ModelLoader& current_loader() {
  static ModelLoader loader;
  return loader;
}

std::uint32_t to_little_endian(std::uint32_t v) {
  if constexpr (std::endian::native == std::endian::big) return std::byteswap(v);
  return v;
}

}  // namespace

std::string model_identity() {
  std::string out(kModelName);
  out += '@';
  out += kPinnedWeightsSha256.size() >= 8 ? kPinnedWeightsSha256.substr(0, 8) : std::string_view("00000000");
  return out;
}

std::string source_key(std::optional<std::string_view> normalized_hash, std::string_view title) {
  // An absent hash with the title "Plan" gives "|Plan", as the SQL form does through ifnull; the
  // two must change together.
  std::string out(normalized_hash.value_or(""));
  out += '|';
  out += title;
  return out;
}

std::string encode_vector(std::span<const float> vector) {
  std::string out(vector.size() * 4, '\0');
  for (std::size_t i = 0; i < vector.size(); ++i) {
    const std::uint32_t bits = to_little_endian(std::bit_cast<std::uint32_t>(vector[i]));
    std::memcpy(out.data() + 4 * i, &bits, 4);
  }
  return out;
}

std::optional<float> blob_dot(std::string_view blob, std::span<const float> query) {
  // A query of 256 floats needs a blob of exactly 1024 bytes. This check also keeps the copies
  // below within the blob.
  if (blob.size() != query.size() * 4) return std::nullopt;
  float sum = 0.0f;
  for (std::size_t i = 0; i < query.size(); ++i) {
    std::uint32_t bits;
    std::memcpy(&bits, blob.data() + 4 * i, 4);
    const float product = std::bit_cast<float>(to_little_endian(bits)) * query[i];
    sum += product;
  }
  return sum;
}

std::expected<ModelHandle, ModelUnavailable> load_embedding_model(
    const std::filesystem::path& data_dir, const std::optional<std::filesystem::path>& model_dir) {
  // The loader is copied under the lock but called after its release, so a slow load does not hold
  // up other threads, and a loader that itself calls install_model_loader does not deadlock.
  ModelLoader loader;
  {
    std::lock_guard lock(loader_mutex());
    loader = current_loader();
  }
  if (!loader) return load_static_model(data_dir, model_dir);
  return loader(data_dir, model_dir);
}

bool model_loader_replaced() {
  std::lock_guard lock(loader_mutex());
  return static_cast<bool>(current_loader());
}

std::expected<std::vector<std::vector<float>>, EmbedError> EmbeddingModel::embed_observation_windows(
    std::string_view title, std::string_view content) const {
  std::string text(title);
  text += '\n';
  text += content;
  const std::string texts[] = {std::move(text)};
  return embed_texts(texts);
}

ModelLoader install_model_loader(ModelLoader loader) {
  std::lock_guard lock(loader_mutex());
  // After the swap the parameter holds the previous loader, empty if none was installed, so a
  // caller can put it back later.
  std::swap(current_loader(), loader);
  return loader;
}

}  // namespace velto::semantic
