// The two fallbacks of an all-words search that found nothing: titles holding every word, and
// the query with its unknown words replaced by the closest words of the unstemmed vocabulary.

#include <algorithm>
#include <map>

#include "rules/fts_query.hpp"
#include "platform/log.hpp"
#include "search/stages.hpp"
#include "util/utf8.hpp"

namespace velto::search {
namespace {

using store::SqlValue;
using store::StoreError;

constexpr std::size_t kMinTitleWordChars = 3;

void log_vocabulary_unreadable(std::string_view error) {
  platform::log_event(platform::LogLevel::Debug, kSearchLogTarget, kVocabularyUnreadable, {{"error", error}});
}

std::u32string code_points(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) out.push_back(util::next_code_point(text, pos));
  return out;
}


struct Unknown {
  std::size_t position = 0;
  std::string text;
  std::u32string chars;
  std::size_t allowance = 1;
  // The best candidate so far.
  bool found = false;
  std::size_t distance = 0;
  std::int64_t docs = 0;
  std::string candidate;
};

// Hash of the code points without the ones at `skip1` and `skip2` (npos for none). Two strings
// within edit distance k share a string reachable from each by at most k deletions, so equal
// deletion hashes find every candidate; a hash collision only adds a pair the exact distance
// then rejects.
constexpr std::size_t kNone = static_cast<std::size_t>(-1);
std::uint64_t deletion_hash(const std::u32string& s, std::size_t skip1, std::size_t skip2) {
  std::uint64_t h = 1469598103934665603ull;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i == skip1 || i == skip2) continue;
    h = (h ^ static_cast<std::uint64_t>(s[i])) * 1099511628211ull;
  }
  return (h ^ (s.size() - (skip1 != kNone) - (skip2 != kNone))) * 1099511628211ull;
}

template <typename F>
void for_each_deletion_hash(const std::u32string& s, std::size_t max_deletions, F&& f) {
  f(deletion_hash(s, kNone, kNone));
  if (max_deletions >= 1) {
    for (std::size_t i = 0; i < s.size(); ++i) f(deletion_hash(s, i, kNone));
  }
  if (max_deletions >= 2) {
    for (std::size_t i = 0; i < s.size(); ++i) {
      for (std::size_t j = i + 1; j < s.size(); ++j) f(deletion_hash(s, i, j));
    }
  }
}

// Unknown terms by the hashes of their deletion variants: an open-addressing table, since the
// vocabulary side looks up tens of hashes per word of the vocabulary.
class DeletionIndex {
 public:
  void add(std::uint64_t hash, std::uint32_t term) { entries_.push_back({hash, term}); }
  // Sorts the entries and builds the table; no add after this.
  void seal() {
    std::sort(entries_.begin(), entries_.end());
    entries_.erase(std::unique(entries_.begin(), entries_.end()), entries_.end());
    std::size_t size = 16;
    while (size < entries_.size() * 2) size *= 2;
    mask_ = size - 1;
    slots_.assign(size, Slot{});
    for (std::size_t i = 0; i < entries_.size();) {
      std::size_t j = i;
      while (j < entries_.size() && entries_[j].first == entries_[i].first) ++j;
      std::size_t s = mix(entries_[i].first) & mask_;
      while (slots_[s].count != 0) s = (s + 1) & mask_;
      slots_[s] = Slot{entries_[i].first, static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j - i)};
      i = j;
    }
  }
  bool empty() const { return entries_.empty(); }
  template <typename F>
  void for_each(std::uint64_t hash, F&& f) const {
    for (std::size_t s = mix(hash) & mask_; slots_[s].count != 0; s = (s + 1) & mask_) {
      if (slots_[s].hash != hash) continue;
      for (std::uint32_t i = 0; i < slots_[s].count; ++i) f(entries_[slots_[s].first + i].second);
      return;
    }
  }

 private:
  struct Slot {
    std::uint64_t hash = 0;
    std::uint32_t first = 0;
    std::uint32_t count = 0;
  };
  static std::size_t mix(std::uint64_t h) { return static_cast<std::size_t>((h ^ (h >> 29)) * 0xbf58476d1ce4e5b9ull >> 32); }
  std::vector<std::pair<std::uint64_t, std::uint32_t>> entries_;
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
};

bool better_candidate(const Unknown& u, std::size_t distance, std::int64_t docs, std::string_view term) {
  if (!u.found || distance < u.distance) return true;
  if (distance != u.distance) return false;
  if (docs != u.docs) return docs > u.docs;
  return term < std::string_view(u.candidate);
}

struct VocabularyTerm {
  std::string term;
  std::int64_t docs = 0;
  std::u32string chars;
};

void offer(Unknown& u, const VocabularyTerm& v) {
  const std::size_t length = u.chars.size();
  const std::size_t gap = v.chars.size() > length ? v.chars.size() - length : length - v.chars.size();
  if (gap > u.allowance) return;
  const std::size_t distance = bounded_levenshtein(u.chars, v.chars, u.allowance);
  if (distance > u.allowance) return;
  if (better_candidate(u, distance, v.docs, v.term)) {
    u.found = true;
    u.distance = distance;
    u.docs = v.docs;
    u.candidate = v.term;
  }
}

// Terms up to this many characters are matched through their deletion hashes (a cost that grows
// with the cube of the length); longer ones, rare in any vocabulary, against the words of their
// length window directly.
constexpr std::size_t kIndexedLength = 24;

