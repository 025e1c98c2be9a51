#pragma once
// One memory row written by plain SQL, through the schema's own triggers, for tests that need a
// row of a given shape rather than one the writers would make:
//
//   const std::int64_t id = NewMemory().title("Use WAL").project("app").insert(db.store());
//
// A column a test leaves alone keeps the schema's default (NULL, 'project', 1, datetime('now'));
// the four without one start at session "s-1", type "decision", title "a memory", content "body".
// updated_at follows created_at unless it is set too. The memory's session is created when it is
// missing, under the memory's project, so a test that needs another session writes it first.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "store/rows.hpp"
#include "store/store.hpp"

namespace velto::testing {

class NewMemory {
 public:
  // Text columns that take NULL take an absent value as NULL.
  NewMemory& sync_id(std::optional<std::string> v) { return set("sync_id", text(std::move(v))); }
  NewMemory& session(std::string v) {
    session_ = v;
    return set("session_id", std::move(v));
  }
  NewMemory& type(std::string v) { return set("type", std::move(v)); }
  NewMemory& title(std::string v) { return set("title", std::move(v)); }
  NewMemory& content(std::string v) { return set("content", std::move(v)); }
  NewMemory& tool_name(std::optional<std::string> v) { return set("tool_name", text(std::move(v))); }
  NewMemory& project(std::optional<std::string> v) {
    project_ = v;
    return set("project", text(std::move(v)));
  }
  NewMemory& scope(std::string v) { return set("scope", std::move(v)); }
  NewMemory& topic_key(std::optional<std::string> v) { return set("topic_key", text(std::move(v))); }
  NewMemory& normalized_hash(std::optional<std::string> v) { return set("normalized_hash", text(std::move(v))); }
  NewMemory& revision_count(std::int64_t v) { return set("revision_count", v); }
  NewMemory& duplicate_count(std::int64_t v) { return set("duplicate_count", v); }
  NewMemory& last_seen_at(std::optional<std::string> v) { return set("last_seen_at", text(std::move(v))); }
  NewMemory& pinned(bool v) { return set("pinned", std::int64_t{v ? 1 : 0}); }
  NewMemory& created_at(std::string v) {
    created_at_ = v;
    return set("created_at", std::move(v));
  }
  NewMemory& updated_at(std::string v) {
    updated_at_set_ = true;
    return set("updated_at", std::move(v));
  }
  NewMemory& deleted_at(std::optional<std::string> v) { return set("deleted_at", text(std::move(v))); }
  NewMemory& review_after(std::optional<std::string> v) { return set("review_after", text(std::move(v))); }
  NewMemory& prompt_sync_id(std::optional<std::string> v) { return set("prompt_sync_id", text(std::move(v))); }
  NewMemory& directory(std::optional<std::string> v) { return set("directory", text(std::move(v))); }

  // Writes the row (and its session when missing) and returns its id; a failure fails the test
  // and gives -1.
  std::int64_t insert(store::Store& store) const {
    auto use = store.use();
    return insert(use.db());
  }
  std::int64_t insert(store::Db& db) const {
    const std::vector<Column> columns = all_columns();
    std::string names, marks;
    std::vector<store::SqlValue> values;
    values.reserve(columns.size());
    for (const auto& [name, value] : columns) {
      names += (names.empty() ? "" : ", ") + name;
      marks += (marks.empty() ? "?" : ", ?") + std::to_string(values.size() + 1);
      values.push_back(sql_value(value));
    }
    auto session =
        store::execute(db, "INSERT OR IGNORE INTO sessions (id, project, directory) VALUES (?1, ?2, '/work')",
                       {session_, project_ ? store::SqlValue(*project_) : store::SqlValue("")});
    EXPECT_TRUE(session) << session.error().debug();
    const std::string sql = "INSERT INTO observations (" + names + ") VALUES (" + marks + ") RETURNING id";
    auto id = store::query_row(db, sql, values, [](const store::Row& r) { return r.integer(0); });
    EXPECT_TRUE(id && *id) << sql << ": " << (id ? "no row" : id.error().debug());
    return id && *id ? **id : -1;
  }

 private:
  using Value = std::variant<std::monostate, std::int64_t, std::string>;
  using Column = std::pair<std::string, Value>;

  static Value text(std::optional<std::string> v) { return v ? Value(std::move(*v)) : Value(); }
  static store::SqlValue sql_value(const Value& v) {
    if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
    if (const auto* s = std::get_if<std::string>(&v)) return std::string_view(*s);
    return nullptr;
  }

  NewMemory& set(std::string_view column, Value v) {
    for (auto& [name, value] : columns_) {
      if (name == column) {
        value = std::move(v);
        return *this;
      }
    }
    columns_.emplace_back(std::string(column), std::move(v));
    return *this;
  }

  // The columns set, then those without a schema default that were not, then updated_at.
  std::vector<Column> all_columns() const {
    std::vector<Column> out = columns_;
    auto missing = [&](std::string_view column) {
      for (const auto& c : out)
        if (c.first == column) return false;
      return true;
    };
    for (const auto& [column, value] : {std::pair<const char*, const char*>{"session_id", "s-1"},
                                        {"type", "decision"},
                                        {"title", "a memory"},
                                        {"content", "body"}}) {
      if (missing(column)) out.emplace_back(column, std::string(value));
    }
    if (created_at_ && !updated_at_set_) out.emplace_back("updated_at", *created_at_);
    return out;
  }

  std::vector<Column> columns_;
  std::string session_ = "s-1";
  std::optional<std::string> project_;
  std::optional<std::string> created_at_;
  bool updated_at_set_ = false;
};

}  // namespace velto::testing
