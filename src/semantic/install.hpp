#pragma once
// Installing the model: downloaded from a base address (each file size-capped and checked
// against its pin, all within one time limit) or copied from a local directory, then written
// into a staging directory, verified again on disk and swapped into place as data_dir/model.
// Nothing is written unless every file verifies, and a failed install leaves the model that was
// installed before as it was; a build that pins no model installs none. These functions print
// nothing.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "semantic/files.hpp"

namespace velto::semantic {

struct InstalledModel {
  std::filesystem::path directory;
  std::vector<std::string> files;
};

struct InstallError {
  std::string message;
  // The underlying failure, for the errors that have one.
  std::optional<std::string> cause;
};

inline constexpr std::string_view kModelUrlVariable = "VELTO_MODEL_URL";
inline constexpr std::string_view kModelUserAgent = "velto/0.5.0";
inline constexpr std::chrono::seconds kModelDownloadDeadline{120};
inline constexpr std::chrono::seconds kModelConnectTimeout{15};

// A non-empty explicit address; an empty one means the build's default and skips the
// environment; none means the environment (unset or empty counts as none), else the default.
std::string repository_raw_base(const std::optional<std::string>& explicit_url, const std::optional<std::string>& env);
// The same with VELTO_MODEL_URL read from the environment.
std::string model_download_url(const std::optional<std::string>& explicit_url);

// What install says when there is no address to download from.
std::string no_download_address_message();
// What installing a model says in a build that pins none, and how a build pins them.
inline constexpr std::string_view kUnpinnedBuildMessage =
    "this build of velto pins no model files, so it installs and uses no semantic model; a build pins them when "
    "configured with -DVELTO_MODEL_DIR=<directory> (a directory holding config.json, model.safetensors and "
    "tokenizer.json.gz) or with the three VELTO_MODEL_SHA256_* settings";

struct DownloadOptions {
  std::chrono::steady_clock::duration deadline = kModelDownloadDeadline;
  std::function<bool()> cancelled;
};

std::expected<InstalledModel, InstallError> download_model_files(const std::string& base_url,
                                                                 const std::filesystem::path& data_dir,
                                                                 const DownloadOptions& options = {});
std::expected<InstalledModel, InstallError> install_semantic_model(const std::filesystem::path& source,
                                                                   const std::filesystem::path& data_dir);
// `contents` already checked against the pins.
std::expected<InstalledModel, InstallError> install_model_files(const std::filesystem::path& data_dir,
                                                                const ModelContents& contents);

}  // namespace velto::semantic
