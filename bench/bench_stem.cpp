// Costs of the stemming functions on a typical memory: the triggers pay them on
// every insert and retitle, the search stage on every query.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <string>

#include "search/stemming.hpp"
#include "store/sqlite.hpp"

namespace {

using velto::settings::Language;

// Times stemming and language detection as direct calls on fixed texts, then the SQL functions on
// an in-memory connection, and last the registration of those functions alone. The direct
// benchmarks receive pointers to the constants below, which live until exit, so one body serves
// several languages. Setup stays outside the timed loops, except for the changing title that the
// SQL benchmark builds on each pass.
const std::string kSpanishTitle = "Las migraciones de la base de datos fallan cuando el archivo está bloqueado";
const std::string kSpanishBody =
    "Al abrir la tienda mientras otro proceso escribe, la migración devolvía un error de bloqueo y el servidor "
    "se cerraba sin reintentar. La causa era que el tiempo de espera se fijaba después de las pragmas. Ahora el "
    "tiempo de espera se establece antes de ejecutar las pragmas y la migración se repite con pausas crecientes "
    "hasta el plazo de apertura. Las pruebas usan una segunda conexión que mantiene el bloqueo de escritura para "
    "comprobar que el error es store_busy y no un cuelgue. También se documentó en el archivo de decisiones "
    "por qué no se usa un bloqueo global entre procesos.";
const std::string kPolishTitle = "Migracje bazy danych zawodzą, gdy plik jest zablokowany";
const std::string kPolishBody =
    "Przy otwieraniu magazynu, gdy inny proces zapisywał dane, migracja zwracała błąd blokady, a serwer kończył "
    "pracę bez ponownej próby. Przyczyną było ustawianie limitu czasu oczekiwania dopiero po wykonaniu poleceń "
    "pragma. Teraz limit ustawiany jest wcześniej, a migracja powtarzana jest z rosnącymi przerwami aż do terminu "
    "otwarcia. Testy używają drugiego połączenia, które trzyma blokadę zapisu.";
// The English pair is used only for detection, and the Polish pair only for stemming; the Spanish
// pair serves both and the SQL benchmark too.
const std::string kEnglishTitle = "Database migrations fail when the file is locked by another process";
const std::string kEnglishBody =
    "Opening the store while another process was writing made the migration return a lock error, and the server "
    "exited without retrying. The cause was that the busy timeout was set after the pragmas. Now the timeout is "
    "set before the pragmas run, and the migration is repeated with growing pauses until the open's deadline. The "
    "tests use a second connection that holds the write lock to check that the error is store_busy, not a hang.";

void BM_StemText(benchmark::State& state, Language language, const std::string* title, const std::string* body) {
  // Joined before the loop, so the concatenation is not timed.
  const std::string text = *title + "\n" + *body;
  for (auto _ : state) benchmark::DoNotOptimize(velto::search::stem_text(text, language));
  // size() counts bytes, not letters: in UTF-8 an accented letter such as "ó" counts as two.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
// The arguments after the name are passed on after state, and the name becomes the suffix of the
// benchmark's own, as in BM_StemText/spanish.
BENCHMARK_CAPTURE(BM_StemText, spanish, Language::Es, &kSpanishTitle, &kSpanishBody);
BENCHMARK_CAPTURE(BM_StemText, polish, Language::Pl, &kPolishTitle, &kPolishBody);

void BM_Detect(benchmark::State& state, const std::string* title, const std::string* body) {
  for (auto _ : state) benchmark::DoNotOptimize(velto::search::detect(*title, *body));
  // Title and body are passed separately here, so the count lacks the newline that BM_StemText
  // adds.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (title->size() + body->size())));
}
BENCHMARK_CAPTURE(BM_Detect, english, &kEnglishTitle, &kEnglishBody);
BENCHMARK_CAPTURE(BM_Detect, spanish, &kSpanishTitle, &kSpanishBody);

// What the stem trigger computes for one memory: the vote once, then title and
// content stemmed in the chosen language, through SQL.
void BM_TriggerWork(benchmark::State& state) {
  auto db = velto::store::Db::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  // The functions must be registered before the prepare below, which fails on names SQLite does
  // not know. The check of db comes first so that db->get() is not reached after a failed open.
  if (!db || !velto::search::register_sql_functions(db->get(), std::nullopt)) {
    state.SkipWithError("cannot open a connection");
    return;
  }
  // Each numbered parameter appears twice but is bound once, so the vote and the stemming see the
  // same text.
  auto stmt = velto::store::Stmt::prepare(
      *db, "SELECT velto_stem(?1, l), velto_stem(?2, l) FROM (SELECT velto_memory_language(?1, ?2) AS l)");
  if (!stmt) {
    state.SkipWithError("cannot prepare");
    return;
  }
  int n = 0;
  for (auto _ : state) {
    // A changing title keeps SQLite from reusing the deterministic results.
    const std::string title = kSpanishTitle + " " + std::to_string(n++);
    // title lives until the end of this pass, so the bound text is still there when step() reads
    // it.
    stmt->bind(1, title);
    stmt->bind(2, kSpanishBody);
    // The subquery has no table and yields one row, so a single step computes the vote and both
    // stemmed columns.
    benchmark::DoNotOptimize(stmt->step());
    // Needed before the next pass can bind again.
    stmt->reset();
  }
}
BENCHMARK(BM_TriggerWork);

// The share of opening a store that the registration takes.
void BM_RegisterFunctions(benchmark::State& state) {
  auto db = velto::store::Db::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!db) {
    state.SkipWithError("cannot open a connection");
    return;
  }
  // Every pass registers on the same connection, so from the second pass on the functions already
  // exist there. Opening the connection is not timed.
  for (auto _ : state) benchmark::DoNotOptimize(velto::search::register_sql_functions(db->get(), std::nullopt));
}
BENCHMARK(BM_RegisterFunctions);

}  // namespace

BENCHMARK_MAIN();
