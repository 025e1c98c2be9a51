#include "doctor/diagnostics.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>

#include "doctor/counts.hpp"
#include "hooks/spool.hpp"
#include "platform/fs.hpp"
#include "platform/log.hpp"
#include "rules/normalize.hpp"
#include "search/stemming.hpp"
#include "semantic/files.hpp"
#include "semantic/status.hpp"
#include "settings/language.hpp"
#include "settings/settings.hpp"
#include "store/rows.hpp"
#include "sync/target.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace velto::doctor {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using store::schema::FtsIndex;

// The canonical types a type filter can name, in the order the fold sentence lists them.
constexpr std::string_view kFilterableTypes =
    "bugfix, decision, policy, architecture, discovery, pattern, config, preference";

constexpr std::string_view kSemanticOffModel =
    "semantic search is turned off by the semantic_search setting, so the model is not looked for";
constexpr std::string_view kSemanticOffVectors =
    "semantic search is turned off by the semantic_search setting, so no vector is made or read";
constexpr std::string_view kNoModelInBuildVectors =
    "semantic search is not available in this build, which pins no model files, so no vector is made or read";

// Problems that make the everyday settings reader set the whole file aside. Their texts are the
// settings checker's own; the doctor test of a repeated key keeps the two in step.
bool sets_whole_file_aside(std::string_view problem) {
  return problem == "the file is not JSON" || problem == "the file is not a JSON object" ||
         problem.ends_with(" occurs more than once, so every answer in the file is read past");
}

// What a database failure says inside a detail: SQLite's own text, without the store's prefix.
std::string sqlite_text(const store::StoreError& error) {
  if (const store::SqliteError* e = error.sqlite()) return e->message;
  return error.message();
}

std::string writer_busy_detail(std::string_view word) {
  return fmt::format("the {} full-text index {}", word, kWriterBusyText);
}

std::string json_text(std::string_view text) {
  return util::is_valid_utf8(text) ? std::string(text) : util::lossy_utf8(text);
}

template <class Range, class F>
std::string join(const Range& items, std::string_view separator, F&& show) {
  std::string out;
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += separator;
    first = false;
    out += show(item);
  }
  return out;
}

std::expected<std::int64_t, store::StoreError> query_count(store::Db& db, std::string_view sql) {
  return store::query_required_row(db, sql, {}, [](const store::Row& r) { return r.integer(0); });
}

struct Prelude {
  std::int64_t observations = 0;
  std::int64_t prompts = 0;
  std::expected<std::int64_t, store::StoreError> observation_fts_rows = -1;
  std::expected<std::int64_t, store::StoreError> prompt_fts_rows = -1;
  std::int64_t pending_mutations = 0;
  std::string journal_mode;
  std::int64_t busy_timeout_ms = 0;
};

std::expected<Prelude, store::StoreError> read_prelude(store::Db& db) {
  Prelude p;
  auto observations = query_count(db, "SELECT COUNT(*) FROM observations");
  if (!observations) return std::unexpected(std::move(observations.error()));
  p.observations = *observations;
  auto prompts = query_count(db, "SELECT COUNT(*) FROM prompts");
  if (!prompts) return std::unexpected(std::move(prompts.error()));
  p.prompts = *prompts;
  p.observation_fts_rows = store::schema::fts_row_count(db, FtsIndex::ObservationsFts);
  p.prompt_fts_rows = store::schema::fts_row_count(db, FtsIndex::PromptsFts);
  auto pending = query_count(db, "SELECT COUNT(*) FROM sync_mutations WHERE acked_at IS NULL");
  if (!pending) return std::unexpected(std::move(pending.error()));
  p.pending_mutations = *pending;
  auto mode = store::query_required_row(db, "PRAGMA journal_mode", {}, [](const store::Row& r) { return r.text(0); });
  if (!mode) return std::unexpected(std::move(mode.error()));
  p.journal_mode = std::move(*mode);
  auto busy = read_busy_timeout(db);
  if (!busy) return std::unexpected(std::move(busy.error()));
  p.busy_timeout_ms = *busy;
  return p;
}

struct CheckContext {
  store::Store& store;
  store::Db& db;
  const Prelude& prelude;
  DoctorReport& report;
  const CitationCheckContext* citation_context;
  const citations::CitationCheckLimits& citation_limits;
  // The directory holding the database; empty when the path has none.
  fs::path data_dir;
  // A check that needs the write lock waited for it in vain.
  bool writer_busy = false;
};

using CheckResult = std::expected<DoctorCheck, store::StoreError>;

