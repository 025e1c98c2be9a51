#pragma once
// The conflict scan: walks a project's live memories, asks the candidate search for each one's
// closest neighbours, and counts (or, when applying, writes as pending relations) the pairs the
// relation table does not know yet. It never judges and never changes an existing relation.

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "rules/project_name.hpp"
#include "store/error.hpp"
#include "store/store.hpp"

namespace velto::relations {

inline constexpr std::uint64_t kDefaultScanMaxInsert = 100;

struct RelationScanOptions {
  // The insert budget: 100 when absent, 0 counts as 1.
  std::optional<std::uint64_t> max_insert = std::nullopt;
  rules::ProjectName project;
  // Only memories created at or after this time (any text SQLite's datetime() reads).
  std::optional<std::string> since = std::nullopt;
  // Write the new pairs; otherwise only count them.
  bool apply = false;
};

struct RelationScanReport {
  std::string project;
  bool dry_run = true;
  std::uint64_t inspected = 0;
  std::uint64_t candidates_found = 0;
  // Pairs that have a relation row, or were met earlier in this scan.
  std::uint64_t already_related = 0;
  // Written, or in a dry run the pairs that would be.
  std::uint64_t relations_inserted = 0;
  // The scan stopped because the budget was used up.
  bool capped = false;

  bool operator==(const RelationScanReport&) const = default;
};

// Each pair is written from the memory walked to its candidate, committed one by one: the rows
// written before a failure stay.
std::expected<RelationScanReport, store::StoreError> scan_relation_candidates(store::Store& store,
                                                                              const RelationScanOptions& options);

// {"project", "dry_run", "inspected", "candidates_found", "already_related", "relations_inserted", "capped"}
nlohmann::ordered_json relation_scan_json(const RelationScanReport& report);

}  // namespace velto::relations
