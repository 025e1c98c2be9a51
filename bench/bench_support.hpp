#pragma once
// Shared pieces of the benchmark programs.

#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "memory/save.hpp"
#include "memory/sessions.hpp"
#include "search/store_open.hpp"
#include "store/fts_upkeep.hpp"
#include "store/store.hpp"

namespace velto::bench {

// SQLite set up as velto's own main sets it up, before anything opens a connection: without
// memory statistics, whose global lock every allocation would take.
inline const bool kSqliteAsVeltoSetsItUp = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;

// The middle value (the upper of the two middle ones), or 0 for none.
inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0.0 : values[values.size() / 2];
}

// A seeded store is measured as velto keeps a store once it has been quiet: its full-text
// indexes merged by the upkeep of `velto mcp` and `velto serve`. VELTO_BENCH_UNMERGED=1 leaves
// the segments the seeding wrote, as a store looks before that upkeep has run.
inline bool merge_like_upkeep(velto::store::Store& store) {
  if (const char* v = std::getenv("VELTO_BENCH_UNMERGED"); v && *v && std::string_view(v) != "0") return true;
  auto use = store.use();
  auto merged = velto::store::compact_full_text_indexes(use.db());
  return merged && merged->finished;
}

// A fresh directory under the system temp dir, removed with its contents at scope end.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velto-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Fills a new store at `database` with `count` memories of project "bench" over a vocabulary
// of a few thousand words, in which "ledger" and "rounding" are common; false on any failure.
inline bool seed_bench_store(const std::filesystem::path& database, int count) {
  velto::store::StoreOptions options;
  options.database_path = database;
  auto store = velto::search::open_store(options);
  if (!store) return false;
  if (!velto::memory::ensure_session(*store, "bench", velto::rules::ProjectName::normalize("bench"), "/bench", true))
    return false;
  std::mt19937 rng(42);
  std::vector<std::string> words;
  for (int i = 0; i < 4000; ++i) {
    std::string word(1, 'w');
    word += std::to_string(rng() % 100000);
    words.push_back(std::move(word));
  }
  words[7] = "ledger";
  words[11] = "rounding";
  auto text = [&](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
      if (!out.empty()) out += ' ';
      // A skewed draw, so some words are common and most are rare, as in real notes.
      out += words[std::min<std::size_t>(words.size() - 1, (rng() % 64) * (rng() % 64))];
    }
    return out;
  };
  for (int i = 0; i < count; ++i) {
    velto::memory::ObservationDraft draft;
    draft.session_id = "bench";
    draft.type = "discovery";
    draft.title = text(6) + " " + std::to_string(i);
    draft.content = text(60);
    draft.scope = "project";
    draft.project = velto::rules::ProjectName::normalize("bench");
    if (!velto::memory::save_observation(*store, draft, std::nullopt)) return false;
  }
  return merge_like_upkeep(*store);
}

}  // namespace velto::bench
