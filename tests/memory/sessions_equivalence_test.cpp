// The recent-sessions list that recall opens with, against the plain grouped join it replaces, over a
// seeded store: several projects, deleted memories, blank and missing summaries, sessions without
// memories, ties of last activity, and creation times in several written forms (with a zone, with
// a T, unreadable), whose order only datetime() knows.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "memory/listings.hpp"
#include "memory/memory_fixture.hpp"
#include "memory/prompts.hpp"
#include "memory/save.hpp"
#include "memory/sessions.hpp"
#include "project/similar.hpp"
#include "rules/normalize.hpp"
#include "rules/project_name.hpp"
#include "search/store_open.hpp"
#include "store/lookups.hpp"
#include "store/rows.hpp"
#include "support/search_store.hpp"
#include "support/speed_switches.hpp"
#include "support/temp_store.hpp"

namespace velto::memory {
namespace sessions_equivalence_test {

using testing::SearchMemory;
using testing::SearchStore;

const char* const kProjects[] = {"velto", "alpha", "beta"};
const char* const kTimes[] = {"2026-01-01 10:00:00",     "2026-01-01T23:00:00-05:00", "2026-01-02 03:00:00",
                              "2026-01-02T01:30:00Z",    "2026-01-01 10:00:00",       "not a time",
                              "2026-01-03 00:00:00.250", "2026-01-02 03:00:00"};
const char* const kSummaries[] = {"", "   ", "did the thing", "fixed the cache"};

std::string plain_sql(bool with_project) {
  std::string sql =
      "SELECT s.id, s.project, s.started_at, s.ended_at, s.summary, COUNT(o.id), "
      "MAX(datetime(COALESCE(o.created_at, s.started_at))) FROM sessions s "
      "LEFT JOIN observations o ON o.session_id = s.id AND o.deleted_at IS NULL WHERE 1 = 1";
  if (with_project) sql += " AND s.project = ?1";
  sql +=
      " GROUP BY s.id HAVING COUNT(o.id) > 0 OR trim(ifnull(s.summary, '')) <> '' "
      "ORDER BY MAX(datetime(COALESCE(o.created_at, s.started_at))) DESC, s.id DESC LIMIT ?";
  sql += with_project ? "2" : "1";
  return sql;
}

TEST(RecentSessionsEquivalence, KeptSessionsAreTheGroupedJoinsAnswers) {
  SearchStore s;
  std::mt19937 rng(29);
  for (int n = 0; n < 40; ++n) {
    const std::string id = "s-" + std::to_string(n);
    const char* project = kProjects[rng() % std::size(kProjects)];
    const char* summary = kSummaries[rng() % std::size(kSummaries)];
    s.add_session(id, project, rng() % 4 == 0 ? std::optional<std::string_view>() : std::string_view(summary),
                  kTimes[rng() % std::size(kTimes)]);
    const int memories = static_cast<int>(rng() % 6);
    for (int m = 0; m < memories; ++m) {
      SearchMemory memory;
      memory.title = "memory " + std::to_string(m);
      memory.session = id;
      memory.project = project;
      memory.created_at = kTimes[rng() % std::size(kTimes)];
      const std::int64_t row = s.add(memory);
      if (rng() % 4 == 0) s.soft_delete(row);
    }
  }
  for (const std::optional<std::string>& project :
       {std::optional<std::string>(), std::optional<std::string>("velto"), std::optional<std::string>("alpha"),
        std::optional<std::string>("gamma")}) {
    for (const std::int64_t limit : {1, 3, 5, 12, 100}) {
      std::vector<store::SqlValue> values;
      if (project) values.emplace_back(std::string_view(*project));
      values.emplace_back(limit);
      std::vector<store::SessionListingRow> plain;
      {
        auto use = s.store().use();
        auto stmt = store::prepare_bound(use.db(), plain_sql(project.has_value()), values);
        ASSERT_TRUE(stmt) << stmt.error().debug();
        auto rows = store::session_listing_rows(std::move(*stmt));
        ASSERT_TRUE(rows) << rows.error().debug();
        plain = std::move(*rows);
      }
      const auto* want = &plain;
      auto got =
          recent_sessions(s.store(), project ? std::optional(rules::ProjectName::normalize(*project)) : std::nullopt,
                          static_cast<std::uint64_t>(limit));
      ASSERT_TRUE(got) << got.error().debug();
      ASSERT_EQ(got->size(), want->size()) << project.value_or("(all)") << " limit " << limit;
      for (std::size_t i = 0; i < got->size(); ++i) {
        const auto& g = (*got)[i];
        const auto& w = (*want)[i];
        EXPECT_EQ(
            std::tie(g.id, g.project, g.started_at, g.ended_at, g.summary, g.observation_count, g.last_activity),
            std::tie(w.session_id, w.project, w.started_at, w.ended_at, w.summary, w.live_memories, w.last_activity))
            << project.value_or("(all)") << " limit " << limit << " row " << i;
      }
    }
  }
}

}  // namespace sessions_equivalence_test
}  // namespace velto::memory

