#pragma once
// The headline counts of a store, and the stem language each memory is indexed under.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "store/error.hpp"
#include "store/rows.hpp"
#include "store/store.hpp"

namespace velto::doctor {

struct StoreCounts {
  // Projects holding at least one live memory, the one with the newest live memory first.
  std::vector<std::string> projects;
  std::int64_t sessions = 0;
  // Live memories only.
  std::int64_t observations = 0;
  std::int64_t prompts = 0;

  bool operator==(const StoreCounts&) const = default;
};

std::expected<StoreCounts, store::StoreError> store_counts(store::Store& store);

// (language code, live memories stemmed in it), ordered by code.
std::expected<std::vector<store::TextCount>, store::StoreError> stem_language_counts(store::Store& store);

// Stem rows, deleted memories' included, whose language is not the one velto_memory_language
// gives for their memory.
std::expected<std::int64_t, store::StoreError> mislabeled_stem_count(store::Store& store);

// The same two reads on a connection already in use (the doctor holds it for its whole report).
std::expected<std::vector<store::TextCount>, store::StoreError> stem_language_counts(store::Db& db);
std::expected<std::int64_t, store::StoreError> mislabeled_stem_count(store::Db& db);

// With no stem language configured, relabels every stem row whose language differs from its
// memory's and re-stems those rows, in one write transaction; the number relabelled. With a
// configured language every memory keeps the language it was stemmed in: 0, nothing touched.
std::expected<std::int64_t, store::StoreError> repair_stem_languages(store::Store& store);

}  // namespace velto::doctor
