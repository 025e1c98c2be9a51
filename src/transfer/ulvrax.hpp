#pragma once
// Adoption of an Ulvrax database: a one-time take-over of another memory tool's SQLite file
// into an empty store. The source is only ever opened read-only and copied through a snapshot
// beside the store; setup, its wizard and the terminal interface call these as the command
// line does.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store/records.hpp"

namespace velto::store {
class Store;
class Db;
}  // namespace velto::store

namespace velto::transfer {

// What a failed adoption says: its message, then the causes beneath it.
struct AdoptionError {
  std::string message;
  std::vector<std::string> causes;
};

// What an inspection of an Ulvrax database found.
struct UlvraxSummary {
  std::filesystem::path database;
  // The first "ulvrax.exe" along PATH; only reported, never run or read.
  std::optional<std::filesystem::path> binary;
  std::int64_t sessions = 0;
  std::int64_t observations = 0;
  std::int64_t prompts = 0;
  std::int64_t relations = 0;
};

// A source table that was not copied (no columns), or the columns of a copied one that the
// store table lacks.
struct DroppedColumns {
  std::string table;
  std::vector<std::string> columns;

  bool operator==(const DroppedColumns&) const = default;
};

struct AdoptionReport {
  std::optional<store::Counts> adopted;  // absent for a dry run
  std::filesystem::path source;
  std::filesystem::path target;
  UlvraxSummary found;
  std::vector<DroppedColumns> dropped;
  bool dry_run = false;
};

struct AdoptionCopy {
  std::vector<DroppedColumns> dropped;
  store::Counts adopted;
};

inline constexpr std::string_view kUlvraxBinaryName = "ulvrax.exe";

// ~/.ulvrax/ulvrax.db when it is a regular file (links followed); never fails.
std::optional<std::filesystem::path> find_ulvrax_database();

// Read-only counts; a missing table, or a name that is not a table, counts 0.
std::expected<UlvraxSummary, AdoptionError> inspect_ulvrax_database(const std::filesystem::path& path);

// A dry run writes nothing; a real run creates the target store when absent and refuses one
// that already holds rows.
std::expected<AdoptionReport, AdoptionError> adopt_ulvrax_store(const std::filesystem::path& source,
                                                                const std::filesystem::path& target, bool dry_run);

// Members in report order; fails only on a path that is not UTF-8.
std::expected<nlohmann::ordered_json, AdoptionError> serialize_adoption_report(const AdoptionReport& report);

// For each known store table that exists in main and holds rows: its name and row count.
std::expected<std::vector<std::pair<std::string, std::int64_t>>, AdoptionError> count_known_tables(store::Db& db);
// The refusal for a store that holds rows; none for an empty list.
std::optional<AdoptionError> describe_table_counts(const std::filesystem::path& target,
                                                   const std::vector<std::pair<std::string, std::int64_t>>& counts);

// The copy transaction on the open target store, from the snapshot file.
std::expected<AdoptionCopy, AdoptionError> copy_ulvrax_snapshot(store::Store& store,
                                                                const std::filesystem::path& snapshot,
                                                                const std::filesystem::path& target);

}  // namespace velto::transfer
