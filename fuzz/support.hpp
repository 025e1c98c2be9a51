#pragma once
// What the fuzz targets share: a property check that stops the run with a report, and a
// store on a fresh database in a directory of its own that lives as long as the process.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "store/rows.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"

namespace velto::fuzz {

// Prints the broken property and aborts, which the fuzzer records as a crash.
[[noreturn]] void fail(std::string_view what, std::string_view detail = {});

inline void check(bool ok, std::string_view what, std::string_view detail = {}) {
  if (!ok) fail(what, detail);
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A directory made once per process and removed at exit. HOME points into it, and PATH
// at an empty directory in it, so nothing a target runs reaches the user's files or
// starts other programs.
const std::filesystem::path& scratch_dir();

// The process's one store, opened on first use in the scratch directory.
store::Store& scratch_store();

// The scratch store with a few memories in two projects, their words in several languages
// and shapes (punctuation, quotes, digits, accents), for the search targets.
store::Store& seeded_search_store();

// The scratch store with a handful of memories, a word or two of each shape the seeded one holds
// (accents, digits, underscores, long words and their kin), for a target whose every input walks
// the whole vocabulary: each term it holds costs every input a look-up.
store::Store& small_vocabulary_store();

// The store's database as it was when taken, put back before each input by a target whose
// inputs write: no input then sees what an earlier one wrote, and one input takes the same
// paths however often it runs. Put back row by row, so that the connection keeps its schema and
// its prepared statements: every table that was empty is emptied (its triggers keep the
// full-text indexes in step) and every other gets its rows back from a copy attached to the
// connection. Should an input change the schema, the pages are copied back whole.
class StoreImage {
 public:
  explicit StoreImage(store::Store& s);
  ~StoreImage();
  StoreImage(const StoreImage&) = delete;
  StoreImage& operator=(const StoreImage&) = delete;
  void restore();

 private:
  void take_counts(sqlite3* db);

  store::Store* store_;
  sqlite3* pages_ = nullptr;          // the whole database, in memory
  std::vector<sqlite3_stmt*> reset_;  // on the store's connection, in order
  sqlite3_stmt* differs_ = nullptr;   // one row: whether some table is not as it was
  // The connection's count of changed rows and the schema's version when the store was last
  // like the image.
  std::int64_t changes_ = 0;
  std::int64_t schema_ = 0;
};

// Counts the SQLite errors logged since the last call whose text names a full-text query
// ("fts5: ..."): the search may swallow a stage's failure, SQLite's log still sees it.
// Installs the log hook on first call, which must come before any database is opened.
std::size_t take_fts_errors(std::string* first = nullptr);

// Replaces the file's bytes.
void write_file(const std::filesystem::path& path, std::string_view bytes);

// Runs one statement on the store, failing the run when it fails.
void exec(store::Store& s, std::string_view sql, std::initializer_list<store::SqlValue> values = {});
std::int64_t count(store::Store& s, std::string_view sql);

}  // namespace velto::fuzz
