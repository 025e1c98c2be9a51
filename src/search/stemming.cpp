/*
 * Cuts text into lower-cased words, stems them for one language, guesses a text's language from
 * its stop words, and offers these as SQL functions on a connection. One word scanner feeds both
 * paths: stemming joins the stem of each word with spaces, while detection looks each word up in a
 * table and counts votes per list. Registration hands SQLite a pointer to the configured language,
 * or null to ask for detection, and a set of stemmers that SQLite later deletes. Scanner and
 * stemmers reuse their buffers, so a word or stem view lasts only until the next one is made, and
 * the free functions keep one set per thread. The stop-word tables are built on first use and only
 * read afterwards.
 */
#include "search/stemming.hpp"

#include <libstemmer.h>
#include <sqlite3.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <climits>
#include <iterator>
#include <string>
#include <unordered_map>

#include "search/fts_rank.hpp"
#include "search/polish_stemmer.hpp"
#include "util/named_rows.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace velto::search {
namespace {

using settings::Language;

// The enum value doubles as the position in kSnowballNames, in the stemmer array and in
// settings::kAllLanguages, so the order of the enum and of those tables must change together.
int index_of(Language language) { return static_cast<int>(language); }

// Snowball algorithm names as libstemmer lists them, on the row of each language; none for English
// and Galician, which have no stemmer, and Polish, which has one of its own.
struct SnowballRow {
  Language name;
  const char* algorithm;
};
// A null name must not reach libstemmer: Stemmers::stem_text returns early for English and
// Galician through has_stemmer, and stem_word sends Polish to its own stemmer before it reads this
// table.
constexpr SnowballRow kSnowballNames[] = {
    {Language::En, nullptr},   {Language::Es, "spanish"}, {Language::Pt, "portuguese"}, {Language::Fr, "french"},
    {Language::De, "german"},  {Language::It, "italian"}, {Language::Ro, "romanian"},   {Language::Ca, "catalan"},
    {Language::Gl, nullptr},   {Language::Eu, "basque"},  {Language::Nl, "dutch"},      {Language::Pl, nullptr},
    {Language::Sv, "swedish"},
};
static_assert(std::size(kSnowballNames) == settings::kLanguageCount, "one row for every language");
static_assert(util::rows_stand_at_their_names(kSnowballNames), "each row stands where its language reads from");

// ASCII is settled by ranges without asking ICU. Underscore, apostrophe and hyphen are not word
// characters, so "l'été" gives the two words "l" and "été". Stored text and queries have to be cut
// by the same rule, or their stems stop matching.
bool is_word_char(char32_t c) {
  if (c < 0x80) return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
  const auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  const int8_t type = u_charType(cp);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Splits text into words and hands each one, fully lower-cased, to `f`. Words
// of more than `max_chars` characters are skipped unread: lower-casing never
// shortens a word, so they could not match anything that short.
class WordScanner {
 public:
  // Calls `f` once per word in text order. The view it receives points into lower_, which the next
  // word overwrites, so `f` must use or copy it before returning.
  template <class F>
  void scan(std::string_view text, F&& f, std::size_t max_chars = SIZE_MAX) {
    std::size_t pos = 0;
    while (pos < text.size()) {
      // next_code_point moves `pos` past the character it reads, so the start of the word has to
      // be saved first.
      std::size_t start = pos;
      char32_t c = util::next_code_point(text, pos);
      if (!is_word_char(c)) continue;
      std::size_t end = pos;
      std::size_t chars = 1;
      bool ascii = c < 0x80;
      while (end < text.size()) {
        // Decodes through a copy of the position: `end` moves on only when the character belongs
        // to the word, so a break leaves it right behind the last word character.
        std::size_t next = end;
        c = util::next_code_point(text, next);
        if (!is_word_char(c)) break;
        ascii = ascii && c < 0x80;
        ++chars;
        end = next;
      }
      pos = end;
      // The test waits until the whole word is consumed; stopping at the limit would make the rest
      // of a long word look like a new word and let it vote.
      if (chars > max_chars) continue;
      f(std::string_view(lower(text.substr(start, end - start), ascii)));
    }
  }

 private:
  // For pure ASCII words the bytes are mapped directly, which gives the same result as the Unicode
  // mapping without its cost. Both branches refill the same buffer.
  const std::string& lower(std::string_view word, bool ascii) {
    lower_.clear();
    if (ascii) {
      for (char ch : word) lower_.push_back(ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch);
      return lower_;
    }
    // Whole-word mapping, so that a final capital sigma becomes the final form.
    lower_ = util::to_lower(word);
    return lower_;
  }

  std::string lower_;
};

// Owns one libstemmer handle, hence no copying: two owners would delete it twice. The handle stays
// null when libstemmer does not know the algorithm, and stem() then returns words unchanged.
class SnowballStemmer {
 public:
  explicit SnowballStemmer(const char* algorithm) : stemmer_(sb_stemmer_new(algorithm, "UTF_8")) {}
  ~SnowballStemmer() { sb_stemmer_delete(stemmer_); }
  SnowballStemmer(const SnowballStemmer&) = delete;
  SnowballStemmer& operator=(const SnowballStemmer&) = delete;

  // A stemmer that could not be made, or a failed call, leaves the word as it
  // is: the text stays findable by its exact words.
  std::string_view stem(std::string_view word) {
    // libstemmer takes the length as an int, so a longer word is returned unstemmed instead of
    // having its size cut down by the cast.
    if (!stemmer_ || word.size() > static_cast<std::size_t>(INT_MAX)) return word;
    const sb_symbol* out =
        sb_stemmer_stem(stemmer_, reinterpret_cast<const sb_symbol*>(word.data()), static_cast<int>(word.size()));
    if (!out) return word;
    // The stem lives in a buffer of the stemmer and is valid until its next call; callers append
    // or copy it at once.
    return {reinterpret_cast<const char*>(out), static_cast<std::size_t>(sb_stemmer_length(stemmer_))};
  }

 private:
  sb_stemmer* stemmer_;
};

// --- Stop words ---------------------------------------------------------------

// The vote's lists in their fixed order; a tie goes to the later list.
struct StopwordList {
  Language language;
  std::string_view words;
};

// Detection works with positions in this table, not with Language values, and the two orders
// differ: Dutch is at 7 here. Galician has no list, so it can be configured but not detected.
// Words are separated by exactly one space, and in lower case, because the scanner looks them up
// lower-cased.
constexpr StopwordList kStopwordLists[] = {
    {Language::En,
     "the and of to that it for with was are this be not by or from have has which when but will can "
     "would we you they there been were what because then than into also is"},
    {Language::Es,
     "el los las una unos unas que y en es por con para se su sus lo como más pero esto este son fue "
     "han sin sobre entre cuando también porque hay muy ya está están del al"},
    {Language::Pt,
     "os uma uns umas do da dos das em no na nos nas não com para por mais mas como foi são ao aos "
     "também muito já seu sua pelo pela isso esse essa sem quando porque você"},
    {Language::Fr,
     "le les une des du et est dans pour pas sur aux avec cette ces il elle ils nous vous sont été être "
     "mais où par plus ne ses leur aussi très fait peut ont était qui que"},
    {Language::De,
     "der die das dem des ein eine einer einen und ist nicht von zu mit auf für im dass sich auch als "
     "wie bei nach aus wird werden wurde sind hat haben kann oder aber nur noch wenn diese ich wir"},
    {Language::It,
     "il gli uno della dei delle di che è per sono più ma anche questo questa questi nel nella alla "
     "hanno essere stato perché tra fra loro molto una con non come quando"},
    // "și" is written with U+0219 (s with comma below), as Romanian keyboards type it.
    {Language::Ro,
     "\u0219i în cu pentru care este sunt nu mai din sau dar că să fost acest această aceste foarte "
     "după între prin lor fi când dacă pe la un o se cum"},
    {Language::Nl,
     "het een van dat op voor met zijn niet aan er ook bij maar om uit door over dit deze wordt worden "
     "heeft hebben nog naar tot wel geen hun ik hij de en is als"},
    {Language::Sv,
     "och att det som är på av för med till har inte ett han hon vi från men eller sig ska vid också "
     "efter där när denna detta alla mycket bara hade blir en den om"},
    {Language::Ca,
     "els les uns unes dels és amb per més però també això aquest aquesta aquests són hi molt quan "
     "perquè fins seva seu ens el la de que no com"},
    {Language::Eu,
     "eta da bat ez dira dute zen ziren izan hau hori hura bezala baina edo ere gabe dago daude baino "
     "behar oso zein nola bere den dela zuen ditu dituzte"},
    {Language::Pl,
     "że nie się jest jak po co ale czy od przez dla tak już są był była było być ma mają może który "
     "która które tego ten tym gdy lub oraz tylko także bardzo jego jej ich"},
};

constexpr int kListCount = static_cast<int>(std::size(kStopwordLists));

struct StopwordTables {
  // The keys are views into the string literals above, which live as long as the program; the
  // value is the list's position in kStopwordLists.
  std::unordered_map<std::string_view, int> positions;  // only words of exactly one list
  // Length in characters of the longest voting word, given to the scanner as its limit so that
  // longer words are passed over without lower-casing.
  std::size_t max_chars = 0;
  StopwordSummary summary;
};

// The last word has no space behind it: find gives npos, substr then takes the rest, and the loop
// ends. Two spaces in a row would hand out an empty word.
template <class F>
void for_each_listed_word(std::string_view words, F&& f) {
  while (!words.empty()) {
    const std::size_t space = words.find(' ');
    f(words.substr(0, space));
    if (space == std::string_view::npos) break;
    words.remove_prefix(space + 1);
  }
}

// The function-local static is initialised once even when several threads arrive together, and is
// only read after that.
const StopwordTables& build_stopword_tables() {
  static const StopwordTables tables = [] {
    StopwordTables t;
    std::unordered_map<std::string_view, unsigned> lists_of;
    for (int i = 0; i < kListCount; ++i) {
      for_each_listed_word(kStopwordLists[i].words, [&](std::string_view w) {
        ++t.summary.entries;
        // Bit i stands for list i, so a word repeated within one list still counts as belonging to
        // one list. The mask limits the number of lists to the bits of an unsigned.
        lists_of[w] |= 1u << i;
      });
    }
    t.summary.distinct = lists_of.size();
    for (const auto& [word, mask] : lists_of) {
      // Clearing the lowest set bit leaves something only when the word is in several lists. "que"
      // is in lists 1, 3 and 9, mask 522, and 522 & 521 = 520, so it is shared and does not vote.
      // "und" is in list 4 alone, mask 16, and 16 & 15 = 0, so it votes for position 4, the count
      // of trailing zeros.
      if (mask & (mask - 1)) {
        t.summary.shared.emplace_back(word);
        continue;
      }
      t.positions.emplace(word, __builtin_ctz(mask));
      t.max_chars = std::max(t.max_chars, util::char_count(word));
    }
    t.summary.counted = t.positions.size();
    // The hash map yields words in no fixed order; sorting makes the summary the same on each run.
    std::sort(t.summary.shared.begin(), t.summary.shared.end());
    return t;
  }();
  return tables;
}

// --- SQL functions -------------------------------------------------------------

constexpr int kFunctionFlags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;

const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "INTEGER";
    case SQLITE_FLOAT:
      return "REAL";
    case SQLITE_BLOB:
      return "BLOB";
    case SQLITE_NULL:
      return "NULL";
    default:
      return "TEXT";
  }
}

