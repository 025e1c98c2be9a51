#pragma once
// The pieces the schema gate runs: the baseline for unversioned files and the numbered steps.
// Used by the gate and by the tests, which drive the gate with step lists of their own.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>

#include "store/error.hpp"
#include "store/schema.hpp"
#include "store/sqlite.hpp"

namespace velto::store::schema {

// An SQL fragment that can only be written in our own source: the constructor runs at compile
// time, so no runtime text (a caller's, a file's) can become a column name or definition.
struct SqlConstant {
  consteval SqlConstant(const char* t) : text(t) {}
  std::string_view text;
};

using StepRoutine = std::expected<void, StoreError> (*)(Db& db);

// One numbered step. With a routine, `text` only describes it and is never executed; without
// one, `text` is executed as one batch. The first line of `text`, less "-- ", is the title.
struct MigrationStep {
  std::int32_t version = 0;
  std::string_view text;
  StepRoutine routine = nullptr;
};

// Steps 18 to 29 in ascending order.
std::span<const MigrationStep> migration_steps();

// The step's title: its first line without the leading "-- ".
std::string_view step_title(const MigrationStep& step);

// The gate pass with another step list (the tests use lists that stop early or fail on purpose).
std::expected<void, StoreError> run_gate_pass(Db& db, const std::filesystem::path& database_path,
                                              std::span<const MigrationStep> steps);

// ---- Baseline (version 0 to 1), in the order the gate runs it ----

std::expected<void, StoreError> adopt_to_baseline(Db& db);
std::expected<void, StoreError> run_adopted_data_script(Db& db);
std::expected<void, StoreError> title_session_summaries(Db& db);
std::expected<void, StoreError> run_pre_release_fold(Db& db);
// All four, then "PRAGMA user_version = 1".
std::expected<void, StoreError> run_baseline(Db& db);

std::expected<void, StoreError> add_column_if_missing(Db& db, SchemaTable table, SqlConstant column,
                                                      SqlConstant definition);
std::expected<void, StoreError> rebuild_sync_chunks(Db& db);
std::expected<void, StoreError> drop_stale_fts(Db& db);

// ---- Routine steps ----

std::expected<void, StoreError> reset_review_clocks(Db& db);               // 18
std::expected<void, StoreError> add_observation_directory_column(Db& db);  // 26
std::expected<void, StoreError> add_session_declared_column(Db& db);       // 27
std::expected<void, StoreError> add_copy_order_tables(Db& db);             // 28
std::expected<void, StoreError> add_sync_mutation_pushed_seq(Db& db);      // 29

// Adds calendar months keeping the time of day and clamping the day to the target month's end;
// none when the result leaves the years 0000–9999. `timestamp` is "%Y-%m-%d %H:%M:%S" or RFC 3339;
// the result is UTC in the first form. None as well when the timestamp cannot be read.
std::optional<std::string> add_review_months(std::string_view timestamp, int months);

// Runs one batch and maps the failure.
std::expected<void, StoreError> exec_batch(Db& db, std::string_view sql);

}  // namespace velto::store::schema
