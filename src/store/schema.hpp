#pragma once
// The schema of the store: the version gate, the baseline, the numbered steps and their helpers.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "store/error.hpp"
#include "store/sqlite.hpp"

namespace velto::store::schema {

inline constexpr std::int32_t CURRENT_SCHEMA_VERSION = 27;

// One pass of the schema gate on a connection whose pragmas are already set: finds the
// schema current, or backs the file up and migrates it in one write transaction, or refuses
// the file. Ends by refreshing the planner statistics. The caller owns the busy retry.
std::expected<void, StoreError> run_gate_pass(Db& db, const std::filesystem::path& database_path);

// "0.5.0 (<commit>, schema 27)", computed once per process.
const std::string& version_text();

std::expected<bool, StoreError> table_exists(Db& db, std::string_view name);
std::expected<std::int32_t, StoreError> read_user_version(Db& db);
// "PRAGMA optimize = 0x10002"; a failure is only logged.
void optimize_query_planner(Db& db);

}  // namespace velto::store::schema