namespace velto::memory {
namespace sessions_equivalence_test {

// Written times whose text order is not their time order: zones, a T, hour 24, day 31 of a short
// month, fractions, julian day numbers (plain, padded, with an exponent), unreadable texts (NULL),
// and repeats for ties.
const char* const kOddTimes[] = {"2026-01-01 10:00:00",
                                 "2026-01-01T23:00:00-05:00",
                                 "2026-01-02 03:00:00",
                                 "2026-01-02T01:30:00Z",
                                 "2026-01-01 24:00:00",
                                 "2026-02-31 08:00:00",
                                 "2026-03-03 08:00:00",
                                 "2026-01-02 03:00:00.750",
                                 "2461042.5",
                                 " 2461042.75",
                                 "2.461043e6",
                                 "not a time",
                                 "",
                                 "2026-01-02 03:00:00",
                                 "12:30",
                                 "2026-01-01 10:00:00"};

// The listing as the grouped query gives it: the fast form must give exactly these rows.
std::string listing_sql(bool with_project) {
  std::string sql =
      "SELECT id, project, started_at, ended_at, summary, (SELECT COUNT(*) FROM observations o WHERE "
      "o.session_id = kept.id AND o.deleted_at IS NULL), last_activity FROM (SELECT s.id, s.project, s.started_at, "
      "s.ended_at, s.summary, CASE WHEN EXISTS (SELECT 1 FROM observations o WHERE o.session_id = s.id AND "
      "o.deleted_at IS NULL) THEN (SELECT MAX(datetime(o.created_at)) FROM observations o WHERE o.session_id = s.id "
      "AND o.deleted_at IS NULL) ELSE datetime(s.started_at) END AS last_activity FROM sessions s WHERE 1 = 1";
  if (with_project) sql += " AND s.project = ?1";
  sql +=
      " AND (EXISTS (SELECT 1 FROM observations o WHERE o.session_id = s.id AND o.deleted_at IS NULL) OR "
      "trim(ifnull(s.summary, '')) <> '') ORDER BY last_activity DESC, s.id DESC LIMIT ?";
  sql += with_project ? "2" : "1";
  sql += ") kept ORDER BY last_activity DESC, id DESC";
  return sql;
}

// The grouped query's rows for the project (every project when none) under the limit.
std::vector<store::SessionListingRow> grouped_rows(testing::SearchStore& s, const std::optional<std::string>& project,
                                                   std::int64_t limit) {
  std::vector<store::SqlValue> values;
  if (project) values.emplace_back(std::string_view(*project));
  values.emplace_back(limit);
  auto use = s.store().use();
  auto stmt = store::prepare_bound(use.db(), listing_sql(project.has_value()), values);
  EXPECT_TRUE(stmt) << stmt.error().debug();
  if (!stmt) return {};
  auto rows = store::session_listing_rows(std::move(*stmt));
  EXPECT_TRUE(rows) << rows.error().debug();
  return rows.value_or(std::vector<store::SessionListingRow>{});
}

void expect_same(const std::vector<SessionSummary>& got, const std::vector<store::SessionListingRow>& want,
                 const std::string& where) {
  ASSERT_EQ(got.size(), want.size()) << where;
  for (std::size_t i = 0; i < got.size(); ++i) {
    const auto& g = got[i];
    const auto& w = want[i];
    EXPECT_EQ(std::tie(g.id, g.project, g.started_at, g.ended_at, g.summary, g.observation_count, g.last_activity),
              std::tie(w.session_id, w.project, w.started_at, w.ended_at, w.summary, w.live_memories, w.last_activity))
        << where << " row " << i;
  }
}

TEST(RecentSessionsEquivalence, TheWalkGivesTheGroupedQueryRowsOverOddTimes) {
  for (const unsigned seed : {1u, 2u, 3u, 4u, 5u}) {
    SearchStore s;
    std::mt19937 rng(seed);
    const int session_count = 10 + static_cast<int>(rng() % 30);
    for (int n = 0; n < session_count; ++n) {
      const char* summary = kSummaries[rng() % std::size(kSummaries)];
      // One session in seven is of a project too small to read the table for.
      const char* project = kProjects[rng() % std::size(kProjects)];
      s.add_session("s-" + std::to_string(n), n % 7 == 6 ? "delta" : project,
                    rng() % 4 == 0 ? std::optional<std::string_view>() : std::string_view(summary),
                    kOddTimes[rng() % std::size(kOddTimes)]);
    }
    // Quiet sessions, with no memory: a summary (blank or not) or none, ranked by their start.
    const int quiet_count = 4 + static_cast<int>(rng() % 8);
    for (int n = 0; n < quiet_count; ++n) {
      const char* summary = kSummaries[rng() % std::size(kSummaries)];
      const char* project = kProjects[rng() % std::size(kProjects)];
      s.add_session("q-" + std::to_string(n), n % 5 == 4 ? "delta" : project,
                    rng() % 4 == 0 ? std::optional<std::string_view>() : std::string_view(summary),
                    kOddTimes[rng() % std::size(kOddTimes)]);
    }
    // Memories come in runs of one session, as agents save them, with runs of several sessions
    // interleaved; a memory's project need not be its session's.
    std::vector<std::int64_t> rows;
    for (int m = 0; m < 300; ++m) {
      SearchMemory memory;
      memory.title = "memory " + std::to_string(m);
      memory.session = "s-" + std::to_string(rng() % 3 == 0 ? rng() % session_count : (m / 12) % session_count);
      memory.project = kProjects[rng() % std::size(kProjects)];
      memory.created_at = kOddTimes[rng() % std::size(kOddTimes)];
      memory.pinned = rng() % 9 == 0;
      rows.push_back(s.add(memory));
      if (rng() % 5 == 0) s.soft_delete(rows.back());
      if (rows.size() > 2 && rng() % 7 == 0) s.relate(rows.back(), rows[rng() % (rows.size() - 1)]);
    }
    for (const std::optional<std::string>& project :
         {std::optional<std::string>(), std::optional<std::string>("velto"), std::optional<std::string>("alpha"),
          std::optional<std::string>("delta"), std::optional<std::string>("gamma")}) {
      for (const std::int64_t limit : {1, 2, 5, 9, 100}) {
        const std::string where =
            "seed " + std::to_string(seed) + " " + project.value_or("(all)") + " limit " + std::to_string(limit);
        std::vector<store::SessionListingRow> want = grouped_rows(s, project, limit);
        const auto name = project ? std::optional(rules::ProjectName::normalize(*project)) : std::nullopt;
        auto got = recent_sessions(s.store(), name, static_cast<std::uint64_t>(limit));
        ASSERT_TRUE(got) << got.error().debug();
        expect_same(*got, want, where);
        // Without the counts: the same sessions, each count left 0.
        auto uncounted = recent_sessions(s.store(), name, static_cast<std::uint64_t>(limit), MemoryCounts::Skipped);
        ASSERT_TRUE(uncounted) << uncounted.error().debug();
        auto want_uncounted = want;
        for (auto& w : want_uncounted) w.live_memories = 0;
        expect_same(*uncounted, want_uncounted, where + " uncounted");
        // The walk alone, with budgets too small to finish and with its own: it either gives up or agrees.
        for (const std::uint64_t budget : {1u, 40u, 400u, 0u}) {
          auto walked = detail::recent_sessions_by_walk(s.store(), name, static_cast<std::uint64_t>(limit), budget);
          ASSERT_TRUE(walked) << walked.error().debug();
          if (budget == 0) {
            EXPECT_TRUE(walked->has_value()) << where;
          }
          if (*walked) expect_same(**walked, want, where + " budget " + std::to_string(budget));
        }
      }
    }
  }
}

}  // namespace sessions_equivalence_test
}  // namespace velto::memory

