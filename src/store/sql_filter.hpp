#pragma once
// Optional equality narrowings appended to a fixed statement as numbered placeholders.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/rows.hpp"

// The condition that hides a memory (aliased o) superseded by a live memory; spelt as a macro too,
// for the statements written as one literal.
#define VELTO_NOT_SUPERSEDED_SQL                                                                                   \
  "NOT EXISTS (SELECT 1 FROM memory_relations r WHERE r.judgment_status = 'judged' AND r.relation = 'supersedes' " \
  "AND r.target_id = o.sync_id AND EXISTS (SELECT 1 FROM observations src WHERE src.sync_id = r.source_id AND "    \
  "src.deleted_at IS NULL))"

// The sync ids that condition hides: the targets of the judged supersedes whose source is live.
#define VELTO_SUPERSEDED_TARGETS_SQL                                                                             \
  "SELECT r.target_id FROM memory_relations r WHERE r.judgment_status = 'judged' AND r.relation = 'supersedes' " \
  "AND EXISTS (SELECT 1 FROM observations src WHERE src.sync_id = r.source_id AND src.deleted_at IS NULL)"

// How many memories are live, as every memory less the deleted ones: SQLite counts a whole table
// from its pages without reading its entries, and the deleted ones are few, where counting the
// live ones reads an index entry for each.
#define VELTO_LIVE_MEMORY_COUNT_SQL \
  "(SELECT COUNT(*) FROM observations) - (SELECT COUNT(*) FROM observations WHERE deleted_at IS NOT NULL)"

namespace velto::store {

inline constexpr std::string_view NOT_SUPERSEDED_SQL = VELTO_NOT_SUPERSEDED_SQL;

// A column expression of our own: only a compile-time constant converts to it, so outside
// text can never become part of the statement.
class SqlColumn {
 public:
  consteval SqlColumn(const char* text) : text_(text) {}
  constexpr std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

// Accumulates " AND <column> = ?<n>" conditions and the values for them, in placeholder order.
// Columns are fixed expressions of the calling query, never outside text. Text values are
// views of the caller's strings, which must outlive the statement's run.
class SqlFilter {
 public:
  // Adds " AND <column> = ?<n>" when `value` is present.
  void add_equals_filter(SqlColumn column, std::optional<std::string_view> value);
  // The filter keeps views: a temporary text would be gone before the statement runs.
  void add_equals_filter(SqlColumn column, std::string&& value) = delete;
  // The same on the column "scope".
  void add_scope_filter(std::optional<std::string_view> value);
  // Appends a value of the caller's own (a row limit) and returns its placeholder number.
  int add_value(SqlValue value);
  int add_value(std::string&& value) = delete;

  // The conditions, each beginning " AND "; empty when nothing was added.
  const std::string& clause() const { return clause_; }
  std::span<const SqlValue> values() const { return values_; }
  // The number the next added value will get.
  int next_placeholder() const { return static_cast<int>(values_.size()) + 1; }

 private:
  std::string clause_;
  std::vector<SqlValue> values_;
};

}  // namespace velto::store
