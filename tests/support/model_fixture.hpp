#pragma once
// The committed test model (tests/fixtures/model, written by tools/model_fixture), which test
// builds pin: its directory, its files' bytes, and a copy of it where velto looks for a model.

#include <filesystem>
#include <string>

#include "semantic/files.hpp"

namespace velto::testing {

const std::filesystem::path& fixture_model_dir();
semantic::ModelContents fixture_model_contents();
std::string read_binary_file(const std::filesystem::path& path);
void write_binary_file(const std::filesystem::path& path, const std::string& bytes);
// Copies the three model files into `dir` (created when missing).
void copy_fixture_model(const std::filesystem::path& dir);

}  // namespace velto::testing
