// The walk through the sorted vocabulary against the read of the whole vocabulary it replaces,
// over a store of many words that share prefixes, some of them non-ASCII, with soft- and
// hard-deleted memories, for random misspellings.
#include "search/close_terms.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/search_store.hpp"
#include "util/utf8.hpp"

namespace velto::search {
namespace close_terms_test {

using testing::SearchStore;

const char32_t* const kSyllables[] = {U"ca", U"che", U"sql",   U"ite", U"in", U"dex", U"mer", U"ge", U"to", U"ken",
                                      U"ré", U"sü",  U"straß", U"øl",  U"жа", U"ка",  U"日",  U"x9", U"a",  U"cc"};

std::string utf8(const std::u32string& chars) {
  std::string out;
  for (char32_t c : chars) util::append_utf8(out, c);
  return out;
}

std::u32string made_word(std::mt19937& rng) {
  std::u32string w;
  for (int n = 1 + static_cast<int>(rng() % 4); n > 0; --n) w += kSyllables[rng() % std::size(kSyllables)];
  // Now and then a word past the length the whole read indexes by deletions.
  if (rng() % 40 == 0) w += U"configurationmanagement";
  return w;
}

// One random edit: substitution, insertion, deletion, transposition, or a change of the first letter.
void edit(std::mt19937& rng, std::u32string& w) {
  const char32_t letters[] = {U'a', U'e', U'k', U'q', U'z', U'é', U'ж', U'ß', U'1'};
  const char32_t letter = letters[rng() % std::size(letters)];
  const std::size_t at = w.empty() ? 0 : rng() % w.size();
  switch (rng() % 5) {
    case 0:
      if (!w.empty()) w[at] = letter;
      break;
    case 1:
      w.insert(w.begin() + static_cast<std::ptrdiff_t>(rng() % (w.size() + 1)), letter);
      break;
    case 2:
      if (w.size() > 1) w.erase(w.begin() + static_cast<std::ptrdiff_t>(at));
      break;
    case 3:
      if (at + 1 < w.size()) std::swap(w[at], w[at + 1]);
      break;
    default:
      if (!w.empty())
        w[0] = letter;
      else
        w.push_back(letter);
  }
}

TEST(CloseTerms, TheWalkChoosesWhatTheWholeVocabularyChooses) {
  SearchStore s;
  std::mt19937 rng(29);
  std::vector<std::u32string> vocabulary;
  for (int i = 0; i < 400; ++i) vocabulary.push_back(made_word(rng));
  auto text = [&](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += (i ? " " : "") + utf8(vocabulary[rng() % vocabulary.size()]);
    return out;
  };
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 500; ++i)
    ids.push_back(s.add(text(1 + static_cast<int>(rng() % 3)), text(2 + static_cast<int>(rng() % 6))));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i % 11 == 3) s.soft_delete(ids[i]);
    // A hard delete leaves words with no memory, which neither read may offer.
    if (i % 13 == 7) s.exec("DELETE FROM observations WHERE id = ?1", {ids[i]});
  }
  auto use = s.store().use();
  ASSERT_TRUE(
      use.db().exec("CREATE VIRTUAL TABLE IF NOT EXISTS temp.fts_vocab USING fts5vocab('main', "
                    "'observations_exact', 'row');"));

  int found = 0;
  for (int round = 0; round < 300; ++round) {
    std::vector<CloseTermWord> words;
    for (int n = 1 + static_cast<int>(rng() % 3); n > 0; --n) {
      CloseTermWord w;
      w.chars = rng() % 8 == 0 ? made_word(rng) : vocabulary[rng() % vocabulary.size()];
      for (int e = static_cast<int>(rng() % 4); e > 0; --e) edit(rng, w.chars);
      if (w.chars.empty()) w.chars = U"q";
      w.allowance = rng() % 10 == 0 ? 0 : (w.chars.size() < 6 ? 1 : 2);
      words.push_back(std::move(w));
    }
    auto walked = closest_terms(use.db(), words, VocabularyRead::Walk);
    auto whole = closest_terms(use.db(), words, VocabularyRead::Whole);
    ASSERT_TRUE(walked) << walked.error();
    ASSERT_TRUE(whole) << whole.error();
    std::string shown;
    for (const auto& w : words) shown += utf8(w.chars) + "/" + std::to_string(w.allowance) + " ";
    EXPECT_EQ(*walked, *whole) << shown;
    for (const auto& c : *whole) found += c.has_value();
  }
  // Most misspellings have a term within reach, so the comparison covers real choices.
  EXPECT_GT(found, 200);

  // An empty vocabulary has nothing to offer either way.
  SearchStore empty;
  auto none = empty.store().use();
  ASSERT_TRUE(
      none.db().exec("CREATE VIRTUAL TABLE IF NOT EXISTS temp.fts_vocab USING fts5vocab('main', "
                     "'observations_exact', 'row');"));
  const std::vector<CloseTermWord> one = {{U"cache", 1}};
  for (auto how : {VocabularyRead::Walk, VocabularyRead::Whole}) {
    auto got = closest_terms(none.db(), one, how);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, std::vector<std::optional<CloseTerm>>{std::nullopt});
  }
}

}  // namespace close_terms_test
}  // namespace velto::search
