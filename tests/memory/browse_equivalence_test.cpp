// The terminal interface's three pages (memories, sessions, prompts) without a search text, against
// the plain queries they replace, over a seeded store: several projects, deleted and superseded
// memories (sync ids naming more than one memory among them), sessions without memories or whose
// memories are all deleted or have no readable time, and times in every form datetime() reads
// (with a T, a zone, a fraction, as a day number, the 29th of February, days a month lacks, the
// word now) beside texts it cannot read. Each page is asked with the store's speed indexes (of the
// odd times, of the judged supersedes), without them, and once the planner has statistics.
// Then what a page costs: the statements of one page take as many steps on a store four times as
// large.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <random>
#include <string>
#include <vector>

#include "memory/listings.hpp"
#include "memory/prompts.hpp"
#include "memory/session_admin.hpp"
#include "store/rows.hpp"
#include "store/sql_filter.hpp"
#include "support/search_store.hpp"
#include "support/speed_switches.hpp"

namespace velto::memory {
namespace browse_equivalence_test {

using store::SqlValue;
using testing::SearchMemory;
using testing::SearchStore;

const char* const kProjects[] = {"velto", "alpha", "beta"};
// Times a memory or a session may carry; repeated ones make ties.
const char* const kTimes[] = {
    "2026-01-01 10:00:00",  "2026-01-01 10:00:00",     "2026-01-02 03:00:00",  "2026-01-01T23:00:00-05:00",
    "2026-01-02T01:30:00Z", "2026-01-03 00:00:00.250", "2024-02-29 12:00:00",  "2026-02-30 08:00:00",
    "2026-04-31 08:00:00",  "2026-01-01 24:00:00",     " 2026-01-05 00:00:00", "2461046.5",
    "not a time",           "2026-03-15 18:45:10",     "2025-12-31 23:59:59"};
// A prompt's time may also read the clock, which a memory's index refuses.
const char* const kPromptTimes[] = {"2026-01-01 10:00:00",
                                    "2026-01-01 10:00:00",
                                    "2026-01-02T01:30:00Z",
                                    "2026-01-02 03:00:00",
                                    "2024-02-29 12:00:00",
                                    "2026-02-30 08:00:00",
                                    "2026-01-01 24:00:00",
                                    "2461046.5",
                                    "now",
                                    "NOW",
                                    "soon",
                                    "2026-01-03 00:00:00.250",
                                    "2030-06-01 00:00:00",
                                    "2020-06-01 00:00:00",
                                    " 2026-01-05 00:00:00"};

class BrowseStore : public SearchStore {
 public:
  explicit BrowseStore(unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::int64_t> live;
    for (int n = 0; n < 36; ++n) {
      const std::string id = "s-" + std::to_string(n);
      const char* project = kProjects[rng() % std::size(kProjects)];
      add_session(id, project, std::nullopt, kTimes[rng() % std::size(kTimes)]);
      // Some sessions keep no memory, some only deleted ones, some only unreadable times.
      const int shape = n % 9;
      const int memories = shape == 0 ? 0 : static_cast<int>(1 + rng() % 7);
      for (int m = 0; m < memories; ++m) {
        SearchMemory memory;
        memory.title = "memory " + std::to_string(n) + "-" + std::to_string(m);
        memory.session = id;
        memory.project = rng() % 10 == 0 ? std::optional<std::string>() : std::optional<std::string>(project);
        memory.created_at = shape == 2 ? "not a time" : kTimes[rng() % std::size(kTimes)];
        const std::int64_t row = add(memory);
        if (shape == 1 || rng() % 5 == 0)
          soft_delete(row);
        else
          live.push_back(row);
      }
    }
    // Judged supersedes from live and from deleted memories, and relations that hide nothing.
    for (std::size_t i = 0; i + 1 < live.size(); i += 3) {
      const char* word = i % 4 == 0 ? "related" : "supersedes";
      const char* status = i % 5 == 0 ? "pending" : "judged";
      relate(live[i], live[i + 1], word, status);
    }
    const std::int64_t gone = add("a deleted source");
    soft_delete(gone);
    relate(gone, live.front());
    // Sync ids that name more than one memory, live or deleted, at either end of a supersedes.
    const std::int64_t twin = add("a twin of a superseded memory");
    exec("UPDATE observations SET sync_id = 'obs-' || ?1 WHERE id = ?2", {live[1], twin});
    const std::int64_t gone_twin = add("a deleted twin of a live source");
    exec("UPDATE observations SET sync_id = 'obs-' || ?1 WHERE id = ?2", {gone, gone_twin});
    relate(gone, live[2]);
    for (int n = 0; n < 90; ++n) {
      exec(
          "INSERT INTO prompts (sync_id, session_id, content, project, created_at) VALUES ('prompt-' || ?1, 's-1', "
          "'prompt ' || ?1, ?2, ?3)",
          {static_cast<std::int64_t>(n),
           n % 7 == 0 ? SqlValue(nullptr) : SqlValue(kProjects[rng() % std::size(kProjects)]),
           kPromptTimes[rng() % std::size(kPromptTimes)]});
    }
  }