namespace velto::memory {
namespace sessions_equivalence_test {

// The live-session join as the list of ids and a read of the first one past the manual-save
// sessions, against the one query that reads them together; and the sessions the writers hand
// back against the rows stored. Activity times sit well clear of the window's edge and repeat,
// so ties fall to the later row.
constexpr std::string_view kActiveIdsSql =
    "SELECT id FROM (SELECT s.id AS id, s.rowid AS position, max("
    "ifnull(datetime(s.started_at), ''), "
    "ifnull((SELECT max(datetime(o.created_at)) FROM observations o WHERE o.session_id = s.id), ''), "
    "ifnull((SELECT max(datetime(p.created_at)) FROM prompts p WHERE p.session_id = s.id), '')) AS activity "
    "FROM sessions s WHERE s.project = ?1 AND s.ended_at IS NULL) "
    "WHERE activity >= datetime('now', '-30 minutes') ORDER BY activity DESC, position DESC";

class ActiveSessionEquivalence : public testing::MemoryTest {
 protected:
  std::optional<store::Session> joined_apart(const std::string& project) {
    auto use = store().use();
    auto stmt = store::prepare_bound(use.db(), kActiveIdsSql, {project});
    EXPECT_TRUE(stmt) << stmt.error().debug();
    if (!stmt) return std::nullopt;
    auto ids = store::text_rows(std::move(*stmt));
    EXPECT_TRUE(ids) << ids.error().debug();
    for (const std::string& id : ids.value_or(std::vector<std::string>{})) {
      if (is_manual_save_session(id)) continue;
      auto session = store::get_session(use.db(), id);
      EXPECT_TRUE(session) << session.error().debug();
      return session.value_or(store::Session{});
    }
    return std::nullopt;
  }

  store::Session stored(std::string_view id) {
    auto use = store().use();
    auto session = store::get_session(use.db(), id);
    EXPECT_TRUE(session) << session.error().debug();
    return session.value_or(store::Session{});
  }
};

TEST_F(ActiveSessionEquivalence, OneQueryJoinsTheSessionTheIdsAndTheirReadDid) {
  const char* const kModifiers[] = {"-2 minutes", "-12 minutes", "-50 minutes", "-3 hours"};
  std::vector<std::string> times;
  for (const char* m : kModifiers) times.push_back(db.texts("SELECT datetime('now', ?1)", {m})[0]);
  times.push_back(db.texts("SELECT strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-7 minutes')")[0]);
  const char* const kIds[] = {"manual-save", "manual-save-app", "manual-save-lib", "manual-saver"};
  const char* const kProjects[] = {"app", "lib"};
  for (const unsigned seed : {1u, 2u, 3u, 4u}) {
    db.exec("DELETE FROM prompts");
    db.exec("DELETE FROM observations");
    db.exec("DELETE FROM sessions");
    std::mt19937 rng(seed);
    std::vector<std::string> ids;
    for (int n = 0; n < 24; ++n) {
      const std::string id = n < 4 ? kIds[n] : "x-" + std::to_string(seed) + "-" + std::to_string(n);
      // One session in six is of a project too small to read the table for; those hold no
      // memory or prompt, so only their start can keep them active.
      const char* project = kProjects[rng() % 2];
      auto made = ensure_session(store(), id, rules::ProjectName::normalize(n % 6 == 5 ? "rare" : project),
                                 rng() % 2 ? "/work/app" : "rel", rng() % 2 == 0);
      ASSERT_TRUE(made) << made.error().debug();
      EXPECT_EQ(*made, stored(id));
      db.exec("UPDATE sessions SET started_at = ?1 WHERE id = ?2", {times[rng() % times.size()], id});
      if (rng() % 5 == 0) {
        const bool summary = rng() % 2;
        if (is_manual_save_session(id)) {
          // The store refuses to end one now, but a store written before, or a pulled copy, can
          // hold one ended.
          db.exec("UPDATE sessions SET ended_at = datetime('now'), summary = COALESCE(?1, summary) WHERE id = ?2",
                  {summary ? store::SqlValue(std::string("done")) : store::SqlValue(nullptr), id});
        } else {
          auto ended = end_session(store(), id, summary ? std::optional<std::string_view>("done") : std::nullopt);
          ASSERT_TRUE(ended) << ended.error().debug();
          EXPECT_EQ(*ended, stored(id));
        }
      }
      if (n % 6 != 5) ids.push_back(id);
    }
    for (int m = 0; m < 40; ++m) {
      const std::string& session = ids[rng() % ids.size()];
      const std::string& at = times[rng() % times.size()];
      if (rng() % 3 == 0) {
        db.exec("INSERT INTO prompts (session_id, content, created_at) VALUES (?1, 'p', ?2)", {session, at});
      } else {
        db.exec(
            "INSERT INTO observations (session_id, type, title, content, created_at, deleted_at) VALUES "
            "(?1, 'bugfix', 't', 'b', ?2, CASE WHEN ?3 THEN datetime('now') END)",
            {session, at, static_cast<std::int64_t>(rng() % 4 == 0)});
      }
    }
    for (const std::string project : {"app", "lib", "rare", "gone"}) {
      auto got = find_active_session(store(), rules::ProjectName::normalize(project));
      ASSERT_TRUE(got) << got.error().debug();
      EXPECT_EQ(*got, joined_apart(project)) << "seed " << seed << " " << project;
    }
  }
}

// Sessions kept alive only by a prompt or a memory whose time is written in a form datetime()
// still reads as recent (a zone, a Julian day number written any way, the word now, a blob) are
// found as the join over every open session finds them, and those whose time only looks recent
// are not.
TEST_F(ActiveSessionEquivalence, TimesInEveryFormDatetimeReadsKeepASessionActiveOrNot) {
  const char* const kTimes[] = {
      "strftime('%Y-%m-%dT%H:%M:%S-10:00', 'now', '-10 hours', '-8 minutes')",
      "strftime('%Y-%m-%dT%H:%M:%S+14:00', 'now', '+14 hours', '-8 minutes')",
      "printf('%.8f', julianday('now', '-9 minutes'))",
      "' ' || printf('%.8f', julianday('now', '-10 minutes'))",
      "'+' || printf('%.8f', julianday('now', '-11 minutes'))",
      "'00' || printf('%.8f', julianday('now', '-12 minutes'))",
      "printf('%.10e', julianday('now', '-13 minutes'))",
      "'.' || substr(printf('%.14f', julianday('now', '-14 minutes') / 10000000.0), 3) || 'e7'",
      "'now'",
      "CAST(datetime('now', '-15 minutes') AS BLOB)",
      "datetime('now', '+2 days')",
      "printf('%.8f', julianday('now', '-3 hours'))",
      "strftime('%Y-%m-%dT%H:%M:%S+02:00', 'now', '+2 hours', '-50 minutes')",
      "'10:00:00'",
  };
  for (std::size_t t = 0; t < std::size(kTimes); ++t) {
    for (const bool prompt : {true, false}) {
      // A memory cannot be made at "now": its time is indexed, and the index refuses it.
      if (!prompt && std::string_view(kTimes[t]) == "'now'") continue;
      db.exec("DELETE FROM prompts");
      db.exec("DELETE FROM observations");
      db.exec("DELETE FROM sessions");
      for (const char* id : {"old-1", "old-2", "old-3"}) {
        ASSERT_TRUE(ensure_session(store(), id, rules::ProjectName::normalize("app"), "/work/app", false));
        db.exec("UPDATE sessions SET started_at = datetime('now', '-5 days') WHERE id = ?1", {id});
      }
      const std::string time = kTimes[t];
      if (prompt) {
        db.exec("INSERT INTO prompts (session_id, content, created_at) VALUES ('old-2', 'p', " + time + ")");
      } else {
        db.exec(
            "INSERT INTO observations (session_id, type, title, content, created_at) VALUES ('old-2', 'bugfix', "
            "'t', 'b', " +
            time + ")");
      }
      auto got = find_active_session(store(), rules::ProjectName::normalize("app"));
      ASSERT_TRUE(got) << got.error().debug();
      EXPECT_EQ(*got, joined_apart("app")) << time << (prompt ? " prompt" : " memory");
    }
  }
}

// The other projects recorded in a directory, against the listing sorted newest first and read
// to the end that they replace: each name placed by its newest session in the directory, ties of
// start broken by the greater id, an empty start among them.
TEST(DirectoryProjectsEquivalence, NamesComeInTheOrderOfTheirNewestSessionThere) {
  const char* const kNames[] = {"Alpha", "alpha", "ALPHA--", "beta", "gamma_x", "gamma__x", "delta"};
  const char* const kDirectories[] = {"/work/repo", "/work/repo/", "/work/other", "/work/repo//"};
  const char* const kStarts[] = {"2026-01-01 10:00:00", "2026-01-02 10:00:00", "2026-01-01 10:00:00", ""};
  for (const unsigned seed : {1u, 2u, 3u, 4u, 5u}) {
    testing::TempStore s;
    std::mt19937 rng(seed);
    for (int n = 0; n < 60; ++n) {
      const char* start = kStarts[rng() % std::size(kStarts)];
      s.exec("INSERT INTO sessions (id, project, directory, started_at) VALUES (?1, ?2, ?3, ?4)",
             {"s-" + std::to_string(rng() % 1000) + "-" + std::to_string(n), kNames[rng() % std::size(kNames)],
              kDirectories[rng() % std::size(kDirectories)], start});
    }
    // "Alpha" stands for a name taken from the store as it is, not in its canonical form: only the
    // sessions whose name normalises to it exactly are left out, and "alpha" is not one.
    for (const char* leave_out : {"", "alpha", "beta", "Alpha"}) {
      std::vector<std::string> want;
      for (const std::string& row :
           s.texts("SELECT project || char(10) || directory FROM sessions WHERE directory IS NOT NULL AND "
                   "trim(directory) <> '' AND project IS NOT NULL AND trim(project) <> '' ORDER BY "
                   "COALESCE(started_at, '') DESC, id DESC")) {
        const std::size_t cut = row.find('\n');
        const std::string name = rules::normalize_project_name(row.substr(0, cut));
        if (name.empty() || name == leave_out || !project::same_directory(row.substr(cut + 1), "/work/repo")) continue;
        if (std::find(want.begin(), want.end(), name) == want.end()) want.push_back(name);
      }
      const auto left_out = std::string_view(leave_out) == "Alpha" ? rules::ProjectName::from_store(leave_out)
                                                                   : rules::ProjectName::normalize(leave_out);
      auto got = recent_projects_in_directory(s.store(), "/work/repo", left_out);
      ASSERT_TRUE(got) << got.error().debug();
      EXPECT_EQ(*got, want) << "seed " << seed << " leaving out " << leave_out;
    }
  }
}

// Counts the statements run on a store's connection while it lives; the statements of a
// trigger do not count.
class StatementCount {
 public:
  explicit StatementCount(store::Store& store) : store_(store) {
    auto use = store_.use();
    sqlite3_trace_v2(use.db().get(), SQLITE_TRACE_STMT, &StatementCount::on_statement, this);
  }
  ~StatementCount() {
    auto use = store_.use();
    sqlite3_trace_v2(use.db().get(), 0, nullptr, nullptr);
  }
  int count() const { return count_; }

