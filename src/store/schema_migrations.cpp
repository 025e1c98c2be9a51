// The numbered steps 18 to 29 that take a baselined file to the current schema. A released step
// is never edited; a change is a new step with the next number.

#include <date/date.h>

#include <chrono>
#include <string>
#include <vector>

#include "store/schema_log.hpp"
#include "store/schema_sql.hpp"
#include "store/schema_steps.hpp"
#include "util/expected.hpp"
#include "util/rfc3339.hpp"
#include "util/utf8.hpp"

namespace velto::store::schema {
namespace {

StoreError db_error(SqliteError e) { return StoreError::database(std::move(e)); }

// Steps 18 and 26 to 29 have SQL texts made of comment lines alone and do their work in the
// function; steps 19 to 25 are plain SQL with no function.
constexpr MigrationStep kSteps[] = {
    {18, sql::kStep18, &reset_review_clocks},
    {19, sql::kStep19, nullptr},
    {20, sql::kStep20, nullptr},
    {21, sql::kStep21, nullptr},
    {22, sql::kStep22, nullptr},
    {23, sql::kStep23, nullptr},
    {24, sql::kStep24, nullptr},
    {25, sql::kStep25, nullptr},
    {26, sql::kStep26, &add_observation_directory_column},
    {27, sql::kStep27, &add_session_declared_column},
    {28, sql::kStep28, &add_copy_order_tables},
    {29, sql::kStep29, &add_sync_mutation_pushed_seq},
};

// Takes exactly `count` ASCII digits, so "7" does not pass for a two-digit field. `out` is written
// only on success.
bool read_digits(std::string_view text, std::size_t pos, std::size_t count, int& out) {
  if (pos + count > text.size()) return false;
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  out = value;
  return true;
}

using Seconds = date::sys_time<std::chrono::seconds>;

// "YYYY-MM-DD?HH:MM:SS" at the start of the text, with `separators` allowed between date and time.
bool read_date_time(std::string_view text, std::string_view separators, Seconds& out) {
  int y, mo, d, h, mi, s;
  // 19 is the length of "2024-01-31 10:20:30"; the fixed positions read below rely on this check.
  if (text.size() < 19) return false;
  if (!read_digits(text, 0, 4, y) || text[4] != '-' || !read_digits(text, 5, 2, mo) || text[7] != '-' ||
      !read_digits(text, 8, 2, d) || separators.find(text[10]) == std::string_view::npos ||
      !read_digits(text, 11, 2, h) || text[13] != ':' || !read_digits(text, 14, 2, mi) || text[16] != ':' ||
      !read_digits(text, 17, 2, s)) {
    return false;
  }
  const date::year_month_day ymd{date::year{y}, date::month{static_cast<unsigned>(mo)},
                                 date::day{static_cast<unsigned>(d)}};
  // Refuses days the calendar lacks, such as 2023-02-30, and also a leap second written as 60.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return false;
  out = Seconds(date::sys_days(ymd)) + std::chrono::hours(h) + std::chrono::minutes(mi) + std::chrono::seconds(s);
  return true;
}

// "%Y-%m-%d %H:%M:%S", or else RFC 3339 with its offset applied.
std::optional<Seconds> parse_timestamp(std::string_view text) {
  Seconds t;
  if (text.size() == 19 && read_date_time(text, " ", t)) return t;
  // A 19-character text with a T lands here too, and is then refused below because it names no
  // zone.
  if (!read_date_time(text, "Tt ", t)) return std::nullopt;
  std::size_t pos = 19;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    // Fraction digits are passed over and dropped, so the result is in whole seconds; a dot with
    // no digit after it is refused.
    const std::size_t digits_start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    if (pos == digits_start) return std::nullopt;
  }
  if (pos >= text.size()) return std::nullopt;
  if ((text[pos] == 'Z' || text[pos] == 'z') && pos + 1 == text.size()) return t;
  if (text[pos] != '+' && text[pos] != '-') return std::nullopt;
  int oh, om;
  // The length test comes first: it makes sure the six characters of an offset such as "+02:00"
  // are there before they are read.
  if (text.size() != pos + 6 || !read_digits(text, pos + 1, 2, oh) || text[pos + 3] != ':' ||
      !read_digits(text, pos + 4, 2, om) || oh > 23 || om > 59) {
    return std::nullopt;
  }
  const auto offset = std::chrono::hours(oh) + std::chrono::minutes(om);
  // A plus offset is ahead of UTC and is taken away: 2024-01-31T01:00:00+02:00 becomes 2024-01-30
  // 23:00:00, which also moves the day that months are counted from.
  return text[pos] == '+' ? t - offset : t + offset;
}

// These are the same month counts the baseline fold uses; 0 means the type has no review clock.
int review_months(std::string_view type) {
  if (type == "decision") return 6;
  if (type == "policy") return 12;
  if (type == "preference") return 3;
  return 0;
}

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

}  // namespace

