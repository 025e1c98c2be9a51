#pragma once
// The schema of the store: the version gate, the baseline, the numbered steps and their helpers.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/error.hpp"
#include "store/rows.hpp"
#include "store/sqlite.hpp"

namespace velto::store::schema {

inline constexpr std::int32_t CURRENT_SCHEMA_VERSION = 29;

// One pass of the schema gate on a connection whose pragmas are already set: finds the
// schema current, or backs the file up and migrates it in one write transaction, or refuses
// the file. Ends by refreshing the planner statistics. The caller owns the busy retry.
std::expected<void, StoreError> run_gate_pass(Db& db, const std::filesystem::path& database_path);

// The gate of a store that must not be written: true for a current schema, false for one that
// needs an upgrade first; a file this build refuses gets the gate's own refusal.
std::expected<bool, StoreError> check_gate_without_writing(Db& db);

// "0.5.0 (<commit>, schema 28)", computed once per process.
const std::string& version_text();

std::expected<bool, StoreError> table_exists(Db& db, std::string_view name);
std::expected<std::int32_t, StoreError> read_user_version(Db& db);
// "PRAGMA optimize = 0x10002"; a failure is only logged.
void optimize_query_planner(Db& db);

// ---- Speed indexes ----
// Indexes beyond the version's schema that change no answer, only what a read costs: a file
// without them reads the same, and every build of this version opens a file with them. The gate
// adds them to a current store; a store that could not take them (busy past its deadline) is read
// without them until a later open adds them.

// A session's summaries (the memories of type session_summary, by session), so that a session of
// thousands of memories is not read whole to find its few summaries or none.
inline constexpr std::string_view kSessionSummaryIndex = "idx_obs_session_summaries";
// A session's memories by their time (with whether each is deleted), so that a session's latest
// memory is one lookup, however many it holds: the manual-save session holds whatever was saved
// without a session, often thousands at once.
inline constexpr std::string_view kSessionTimeIndex = "idx_obs_session_time";
// The prompts whose time is not written in the store's own form (VELTO_STORE_FORM_TIME_SQL), so
// that the rest, whose datetime() is their text, can be listed newest first down the index of
// their texts and these few merged in; and the memories of that kind by session, so that a
// session whose memories all have the store's form finds its latest time at the end of the index
// of their texts.
inline constexpr std::string_view kPromptOddTimeIndex = "idx_prompts_odd_time";
inline constexpr std::string_view kObservationOddTimeIndex = "idx_obs_odd_time";
// The judged supersedes by their target, with their source, so that the memories they hide are
// counted from them alone rather than from every judged relation's row, and a memory is found
// superseded or not without a relation's row.
inline constexpr std::string_view kJudgedSupersedesIndex = "idx_memrel_judged_supersedes";

// True of a time `created_at` whose datetime() is the text itself: "YYYY-MM-DD HH:MM:SS" of a day
// every month has and of an hour before midnight. Some times in that form are left out (the 29th
// of February, the 30th and 31st where a month has none), so that the rule holds whether or not a
// SQLite moves such a day on.
#define VELTO_STORE_FORM_TIME_SQL                                                                                   \
  "(typeof(created_at) = 'text' AND created_at GLOB "                                                               \
  "'[0-9][0-9][0-9][0-9]-[01][0-9]-[0-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-5][0-9]' AND substr(created_at, 6, 2) "      \
  "BETWEEN '01' AND '12' AND substr(created_at, 12, 2) <= '23' AND (substr(created_at, 9, 2) BETWEEN '01' AND "     \
  "'28' OR (substr(created_at, 9, 2) IN ('29', '30') AND substr(created_at, 6, 2) <> '02') OR (substr(created_at, " \
  "9, 2) = '31' AND substr(created_at, 6, 2) IN ('01', '03', '05', '07', '08', '10', '12'))))"

std::expected<bool, StoreError> index_exists(Db& db, std::string_view name);

// The integers of the first column of `sql`, which reads through the speed index `index`, with
// `values` bound; none when the store lacks that index (dropped, perhaps, after the connection
// kept a statement made with it) or the build adds no speed index, and the caller asks its
// question another way. Whether the index is there is asked only when the statement fails.
std::expected<std::optional<std::vector<std::int64_t>>, StoreError> integer_rows_through_index(
    Db& db, std::string_view index, std::string_view sql, std::span<const SqlValue> values);

// ---- Full-text indexes and their triggers ----

enum class FtsIndex { ObservationsFts, ObservationsExact, ObservationsStemmed, PromptsFts };

namespace fts_triggers {
inline constexpr std::string_view kObservationsFts[] = {"obs_fts_insert", "obs_fts_delete", "obs_fts_update"};
inline constexpr std::string_view kObservationsExact[] = {"obs_exact_insert", "obs_exact_delete", "obs_exact_update"};
// The stemmed index reads observation_stems, which its first three triggers keep from the memories.
inline constexpr std::string_view kObservationsStemmed[] = {"obs_stems_insert",      "obs_stems_update",
                                                            "obs_stems_identifiers", "stems_fts_insert",
                                                            "stems_fts_delete",      "stems_fts_update"};
inline constexpr std::string_view kPromptsFts[] = {"prompt_fts_insert", "prompt_fts_delete", "prompt_fts_update"};
}  // namespace fts_triggers

// One full-text index, whole: its table (spliced into SQL, so names come only from here), how its
// documents are counted, the statement that rebuilds it from its content table, and the triggers
// that keep it in step with its rows. The import, the upkeep and the doctor range over these rows.
struct FullTextIndex {
  FtsIndex index;
  std::string_view name;
  std::string_view count_sql;
  std::string_view rebuild_sql;
  std::span<const std::string_view> triggers;
};

// In their fixed order, the order of FtsIndex.
inline constexpr FullTextIndex kFullTextIndexRows[] = {
    {FtsIndex::ObservationsFts, "observations_fts", "SELECT COUNT(*) FROM observations_fts_docsize",
     "INSERT INTO observations_fts(observations_fts) VALUES('rebuild')", fts_triggers::kObservationsFts},
    {FtsIndex::ObservationsExact, "observations_exact", "SELECT COUNT(*) FROM observations_exact_docsize",
     "INSERT INTO observations_exact(observations_exact) VALUES('rebuild')", fts_triggers::kObservationsExact},
    {FtsIndex::ObservationsStemmed, "observations_stemmed", "SELECT COUNT(*) FROM observations_stemmed_docsize",
     "INSERT INTO observations_stemmed(observations_stemmed) VALUES('rebuild')", fts_triggers::kObservationsStemmed},
    {FtsIndex::PromptsFts, "prompts_fts", "SELECT COUNT(*) FROM prompts_fts_docsize",
     "INSERT INTO prompts_fts(prompts_fts) VALUES('rebuild')", fts_triggers::kPromptsFts},
};

inline constexpr const FullTextIndex& full_text_index(FtsIndex index) {
  return kFullTextIndexRows[static_cast<int>(index)];
}
inline constexpr std::string_view fts_index_name(FtsIndex index) { return full_text_index(index).name; }

inline constexpr auto kFullTextIndexes = [] {
  std::array<FtsIndex, std::size(kFullTextIndexRows)> all{};
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = kFullTextIndexRows[i].index;
  return all;
}();

namespace detail {
constexpr std::size_t full_text_trigger_count() {
  std::size_t n = 0;
  for (const FullTextIndex& row : kFullTextIndexRows) n += row.triggers.size();
  return n;
}
constexpr bool rows_in_enum_order() {
  for (std::size_t i = 0; i < std::size(kFullTextIndexRows); ++i)
    if (static_cast<std::size_t>(kFullTextIndexRows[i].index) != i) return false;
  return true;
}
}  // namespace detail
static_assert(detail::rows_in_enum_order(), "full_text_index() indexes the rows by FtsIndex");

// Every full-text trigger, index by index in row order: the order they are dropped, restored and listed.
inline constexpr auto kFullTextTriggers = [] {
  std::array<std::string_view, detail::full_text_trigger_count()> all{};
  std::size_t n = 0;
  for (const FullTextIndex& row : kFullTextIndexRows)
    for (const std::string_view name : row.triggers) all[n++] = name;
  return all;
}();

// Number of documents in the index (rows of its _docsize table).
std::expected<std::int64_t, StoreError> fts_row_count(Db& db, FtsIndex index);

// The newest text that creates the trigger, from "CREATE TRIGGER <name> " through its line "END;";
// none for a name no schema text defines.
std::optional<std::string> trigger_sql(std::string_view trigger_name);

// Refreshes observation_stems from the memories (when the table exists), then rebuilds each
// full-text index that exists from its content table.
std::expected<void, StoreError> rebuild_fts_index(Db& db);

// The full-text triggers that do not exist, in list order.
std::expected<std::vector<std::string_view>, StoreError> missing_triggers(Db& db);

// ---- Tables ----

// The tables of the schema. Helpers that must name a table in SQL take one of these, never a text.
enum class SchemaTable {
  Sessions,
  Observations,
  Prompts,
  PromptDeletions,
  ObservationVersions,
  ObservationDeletions,
  MemoryRelations,
  SyncChunks,
  SyncState,
  SyncMutations,
  SyncEnrolledProjects,
  SyncDeferredMutations,
  SyncUpgradeState,
  ObservationVectors,
  ObservationStems,
  ObservationsFts,
  ObservationsExact,
  ObservationsStemmed,
  PromptsFts,
};
std::string_view schema_table_name(SchemaTable table);

struct TableColumn {
  std::string name;
  // 0 outside the primary key; 1, 2, … for the key's columns in key order.
  int primary_key_position = 0;
};

// The table's columns in order; empty when the table does not exist.
std::expected<std::vector<TableColumn>, StoreError> table_columns(Db& db, SchemaTable table);

// ---- Backups ----

struct SchemaBackup {
  std::int32_t version = 0;
  std::filesystem::path path;
};

// "<file name>.pre-schema-<version>" beside the database ("velto.db" when the path has no file name).
std::filesystem::path backup_path(const std::filesystem::path& database_path, std::int32_t version);

// The backups in `directory` whose names are `prefix` followed by a signed 32-bit decimal number,
// in directory order. A directory that cannot be listed yields none.
std::vector<SchemaBackup> list_schema_backups(const std::filesystem::path& directory, std::string_view prefix);

}  // namespace velto::store::schema
