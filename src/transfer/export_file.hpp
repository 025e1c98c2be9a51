#pragma once
// The export file: one JSON document holding a whole store, or one project of it, that
// `export` writes and `import` reads back on this or another machine.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/error.hpp"
#include "store/records.hpp"

namespace velto::store {
class Store;
}

namespace velto::transfer {

// The version every export is written with, and the ones an import accepts.
inline constexpr std::string_view kExportVersion = "0.1.0";
inline constexpr std::string_view kReadableExportVersions[] = {"", "0.1.0", "0.2.0"};

// Deepest nesting an export document may have; deeper input is refused, not followed.
inline constexpr std::size_t kExportMaxDepth = 128;

// A deleted prompt of the store that wrote the file.
struct PromptTombstone {
  std::string sync_id;
  std::string session_id;  // empty when the file gave none
  std::optional<std::string> project;
  std::string deleted_at;

  bool operator==(const PromptTombstone&) const = default;
};

// An earlier revision of a memory, named by the memory's sync id.
struct ExportObservationVersion {
  std::string observation_sync_id;
  std::int64_t revision = 0;
  std::string title;
  std::string content;
  std::string replaced_at;

  bool operator==(const ExportObservationVersion&) const = default;
};

struct ExportData {
  std::string version;
  std::string exported_at;
  std::vector<store::Session> sessions;
  std::vector<store::Observation> observations;
  std::vector<store::Prompt> prompts;
  std::vector<store::Relation> relations;
  std::vector<ExportObservationVersion> observation_versions;
  // Never filled by this program's export; read and imported when a file carries it.
  std::vector<PromptTombstone> prompt_tombstones;

  bool operator==(const ExportData&) const = default;
};

// The whole store, or with a project the canonical project's rows: one read snapshot.
std::expected<ExportData, store::StoreError> export_all_data(store::Store& store,
                                                             std::optional<std::string_view> project);
// "project name cannot be empty" when the name has no canonical form.
std::expected<ExportData, store::StoreError> export_project_data(store::Store& store, std::string_view project);
std::expected<ExportData, store::StoreError> gather_export_data(store::Store& store,
                                                                std::optional<std::string_view> canonical_project);

// The pretty-printed document (two-space indent), without a trailing line break.
std::string write_export_data(const ExportData& data);

// Reads one document; a failure is the store's JSON error ("serialization error: …").
std::expected<ExportData, store::StoreError> read_export_data(std::string_view text);

}  // namespace velto::transfer