// SQLITE_STATIC tells SQLite not to copy the text, so language_code has to return text that
// outlives the statement.
void result_code(sqlite3_context* ctx, Language language) {
  const std::string_view code = settings::language_code(language);
  sqlite3_result_text(ctx, code.data(), static_cast<int>(code.size()), SQLITE_STATIC);
}

// Reads every argument as TEXT or NULL, refusing any other storage class and
// text that is not UTF-8 before any of it reaches ICU or a stemmer.
template <std::size_t N>
bool read_text_args(sqlite3_context* ctx, const char* function, sqlite3_value** argv,
                    std::array<std::optional<std::string_view>, N>& out) {
  // Types are checked for every argument before any text is fetched, so a wrong type in the second
  // argument is reported ahead of bad UTF-8 in the first. On false the SQL error is already set
  // and the caller just returns.
  for (std::size_t i = 0; i < N; ++i) {
    const int type = sqlite3_value_type(argv[i]);
    if (type != SQLITE_TEXT && type != SQLITE_NULL) {
      const std::string message = std::string(function) + ": argument " + std::to_string(i + 1) +
                                  " must be TEXT or NULL, not " + storage_class_name(type);
      sqlite3_result_error(ctx, message.c_str(), -1);
      return false;
    }
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (sqlite3_value_type(argv[i]) == SQLITE_NULL) {
      out[i].reset();
      continue;
    }
    // The text is fetched before its byte count, so that the count refers to the UTF-8 form. A
    // null pointer for a value that is not NULL means SQLite ran out of memory.
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[i]));
    if (!text) {
      sqlite3_result_error_nomem(ctx);
      return false;
    }
    const std::string_view value(text, static_cast<std::size_t>(sqlite3_value_bytes(argv[i])));
    if (!util::is_valid_utf8(value)) {
      const std::string message =
          std::string(function) + ": argument " + std::to_string(i + 1) + " is TEXT that is not valid UTF-8";
      sqlite3_result_error(ctx, message.c_str(), -1);
      return false;
    }
    out[i] = value;
  }
  return true;
}

