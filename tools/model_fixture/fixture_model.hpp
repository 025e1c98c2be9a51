#pragma once
// A small deterministic embedding model in the three-file form velto installs: a WordPiece
// tokenizer with the BERT normaliser, an int8 table of 256 values per token whose rows are
// built in clusters (words of one topic share a direction), and a config. The tests pin the
// committed output of the small form; the benchmarks build the large form in memory.

#include <cstddef>
#include <string>
#include <vector>

namespace velto::tools {

struct FixtureModel {
  std::string config_json;
  std::string safetensors;
  std::string tokenizer_json_gz;
  // The vocabulary in id order, for building texts.
  std::vector<std::string> vocabulary;
  // Row r holds the 256 values of token r.
  std::vector<signed char> table;
};

// `extra_words` synthetic words are appended after the fixed vocabulary (0 for the test fixture).
FixtureModel make_fixture_model(std::size_t extra_words = 0);

// The vector the model gives a text of whole vocabulary words separated by single spaces:
// the mean of their rows, made unit length.
std::vector<float> expected_vector(const FixtureModel& model, const std::string& text);

// gzip with a fixed header (no time, no name, Unix) and level 9, so the same input always
// gives the same bytes.
std::string deterministic_gzip(const std::string& bytes);

}  // namespace velto::tools