 private:
  static int on_statement(unsigned, void* self, void*, void* sql) {
    if (!std::string_view(static_cast<const char*>(sql)).starts_with("--"))
      ++static_cast<StatementCount*>(self)->count_;
    return 0;
  }
  store::Store& store_;
  int count_ = 0;
};

// The two steps write_session_for stands for: the active session, else the manual-save one made.
std::string walked_apart(store::Store& store, const rules::ProjectName& project, std::string_view directory) {
  auto active = find_active_session(store, project);
  EXPECT_TRUE(active) << active.error().debug();
  if (active && *active) return (*active)->id;
  const std::string manual = project.empty() ? "manual-save" : "manual-save-" + project.str();
  auto made = ensure_session(store, manual, project, directory, false);
  EXPECT_TRUE(made) << made.error().debug();
  return manual;
}

// Two stores seeded alike, one walked in two steps and one in one read, end with the same
// session, the same session rows and the same journal; the read alone suffices when the
// session is there already.
TEST(WriteSessionEquivalence, OneReadFindsOrMakesTheSessionTheTwoStepsDid) {
  const char* const kAges[] = {"-2 minutes", "-50 minutes", "-3 hours"};
  const char* const kIds[] = {"manual-save", "manual-save-app", "manual-save-lib", "manual-saver"};
  const char* const kProjects[] = {"app", "lib", "", "gone"};
  constexpr std::string_view kSessionRows =
      "SELECT id || ' ' || project || ' ' || directory || ' ' || (ended_at IS NULL) || ' ' || ifnull(declared, 0) "
      "FROM sessions ORDER BY id";
  constexpr std::string_view kJournal =
      "SELECT entity || ' ' || entity_key || ' ' || op || ' ' || project FROM sync_mutations ORDER BY seq";
  for (unsigned seed = 1; seed <= 10; ++seed) {
    testing::TempStore apart, folded;
    std::mt19937 rng(seed);
    for (testing::TempStore* s : {&apart, &folded})
      s->exec("INSERT INTO sync_enrolled_projects (project) VALUES ('app'), ('')");
    for (int n = 0; n < 10; ++n) {
      if (n < 4 && rng() % 2) continue;
      const std::string id = n < 4 ? kIds[n] : "x-" + std::to_string(n);
      const char* project = kProjects[rng() % 3];
      const char* age = kAges[rng() % std::size(kAges)];
      const std::int64_t ended = rng() % 4 == 0;
      for (testing::TempStore* s : {&apart, &folded})
        s->exec(
            "INSERT INTO sessions (id, project, directory, started_at, ended_at) VALUES "
            "(?1, ?2, '/work/app', datetime('now', ?3), CASE WHEN ?4 THEN datetime('now') END)",
            {id, project, age, ended});
    }
    for (const char* text : kProjects) {
      const auto project = rules::ProjectName::normalize(text);
      const std::string manual = project.empty() ? "manual-save" : "manual-save-" + project.str();
      const bool there = folded.integer("SELECT COUNT(*) FROM sessions WHERE id = ?1", {manual}) > 0;
      std::string walked, read;
      int walked_statements = 0, read_statements = 0;
      {
        StatementCount count(apart.store());
        walked = walked_apart(apart.store(), project, "/work/app");
        walked_statements = count.count();
      }
      {
        StatementCount count(folded.store());
        auto got = write_session_for(folded.store(), project, "/work/app");
        ASSERT_TRUE(got) << got.error().debug();
        read = *got;
        read_statements = count.count();
      }
      const std::string where = "seed " + std::to_string(seed) + " project '" + text + "'";
      EXPECT_EQ(read, walked) << where;
      EXPECT_LE(read_statements, walked_statements) << where;
      if (there || !is_manual_save_session(read)) {
        EXPECT_EQ(read_statements, 1) << where;
      }
      EXPECT_EQ(folded.texts(kSessionRows), apart.texts(kSessionRows)) << where;
      EXPECT_EQ(folded.texts(kJournal), apart.texts(kJournal)) << where;
    }
  }
}

// The prompt a write links, in one read, against the session's and then the project's lookup it
// stands for, over prompts with and without sync ids, of several sessions, projects and ages.
TEST(PromptLinkEquivalence, OneReadGivesTheTwoLookupsAnswer) {
  testing::TempStore db;
  const char* const kSyncIds[] = {nullptr, "", "  ", "p"};
  const char* const kAges[] = {"-1 minutes", "-20 minutes", "-2 hours"};
  const char* const kProjects[] = {"app", "lib", ""};
  const char* const kSessions[] = {"s-app", "s-lib", "s-none", "s-empty"};
  for (const char* id : kSessions)
    db.exec("INSERT INTO sessions (id, project, directory) VALUES (?1, 'app', '')", {std::string_view(id)});
  std::mt19937 rng(17);
  for (int round = 0; round < 6; ++round) {
    db.exec("DELETE FROM prompts");
    const int prompts = static_cast<int>(rng() % 8);
    for (int n = 0; n < prompts; ++n) {
      const char* sync = kSyncIds[rng() % std::size(kSyncIds)];
      const std::string id = sync && std::string_view(sync) == "p" ? "p-" + std::to_string(n) : "";
      const store::SqlValue sync_id =
          sync == nullptr ? store::SqlValue(nullptr) : store::SqlValue(id.empty() ? std::string_view(sync) : id);
      db.exec(
          "INSERT INTO prompts (sync_id, session_id, content, project, created_at) "
          "VALUES (?1, ?2, 'asked', ?3, datetime('now', ?4))",
          {sync_id, kSessions[rng() % 3], kProjects[rng() % std::size(kProjects)], kAges[rng() % std::size(kAges)]});
    }
    for (const char* session : kSessions) {
      for (const char* text : kProjects) {
        for (const bool named : {false, true}) {
          for (const std::int64_t window : {0, 30, 600}) {
            const auto project = rules::ProjectName::normalize(text);
            std::optional<std::string> apart;
            auto own = latest_session_prompt_sync_id(db.store(), session);
            ASSERT_TRUE(own) << own.error().debug();
            apart = *own;
            if (!apart && !named) {
              auto latest = latest_project_prompt_sync_id(db.store(), project, window);
              ASSERT_TRUE(latest) << latest.error().debug();
              apart = *latest;
            }
            StatementCount count(db.store());
            EXPECT_EQ(latest_prompt_sync_id(db.store(), session, project, named, window), apart)
                << "round " << round << " " << session << " '" << text << "' " << named << " " << window;
            EXPECT_EQ(count.count(), 1);
          }
        }
      }
    }
  }
}

}  // namespace sessions_equivalence_test
}  // namespace velto::memory

