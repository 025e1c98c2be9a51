#pragma once
// The closest terms of the unstemmed vocabulary to words no memory holds, for the spelling fallback.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::store {
class Db;
}

namespace velto::search {

struct CloseTermWord {
  std::u32string chars;
  std::size_t allowance = 1;
};

struct CloseTerm {
  std::size_t distance = 0;
  std::int64_t docs = 0;
  std::string term;
  bool operator==(const CloseTerm&) const = default;
};

// The edit distance over code points (insertion, deletion, substitution), or `bound` + 1 as
// soon as it is known to exceed `bound`.
std::size_t bounded_levenshtein(std::u32string_view a, std::u32string_view b, std::size_t bound);

// The code points of a text, U+FFFD for each malformed byte.
std::u32string code_points(std::string_view text);

enum class VocabularyRead {
  // Seeks through the sorted vocabulary, past every prefix that no word can come near.
  Walk,
  // Reads every term of the length window once.
  Whole,
};

// Per word, the term within its allowance of edits (Levenshtein over code points) with the fewest
// edits, then in the most memories, then the lowest in byte order; none where no term is that
// close. Terms come from temp.fts_vocab (the 'row' vocabulary of the unstemmed index, made by the
// caller) and their length in characters lies within every word's length give or take its
// allowance. Both reads give the same answer; the error is the text of the vocabulary's failure.
std::expected<std::vector<std::optional<CloseTerm>>, std::string> closest_terms(
    store::Db& db, const std::vector<CloseTermWord>& words, VocabularyRead how = VocabularyRead::Walk);

}  // namespace velto::search
