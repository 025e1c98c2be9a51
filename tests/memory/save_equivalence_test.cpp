// A save's one read before it writes (the session, the topic key's holder, a repeat within the
// window) against the three lookups it stands for, over a seeded store: two projects and none, two
// scopes, topic keys held by live and deleted memories, copies inside and outside the window,
// creation times in several written forms.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "memory/memory_fixture.hpp"
#include "memory/save.hpp"
#include "rules/normalize.hpp"
#include "rules/project_name.hpp"

namespace velto::memory {
namespace save_equivalence_test {

using testing::MemoryTest;

constexpr std::string_view kSessionSql = "SELECT EXISTS(SELECT 1 FROM sessions WHERE id = ?1)";
// Comparing NULL with = is never true in SQL, so both sides turn a missing project into ''.
// Ordering goes through datetime() because the seeded times are written in different forms that do
// not sort correctly as text.
constexpr std::string_view kTopicSql =
    "SELECT id FROM observations WHERE topic_key = ?1 AND ifnull(project, '') = ifnull(?2, '') AND scope = ?3 "
    "AND deleted_at IS NULL ORDER BY datetime(updated_at) DESC, datetime(created_at) DESC LIMIT 1";
// Title and type must match exactly, while the body is compared by its normalized hash. The
// window's lower edge is inclusive and is given as a modifier such as "-15 minutes".
constexpr std::string_view kRepeatSql =
    "SELECT id FROM observations WHERE normalized_hash = ?1 AND ifnull(project, '') = ifnull(?2, '') AND scope = ?3 "
    "AND type = ?4 AND title = ?5 AND deleted_at IS NULL AND datetime(created_at) >= datetime('now', ?6) "
    "ORDER BY created_at DESC LIMIT 1";

// Creation times well clear of the windows' edges (1, 2 and 15 minutes), in the stored form
// and in forms only datetime() orders.
const char* const kAges[] = {
    "strftime('%Y-%m-%d %H:%M:%S', 'now', '-20 seconds')", "strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-40 seconds')",
    "strftime('%Y-%m-%d %H:%M:%S', 'now', '-5 minutes')",  "strftime('%Y-%m-%dT%H:%M:%S+01:00', 'now', '+50 minutes')",
    "strftime('%Y-%m-%d %H:%M:%S', 'now', '-40 minutes')", "strftime('%Y-%m-%d %H:%M:%S', 'now', '-3 days')"};

// Builds random drafts and answers the same questions as a save does, by separate statements, to
// give the tests an independent expectation.
class SaveEquivalenceTest : public MemoryTest {
 protected:
  // The drafts pick s1 or s2, so the second session must exist before the first save.
  SaveEquivalenceTest() { open_session("s2", "lib"); }

  // The values are near copies on purpose: titles that differ only in case, and bodies that differ
  // only in case and spacing and so share a hash. With so few choices, repeats and shared topic
  // keys come up often.
  ObservationDraft random_draft(std::mt19937& rng) {
    static const char* const kTitles[] = {"Cache key", "cache key", "Login flow"};
    static const char* const kBodies[] = {"the key holds the user id", "The key  holds the USER id",
                                          "tokens expire after an hour"};
    static const char* const kTypes[] = {"bugfix", "decision", "Bugfix"};
    static const char* const kTopics[] = {"", "auth/login", "cache"};
    static const char* const kProjects[] = {"app", "lib", ""};
    // C++ does not fix the order in which these three arguments draw from rng, so the same seed
    // may give other drafts under another compiler. The tests therefore compare with lookups, not
    // with fixed results.
    ObservationDraft d = draft(kTitles[rng() % 3], kBodies[rng() % 3], kTypes[rng() % 3]);
    d.session_id = rng() % 2 ? "s1" : "s2";
    d.scope = rng() % 3 ? "project" : "personal";
    // An empty name stands for no project. The reset is needed because draft() may have filled one
    // in.
    if (const char* p = kProjects[rng() % 3]; *p)
      d.project = rules::ProjectName::normalize(p);
    else
      d.project.reset();
    if (const char* t = kTopics[rng() % 3]; *t) d.topic_key = t;
    return d;
  }

  // An unset holder means either that the draft has no topic key or that no live memory holds it.
  struct Looked {
    bool session = false;
    std::optional<std::int64_t> holder, repeat;
  };
  // The save's decision as three statements, the topic key's only when there is one.
  Looked looked_up_apart(std::string_view session_id, const rules::NormalizedObservation& n, std::string_view window) {
    auto use = store().use();
    store::Db& db = use.db();
    auto id_of = [](const store::Row& r) { return r.integer(0); };
    // A missing project is bound as NULL, which the queries' ifnull then matches with rows that
    // have none.
    const store::SqlValue project = n.project ? store::SqlValue(*n.project) : store::SqlValue(nullptr);
    Looked l;
    auto session =
        store::query_required_row(db, kSessionSql, {session_id}, [](const store::Row& r) { return r.flag(0); });
    EXPECT_TRUE(session) << session.error().debug();
    l.session = session.value_or(false);
    if (n.topic_key) {
      auto holder = store::query_row(db, kTopicSql, {*n.topic_key, project, n.scope}, id_of);
      EXPECT_TRUE(holder) << holder.error().debug();
      if (holder) l.holder = *holder;
    }
    // Looked up even when a holder was found. Which of the two wins is for the caller to decide.
    auto repeat =
        store::query_row(db, kRepeatSql, {n.normalized_hash, project, n.scope, n.type, n.title, window}, id_of);
    EXPECT_TRUE(repeat) << repeat.error().debug();
    if (repeat) l.repeat = *repeat;
    return l;
  }

