// Two reads of the unstemmed vocabulary that choose the same terms. An fts5vocab 'row' cursor
// walks a term's whole doclist to count its memories, so reading every term costs the whole
// index; the walk instead lands on one term at a time through an 'instance' cursor (which reads
// only the first posting), keeps the edit-distance row of each prefix, and seeks past every prefix
// from which no word is within reach. Memory counts are read only for the terms within reach.

#include "search/close_terms.hpp"

#include <algorithm>
#include <map>

#include "store/rows.hpp"
#include "store/sqlite.hpp"
#include "util/utf8.hpp"

namespace velto::search {
namespace {

using store::SqlValue;

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// A word and its best term so far.
struct Target {
  const CloseTermWord* word = nullptr;
  std::optional<CloseTerm> best;
};

bool better_candidate(const Target& t, std::size_t distance, std::int64_t docs, std::string_view term) {
  if (!t.best || distance < t.best->distance) return true;
  if (distance != t.best->distance) return false;
  if (docs != t.best->docs) return docs > t.best->docs;
  return term < std::string_view(t.best->term);
}

void take(Target& t, std::size_t distance, std::int64_t docs, std::string_view term) {
  if (better_candidate(t, distance, docs, term)) t.best = CloseTerm{distance, docs, std::string(term)};
}

// The characters SQLite's length() counts: every byte that does not continue a sequence begun by
// a byte of 0xC0 or above.
std::size_t sqlite_length(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i++]);
    if (c == 0) break;
    ++n;
    if (c >= 0xC0) {
      while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    }
  }
  return n;
}

// The window of term lengths every read keeps: each word's length give or take its allowance.
struct LengthWindow {
  std::size_t lower = 1, upper = 0;
  bool holds(std::size_t length) const { return length >= lower && length <= upper; }
};

LengthWindow length_window(const std::vector<CloseTermWord>& words) {
  std::size_t lower = kNone, upper = 0;
  for (const auto& w : words) {
    const std::size_t length = w.chars.size();
    lower = std::min(lower, length > w.allowance ? length - w.allowance : 0);
    upper = std::max(upper, length + w.allowance);
  }
  return LengthWindow{std::max<std::size_t>(lower, 1), upper};
}

// ---- The whole vocabulary at once ----

// Hash of the code points without the ones at `skip1` and `skip2` (kNone for none). Two strings
// within edit distance k share a string reachable from each by at most k deletions, so equal
// deletion hashes find every candidate; a hash collision only adds a pair the exact distance
// then rejects.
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

// Words by the hashes of their deletion variants: an open-addressing table, since the vocabulary
// side looks up tens of hashes per term.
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
  static std::size_t mix(std::uint64_t h) {
    return static_cast<std::size_t>((h ^ (h >> 29)) * 0xbf58476d1ce4e5b9ull >> 32);
  }
  std::vector<std::pair<std::uint64_t, std::uint32_t>> entries_;
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
};

struct VocabularyTerm {
  std::string term;
  std::int64_t docs = 0;
  std::u32string chars;
};

void offer(Target& t, const VocabularyTerm& v) {
  const std::u32string& chars = t.word->chars;
  const std::size_t allowance = t.word->allowance;
  const std::size_t gap = v.chars.size() > chars.size() ? v.chars.size() - chars.size() : chars.size() - v.chars.size();
  if (gap > allowance) return;
  const std::size_t distance = bounded_levenshtein(chars, v.chars, allowance);
  if (distance > allowance) return;
  take(t, distance, v.docs, v.term);
}

// Words up to this many characters are matched through their deletion hashes (a cost that grows
// with the cube of the length); longer ones, rare in any vocabulary, against the terms of their
// length window directly.
constexpr std::size_t kIndexedLength = 24;