bool semantic_switched_off(const CheckContext& c) {
  if (c.data_dir.empty()) return false;
  const auto on = settings::load_settings(c.data_dir).semantic_search;
  return on.has_value() && !*on;
}

fs::path data_dir_or_dot(const CheckContext& c) { return c.data_dir.empty() ? fs::path(".") : c.data_dir; }

// Once one check has waited the whole busy timeout for another process's write, the remaining
// checks that need the write lock say so at once: the doctor waits one busy timeout at most.
DoctorCheck fts_integrity(CheckContext& c, std::string_view code, FtsIndex index, std::string_view word) {
  if (c.writer_busy) return doctor_check_failed(code, writer_busy_detail(word));
  auto failure = fts_integrity_check(c.db, index, word);
  if (!failure) return doctor_check_ok(code);
  if (failure->busy) {
    c.writer_busy = true;
    return doctor_check_failed(code, std::move(failure->detail));
  }
  return doctor_check_error(code, std::move(failure->detail));
}

DoctorCheck row_mismatch(std::string_view code, std::string_view word, std::int64_t rows, std::int64_t documents) {
  if (rows == documents) return doctor_check_ok(code);
  return doctor_check_error(
      code, fmt::format("{} FTS row mismatch: table={}, fts={}; {}", word, rows, documents, FTS_REBUILD_HINT));
}

CheckResult check_sqlite_integrity(CheckContext& c) {
  constexpr std::string_view kCode = "sqlite_integrity";
  auto stmt = prepare(c.db, "PRAGMA integrity_check");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto lines = store::text_rows(std::move(*stmt));
  if (!lines) return std::unexpected(std::move(lines.error()));
  c.report.integrity_check = *lines;
  if (lines->size() == 1 && lines->front() == "ok") return doctor_check_ok(kCode);
  const std::string listed =
      join(*lines, ", ", [](const std::string& line) { return fmt::format("\"{}\"", store::escape_debug_text(line)); });
  return doctor_check_error(kCode, fmt::format("SQLite integrity check: [{}]", listed));
}

CheckResult check_foreign_keys(CheckContext& c) {
  constexpr std::string_view kCode = "foreign_keys";
  auto stmt = prepare(c.db, "PRAGMA foreign_key_check");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto rows = store::foreign_key_violation_rows(std::move(*stmt));
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<ForeignKeyViolation> violations;
  for (store::ForeignKeyViolationRow& r : *rows) {
    violations.push_back(ForeignKeyViolation{std::move(r.table), r.rowid, std::move(r.parent), r.fk_index});
  }
  const std::size_t n = violations.size();
  c.report.foreign_key_violations = std::move(violations);
  if (n == 0) return doctor_check_ok(kCode);
  return doctor_check_error(kCode, fmt::format("{} foreign key violation(s)", n));
}

CheckResult check_observation_fts_integrity(CheckContext& c) {
  DoctorCheck check = fts_integrity(c, "observation_fts_integrity", FtsIndex::ObservationsFts, "observation");
  c.report.observation_fts_ok = check.ok;
  return check;
}

CheckResult check_prompt_fts_integrity(CheckContext& c) {
  DoctorCheck check = fts_integrity(c, "prompt_fts_integrity", FtsIndex::PromptsFts, "prompt");
  c.report.prompt_fts_ok = check.ok;
  return check;
}

CheckResult check_observation_fts_sync(CheckContext& c) {
  constexpr std::string_view kCode = "observation_fts_sync";
  const auto& documents = c.prelude.observation_fts_rows;
  if (!documents) {
    return doctor_check_unchecked(kCode, "the observation full-text index row count", sqlite_text(documents.error()));
  }
  return row_mismatch(kCode, "observation", c.prelude.observations, *documents);
}

CheckResult check_observation_exact_fts_integrity(CheckContext& c) {
  return fts_integrity(c, "observation_exact_fts_integrity", FtsIndex::ObservationsExact, "unstemmed observation");
}

CheckResult check_observation_exact_fts_sync(CheckContext& c) {
  constexpr std::string_view kCode = "observation_exact_fts_sync";
  auto documents = store::schema::fts_row_count(c.db, FtsIndex::ObservationsExact);
  if (!documents) {
    return doctor_check_unchecked(kCode, "the unstemmed observation full-text index row count",
                                  sqlite_text(documents.error()));
  }
  return row_mismatch(kCode, "unstemmed observation", c.prelude.observations, *documents);
}

CheckResult check_observation_stems_fts_integrity(CheckContext& c) {
  return fts_integrity(c, "observation_stems_fts_integrity", FtsIndex::ObservationsStemmed, "Snowball observation");
}