  std::vector<std::string> rows(const std::string& sql, const std::vector<SqlValue>& values) {
    auto use = store().use();
    auto stmt = store::prepare_bound(use.db(), sql, values);
    EXPECT_TRUE(stmt) << stmt.error().debug() << "\n" << sql;
    if (!stmt) return {};
    std::vector<std::string> out;
    for (;;) {
      auto row = stmt->step();
      EXPECT_TRUE(row);
      if (!row || !*row) break;
      std::string line;
      for (int c = 0; c < stmt->column_count(); ++c) {
        if (c) line += '|';
        line += stmt->column_type(c) == store::ColumnType::Null ? std::string("<null>")
                                                                : std::string(stmt->column_bytes(c));
      }
      out.push_back(std::move(line));
    }
    return out;
  }
};

struct Ask {
  std::vector<std::string> projects;
  std::uint64_t offset;
  std::uint64_t size;
};

std::vector<Ask> asks() {
  std::vector<Ask> out;
  for (const auto& projects : std::vector<std::vector<std::string>>{{}, {"velto"}, {"alpha", "beta"}, {"nobody"}})
    for (const std::uint64_t offset : {0u, 1u, 7u, 40u, 1000u})
      for (const std::uint64_t size : {0u, 1u, 5u, 400u}) out.push_back({projects, offset, size});
  return out;
}

std::string filter_sql(const Ask& a, std::string_view column) {
  if (a.projects.empty()) return "";
  std::string sql = " AND " + std::string(column) + " IN (";
  for (std::size_t i = 0; i < a.projects.size(); ++i) sql += i ? ", ?" : "?";
  return sql + ")";
}

std::vector<SqlValue> bound(const Ask& a, bool page) {
  std::vector<SqlValue> values;
  for (const auto& p : a.projects) values.emplace_back(std::string_view(p));
  if (page) {
    values.emplace_back(static_cast<std::int64_t>(std::max<std::uint64_t>(a.size, 1)));
    values.emplace_back(static_cast<std::int64_t>(a.offset));
  }
  return values;
}

std::string where(const Ask& a) {
  std::string out = "projects";
  for (const auto& p : a.projects) out += " " + p;
  return out + " offset " + std::to_string(a.offset) + " size " + std::to_string(a.size);
}

void compare_pages(BrowseStore& s, const std::string& side) {
  const std::int64_t live = s.integer("SELECT COUNT(*) FROM observations WHERE deleted_at IS NULL");
  for (const Ask& a : asks()) {
    const std::string at = side + ": " + where(a);
    const std::string memories = " FROM observations o WHERE o.deleted_at IS NULL AND " +
                                 std::string(store::NOT_SUPERSEDED_SQL) + filter_sql(a, "project");
    const auto want_ids = s.rows(
        "SELECT o.id" + memories + " ORDER BY datetime(o.created_at) DESC, o.id DESC LIMIT ? OFFSET ?", bound(a, true));
    const auto want_total = s.rows("SELECT COUNT(*)" + memories, bound(a, false));
    for (const auto known : {std::optional<std::int64_t>(), std::optional<std::int64_t>(live)}) {
      auto got = browse_observations(s.store(), "", a.projects, a.offset, a.size, known);
      ASSERT_TRUE(got) << got.error().debug() << at;
      std::vector<std::string> ids;
      for (const auto& o : got->observations) ids.push_back(std::to_string(o.id));
      EXPECT_EQ(ids, want_ids) << at;
      EXPECT_EQ(std::to_string(got->total), want_total.front()) << at;
    }

    const auto want_sessions = s.rows(
        "SELECT s.id, s.project, s.started_at, s.ended_at, s.summary, COUNT(o.id), "
        "MAX(datetime(COALESCE(o.created_at, s.started_at))) FROM sessions s LEFT JOIN observations o ON "
        "o.session_id = s.id AND o.deleted_at IS NULL WHERE 1 = 1" +
            filter_sql(a, "s.project") +
            " GROUP BY s.id ORDER BY MAX(datetime(COALESCE(o.created_at, s.started_at))) DESC, s.id DESC LIMIT ? "
            "OFFSET ?",
        bound(a, true));
    const auto session_total =
        s.rows("SELECT COUNT(*) FROM sessions s WHERE 1 = 1" + filter_sql(a, "s.project"), bound(a, false));
    auto sessions = browse_sessions(s.store(), "", a.projects, a.offset, a.size);
    ASSERT_TRUE(sessions) << sessions.error().debug() << at;
    std::vector<std::string> got_sessions;
    for (const auto& r : sessions->sessions)
      got_sessions.push_back(r.id + "|" + r.project + "|" + r.started_at + "|" + r.ended_at.value_or("<null>") + "|" +
                             r.summary.value_or("<null>") + "|" + std::to_string(r.observation_count) + "|" +
                             r.last_activity);
    std::vector<std::string> want_mapped;
    for (std::string row : want_sessions) {
      // A session with no readable time lists with an empty last activity.
      if (row.ends_with("|<null>")) row.resize(row.size() - 6);
      want_mapped.push_back(row);
    }
    EXPECT_EQ(got_sessions, want_mapped) << at;
    EXPECT_EQ(std::to_string(sessions->total), session_total.front()) << at;

    const auto want_prompts =
        s.rows("SELECT id, ifnull(project, ''), created_at FROM prompts WHERE 1 = 1" + filter_sql(a, "project") +
                   " ORDER BY datetime(created_at) DESC, id DESC LIMIT ? OFFSET ?",
               bound(a, true));
    const auto prompt_total =
        s.rows("SELECT COUNT(*) FROM prompts WHERE 1 = 1" + filter_sql(a, "project"), bound(a, false));
    auto prompts = browse_prompts(s.store(), "", a.projects, a.offset, a.size);
    ASSERT_TRUE(prompts) << prompts.error().debug() << at;
    std::vector<std::string> got_prompts;
    for (const auto& p : prompts->prompts)
      got_prompts.push_back(std::to_string(p.id) + "|" + p.project + "|" + p.created_at);
    EXPECT_EQ(got_prompts, want_prompts) << at;
    EXPECT_EQ(std::to_string(prompts->total), prompt_total.front()) << at;
  }
}

TEST(BrowseEquivalence, EachPageIsThePlainQuerysWithAndWithoutTheIndexesAndWithStatistics) {
  for (const unsigned seed : {1u, 2u, 3u}) {
    BrowseStore s(seed);
    compare_pages(s, "seed " + std::to_string(seed));
    s.exec("DROP INDEX IF EXISTS idx_prompts_odd_time");
    s.exec("DROP INDEX IF EXISTS idx_obs_odd_time");
    s.exec("DROP INDEX IF EXISTS idx_memrel_judged_supersedes");
    compare_pages(s, "seed " + std::to_string(seed) + " without the speed indexes");
    s.exec("ANALYZE");
    compare_pages(s, "seed " + std::to_string(seed) + " with statistics");
  }
  // A store whose live memories all have their time in the store's own form (the deleted ones keep
  // theirs), with the index of the odd times and without.
  BrowseStore s(4);
  s.exec(
      "UPDATE observations SET created_at = '2026-01-' || printf('%02d', 1 + id % 27) || ' ' || printf('%02d', id % 24) "
      "|| ':00:00' WHERE deleted_at IS NULL");
  compare_pages(s, "every live time in the store's form");
  s.exec("DROP INDEX IF EXISTS idx_obs_odd_time");
  compare_pages(s, "every live time in the store's form, without the index of odd times");
}

// The steps SQLite took for the statements run while it is alive.
class StepCount {
 public:
  explicit StepCount(store::Store& store) : store_(store) {
    auto use = store_.use();
    sqlite3_trace_v2(use.db().get(), SQLITE_TRACE_PROFILE, &StepCount::on_profile, this);
  }
  ~StepCount() {
    auto use = store_.use();
    sqlite3_trace_v2(use.db().get(), 0, nullptr, nullptr);
  }
  long steps() const { return steps_; }
  long sorts() const { return sorts_; }