void velto_stem_language(sqlite3_context* ctx, int, sqlite3_value**) {
  result_code(ctx, *static_cast<const Language*>(sqlite3_user_data(ctx)));
}

void velto_memory_language(sqlite3_context* ctx, int, sqlite3_value** argv) {
  // With a configured language the arguments are not looked at, so even a BLOB title is accepted
  // here; type and UTF-8 checks apply only when the language is detected.
  if (const auto* configured = static_cast<const Language*>(sqlite3_user_data(ctx))) {
    result_code(ctx, *configured);
    return;
  }
  try {
    std::array<std::optional<std::string_view>, 2> args;
    if (!read_text_args(ctx, "velto_memory_language", argv, args)) return;
    result_code(ctx, detect(args[0].value_or(""), args[1].value_or("")));
  } catch (...) {
    // Nothing may unwind into SQLite.
    sqlite3_result_error_nomem(ctx);
  }
}

// A NULL text, a NULL language or an unknown code gives empty text, not NULL and not an error.
// English and Galician are known codes and get the same empty text from stem_text.
void velto_stem(sqlite3_context* ctx, int, sqlite3_value** argv) {
  try {
    std::array<std::optional<std::string_view>, 2> args;
    if (!read_text_args(ctx, "velto_stem", argv, args)) return;
    const auto language = args[0] && args[1] ? stemmer_for_language(*args[1]) : std::nullopt;
    if (!language) {
      sqlite3_result_text(ctx, "", 0, SQLITE_STATIC);
      return;
    }
    auto* stemmers = static_cast<Stemmers*>(sqlite3_user_data(ctx));
    const std::string stems = stemmers->stem_text(*args[0], *language);
    // SQLITE_TRANSIENT makes SQLite take its own copy, since `stems` is gone once this function
    // returns.
    sqlite3_result_text64(ctx, stems.data(), stems.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  } catch (...) {
    sqlite3_result_error_nomem(ctx);
  }
}

void destroy_stemmers(void* p) { delete static_cast<Stemmers*>(p); }

store::SqliteError registration_error(sqlite3* db, int rc, const char* function) {
  store::SqliteError e;
  e.code = rc;
  e.message = std::string("cannot register ") + function + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
  return e;
}

// The Romanian stemmer of libstemmer 2.2 knows only the cedilla letters ş and ţ,
// so words typed with the standard comma-below ș and ț (U+0219, U+021B) kept
// their endings. Both spellings are stemmed in the cedilla form and the stem is
// written with comma-below, so either spelling finds the other.
constexpr std::string_view kCommaS = "\u0219", kCommaT = "\u021B";
constexpr std::string_view kCedillaS = "\u015F", kCedillaT = "\u0163";

// The search resumes behind the inserted text, so it ends even if `to` contains `from`; `from`
// must not be empty.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
}

}  // namespace

