/*
 * Examines one store through a table of checks, gathers the results into a report, and runs the
 * repairs that answer several of them. doctor_checks first validates the request, then run_doctor
 * reads the shared figures once and walks kRunOrder, handing each check the same CheckContext, and
 * the disk is asked for room last. A finding is a DoctorCheck, while a StoreError means the check
 * itself broke: on damaged pages it becomes a finding, and otherwise it ends the whole report.
 * Only findings of Error severity become issues and make the report unhealthy. run_doctor_repairs
 * is a separate entry that writes, in an order its steps depend on.
 */
#include "doctor/diagnostics.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>

#include "doctor/counts.hpp"
#include "hooks/spool.hpp"
#include "memory/repairs.hpp"
#include "platform/fs.hpp"
#include "platform/log.hpp"
#include "platform/place.hpp"
#include "rules/normalize.hpp"
#include "search/stemming.hpp"
#include "semantic/files.hpp"
#include "semantic/status.hpp"
#include "settings/language.hpp"
#include "settings/settings.hpp"
#include "store/place_check.hpp"
#include "store/rows.hpp"
#include "sync/target.hpp"
#include "util/json_reader.hpp"
#include "util/text.hpp"

namespace velto::doctor {
namespace {

namespace fs = std::filesystem;
using store::schema::FtsIndex;

// The canonical types a type filter can name, in the order the fold sentence lists them.
constexpr std::string_view kFilterableTypes =
    "bugfix, decision, policy, architecture, discovery, pattern, config, preference";

// These three texts go out with passing checks: having no semantic search by choice or by build is
// a state to mention, not a failure.
constexpr std::string_view kSemanticOffModel =
    "semantic search is turned off by the semantic_search setting, so the model is not looked for";
constexpr std::string_view kSemanticOffVectors =
    "semantic search is turned off by the semantic_search setting, so no vector is made or read";
constexpr std::string_view kNoModelInBuildVectors =
    "semantic search is not available in this build, which pins no model files, so no vector is made or read";

// Problems that make the everyday settings reader set the whole file aside. Their texts are the
// settings checker's own; the doctor test of a repeated key keeps the two in step.
bool sets_whole_file_aside(std::string_view problem) {
  // The first two are compared whole and the third by its ending, so whatever precedes it may
  // vary. A text that matches none of them gets the milder message, which says the other answers
  // still count.
  return problem == "the file is not JSON" || problem == "the file is not a JSON object" ||
         problem.ends_with(" occurs more than once, so every answer in the file is read past");
}

// What a database failure says inside a detail: SQLite's own text, without the store's prefix.
std::string sqlite_text(const store::StoreError& error) {
  // An error that did not come from SQLite has no such text, so its full message is used.
  if (const store::SqliteError* e = error.sqlite()) return e->message;
  return error.message();
}

// A failure that comes from damaged pages rather than from the query: the file, not the check, is
// at fault, so the report goes on and says so.
bool is_damage(const store::StoreError& error) {
  const store::SqliteError* e = error.sqlite();
  // kNotSqlite is ruled out before the masking below, because it is not a SQLite result code and
  // its low byte means nothing.
  if (!e || e->code == store::SqliteError::kNotSqlite) return false;
  // Extended result codes keep the primary code in their low byte. SQLITE_CORRUPT_VTAB is 267, and
  // 267 & 0xff is 11, which is SQLITE_CORRUPT; comparing the whole code would miss it.
  return (e->code & 0xff) == SQLITE_CORRUPT || (e->code & 0xff) == SQLITE_NOTADB;
}

// Used both by the check that waited for the lock and by those that then decline to wait, so the
// two read alike.
std::string writer_busy_detail(std::string_view word) {
  return fmt::format("the {} full-text index {}", word, kWriterBusyText);
}

// Puts the separator between items only: one item stands alone and an empty range gives an empty
// string. `show` turns an item into its text.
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

// Figures read once, before the first check, and used by both the checks and the report, so a
// number named in a finding is the one the report shows.
struct Prelude {
  // -1, with the damage that stopped the count, when the pages could not be read.
  std::int64_t observations = 0;
  std::optional<std::string> observations_damage;
  std::int64_t prompts = 0;
  std::optional<std::string> prompts_damage;
  // Kept as results so that a failed count does not end the report: the matching sync check
  // reports the failure as something it could not check, and the report shows -1.
  std::expected<std::int64_t, store::StoreError> observation_fts_rows = -1;
  std::expected<std::int64_t, store::StoreError> prompt_fts_rows = -1;
  std::int64_t pending_mutations = 0;
  std::string journal_mode;
  std::int64_t busy_timeout_ms = 0;
};

// Decides which failures stop the doctor before it starts. Damage in a row count is recorded and
// full-text count failures are carried along, but any other failed query, and any failure of the
// two connection settings, is returned.
std::expected<Prelude, store::StoreError> read_prelude(store::Db& db) {
  Prelude p;
  auto observations = query_count(db, "SELECT COUNT(*) FROM observations");
  if (observations) {
    p.observations = *observations;
  } else if (is_damage(observations.error())) {
    // -1 stands for an unknown count. The damage text set beside it is what the sync checks test
    // first; without that, -1 would be compared with the index as if it were a real number of
    // rows.
    p.observations = -1;
    p.observations_damage = sqlite_text(observations.error());
  } else {
    return std::unexpected(std::move(observations.error()));
  }
  auto prompts = query_count(db, "SELECT COUNT(*) FROM prompts");
  if (prompts) {
    p.prompts = *prompts;
  } else if (is_damage(prompts.error())) {
    p.prompts = -1;
    p.prompts_damage = sqlite_text(prompts.error());
  } else {
    return std::unexpected(std::move(prompts.error()));
  }
  // Stored without looking at the outcome: a full-text index that cannot be counted is a finding
  // for its own check.
  p.observation_fts_rows = store::schema::fts_row_count(db, FtsIndex::ObservationsFts);
  p.prompt_fts_rows = store::schema::fts_row_count(db, FtsIndex::PromptsFts);
  auto pending = query_count(db, "SELECT COUNT(*) FROM sync_mutations WHERE acked_at IS NULL");
  // After this line a failure can only be damage, which the next line turns into -1. No check
  // reads this figure; it goes straight into the report.
  if (!pending && !is_damage(pending.error())) return std::unexpected(std::move(pending.error()));
  p.pending_mutations = pending.value_or(-1);
  auto mode = store::query_required_row(db, "PRAGMA journal_mode", {}, [](const store::Row& r) { return r.text(0); });
  if (!mode) return std::unexpected(std::move(mode.error()));
  p.journal_mode = std::move(*mode);
  auto busy = read_busy_timeout(db);
  if (!busy) return std::unexpected(std::move(busy.error()));
  p.busy_timeout_ms = *busy;
  return p;
}

// What the checks share during one run. It holds references to run_doctor's locals, so it must not
// outlive that call. Checks write extra results directly into `report`, and `writer_busy` carries
// a finding from one full-text check to the next.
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

// Only an explicit false counts as off. A setting that is absent leaves the semantic checks
// running, and so does a database path without a directory, which has no settings file to read.
bool semantic_switched_off(const CheckContext& c) {
  if (c.data_dir.empty()) return false;
  const auto on = settings::load_settings(c.data_dir).semantic_search;
  return on.has_value() && !*on;
}

// A database path without a directory lies in the current one, so files kept beside it are looked
// for there.
fs::path data_dir_or_dot(const CheckContext& c) { return c.data_dir.empty() ? fs::path(".") : c.data_dir; }

// Once one check has waited the whole busy timeout for another process's write, the remaining
// checks that need the write lock say so at once: the doctor waits one busy timeout at most.
DoctorCheck fts_integrity(CheckContext& c, std::string_view code, FtsIndex index, std::string_view word) {
  // Asked first, so a check that follows a timed-out one does not touch the database. The result
  // is a warning, since nothing was learnt about this index.
  if (c.writer_busy) return doctor_check_failed(code, writer_busy_detail(word));
  // The index's own check is a write statement, which a store opened read-only refuses: not damage.
  if (c.store.write_block() != store::WriteBlock::None) {
    // Also a warning: the index may be sound, but that cannot be asked from here.
    return doctor_check_failed(code, fmt::format("the {} full-text index {}", word, kReadOnlyStoreText));
  }
  // An empty answer means the index passed. Otherwise the failure says whether the lock was the
  // cause, which decides the severity below.
  auto failure = fts_integrity_check(c.db, index, word);
  if (!failure) return doctor_check_ok(code);
  if (failure->busy) {
    // Remembered for the later full-text checks. With three more indexes to go, each would
    // otherwise wait out its own busy timeout.
    c.writer_busy = true;
    return doctor_check_failed(code, std::move(failure->detail));
  }
  return doctor_check_error(code, std::move(failure->detail));
}

// Compares numbers only, not which rows are indexed. A table of 10 rows with 9 indexed documents
// fails with "table=10, fts=9" and the rebuild hint.
DoctorCheck row_mismatch(std::string_view code, std::string_view word, std::int64_t rows, std::int64_t documents) {
  if (rows == documents) return doctor_check_ok(code);
  return doctor_check_error(
      code, fmt::format("{} FTS row mismatch: table={}, fts={}; {}", word, rows, documents, FTS_REBUILD_HINT));
}

CheckResult check_sqlite_integrity(CheckContext& c, std::string_view code) {
  auto lines = integrity_check_lines(c.db);
  if (!lines) return std::unexpected(std::move(lines.error()));
  // Copied into the report before the verdict, so the caller gets SQLite's lines whether or not
  // they passed.
  c.report.integrity_check = *lines;
  if (integrity_passed(*lines)) return doctor_check_ok(code);
  // Each line is escaped and quoted, because text from a damaged file may hold control characters
  // or the ", " used as separator.
  const std::string listed =
      join(*lines, ", ", [](const std::string& line) { return fmt::format("\"{}\"", store::escape_debug_text(line)); });
  return doctor_check_error(code, fmt::format("SQLite integrity check: [{}]; {}", listed, kDamagedStoreAdvice));
}

CheckResult check_foreign_keys(CheckContext& c, std::string_view code) {
  auto stmt = prepare(c.db, "PRAGMA foreign_key_check");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto rows = store::foreign_key_violation_rows(std::move(*stmt));
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<ForeignKeyViolation> violations;
  for (store::ForeignKeyViolationRow& r : *rows) {
    violations.push_back(ForeignKeyViolation{std::move(r.table), r.rowid, std::move(r.parent), r.fk_index});
  }
  // Taken before the move on the next line, after which the vector can no longer be relied on to
  // hold its rows.
  const std::size_t n = violations.size();
  c.report.foreign_key_violations = std::move(violations);
  if (n == 0) return doctor_check_ok(code);
  return doctor_check_error(code, fmt::format("{} foreign key violation(s)", n));
}

CheckResult check_observation_fts_integrity(CheckContext& c, std::string_view code) {
  DoctorCheck check = fts_integrity(c, code, FtsIndex::ObservationsFts, "observation");
  // The flag repeats the check's `ok`, so it is false for an index that could not be examined as
  // well as for a corrupt one; the check's detail and severity tell them apart.
  c.report.observation_fts_ok = check.ok;
  return check;
}

CheckResult check_prompt_fts_integrity(CheckContext& c, std::string_view code) {
  DoctorCheck check = fts_integrity(c, code, FtsIndex::PromptsFts, "prompt");
  c.report.prompt_fts_ok = check.ok;
  return check;
}

CheckResult check_observation_fts_sync(CheckContext& c, std::string_view code) {
  // Must come before the comparison, as the row count is -1 when the table could not be read.
  if (c.prelude.observations_damage) {
    return doctor_check_unchecked(code, "the observation row count", *c.prelude.observations_damage);
  }
  const auto& documents = c.prelude.observation_fts_rows;
  if (!documents) {
    return doctor_check_unchecked(code, "the observation full-text index row count", sqlite_text(documents.error()));
  }
  return row_mismatch(code, "observation", c.prelude.observations, *documents);
}

CheckResult check_observation_exact_fts_integrity(CheckContext& c, std::string_view code) {
  return fts_integrity(c, code, FtsIndex::ObservationsExact, "unstemmed observation");
}

CheckResult check_observation_exact_fts_sync(CheckContext& c, std::string_view code) {
  if (c.prelude.observations_damage) {
    return doctor_check_unchecked(code, "the observation row count", *c.prelude.observations_damage);
  }
  // This index's count is not among the shared figures, so it is read here and appears only in
  // this check's detail.
  auto documents = store::schema::fts_row_count(c.db, FtsIndex::ObservationsExact);
  if (!documents) {
    return doctor_check_unchecked(code, "the unstemmed observation full-text index row count",
                                  sqlite_text(documents.error()));
  }
  return row_mismatch(code, "unstemmed observation", c.prelude.observations, *documents);
}

CheckResult check_observation_stems_fts_integrity(CheckContext& c, std::string_view code) {
  return fts_integrity(c, code, FtsIndex::ObservationsStemmed, "Snowball observation");
}

// Three numbers must agree: memories that can have a stem row, stem rows, and documents in the
// index over them. Memories of 10, stems of 10 and documents of 9 fail at the second comparison.
CheckResult check_observation_stems_sync(CheckContext& c, std::string_view code) {
  auto stems = query_count(c.db, "SELECT COUNT(*) FROM observation_stems");
  // A memory whose id is not stored as an integer is left out, as the relabelling in counts.cpp
  // also does; counted here, it would be a lasting mismatch.
  auto eligible = query_count(c.db, "SELECT COUNT(*) FROM observations WHERE typeof(id) = 'integer'");
  auto documents = store::schema::fts_row_count(c.db, FtsIndex::ObservationsStemmed);
  // All three counts have been tried by now, and the first failure in this order is the one
  // reported.
  for (const auto* failed : {&eligible, &stems, &documents}) {
    if (!*failed)
      return doctor_check_unchecked(code, "the Snowball observation index row counts", failed->error().message());
  }
  if (*eligible == *stems && *stems == *documents) return doctor_check_ok(code);
  return doctor_check_error(
      code,
      fmt::format("Snowball observation index row mismatch: memories that can have stems={}, stems={}, fts={}; {}",
                  *eligible, *stems, *documents, FTS_REBUILD_HINT));
}

CheckResult check_prompt_fts_sync(CheckContext& c, std::string_view code) {
  if (c.prelude.prompts_damage) {
    return doctor_check_unchecked(code, "the prompt row count", *c.prelude.prompts_damage);
  }
  const auto& documents = c.prelude.prompt_fts_rows;
  if (!documents) {
    return doctor_check_unchecked(code, "the prompt full-text index row count", sqlite_text(documents.error()));
  }
  return row_mismatch(code, "prompt", c.prelude.prompts, *documents);
}

CheckResult check_journal_mode(CheckContext& c, std::string_view code) {
  // Compared without regard to case. Another mode is a warning, so it alone leaves the report
  // healthy.
  if (util::ascii_iequals(c.prelude.journal_mode, "wal")) return doctor_check_ok(code);
  return doctor_check_failed(code, fmt::format("journal mode is {}, not wal", c.prelude.journal_mode));
}

// Accepts a timeout above zero and up to the one the store was opened with. Opened with 5000 ms,
// 3000 and 5000 pass, while 0 and 6000 are warnings.
CheckResult check_busy_timeout(CheckContext& c, std::string_view code) {
  const std::int64_t expected = store::busy_timeout_ms(c.store.options().busy_timeout);
  const std::int64_t current = c.prelude.busy_timeout_ms;
  // SQLite turns waiting off at zero or below, so a lock held by another connection fails a
  // statement at once.
  if (current <= 0) return doctor_check_failed(code, "the store cannot wait for another writer at all");
  if (current > expected) {
    return doctor_check_failed(
        code, fmt::format("busy timeout is {}ms, more than the {}ms this store was opened with", current, expected));
  }
  return doctor_check_ok(code);
}

CheckResult check_full_text_triggers(CheckContext& c, std::string_view code) {
  auto missing = store::schema::missing_triggers(c.db);
  // Not being able to list the triggers is reported as an error finding, so the checks after this
  // one still run.
  if (!missing) return doctor_check_unchecked(code, "the full-text triggers", sqlite_text(missing.error()));
  if (missing->empty()) return doctor_check_ok(code);
  // An error and not a warning, because rows edited without these triggers leave the indexes out
  // of step with the table.
  return doctor_check_error(
      code, fmt::format("{} of the triggers that keep the full-text indexes level with the rows are missing ({}), so "
                        "edits made since stopped reaching search; `velto doctor --repair` puts them back and rebuilds",
                        missing->size(), join(*missing, ", ", [](std::string_view n) { return std::string(n); })));
}

CheckResult check_settings_readable(CheckContext& c, std::string_view code) {
  // Without a directory there is no settings file beside the database to examine, so there is
  // nothing to fail.
  if (c.data_dir.empty()) return doctor_check_ok(code);
  auto problems = settings::check_settings_file(c.data_dir);
  if (!problems) return doctor_check_unchecked(code, "the settings file", problems.error().message);
  if (problems->empty()) return doctor_check_ok(code);
  const std::string listed = join(*problems, "; ", [](const std::string& p) { return p; });
  // A file the reader sets aside as a whole keeps none of its answers, so the usual reassurance
  // that the rest still counts would be untrue.
  if (std::any_of(problems->begin(), problems->end(), [](const std::string& p) { return sets_whole_file_aside(p); })) {
    return doctor_check_failed(
        code, fmt::format("the settings beside this database are being read past and the defaults used instead, on: "
                          "{}; no answer in the file counts until this is fixed",
                          listed));
  }
  return doctor_check_failed(code, fmt::format("the settings beside this database are being read past and the default "
                                               "used instead, on: {}; every other answer in the file still counts",
                                               listed));
}

// Asks one of two questions. With no configured language, each stem row is compared with the
// language of its memory's words; with one, the languages of memories saved earlier are listed.
// Both answers pass, so a mixture of languages is mentioned without making the report unhealthy.
CheckResult check_memory_language(CheckContext& c, std::string_view code) {
  if (c.store.stem_language_defaulted()) {
    // The Db overload is used because the run already holds the connection. A failure is handed
    // back as it is, and run_doctor decides between a finding and the end of the report.
    auto mislabeled = mislabeled_stem_count(c.db);
    if (!mislabeled) return std::unexpected(std::move(mislabeled.error()));
    if (*mislabeled == 0) return doctor_check_ok(code);
    return doctor_check_passed(
        code, fmt::format("{} memories are recorded under a language other than the one their words are in, so search "
                          "stems them wrongly; `velto doctor --repair` re-stems them",
                          *mislabeled));
  }
  auto counts = stem_language_counts(c.db);
  if (!counts) return std::unexpected(std::move(counts.error()));
  // Copied into the pair form that stem_language_codes takes; what that returns is listed in the
  // detail as, for example, "12 in en, 3 in de".
  std::vector<std::pair<std::string, std::int64_t>> pairs;
  for (store::TextCount& tc : *counts) pairs.emplace_back(std::move(tc.text), tc.count);
  const auto others = search::stem_language_codes(pairs, c.store.stem_language());
  if (others.empty()) return doctor_check_ok(code);
  return doctor_check_passed(
      code, fmt::format("a new memory is written in {}, but {} memories already saved keep the language they were "
                        "written in and are not converted",
                        settings::language_code(c.store.stem_language()),
                        join(others, ", ", [](const auto& p) { return fmt::format("{} in {}", p.second, p.first); })));
}

CheckResult check_semantic_model(CheckContext& c, std::string_view code) {
  // Asked before any model file is looked at, which is what the text of this answer promises.
  if (semantic_switched_off(c)) return doctor_check_passed(code, std::string(kSemanticOffModel));
  const semantic::ModelStatus status = semantic::semantic_model_status(data_dir_or_dot(c), c.store.options().model_dir);
  std::string text = semantic::semantic_model_status_text(status);
  // A build that pins no model is not missing one: it is made to search by words.
  if (status.kind == semantic::ModelStatus::Kind::Verified || status.kind == semantic::ModelStatus::Kind::NotPinned)
    return doctor_check_passed(code, std::move(text));
  // Every other status is a warning with the status's own text, since search by words goes on
  // without a model.
  return doctor_check_failed(code, std::move(text));
}

CheckResult check_semantic_vectors(CheckContext& c, std::string_view code) {
  if (semantic_switched_off(c)) return doctor_check_passed(code, std::string(kSemanticOffVectors));
  // Asked before the vectors are counted. In a build that makes none, a shortfall would be a
  // warning that no repair here could clear.
  if (!semantic::build_pins_model()) return doctor_check_passed(code, std::string(kNoModelInBuildVectors));
  auto coverage = semantic::count_vector_coverage(c.db);
  if (!coverage) {
    // Failing to read the coverage is an error, whereas incomplete coverage below is a warning.
    return doctor_check_error(code,
                              fmt::format("the vector coverage could not be read: {}", sqlite_text(coverage.error())));
  }
  // Equality also covers a store with nothing to embed: 0 of 0 passes. With 7 of 10 covered, the
  // check falls through to the warning.
  if (coverage->covered == coverage->total) {
    return doctor_check_passed(
        code, fmt::format("every one of the {} memories the stage can reach has a current vector", coverage->total));
  }
  return doctor_check_failed(
      code,
      fmt::format("{} of {} memories the stage can reach have a current vector; the rest are found by their words "
                  "only until the background backfill or `velto doctor --repair` embeds them",
                  coverage->covered, coverage->total));
}

// Counts keys, not memories: three live memories under one key in the same project and scope are
// one group. The same key in two projects is no conflict.
CheckResult check_topic_key_uniqueness(CheckContext& c, std::string_view code) {
  auto groups = duplicate_topic_key_count(c.db);
  if (!groups) return doctor_check_unchecked(code, "the topic keys", sqlite_text(groups.error()));
  if (*groups == 0) return doctor_check_ok(code);
  return doctor_check_error(
      code, fmt::format("{} topic key(s) name more than one live memory in the same project and scope, so a save under "
                        "one of them revises whichever comes first and leaves the rest unreachable by that key; read "
                        "them with `velto search <key>` and give one of each pair a key of its own",
                        *groups));
}

CheckResult check_observation_type_searchable(CheckContext& c, std::string_view code) {
  auto types = unsearchable_type_counts(c.db);
  if (!types) return doctor_check_unchecked(code, "the memory types", sqlite_text(types.error()));
  if (types->empty()) return doctor_check_ok(code);
  // Summed over all the types, including those the list below leaves out, so the total stays right
  // when the list is cut.
  std::int64_t total = 0;
  for (const auto& t : *types) total += t.second;
  // unsearchable_type_counts puts the most used types first, so the eight named are the commonest.
  // With 11 types, eight are named and ", and 3 more word(s)" follows.
  constexpr std::size_t kListed = 8;
  // The smaller of the two sizes keeps the end of the range inside the vector when there are fewer
  // than eight types.
  const std::vector<std::pair<std::string, std::int64_t>> shown(
      types->begin(), types->begin() + static_cast<std::ptrdiff_t>(std::min(kListed, types->size())));
  const std::string more =
      types->size() > kListed ? fmt::format(", and {} more word(s)", types->size() - kListed) : std::string();
  return doctor_check_failed(
      code,
      fmt::format("{} memories carry a type no filtered search can name: {}{}. The save door now folds an unknown "
                  "type onto {}; `velto doctor --repair` folds these too",
                  total, join(shown, ", ", [](const auto& t) { return fmt::format("{} ({})", t.first, t.second); }),
                  more, kFilterableTypes));
}

CheckResult check_observation_hash_sync(CheckContext& c, std::string_view code) {
  auto stale = stale_hash_count(c.db);
  if (!stale) return doctor_check_unchecked(code, "the memory hashes", sqlite_text(stale.error()));
  if (*stale == 0) return doctor_check_ok(code);
  // An error, because a save of the same text would find no matching hash and be stored again
  // beside the old one.
  return doctor_check_error(code,
                            fmt::format("{} memories carry a hash that no longer describes them, so nothing can be "
                                        "deduplicated against them; run `velto doctor --repair` to take it again",
                                        *stale));
}

CheckResult check_orphan_versions(CheckContext& c, std::string_view code) {
  auto orphans = orphan_version_count(c.db);
  if (!orphans) return doctor_check_unchecked(code, "the version history", sqlite_text(orphans.error()));
  if (*orphans == 0) return doctor_check_ok(code);
  // A warning, as rows left over from deleted memories take up room but do not alter any memory.
  return doctor_check_failed(code,
                             fmt::format("{} version rows belong to no memory, the earlier text of memories deleted "
                                         "before hard deletes removed it; `velto doctor --repair` removes them",
                                         *orphans));
}

CheckResult check_hook_spool(CheckContext& c, std::string_view code) {
  // The spool is a directory of its own beside the database, so this check does not query the
  // store. Failing to read it is reported as unchecked.
  auto backlog = hooks::spool_backlog(hooks::spool_dir(data_dir_or_dot(c)));
  if (!backlog) return doctor_check_unchecked(code, "the hook capture spool", backlog.error().message());
  if (backlog->waiting == 0) return doctor_check_ok(code);
  // The count is divided by 1000 before format_age takes it, dropping the remainder: 90500 goes in
  // as 90. A backlog that gives no oldest time is called "a moment" old.
  const std::string age =
      backlog->oldest ? hooks::format_age(static_cast<std::uint64_t>(backlog->oldest->count() / 1000)) : "a moment";
  return doctor_check_failed(code, fmt::format("{} hook capture(s) are waiting beside the store to be stored and the "
                                               "oldest is {} old; `velto doctor --repair` replays them",
                                               backlog->waiting, age));
}

// Pulled changes that could not be applied: the store is sound, but this machine differs from
// the others until they are replayed.
CheckResult check_sync_set_aside(CheckContext& c, std::string_view code) {
  auto dead = sync::count_set_aside_mutations(c.db);
  if (!dead) return doctor_check_unchecked(code, "the changes sync set aside", sqlite_text(dead.error()));
  if (*dead == 0) return doctor_check_ok(code);
  return doctor_check_failed(code, sync::set_aside_notice(*dead));
}

// Info leaves the switch and shares the final return, so the function has a result for any value.
// Having no default lets a compiler warn when a new severity is not handled.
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

// Dereferences the citation context untested: its table row sets needs_citation_context, and
// run_doctor skips such a row when the context is null. A new check that uses the context needs
// the same mark.
CheckResult check_stale_citations(CheckContext& c, std::string_view) {
  const citations::CitationCheck found = citations::check_stale_citations(c.db, *c.citation_context, c.citation_limits);
  // Severity is translated, the other fields are taken over as they are, and the code is the one
  // the citation check reports.
  return DoctorCheck{found.code, found.ok, found.detail, from_citation_severity(found.severity)};
}

// Whoever else may read the store reads every memory in it. A store of this user's is made
// private when it is opened, so this fails only where that could not be done.
CheckResult check_store_private(CheckContext& c, std::string_view code) {
  // Asks about the directory as well as the database file. A reading by others is an Error, so it
  // makes the report unhealthy.
  const platform::PlaceCheck place = store::check_place(c.data_dir, c.store.options().database_path);
  if (place.readable) return doctor_check_error(code, place.readable->message());
  return doctor_check_ok(code);
}

// One row per check, in the order the checks run. `listed` is the code's place in the "valid
// codes" listing, which keeps the order the codes were published in.
struct CheckEntry {
  std::string_view code;
  // The code is passed in from the same row, so a check does not repeat its own name and the
  // result carries the name it was selected by.
  CheckResult (*run)(CheckContext&, std::string_view code);
  std::size_t listed;
  // The check reads the caller's repository, so it runs only when given a citation context.
  bool needs_citation_context = false;
};

// Checks are run and reported in this order; the full-text rows share writer_busy, so the first of
// them to time out speaks for those below it. A new row also needs a free listed place: with 25
// rows the places are 0 to 24, so the next one takes 25 or moves others along.
constexpr CheckEntry kRunOrder[] = {
    {.code = "sqlite_integrity", .run = check_sqlite_integrity, .listed = 0},
    {.code = "foreign_keys", .run = check_foreign_keys, .listed = 1},
    {.code = "observation_fts_integrity", .run = check_observation_fts_integrity, .listed = 2},
    {.code = "prompt_fts_integrity", .run = check_prompt_fts_integrity, .listed = 4},
    {.code = "observation_fts_sync", .run = check_observation_fts_sync, .listed = 5},
    {.code = "observation_exact_fts_integrity", .run = check_observation_exact_fts_integrity, .listed = 3},
    {.code = "observation_exact_fts_sync", .run = check_observation_exact_fts_sync, .listed = 6},
    {.code = "observation_stems_fts_integrity", .run = check_observation_stems_fts_integrity, .listed = 7},
    {.code = "observation_stems_sync", .run = check_observation_stems_sync, .listed = 8},
    {.code = "prompt_fts_sync", .run = check_prompt_fts_sync, .listed = 9},
    {.code = "journal_mode", .run = check_journal_mode, .listed = 18},
    {.code = "busy_timeout", .run = check_busy_timeout, .listed = 19},
    {.code = "full_text_triggers", .run = check_full_text_triggers, .listed = 17},
    {.code = "settings_readable", .run = check_settings_readable, .listed = 13},
    {.code = "memory_language", .run = check_memory_language, .listed = 14},
    {.code = "semantic_model", .run = check_semantic_model, .listed = 15},
    {.code = "semantic_vectors", .run = check_semantic_vectors, .listed = 16},
    {.code = "topic_key_uniqueness", .run = check_topic_key_uniqueness, .listed = 12},
    {.code = "observation_type_searchable", .run = check_observation_type_searchable, .listed = 11},
    {.code = "observation_hash_sync", .run = check_observation_hash_sync, .listed = 10},
    {.code = "orphan_versions", .run = check_orphan_versions, .listed = 20},
    {.code = "hook_spool", .run = check_hook_spool, .listed = 21},
    {.code = "sync_set_aside", .run = check_sync_set_aside, .listed = 22},
    {.code = "store_private", .run = check_store_private, .listed = 24},
    {.code = citations::kStaleCitationsCode,
     .run = check_stale_citations,
     .listed = 23,
     .needs_citation_context = true},
};

// Taken from the table, so the listing grows with it.
constexpr std::size_t kCheckCount = std::size(kRunOrder);

// The listing, each code at its listed place. With as many places as checks, every place is
// filled once exactly when none is out of range or taken twice.
constexpr std::array<std::string_view, kCheckCount> kListing = [] {
  // Starts as empty views, and an empty view marks a place not yet taken. Two rows listed at 3
  // would stop the build, as the second finds that place filled.
  std::array<std::string_view, kCheckCount> listing{};
  for (const CheckEntry& entry : kRunOrder) {
    // Not a constant expression, so the build stops here.
    if (entry.listed >= kCheckCount || !listing[entry.listed].empty()) throw "a listed place out of range or taken";
    listing[entry.listed] = entry.code;
  }
  return listing;
}();

// Matches the whole code, case included, and gives null for an unknown one. The pointer is into
// the constant table and stays valid for the life of the program.
const CheckEntry* find_check(std::string_view code) {
  const auto* found = std::find_if(std::begin(kRunOrder), std::end(kRunOrder),
                                   [code](const CheckEntry& entry) { return entry.code == code; });
  return found == std::end(kRunOrder) ? nullptr : found;
}

// Quoted names are written as JSON strings, with quotes and control characters escaped; otherwise
// the name is shown as it was given.
std::string shown_name(std::string_view name, RefusalNames names) {
  return names == RefusalNames::Quoted ? util::json_text(util::json_string_value(name)) : std::string(name);
}

}  // namespace

// Views the array built during compilation, so refusals list the codes in their published order
// without building anything.
constexpr std::span<const std::string_view> DOCTOR_CHECK_CODES{kListing};

// The logger is looked up on each call, while the target name is made once. counts.cpp logs its
// relabelling through it too.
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

// The functions from here on fix which `ok` and severity go together, so a check picks an outcome
// and not separate flags. This one has no detail.
DoctorCheck doctor_check_ok(std::string_view code) {
  return DoctorCheck{std::string(code), true, std::nullopt, DoctorSeverity::Info};
}
// A pass with something to say: the detail is shown in the check but does not become an issue.
DoctorCheck doctor_check_passed(std::string_view code, std::string detail) {
  return DoctorCheck{std::string(code), true, std::move(detail), DoctorSeverity::Info};
}
// A warning. The check counts as failed, yet push_check adds no issue for it and the report stays
// healthy.
DoctorCheck doctor_check_failed(std::string_view code, std::string detail) {
  return DoctorCheck{std::string(code), false, std::move(detail), DoctorSeverity::Warning};
}
// The outcome that makes a report unhealthy; its detail is repeated among the issues.
DoctorCheck doctor_check_error(std::string_view code, std::string detail) {
  return DoctorCheck{std::string(code), false, std::move(detail), DoctorSeverity::Error};
}
// Not knowing is treated as an error, so a part of the store that could not be read is not passed
// over as healthy.
DoctorCheck doctor_check_unchecked(std::string_view code, std::string_view what, std::string_view error) {
  return doctor_check_error(code, fmt::format("{} could not be checked: {}", what, error));
}

void push_check(std::vector<std::string>& issues, std::vector<DoctorCheck>& checks, DoctorCheck check) {
  // The detail is copied before the next line moves the check away. Warnings stay in the list of
  // checks alone.
  if (!check.ok && check.severity == DoctorSeverity::Error && check.detail) issues.push_back(*check.detail);
  checks.push_back(std::move(check));
}

// Returns SQLite's lines, with damage that stops the reading added as one more line. A caller
// therefore sees a StoreError only for failures that say nothing about the pages.
std::expected<std::vector<std::string>, store::StoreError> integrity_check_lines(store::Db& db) {
  std::vector<std::string> lines;
  auto stmt = prepare(db, "PRAGMA integrity_check");
  if (!stmt) {
    // A file too damaged to prepare the statement still gives an answer: SQLite's text becomes the
    // only line, which integrity_passed refuses.
    if (!is_damage(stmt.error())) return std::unexpected(std::move(stmt.error()));
    lines.push_back(sqlite_text(stmt.error()));
    return lines;
  }
  // SQLite stops the check on some damage with an error after the lines it has found: both are kept.
  auto read = store::read_rows(std::move(*stmt), [&](const store::Row& r) -> std::expected<bool, store::StoreError> {
    auto line = r.text(0);
    if (!line) return std::unexpected(std::move(line.error()));
    lines.push_back(std::move(*line));
    return true;
  });
  if (!read) {
    if (!is_damage(read.error())) return std::unexpected(std::move(read.error()));
    lines.push_back(sqlite_text(read.error()));
  }
  return lines;
}

// Exactly one "ok" passes. An "ok" followed by an error line makes two and fails, and so does an
// empty list.
bool integrity_passed(const std::vector<std::string>& lines) { return lines.size() == 1 && lines.front() == "ok"; }

// Runs the index's built-in check and sorts a failure into three: corrupt, lock busy, or not
// checked for another reason. An empty result means it passed.
std::optional<FtsIntegrityFailure> fts_integrity_check(store::Db& db, FtsIndex index, std::string_view word) {
  const std::string_view name = store::schema::fts_index_name(index);
  // The command is an insert into a column with the table's own name, so the name appears twice.
  // An identifier cannot be bound as a parameter; this one comes from a fixed set of indexes and
  // not from input.
  const auto checked = db.exec(fmt::format("INSERT INTO {0}({0}) VALUES ('integrity-check')", name));
  if (checked) return std::nullopt;
  const store::SqliteError& e = checked.error();
  // Only corruption gets the rebuild hint, as a rebuild would not help the other two cases. The
  // low byte is compared so that the extended code for a corrupt virtual table counts as well.
  if (e.code != store::SqliteError::kNotSqlite && (e.code & 0xff) == SQLITE_CORRUPT) {
    return FtsIntegrityFailure{fmt::format("the {} full-text index {}: {}; {}", word, "failed its integrity check",
                                           e.message, FTS_REBUILD_HINT)};
  }
  // The true set here is what makes fts_integrity remember the busy writer and report a warning.
  if (store::is_store_busy(store::StoreError::database(e))) {
    return FtsIntegrityFailure{writer_busy_detail(word), true};
  }
  return FtsIntegrityFailure{fmt::format("the {} full-text index {}: {}", word, "could not be checked", e.message)};
}

// The inner query gives one row for each key, project and scope shared by several live memories,
// and the outer one counts those rows. Blank keys are left out, but keys are compared untrimmed,
// so "a" and " a" are two keys.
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
    // The canonical types are known to the rules code and not to SQL, so the query returns every
    // type with its count and the filter is applied here.
    if (!rules::is_canonical_type(row.text)) out.emplace_back(std::move(row.text), row.count);
  }
  // Largest count first, then by name, so equal counts come out in the same order each time: b
  // with 5, then a with 2, then c with 2.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  });
  return out;
}

