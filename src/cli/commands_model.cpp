// model install: the embedding model put where velto looks for it, from a local copy or
// downloaded, and its directory and files printed.

#include "cli/commands_model.hpp"

#include <nlohmann/json.hpp>

#include "cli/bootstrap.hpp"
#include "semantic/install.hpp"

namespace velto::cli {
namespace {

CliError install_error(semantic::InstallError e) {
  std::vector<std::string> causes;
  if (e.cause) causes.push_back(std::move(*e.cause));
  return CliError(std::move(e.message), std::move(causes));
}

}  // namespace

CliResult run_model(const Cli& cli, const ModelCommand& command) {
  const auto& install = std::get<ModelCommand::Install>(command.command);
  // A build that pins no model accepts none from anywhere: that, not a missing address, is why.
  if (!semantic::build_pins_model()) return std::unexpected(CliError(std::string(semantic::kUnpinnedBuildMessage)));
  auto data_dir = cli_data_dir(cli);
  if (!data_dir) return std::unexpected(std::move(data_dir.error()));
  std::expected<semantic::InstalledModel, semantic::InstallError> installed;
  if (install.from) {
    auto source = absolute_path(*install.from);
    if (!source) return std::unexpected(std::move(source.error()));
    installed = semantic::install_semantic_model(*source, *data_dir);
  } else {
    const std::string base = semantic::model_download_url(install.url);
    // This build may name no address of its own; say how to give one rather than fetch nothing.
    if (base.empty()) return std::unexpected(CliError(semantic::no_download_address_message()));
    installed = semantic::download_model_files(base, *data_dir);
  }
  if (!installed) return std::unexpected(install_error(std::move(installed.error())));
  nlohmann::ordered_json report;
  report["directory"] = installed->directory.string();
  report["files"] = installed->files;
  return print_json_value(report);
}

}  // namespace velto::cli
