/*
 * Runs the stemming SQL functions inside real SQLite connections and checks their results, their
 * errors and the C++ functions behind them. A test gets its connection from open_connection, which
 * registers the functions before any SQL can name them; the language given there decides whether
 * velto_memory_language returns that language or takes a stop-word vote. Queries go through eval,
 * which turns the first row into text, NULL or an error message, and stem and memory_language wrap
 * it for calls expected to succeed. The last tests cover stop-word list totals, language codes,
 * connections used in parallel and repeated registration.
 */
#include "search/stemming.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "store/sqlite.hpp"
#include "support/temp_dir.hpp"

namespace velto::search {
namespace stemming_test {

using settings::Language;

// A type of its own, because text and blobs are both held as std::string and the variant in Arg
// must tell them apart to pick the right bind call.
struct Blob {
  std::string bytes;
};
using Arg = std::variant<std::nullptr_t, std::int64_t, double, std::string, Blob>;
// A text column's value, or nullopt for NULL; the error message when the statement fails.
using Value = std::expected<std::optional<std::string>, std::string>;

// SQL functions belong to one connection, so each connection opened here registers its own set. A
// nullopt language means none is configured. EXPECT is used because the ASSERT macros return void
// and cannot appear in a function that returns a value.
store::Db open_connection(const std::string& path, std::optional<Language> language) {
  auto db = store::Db::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_TRUE(db.has_value());
  auto registered = register_sql_functions(db->get(), language);
  EXPECT_TRUE(registered.has_value()) << (registered ? "" : registered.error().message);
  return std::move(*db);
}

// Failures from prepare and from step come back the same way, so callers need not know whether
// SQLite rejected a statement while compiling or while running it. Only the first column of the
// first row is read.
Value eval(store::Db& db, std::string_view sql, const std::vector<Arg>& args = {}) {
  auto stmt = store::Stmt::prepare(db, sql);
  if (!stmt) return std::unexpected(stmt.error().message);
  for (std::size_t i = 0; i < args.size(); ++i) {
    // SQLite numbers parameters from 1, so args[0] is bound to ?1.
    const int n = static_cast<int>(i) + 1;
    const Arg& a = args[i];
    if (std::holds_alternative<std::nullptr_t>(a))
      stmt->bind_null(n);
    else if (auto* v = std::get_if<std::int64_t>(&a))
      stmt->bind(n, *v);
    else if (auto* d = std::get_if<double>(&a))
      stmt->bind(n, *d);
    else if (auto* s = std::get_if<std::string>(&a))
      stmt->bind(n, std::string_view(*s));
    else
      stmt->bind_blob(n, std::get<Blob>(a).bytes);
  }
  // Two layers: the outer result says whether the step failed, the inner bool whether it produced
  // a row.
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error().message);
  // A missing row is reported as an error, so that it cannot be mistaken for a row holding NULL.
  if (!*row) return std::unexpected(std::string("no row"));
  if (stmt->column_type(0) == store::ColumnType::Null) return std::optional<std::string>();
  // A numeric result counts as a failure here, so a query for a number has to cast it to TEXT, as
  // the count(*) query below does.
  EXPECT_EQ(stmt->column_type(0), store::ColumnType::Text);
  // The bytes are copied into a string because SQLite's column memory does not outlive the
  // statement, which is destroyed on return.
  return std::optional<std::string>(std::string(stmt->column_bytes(0)));
}

// The value as text, with NULL and errors spelled out so that a comparison shows them.
std::string text_of(const Value& v) {
  if (!v) return "<error: " + v.error() + ">";
  return v->value_or("<null>");
}

// Expects text every time: an empty string is a valid answer, while an error or NULL fails the
// test. The placeholder returned after a failure keeps the caller's comparison running, so its own
// message is printed too.
std::string stem(store::Db& db, Arg text, Arg language) {
  Value v = eval(db, "SELECT velto_stem(?1, ?2)", {std::move(text), std::move(language)});
  EXPECT_TRUE(v.has_value()) << (v ? "" : v.error());
  if (!v) return "<error>";
  EXPECT_TRUE(v->has_value()) << "velto_stem returned NULL";
  return v->value_or("<null>");
}

std::string memory_language(store::Db& db, Arg title, Arg content) {
  Value v = eval(db, "SELECT velto_memory_language(?1, ?2)", {std::move(title), std::move(content)});
  EXPECT_TRUE(v.has_value()) << (v ? "" : v.error());
  // The first test guards against an error and the second against NULL; both end up as the same
  // placeholder, which matches no language code.
  return v && *v ? **v : "<error>";
}

class StemmingFunctions : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so each one starts with an empty in-memory
  // database. No language is configured, which leaves velto_memory_language to its vote.
  store::Db db = open_connection(":memory:", std::nullopt);
};