// Every word's best candidate. The outcome is the same as comparing every pair: only pairs that
// cannot be within the allowance are passed over.
void choose_candidates(std::vector<Target>& targets, const std::vector<VocabularyTerm>& vocabulary) {
  DeletionIndex by_deletion;
  std::size_t max_allowance = 0;
  std::map<std::size_t, std::vector<const VocabularyTerm*>> by_length;
  bool any_long = false;
  for (std::uint32_t k = 0; k < targets.size(); ++k) {
    const CloseTermWord& w = *targets[k].word;
    if (w.chars.size() > kIndexedLength) {
      any_long = true;
      continue;
    }
    max_allowance = std::max(max_allowance, w.allowance);
    for_each_deletion_hash(w.chars, w.allowance, [&](std::uint64_t h) { by_deletion.add(h, k); });
  }
  by_deletion.seal();
  std::vector<std::uint32_t> seen_at(targets.size(), 0);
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
    for (std::uint32_t k : candidates) offer(targets[k], v);
  }
  if (!any_long) return;
  for (auto& t : targets) {
    const CloseTermWord& w = *t.word;
    if (w.chars.size() <= kIndexedLength) continue;
    auto it = by_length.lower_bound(w.chars.size() - w.allowance);
    for (; it != by_length.end() && it->first <= w.chars.size() + w.allowance; ++it) {
      for (const VocabularyTerm* v : it->second) offer(t, *v);
    }
  }
}

std::expected<void, std::string> read_whole(store::Db& db, std::vector<Target>& targets, LengthWindow window) {
  auto stmt = store::prepare_bound(
      db, "SELECT term, doc FROM temp.fts_vocab WHERE length(term) BETWEEN ?1 AND ?2",
      {SqlValue(static_cast<std::int64_t>(window.lower)), SqlValue(static_cast<std::int64_t>(window.upper))});
  if (!stmt) return std::unexpected(stmt.error().message());
  std::vector<VocabularyTerm> vocabulary;
  for (;;) {
    auto stepped = stmt->step();
    if (!stepped) return std::unexpected(stepped.error().message);
    if (!*stepped) break;
    const store::Row row(*stmt);
    auto term = row.text("term");
    auto docs = row.integer("doc");
    if (!term || !docs) return std::unexpected((!term ? term.error() : docs.error()).message());
    std::u32string chars = code_points(*term);
    vocabulary.push_back(VocabularyTerm{std::move(*term), *docs, std::move(chars)});
  }
  choose_candidates(targets, vocabulary);
  return {};
}

// ---- The walk ----

constexpr char32_t kLastCodePoint = 0x10FFFF;

// The edit-distance rows of every word against the prefix on the stack, each value capped at the
// pass's allowance plus one (enough to tell within from beyond, and exact within).
class PrefixRows {
 public:
  PrefixRows(std::vector<const CloseTermWord*> words, std::size_t level) : words_(std::move(words)), level_(level) {
    std::size_t width = 0;
    for (const auto* w : words_) {
      offsets_.push_back(width);
      width += w->chars.size() + 1;
      for (char32_t c : w->chars) alphabet_.push_back(c);
    }
    width_ = width;
    std::sort(alphabet_.begin(), alphabet_.end());
    alphabet_.erase(std::unique(alphabet_.begin(), alphabet_.end()), alphabet_.end());
    rows_.resize(width_);
    for (std::size_t k = 0; k < words_.size(); ++k) {
      for (std::size_t j = 0; j <= words_[k]->chars.size(); ++j) rows_[offsets_[k] + j] = cap(j);
    }
    live_.push_back(true);
  }