struct Stemmers::Impl {
  std::array<std::unique_ptr<SnowballStemmer>, settings::kLanguageCount> snowball;
  PolishStemmer polish;
  WordScanner scanner;
  std::string romanian_word, romanian_stem;

  // The returned view points into the Polish stemmer, the Snowball stemmer, romanian_stem or the
  // given word itself, so it has to be used before the next call and while `word` is still intact.
  std::string_view stem_word(Language language, std::string_view word) {
    // Polish must be handled before the slot is filled, since its row in kSnowballNames has no
    // algorithm.
    if (language == Language::Pl) return polish.stem(word);
    auto& slot = snowball[index_of(language)];
    if (!slot) slot = std::make_unique<SnowballStemmer>(kSnowballNames[index_of(language)].algorithm);
    if (language != Language::Ro) return slot->stem(word);
    // Works on a copy because `word` is a read-only view of the scanner's buffer. The final
    // replacement turns the letters back even in words typed with the cedilla, which is what makes
    // both spellings end in one stem.
    romanian_word.assign(word);
    replace_all(romanian_word, kCommaS, kCedillaS);
    replace_all(romanian_word, kCommaT, kCedillaT);
    romanian_stem.assign(slot->stem(romanian_word));
    replace_all(romanian_stem, kCedillaS, kCommaS);
    replace_all(romanian_stem, kCedillaT, kCommaT);
    return romanian_stem;
  }
};

Stemmers::Stemmers() : impl_(std::make_unique<Impl>()) {}
Stemmers::~Stemmers() = default;

std::string Stemmers::stem_text(std::string_view text, Language language) {
  std::string out;
  if (!has_stemmer(language)) return out;
  out.reserve(text.size());
  impl_->scanner.scan(text, [&](std::string_view word) {
    // The separator goes in front of each word but the first, so there is none at the end, and
    // text without words gives "".
    if (!out.empty()) out.push_back(' ');
    out.append(impl_->stem_word(language, word));
  });
  return out;
}