namespace velto::memory::sessions_equivalence_test {

// The newest live, unsuperseded summary of each listed session, against the query that read every
// memory of the sessions and the one that met the store's summaries with the sessions' index
// entries: over a seeded store where one session holds more memories than the store holds
// summaries and another fewer, summaries are deleted or superseded, one memory's session is a blob
// and another's type differs in case only, and times are written in forms whose order only
// datetime() knows. The store's index of summaries and each way of meeting the two lists give the
// same rows as the choice does, with the index and on a store without it.
constexpr std::string_view kSummariesBySessionSql =
    "SELECT id FROM (SELECT o.id, o.created_at, ROW_NUMBER() OVER (PARTITION BY o.session_id ORDER BY "
    "datetime(o.created_at) DESC, o.id DESC) AS place FROM observations o WHERE o.deleted_at IS NULL AND "
    "+o.type = 'session_summary' AND o.session_id IN (SELECT value FROM json_each(?1)) AND "
    "NOT EXISTS (SELECT 1 FROM memory_relations r WHERE r.judgment_status = 'judged' AND r.relation = 'supersedes' "
    "AND r.target_id = o.sync_id AND EXISTS (SELECT 1 FROM observations src WHERE src.sync_id = r.source_id AND "
    "src.deleted_at IS NULL))) WHERE place = 1 ORDER BY datetime(created_at) DESC, id DESC";
constexpr std::string_view kSummariesByIntersectionSql =
    "SELECT id FROM (SELECT o.*, ROW_NUMBER() OVER (PARTITION BY o.session_id ORDER BY datetime(o.created_at) DESC, "
    "o.id DESC) AS place FROM observations o WHERE o.id IN (SELECT id FROM observations INDEXED BY idx_obs_type WHERE "
    "type = 'session_summary' INTERSECT SELECT id FROM observations INDEXED BY idx_obs_session WHERE session_id IN "
    "(SELECT value FROM json_each(?1))) AND o.deleted_at IS NULL AND NOT EXISTS (SELECT 1 FROM memory_relations r "
    "WHERE r.judgment_status = 'judged' AND r.relation = 'supersedes' AND r.target_id = o.sync_id AND EXISTS (SELECT 1 "
    "FROM observations src WHERE src.sync_id = r.source_id AND src.deleted_at IS NULL))) WHERE place = 1 ORDER BY "
    "datetime(created_at) DESC, id DESC";

std::vector<std::int64_t> ids_of(testing::SearchStore& s, std::string_view sql, const std::string& list) {
  auto use = s.store().use();
  auto stmt = store::prepare_bound(use.db(), sql, {list});
  EXPECT_TRUE(stmt) << stmt.error().debug();
  if (!stmt) return {};
  auto rows = store::read_rows(std::move(*stmt), [](const store::Row& r) { return r.integer(0); });
  EXPECT_TRUE(rows) << rows.error().debug();
  return rows.value_or(std::vector<std::int64_t>{});
}

TEST(SessionSummariesEquivalence, TheSessionsNewestSummariesAreThoseEveryMemoryOfThemGave) {
  testing::SearchStore s;
  std::mt19937 rng(55);
  const char* const kTimes[] = {"2026-01-01 10:00:00", "2026-01-01T23:00:00-05:00",
                                "2026-01-02 03:00:00", "2026-01-02T01:30:00Z",
                                "not a time",          "2026-01-03 00:00:00.250"};
  std::vector<std::int64_t> summaries;
  const auto add = [&](const std::string& session, int memories, int summary_every) {
    s.add_session(session, "app");
    for (int m = 0; m < memories; ++m) {
      testing::SearchMemory memory;
      memory.title = session + " " + std::to_string(m);
      memory.session = session;
      memory.project = "app";
      memory.type = m % summary_every == summary_every - 1 ? "session_summary" : "bugfix";
      memory.created_at = kTimes[rng() % std::size(kTimes)];
      const std::int64_t row = s.add(memory);
      if (memory.type == "session_summary") summaries.push_back(row);
      if (rng() % 5 == 0) s.soft_delete(row);
    }
  };
  // More memories than the store holds summaries, and fewer but more than a handful.
  add("manual-save-app", 400, 100);
  add("long", 90, 45);
  std::vector<std::string> ids = {"manual-save-app", "long", "missing", "blob"};
  for (int n = 0; n < 120; ++n) {
    const std::string id = "s-" + std::to_string(n);
    ids.push_back(id);
    add(id, 1 + static_cast<int>(rng() % 4), 1 + static_cast<int>(rng() % 2));
  }
  s.exec("INSERT INTO sessions (id, project, directory) VALUES (CAST('blob' AS BLOB), 'app', '/work')");
  s.exec("UPDATE observations SET session_id = CAST('blob' AS BLOB) WHERE id = ?1", {summaries[7]});
  s.exec("UPDATE observations SET type = 'Session_Summary' WHERE id = ?1", {summaries[9]});
  for (std::size_t i = 0; i + 1 < summaries.size(); i += 4) s.relate(summaries[i + 1], summaries[i]);
  // Some sessions lose their newest summary, so an older one stands in or none does.
  for (int n = 0; n < 120; n += 3) {
    s.exec(
        "UPDATE observations SET deleted_at = datetime('now') WHERE id = (SELECT id FROM observations WHERE "
        "session_id = ?1 AND type = 'session_summary' ORDER BY datetime(created_at) DESC, id DESC LIMIT 1)",
        {"s-" + std::to_string(n)});
  }
  ASSERT_GT(s.integer("SELECT count(*) FROM observations WHERE type = 'session_summary'"), 90);
  ASSERT_LT(s.integer("SELECT count(*) FROM observations WHERE type = 'session_summary'"), 400);
  const auto check = [&](std::string_view store_kind) {
    for (const std::size_t take : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{5}, ids.size()}) {
      for (int round = 0; round < 4; ++round) {
        std::shuffle(ids.begin(), ids.end(), rng);
        std::vector<std::string> listed(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(take));
        if (take > 1) listed.push_back(listed.front());
        const std::string list = nlohmann::json(listed).dump();
        const std::vector<std::int64_t> want = ids_of(s, kSummariesBySessionSql, list);
        EXPECT_EQ(ids_of(s, kSummariesByIntersectionSql, list), want) << list;
        // Unnamed, the choice of latest_session_summaries itself.
        for (const auto lookup :
             {std::optional<detail::SummaryLookup>(), std::optional(detail::SummaryLookup::ThroughIndex),
              std::optional(detail::SummaryLookup::Shorter), std::optional(detail::SummaryLookup::ThroughSessions),
              std::optional(detail::SummaryLookup::ThroughSummaries)}) {
          auto got = lookup ? detail::latest_session_summaries_read(s.store(), listed, *lookup)
                            : latest_session_summaries(s.store(), listed);
          ASSERT_TRUE(got) << got.error().debug();
          std::vector<std::int64_t> got_ids;
          for (const store::Observation& o : *got) got_ids.push_back(o.id);
          EXPECT_EQ(got_ids, want) << store_kind << " " << (lookup ? static_cast<int>(*lookup) : -1) << " " << list;
        }
      }
    }
  };
  check("with the summaries' index");
  // A store that could not take the index at its open reads the same without it; a build without
  // the index never added it.
  EXPECT_EQ(s.integer("SELECT count(*) FROM sqlite_master WHERE name = 'idx_obs_session_summaries'"),
            testing::switch_on("VELTO_SESSION_SUMMARY_INDEX") ? 1 : 0);
  s.exec("DROP INDEX IF EXISTS idx_obs_session_summaries");
  check("without it");
}

}  // namespace velto::memory::sessions_equivalence_test