TEST_F(StemmingFunctions, AreRegisteredInUtf8AsDeterministicAndInnocuous) {
  constexpr int kFlags = SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
  for (auto [name, arity] : {std::pair{"velto_stem_language", 0}, {"velto_memory_language", 2}, {"velto_stem", 2}}) {
    auto stmt = store::Stmt::prepare(db, "SELECT narg, enc, flags FROM pragma_function_list WHERE name = ?1");
    ASSERT_TRUE(stmt);
    stmt->bind(1, std::string_view(name));
    auto row = stmt->step();
    ASSERT_TRUE(row && *row) << name;
    EXPECT_EQ(stmt->column_int64(0), arity) << name;
    EXPECT_EQ(stmt->column_bytes(1), "utf8") << name;
    // Masked, because SQLite may report further bits in flags; only these two are required.
    EXPECT_EQ(stmt->column_int64(2) & kFlags, kFlags) << name;
    EXPECT_FALSE(*stmt->step()) << name << " registered more than once";
  }
  // Innocuous: usable from a view even when the schema is not trusted.
  ASSERT_TRUE(
      db.exec("PRAGMA trusted_schema = OFF; CREATE VIEW v AS SELECT velto_stem('casas', 'es') AS s, "
              "velto_memory_language('a', 'b') AS l, velto_stem_language() AS c"));
  // Reads as cas + en + en: the stem of casas, the vote's fallback for two words that decide
  // nothing, and the default stem language.
  EXPECT_EQ(text_of(eval(db, "SELECT s || l || c FROM v")), "casenen");
}

