/*
 * Gives each test a temporary store with session s1 already open under project app. A test builds
 * a draft with draft(), writes it through save(), and checks the rows with SQL run on db, which
 * owns the same store. Failures in save() and open_session() are recorded in gtest, while
 * second_connection() throws.
 */
#pragma once
// A fresh store with a session to write into, and short ways to save, enrol and read the journal.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "memory/save.hpp"
#include "memory/sessions.hpp"
#include "search/store_open.hpp"
#include "store/store.hpp"
#include "support/temp_store.hpp"

namespace velto::testing {

class MemoryTest : public ::testing::Test {
 protected:
  // db is a member, so it is fully built before this body runs and store() can be used here.
  MemoryTest() { open_session("s1", "app"); }

  store::Store& store() { return db.store(); }

  void open_session(std::string_view id, std::string_view project) {
    auto s = memory::ensure_session(store(), id, rules::ProjectName::normalize(project), "", false);
    // A failed ASSERT leaves this helper alone, so the constructor or test that called it carries
    // on.
    ASSERT_TRUE(s) << s.error().debug();
  }

  static memory::ObservationDraft draft(std::string title, std::string content, std::string type = "bugfix",
                                        std::optional<std::string> topic_key = std::nullopt) {
    memory::ObservationDraft d;
    d.session_id = "s1";
    d.type = std::move(type);
    d.title = std::move(title);
    d.content = std::move(content);
    d.scope = "project";
    d.project = rules::ProjectName::normalize("app");
    d.topic_key = std::move(topic_key);
    return d;
  }

  memory::SaveOutcome save(const memory::ObservationDraft& d, std::optional<std::string_view> directory = {}) {
    auto out = memory::save_observation(store(), d, directory);
    EXPECT_TRUE(out) << out.error().debug();
    // After a failure the caller gets a default outcome, so the test reports the error instead of
    // reading a missing value.
    return out.value_or(memory::SaveOutcome{});
  }

  void enroll(std::string_view project) {
    db.exec("INSERT OR IGNORE INTO sync_enrolled_projects (project) VALUES (?1)", {project});
  }

  std::int64_t journal_rows(std::string_view entity, std::string_view op) {
    return db.integer("SELECT COUNT(*) FROM sync_mutations WHERE entity = ?1 AND op = ?2", {entity, op});
  }

  // Takes a complete counting query, not a table name.
  std::int64_t rows_of(std::string_view table_count_sql) { return db.integer(table_count_sql); }

  // A store of its own on the same file.
  store::Store second_connection(std::chrono::nanoseconds busy_timeout = std::chrono::seconds(5),
                                 std::chrono::nanoseconds duplicate_window = std::chrono::seconds(900)) {
    store::StoreOptions o;
    o.database_path = db.dir() / "velto.db";
    o.busy_timeout = busy_timeout;
    o.duplicate_window = duplicate_window;
    auto s = search::open_store(std::move(o));
    if (!s) throw std::runtime_error("second open failed: " + s.error().debug());
    return std::move(*s);
  }

  TempStore db;
};

}  // namespace velto::testing