CheckResult check_observation_stems_sync(CheckContext& c) {
  constexpr std::string_view kCode = "observation_stems_sync";
  auto stems = query_count(c.db, "SELECT COUNT(*) FROM observation_stems");
  auto eligible = query_count(c.db, "SELECT COUNT(*) FROM observations WHERE typeof(id) = 'integer'");
  auto documents = store::schema::fts_row_count(c.db, FtsIndex::ObservationsStemmed);
  for (const auto* failed : {&eligible, &stems, &documents}) {
    if (!*failed)
      return doctor_check_unchecked(kCode, "the Snowball observation index row counts", failed->error().message());
  }
  if (*eligible == *stems && *stems == *documents) return doctor_check_ok(kCode);
  return doctor_check_error(
      kCode,
      fmt::format("Snowball observation index row mismatch: memories that can have stems={}, stems={}, fts={}; {}",
                  *eligible, *stems, *documents, FTS_REBUILD_HINT));
}

CheckResult check_prompt_fts_sync(CheckContext& c) {
  constexpr std::string_view kCode = "prompt_fts_sync";
  const auto& documents = c.prelude.prompt_fts_rows;
  if (!documents) {
    return doctor_check_unchecked(kCode, "the prompt full-text index row count", sqlite_text(documents.error()));
  }
  return row_mismatch(kCode, "prompt", c.prelude.prompts, *documents);
}

CheckResult check_journal_mode(CheckContext& c) {
  constexpr std::string_view kCode = "journal_mode";
  if (util::ascii_iequals(c.prelude.journal_mode, "wal")) return doctor_check_ok(kCode);
  return doctor_check_failed(kCode, fmt::format("journal mode is {}, not wal", c.prelude.journal_mode));
}

CheckResult check_busy_timeout(CheckContext& c) {
  constexpr std::string_view kCode = "busy_timeout";
  const std::int64_t expected = store::busy_timeout_ms(c.store.options().busy_timeout);
  const std::int64_t current = c.prelude.busy_timeout_ms;
  if (current <= 0) return doctor_check_failed(kCode, "the store cannot wait for another writer at all");
  if (current > expected) {
    return doctor_check_failed(
        kCode, fmt::format("busy timeout is {}ms, more than the {}ms this store was opened with", current, expected));
  }
  return doctor_check_ok(kCode);
}

CheckResult check_full_text_triggers(CheckContext& c) {
  constexpr std::string_view kCode = "full_text_triggers";
  auto missing = store::schema::missing_triggers(c.db);
  if (!missing) return doctor_check_unchecked(kCode, "the full-text triggers", sqlite_text(missing.error()));
  if (missing->empty()) return doctor_check_ok(kCode);
  return doctor_check_error(
      kCode,
      fmt::format("{} of the triggers that keep the full-text indexes level with the rows are missing ({}), so "
                  "edits made since stopped reaching search; `velto doctor --repair` puts them back and rebuilds",
                  missing->size(), join(*missing, ", ", [](std::string_view n) { return std::string(n); })));
}

CheckResult check_settings_readable(CheckContext& c) {
  constexpr std::string_view kCode = "settings_readable";
  if (c.data_dir.empty()) return doctor_check_ok(kCode);
  auto problems = settings::check_settings_file(c.data_dir);
  if (!problems) return doctor_check_unchecked(kCode, "the settings file", problems.error().message);
  if (problems->empty()) return doctor_check_ok(kCode);
  const std::string listed = join(*problems, "; ", [](const std::string& p) { return p; });
  // A file the reader sets aside as a whole keeps none of its answers, so the usual reassurance
  // that the rest still counts would be untrue.
  if (std::any_of(problems->begin(), problems->end(), [](const std::string& p) { return sets_whole_file_aside(p); })) {
    return doctor_check_failed(
        kCode, fmt::format("the settings beside this database are being read past and the defaults used instead, on: "
                           "{}; no answer in the file counts until this is fixed",
                           listed));
  }
  return doctor_check_failed(kCode, fmt::format("the settings beside this database are being read past and the default "
                                                "used instead, on: {}; every other answer in the file still counts",
                                                listed));
}