// The expected stems are lower-cased, joined by single spaces and kept in text order. English and
// Galician are accepted codes that yield an empty string, not an error.
TEST_F(StemmingFunctions, StemEachStemmedLanguageAndGiveNothingForEnglishAndGalician) {
  struct Case {
    std::string_view code, text, stems;
  };
  const Case cases[] = {
      {"es", "Las casas blancas estaban cerradas", "las cas blanc estab cerr"},
      {"pt", "As casas brancas estavam fechadas", "as cas branc estav fech"},
      {"fr", "Les maisons blanches étaient fermées", "le maison blanch étaient ferm"},
      {"de", "Die Häuser waren geschlossen", "die haus war geschloss"},
      {"it", "Le case bianche erano chiuse", "le cas bianc eran chius"},
      {"ro", "Științele românești studiază", "științ român studiaz"},
      {"ca", "Les cases blanques estaven tancades", "les case blan est tanc"},
      {"eu", "Etxeak zuriak itxita zeuden", "etxe zuri itxi zeud"},
      {"nl", "De huizen waren gesloten", "de huiz war geslot"},
      {"pl", "Książki leżały na półkach", "książk leż na półk"},
      {"sv", "Husen var stängda", "hus var stäng"},
      {"en", "The houses were closed", ""},
      {"gl", "As casas estaban pechadas", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(stem(db, std::string(c.text), std::string(c.code)), c.stems) << c.code;
}

// The stems come out with comma-below letters whichever spelling went in, so both spellings of the
// second word give the same stem.
TEST_F(StemmingFunctions, RomanianCommaAndCedillaSpellingsStemAlike) {
  // libstemmer's Romanian only knows the cedilla letters; text typed with the
  // standard comma-below letters must lose its endings all the same.
  EXPECT_EQ(stem(db, std::string("românești ţările țările ştiinţele"), std::string("ro")), "român țăr țăr științ");
}

TEST_F(StemmingFunctions, SplitOnEveryNonAlphanumericAndLowerCaseWholeWords) {
  // Underscore, hyphen and apostrophe each end a word, giving snake, case, name and s, which are
  // then stemmed one by one.
  EXPECT_EQ(stem(db, std::string("snake_case-name's"), std::string("es")), "snak cas nam s");
  // Whole-word lower-casing turns a final capital sigma into the final form.
  EXPECT_EQ(stem(db, std::string("ΣΟΦΟΣ"), std::string("es")), "\u03C3\u03BF\u03C6\u03BF\u03C2");
  // Digits stay, a word mixing letters and digits is one word, and no accent is folded away by us.
  EXPECT_EQ(stem(db, std::string("mp3 h2o 2024 ½ Ⅻ"), std::string("es")), "mp3 h2o 2024 ½ ⅻ");
  // Text without a single letter or digit has no words, so the result is empty and has no stray
  // spaces.
  EXPECT_EQ(stem(db, std::string("  ...  "), std::string("es")), "");
  EXPECT_EQ(stem(db, std::string("KSIĄŻKI"), std::string("pl")), "książk");
}

// Missing input gives an empty string and never SQL NULL, which stem would report as a failure.
TEST_F(StemmingFunctions, GiveEmptyTextForNullOrUnknownInput) {
  EXPECT_EQ(stem(db, nullptr, std::string("es")), "");
  EXPECT_EQ(stem(db, std::string("casas"), nullptr), "");
  EXPECT_EQ(stem(db, nullptr, nullptr), "");
  // Codes are matched exactly: upper case, a language name, a prefix or a trailing space all count
  // as unknown.
  for (std::string code : {"ES", "all", "spanish", "", "e", "es "})
    EXPECT_EQ(stem(db, std::string("casas"), code), "") << code;
  EXPECT_EQ(stem(db, std::string(""), std::string("es")), "");
}

// Unlike NULL or an unknown code, a wrong type or broken encoding is an error. The message names
// the function, the argument counted from 1 and, for a wrong type, the SQL type received.
TEST_F(StemmingFunctions, RefuseNonTextArgumentsAndInvalidUtf8) {
  struct Case {
    std::string_view sql;
    std::vector<Arg> args;
    std::string_view message;
  };
  // The blob passed beside a NULL text shows that argument 2 is checked even when argument 1
  // already settles the result. The bad bytes differ in kind: FF never occurs in UTF-8, C3 lacks
  // its continuation byte, and ED A0 80 encodes a surrogate. The literal after FF is split because
  // the hex escape would otherwise swallow the following a.
  const Case cases[] = {
      {"SELECT velto_stem(?1, ?2)",
       {std::int64_t{42}, std::string("es")},
       "velto_stem: argument 1 must be TEXT or NULL, not INTEGER"},
      {"SELECT velto_stem(?1, ?2)", {1.5, std::string("es")}, "velto_stem: argument 1 must be TEXT or NULL, not REAL"},
      {"SELECT velto_stem(?1, ?2)",
       {Blob{"casas"}, std::string("es")},
       "velto_stem: argument 1 must be TEXT or NULL, not BLOB"},
      {"SELECT velto_stem(?1, ?2)",
       {std::string("casas"), std::int64_t{1}},
       "velto_stem: argument 2 must be TEXT or NULL, not INTEGER"},
      {"SELECT velto_stem(?1, ?2)", {nullptr, Blob{"es"}}, "velto_stem: argument 2 must be TEXT or NULL, not BLOB"},
      {"SELECT velto_stem(?1, ?2)",
       {std::string("cas\xFF"
                    "as"),
        std::string("es")},
       "velto_stem: argument 1 is TEXT that is not valid UTF-8"},
      {"SELECT velto_stem(?1, ?2)",
       {std::string("casas"), std::string("e\xC3")},
       "velto_stem: argument 2 is TEXT that is not valid UTF-8"},
      {"SELECT velto_memory_language(?1, ?2)",
       {std::int64_t{7}, std::string("los")},
       "velto_memory_language: argument 1 must be TEXT or NULL, not INTEGER"},
      {"SELECT velto_memory_language(?1, ?2)",
       {std::string("los"), 2.0},
       "velto_memory_language: argument 2 must be TEXT or NULL, not REAL"},
      {"SELECT velto_memory_language(?1, ?2)",
       {std::string("los"), std::string("\xED\xA0\x80")},
       "velto_memory_language: argument 2 is TEXT that is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    Value v = eval(db, c.sql, c.args);
    // ASSERT ends the test here, since error() may not be read from a result that holds a value.
    ASSERT_FALSE(v.has_value()) << c.message;
    EXPECT_EQ(v.error(), c.message);
  }
}

TEST_F(StemmingFunctions, AFailedCallFailsTheWritingStatementAndWritesNothing) {
  ASSERT_TRUE(db.exec("CREATE TABLE t (s TEXT)"));
  // RETURNING makes a successful insert yield a row, so an error from eval can only mean that the
  // statement itself failed, not that it had no row to give.
  EXPECT_FALSE(eval(db, "INSERT INTO t VALUES (velto_stem(42, 'es')) RETURNING s"));
  EXPECT_EQ(text_of(eval(db, "SELECT CAST(count(*) AS TEXT) FROM t")), "0");
}

// The functions are registered with a fixed argument count, so SQLite itself rejects these calls.
TEST_F(StemmingFunctions, TakeTheirArityFromTheRegistration) {
  EXPECT_FALSE(eval(db, "SELECT velto_stem('casas')"));
  EXPECT_FALSE(eval(db, "SELECT velto_memory_language('a')"));
  EXPECT_FALSE(eval(db, "SELECT velto_stem_language('es')"));
}

// Galician is reported as configured even though its stems are empty.
TEST(StemLanguage, IsTheConfiguredLanguageOrEnglish) {
  for (auto [configured, code] :
       {std::pair{std::optional<Language>(), "en"}, {Language::Es, "es"}, {Language::Gl, "gl"}}) {
    store::Db db = open_connection(":memory:", configured);
    EXPECT_EQ(text_of(eval(db, "SELECT velto_stem_language()")), code);
  }
}

TEST(MemoryLanguage, ConfiguredLanguageWinsWithoutReadingTheArguments) {
  store::Db db = open_connection(":memory:", Language::Es);
  // An English text, which the vote would call en; the configured language is returned instead.
  EXPECT_EQ(memory_language(db, std::string("the and of to that"), std::string("it for with")), "es");
  // Without a configured language these argument types are refused, so getting es shows that they
  // are not examined.
  EXPECT_EQ(memory_language(db, std::int64_t{42}, Blob{"x"}), "es");

  // The title and content hold enough Spanish stop words to win a vote, yet the answer stays gl,
  // and stemming with gl then leaves nothing after the bar.
  store::Db galician = open_connection(":memory:", Language::Gl);
  EXPECT_EQ(text_of(eval(galician,
                         "SELECT velto_memory_language('los perros y las casas', '') || '|' || "
                         "velto_stem('los perros y las casas', velto_memory_language('los perros', 'y las'))")),
            "gl|");
}

// The cases pin down the rule: the leading language needs at least three hits and at least one and
// a half times the hits of the runner-up, otherwise the answer is en. Words found in several lists
// are not counted.
TEST_F(StemmingFunctions, StopWordVotePicksTheMemoryLanguage) {
  struct Case {
    Arg title, content;
    std::string_view language;
    std::string_view why;
  };
  // At 3 to 2 the leader just passes, as 3 is 1.5 times 2; at 4 to 3 it would need 4.5, and at 5
  // to 3 it has enough. In the case ending in l, joining title and content without a break would
  // form las, a third Spanish hit.
  const Case cases[] = {
      {std::string(""), std::string(""), "en", "empty texts"},
      {nullptr, nullptr, "en", "NULL texts count as empty"},
      {std::string("los perros"), std::string("las casas"), "en", "two Spanish hits are not enough"},
      {std::string("los perros y"), std::string("las casas"), "es", "three Spanish hits"},
      {std::string("los las y"), std::string("não você"), "es", "3 to 2 is exactly one and a half times"},
      {std::string("los las y pero"), std::string("não você muito"), "en", "4 to 3 is under one and a half times"},
      {std::string("los los"), std::string("los"), "es", "every occurrence counts"},
      {std::string("que en is de"), std::string("que en is de que en is de"), "en", "shared words count for nothing"},
      {std::string("der die und"), std::string("het een van"), "en", "a tie at the top"},
      {std::string("der die und nicht"), std::string("het een van"), "en", "German 4 to Dutch 3"},
      {std::string("der die und nicht ist"), std::string("het een van"), "de", "German 5 to Dutch 3"},
      {std::string("une maison dans"), std::string("pour toujours"), "fr", "title and content count together"},
      {std::string("pero muy l"), std::string("as casas"), "en", "no word spans title and content"},
      {std::string("és És ÉS"), std::string(""), "ca", "és is Catalan, whatever its case"},
      {std::string("Està està"), std::string("ESTÀ"), "en", "està is no stop word: accents are not folded"},
      {std::string("\u0219i în cu"), std::string(""), "ro", "Romanian și with comma below"},
      {std::string("że nie się"), std::string("KTÓRY"), "pl", "Polish, upper case too"},
      {std::string("och att det"), std::string(""), "sv", "Swedish"},
      {std::string("eta bat ez"), std::string(""), "eu", "Basque"},
      {std::string("gli uno della"), std::string(""), "it", "Italian"},
      {std::string("uma umas não"), std::string(""), "pt", "Portuguese"},
      {std::string("the and of"), std::string("to that"), "en", "English"},
      {std::string("los_las-y"), std::string(""), "es", "underscores and hyphens split words"},
  };
  for (const Case& c : cases) EXPECT_EQ(memory_language(db, c.title, c.content), c.language) << c.why;
}

// The totals depend on each other: 391 distinct words less the 33 shared ones leave the 358 that
// count in the vote. Changing a stop-word list means updating these numbers and, when a word
// becomes shared or stops being so, the list below, whose order matters too.
TEST(StopWords, ListsHoldTheirWordsOnce) {
  const StopwordSummary s = stopword_summary();
  EXPECT_EQ(s.entries, 426u);
  EXPECT_EQ(s.distinct, 391u);
  EXPECT_EQ(s.counted, 358u);
  const std::vector<std::string> shared = {"alla",   "als", "com",  "como", "con", "da",   "das", "de",  "den",
                                           "des",    "el",  "en",   "este", "han", "ich",  "il",  "is",  "la",
                                           "les",    "ma",  "mais", "no",   "om",  "para", "per", "por", "porque",
                                           "quando", "que", "se",   "seu",  "una", "uns"};
  EXPECT_EQ(s.shared, shared);
}

TEST(StemmerForLanguage, TakesOnlyTheExactLowerCaseCode) {
  EXPECT_EQ(stemmer_for_language("es"), Language::Es);
  EXPECT_EQ(stemmer_for_language("sv"), Language::Sv);
  for (std::string_view code : {"ES", "Es", "spanish", "", "e", "es "})
    EXPECT_FALSE(stemmer_for_language(code)) << code;
}

// With Spanish configured, es is dropped while en and pl keep their order and counts. With nothing
// configured the result is empty, whatever the counts.
TEST(StemLanguageCodes, KeepOtherLanguagesOnlyWhenOneIsConfigured) {
  const std::vector<std::pair<std::string, std::int64_t>> counts = {{"en", 3}, {"es", 5}, {"pl", 1}};
  EXPECT_EQ(stem_language_codes(counts, Language::Es),
            (std::vector<std::pair<std::string, std::int64_t>>{{"en", 3}, {"pl", 1}}));
  EXPECT_TRUE(stem_language_codes(counts, std::nullopt).empty());
}

TEST(Connections, EachOwnsItsStemmers) {
  // Connections stemming at once on their own threads, as the server's workers
  // do: a stemmer shared between them would mix up its output buffer.
  velto::testing::TempDir dir;
  const std::string path = (dir / "stems.db").string();
  const std::string text = "Las casas blancas estaban cerradas y los perros dormían en el jardín";
  std::string spanish, polish;
  {
    // The expected stems come from one connection working alone, which creates the database file
    // and closes before the threads start.
    store::Db db = open_connection(path, std::nullopt);
    spanish = stem(db, text, std::string("es"));
    polish = stem(db, text, std::string("pl"));
  }
  // One slot per thread, sized before the threads start and never resized, so the threads can
  // write without a lock.
  std::vector<std::string> failures(4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < failures.size(); ++t) {
    // t is copied because the loop goes on changing it; the rest is captured by reference and
    // outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      store::Db db = open_connection(path, std::nullopt);
      for (int i = 0; i < 200 && failures[t].empty(); ++i) {
        // A new number each time, so that SQLite cannot reuse an earlier result.
        const std::string n = " " + std::to_string(i);
        // A number is a word of its own and is left unstemmed, so the expected result is the
        // earlier stems with the same number added, as in " 17". Alternating Spanish and Polish
        // makes each connection switch stemmers on every round.
        if (stem(db, text + n, std::string("es")) != spanish + n) failures[t] = "es " + n;
        if (stem(db, text + n, std::string("pl")) != polish + n) failures[t] = "pl " + n;
        // las, y and los alone give Spanish its three hits; en and el are shared between lists and
        // add nothing.
        if (memory_language(db, text + n, std::string("")) != "es") failures[t] = "vote " + n;
      }
    });
  }
  // Joining comes first: the slots may be read only once the threads have finished, and the
  // temporary directory must outlive their connections.
  for (auto& th : threads) th.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");
}

TEST(StemText, MatchesTheSqlFunctionAndRegisteringTwiceIsHarmless) {
  store::Db db = open_connection(":memory:", std::nullopt);
  // open_connection has already registered the functions with no language. The second registration
  // replaces the first, so the next query answers pl instead of en.
  ASSERT_TRUE(register_sql_functions(db.get(), Language::Pl));
  EXPECT_EQ(text_of(eval(db, "SELECT velto_stem_language()")), "pl");
  const std::string text = "Książki leżały na półkach";
  // The C++ function and the SQL function must agree, as stems made by one may be compared with
  // stems made by the other.
  EXPECT_EQ(stem_text(text, Language::Pl), stem(db, text, std::string("pl")));
  EXPECT_EQ(stem_text(text, Language::En), "");
  // Called from C++ with bytes that are not UTF-8, the bad bytes only separate words.
  EXPECT_EQ(stem_text("casas\xFF"
                      "perros\xC3",
                      Language::Es),
            "cas perr");
  // A null connection is reported as a failure in the return value.
  EXPECT_FALSE(register_sql_functions(nullptr, std::nullopt));
}

}  // namespace stemming_test
}  // namespace velto::search
