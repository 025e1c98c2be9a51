#pragma once
// The export file: one JSON document holding a whole store, or one project of it, that
// `export` writes and `import` reads back on this or another machine.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/error.hpp"
#include "store/records.hpp"
#include "util/json_reader.hpp"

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
// The canonical project an export of `project` selects (none: the whole store), or that refusal.
std::expected<std::optional<std::string>, store::StoreError> export_selection(std::optional<std::string_view> project);
std::expected<ExportData, store::StoreError> gather_export_data(store::Store& store,
                                                                std::optional<std::string_view> canonical_project);

// The pretty-printed document (two-space indent), without a trailing line break.
std::string write_export_data(const ExportData& data);

// Receives the export document piece by piece; an error stops the export.
using ExportSink = std::function<std::expected<void, store::StoreError>(std::string_view bytes)>;

// What a streamed export wrote.
struct ExportCounts {
  std::uint64_t sessions = 0;
  std::uint64_t observations = 0;
  std::uint64_t prompts = 0;
  std::uint64_t relations = 0;
  std::uint64_t observation_versions = 0;
};

// The export of export_all_data written into `sink` record by record as the rows are read, in
// the same one read snapshot: the bytes write_export_data gives for the gathered data, with one
// record held at a time however large the store. A store failure part-way leaves the sink with
// what it was given so far.
std::expected<ExportCounts, store::StoreError> stream_export(store::Store& store,
                                                             std::optional<std::string_view> project,
                                                             const ExportSink& sink);

// Reads one document; a failure is the store's JSON error ("serialization error: …").
std::expected<ExportData, store::StoreError> read_export_data(std::string_view text);

// A document read as read_export_data reads it, every record included and with the same
// failures, but without keeping its records: each list is read again, record by record, when it is
// asked for. What it holds is about one token per record, so a large file costs little more than
// its largest record. The text must outlive the reader and stay unchanged.
class ExportReader {
 public:
  template <class T>
  using Visit = std::function<std::expected<void, store::StoreError>(const T& record)>;

  static std::expected<ExportReader, store::StoreError> read(std::string_view text,
                                                             util::JsonReadProgress* progress = nullptr);

  const std::string& version() const { return version_; }
  const std::string& exported_at() const { return exported_at_; }

  // Each record of the list in document order; the first error of `visit` ends the walk.
  std::expected<void, store::StoreError> sessions(const Visit<store::Session>& visit) const;
  std::expected<void, store::StoreError> observations(const Visit<store::Observation>& visit) const;
  std::expected<void, store::StoreError> prompts(const Visit<store::Prompt>& visit) const;
  std::expected<void, store::StoreError> relations(const Visit<store::Relation>& visit) const;
  std::expected<void, store::StoreError> observation_versions(const Visit<ExportObservationVersion>& visit) const;
  std::expected<void, store::StoreError> prompt_tombstones(const Visit<PromptTombstone>& visit) const;

  // The lists in the order of the document's members.
  enum List : std::uint8_t { kSessions, kObservations, kPrompts, kRelations, kVersions, kTombstones, kLists };

 private:
  ExportReader() = default;

  std::string version_;
  std::string exported_at_;
  // Where each list's value stands; none when the document leaves the list out.
  std::optional<util::JsonCursor> lists_[kLists];
};

}  // namespace velto::transfer
