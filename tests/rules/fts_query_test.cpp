/*
 * Pins the text that the search builders produce from free input, then proves that text against
 * SQLite's own FTS5 parser. The first tests fix exact strings for quoting, joining, prefixes, caps
 * and project restriction. A comparison then holds the parsed form of a query to a plain
 * split-and-quote reading written out in the test, over fixed and generated queries. The last test
 * feeds the builders awkward words and runs each non-empty result on an in-memory index. The tests
 * share no state, so their order does not matter.
 */
#include "rules/fts_query.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <random>
#include <set>

#include "store/sqlite.hpp"
#include "util/text.hpp"

namespace velto::rules {
namespace fts_query_test {

using Terms = std::vector<std::string>;

// Quotes that wrap a word are taken off before it is wrapped again, a quote inside is doubled as
// FTS5 requires, and a NUL is dropped. Three quotes in a row leave nothing, so the result is the
// empty phrase.
TEST(FtsQuoteTerm, Cases) {
  EXPECT_EQ(fts_quote_term("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(fts_quote_term("\"x\""), "\"x\"");
  EXPECT_EQ(fts_quote_term("\"\"\""), "\"\"");
  EXPECT_EQ(fts_quote_term("col:"), "\"col:\"");
  EXPECT_EQ(fts_quote_term(std::string_view("a\0b", 3)), "\"ab\"");
}

// The cap keeps w0 to w31, so w32 is the first word left out. No words give an empty text, not an
// empty phrase.
TEST(FtsOrQuery, FirstThirtyTwoWordsQuoted) {
  Terms forty;
  for (int i = 0; i < 40; ++i) forty.push_back("w" + std::to_string(i));
  const std::string q = fts_or_query(forty);
  EXPECT_NE(q.find("\"w31\""), std::string::npos);
  EXPECT_EQ(q.find("\"w32\""), std::string::npos);
  EXPECT_EQ(fts_or_query({}), "");
  // A quote at one end only is not a wrapping pair: it stays part of the word and is doubled,
  // which gives three quotes in a row at the end.
  EXPECT_EQ(fts_or_query({"end\"", "b"}), "\"end\"\"\" OR \"b\"");
}

// Only the last word gets the star, as the one that may still be half typed. Words made of quotes
// alone are dropped first, so in the third case the star lands on x. Repeats stay, even when they
// differ only by case.
TEST(FtsAllTermsQuery, LastWordIsAPrefix) {
  EXPECT_EQ(fts_all_terms_query("  fix  login-bug "), "\"fix\" \"login-bug\"*");
  EXPECT_EQ(fts_all_terms_query(std::string_view(" \0 \t\0", 5)), "");
  EXPECT_EQ(fts_all_terms_query("\"\" x \"\""), "\"x\"*");
  EXPECT_EQ(fts_all_terms_query("Fix fix"), "\"Fix\" \"fix\"*");
}

// Repeats are found without regard to case and the first spelling is kept. Unlike
// fts_all_terms_query, a word of bare quotes survives as an empty phrase, and two such words count
// as one. The prefix form puts a star on each word, not just the last.
TEST(QueryTerms, FirstSpellingOfEachWord) {
  EXPECT_EQ(query_terms("Auth auth AUTH token"), (Terms{"\"Auth\"", "\"token\""}));
  EXPECT_EQ(query_terms("\"\" \"\"\" x"), (Terms{"\"\"", "\"x\""}));
  EXPECT_EQ(fts_prefix_query("db migr"), "\"db\"* \"migr\"*");
  EXPECT_EQ(fts_prefix_query("  "), "");
}

// The query read once into unquoted terms gives the phrases that reading each word into its
// quoted form gave: the same words in the same order, the same repeats left out, whatever quotes,
// NULs and case rules (final sigma, dotted capital I) the words carry.
TEST(ParseQuery, TermsAreTheQuotedReadingUnquoted) {
  // NULs go before the split, so they join their neighbours instead of parting words.
  auto quoted_reading = [](std::string text) {
    std::erase(text, '\0');
    Terms terms;
    std::set<std::string> seen;
    for (std::string_view word : util::split_white_space(text)) {
      std::string term = fts_quote_term(word);
      // The lower-cased text serves only as the key for repeats; the term keeps its own case. The
      // whole quoted term is lowered at once because the lower form of a capital sigma depends on
      // the characters around it.
      if (seen.insert(util::to_lower(term)).second) terms.push_back(std::move(term));
    }
    return terms;
  };
  // The query with NULs is given its length of 10, since a bare literal would end at the first
  // one. Without its NULs it reads xy xy "", which leaves two terms.
  std::vector<std::string> queries = {
      "Auth auth AUTH token",
      "\"\" \"\"\" x \"x\"",
      "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3 \"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3\" \xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82 \xCE\x91\xCE\xA3\"\xCE\x92",
      "\xC4\xB0stanbul i\xCC\x87stanbul ISTANBUL",
      "a\"\"b A\"\"B \"a\"b\"",
      std::string("x\0y xy \"\0\"", 10),
      "\xC2\xA0spaced\xE3\x80\x80words\tand\nlines",
  };
  // With only twelve pieces, short random texts often repeat a word in another case, put a quote
  // beside a sigma, or break at the blank.
  const char* const pieces[] = {"a",        "A", "\"", "\xCE\xA3", "\xCF\x83", "\xCF\x82",
                                "\xC4\xB0", "i", "'",  " ",        "\xC3\x9F", "SS"};
  // The standard fixes the output of mt19937 for a given seed, and taking remainders avoids the
  // library's distributions, whose results may differ between platforms. A failing query therefore
  // comes back on the next run.
  std::mt19937 rng(31);
  for (int i = 0; i < 300; ++i) {
    std::string q;
    for (int n = 1 + static_cast<int>(rng() % 12); n > 0; --n) q += pieces[rng() % std::size(pieces)];
    queries.push_back(q);
  }
  for (const std::string& q : queries) {
    const Terms want = quoted_reading(q);
    const ParsedQuery parsed = parse_query(q);
    Terms quoted;
    // Quoting the parsed words again must give back the reference terms, so callers may hold
    // either form.
    for (const auto& word : parsed.terms.words) quoted.push_back(fts_quote_term(word));
    EXPECT_EQ(quoted, want) << q;
    EXPECT_EQ(query_terms(q), want) << q;
    for (const bool any : {false, true})
      EXPECT_EQ(fts_terms_match(parsed.terms, any), fts_match_expression(want, any)) << q;
    std::string prefixes;
    for (const auto& term : want) prefixes += (prefixes.empty() ? "" : " ") + term + "*";
    EXPECT_EQ(fts_terms_prefix(parsed.terms), prefixes) << q;
    EXPECT_EQ(fts_prefix_query(q), prefixes) << q;
    // The title words follow the separate rule of distinct_terms, not the quoted terms, so they
    // are compared with that function.
    EXPECT_EQ(parsed.title_words, distinct_terms(q)) << q;
  }
}

TEST(FtsMatchExpression, AnyCapsAtThirtyTwo) {
  Terms terms;
  // fts_match_expression takes terms that are already quoted, unlike fts_or_query, which quotes
  // its words itself.
  for (int i = 0; i < 33; ++i) terms.push_back("\"t" + std::to_string(i) + "\"");
  const std::string any = fts_match_expression(terms, true);
  const std::string all = fts_match_expression(terms, false);
  auto count = [](const std::string& s, std::string_view needle) {
    std::size_t n = 0;
    for (auto p = s.find(needle); p != std::string::npos; p = s.find(needle, p + 1)) ++n;
    return n;
  };
  // Only the OR form is capped: 32 terms have 31 joins between them. The form that needs all terms
  // keeps all 33 and so has 32 blanks, because dropping a term there would widen the result.
  EXPECT_EQ(count(any, " OR "), 31u);
  EXPECT_EQ(any.find("\"t32\""), std::string::npos);
  EXPECT_EQ(count(all, " "), 32u);
  EXPECT_EQ(fts_match_expression({}, true), "");
}

// A project name with nothing to index, such as -- or the empty text, gives nullopt instead of a
// filter, and the caller must handle that. Letters outside ASCII count as content.
TEST(FtsProjectMatch, Restriction) {
  EXPECT_EQ(fts_project_match("\"x\"", "velto"), "(project : \"velto\") AND (\"x\")");
  EXPECT_EQ(fts_project_match("\"x\"", "--"), std::nullopt);
  EXPECT_EQ(fts_project_match("\"x\"", ""), std::nullopt);
  EXPECT_EQ(fts_project_match("\"x\"", "a\"b"), "(project : \"a\"\"b\") AND (\"x\")");
  EXPECT_EQ(fts_project_match("\"x\"", "проект"), "(project : \"проект\") AND (\"x\")");
}

// Words are lower-cased, kept in order of first appearance and counted in characters, not bytes.
// An apostrophe ends a word, so cat's gives cat and a lone s that is too short, while an
// underscore holds one together.
TEST(DistinctTerms, WordsOfThreeCharactersOrMore) {
  EXPECT_EQ(distinct_terms("The API, the api: an apiKey! x_y_z ab"), (Terms{"the", "api", "apikey", "x_y_z"}));
  EXPECT_EQ(distinct_term_stream("The the THE cat's db_index x y", 32), (Terms{"the", "cat", "db_index"}));
  // Three characters in six bytes.
  EXPECT_EQ(distinct_term_stream("éàü ab", 32), (Terms{"éàü"}));
  EXPECT_EQ(distinct_terms(std::string_view("sp\0lit", 6)), (Terms{"split"}));
  EXPECT_EQ(distinct_term_stream("ΟΔΟΣ", 32), (Terms{"οδο\xCF\x82"}));
}

// distinct_terms stops at 32 by itself; distinct_term_stream takes the limit from its caller, and
// a limit of 0 gives no terms.
TEST(DistinctTerms, StopsAtTheMaximum) {
  std::string text;
  for (int i = 0; i < 50; ++i) text += "word" + std::to_string(i) + " ";
  const auto terms = distinct_terms(text);
  ASSERT_EQ(terms.size(), 32u);
  EXPECT_EQ(terms.front(), "word0");
  EXPECT_EQ(terms.back(), "word31");
  EXPECT_EQ(distinct_term_stream("alpha beta gamma", 2), (Terms{"alpha", "beta"}));
  EXPECT_TRUE(distinct_term_stream("alpha", 0).empty());
}

// Every builder's output is run against a real FTS5 index: hostile words must stay
// phrases, never operators, column filters or syntax errors.
TEST(FtsQueryTexts, HostileWordsAreHarmlessInFts5) {
  auto db = store::Db::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(db.has_value());
  // The row holds and, near and col as plain words, and has secret in content but not in title.
  ASSERT_TRUE(db->exec("CREATE VIRTUAL TABLE t USING fts5(project, title, content, tokenize='porter unicode61');"
                       "INSERT INTO t VALUES ('velto', 'and near col', 'secret body');")
                  .has_value());
  const std::vector<std::string> hostile = {
      "\"",
      "AND",
      "OR x",
      "NOT",
      "NEAR(",
      "NEAR(a b)",
      "col:",
      "title:secret",
      "*",
      "^x",
      "x)",
      "(x",
      "a\"b",
      "\"\"\"",
      "-x",
      "+",
      "{title}:body",
      "secret*",
      "a:b:c",
      std::string("a\0b", 3),
      std::string("\0", 1),
      "\"title\" : \"secret\"",
  };
  // A count returns one row even when nothing matches, so 0 means a valid query without a hit, and
  // -1 means that the step failed.
  auto run = [&](const std::string& query) {
    auto stmt = store::Stmt::prepare(*db, "SELECT count(*) FROM t WHERE t MATCH ?1");
    EXPECT_TRUE(stmt.has_value());
    EXPECT_TRUE(stmt->bind(1, query).has_value());
    auto row = stmt->step();
    EXPECT_TRUE(row.has_value()) << "query failed: " << query << " : " << (row ? "" : row.error().message);
    return row && *row ? stmt->column_int64(0) : -1;
  };
  for (const std::string& word : hostile) {
    // The project is the word with p added, so even a word of pure punctuation has something to
    // index; the fallback phrase keeps the entry a valid query either way.
    const std::string texts[] = {
        fts_quote_term(word),
        fts_or_query({word, "zzz"}),
        fts_all_terms_query(word + " zzz " + word),
        fts_prefix_query(word),
        fts_match_expression(query_terms(word + " " + word), true),
        fts_match_expression(query_terms(word + " q"), false),
        fts_project_match(fts_quote_term(word), word + "p").value_or("\"p\""),
        fts_or_query(distinct_terms(word)),
    };
    for (const std::string& q : texts) {
      // Some words hold no term at all: * has no distinct term, so fts_or_query returns an empty
      // text, which is no query to run.
      if (q.empty()) continue;
      // A column filter smuggled in would find the row through "secret" in another column.
      EXPECT_NE(run(q), -1) << word;
    }
  }
  // As a phrase this asks for title directly followed by secret, which no column holds.
  EXPECT_EQ(run(fts_quote_term("title:secret")), 0);
  EXPECT_EQ(run(fts_all_terms_query("secret")), 1);
  // The term is the same in both calls, so the project filter alone decides between 1 and 0.
  EXPECT_EQ(run(*fts_project_match(fts_quote_term("secret"), "velto")), 1);
  EXPECT_EQ(run(*fts_project_match(fts_quote_term("secret"), "other")), 0);
}

}  // namespace fts_query_test
}  // namespace velto::rules
