#pragma once
// The import of an export file: everything the file holds that the store lacks, added in one
// write transaction, or nothing at all.

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "store/error.hpp"
#include "transfer/export_file.hpp"

namespace velto::store {
class Store;
}

namespace velto::transfer {

// Largest export file the import reads; a bigger one is refused before it is read.
inline constexpr std::uint64_t kImportMaxFileBytes = std::uint64_t{1} << 30;

struct ImportReport {
  std::uint64_t sessions_imported = 0;
  std::uint64_t observations_imported = 0;
  std::uint64_t prompts_imported = 0;
  std::uint64_t relations_imported = 0;
  // An empty identifier, a memory missing at either end, or a relation word or status the
  // store does not know.
  std::uint64_t relations_skipped = 0;
  std::uint64_t prompt_tombstones_imported = 0;
  // Rows inserted, also those the store's version cap removed again afterwards.
  std::uint64_t observation_versions_imported = 0;
  // Of relations_skipped, those refused for an unknown relation word or judgment status.
  std::uint64_t relations_unknown_vocabulary = 0;
  // Imported memories whose title was longer than the size limit and was cut to it.
  std::uint64_t titles_cut = 0;
  // Of relations_imported, the judged supersedes stored as pending: their target is not a
  // memory the file carries, so the file may not hide it.
  std::uint64_t supersedes_left_pending = 0;

  bool operator==(const ImportReport&) const = default;
};

// Reads the content as one export document, then imports it; a reading failure leaves the
// store untouched. The records are read from the content as they are stored, so the content must
// stay unchanged until the import returns; `progress` is told how far the reading has come.
std::expected<ImportReport, store::StoreError> import_export_file(store::Store& store, std::string_view content,
                                                                  util::JsonReadProgress* progress = nullptr);
std::expected<ImportReport, store::StoreError> import_export_data(store::Store& store, const ExportData& data);

// The seven counts in report order.
nlohmann::ordered_json import_report_json(const ImportReport& report);

}  // namespace velto::transfer
