#pragma once
// The doctor: a read-only health report of an open store, made of named checks that each pass
// or fail with a severity and a sentence for the reader, and the repair sequence of
// `velto doctor --repair`.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "citations/check.hpp"
#include "doctor/repairs.hpp"
#include "rules/project_name.hpp"
#include "store/error.hpp"
#include "store/records.hpp"
#include "store/schema.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"

namespace spdlog {
class logger;
}

namespace velto::doctor {

// The logger named "velto::store::diagnostics", shared by the doctor, the repairs and the counts.
std::shared_ptr<spdlog::logger> diagnostics_logger();

// The check codes in the order the "valid codes" message lists them (they run in another order),
// taken from the table of checks.
extern const std::span<const std::string_view> DOCTOR_CHECK_CODES;

inline constexpr std::string_view FTS_REBUILD_HINT = "`velto doctor --repair` rebuilds it from the rows it covers";

enum class DoctorSeverity { Error, Warning, Info };
std::string_view doctor_severity_text(DoctorSeverity severity);

struct DoctorCheck {
  std::string code;
  bool ok = false;
  // Absent on a plain pass.
  std::optional<std::string> detail;
  DoctorSeverity severity = DoctorSeverity::Info;

  bool operator==(const DoctorCheck&) const = default;
};

DoctorCheck doctor_check_ok(std::string_view code);
DoctorCheck doctor_check_passed(std::string_view code, std::string detail);
// A degraded capability: a warning, the report stays healthy.
DoctorCheck doctor_check_failed(std::string_view code, std::string detail);
// Damage: an error, the report becomes unhealthy.
DoctorCheck doctor_check_error(std::string_view code, std::string detail);
// "{what} could not be checked: {error}", an error.
DoctorCheck doctor_check_unchecked(std::string_view code, std::string_view what, std::string_view error);

struct ForeignKeyViolation {
  std::string table;
  std::optional<std::int64_t> row_id;
  std::string parent;
  std::int64_t foreign_key_index = 0;

