#pragma once
// The record of what one install or removal did to each file, and the few file operations
// that every setup step goes through.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "setup/error.hpp"

namespace velto::setup {

enum class SetupActionKind : std::uint8_t { McpConfiguration, Instructions, Hooks, Package, PackageRegistration };
enum class SetupChange : std::uint8_t { Create, Update, Unchanged, Removed };

std::string_view action_kind_name(SetupActionKind kind);
std::string_view change_name(SetupChange change);

struct SetupAction {
  std::filesystem::path path;
  SetupActionKind kind;
  SetupChange change;
  std::optional<std::string> kept_for;
};

struct SetupPlan {
  std::string agent;
  bool dry_run = false;
  std::vector<SetupAction> actions;
};

struct SetupOptions {
  std::optional<std::string> tools;
  bool dry_run = false;
  bool keep_data = false;
  bool instructions = false;
  bool hooks = false;
  // The store setup was pointed at, as the words that name it ("--data-dir" or "--database" and
  // an absolute path), which every command written into an agent carries; empty: the default store.
  std::vector<std::string> store_arguments;
};

SetupResult<std::optional<std::string>> read_optional_file(const std::filesystem::path& path);
// The file's text when it can be read and is valid UTF-8; none when it is missing, unreadable or
// not text, for the readers that only look for velto's entries.
std::optional<std::string> read_text_if_valid(const std::filesystem::path& path);

// Creates, rewrites or leaves the file by comparing bytes. Before writing, the file must still
// hold `old_content`: an agent that rewrote it in the meantime would otherwise lose its change.
SetupResult<SetupAction> write_planned_file(const std::filesystem::path& path,
                                            const std::optional<std::string>& old_content, std::string_view new_text,
                                            SetupActionKind kind, bool dry_run);
// Deletes the one file (or link) at the path, never a directory; a missing file counts as deleted.
SetupResult<SetupAction> remove_planned_path(const std::filesystem::path& path, SetupActionKind kind, bool dry_run);

SetupResult<std::string> velto_executable_text(const std::filesystem::path& path);
// The executable path as it may appear inside a shell command line: characters that a shell
// would still act on inside double quotes are refused.
SetupResult<std::string> hook_executable_text(const std::filesystem::path& path);
// The store arguments as a hook command's shell line ends with them: ` --data-dir "PATH"`, a path
// holding what a shell acts on inside double quotes refused the same way; empty for none.
SetupResult<std::string> hook_store_suffix(const std::vector<std::string>& store_arguments);

nlohmann::ordered_json plan_to_json(const SetupPlan& plan);

// The message for a file that changed while setup was editing it.
std::string changed_while_editing(const std::filesystem::path& path, std::string_view agent_display_name);

}  // namespace velto::setup