std::string stem_text(std::string_view text, Language language) {
  // Stemmers is not thread-safe, so each thread makes its own set on first use and keeps it for
  // later calls.
  thread_local Stemmers stemmers;
  return stemmers.stem_text(text, language);
}

// English and Galician are answered too, although they have no stemmer; callers that need real
// stems also ask has_stemmer.
std::optional<Language> stemmer_for_language(std::string_view code) { return settings::language_from_code(code); }

// Has to agree with kSnowballNames: a language with no algorithm there must be refused here,
// unless it is Polish, which stem_word handles apart.
bool has_stemmer(Language language) { return language != Language::En && language != Language::Gl; }

// "el perro y los gatos" gets two Spanish votes, for "y" and "los"; "el" is in the Catalan list
// too and does not count. Two is below the minimum of three, so the answer is English.
Language detect(std::string_view title, std::string_view content) {
  const StopwordTables& tables = build_stopword_tables();
  std::array<int, kListCount> counts{};
  thread_local WordScanner scanner;
  const auto vote = [&](std::string_view word) {
    const auto found = tables.positions.find(word);
    if (found != tables.positions.end()) ++counts[found->second];
  };
  // Title and content add to the same counts, so a word in the title weighs as much as one in the
  // content.
  scanner.scan(title, vote, tables.max_chars);
  scanner.scan(content, vote, tables.max_chars);

  // Comparing with >= moves the winner to the later of two equal lists. The runner-up then has the
  // same count and the margin test below fails, so a tie ends as English.
  int winner = 0;
  for (int i = 1; i < kListCount; ++i)
    if (counts[i] >= counts[winner]) winner = i;
  int runner_up = 0;
  for (int i = 0; i < kListCount; ++i)
    if (i != winner) runner_up = std::max(runner_up, counts[i]);
  // The winner needs three hits and half as many again as the next list.
  if (counts[winner] < 3 || 2 * counts[winner] < 3 * runner_up) return Language::En;
  return kStopwordLists[winner].language;
}

StopwordSummary stopword_summary() { return build_stopword_tables().summary; }

std::vector<std::pair<std::string, std::int64_t>> stem_language_codes(
    const std::vector<std::pair<std::string, std::int64_t>>& counts, std::optional<Language> configured) {
  std::vector<std::pair<std::string, std::int64_t>> out;
  if (!configured) return out;
  const std::string_view code = settings::language_code(*configured);
  // Codes are compared as plain text, so a code that names no known language is reported as well.
  for (const auto& pair : counts)
    if (pair.first != code) out.push_back(pair);
  return out;
}

// Stops at the first failure and does not take back the functions registered before it, so after
// an error the connection may hold some of them.
std::expected<void, store::SqliteError> register_sql_functions(sqlite3* db, std::optional<Language> language) {
  if (!db)
    return std::unexpected(store::SqliteError{SQLITE_MISUSE, "cannot register the stemming functions: no connection"});
  // The configured language travels as a pointer into the static language table.
  void* connection_language =
      const_cast<Language*>(&settings::kAllLanguages[index_of(language.value_or(Language::En))]);
  // Null is the signal for velto_memory_language to detect. SQLite keeps these pointers as long as
  // the functions are registered, which is why they point into the static table and not at the
  // parameter.
  void* memory_language = language ? connection_language : nullptr;

  int rc = sqlite3_create_function_v2(db, "velto_stem_language", 0, kFunctionFlags, connection_language,
                                      velto_stem_language, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(registration_error(db, rc, "velto_stem_language"));
  rc = sqlite3_create_function_v2(db, "velto_memory_language", 2, kFunctionFlags, memory_language,
                                  velto_memory_language, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(registration_error(db, rc, "velto_memory_language"));

  Stemmers* stemmers = nullptr;
  // An exception from the allocation or the constructor is turned into an SQLITE_NOMEM error, so
  // callers have only the returned value to check.
  try {
    stemmers = new Stemmers;
  } catch (...) {
  }
  if (!stemmers) return std::unexpected(store::SqliteError{SQLITE_NOMEM, "cannot register velto_stem: out of memory"});
  // From here SQLite owns the stemmers and destroys them, on failure too.
  rc = sqlite3_create_function_v2(db, "velto_stem", 2, kFunctionFlags, stemmers, velto_stem, nullptr, nullptr,
                                  destroy_stemmers);
  if (rc != SQLITE_OK) return std::unexpected(registration_error(db, rc, "velto_stem"));
  return register_rank_function(db);
}

}  // namespace velto::search