  bool operator==(const ForeignKeyViolation&) const = default;
};

struct DoctorReport {
  bool healthy = true;
  std::string version;
  std::int32_t schema_version = 0;
  std::int32_t schema_supported = 0;
  // In the order the checks ran.
  std::vector<DoctorCheck> checks;
  // Each present exactly when its check ran.
  std::optional<std::vector<std::string>> integrity_check;
  std::optional<std::vector<ForeignKeyViolation>> foreign_key_violations;
  std::optional<bool> observation_fts_ok;
  std::optional<bool> prompt_fts_ok;
  std::int64_t observations = 0;
  std::int64_t observation_fts_rows = -1;
  std::int64_t prompts = 0;
  std::int64_t prompt_fts_rows = -1;
  std::int64_t pending_mutations = 0;
  std::string journal_mode;
  std::int64_t busy_timeout_ms = 0;
  // The detail of every check that failed as an error, in check order.
  std::vector<std::string> issues;
};

// Appends the check, first copying its detail to `issues` when it failed as an error.
void push_check(std::vector<std::string>& issues, std::vector<DoctorCheck>& checks, DoctorCheck check);

// The project listing `--project` is looked up in; the memory records supply it, so the store
// layer does not depend on them.
using ProjectLister = std::function<std::expected<std::vector<store::ProjectEntry>, store::StoreError>(store::Store&)>;

using citations::CitationCheckContext;

struct DoctorAnswer {
  DoctorReport report;
  // The named project's entry; absent when none was named or the name is blank.
  std::optional<store::ProjectEntry> project_stats;
};

// How a refusal writes the name it was sent: the command as typed, mem_doctor as a JSON string.
enum class RefusalNames { AsGiven, Quoted };

// A doctor request its refusals have passed.
struct DoctorRequest {
  // The trimmed check code; absent when none was given or it is blank, which asks for every check.
  std::optional<std::string_view> check;
  // The named project's entry; absent when none was named or the name is blank.
  std::optional<store::ProjectEntry> project_stats;
};

// The refusals of a doctor request, the same for the command and mem_doctor, each InvalidParameter:
// a check code that names no check, a check that reads the caller's repository asked for without a
// citation context, and a project no entry of `list_projects` carries. Reads only the listing.
std::expected<DoctorRequest, store::StoreError> doctor_request(
    store::Store& store, std::optional<std::string_view> check, const std::optional<rules::ProjectName>& project,
    const ProjectLister& list_projects, bool has_citation_context, RefusalNames names = RefusalNames::AsGiven);

// The check beside the catalogue's that a full disk fails, as an error: saves then fail.
inline constexpr std::string_view kDiskSpaceCode = "disk_space";

// The report shared by `velto doctor` and mem_doctor, once `doctor_request` has let the request
// through; stale_citations needs a context, which only the command gives. Reads only. After the
// checks asked for comes the disk check, failed where the disk holding the store is full.
std::expected<DoctorAnswer, store::StoreError> doctor_checks(store::Store& store, std::optional<std::string_view> check,
                                                             const std::optional<rules::ProjectName>& project,
                                                             const ProjectLister& list_projects = {},
                                                             const CitationCheckContext* citation_context = nullptr,
                                                             const citations::CitationCheckLimits& citation_limits = {},
                                                             RefusalNames names = RefusalNames::AsGiven);

// The checks in their run order; with a filter only that code's check. Only doctor_checks calls it.
std::expected<DoctorReport, store::StoreError> run_doctor(store::Store& store, std::optional<std::string_view> filter,
                                                          const CitationCheckContext* citation_context = nullptr,
                                                          const citations::CitationCheckLimits& citation_limits = {});

// What `velto doctor --repair` changed, step by step.
struct DoctorRepairs {
  std::vector<std::string> restored_triggers;
  std::int64_t restemmed = 0;
  std::vector<IndexRebuild> rebuilt;
  std::int64_t rehashed = 0;
  std::int64_t folded_types = 0;
  std::int64_t removed_orphan_versions = 0;
  std::int64_t embedded = 0;
};

// The repairs in their fixed order: triggers, stem languages, search indexes, hashes, types,
// orphan versions, then the vector backfill. The first failing repair ends the sequence with
// its error. The hook spool is not replayed here: storing captures needs the memory writers.
std::expected<DoctorRepairs, store::StoreError> run_doctor_repairs(store::Store& store);

// ---- The checks' own reads ----

// What a check that needs the write lock says when another process held it for the whole busy
// timeout: nothing is wrong with the store as far as anyone knows.
inline constexpr std::string_view kWriterBusyText =
    "could not be checked now: another velto process is writing to the store; run the doctor again";

// What a full-text index check says on a store opened read-only.
inline constexpr std::string_view kReadOnlyStoreText =
    "could not be checked: the store was opened without writing to it, and this check needs the write lock";

// Said with a failed integrity check: the damaged file is read out first, and not repaired.
inline constexpr std::string_view kDamagedStoreAdvice =
    "the file is damaged: save what it still holds with `velto export --output <file>` before any repair, and "
    "`velto doctor --repair` leaves a damaged file as it is";

// The lines of "PRAGMA integrity_check". Where damage stops the check itself, SQLite's error
// text is the last line, after those found before it.
std::expected<std::vector<std::string>, store::StoreError> integrity_check_lines(store::Db& db);
// Exactly the one line "ok".
bool integrity_passed(const std::vector<std::string>& lines);

struct FtsIntegrityFailure {
  // Names the index by the word it was given.
  std::string detail;
  // The check command (a write) could not get the write lock: the detail is the busy sentence.
  bool busy = false;
};

// Nothing when the index passes FTS5's integrity check, else why not.
std::optional<FtsIntegrityFailure> fts_integrity_check(store::Db& db, store::schema::FtsIndex index,
                                                       std::string_view word);
// Groups of live memories sharing a non-blank topic key within one project and scope.
std::expected<std::int64_t, store::StoreError> duplicate_topic_key_count(store::Db& db);
// (type word, live memories) for every type that is not canonical; by count descending, then word.
std::expected<std::vector<std::pair<std::string, std::int64_t>>, store::StoreError> unsearchable_type_counts(
    store::Db& db);
// Live memories whose stored hash is missing or does not match their content.
std::expected<std::int64_t, store::StoreError> stale_hash_count(store::Db& db);
std::expected<std::int64_t, store::StoreError> orphan_version_count(store::Db& db);

}  // namespace velto::doctor
