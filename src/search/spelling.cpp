// The two fallbacks of an all-words search that found nothing: titles holding every word, and
// the query with its unknown words replaced by the closest words of the unstemmed vocabulary.

#include <sqlite3.h>

#include <algorithm>
#include <cstring>

#include "rules/fts_query.hpp"
#include "platform/log.hpp"
#include "search/close_terms.hpp"
#include "search/stages.hpp"
#include "util/utf8.hpp"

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

void log_vocabulary_unreadable(std::string_view error) {
  platform::log_event(platform::LogLevel::Debug, kSearchLogTarget, kVocabularyUnreadable, {{"error", error}});
}



struct Unknown {
  std::size_t position = 0;
  std::string text;
};

constexpr std::string_view kExistsSql =
    "SELECT EXISTS(\n             SELECT 1 FROM observations_fts fts\n             CROSS JOIN observations o ON "
    "o.id = fts.rowid\n             WHERE observations_fts MATCH ?1 AND o.deleted_at IS NULL)";

// Whether some live memory holds the term: the Porter index first, then the Snowball stage.
std::expected<bool, StoreError> term_known(SearchContext& ctx, store::Stmt& exists, const std::string& quoted,
                                           std::string_view plain) {
  const std::string porter = rules::fts_quote_term(plain);
  const SqlValue values[] = {SqlValue(std::string_view(porter))};
  if (auto bound = store::bind_values(exists, values); !bound) return std::unexpected(std::move(bound.error()));
  auto stepped = exists.step();
  if (!stepped) {
    exists.reset();
    return std::unexpected(StoreError::database(std::move(stepped.error())));
  }
  if (!*stepped) {
    exists.reset();
    return std::unexpected(store::no_row_error(kExistsSql));
  }
  auto found = store::Row(exists).flag(0);
  exists.reset();
  if (!found) return std::unexpected(std::move(found.error()));
  if (*found) return true;
  return !stemmed_stage(ctx, {quoted}, MatchMode::All, SearchOptions{}, 1, false).empty();
}

}  // namespace

std::size_t bounded_levenshtein(std::u32string_view a, std::u32string_view b, std::size_t bound) {
  const std::size_t over = bound + 1;
  if ((a.size() > b.size() ? a.size() - b.size() : b.size() - a.size()) > bound) return over;
  // Only cells within `bound` of the diagonal can hold a distance within the bound.
  std::vector<std::size_t> prev(b.size() + 1, over), cur(b.size() + 1, over);
  for (std::size_t j = 0; j <= std::min(b.size(), bound); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    const std::size_t from = i > bound ? i - bound : 0;
    const std::size_t to = std::min(b.size(), i + bound);
    // The cells just outside the band hold stale values from two rows back.
    if (from >= 1) cur[from - 1] = over;
    if (to + 1 <= b.size()) cur[to + 1] = over;
    if (from == 0) cur[0] = i;
    std::size_t row_min = from == 0 ? cur[0] : over;
    for (std::size_t j = std::max<std::size_t>(from, 1); j <= to; ++j) {
      const std::size_t substitution = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, substitution, over});
      row_min = std::min(row_min, cur[j]);
    }
    if (row_min > bound) return over;
    std::swap(prev, cur);
  }
  return std::min(prev[b.size()], over);
}

std::expected<std::vector<RankedHit>, StoreError> title_substring_stage(SearchContext& ctx, std::string_view query,
                                                                        const SearchOptions& options,
                                                                        std::uint64_t limit) {
  const auto words = rules::distinct_terms(query);
  if (words.empty()) return std::vector<RankedHit>{};
  // One pass over an index that holds the title, the title test first: only a row whose title
  // holds every word is then read from the table (a fraction of the table's pages, which also hold
  // the bodies). A store without that index gets one pass over the table instead.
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
    return tests + observation_filter_sql(1, 2, 3) + "\n         ORDER BY datetime(o.created_at) DESC, o.id DESC LIMIT ?" +
           std::to_string(words.size() + 4);
  };

  std::vector<SqlValue> values;
  values.reserve(words.size() + 4);
  auto optional_value = [](const std::optional<std::string>& v) {
    return v ? SqlValue(std::string_view(*v)) : SqlValue(nullptr);
  };
  values.push_back(optional_value(options.type));
  values.push_back(optional_value(options.project));
  values.push_back(optional_value(options.scope));
  for (const auto& w : words) values.emplace_back(std::string_view(w));
  values.emplace_back(static_cast<std::int64_t>(limit));
  const auto read = [&](const std::string& text) -> store::Rows<store::RecentHitRow> {
    auto stmt = store::prepare_bound(ctx.db, text, values);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    return store::recent_hit_rows(std::move(*stmt));
  };
  const auto read_shape = [&](bool registered) {
    const std::string rest = shape(registered);
    auto rows = read("SELECT o.id, o.type FROM observations o INDEXED BY idx_obs_dedupe\n         WHERE " + rest);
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

std::expected<std::optional<SpellingCorrection>, StoreError> correct_query_spelling(SearchContext& ctx,
                                                                                    std::string_view query) {
  auto terms = rules::query_terms(query);
  if (terms.empty()) return std::nullopt;
  if (auto made = ctx.db.exec(
          "CREATE VIRTUAL TABLE IF NOT EXISTS temp.fts_vocab\n             USING fts5vocab('main', "
          "'observations_exact', 'row');");
      !made) {
    log_vocabulary_unreadable(made.error().message);
    return std::nullopt;
  }

  auto exists = store::prepare(ctx.db, kExistsSql);
  if (!exists) return std::unexpected(std::move(exists.error()));
  std::vector<Unknown> unknown;
  std::vector<CloseTermWord> words;
  for (std::size_t i = 0; i < terms.size(); ++i) {
    std::string plain = unquote_term(terms[i]);
    if (plain.empty()) continue;
    auto known = term_known(ctx, *exists, terms[i], plain);
    if (!known) return std::unexpected(std::move(known.error()));
    if (*known) continue;
    CloseTermWord w;
    w.chars = code_points(plain);
    w.allowance = w.chars.size() < 6 ? 1 : 2;
    words.push_back(std::move(w));
    unknown.push_back(Unknown{i, std::move(plain)});
  }
  if (unknown.empty()) return std::nullopt;

  auto chosen = closest_terms(ctx.db, words);
  if (!chosen) {
    log_vocabulary_unreadable(chosen.error());
    return std::nullopt;
  }
  for (const auto& c : *chosen) {
    if (!c) return std::nullopt;
  }
  SpellingCorrection correction;
  for (std::size_t k = 0; k < unknown.size(); ++k) {
    std::string& candidate = (*chosen)[k]->term;
    terms[unknown[k].position] = rules::fts_quote_term(candidate);
    correction.corrections.emplace_back(std::move(unknown[k].text), std::move(candidate));
  }
  correction.terms = std::move(terms);
  return correction;
}

}  // namespace velto::search
