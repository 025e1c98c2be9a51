/*
 * Gives tests the bytes of the fixture model and copies of it in directories they choose. The
 * contents are read by the same helper tests can use for other files, and both it and the copy
 * walk the list of model file names. Failures throw, so a missing fixture file stops the test at
 * its cause.
 */
#include "support/model_fixture.hpp"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "support/test_paths.hpp"

namespace velto::testing {

const std::filesystem::path& fixture_model_dir() {
  static const std::filesystem::path kDir = kFixtureModelDir;
  return kDir;
}

std::string read_binary_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_binary_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

semantic::ModelContents fixture_model_contents() {
  semantic::ModelContents out;
  // Slot i holds the file named at index i, so the contents keep the order of kModelFileNames.
  for (std::size_t i = 0; i < semantic::kModelFileCount; ++i)
    out[i] = read_binary_file(fixture_model_dir() / std::string(semantic::kModelFileNames[i]));
  return out;
}

void copy_fixture_model(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  for (auto name : semantic::kModelFileNames)
    std::filesystem::copy_file(fixture_model_dir() / std::string(name), dir / std::string(name),
                               std::filesystem::copy_options::overwrite_existing);
}

}  // namespace velto::testing