CheckResult check_memory_language(CheckContext& c) {
  constexpr std::string_view kCode = "memory_language";
  if (c.store.stem_language_defaulted()) {
    auto mislabeled = mislabeled_stem_count(c.db);
    if (!mislabeled) return std::unexpected(std::move(mislabeled.error()));
    if (*mislabeled == 0) return doctor_check_ok(kCode);
    return doctor_check_passed(
        kCode, fmt::format("{} memories are recorded under a language other than the one their words are in, so search "
                           "stems them wrongly; `velto doctor --repair` re-stems them",
                           *mislabeled));
  }
  auto counts = stem_language_counts(c.db);
  if (!counts) return std::unexpected(std::move(counts.error()));
  std::vector<std::pair<std::string, std::int64_t>> pairs;
  for (store::TextCount& tc : *counts) pairs.emplace_back(std::move(tc.text), tc.count);
  const auto others = search::stem_language_codes(pairs, c.store.stem_language());
  if (others.empty()) return doctor_check_ok(kCode);
  return doctor_check_passed(
      kCode, fmt::format("a new memory is written in {}, but {} memories already saved keep the language they were "
                         "written in and are not converted",
                         settings::language_code(c.store.stem_language()),
                         join(others, ", ", [](const auto& p) { return fmt::format("{} in {}", p.second, p.first); })));
}

CheckResult check_semantic_model(CheckContext& c) {
  constexpr std::string_view kCode = "semantic_model";
  if (semantic_switched_off(c)) return doctor_check_passed(kCode, std::string(kSemanticOffModel));
  const semantic::ModelStatus status = semantic::semantic_model_status(data_dir_or_dot(c), c.store.options().model_dir);
  std::string text = semantic::semantic_model_status_text(status);
  // A build that pins no model is not missing one: it is made to search by words.
  if (status.kind == semantic::ModelStatus::Kind::Verified || status.kind == semantic::ModelStatus::Kind::NotPinned)
    return doctor_check_passed(kCode, std::move(text));
  return doctor_check_failed(kCode, std::move(text));
}

CheckResult check_semantic_vectors(CheckContext& c) {
  constexpr std::string_view kCode = "semantic_vectors";
  if (semantic_switched_off(c)) return doctor_check_passed(kCode, std::string(kSemanticOffVectors));
  if (!semantic::build_pins_model()) return doctor_check_passed(kCode, std::string(kNoModelInBuildVectors));
  auto coverage = semantic::count_vector_coverage(c.db);
  if (!coverage) {
    return doctor_check_error(kCode,
                              fmt::format("the vector coverage could not be read: {}", sqlite_text(coverage.error())));
  }
  if (coverage->covered == coverage->total) {
    return doctor_check_passed(
        kCode, fmt::format("every one of the {} memories the stage can reach has a current vector", coverage->total));
  }
  return doctor_check_failed(
      kCode,
      fmt::format("{} of {} memories the stage can reach have a current vector; the rest are found by their words "
                  "only until the background backfill or `velto doctor --repair` embeds them",
                  coverage->covered, coverage->total));
}

CheckResult check_topic_key_uniqueness(CheckContext& c) {
  constexpr std::string_view kCode = "topic_key_uniqueness";
  auto groups = duplicate_topic_key_count(c.db);
  if (!groups) return doctor_check_unchecked(kCode, "the topic keys", sqlite_text(groups.error()));
  if (*groups == 0) return doctor_check_ok(kCode);
  return doctor_check_error(
      kCode,
      fmt::format("{} topic key(s) name more than one live memory in the same project and scope, so a save under "
                  "one of them revises whichever comes first and leaves the rest unreachable by that key; read "
                  "them with `velto search <key>` and give one of each pair a key of its own",
                  *groups));
}

CheckResult check_observation_type_searchable(CheckContext& c) {
  constexpr std::string_view kCode = "observation_type_searchable";
  auto types = unsearchable_type_counts(c.db);
  if (!types) return doctor_check_unchecked(kCode, "the memory types", sqlite_text(types.error()));
  if (types->empty()) return doctor_check_ok(kCode);
  std::int64_t total = 0;
  for (const auto& t : *types) total += t.second;
  constexpr std::size_t kListed = 8;
  const std::vector<std::pair<std::string, std::int64_t>> shown(
      types->begin(), types->begin() + static_cast<std::ptrdiff_t>(std::min(kListed, types->size())));
  const std::string more =
      types->size() > kListed ? fmt::format(", and {} more word(s)", types->size() - kListed) : std::string();
  return doctor_check_failed(
      kCode,
      fmt::format("{} memories carry a type no filtered search can name: {}{}. The save door now folds an unknown "
                  "type onto {}; `velto doctor --repair` folds these too",
                  total, join(shown, ", ", [](const auto& t) { return fmt::format("{} ({})", t.first, t.second); }),
                  more, kFilterableTypes));
}