namespace velto::memory {
namespace sessions_equivalence_test {

// A burst of memories in the manual-save sessions, made within the window in forms datetime()
// reads alike or not, beside ordinary sessions kept alive by a memory (deleted or not), a prompt
// or their start, or by none: the session each project finds is the one the join over every open
// session gives, through the index of a session's memories by time and on a store without it.
TEST_F(ActiveSessionEquivalence, ABurstInTheManualSaveSessionsLeavesTheAnswerToTheJoin) {
  const char* const kForms[] = {
      "datetime('now', ?1)",
      "strftime('%Y-%m-%dT%H:%M:%SZ', 'now', ?1)",
      "strftime('%Y-%m-%dT%H:%M:%S+02:00', 'now', '+2 hours', ?1)",
      "printf('%.8f', julianday('now', ?1))",
      "CAST(datetime('now', ?1) AS BLOB)",
  };
  const char* const kAges[] = {"-1 minutes", "-9 minutes", "-28 minutes", "-32 minutes", "-5 hours", "+3 minutes"};
  const char* const kIds[] = {
      "manual-save", "manual-save-app", "manual-save-lib", "manual-saver", "a-1", "a-2", "a-3", "l-1", "l-2", "a-old"};
  const auto check = [&](const std::string& where) {
    for (const std::string project : {"app", "lib", "", "gone"}) {
      auto got = find_active_session(store(), rules::ProjectName::normalize(project));
      ASSERT_TRUE(got) << got.error().debug();
      EXPECT_EQ(*got, joined_apart(project)) << where << " '" << project << "'";
    }
  };
  for (const unsigned seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
    db.exec("DELETE FROM prompts");
    db.exec("DELETE FROM observations");
    db.exec("DELETE FROM sessions");
    db.exec(
        "CREATE INDEX IF NOT EXISTS idx_obs_session_time ON observations(session_id, datetime(created_at), "
        "deleted_at)");
    std::mt19937 rng(seed);
    for (const char* id : kIds) {
      const std::string_view name(id);
      const char* project =
          name.ends_with("lib") || name.starts_with("l-") ? "lib" : (name == "manual-save" ? "" : "app");
      ASSERT_TRUE(ensure_session(store(), id, rules::ProjectName::normalize(project), "/work/app", false));
      db.exec("UPDATE sessions SET started_at = datetime('now', ?1) WHERE id = ?2",
              {kAges[rng() % std::size(kAges)], std::string_view(id)});
      if (rng() % 6 == 0)
        db.exec("UPDATE sessions SET ended_at = datetime('now') WHERE id = ?1", {std::string_view(id)});
    }
    // The burst: hundreds of memories a few seconds apart, the newest of the store.
    for (int m = 0; m < 400; ++m) {
      const char* session = kIds[rng() % 3];
      db.exec(
          "INSERT INTO observations (session_id, type, title, content, created_at, deleted_at) VALUES (?2, "
          "'bugfix', 't', 'b', " +
              std::string(kForms[rng() % std::size(kForms)]) + ", CASE WHEN ?3 THEN datetime('now') END)",
          {"-" + std::to_string(m * 2) + " seconds", std::string_view(session),
           static_cast<std::int64_t>(rng() % 9 == 0)});
    }
    for (int m = 0; m < 30; ++m) {
      const char* session = kIds[3 + rng() % (std::size(kIds) - 3)];
      const char* age = kAges[rng() % std::size(kAges)];
      if (rng() % 4 == 0) {
        db.exec("INSERT INTO prompts (session_id, content, created_at) VALUES (?2, 'p', datetime('now', ?1))",
                {age, std::string_view(session)});
      } else {
        db.exec(
            "INSERT INTO observations (session_id, type, title, content, created_at, deleted_at) VALUES (?2, "
            "'bugfix', 't', 'b', " +
                std::string(kForms[rng() % std::size(kForms)]) + ", CASE WHEN ?3 THEN datetime('now') END)",
            {age, std::string_view(session), static_cast<std::int64_t>(rng() % 4 == 0)});
      }
    }
    check("seed " + std::to_string(seed) + " with the index");
    db.exec("DROP INDEX idx_obs_session_time");
    check("seed " + std::to_string(seed) + " without it");
  }
}

}  // namespace sessions_equivalence_test
}  // namespace velto::memory