// Every unknown term's best candidate. The outcome is the same as comparing every pair: only
// pairs that cannot be within the allowance are passed over.
void choose_candidates(std::vector<Unknown>& unknown, const std::vector<VocabularyTerm>& vocabulary) {
  DeletionIndex by_deletion;
  std::size_t max_allowance = 0;
  std::map<std::size_t, std::vector<const VocabularyTerm*>> by_length;
  bool any_long = false;
  for (std::uint32_t k = 0; k < unknown.size(); ++k) {
    if (unknown[k].chars.size() > kIndexedLength) {
      any_long = true;
      continue;
    }
    max_allowance = std::max(max_allowance, unknown[k].allowance);
    for_each_deletion_hash(unknown[k].chars, unknown[k].allowance, [&](std::uint64_t h) { by_deletion.add(h, k); });
  }
  by_deletion.seal();
  std::vector<std::uint32_t> seen_at(unknown.size(), 0);
  std::vector<std::uint32_t> candidates;
  std::uint32_t row = 0;
  for (const auto& v : vocabulary) {
    if (any_long) by_length[v.chars.size()].push_back(&v);
    if (by_deletion.empty() || v.chars.size() > kIndexedLength + max_allowance) continue;
    ++row;
    candidates.clear();
    for_each_deletion_hash(v.chars, max_allowance, [&](std::uint64_t h) {
      by_deletion.for_each(h, [&](std::uint32_t k) {
        if (seen_at[k] == row) return;
        seen_at[k] = row;
        candidates.push_back(k);
      });
    });
    for (std::uint32_t k : candidates) offer(unknown[k], v);
  }
  if (!any_long) return;
  for (auto& u : unknown) {
    if (u.chars.size() <= kIndexedLength) continue;
    auto it = by_length.lower_bound(u.chars.size() - u.allowance);
    for (; it != by_length.end() && it->first <= u.chars.size() + u.allowance; ++it) {
      for (const VocabularyTerm* v : it->second) offer(u, *v);
    }
  }
}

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
  // One pass over an index that holds the title, the title tests first: only a row whose title
  // holds every word is then read from the table (a fraction of the table's pages, which also hold
  // the bodies). A store without that index gets one pass over the table instead.
  std::string tests;
  for (std::size_t i = 0; i < words.size(); ++i) {
    tests += "instr(lower(o.title), ?" + std::to_string(i + 4) + ") > 0 AND ";
  }
  const std::string rest = tests + observation_filter_sql(1, 2, 3) +
                           "\n         ORDER BY datetime(o.created_at) DESC, o.id DESC LIMIT ?" +
                           std::to_string(words.size() + 4);
  const std::string sql = "SELECT o.id, o.type FROM observations o INDEXED BY idx_obs_dedupe\n         WHERE " + rest;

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
  auto rows = read(sql);
  if (!rows) rows = read("SELECT o.id, o.type FROM observations o NOT INDEXED\n         WHERE " + rest);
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
  for (std::size_t i = 0; i < terms.size(); ++i) {
    std::string plain = unquote_term(terms[i]);
    if (plain.empty()) continue;
    auto known = term_known(ctx, *exists, terms[i], plain);
    if (!known) return std::unexpected(std::move(known.error()));
    if (*known) continue;
    Unknown u;
    u.position = i;
    u.chars = code_points(plain);
    u.text = std::move(plain);
    u.allowance = u.chars.size() < 6 ? 1 : 2;
    unknown.push_back(std::move(u));
  }
  if (unknown.empty()) return std::nullopt;

  std::size_t lower = kNone, upper = 0;
  for (const auto& u : unknown) {
    const std::size_t length = u.chars.size();
    lower = std::min(lower, length > u.allowance ? length - u.allowance : 0);
    upper = std::max(upper, length + u.allowance);
  }
  lower = std::max<std::size_t>(lower, 1);

  auto stmt = store::prepare_bound(ctx.db, "SELECT term, doc FROM temp.fts_vocab WHERE length(term) BETWEEN ?1 AND ?2",
                                   {SqlValue(static_cast<std::int64_t>(lower)),
                                    SqlValue(static_cast<std::int64_t>(upper))});
  if (!stmt) {
    log_vocabulary_unreadable(stmt.error().message());
    return std::nullopt;
  }
  std::vector<VocabularyTerm> vocabulary;
  for (;;) {
    auto stepped = stmt->step();
    if (!stepped) {
      log_vocabulary_unreadable(stepped.error().message);
      return std::nullopt;
    }
    if (!*stepped) break;
    const store::Row row(*stmt);
    auto term = row.text("term");
    auto docs = row.integer("doc");
    if (!term || !docs) {
      log_vocabulary_unreadable((!term ? term.error() : docs.error()).message());
      return std::nullopt;
    }
    std::u32string chars = code_points(*term);
    vocabulary.push_back(VocabularyTerm{std::move(*term), *docs, std::move(chars)});
  }
  choose_candidates(unknown, vocabulary);

  SpellingCorrection correction;
  for (const auto& u : unknown) {
    if (!u.found) return std::nullopt;
  }
  for (auto& u : unknown) {
    terms[u.position] = rules::fts_quote_term(u.candidate);
    correction.corrections.emplace_back(std::move(u.text), std::move(u.candidate));
  }
  correction.terms = std::move(terms);
  return correction;
}

}  // namespace velto::search
