// Writes the test model into a directory: config.json, model.safetensors, tokenizer.json.gz,
// and expected_vectors.json with the vectors of a few texts, for the tests to compare with.
//   velto_model_fixture DIR

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>

#include "fixture_model.hpp"

namespace {

void write(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("could not write " + path.string());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: velto_model_fixture DIR\n";
    return 2;
  }
  try {
    const std::filesystem::path dir = argv[1];
    std::filesystem::create_directories(dir);
    const auto model = velto::tools::make_fixture_model();
    write(dir / "config.json", model.config_json);
    write(dir / "model.safetensors", model.safetensors);
    write(dir / "tokenizer.json.gz", model.tokenizer_json_gz);
    nlohmann::ordered_json expected = nlohmann::ordered_json::array();
    for (const char* text : {"sqlite storage", "deploy release version", "kettle"}) {
      expected.push_back({{"text", text}, {"vector", velto::tools::expected_vector(model, text)}});
    }
    write(dir / "expected_vectors.json", expected.dump() + "\n");
  } catch (const std::exception& e) {
    std::cerr << "velto_model_fixture: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
