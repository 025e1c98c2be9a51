/*
 * Runs a table of Polish words through the stemmer and compares each result, letter for letter,
 * with the stem written beside it; a second test feeds in text that has nothing to take off. The
 * rows are grouped by word class and by the kind of ending they exercise. Many expected stems are
 * not dictionary words, and forms of one word need not meet: pisać gives pis, piszesz gives pisz
 * and pisze gives pi. Such rows record what the algorithm yields, so they must not be tidied into
 * better Polish.
 */
#include "search/polish_stemmer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace velto::search {
namespace {

// R1, which the notes in the table refer to, is in Snowball's terms the part of a word after the
// first consonant that follows a vowel, and is empty when there is none. In jakby it is "by",
// which goes as a particle and leaves jak. In gdyby it is only "y", so the particle is out of
// reach and just the y goes, leaving gdyb. In psa no consonant follows the vowel, so the a stays.
struct WordStem {
  // Both views point at string literals, which live as long as the program, so the table can be
  // constexpr and own nothing.
  std::string_view word;
  // Accents count in the comparison. The plain last letter is what lets related forms meet:
  // wiadomość has its ć written as c, and wiadomości reaches the same wiadomośc by losing its i.
  std::string_view stem;
};

// Stems as the Snowball Polish algorithm gives them.
constexpr WordStem kWordStems[] = {
    // Nouns: case endings, taken off inside R1 only (psa, dnia keep theirs).
    {"kot", "kot"}, {"kota", "kot"}, {"kotu", "kot"}, {"kotem", "kot"}, {"kocie", "ko"}, {"koty", "kot"},
    {"kotów", "kot"}, {"kotom", "kot"}, {"kotami", "kot"}, {"kotach", "kot"}, {"kobieta", "kobiet"},
    {"kobiety", "kobiet"}, {"kobietę", "kobiet"}, {"kobietą", "kobiet"}, {"kobiet", "kobiet"}, {"okno", "okn"},
    {"okna", "okn"}, {"oknie", "okn"}, {"oknami", "okn"}, {"oknach", "okn"}, {"miasto", "miast"},
    {"miastu", "miast"}, {"miastem", "miast"}, {"dzień", "dzien"}, {"dnia", "dnia"}, {"dniu", "dniu"},
    {"dni", "dni"}, {"dniami", "dniam"}, {"pies", "pies"}, {"psa", "psa"}, {"psy", "ps"}, {"lew", "lew"},
    {"lwy", "lw"}, {"noc", "noc"}, {"nocy", "noc"}, {"nocą", "noc"}, {"wiadomość", "wiadomośc"},
    {"wiadomości", "wiadomośc"}, {"wiadomościami", "wiadomośc"}, {"wiadomościach", "wiadomośc"},
    {"wiadomością", "wiadomośc"}, {"kamieniowi", "kamien"}, {"kolegowie", "kolegow"}, {"profesorowi", "profesor"},
    {"historia", "histor"}, {"historii", "histori"}, {"historię", "histori"}, {"historią", "histor"},
    {"zdanie", "zdan"}, {"zdania", "zdan"}, {"zdaniu", "zdan"}, {"zdaniem", "zdan"}, {"zdaniach", "zdan"},
    {"zdaniom", "zdan"},
    // Adjectives, hard and soft.
    {"nowy", "now"}, {"nowa", "now"}, {"nowe", "now"}, {"nowego", "now"}, {"nowej", "now"}, {"nowemu", "now"},
    {"nowych", "now"}, {"nowym", "now"}, {"nowymi", "now"}, {"polski", "polsk"}, {"polskiego", "polsk"},
    {"polskiej", "polsk"}, {"polskiemu", "polsk"}, {"polskich", "polsk"}, {"polskim", "polsk"},
    {"polskimi", "polsk"},
    // Comparatives in -sz- and -iejsz-.
    {"lepszy", "lep"}, {"lepsza", "lep"}, {"lepsze", "lep"}, {"lepszą", "lep"}, {"lepszego", "lep"},
    {"lepszej", "lep"}, {"lepszych", "lep"}, {"lepszym", "lep"}, {"lepszymi", "lep"}, {"piękniejszy", "piękn"},
    {"najpiękniejsza", "najpiękn"}, {"najpiękniejszą", "najpiękn"}, {"ładniejszego", "ładn"},
    // Verbs: present tense, past tense with its person endings, conditional particles.
    {"robić", "rob"}, {"robię", "robi"}, {"robisz", "rob"}, {"robimy", "rob"}, {"robicie", "rob"},
    {"robią", "rob"}, {"robił", "rob"}, {"robiła", "rob"}, {"robiło", "rob"}, {"robili", "rob"},
    {"robiłem", "rob"}, {"robiłam", "rob"}, {"robiłeś", "rob"}, {"robiłaś", "rob"}, {"robiliśmy", "rob"},
    {"robiliście", "rob"}, {"robiłyśmy", "rob"}, {"robiłyście", "rob"}, {"robiłby", "rob"}, {"robiłabym", "rob"},
    {"robilibyśmy", "rob"}, {"robiłybyście", "rob"},
    {"czytać", "czyt"}, {"czytam", "czyt"}, {"czytasz", "czyt"}, {"czytamy", "czyt"}, {"czytacie", "czyt"},
    {"czytają", "czyt"}, {"czytaj", "czyt"}, {"czytajcie", "czyt"}, {"czytał", "czyt"}, {"czytała", "czyt"},
    {"czytali", "czyt"}, {"czytaliśmy", "czyt"}, {"czytając", "czyt"}, {"czytający", "czyt"},
    {"czytająca", "czyt"}, {"czytającego", "czyt"}, {"czytających", "czyt"}, {"czytającymi", "czyt"},
    // Verbs whose -sz- turns to -s- before -ę and -ą (pisać, piszę, piszą).
    {"pisać", "pis"}, {"piszę", "pis"}, {"piszesz", "pisz"}, {"pisze", "pi"}, {"piszą", "pis"}, {"pisząc", "pisz"},
    {"pisząca", "pis"}, {"piszącego", "pis"},
    {"idę", "id"}, {"idziemy", "idzi"}, {"idziecie", "idzi"}, {"mogę", "mog"}, {"może", "moż"}, {"mogą", "mog"},
    {"móc", "móc"}, {"nieść", "ni"}, {"niosę", "nios"}, {"kraść", "kr"},
    // Past tense after a vowel: only the -ł- stays (byliście, zaczęliście).
    {"umieć", "um"}, {"umiał", "um"}, {"umiała", "um"}, {"umieli", "um"}, {"umieliśmy", "um"}, {"widzieć", "widz"},
    {"widział", "widz"}, {"widziała", "widz"}, {"widzieliście", "widz"},
    {"był", "był"}, {"była", "był"}, {"było", "był"}, {"byli", "byl"}, {"byliśmy", "był"}, {"byliście", "był"},
    {"byłaś", "był"}, {"byłeś", "był"}, {"byłyśmy", "był"}, {"niósł", "niósł"}, {"mógł", "mógł"},
    {"mogliście", "mogł"}, {"szedł", "szedł"}, {"szliśmy", "szł"},
    {"zacząć", "zacz"}, {"zaczął", "zaczął"}, {"zaczęła", "zaczęł"}, {"zaczęliście", "zaczęł"},
    {"zaczęłaś", "zaczęł"}, {"zaczęłyśmy", "zaczęł"}, {"rosnąć", "rosn"}, {"rosnący", "rosn"}, {"rosnąca", "rosn"},
    // A soft consonant left at the end is written plain.
    {"koń", "kon"}, {"koniem", "kon"}, {"dłoń", "dłon"}, {"łoś", "łos"}, {"gałąź", "gałąz"}, {"iść", "iśc"},
    // Conditional particles, only inside R1.
    {"gdyby", "gdyb"}, {"żeby", "żeb"}, {"aby", "ab"}, {"oby", "ob"}, {"by", "by"}, {"bym", "bym"},
    {"jakby", "jak"}, {"chociażby", "chociaż"}, {"niechby", "niech"}, {"domby", "dom"}, {"kulomby", "kul"},
    // Words of a developer's memory.
    {"programowanie", "programowan"}, {"programowania", "programowan"}, {"programista", "programist"},
    {"programiści", "programiśc"}, {"komputer", "komputer"}, {"komputera", "komputer"},
    {"komputerowi", "komputer"}, {"komputerami", "komputer"}, {"baza", "baz"}, {"bazy", "baz"}, {"bazie", "baz"},
    {"danych", "dan"}, {"błąd", "błąd"}, {"błędu", "błęd"}, {"błędy", "błęd"}, {"błędów", "błęd"},
    {"plik", "plik"}, {"pliku", "plik"}, {"plikiem", "plik"}, {"pliki", "plik"}, {"plików", "plik"},
    {"funkcja", "funkcj"}, {"funkcji", "funkcj"}, {"funkcją", "funkcj"}, {"funkcje", "funkcj"},
    {"funkcjach", "funkcj"}, {"zmienna", "zmienn"}, {"zmiennej", "zmienn"}, {"zmiennych", "zmienn"},
    {"wersja", "wersj"}, {"wersji", "wersj"}, {"testy", "test"}, {"testów", "test"}, {"testować", "testow"},
    {"testował", "testow"}, {"testowali", "testow"}, {"testowanie", "testowan"},
    // Words too short to lose anything.
    {"ta", "ta"}, {"to", "to"}, {"ty", "ty"}, {"tu", "tu"}, {"mu", "mu"},
    // More past-tense and participle endings.
    {"czytałem", "czyt"}, {"czytałam", "czyt"}, {"czytało", "czyt"}, {"czytały", "czyt"}, {"czytałaś", "czyt"},
    {"czytałeś", "czyt"}, {"czytaliście", "czyt"}, {"czytałyście", "czyt"}, {"czytałyśmy", "czyt"},
    {"widziałem", "widz"}, {"widziały", "widz"}, {"widziałyście", "widz"}, {"miałam", "mi"}, {"byłyście", "był"},
    {"czytającej", "czyt"}, {"czytającą", "czyt"}, {"czytającym", "czyt"}, {"rosnące", "rosn"},
    {"piszącej", "pis"}, {"piszących", "pis"}, {"lepszemu", "lep"}, {"ładniejsze", "ładn"},
    {"ładniejszych", "ładn"},
    // Soft endings on comparatives and participles: not Polish words, but the algorithm reaches them.
    {"czytającimi", "czyt"}, {"lepszich", "lep"}, {"ładniejsziemu", "ładn"}, {"piszącim", "pis"},
    {"lepsziej", "lep"},
};

// Endings can come off one after another: kulomby loses "by" and then "om", leaving kul, while
// domby stops at dom because that "om" starts before R1. R1 does not guard every ending, though:
// psy loses its y where psa keeps its a.
TEST(PolishStemmer, StemsWordsAsTheSnowballAlgorithm) {
  // One stemmer serves the whole table, so anything it carried over from one word could show up as
  // a wrong stem in a later row.
  PolishStemmer stemmer;
  // A failed EXPECT_EQ lets the loop go on, so one run reports each mismatch, and the streamed
  // word tells which row it came from.
  for (const WordStem& c : kWordStems) EXPECT_EQ(stemmer.stem(c.word), c.stem) << c.word;
}

TEST(PolishStemmer, LeavesWordsWithoutPolishEndingsAndEmptyInputAlone) {
  PolishStemmer stemmer;
  EXPECT_EQ(stemmer.stem(""), "");
  // Endings are matched at the very end of a word, so the 3 shields the e before it; a bare final
  // e does go from nowe, which gives now.
  EXPECT_EQ(stemmer.stem("sqlite3"), "sqlite3");
  // Without a vowel there is no R1 either, and the digits come back unchanged.
  EXPECT_EQ(stemmer.stem("2024"), "2024");
}

}  // namespace
}  // namespace velto::search