 private:
  static int on_profile(unsigned, void* self, void* stmt, void*) {
    auto* me = static_cast<StepCount*>(self);
    auto* s = static_cast<sqlite3_stmt*>(stmt);
    me->steps_ += sqlite3_stmt_status(s, SQLITE_STMTSTATUS_VM_STEP, 1);
    me->sorts_ += sqlite3_stmt_status(s, SQLITE_STMTSTATUS_SORT, 1);
    return 0;
  }
  store::Store& store_;
  long steps_ = 0;
  long sorts_ = 0;
};

// A store of `memories` memories in sessions of 40, a prompt for each four, all in the store's
// own time form, and one judged supersedes.
void fill(SearchStore& s, int memories) {
  s.exec(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?1) INSERT INTO sessions (id, "
      "project, directory, started_at) SELECT 's-' || i, 'velto', '/work', datetime('2026-01-01', '+' || (i * 40) || "
      "' minutes') FROM n WHERE i % 40 = 0",
      {static_cast<std::int64_t>(memories)});
  s.exec(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?1) INSERT INTO observations "
      "(sync_id, session_id, type, title, content, project, scope, created_at, updated_at) SELECT 'obs-' || i, 's-' "
      "|| (i - i % 40), 'decision', 'memory ' || i, 'body', 'velto', 'project', datetime('2026-01-01', '+' || i || ' "
      "minutes'), datetime('2026-01-01', '+' || i || ' minutes') FROM n",
      {static_cast<std::int64_t>(memories)});
  s.exec(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 4 FROM n WHERE i + 4 < ?1) INSERT INTO prompts (sync_id, "
      "session_id, content, project, created_at) SELECT 'prompt-' || i, 's-' || (i - i % 40), 'prompt', 'velto', "
      "datetime('2026-01-01', '+' || i || ' minutes') FROM n",
      {static_cast<std::int64_t>(memories)});
  s.exec(
      "INSERT INTO memory_relations (sync_id, source_id, target_id, relation, judgment_status) VALUES ('rel-1', "
      "'obs-7', 'obs-3', 'supersedes', 'judged')");
}

TEST(BrowseEquivalence, ThePagesOfMemoriesAndPromptsTakeTheStepsOfAPageHoweverLargeTheStore) {
  long steps[2][2] = {};
  int at = 0;
  for (const int memories : {2000, 8000}) {
    SearchStore s;
    fill(s, memories);
    {
      StepCount count(s.store());
      auto page = browse_observations(s.store(), "", {}, 0, 400);
      ASSERT_TRUE(page) << page.error().debug();
      EXPECT_EQ(page->observations.size(), 400u);
      EXPECT_EQ(page->total, memories - 1);
      EXPECT_EQ(count.sorts(), 0) << memories;
      steps[at][0] = count.steps();
    }
    {
      StepCount count(s.store());
      auto page = browse_prompts(s.store(), "", {}, 0, 400);
      ASSERT_TRUE(page) << page.error().debug();
      EXPECT_EQ(page->prompts.size(), 400u);
      EXPECT_EQ(page->total, memories / 4);
      steps[at][1] = count.steps();
    }
    ++at;
  }
  // Before, each read and sorted every live memory and every prompt: four times the steps. Without
  // the index of the prompts' odd times, the prompts are all read to find those.
  EXPECT_LT(steps[1][0], steps[0][0] * 11 / 10) << steps[0][0] << " then " << steps[1][0];
  if (velto::testing::switch_on("VELTO_ODD_TIME_INDEXES"))
    EXPECT_LT(steps[1][1], steps[0][1] * 11 / 10) << steps[0][1] << " then " << steps[1][1];
  else
    EXPECT_GT(steps[1][1], steps[0][1] * 3 / 2) << steps[0][1] << " then " << steps[1][1];
}

}  // namespace browse_equivalence_test
}  // namespace velto::memory
