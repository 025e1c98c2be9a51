#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "search/posting_cache.hpp"
#include "search/posting_cache_internal.hpp"
#include "util/expected.hpp"

// Kept lists brought up to the rows a server added from the rows' own text, tokenized as the
// index tokenized them, rather than by a phrase query of the index. This file is compiled with
// -ffp-contract=off, as fts_rank.cpp is: the frequencies it sums must round as bm25's do.

namespace velto::search {

using store::Db;
using store::StoreError;
using namespace detail;

namespace {

// Rows added since that are read from their own text, tokenized as the index tokenized them, at
// most: the index's phrase queries seek every word in every segment, which costs a save more than
// the row or two it added.
constexpr std::size_t kMostRowsByText = 32;
constexpr std::int64_t kMostIdsByText = 4096;
constexpr std::string_view kRowsTextSql =
    "SELECT id, title, content, tool_name, type, project, topic_key FROM observations WHERE id > ?1 AND id <= ?2 "
    "ORDER BY id";
constexpr int kTextColumns = 6;

// The weights of the SQL list as numbers, one a column, 1.0 past the list as bm25 takes them; false
// when one is not a plain non-negative number.
bool parse_weights(RankWeights weights, int columns, std::vector<double>& out) {
  out.assign(static_cast<std::size_t>(columns), 1.0);
  std::string_view rest = weights.sql();
  for (int c = 0; !rest.empty(); ++c) {
    const std::size_t comma = rest.find(',');
    std::string_view one = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    while (!one.empty() && one.front() == ' ') one.remove_prefix(1);
    while (!one.empty() && one.back() == ' ') one.remove_suffix(1);
    double w = 0.0;
    const auto [end, ec] = std::from_chars(one.data(), one.data() + one.size(), w);
    if (ec != std::errc() || end != one.data() + one.size() || !(w >= 0.0) || !std::isfinite(w)) return false;
    if (c < columns) out[static_cast<std::size_t>(c)] = w;
  }
  return true;
}

}  // namespace

namespace detail {

std::expected<bool, StoreError> extend_lists_by_text(State& st, Db& db, RankWeights weights,
                                                     std::span<const std::string* const> keys,
                                                     std::span<State::List* const> lists, std::int64_t from) {
  if (!VELTO_ROWS_BY_TEXT || !st.tokenizer || st.columns != kTextColumns || st.floor - from > kMostIdsByText) {
    return false;
  }
  for (const std::string* k : keys) {
    if (k->empty() || k->front() == '"') return false;
  }
  std::size_t expected = 0;
  for (std::int64_t id = from + 1; id <= st.floor; ++id) {
    if (st.lengths[static_cast<std::size_t>(id)] != kAbsent) ++expected;
  }
  if (expected > kMostRowsByText) return false;
  if (st.column_weights.empty() && !parse_weights(weights, st.columns, st.column_weights)) return false;
  struct Row {
    std::uint32_t rowid;
    std::vector<double> freq;
    std::vector<bool> held;
  };
  std::vector<Row> rows;
  if (expected > 0) {
    auto stmt = store::prepare_bound(db, kRowsTextSql, {from, st.floor});
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    std::vector<std::string> words;
    for (;;) {
      auto stepped = stmt->step();
      if (!stepped) return std::unexpected(StoreError::database(std::move(stepped.error())));
      if (!*stepped) break;
      const std::int64_t id = stmt->column_int64(0);
      const std::uint32_t length = st.lengths[static_cast<std::size_t>(id)];
      // Not in the index: no list holds it.
      if (length == kAbsent) continue;
      Row row{static_cast<std::uint32_t>(id), std::vector<double>(keys.size(), 0.0),
              std::vector<bool>(keys.size(), false)};
      std::size_t tokens = 0;
      for (int c = 0; c < kTextColumns; ++c) {
        // NULL holds no word, as the index takes it.
        if (stmt->column_type(c + 1) == store::ColumnType::Null) continue;
        words.clear();
        st.tokenizer->words(stmt->column_bytes(c + 1), words);
        tokens += words.size();
        for (std::size_t m = 0; m < keys.size(); ++m) {
          for (const std::string& w : words) {
            if (w != *keys[m]) continue;
            row.held[m] = true;
            row.freq[m] += st.column_weights[static_cast<std::size_t>(c)];
          }
        }
      }
      if (tokens != length) return false;
      rows.push_back(std::move(row));
    }
    if (rows.size() != expected) return false;
  }
  for (const Row& row : rows) {
    for (const double f : row.freq) {
      if (static_cast<double>(static_cast<float>(f)) != f) return false;
    }
  }
  for (std::size_t m = 0; m < keys.size(); ++m) {
    State::List& list = *lists[m];
    for (const Row& row : rows) {
      if (row.rowid <= list.upto || !row.held[m]) continue;
      list.postings.push_back(Posting{row.rowid, static_cast<float>(row.freq[m])});
      ++st.postings;
    }
    list.upto = st.floor;
  }
  ++st.figures.extended_by_text;
  return true;
}

}  // namespace detail

}  // namespace velto::search