  std::size_t depth() const { return path_.size(); }
  bool live() const { return live_.back(); }
  void truncate(std::size_t depth) {
    path_.resize(depth);
    live_.resize(depth + 1);
    rows_.resize((depth + 1) * width_);
  }
  // Appends one character; the prefix stays live while some word is within its allowance of an
  // extension of it (the least value of its row).
  void push(char32_t c) {
    const std::size_t base = rows_.size() - width_;
    rows_.resize(rows_.size() + width_);
    const std::uint32_t* prev = rows_.data() + base;
    std::uint32_t* cur = rows_.data() + base + width_;
    bool any = false;
    for (std::size_t k = 0; k < words_.size(); ++k) {
      const std::u32string& w = words_[k]->chars;
      const std::uint32_t* p = prev + offsets_[k];
      std::uint32_t* r = cur + offsets_[k];
      r[0] = std::min<std::uint32_t>(p[0] + 1, cap(kNone));
      std::uint32_t least = r[0];
      for (std::size_t j = 1; j <= w.size(); ++j) {
        const std::uint32_t v = std::min({p[j] + 1, r[j - 1] + 1, p[j - 1] + (w[j - 1] == c ? 0u : 1u), cap(kNone)});
        r[j] = v;
        least = std::min(least, v);
      }
      if (least <= level_) any = true;
    }
    path_.push_back(c);
    live_.push_back(any);
  }
  void pop() { truncate(depth() - 1); }
  // The distance of the whole prefix from word k, when within the allowance.
  std::optional<std::size_t> distance(std::size_t k) const {
    const std::uint32_t v = rows_[rows_.size() - width_ + offsets_[k] + words_[k]->chars.size()];
    if (v > level_) return std::nullopt;
    return v;
  }
  // Brings the stack to `chars`, pushing while the prefix stays live; returns how many characters
  // of it are on the stack (all of them when every prefix is live).
  std::size_t follow(const std::u32string& chars) {
    std::size_t common = 0;
    while (common < path_.size() && common < chars.size() && path_[common] == chars[common]) ++common;
    truncate(common);
    while (depth() < chars.size() && live()) push(chars[depth()]);
    if (!live()) pop();
    return depth();
  }
  // The least string above every string that starts with chars[0..end] (the prefix chars[0..end)
  // being on the stack and live) whose every prefix is live; none past the last.
  std::optional<std::u32string> after_prefix(const std::u32string& chars, std::size_t end) {
    for (std::size_t l = end; l-- > 0;) {
      truncate(l);
      const char32_t lo = chars[l];
      if (lo >= kLastCodePoint) continue;
      // Past `lo` a row depends only on which word characters match, and a match never makes a
      // row worse: the next code point and the word characters above `lo` stand for them all.
      std::vector<char32_t> tries{lo + 1};
      for (char32_t c : alphabet_) {
        if (c > lo) tries.push_back(c);
      }
      std::sort(tries.begin(), tries.end());
      tries.erase(std::unique(tries.begin(), tries.end()), tries.end());
      for (char32_t c : tries) {
        push(c);
        if (live()) return path_;
        pop();
      }
    }
    return std::nullopt;
  }

 private:
  std::uint32_t cap(std::size_t v) const { return static_cast<std::uint32_t>(std::min(v, level_ + 1)); }

  std::vector<const CloseTermWord*> words_;
  std::size_t level_;
  std::vector<std::size_t> offsets_;
  std::size_t width_ = 0;
  std::vector<char32_t> alphabet_;
  std::vector<std::uint32_t> rows_;
  std::vector<bool> live_;
  std::u32string path_;
};

std::string utf8(const std::u32string& chars) {
  std::string out;
  for (char32_t c : chars) util::append_utf8(out, c);
  return out;
}

enum class WalkEnd { Done, Irregular };