std::span<const MigrationStep> migration_steps() { return kSteps; }

// Adds calendar months and clamps the day to the month's end. 2024-08-31 plus 6 months is
// 2025-02-31, which does not exist, so the answer is 2025-02-28; SQLite's datetime rolls over to
// 2025-03-03 instead.
std::optional<std::string> add_review_months(std::string_view timestamp, int months) {
  const std::optional<Seconds> start = parse_timestamp(timestamp);
  if (!start) return std::nullopt;
  // Floor rounds towards the past, so the time of day stays positive for dates before 1970 as
  // well.
  const date::sys_days day = date::floor<date::days>(*start);
  const auto time_of_day = *start - Seconds(day);
  date::year_month_day target = date::year_month_day(day) + date::months(months);
  if (!target.ok()) target = target.year() / target.month() / date::last;
  // Keeps the year within the four digits that the text form has room for.
  if (target.year() < date::year(0) || target.year() > date::year(9999)) return std::nullopt;
  return util::date_time_text(Seconds(date::sys_days(target)) + time_of_day, ' ');
}

// Step 18. Only clocks that equal SQLite's month arithmetic are rewritten: a clock that matches
// neither rule was wound from a review and must stay.
std::expected<void, StoreError> reset_review_clocks(Db& db) {
  struct Clock {
    std::int64_t rowid;
    std::optional<std::string> type, created_at, review_after;
  };
  // All clocks are read before any is written, because the updates change the very column the
  // query filters on.
  std::vector<Clock> clocks;
  {
    auto stmt = Stmt::prepare(db,
                              "SELECT rowid, CAST(type AS TEXT), CAST(created_at AS TEXT), CAST(review_after AS TEXT) "
                              "FROM observations WHERE review_after IS NOT NULL");
    if (!stmt) return std::unexpected(db_error(std::move(stmt.error())));
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(db_error(std::move(row.error())));
      if (!*row) break;
      auto text = [&](int i) -> std::optional<std::string> {
        if (stmt->column_type(i) == ColumnType::Null) return std::nullopt;
        return util::lossy_utf8(stmt->column_bytes(i));
      };
      clocks.push_back(Clock{stmt->column_int64(0), text(1), text(2), text(3)});
    }
  }

  std::int64_t repaired = 0, skipped = 0;
  // SQLite itself is asked, with the same modifier the fold used ('+6 months' for a decision), so
  // its rollover need not be copied in C++.
  auto sqlite_answer = Stmt::prepare(db, "SELECT datetime(?1, '+' || ?2 || ' months')");
  if (!sqlite_answer) return std::unexpected(db_error(std::move(sqlite_answer.error())));
  auto update = Stmt::prepare(db, "UPDATE observations SET review_after = ?1 WHERE rowid = ?2");
  if (!update) return std::unexpected(db_error(std::move(update.error())));

  for (const Clock& c : clocks) {
    // A missing value or a replacement character means the stored text cannot be compared exactly,
    // so the row is counted and left alone.
    if (!c.type || !c.created_at || !c.review_after || c.type->find(kReplacementCharacter) != std::string::npos ||
        c.created_at->find(kReplacementCharacter) != std::string::npos ||
        c.review_after->find(kReplacementCharacter) != std::string::npos) {
      ++skipped;
      continue;
    }
    const int months = review_months(*c.type);
    if (months == 0) continue;
    const std::optional<std::string> rule = add_review_months(*c.created_at, months);
    if (!rule) {
      ++skipped;
      continue;
    }
    // Already by the rule. A repaired row ends here on a later run, which makes the step
    // repeatable.
    if (*rule == *c.review_after) continue;

    sqlite_answer->reset();
    if (auto b = sqlite_answer->bind(1, *c.created_at); !b) return std::unexpected(db_error(std::move(b.error())));
    if (auto b = sqlite_answer->bind(2, std::int64_t{months}); !b) {
      return std::unexpected(db_error(std::move(b.error())));
    }
    auto row = sqlite_answer->step();
    if (!row) return std::unexpected(db_error(std::move(row.error())));
    // For a date SQLite cannot read, datetime gives NULL, which is not Text and so counts as no
    // match.
    const bool sqlite_way =
        *row && sqlite_answer->column_type(0) == ColumnType::Text && sqlite_answer->column_bytes(0) == *c.review_after;
    // Ends the read before the update runs. The comparison above has to come first, since a reset
    // ends the life of the column's bytes.
    sqlite_answer->reset();
    if (!sqlite_way) continue;

    update->reset();
    if (auto b = update->bind(1, *rule); !b) return std::unexpected(db_error(std::move(b.error())));
    if (auto b = update->bind(2, c.rowid); !b) return std::unexpected(db_error(std::move(b.error())));
    if (auto r = update->run(); !r) return std::unexpected(db_error(std::move(r.error())));
    ++repaired;
  }
  // Skipped rows do not fail the step; they are only logged.
  if (skipped > 0) {
    schema_logger()->debug("some review clocks could not be read well enough to check repaired={} skipped={}", repaired,
                           skipped);
  }
  return {};
}

