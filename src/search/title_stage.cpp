// The title fallback of an all-words search that found nothing: memories whose title holds every
// word of the query.

#include "search/title_stage.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <set>
#include <string>

#include "rules/fts_query.hpp"
#include "store/optional_text.hpp"
#include "store/rows.hpp"
#include "store/title_grams.hpp"
#include "util/expected.hpp"

namespace velto::search {
namespace {

using store::SqlValue;
using store::StoreError;

constexpr std::size_t kMinTitleWordChars = 3;

// velto_title_holds(title, word...): whether the title holds every word, exactly as
// instr(lower(title), word) > 0 for each (lower() folds ASCII letters only), without the copy
// lower() makes of every title the scan reads.
constexpr std::string_view kTitleHoldsName = "velto_title_holds";

bool has_capital(std::string_view word) {
  return std::any_of(word.begin(), word.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

void title_holds(sqlite3_context* context, int argc, sqlite3_value** argv) {
  if (argc < 1 || sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(context);
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  const std::size_t size = static_cast<std::size_t>(sqlite3_value_bytes(argv[0]));
  // The title folded as lower() folds it, in a buffer kept per thread (a loop the compiler
  // vectorises), then searched as instr() searches it.
  thread_local std::string folded;
  folded.resize(size);
  for (std::size_t i = 0; i < size; ++i) {
    const char c = text[i];
    folded[i] = static_cast<unsigned char>(c - 'A') < 26 ? static_cast<char>(c | 0x20) : c;
  }
  for (int i = 1; i < argc; ++i) {
    if (sqlite3_value_type(argv[i]) == SQLITE_NULL) return sqlite3_result_null(context);
    const auto* w = reinterpret_cast<const char*>(sqlite3_value_text(argv[i]));
    const std::string_view word(w ? w : "", static_cast<std::size_t>(sqlite3_value_bytes(argv[i])));
    if (word.empty()) continue;
    // A folded title has no capital letter to match.
    if (has_capital(word) || !memmem(folded.data(), size, word.data(), word.size())) {
      return sqlite3_result_int(context, 0);
    }
  }
  sqlite3_result_int(context, 1);
}

// Registers the title test on a connection that lacks it (replacing a function would expire
// every statement the connection keeps prepared).
bool ensure_title_holds(store::Db& db) {
  auto listed = store::prepare_bound(db, "SELECT count(*) FROM pragma_function_list WHERE name = ?1",
                                     {SqlValue(kTitleHoldsName)});
  if (listed) {
    auto count = store::integer_rows(std::move(*listed));
    if (count && !count->empty() && count->front() > 0) return true;
  }
  return sqlite3_create_function_v2(db.get(), std::string(kTitleHoldsName).c_str(), -1,
                                    SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr, title_holds,
                                    nullptr, nullptr, nullptr) == SQLITE_OK;
}

// The expression of the kept index of the titles' three-letter pieces that every title holding all
// the words matches: each piece of each run of at least three plain ASCII characters of each word,
// quoted, all required (the index keeps no places, so each overlapping piece is what rules out the
// titles that hold the others apart). An ASCII byte of a title reads as itself however the bytes
// around it read, and the index folds its letters as the title test does, so the run's pieces are
// in the index for every title that holds the word. Empty when no word has such a run, and the
// index tells nothing.
std::string grams_expression(const std::vector<std::string>& words) {
  std::set<std::string> pieces;
  for (const std::string& word : words) {
    std::size_t i = 0;
    while (i < word.size()) {
      std::size_t end = i;
      while (end < word.size() && static_cast<unsigned char>(word[end]) - 1U < 0x7FU) ++end;
      for (std::size_t at = i; at + 3 <= end; ++at) pieces.insert(word.substr(at, 3));
      i = end == i ? i + 1 : end;
    }
  }
  std::string expression;
  for (const std::string& piece : pieces) {
    if (!expression.empty()) expression += ' ';
    expression += '"';
    for (const char c : piece) expression.append(c == '"' ? 2 : 1, c);
    expression += '"';
  }
  return expression;
}

// A memory looked up by its id costs some eight rows of a pass over every title.
constexpr std::int64_t kRowsPerLookup = 8;

// How many memories the kept index names for the expression, and the largest id; nothing when the
// store lacks the index or it cannot be read, and the stage reads every title.
struct GramsCandidates {
  std::int64_t count = 0;
  std::int64_t largest_id = 0;
};
std::optional<GramsCandidates> grams_candidates(store::Db& db, std::string_view expression) {
#if VELTO_TITLE_GRAMS
  if (expression.empty()) return std::nullopt;
  auto there = store::title_grams::present(db);
  if (!there || !*there) return std::nullopt;
  auto row =
      store::query_row(db,
                       "SELECT count(*), (SELECT ifnull(max(id), 0) FROM observations) FROM (" +
                           std::string(store::title_grams::kCandidatesSql) + "1)",
                       {SqlValue(expression)}, [](const store::Row& r) -> std::expected<GramsCandidates, StoreError> {
                         GramsCandidates c;
                         VELTO_TRY(c.count, r.integer(0));
                         VELTO_TRY(c.largest_id, r.integer(1));
                         return c;
                       });
  if (!row || !*row) return std::nullopt;
  return **row;
#else
  (void)db, (void)expression;
  return std::nullopt;
#endif
}

}  // namespace

std::expected<std::vector<RankedHit>, StoreError> title_substring_stage(SearchContext& ctx,
                                                                        const rules::ParsedQuery& query,
                                                                        const SearchOptions& options,
                                                                        std::uint64_t limit) {
  const auto& words = query.title_words;
  if (words.empty()) return std::vector<RankedHit>{};
  // Without the kept index of the titles' pieces, one pass over an index that holds the title, the
  // title test first: only a row whose title holds every word is then read from the table (a
  // fraction of the table's pages, which also hold the bodies). A store without that index gets
  // one pass over the table instead.
  const auto shape = [&](bool registered) {
    std::string tests;
    if (registered) {
      tests = std::string(kTitleHoldsName) + "(o.title";
      for (std::size_t i = 0; i < words.size(); ++i) tests += ", ?" + std::to_string(i + 4);
      tests += ") AND ";
    } else {
      for (std::size_t i = 0; i < words.size(); ++i) {
        tests += "instr(lower(o.title), ?" + std::to_string(i + 4) + ") > 0 AND ";
      }
    }
    return tests + observation_filter_sql(1, 2, 3) +
           "\n         ORDER BY datetime(o.created_at) DESC, o.id DESC LIMIT ?" + std::to_string(words.size() + 4);
  };

  std::vector<SqlValue> values;
  values.reserve(words.size() + 4);
  values.push_back(store::optional_text(options.type));
  values.push_back(store::optional_text(options.project));
  values.push_back(store::optional_text(options.scope));
  for (const auto& w : words) values.emplace_back(std::string_view(w));
  values.emplace_back(static_cast<std::int64_t>(limit));
  const auto read = [&](const std::string& text) -> store::Rows<store::RecentHitRow> {
    auto stmt = store::prepare_bound(ctx.db, text, values);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    return store::recent_hit_rows(std::move(*stmt));
  };
  // No title can hold the words when the kept index names no memory for them; a few it names are
  // each looked up and tested, and when it names many the pass over every title costs less.
  const std::string expression = grams_expression(words);
  const auto candidates = grams_candidates(ctx.db, expression);
  if (candidates && candidates->count == 0) return std::vector<RankedHit>{};
  const bool through_grams = candidates && candidates->count * kRowsPerLookup <= candidates->largest_id;
  const auto read_shape = [&](bool registered) {
    const std::string rest = shape(registered);
    store::Rows<store::RecentHitRow> rows;
    if (through_grams) {
      values.emplace_back(std::string_view(expression));
      rows = read("SELECT o.id, o.type FROM (" + std::string(store::title_grams::kCandidatesSql) +
                  std::to_string(values.size()) + ") g CROSS JOIN observations o ON o.id = g.rowid\n         WHERE " +
                  rest);
      values.pop_back();
      if (rows) return rows;
    }
    rows = read("SELECT o.id, o.type FROM observations o INDEXED BY idx_obs_dedupe\n         WHERE " + rest);
    if (!rows) rows = read("SELECT o.id, o.type FROM observations o NOT INDEXED\n         WHERE " + rest);
    return rows;
  };
  auto rows = read_shape(true);
  if (!rows && ensure_title_holds(ctx.db)) rows = read_shape(true);
  if (!rows) rows = read_shape(false);
  if (!rows) return std::unexpected(std::move(rows.error()));

  const bool keep_summaries = options.type && *options.type == kSessionSummaryType;
  std::vector<RankedHit> out;
  for (auto& row : *rows) {
    if (!keep_summaries && row.type == kSessionSummaryType) continue;
    out.push_back(RankedHit{std::move(row.type), row.id, 0.0, true, false});
  }
  if (out.size() > limit) out.resize(limit);
  return out;
}

}  // namespace velto::search
