// The earlier texts of a memory, kept as a function of the copies seen.

#include "memory/history.hpp"

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "memory/copy_order.hpp"
#include "memory/save.hpp"
#include "store/rows.hpp"
#include "util/expected.hpp"

namespace velto::memory {

using store::Db;
using store::Row;
using store::StoreError;

namespace {

// Rebuilds a memory's stored earlier texts in full rather than patching single rows. The rows are
// read into entries, the seen text is merged in, the current text taken out, and the rest sorted,
// trimmed and renumbered. The table is written only when that result differs from what was read.
// One entry point is given the current text; the other looks it up first and then takes the same
// path. Replacing the rows takes several statements, so a failure between them is undone only by
// the caller's transaction.
constexpr std::string_view kReadSql =
    "SELECT revision, ifnull(held_revision, revision), title, content, replaced_at FROM observation_versions "
    "WHERE observation_sync_id = ?1";
constexpr std::string_view kDropAllSql = "DELETE FROM observation_versions WHERE observation_sync_id = ?1";
constexpr std::string_view kInsertSql =
    "INSERT INTO observation_versions (observation_sync_id, revision, held_revision, title, content, replaced_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
// Several rows can share a sync id; the one with the highest id counts as current, soft-deleted or
// not.
constexpr std::string_view kCurrentSql =
    "SELECT title, content FROM observations WHERE sync_id = ?1 ORDER BY id DESC LIMIT 1";

// `number` is the place worked out on each rebuild, `held` the revision count of the copy that
// last held the text.
struct Entry {
  std::int64_t number = 0;
  std::int64_t held = 1;
  std::string title, content, held_at;

  bool same_text(std::string_view t, std::string_view c) const { return title == t && content == c; }
  // The order of the copies that last held the texts: revision count, time, then the text.
  auto key() const { return std::make_tuple(held, comparable_time(held_at), held_at, text_hash(title, content)); }
  // Compares the numbers too, so a change in numbering alone causes a rewrite.
  bool operator==(const Entry&) const = default;
};

std::expected<std::vector<Entry>, StoreError> read_entries(Db& db, std::string_view sync_id) {
  store::Stmt stmt;
  VELTO_TRY(stmt, store::prepare_bound(db, kReadSql, {sync_id}));
  return store::read_rows(std::move(stmt), [](const Row& r) -> std::expected<Entry, StoreError> {
    Entry e;
    std::optional<std::string> text;
    VELTO_TRY(e.number, r.integer(0));
    // A row without a held_revision falls back to its revision.
    VELTO_TRY(e.held, r.integer(1));
    VELTO_TRY(text, r.lenient_text(2));
    e.title = std::move(text).value_or(std::string());
    VELTO_TRY(text, r.lenient_text(3));
    e.content = std::move(text).value_or(std::string());
    VELTO_TRY(text, r.lenient_text(4));
    e.held_at = std::move(text).value_or(std::string());
    return e;
  });
}

bool by_number(const Entry& a, const Entry& b) {
  return std::tie(a.number, a.title, a.content) < std::tie(b.number, b.title, b.content);
}

}  // namespace

std::expected<void, StoreError> update_history(Db& db, std::string_view sync_id, std::optional<EarlierText> seen,
                                               std::optional<CurrentText> current) {
  if (sync_id.empty()) return {};
  std::vector<Entry> held;
  VELTO_TRY(held, read_entries(db, sync_id));
  // The untouched `held` stays behind for the comparison that decides whether to write.
  std::vector<Entry> entries = held;

  if (seen && !(current && seen->title == current->title && seen->content == current->content)) {
    // The number 0 only fills the place until the renumbering below.
    Entry candidate{0, std::max<std::int64_t>(seen->held_revision, 1), std::string(seen->title),
                    std::string(seen->content), std::string(seen->held_at)};
    auto same = std::find_if(entries.begin(), entries.end(),
                             [&](const Entry& e) { return e.same_text(candidate.title, candidate.content); });
    if (same == entries.end()) {
      entries.push_back(std::move(candidate));
    } else if (same->key() < candidate.key()) {
      // Only a strictly later copy moves the entry, so seeing the same copy twice, or an older one
      // late, changes nothing.
      same->held = candidate.held;
      same->held_at = std::move(candidate.held_at);
    }
  }
  // Runs without a `seen` too, for a kept text that has become current again.
  if (current) std::erase_if(entries, [&](const Entry& e) { return e.same_text(current->title, current->content); });

  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    const auto ka = a.key(), kb = b.key();
    if (ka != kb) return ka < kb;
    return std::tie(a.title, a.content) < std::tie(b.title, b.content);
  });
  // The earliest go first; in a full list a seen text that sorts before the others is dropped
  // again here.
  if (entries.size() > static_cast<std::size_t>(kVersionsKept))
    entries.erase(entries.begin(), entries.end() - kVersionsKept);
  std::int64_t previous = 0;
  for (Entry& e : entries) {
    // Held counts 3, 3, 4 become numbers 3, 4, 5.
    e.number = std::max(e.held, previous + 1);
    previous = e.number;
  }

  // The read has no ORDER BY, while `entries` now ascends by number; without this sort equal lists
  // could compare as different.
  std::sort(held.begin(), held.end(), by_number);
  if (held == entries) return {};
  VELTO_CHECK(store::execute(db, kDropAllSql, {sync_id}));
  for (const Entry& e : entries)
    VELTO_CHECK(store::execute(db, kInsertSql, {sync_id, e.number, e.held, e.title, e.content, e.held_at}));
  return {};
}

std::expected<void, StoreError> note_earlier_text(Db& db, std::string_view sync_id, const EarlierText& seen) {
  struct Text {
    std::string title, content;
  };
  std::optional<Text> current;
  VELTO_TRY(current, store::query_row(db, kCurrentSql, {sync_id}, [](const Row& r) -> std::expected<Text, StoreError> {
              Text t;
              std::optional<std::string> text;
              VELTO_TRY(text, r.lenient_text(0));
              t.title = std::move(text).value_or(std::string());
              VELTO_TRY(text, r.lenient_text(1));
              t.content = std::move(text).value_or(std::string());
              return t;
            }));
  std::optional<CurrentText> now;
  // These views point into `current`, which must outlive the call below.
  if (current) now = CurrentText{current->title, current->content};
  return update_history(db, sync_id, seen, now);
}

}  // namespace velto::memory