// Recomputes the hash of each live memory from its content, one row at a time, so its cost grows
// with all the live text though the memories are not held together.
std::expected<std::int64_t, store::StoreError> stale_hash_count(store::Db& db) {
  auto stmt = prepare(db, "SELECT content, normalized_hash FROM observations WHERE deleted_at IS NULL");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  std::int64_t stale = 0;
  auto read = store::read_rows(std::move(*stmt), [&](const store::Row& r) -> std::expected<bool, store::StoreError> {
    auto content = r.text(0);
    if (!content) return std::unexpected(std::move(content.error()));
    auto hash = r.optional_text(1);
    if (!hash) return std::unexpected(std::move(hash.error()));
    // A memory with no hash counts as stale too; the first test also keeps the second from reading
    // an absent value.
    if (!*hash || **hash != rules::compute_normalized_hash(*content)) ++stale;
    return true;
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return stale;
}

std::expected<std::int64_t, store::StoreError> orphan_version_count(store::Db& db) {
  // Built on the first call and kept, since the condition put into it does not change.
  static const std::string kSql =
      fmt::format("SELECT COUNT(*) FROM observation_versions WHERE {}", memory::kOrphanVersionCondition);
  return query_count(db, kSql);
}

namespace {

// Whether the file's header marks it a write-ahead-log store (bytes 18 and 19 both 2).
bool header_says_wal(const fs::path& database_path) {
  std::ifstream in(database_path, std::ios::binary);
  char header[20] = {};
  // A file that cannot be opened or has fewer than 20 bytes fails this read and counts as not
  // write-ahead-log, leaving the journal mode as SQLite reported it.
  if (!in.read(header, sizeof header)) return false;
  return header[18] == 2 && header[19] == 2;
}

// The checks read the store and write nothing, so they pass on a disk too full for the next save.
// Room for the largest memory a save writes (50 000 bytes of body, in its table, three full-text
// indexes and the stem table) with its journal is asked of the disk instead.
constexpr std::uintmax_t kRoomForASave = 1024 * 1024;

// A full disk is a failed check of its own, after the store's checks, as well as an issue. A store
// that is read-only here takes no save whatever the room, and its directory is not written to ask.
void disk_room_check(const store::Store& store, DoctorReport& report) {
  const fs::path dir = store.data_dir();
  if (dir.empty() || store.write_block() == store::WriteBlock::ReadOnly) return;
  // A store already blocked because the disk is full settles the question, so the disk is not
  // asked again.
  bool full = store.write_block() == store::WriteBlock::DiskFull;
  if (!full) {
    auto room = platform::has_room_for(dir, kRoomForASave);
    // Needs a definite no: when the room could not be found out, nothing is reported.
    full = room && !*room;
  }
  if (!full) return;
  push_check(report.issues, report.checks,
             doctor_check_error(kDiskSpaceCode, fmt::format("the disk holding the data directory {} is full: it has "
                                                            "no room for the 1 MiB a save may need, so saves fail; "
                                                            "free some space on it",
                                                            platform::path_text(dir))));
  // run_doctor worked out this flag before the check was added, so it has to be set here.
  report.healthy = false;
}

}  // namespace

// An unknown filter would match no row and give an empty, healthy report, so the caller has to
// validate it first, as doctor_checks does through doctor_request.
std::expected<DoctorReport, store::StoreError> run_doctor(store::Store& store, std::optional<std::string_view> filter,
                                                          const CitationCheckContext* citation_context,
                                                          const citations::CitationCheckLimits& citation_limits) {
  // Held until the report is complete, which is why the checks work on `db` and the overloads that
  // take it instead of asking the store for its connection again.
  auto use = store.use();
  store::Db& db = use.db();
  // Read whatever the filter, because the report's figures are filled from it even when a single
  // check runs.
  auto prelude = read_prelude(db);
  if (!prelude) return std::unexpected(std::move(prelude.error()));
  // A store read as unchanging (its log's index could not be made) answers "delete" whatever its
  // mode: the file's own header says which it is.
  if (store.write_block() != store::WriteBlock::None && !util::ascii_iequals(prelude->journal_mode, "wal") &&
      header_says_wal(store.options().database_path))
    prelude->journal_mode = "wal";

  DoctorReport report;
  // Built after the journal mode is settled above, so the check and the report see the same mode.
  // The values follow the order of the struct's members; writer_busy is left at false.
  CheckContext context{store, db, *prelude, report, citation_context, citation_limits, store.data_dir()};
  for (const CheckEntry& entry : kRunOrder) {
    if (filter && *filter != entry.code) continue;
    // Skipped without a trace in the report. doctor_request refuses such a check when it is asked
    // for by name.
    if (entry.needs_citation_context && citation_context == nullptr) continue;
    auto check = entry.run(context, entry.code);
    // One unreadable part becomes an error finding in place of the result, so the checks after it
    // still run on a damaged file.
    if (!check && is_damage(check.error())) {
      check = doctor_check_error(
          entry.code, fmt::format("could not be checked on the damaged file: {}", sqlite_text(check.error())));
    }
    // A failure other than damage drops the results gathered so far, since it says nothing about
    // the store.
    if (!check) return std::unexpected(std::move(check.error()));
    // Logs errors only, and before the check is moved into the report below.
    if (!check->ok && check->severity == DoctorSeverity::Error) {
      diagnostics_logger()->debug("doctor check failed check={} detail={}", check->code, check->detail.value_or(""));
    }
    push_check(report.issues, report.checks, std::move(*check));
  }

  // Warnings do not count, and neither does the number of checks: a report with none is healthy.
  report.healthy = std::none_of(report.checks.begin(), report.checks.end(),
                                [](const DoctorCheck& c) { return !c.ok && c.severity == DoctorSeverity::Error; });
  report.version = store::schema::version_text();
  // Read from the open database, to stand beside the version this program supports. A failure here
  // still ends the report, although the checks are done.
  auto version = store::schema::read_user_version(db);
  if (!version) return std::unexpected(std::move(version.error()));
  report.schema_version = *version;
  report.schema_supported = store::schema::CURRENT_SCHEMA_VERSION;
  report.observations = prelude->observations;
  // The reason for a failed count stays with the sync check; here it is only -1.
  report.observation_fts_rows = prelude->observation_fts_rows.value_or(-1);
  report.prompts = prelude->prompts;
  report.prompt_fts_rows = prelude->prompt_fts_rows.value_or(-1);
  report.pending_mutations = prelude->pending_mutations;
  report.journal_mode = prelude->journal_mode;
  report.busy_timeout_ms = prelude->busy_timeout_ms;
  return report;
}

// Settles everything that can be refused before a check is run: first the check's name, then the
// project. The refusals are invalid-parameter errors worded for the person asking.
std::expected<DoctorRequest, store::StoreError> doctor_request(store::Store& store,
                                                               std::optional<std::string_view> check,
                                                               const std::optional<rules::ProjectName>& project,
                                                               const ProjectLister& list_projects,
                                                               bool has_citation_context, RefusalNames names) {
  DoctorRequest request;
  if (check) {
    const std::string_view trimmed = util::trim(*check);
    // "  hook_spool " asks for hook_spool, while a blank name leaves the request without a filter
    // and so asks for the full report.
    if (!trimmed.empty()) request.check = trimmed;
  }
  if (request.check) {
    const std::string_view code = *request.check;
    const CheckEntry* entry = find_check(code);
    if (entry == nullptr) {
      return std::unexpected(store::StoreError::invalid_parameter(
          fmt::format("unknown check {}; valid codes are {}", shown_name(code, names),
                      join(DOCTOR_CHECK_CODES, ", ", [](std::string_view c) { return std::string(c); }))));
    }
    // Without this refusal run_doctor would skip the check and answer with an empty report that
    // looks healthy.
    if (entry->needs_citation_context && !has_citation_context) {
      return std::unexpected(store::StoreError::invalid_parameter(
          fmt::format("check {} reads the repository of the directory it is run from and runs git, so only `velto "
                      "doctor --check {}` can ask for it; it is not part of an unfiltered report",
                      shown_name(code, names), code)));
    }
  }
  // An empty project name means that no statistics were asked for, not that a project is unknown.
  if (project && !project->empty()) {
    const std::string& name = project->str();
    // A caller may have no way to list projects; calling an empty lister would throw, so it is
    // refused with a message.
    if (!list_projects)
      return std::unexpected(store::StoreError::invalid_parameter("project statistics are not available here"));
    // Lists every project to find one, so it is done only when a project was named.
    auto entries = list_projects(store);
    if (!entries) return std::unexpected(std::move(entries.error()));
    auto found =
        std::find_if(entries->begin(), entries->end(), [&](const store::ProjectEntry& e) { return e.name == name; });
    if (found == entries->end())
      return std::unexpected(store::StoreError::invalid_parameter("unknown project " + shown_name(name, names)));
    // Moved out of the list, which is discarded on return.
    request.project_stats = std::move(*found);
  }
  return request;
}

std::expected<DoctorAnswer, store::StoreError> doctor_checks(store::Store& store, std::optional<std::string_view> check,
                                                             const std::optional<rules::ProjectName>& project,
                                                             const ProjectLister& list_projects,
                                                             const CitationCheckContext* citation_context,
                                                             const citations::CitationCheckLimits& citation_limits,
                                                             RefusalNames names) {
  // Comes first, so a mistyped check or project is refused before the store is read through. The
  // context is passed on only as a yes or no.
  auto request = doctor_request(store, check, project, list_projects, citation_context != nullptr, names);
  if (!request) return std::unexpected(std::move(request.error()));
  auto report = run_doctor(store, request->check, citation_context, citation_limits);
  if (!report) return std::unexpected(std::move(report.error()));
  // Done whatever the filter, so a full disk adds its own row even to a report on a single check.
  disk_room_check(store, *report);
  return DoctorAnswer{std::move(*report), std::move(request->project_stats)};
}

// Each step is its own call, with no transaction around them all. A failure returns at once and
// its error replaces the counts of the steps before it, though a step such as the relabelling has
// already committed its work.
std::expected<DoctorRepairs, store::StoreError> run_doctor_repairs(store::Store& store) {
  DoctorRepairs done;
  // First, because the triggers keep the full-text indexes level with the rows and later steps
  // change rows.
  auto restored = restore_missing_triggers(store);
  if (!restored) return std::unexpected(std::move(restored.error()));
  for (std::string_view name : *restored) done.restored_triggers.emplace_back(name);
  // Before the rebuild, so that the rebuild works from stems in the right language. Gives 0 when a
  // stem language is configured.
  auto restemmed = repair_stem_languages(store);
  if (!restemmed) return std::unexpected(std::move(restemmed.error()));
  done.restemmed = *restemmed;
  // After the triggers are back, to take in the edits that did not reach the indexes while they
  // were gone.
  auto rebuilt = rebuild_search_indexes(store);
  if (!rebuilt) return std::unexpected(std::move(rebuilt.error()));
  done.rebuilt = std::move(*rebuilt);
  // Answers observation_hash_sync, as the next two steps answer observation_type_searchable and
  // orphan_versions; each number is kept for the summary.
  auto rehashed = recompute_normalized_hashes(store);
  if (!rehashed) return std::unexpected(std::move(rehashed.error()));
  done.rehashed = *rehashed;
  auto folded = normalize_observation_types(store);
  if (!folded) return std::unexpected(std::move(folded.error()));
  done.folded_types = *folded;
  auto pruned = prune_orphan_versions(store);
  if (!pruned) return std::unexpected(std::move(pruned.error()));
  done.removed_orphan_versions = *pruned;
  // Last, once the rows are settled. This step is not tested for failure here: only the number
  // embedded is taken from it.
  done.embedded = semantic::vector_backfill_command(store).embedded;
  return done;
}

}  // namespace velto::doctor