// Step 26.
std::expected<void, StoreError> add_observation_directory_column(Db& db) {
  return add_column_if_missing(db, SchemaTable::Observations, "directory", "TEXT");
}

// Step 27. The backfill runs only on the open that adds the column, so a restored copy stamped
// below 27 does not mark sessions that are newer than the upgrade.
std::expected<void, StoreError> add_session_declared_column(Db& db) {
  // The plain add_column_if_missing does not tell whether it added anything, and the backfill must
  // run only when it did, so the check is made here.
  auto columns = table_columns(db, SchemaTable::Sessions);
  if (!columns) return std::unexpected(std::move(columns.error()));
  for (const TableColumn& c : *columns) {
    if (c.name == "declared") return {};
  }
  return exec_batch(db, sql::kAddSessionDeclared);
}

// Step 28.
std::expected<void, StoreError> add_copy_order_tables(Db& db) {
  // Needs the observation_versions table that step 19 creates. Rows already in it read NULL in the
  // new column.
  VELTO_CHECK(add_column_if_missing(db, SchemaTable::ObservationVersions, "held_revision", "INTEGER"));
  return exec_batch(db, sql::kCreateProjectRenames);
}

// Step 29. Rows acknowledged before it keep no seq: a pull applies them as it always did.
std::expected<void, StoreError> add_sync_mutation_pushed_seq(Db& db) {
  // The column has to be there before the index that names it can be created.
  VELTO_CHECK(add_column_if_missing(db, SchemaTable::SyncMutations, "pushed_seq", "INTEGER"));
  return exec_batch(db, sql::kIndexPushedSeq);
}

}  // namespace velto::store::schema