CheckResult check_observation_hash_sync(CheckContext& c) {
  constexpr std::string_view kCode = "observation_hash_sync";
  auto stale = stale_hash_count(c.db);
  if (!stale) return doctor_check_unchecked(kCode, "the memory hashes", sqlite_text(stale.error()));
  if (*stale == 0) return doctor_check_ok(kCode);
  return doctor_check_error(kCode,
                            fmt::format("{} memories carry a hash that no longer describes them, so nothing can be "
                                        "deduplicated against them; run `velto doctor --repair` to take it again",
                                        *stale));
}

CheckResult check_orphan_versions(CheckContext& c) {
  constexpr std::string_view kCode = "orphan_versions";
  auto orphans = orphan_version_count(c.db);
  if (!orphans) return doctor_check_unchecked(kCode, "the version history", sqlite_text(orphans.error()));
  if (*orphans == 0) return doctor_check_ok(kCode);
  return doctor_check_failed(kCode,
                             fmt::format("{} version rows belong to no memory, the earlier text of memories deleted "
                                         "before hard deletes removed it; `velto doctor --repair` removes them",
                                         *orphans));
}

CheckResult check_hook_spool(CheckContext& c) {
  constexpr std::string_view kCode = "hook_spool";
  auto backlog = hooks::spool_backlog(hooks::spool_dir(data_dir_or_dot(c)));
  if (!backlog) return doctor_check_unchecked(kCode, "the hook capture spool", backlog.error().message());
  if (backlog->waiting == 0) return doctor_check_ok(kCode);
  const std::string age =
      backlog->oldest ? hooks::format_age(static_cast<std::uint64_t>(backlog->oldest->count() / 1000)) : "a moment";
  return doctor_check_failed(kCode, fmt::format("{} hook capture(s) are waiting beside the store to be stored and the "
                                                "oldest is {} old; `velto doctor --repair` replays them",
                                                backlog->waiting, age));
}

// Pulled changes that could not be applied: the store is sound, but this machine differs from
// the others until they are replayed.
CheckResult check_sync_set_aside(CheckContext& c) {
  constexpr std::string_view kCode = "sync_set_aside";
  auto dead = sync::count_set_aside_mutations(c.db);
  if (!dead) return doctor_check_unchecked(kCode, "the changes sync set aside", sqlite_text(dead.error()));
  if (*dead == 0) return doctor_check_ok(kCode);
  return doctor_check_failed(kCode, sync::set_aside_notice(*dead));
}

DoctorSeverity from_citation_severity(citations::CheckSeverity s) {
  switch (s) {
    case citations::CheckSeverity::Error:
      return DoctorSeverity::Error;
    case citations::CheckSeverity::Warning:
      return DoctorSeverity::Warning;
    case citations::CheckSeverity::Info:
      break;
  }
  return DoctorSeverity::Info;
}

CheckResult check_stale_citations(CheckContext& c) {
  const citations::CitationCheck found = citations::check_stale_citations(c.db, *c.citation_context, c.citation_limits);
  return DoctorCheck{found.code, found.ok, found.detail, from_citation_severity(found.severity)};
}

struct CheckEntry {
  std::string_view code;
  CheckResult (*run)(CheckContext&);
};

constexpr CheckEntry kRunOrder[] = {
    {"sqlite_integrity", check_sqlite_integrity},
    {"foreign_keys", check_foreign_keys},
    {"observation_fts_integrity", check_observation_fts_integrity},
    {"prompt_fts_integrity", check_prompt_fts_integrity},
    {"observation_fts_sync", check_observation_fts_sync},
    {"observation_exact_fts_integrity", check_observation_exact_fts_integrity},
    {"observation_exact_fts_sync", check_observation_exact_fts_sync},
    {"observation_stems_fts_integrity", check_observation_stems_fts_integrity},
    {"observation_stems_sync", check_observation_stems_sync},
    {"prompt_fts_sync", check_prompt_fts_sync},
    {"journal_mode", check_journal_mode},
    {"busy_timeout", check_busy_timeout},
    {"full_text_triggers", check_full_text_triggers},
    {"settings_readable", check_settings_readable},
    {"memory_language", check_memory_language},
    {"semantic_model", check_semantic_model},
    {"semantic_vectors", check_semantic_vectors},
    {"topic_key_uniqueness", check_topic_key_uniqueness},
    {"observation_type_searchable", check_observation_type_searchable},
    {"observation_hash_sync", check_observation_hash_sync},
    {"orphan_versions", check_orphan_versions},
    {"hook_spool", check_hook_spool},
    {"sync_set_aside", check_sync_set_aside},
    {"stale_citations", check_stale_citations},
};
static_assert(std::size(kRunOrder) == DOCTOR_CHECK_CODES.size());

}  // namespace