// One pass over the vocabulary with every word of `targets` at the same allowance `level`.
std::expected<WalkEnd, std::string> walk_level(store::Db& db, std::vector<Target*> targets, std::size_t level,
                                               LengthWindow window) {
  auto land = store::Stmt::prepare_cached(db, "SELECT term FROM temp.fts_vocab_instance WHERE term >= ?1 LIMIT 1");
  if (!land) return std::unexpected(land.error().message);
  auto count = store::Stmt::prepare_cached(db, "SELECT doc FROM temp.fts_vocab WHERE term = ?1");
  if (!count) return std::unexpected(count.error().message);
  std::vector<const CloseTermWord*> words;
  for (const auto* t : targets) words.push_back(t->word);
  PrefixRows rows(std::move(words), level);

  std::string key;
  std::string term;
  for (;;) {
    land->reset();
    if (auto b = land->bind(1, std::string_view(key)); !b) return std::unexpected(b.error().message);
    auto stepped = land->step();
    if (!stepped) return std::unexpected(stepped.error().message);
    if (!*stepped) return WalkEnd::Done;
    term.assign(land->column_bytes(0));
    const std::u32string chars = code_points(term);
    // Byte order is code point order only for well-formed text: anything else is read whole.
    if (utf8(chars) != term) return WalkEnd::Irregular;

    const std::size_t reached = rows.follow(chars);
    std::optional<std::u32string> next;
    if (reached == chars.size()) {
      if (window.holds(sqlite_length(term))) {
        std::optional<std::int64_t> docs;
        for (std::size_t k = 0; k < targets.size(); ++k) {
          const auto distance = rows.distance(k);
          if (!distance) continue;
          if (!docs) {
            count->reset();
            if (auto b = count->bind(1, std::string_view(term)); !b) return std::unexpected(b.error().message);
            auto counted = count->step();
            if (!counted) return std::unexpected(counted.error().message);
            if (!*counted) break;
            docs = count->column_int64(0);
          }
          take(*targets[k], *distance, *docs, term);
        }
      }
      // The least string above the term: the term and one more character.
      std::u32string above = chars;
      above.push_back(U'\0');
      rows.push(U'\0');
      if (rows.live()) {
        next = std::move(above);
      } else {
        next = rows.after_prefix(above, above.size());
      }
    } else {
      next = rows.after_prefix(chars, reached + 1);
    }
    if (!next) return WalkEnd::Done;
    key = utf8(*next);
  }
}

std::expected<void, std::string> walk(store::Db& db, std::vector<Target>& targets, LengthWindow window) {
  if (auto made = db.exec("CREATE VIRTUAL TABLE IF NOT EXISTS temp.fts_vocab_instance\n             USING "
                          "fts5vocab('main', 'observations_exact', 'instance');");
      !made) {
    return read_whole(db, targets, window);
  }
  // Level by level: a word with a term at fewer edits never needs the wider pass, and a pass
  // at one edit prunes far more prefixes than one at two.
  std::size_t top = 0;
  for (const auto& t : targets) top = std::max(top, t.word->allowance);
  for (std::size_t level = 0; level <= top; ++level) {
    std::vector<Target*> open;
    for (auto& t : targets) {
      // The pass at one edit also finds a term at none.
      if (!t.best && t.word->allowance >= level && (level > 0 || t.word->allowance == 0)) open.push_back(&t);
    }
    if (open.empty()) continue;
    auto walked = walk_level(db, open, level, window);
    if (!walked) return std::unexpected(std::move(walked.error()));
    if (*walked == WalkEnd::Irregular) {
      for (auto& t : targets) t.best.reset();
      return read_whole(db, targets, window);
    }
  }
  return {};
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

std::u32string code_points(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) out.push_back(util::next_code_point(text, pos));
  return out;
}

std::expected<std::vector<std::optional<CloseTerm>>, std::string> closest_terms(store::Db& db,
                                                                                const std::vector<CloseTermWord>& words,
                                                                                VocabularyRead how) {
  std::vector<Target> targets;
  targets.reserve(words.size());
  for (const auto& w : words) targets.push_back(Target{&w, std::nullopt});
  std::vector<std::optional<CloseTerm>> out;
  if (words.empty()) return out;
  const LengthWindow window = length_window(words);
  auto read = how == VocabularyRead::Walk ? walk(db, targets, window) : read_whole(db, targets, window);
  if (!read) return std::unexpected(std::move(read.error()));
  for (auto& t : targets) out.push_back(std::move(t.best));
  return out;
}

}  // namespace velto::search
