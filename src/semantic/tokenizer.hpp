#pragma once
// A reader of the tokenizer.json format for the kinds a static embedding model ships: the
// WordPiece and WordLevel models, the BERT normaliser (and the plain Unicode ones), the BERT and
// white-space pre-tokenisers, and added tokens. Any other kind, and a file that asks for
// padding (its pad tokens would be pooled into the vectors), is refused at load.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::semantic {

class Tokenizer {
 public:
  // Reads the document; the error text says what is wrong.
  static std::expected<Tokenizer, std::string> from_json(std::string_view text);

  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;
  ~Tokenizer();

  // The ids of a text, without special tokens. Read-only: any number of threads at once.
  std::expected<std::vector<std::uint32_t>, std::string> encode(std::string_view text) const;

  // The model's vocabulary texts, without the added tokens.
  std::vector<std::string_view> vocabulary() const;
  // The named unknown token, when the model names one.
  std::optional<std::string> unk_token() const;
  // A text's id, added tokens first, then the model's vocabulary.
  std::optional<std::uint32_t> token_id(std::string_view text) const;

 private:
  struct Impl;
  explicit Tokenizer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velto::semantic