std::shared_ptr<spdlog::logger> diagnostics_logger() {
  static const std::string kTarget = "velto::store::diagnostics";
  return platform::target_logger(kTarget);
}

std::string_view doctor_severity_text(DoctorSeverity severity) {
  switch (severity) {
    case DoctorSeverity::Error:
      return "error";
    case DoctorSeverity::Warning:
      return "warning";
    case DoctorSeverity::Info:
      break;
  }
  return "info";
}

DoctorCheck doctor_check_ok(std::string_view code) {
  return DoctorCheck{std::string(code), true, std::nullopt, DoctorSeverity::Info};
}
DoctorCheck doctor_check_passed(std::string_view code, std::string detail) {
  return DoctorCheck{std::string(code), true, std::move(detail), DoctorSeverity::Info};
}
DoctorCheck doctor_check_failed(std::string_view code, std::string detail) {
  return DoctorCheck{std::string(code), false, std::move(detail), DoctorSeverity::Warning};
}
DoctorCheck doctor_check_error(std::string_view code, std::string detail) {
  return DoctorCheck{std::string(code), false, std::move(detail), DoctorSeverity::Error};
}
DoctorCheck doctor_check_unchecked(std::string_view code, std::string_view what, std::string_view error) {
  return doctor_check_error(code, fmt::format("{} could not be checked: {}", what, error));
}

void push_check(std::vector<std::string>& issues, std::vector<DoctorCheck>& checks, DoctorCheck check) {
  if (!check.ok && check.severity == DoctorSeverity::Error && check.detail) issues.push_back(*check.detail);
  checks.push_back(std::move(check));
}

std::optional<FtsIntegrityFailure> fts_integrity_check(store::Db& db, FtsIndex index, std::string_view word) {
  const std::string_view name = store::schema::fts_index_name(index);
  const auto checked = db.exec(fmt::format("INSERT INTO {0}({0}) VALUES ('integrity-check')", name));
  if (checked) return std::nullopt;
  const store::SqliteError& e = checked.error();
  if (e.code != store::SqliteError::kNotSqlite && (e.code & 0xff) == SQLITE_CORRUPT) {
    return FtsIntegrityFailure{fmt::format("the {} full-text index {}: {}; {}", word, "failed its integrity check",
                                           e.message, FTS_REBUILD_HINT)};
  }
  if (store::is_store_busy(store::StoreError::database(e))) {
    return FtsIntegrityFailure{writer_busy_detail(word), true};
  }
  return FtsIntegrityFailure{fmt::format("the {} full-text index {}: {}", word, "could not be checked", e.message)};
}

std::expected<std::int64_t, store::StoreError> duplicate_topic_key_count(store::Db& db) {
  return query_count(db,
                     "SELECT COUNT(*) FROM (SELECT 1 FROM observations WHERE topic_key IS NOT NULL AND trim(topic_key) "
                     "<> '' AND deleted_at IS NULL GROUP BY topic_key, project, scope HAVING COUNT(*) > 1)");
}

std::expected<std::vector<std::pair<std::string, std::int64_t>>, store::StoreError> unsearchable_type_counts(
    store::Db& db) {
  auto stmt = prepare(db, "SELECT type, COUNT(*) FROM observations WHERE deleted_at IS NULL GROUP BY type");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto rows = store::text_count_rows(std::move(*stmt));
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<std::pair<std::string, std::int64_t>> out;
  for (store::TextCount& row : *rows) {
    if (!rules::is_canonical_type(row.text)) out.emplace_back(std::move(row.text), row.count);
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  });
  return out;
}

