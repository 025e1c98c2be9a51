// The spelling fallback of an all-words search that found nothing: the query with its unknown
// words replaced by the closest words of the unstemmed vocabulary.

#include "search/spelling.hpp"

#include "platform/log.hpp"
#include "rules/fts_query.hpp"
#include "search/close_terms.hpp"
#include "search/lexical_stages.hpp"
#include "store/rows.hpp"

namespace velto::search {
namespace {

using store::SqlValue;
using store::StoreError;

constexpr std::string_view kVocabularyUnreadable =
    "the unstemmed vocabulary is unreadable; searching without correction";

// Both callers go on to answer no correction, so an unreadable vocabulary does not fail the
// search.
void log_vocabulary_unreadable(std::string_view error) {
  platform::log_event(platform::LogLevel::Debug, kSearchLogTarget, kVocabularyUnreadable, {{"error", error}});
}

// The position indexes the query's own words. It differs from the index in the unknown list once a
// known or empty word has been passed over.
struct Unknown {
  std::size_t position = 0;
  std::string text;
};

// EXISTS yields exactly one row, 0 or 1, which is why term_known treats a missing row as an error.
// Deleted memories do not make a term known.
constexpr std::string_view kExistsSql =
    "SELECT EXISTS(\n             SELECT 1 FROM observations_fts fts\n             CROSS JOIN observations o ON "
    "o.id = fts.rowid\n             WHERE observations_fts MATCH ?1 AND o.deleted_at IS NULL)";

// Whether some live memory holds the term: the Porter index first, then the Snowball stage.
std::expected<bool, StoreError> term_known(SearchContext& ctx, store::Stmt& exists, const std::string& plain) {
  const std::string porter = rules::fts_quote_term(plain);
  const SqlValue values[] = {SqlValue(std::string_view(porter))};
  if (auto bound = store::bind_values(exists, values); !bound) return std::unexpected(std::move(bound.error()));
  auto stepped = exists.step();
  if (!stepped) {
    // The statement is shared by all words of the query, so each path after a step resets it
    // before leaving.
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
  // Asked only when Porter has no match, without filters and for a single hit. A stemmed index
  // that cannot be read gives an empty list here, so the term then counts as unknown.
  return !stemmed_stage(ctx, rules::PlainTerms{{plain}}, MatchMode::All, SearchOptions{}, 1, false).empty();
}

}  // namespace

std::expected<std::optional<SpellingCorrection>, StoreError> correct_query_spelling(SearchContext& ctx,
                                                                                    const rules::ParsedQuery& query) {
  if (query.terms.words.empty()) return std::nullopt;
  // The table lives in the temp schema of the connection, so IF NOT EXISTS lets later searches
  // reuse it. The 'row' kind lists each term once.
  if (auto made = ctx.db.exec("CREATE VIRTUAL TABLE IF NOT EXISTS temp.fts_vocab\n             USING fts5vocab('main', "
                              "'observations_exact', 'row');");
      !made) {
    log_vocabulary_unreadable(made.error().message);
    return std::nullopt;
  }

  auto exists = store::prepare(ctx.db, kExistsSql);
  if (!exists) return std::unexpected(std::move(exists.error()));
  std::vector<Unknown> unknown;
  std::vector<CloseTermWord> words;
  for (std::size_t i = 0; i < query.terms.words.size(); ++i) {
    const std::string& plain = query.terms.words[i];
    if (plain.empty()) continue;
    auto known = term_known(ctx, *exists, plain);
    if (!known) return std::unexpected(std::move(known.error()));
    if (*known) continue;
    CloseTermWord w;
    w.chars = code_points(plain);
    // Length is counted in code points, not bytes: "serch" has 5 and gets an allowance of 1,
    // "databse" has 7 and gets 2.
    w.allowance = w.chars.size() < 6 ? 1 : 2;
    words.push_back(std::move(w));
    unknown.push_back(Unknown{i, plain});
  }
  if (unknown.empty()) return std::nullopt;

  auto chosen = closest_terms(ctx.db, words);
  if (!chosen) {
    log_vocabulary_unreadable(chosen.error());
    return std::nullopt;
  }
  // One word without a candidate drops the whole correction. This check must precede the loop
  // below, which dereferences every entry.
  for (const auto& c : *chosen) {
    if (!c) return std::nullopt;
  }
  SpellingCorrection correction;
  correction.terms = query.terms;
  // Entry k of the chosen terms belongs to unknown word k, because both input lists were filled in
  // step.
  for (std::size_t k = 0; k < unknown.size(); ++k) {
    std::string& candidate = (*chosen)[k]->term;
    // The term searched is the candidate as a MATCH text would quote it.
    correction.terms.words[unknown[k].position] = std::string(rules::unquoted_word(candidate));
    // Pairs the word as typed with the vocabulary term. The moves come last because the
    // replacement above still reads the candidate.
    correction.corrections.emplace_back(std::move(unknown[k].text), std::move(candidate));
  }
  return correction;
}

}  // namespace velto::search
