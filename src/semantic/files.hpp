#pragma once
// The model directory's three files, the digests this build pins for them, where a model
// directory is looked for, and the check of one directory against the pins.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::semantic {

inline constexpr std::size_t kModelFileCount = 3;
inline constexpr std::array<std::string_view, kModelFileCount> kModelFileNames = {"config.json", "model.safetensors",
                                                                                  "tokenizer.json.gz"};
// Where each file stands in kModelFileNames, kModelFileCaps, the pins and ModelContents.
inline constexpr std::size_t kConfigFile = 0;
inline constexpr std::size_t kWeightsFile = 1;
inline constexpr std::size_t kTokenizerFile = 2;
static_assert(kModelFileNames[kConfigFile] == "config.json" && kModelFileNames[kWeightsFile] == "model.safetensors" &&
              kModelFileNames[kTokenizerFile] == "tokenizer.json.gz");
// The largest file each name may be, for a download and for a file found on disk: a larger
// file cannot be the pinned one, so it is never read whole.
inline constexpr std::array<std::uint64_t, kModelFileCount> kModelFileCaps = {65536, 16777216, 1048576};

// The pinned SHA-256 of file i of kModelFileNames.
std::string_view pinned_digest(std::size_t i);
// Whether this build pins the model files at all. One that pins none accepts no model, so
// semantic search is not part of it: search goes by words, and nothing looks for a model.
bool build_pins_model();
std::vector<std::string> model_file_names();

// The three files' bytes, in kModelFileNames order.
using ModelContents = std::array<std::string, kModelFileCount>;

struct ModelFileCheck {
  enum class Kind { Absent, Problems, Files };
  Kind kind = Kind::Absent;
  // Problems: at most one text per file, in file order.
  std::vector<std::string> problems;
  // Files: all three read and matching their pins.
  ModelContents contents;
};

// Never fails: every I/O failure is a problem text.
ModelFileCheck verify_model_files(const std::filesystem::path& directory);

// Paths equal component by component: separators and "." components do not count, case does.
bool same_directory_path(const std::filesystem::path& a, const std::filesystem::path& b);

// The explicit directory (when not empty), then beside the executable (absolute, then as given):
// P/model, then P/../share/velto/model, then data_dir/model; each path once.
std::vector<std::filesystem::path> model_directory_candidates(const std::optional<std::filesystem::path>& executable,
                                                              const std::filesystem::path& data_dir,
                                                              const std::optional<std::filesystem::path>& model_dir);
std::vector<std::filesystem::path> current_model_directory_candidates(
    const std::filesystem::path& data_dir, const std::optional<std::filesystem::path>& model_dir);

}  // namespace velto::semantic