namespace velto::memory::sessions_equivalence_test {

// Live counts of a session as the listing's own query counts them.
std::vector<std::int64_t> counts_in_sql(testing::SearchStore& s, const std::vector<SessionSummary>& sessions) {
  std::vector<std::int64_t> out;
  for (const SessionSummary& session : sessions)
    out.push_back(s.integer("SELECT COUNT(*) FROM observations WHERE session_id = ?1 AND deleted_at IS NULL",
                            {std::string_view(session.id)}));
  return out;
}

std::vector<std::int64_t> counts_of(const std::vector<SessionSummary>& sessions) {
  std::vector<std::int64_t> out;
  for (const SessionSummary& session : sessions) out.push_back(session.observation_count);
  return out;
}

// A manual-save session of hundreds of memories, many newer than every other session's, some of
// them deleted, over odd times; the listing, counted, uncounted and from kept counts, is the
// grouped query's, with the index of a session's memories by time and without it.
TEST(RecentSessionsEquivalence, AManualSaveSessionOfManyMemoriesListsAsTheGroupedQuery) {
  const char* const kTimes[] = {"2026-01-01 10:00:00", "2026-01-01T23:00:00-05:00", "2026-01-02T01:30:00Z", "2461042.5",
                                "not a time",          "2026-01-03 00:00:00.250",   "2026-01-02 03:00:00"};
  for (const unsigned seed : {7u, 8u, 9u}) {
    testing::SearchStore s;
    std::mt19937 rng(seed);
    const int others = seed == 8u ? 80 : 12;  // past the count from which the walk lists, or not
    for (int n = 0; n < others; ++n)
      s.add_session("s-" + std::to_string(n), n % 5 == 4 ? "lib" : "app",
                    rng() % 3 == 0 ? std::optional<std::string_view>("done") : std::nullopt,
                    kTimes[rng() % std::size(kTimes)]);
    s.add_session("manual-save-app", "app", std::nullopt, "2026-01-01 08:00:00");
    for (int m = 0; m < 700; ++m) {
      testing::SearchMemory memory;
      memory.title = "memory " + std::to_string(m);
      memory.project = "app";
      memory.session = m % 4 == 0 ? "s-" + std::to_string(rng() % others) : "manual-save-app";
      memory.created_at = m % 4 == 0
                              ? kTimes[rng() % std::size(kTimes)]
                              : "2026-02-0" + std::to_string(1 + m % 7) + " 1" + std::to_string(m % 10) + ":00:00";
      const std::int64_t row = s.add(memory);
      if (rng() % 6 == 0) s.soft_delete(row);
    }
    const auto check = [&](const std::string& where) {
      for (const std::optional<std::string>& project :
           {std::optional<std::string>(), std::optional<std::string>("app"), std::optional<std::string>("lib")}) {
        for (const std::int64_t limit : {1, 2, 5, 20}) {
          std::vector<store::SessionListingRow> want = grouped_rows(s, project, limit);
          const auto name = project ? std::optional(rules::ProjectName::normalize(*project)) : std::nullopt;
          const std::string at = where + " " + project.value_or("(all)") + " limit " + std::to_string(limit);
          auto got = recent_sessions(s.store(), name, static_cast<std::uint64_t>(limit));
          ASSERT_TRUE(got) << got.error().debug();
          expect_same(*got, want, at);
          LiveCounts kept;
          for (int again = 0; again < 2; ++again) {
            auto from_kept =
                recent_sessions(s.store(), name, static_cast<std::uint64_t>(limit), MemoryCounts::Read, &kept);
            ASSERT_TRUE(from_kept) << from_kept.error().debug();
            expect_same(*from_kept, want, at + " kept");
          }
          auto uncounted = recent_sessions(s.store(), name, static_cast<std::uint64_t>(limit), MemoryCounts::Skipped);
          ASSERT_TRUE(uncounted) << uncounted.error().debug();
          for (auto& w : want) w.live_memories = 0;
          expect_same(*uncounted, want, at + " uncounted");
        }
      }
    };
    check("seed " + std::to_string(seed) + " with the index");
    // A build without the index never added it.
    EXPECT_EQ(s.integer("SELECT count(*) FROM sqlite_master WHERE name = 'idx_obs_session_time'"),
              testing::switch_on("VELTO_SESSION_TIME_INDEX") ? 1 : 0);
    s.exec("DROP INDEX IF EXISTS idx_obs_session_time");
    check("seed " + std::to_string(seed) + " without it");
  }
}

// The kept counts after every kind of change to the memories, by this connection and by another:
// each listing's counts are the ones the store holds then, and this connection's own saves are
// counted without counting a session again.
TEST(LiveCountsTest, KeptCountsFollowEveryChangeOfTheMemories) {
  testing::SearchStore s;
  for (const char* id : {"manual-save-app", "a", "b"}) s.add_session(id, "app");
  std::vector<std::int64_t> rows;
  for (int m = 0; m < 60; ++m) {
    testing::SearchMemory memory;
    memory.title = "memory " + std::to_string(m);
    memory.project = "app";
    memory.session = m % 3 == 0 ? "a" : (m % 3 == 1 ? "b" : "manual-save-app");
    memory.created_at = "2026-01-0" + std::to_string(1 + m % 9) + " 10:00:00";
    rows.push_back(s.add(memory));
  }
  store::StoreOptions other_options;
  other_options.database_path = s.store().options().database_path;
  auto other = search::open_store(other_options);
  ASSERT_TRUE(other) << other.error().debug();
  const auto run_other = [&](std::string_view sql, std::initializer_list<store::SqlValue> values) {
    auto use = other->use();
    ASSERT_TRUE(store::execute(use.db(), sql, values));
  };
  const auto project = std::optional(rules::ProjectName::normalize("app"));
  LiveCounts kept;
  const auto expect_counts = [&](const std::string& after) {
    auto listed = recent_sessions(s.store(), project, 5, MemoryCounts::Read, &kept);
    ASSERT_TRUE(listed) << listed.error().debug();
    ASSERT_EQ(listed->size(), 3u) << after;
    EXPECT_EQ(counts_of(*listed), counts_in_sql(s, *listed)) << after;
  };
  expect_counts("the first listing");
  const auto counted = kept.figures().counted;

  // This connection's own writes: saves through the writer, and every change by plain SQL.
  for (int m = 0; m < 3; ++m) {
    ObservationDraft draft;
    draft.session_id = "manual-save-app";
    draft.type = "bugfix";
    draft.title = "saved " + std::to_string(m);
    draft.content = "saved body " + std::to_string(m);
    draft.scope = "project";
    draft.project = rules::ProjectName::normalize("app");
    ASSERT_TRUE(save_observation(s.store(), draft, std::nullopt));
    expect_counts("a save");
  }
  EXPECT_EQ(kept.figures().counted, counted);
  const std::vector<std::pair<const char*, std::vector<store::SqlValue>>> changes = {
      {"UPDATE observations SET deleted_at = datetime('now') WHERE id = ?1", {rows[2]}},
      {"UPDATE observations SET deleted_at = NULL WHERE id = ?1", {rows[2]}},
      {"UPDATE observations SET deleted_at = datetime('now') WHERE id IN (?1, ?2)", {rows[5], rows[6]}},
      {"UPDATE observations SET session_id = 'a' WHERE id = ?1", {rows[8]}},
      {"UPDATE observations SET session_id = 'b', deleted_at = datetime('now') WHERE id = ?1", {rows[11]}},
      {"DELETE FROM observation_stems WHERE observation_id = ?1", {rows[14]}},
      {"DELETE FROM observations WHERE id = ?1", {rows[14]}},
      {"INSERT INTO observations (id, session_id, type, title, content) VALUES (?1, 'b', 'bugfix', 'again', 'b')",
       {rows[14]}},
      {"UPDATE observations SET title = 'retitled' WHERE id = ?1", {rows[17]}},
      {"DELETE FROM observation_stems WHERE observation_id = ?1", {rows[20]}},
      {"UPDATE observations SET id = ?2 WHERE id = ?1", {rows[20], rows.back() + 1000}},
  };
  for (const auto& [sql, values] : changes) {
    {
      auto use = s.store().use();
      auto stmt = store::prepare_bound(use.db(), sql, values);
      ASSERT_TRUE(stmt) << stmt.error().debug();
      auto stepped = stmt->step();
      ASSERT_TRUE(stepped) << sql;
    }
    expect_counts(sql);
  }
  // Writes rolled back, whole and to a savepoint, change nothing.
  {
    auto use = s.store().use();
    ASSERT_TRUE(use.db().exec("BEGIN"));
    ASSERT_TRUE(
        store::execute(use.db(), "UPDATE observations SET deleted_at = datetime('now') WHERE session_id = 'a'"));
    ASSERT_TRUE(use.db().exec("SAVEPOINT part"));
    ASSERT_TRUE(
        store::execute(use.db(), "UPDATE observations SET session_id = 'b' WHERE session_id = 'manual-save-app'"));
    ASSERT_TRUE(use.db().exec("ROLLBACK TO part"));
    ASSERT_TRUE(use.db().exec("RELEASE part"));
    ASSERT_TRUE(use.db().exec("ROLLBACK"));
  }
  expect_counts("a rolled-back write");
  // Another connection's writes: a new memory, a deletion, a move.
  run_other("INSERT INTO observations (session_id, type, title, content) VALUES ('a', 'bugfix', 'other', 'b')", {});
  expect_counts("another connection's memory");
  run_other("UPDATE observations SET deleted_at = datetime('now') WHERE id = ?1", {rows[23]});
  expect_counts("another connection's deletion");
  run_other("UPDATE observations SET session_id = 'manual-save-app' WHERE id = ?1", {rows[26]});
  expect_counts("another connection's move");
  // Another connection's prompt leaves the kept counts as they are.
  const auto before_prompt = kept.figures().counted;
  run_other("INSERT INTO prompts (session_id, content) VALUES ('a', 'asked')", {});
  expect_counts("another connection's prompt");
  EXPECT_EQ(kept.figures().counted, before_prompt);
}

}  // namespace velto::memory::sessions_equivalence_test