  // Uses the store's own text limit, so that the hash and the texts are the ones a save would
  // compute.
  rules::NormalizedObservation normalized(const ObservationDraft& d) {
    return rules::normalize_observation(d.type, d.title, d.content, d.project, d.scope, d.topic_key,
                                        store().options().max_text_bytes);
  }
};

TEST_F(SaveEquivalenceTest, OneReadGivesTheThreeLookupsAnswers) {
  std::mt19937 rng(31);
  for (int i = 0; i < 80; ++i) {
    const std::int64_t id = save(random_draft(rng)).observation.id;
    const std::string age = kAges[rng() % std::size(kAges)];
    // The ages are SQL expressions, so they are joined into the statement; bound as parameters
    // they would be stored as plain text. The form with +01:00 adds 50 minutes to a clock read as
    // one hour ahead, which makes it 10 minutes old.
    db.exec("UPDATE observations SET created_at = " + age + ", updated_at = " + kAges[rng() % std::size(kAges)] +
                " WHERE id = ?1",
            {id});
    if (rng() % 5 == 0) db.exec("UPDATE observations SET deleted_at = datetime('now') WHERE id = ?1", {id});
  }
  struct Window {
    std::chrono::seconds length;
    const char* modifier;
  };
  // Each length is paired with the whole minutes it must round up to: 900 seconds are 15 minutes,
  // 0 still gives 1, and 61 gives 2.
  const Window windows[] = {{std::chrono::seconds(900), "-15 minutes"},
                            {std::chrono::seconds(0), "-1 minutes"},
                            {std::chrono::seconds(61), "-2 minutes"}};
  const char* const sessions[] = {"s1", "s2", "nope"};
  for (int i = 0; i < 150; ++i) {
    const ObservationDraft d = random_draft(rng);
    const rules::NormalizedObservation n = normalized(d);
    const Window& w = windows[rng() % std::size(windows)];
    const char* session = sessions[rng() % std::size(sessions)];
    // The two reads happen at slightly different moments. They agree because no seeded age lies
    // near the edge of a window.
    const Looked want = looked_up_apart(session, n, w.modifier);
    auto use = store().use();
    auto got = detail::save_lookups(use.db(), session, n, w.length);
    ASSERT_TRUE(got) << got.error().debug();
    EXPECT_EQ(got->session_exists, want.session) << i;
    EXPECT_EQ(got->topic_holder, want.holder) << i;
    EXPECT_EQ(got->repeat, want.repeat) << i;
  }
}

TEST_F(SaveEquivalenceTest, EachSaveDoesWhatTheThreeLookupsSay) {
  std::mt19937 rng(29);
  for (int i = 0; i < 120; ++i) {
    ObservationDraft d = random_draft(rng);
    if (rng() % 10 == 0) d.session_id = "nope";
    const rules::NormalizedObservation n = normalized(d);
    // Must come before the save, which may insert or change the very rows being looked up.
    const Looked want = looked_up_apart(d.session_id, n, "-15 minutes");
    // A topic-key save of the title, body and type the memory holds already is a repeat of it.
    const bool holds_it =
        want.holder && db.integer("SELECT title = ?1 AND content = ?2 AND type = ?3 FROM observations WHERE id = ?4",
                                  {n.title, n.content, n.type, *want.holder}) == 1;
    auto out = save_observation(store(), d, std::nullopt);
    if (!want.session) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().code(), "session_not_found");
      continue;
    }
    ASSERT_TRUE(out) << out.error().debug();
    if (want.holder) {
      // The body is compared as exact text here, not by hash. A save that changes only its case or
      // spacing therefore revises the holder, though without a topic key it would count as a
      // repeat.
      EXPECT_EQ(out->kind, holds_it ? SaveKind::Deduplicated : SaveKind::Revised) << i;
      EXPECT_EQ(out->observation.id, *want.holder) << i;
    } else if (want.repeat) {
      EXPECT_EQ(out->kind, SaveKind::Deduplicated) << i;
      EXPECT_EQ(out->observation.id, *want.repeat) << i;
    } else {
      EXPECT_EQ(out->kind, SaveKind::Inserted) << i;
    }
    // Without this, every copy would be seconds old and no save would meet one outside the window.
    if (rng() % 4 == 0) {
      db.exec("UPDATE observations SET created_at = " + std::string(kAges[rng() % std::size(kAges)]) + " WHERE id = ?1",
              {out->observation.id});
    }
  }
}

}  // namespace save_equivalence_test
}  // namespace velto::memory
