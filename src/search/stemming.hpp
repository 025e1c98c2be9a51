#pragma once
// The stemming SQL functions every store connection carries (the stem triggers
// call them), the stemming of a text in one language, and the stop-word vote
// that decides which language a memory is written in.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "settings/language.hpp"
#include "store/sqlite.hpp"

struct sqlite3;

namespace velto::search {

// Registers velto_stem_language(), velto_memory_language(title, content) and
// velto_stem(text, lang) on the connection, in that order (UTF-8, deterministic,
// innocuous). `language` is the configured stem language; none means English
// for velto_stem_language and detection for velto_memory_language. The
// stemmers velto_stem uses belong to the connection and go with it. Then the
// searches' rank, velto_rank (search/fts_rank.hpp).
std::expected<void, store::SqliteError> register_sql_functions(sqlite3* db, std::optional<settings::Language> language);

// The language whose code is exactly `code`: "es", never "ES" or "spanish".
std::optional<settings::Language> stemmer_for_language(std::string_view code);

// False for English (served by the Porter index) and Galician, which stem to "".
bool has_stemmer(settings::Language language);

// Stemmers of the 11 stemmed languages, each made on first use. Not
// thread-safe: one set per connection or per thread, never shared.
class Stemmers {
 public:
  Stemmers();
  ~Stemmers();
  Stemmers(const Stemmers&) = delete;
  Stemmers& operator=(const Stemmers&) = delete;

  // The stems of the text's words (maximal runs of Unicode alphanumerics, fully
  // lower-cased) joined by single spaces; "" when the language has no stemmer.
  std::string stem_text(std::string_view text, settings::Language language);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Stemmers::stem_text with the calling thread's own stemmers; the search stage
// stems queries with it so that query and stored stems agree.
std::string stem_text(std::string_view text, settings::Language language);

// The language of a memory by a vote of stop words over its title, then its
// content; English when no list wins clearly.
settings::Language detect(std::string_view title, std::string_view content);

// What the stop-word lists hold, for checking them.
struct StopwordSummary {
  std::size_t entries = 0;          // words of all lists together
  std::size_t distinct = 0;         // different words
  std::size_t counted = 0;          // words of exactly one list, which vote
  std::vector<std::string> shared;  // words of several lists, which do not vote; sorted
};
StopwordSummary stopword_summary();

// The doctor's memory-language check: with a configured language, the
// (language code, row count) pairs of other languages, in their order; with
// none, nothing.
std::vector<std::pair<std::string, std::int64_t>> stem_language_codes(
    const std::vector<std::pair<std::string, std::int64_t>>& counts, std::optional<settings::Language> configured);

}  // namespace velto::search
