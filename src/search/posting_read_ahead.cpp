#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "search/posting_cache.hpp"
#include "search/posting_cache_internal.hpp"
#include "util/expected.hpp"

// The idle read-ahead: the commoner words of the memories' titles counted, then their lists read
// while a long-lived server has nothing else to do.

namespace velto::search {

using store::Db;
using store::StoreError;
using namespace detail;

namespace {

// The memories' titles, a batch at a time, for the words later titles will use most.
constexpr std::string_view kTitlesAfterSql = "SELECT id, title FROM observations WHERE id > ?1 ORDER BY id LIMIT 256";
constexpr std::int64_t kTitlesAtOnce = 256;
// A word of fewer titles is read when a search first asks for it.
constexpr std::int64_t kLeastTitles = 2;
// What one gathering reads at most, in titles that hold its words (each a row of its lists): the
// commonest words are read one at a time, the rarer a few together.
constexpr std::int64_t kTitlesPerGathering = 2000;
// Lists read ahead in one gathering.
constexpr std::size_t kReadAheadAtOnce = 8;

// Counts the words of the titles after the last counted, until `until`; true once every title is
// counted, the words of several titles then listed, the commonest first.
std::expected<bool, StoreError> list_terms(State& st, Db& db, std::chrono::steady_clock::time_point until) {
  if (!st.tokenizer_tried) {
    st.tokenizer_tried = true;
    st.tokenizer = IndexTokenizer::open(db);
  }
  if (!st.tokenizer) {
    st.terms_listed = true;
    return true;
  }
  std::vector<std::string> words;
  for (;;) {
    auto stmt = store::prepare_bound(db, kTitlesAfterSql, {st.titles_after});
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    std::int64_t read = 0;
    for (;; ++read) {
      auto stepped = stmt->step();
      if (!stepped) return std::unexpected(StoreError::database(std::move(stepped.error())));
      if (!*stepped) break;
      st.titles_after = stmt->column_int64(0);
      if (stmt->column_type(1) != store::ColumnType::Text) continue;
      words.clear();
      st.tokenizer->words(stmt->column_bytes(1), words);
      // A title counts once for each word it holds.
      std::sort(words.begin(), words.end());
      words.erase(std::unique(words.begin(), words.end()), words.end());
      for (std::string& w : words) ++st.counting[std::move(w)];
    }
    if (read < kTitlesAtOnce) break;
    if (std::chrono::steady_clock::now() >= until) return false;
  }
  for (auto& [word, titles] : st.counting) {
    if (titles >= kLeastTitles) st.terms.push_back(TitleWord{word, titles});
  }
  st.counting.clear();
  std::sort(st.terms.begin(), st.terms.end(), [](const TitleWord& a, const TitleWord& b) {
    return a.titles != b.titles ? a.titles > b.titles : a.word < b.word;
  });
  st.terms_listed = true;
  return true;
}

}  // namespace

bool PostingCache::reads_ahead() { return VELTO_POSTING_CACHE != 0 && VELTO_READ_AHEAD != 0; }

std::expected<bool, StoreError> PostingCache::read_ahead(store::Store& store, Db& db, RankWeights weights,
                                                         std::chrono::steady_clock::time_point until) {
  if (!VELTO_POSTING_CACHE || !VELTO_READ_AHEAD) return false;
  State& st = *state_;
  ForgetOnFailure on_failure;
  store::FtsWatch* watch = nullptr;
  VELTO_TRY(watch, watch_as_now(st, store, db, weights, on_failure));
  std::optional<IndexFigures> index;
  VELTO_TRY(index, bring_up_to_date(st, db, *watch, true));
  if (!index) return false;
  if (st.ahead_base != st.figures.bases) {
    st.ahead_base = st.figures.bases;
    st.next_term = 0;
  }
  if (!st.terms_listed) {
    VELTO_CHECK(list_terms(st, db, until));
    on_failure.st = nullptr;
    return true;
  }
  const std::size_t budget = st.most_postings / 4 * 3;
  // One gathering at least, however late: a step always gets somewhere.
  for (bool first = true; st.next_term < st.terms.size() && (first || std::chrono::steady_clock::now() < until);
       first = false) {
    std::vector<std::string> phrases;
    std::vector<const std::string*> words;
    std::int64_t titles = 0;
    while (phrases.size() < kReadAheadAtOnce && st.next_term < st.terms.size() &&
           (phrases.empty() || titles + st.terms[st.next_term].titles <= kTitlesPerGathering)) {
      const TitleWord& term = st.terms[st.next_term++];
      if (st.lists.contains(term.word)) continue;
      // Only a word the index reads back as itself: its list is then the one its phrases key.
      std::string phrase = '"' + term.word + '"';
      if (key_of(st, db, phrase) != term.word) continue;
      titles += term.titles;
      phrases.push_back(std::move(phrase));
      words.push_back(&term.word);
    }
    if (phrases.empty()) continue;
    std::vector<const std::string*> quoted;
    for (const std::string& p : phrases) quoted.push_back(&p);
    bool read = false;
    VELTO_TRY(read, read_new_lists(st, db, weights, quoted, words));
    if (!read) return false;
    st.figures.lists_read_ahead += phrases.size();
    if (st.postings >= budget) st.next_term = st.terms.size();
  }
  on_failure.st = nullptr;
  return st.next_term < st.terms.size();
}

}  // namespace velto::search
