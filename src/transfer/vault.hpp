#pragma once
// The Obsidian vault export: one Markdown note per live memory, hub notes per session and per
// shared topic prefix, and the vault's graph settings. Files whose bytes would not change are
// left alone, so a re-run over an unchanged store writes nothing.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "store/records.hpp"

namespace velto::store {
class Store;
}

namespace velto::platform {
class Directory;
class ReplacementBatch;
}  // namespace velto::platform

namespace velto::transfer {

enum class GraphConfig { Preserve, Force, Skip };

struct VaultOptions {
  std::filesystem::path vault;  // absolute
  std::optional<std::string> project;
  std::optional<std::uint64_t> limit;
  GraphConfig graph = GraphConfig::Preserve;
};

struct VaultReport {
  std::string vault;
  std::uint64_t notes_written = 0;
  std::uint64_t notes_unchanged = 0;
  std::uint64_t session_hubs = 0;
  std::uint64_t topic_hubs = 0;
  bool graph_config_written = false;
  // Absent when a project or a limit narrowed the export.
  std::optional<std::uint64_t> orphaned_notes;
};

// A failure: what was being done ("write <path>", "read observations for the Obsidian
// export") and why.
struct VaultError {
  std::string context;
  std::string cause;
};

std::expected<VaultReport, VaultError> export_obsidian_vault(store::Store& store, const VaultOptions& options);
nlohmann::ordered_json vault_report_json(const VaultReport& report);

// Names. Each gives a single file-name component of [a-z0-9-] (stems) or [A-Za-z0-9._-]
// (keys) that never starts with "." or "-", so no title, session id or topic key can name
// a path outside the notes directory.
std::string note_file_stem(std::string_view title, std::int64_t id);
std::string slugify_note_name(std::string_view text);
std::string topic_hub_name(std::string_view topic_key);

// A YAML double-quoted scalar that reads back as exactly the text.
std::string yaml_quote(std::string_view text);

std::string write_memory_note(const store::Observation& memory);

// The graph settings written into VAULT/.obsidian/graph.json.
extern const std::string_view kDefaultGraphConfig;

// Written into the batch (true) or already holding those bytes (false): `name` inside the
// folder. A symbolic link there is replaced by a file, never written through.
std::expected<bool, VaultError> write_if_changed(const platform::Directory& folder, std::string_view name,
                                                 std::string_view bytes, platform::ReplacementBatch& batch);

}  // namespace velto::transfer