std::expected<std::int64_t, store::StoreError> stale_hash_count(store::Db& db) {
  auto stmt = prepare(db, "SELECT content, normalized_hash FROM observations WHERE deleted_at IS NULL");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  std::int64_t stale = 0;
  auto read = store::read_rows(std::move(*stmt), [&](const store::Row& r) -> std::expected<bool, store::StoreError> {
    auto content = r.text(0);
    if (!content) return std::unexpected(std::move(content.error()));
    auto hash = r.optional_text(1);
    if (!hash) return std::unexpected(std::move(hash.error()));
    if (!*hash || **hash != rules::compute_normalized_hash(*content)) ++stale;
    return true;
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return stale;
}

std::expected<std::int64_t, store::StoreError> orphan_version_count(store::Db& db) {
  static const std::string kSql =
      fmt::format("SELECT COUNT(*) FROM observation_versions WHERE {}", kOrphanVersionCondition);
  return query_count(db, kSql);
}

std::expected<DoctorReport, store::StoreError> run_doctor(store::Store& store, std::optional<std::string_view> filter,
                                                          const CitationCheckContext* citation_context,
                                                          const citations::CitationCheckLimits& citation_limits) {
  auto use = store.use();
  store::Db& db = use.db();
  auto prelude = read_prelude(db);
  if (!prelude) return std::unexpected(std::move(prelude.error()));

  DoctorReport report;
  CheckContext context{store, db, *prelude, report, citation_context, citation_limits, store.data_dir()};
  for (const CheckEntry& entry : kRunOrder) {
    if (filter && *filter != entry.code) continue;
    if (entry.code == citations::kStaleCitationsCode && citation_context == nullptr) continue;
    auto check = entry.run(context);
    if (!check) return std::unexpected(std::move(check.error()));
    if (!check->ok && check->severity == DoctorSeverity::Error) {
      diagnostics_logger()->debug("doctor check failed check={} detail={}", check->code, check->detail.value_or(""));
    }
    push_check(report.issues, report.checks, std::move(*check));
  }

  report.healthy = std::none_of(report.checks.begin(), report.checks.end(),
                                [](const DoctorCheck& c) { return !c.ok && c.severity == DoctorSeverity::Error; });
  report.version = store::schema::version_text();
  auto version = store::schema::read_user_version(db);
  if (!version) return std::unexpected(std::move(version.error()));
  report.schema_version = *version;
  report.schema_supported = store::schema::CURRENT_SCHEMA_VERSION;
  report.observations = prelude->observations;
  report.observation_fts_rows = prelude->observation_fts_rows.value_or(-1);
  report.prompts = prelude->prompts;
  report.prompt_fts_rows = prelude->prompt_fts_rows.value_or(-1);
  report.pending_mutations = prelude->pending_mutations;
  report.journal_mode = prelude->journal_mode;
  report.busy_timeout_ms = prelude->busy_timeout_ms;
  return report;
}

std::expected<DoctorAnswer, store::StoreError> doctor_checks(store::Store& store, std::optional<std::string_view> check,
                                                             const std::optional<rules::ProjectName>& project,
                                                             const ProjectLister& list_projects,
                                                             const CitationCheckContext* citation_context,
                                                             const citations::CitationCheckLimits& citation_limits) {
  std::optional<std::string_view> code;
  if (check) {
    const std::string_view trimmed = util::trim(*check);
    if (!trimmed.empty()) code = trimmed;
  }
  if (code) {
    if (std::find(DOCTOR_CHECK_CODES.begin(), DOCTOR_CHECK_CODES.end(), *code) == DOCTOR_CHECK_CODES.end()) {
      return std::unexpected(store::StoreError::invalid_parameter(
          fmt::format("unknown check {}; valid codes are {}", *code,
                      join(DOCTOR_CHECK_CODES, ", ", [](std::string_view c) { return std::string(c); }))));
    }
    if (*code == citations::kStaleCitationsCode && citation_context == nullptr) {
      return std::unexpected(store::StoreError::invalid_parameter(
          fmt::format("check {0} reads the repository of the directory it is run from and runs git, so only `velto "
                      "doctor --check {0}` can ask for it; it is not part of an unfiltered report",
                      *code)));
    }
  }
  auto report = run_doctor(store, code, citation_context, citation_limits);
  if (!report) return std::unexpected(std::move(report.error()));

  DoctorAnswer answer{std::move(*report), std::nullopt};
  if (project) {
    const std::string& name = project->str();
    if (!name.empty()) {
      if (!list_projects)
        return std::unexpected(store::StoreError::invalid_parameter("project statistics are not available here"));
      auto entries = list_projects(store);
      if (!entries) return std::unexpected(std::move(entries.error()));
      auto found =
          std::find_if(entries->begin(), entries->end(), [&](const store::ProjectEntry& e) { return e.name == name; });
      if (found == entries->end())
        return std::unexpected(store::StoreError::invalid_parameter("unknown project " + name));
      answer.project_stats = std::move(*found);
    }
  }
  return answer;
}

json doctor_report_json(const DoctorReport& report) {
  json out = json::object();
  out["healthy"] = report.healthy;
  out["version"] = json_text(report.version);
  out["schema_version"] = report.schema_version;
  out["schema_supported"] = report.schema_supported;
  json checks = json::array();
  for (const DoctorCheck& c : report.checks) {
    json check = json::object();
    check["code"] = json_text(c.code);
    check["ok"] = c.ok;
    if (c.detail) check["detail"] = json_text(*c.detail);
    check["severity"] = doctor_severity_text(c.severity);
    checks.push_back(std::move(check));
  }
  out["checks"] = std::move(checks);
  if (report.integrity_check) {
    json lines = json::array();
    for (const std::string& line : *report.integrity_check) lines.push_back(json_text(line));
    out["integrity_check"] = std::move(lines);
  }
  if (report.foreign_key_violations) {
    json violations = json::array();
    for (const ForeignKeyViolation& v : *report.foreign_key_violations) {
      json row = json::object();
      row["table"] = json_text(v.table);
      if (v.row_id) row["row_id"] = *v.row_id;
      row["parent"] = json_text(v.parent);
      row["foreign_key_index"] = v.foreign_key_index;
      violations.push_back(std::move(row));
    }
    out["foreign_key_violations"] = std::move(violations);
  }
  if (report.observation_fts_ok) out["observation_fts_ok"] = *report.observation_fts_ok;
  if (report.prompt_fts_ok) out["prompt_fts_ok"] = *report.prompt_fts_ok;
  out["observations"] = report.observations;
  out["observation_fts_rows"] = report.observation_fts_rows;
  out["prompts"] = report.prompts;
  out["prompt_fts_rows"] = report.prompt_fts_rows;
  out["pending_mutations"] = report.pending_mutations;
  out["journal_mode"] = json_text(report.journal_mode);
  out["busy_timeout_ms"] = report.busy_timeout_ms;
  json issues = json::array();
  for (const std::string& issue : report.issues) issues.push_back(json_text(issue));
  out["issues"] = std::move(issues);
  return out;
}

json index_rebuilds_json(const std::vector<IndexRebuild>& rebuilds) {
  json out = json::array();
  for (const IndexRebuild& r : rebuilds) {
    json row = json::object();
    row["index"] = json_text(r.index);
    row["rows_before"] = r.rows_before;
    row["rows_after"] = r.rows_after;
    out.push_back(std::move(row));
  }
  return out;
}

json project_entry_json(const store::ProjectEntry& entry) {
  json out = json::object();
  out["name"] = json_text(entry.name);
  out["observation_count"] = entry.observation_count;
  out["session_count"] = entry.session_count;
  out["prompt_count"] = entry.prompt_count;
  json directories = json::array();
  for (const std::string& d : entry.directories) directories.push_back(json_text(d));
  out["directories"] = std::move(directories);
  if (entry.last_activity) out["last_activity"] = json_text(*entry.last_activity);
  return out;
}

std::expected<DoctorRepairs, store::StoreError> run_doctor_repairs(store::Store& store) {
  DoctorRepairs done;
  auto restored = restore_missing_triggers(store);
  if (!restored) return std::unexpected(std::move(restored.error()));
  for (std::string_view name : *restored) done.restored_triggers.emplace_back(name);
  auto restemmed = repair_stem_languages(store);
  if (!restemmed) return std::unexpected(std::move(restemmed.error()));
  done.restemmed = *restemmed;
  auto rebuilt = rebuild_search_indexes(store);
  if (!rebuilt) return std::unexpected(std::move(rebuilt.error()));
  done.rebuilt = std::move(*rebuilt);
  auto rehashed = recompute_normalized_hashes(store);
  if (!rehashed) return std::unexpected(std::move(rehashed.error()));
  done.rehashed = *rehashed;
  auto folded = normalize_observation_types(store);
  if (!folded) return std::unexpected(std::move(folded.error()));
  done.folded_types = *folded;
  auto pruned = prune_orphan_versions(store);
  if (!pruned) return std::unexpected(std::move(pruned.error()));
  done.removed_orphan_versions = *pruned;
  done.embedded = semantic::vector_backfill_command(store).embedded;
  return done;
}

json doctor_command_json(const DoctorAnswer& answer, const DoctorRepairs* repairs,
                         std::optional<std::string_view> check) {
  json out = doctor_report_json(answer.report);
  if (repairs) {
    json triggers = json::array();
    for (const std::string& name : repairs->restored_triggers) triggers.push_back(name);
    out["restored_triggers"] = std::move(triggers);
    out["rebuilt"] = index_rebuilds_json(repairs->rebuilt);
    out["restemmed"] = repairs->restemmed;
    out["rehashed"] = repairs->rehashed;
    out["embedded"] = repairs->embedded;
    out["folded_types"] = repairs->folded_types;
    out["removed_orphan_versions"] = repairs->removed_orphan_versions;
  }
  if (check) {
    const std::string_view trimmed = util::trim(*check);
    if (!trimmed.empty()) out["check"] = json_text(trimmed);
  }
  if (answer.project_stats) {
    out["project"] = json_text(answer.project_stats->name);
    out["project_stats"] = project_entry_json(*answer.project_stats);
  }
  return out;
}

}  // namespace velto::doctor
