#include "pull/upserts.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/new_memory.hpp"
#include "support/temp_store.hpp"

namespace velto::pull {
namespace upserts_test {

using store::Db;
using store::StoreError;
using testing::TempStore;

class PulledUpserts : public ::testing::Test {
 protected:
  PulledUpserts() { ts.exec("INSERT INTO sessions (id, project, directory) VALUES ('s1', 'app', '/work/app')"); }

  std::expected<void, StoreError> in_write(const std::function<std::expected<void, StoreError>(Db&)>& f) {
    auto tx = store::begin_write(ts.store());
    if (!tx) return std::unexpected(tx.error());
    if (auto ok = f(tx->db()); !ok) return ok;
    return store::commit_transaction(std::move(*tx));
  }
  std::expected<void, StoreError> memory(const std::string& payload, std::size_t max = 50000) {
    auto p = decode_observation_payload(payload);
    if (!p) return std::unexpected(p.error());
    return in_write([&](Db& db) { return apply_observation_payload(db, *p, max); });
  }
  std::expected<void, StoreError> prompt(const std::string& payload) {
    auto p = decode_prompt_payload(payload);
    if (!p) return std::unexpected(p.error());
    return in_write([&](Db& db) { return apply_prompt_payload(db, *p, 50000); });
  }
  std::expected<void, StoreError> session(const std::string& payload) {
    auto p = decode_session_payload(payload);
    if (!p) return std::unexpected(p.error());
    return in_write([&](Db& db) { return apply_session_payload(db, *p, 50000); });
  }
  std::expected<void, StoreError> version(const std::string& payload) {
    auto p = decode_observation_version_payload(payload);
    if (!p) return std::unexpected(p.error());
    return in_write([&](Db& db) { return apply_observation_version_payload(db, *p, 50000); });
  }

  TempStore ts;
};

// A pulled copy is the payload alone: it replaces the row held only when it comes above it in the
// copy order, and then every column is the copy's (absent optional texts clear the row's, counts
// not given are 1), so that each machine holding the copy holds the same row.
TEST_F(PulledUpserts, AWinningCopyIsWrittenAsItIsAndALosingOneLeavesTheRow) {
  testing::NewMemory()
      .sync_id("obs-1")
      .session("s1")
      .type("bugfix")
      .title("old")
      .content("old")
      .revision_count(5)
      .duplicate_count(2)
      .prompt_sync_id("pr-1")
      .directory("/kept")
      .tool_name("edit")
      .created_at("2026-01-01 00:00:00")
      .updated_at("2026-06-01 00:00:00")
      .deleted_at("2026-06-02 00:00:00")
      .insert(ts.store());
  struct Case {
    const char* payload;
    const char* stored;  // revision|duplicate|prompt|directory|tool|created|updated|deleted
  };
  const Case cases[] = {
      // A lower revision count loses, however late its time.
      {R"({"sync_id":"obs-1","session_id":"s1","title":"t","content":"c","revision_count":3,)"
       R"("updated_at":"2030-01-01 00:00:00"})",
       "5|2|pr-1|/kept|edit|2026-01-01 00:00:00|2026-06-01 00:00:00|2026-06-02 00:00:00"},
      // A higher one wins, however early: the copy as it is, the deletion gone with the row's
      // prompt link, directory and tool, since the copy has none.
      {R"({"sync_id":"obs-1","session_id":"s1","title":"t","content":"c","revision_count":6,)"
       R"("created_at":"2026-01-01 00:00:00","updated_at":"2020-01-01 00:00:00"})",
       "6|1|-|-|-|2026-01-01 00:00:00|2020-01-01 00:00:00|-"},
      // No edit time of its own: as old as it was made.
      {R"({"sync_id":"obs-1","session_id":"s1","title":"t","content":"c","revision_count":7,"directory":"rel/dir",)"
       R"("tool_name":"bash","created_at":"2026-02-02 00:00:00"})",
       "7|1|-|-|bash|2026-02-02 00:00:00|2026-02-02 00:00:00|-"},
      {R"({"sync_id":"obs-2","session_id":"s1","title":"t","content":"c","directory":"  /abs  ",)"
       R"("created_at":"2026-02-02 00:00:00"})",
       "1|1|-|/abs|-|2026-02-02 00:00:00|2026-02-02 00:00:00|-"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(memory(c.payload)) << c.payload;
    const std::string sync_id = std::string(c.payload).find("obs-1") != std::string::npos ? "obs-1" : "obs-2";
    EXPECT_EQ(
        ts.texts("SELECT revision_count || '|' || duplicate_count || '|' || ifnull(prompt_sync_id, '-') || '|' || "
                 "ifnull(directory, '-') || '|' || ifnull(tool_name, '-') || '|' || created_at || '|' || "
                 "updated_at || '|' || ifnull(deleted_at, '-') FROM observations WHERE sync_id = ?1",
                 {sync_id}),
        std::vector<std::string>{c.stored})
        << c.payload;
  }
}

// A time that is no time never wins and is never stored: the copy fails (the pull sets it aside).
TEST_F(PulledUpserts, ATimeThatIsNoTimeIsRefused) {
  struct Case {
    const char* times;
    const char* message;
  };
  const Case cases[] = {
      {R"("updated_at":"zzzz")", "a pulled memory's updated_at is not a time: zzzz"},
      {R"("created_at":"soon","updated_at":"2026-01-01 00:00:00")", "a pulled memory's created_at is not a time: soon"},
      {R"("updated_at":"2026-01-01 00:00:00","deleted_at":"later")",
       "a pulled memory's deleted_at is not a time: later"},
      {R"("updated_at":"2026-02-30 00:00:00")", "a pulled memory's updated_at is not a time: 2026-02-30 00:00:00"},
  };
  for (const Case& c : cases) {
    auto out =
        memory(std::string(R"({"sync_id":"obs-1","session_id":"s1","title":"t","content":"c",)") + c.times + "}");
    ASSERT_FALSE(out) << c.times;
    EXPECT_EQ(out.error().message(), c.message);
  }
  EXPECT_EQ(ts.integer("SELECT COUNT(*) FROM observations"), 0);
  auto version_out = version(R"({"sync_id":"obs-1","revision":1,"title":"t","content":"c","replaced_at":"x"})");
  ASSERT_FALSE(version_out);
  EXPECT_EQ(version_out.error().message(), "a pulled earlier text's replaced_at is not a time: x");
  // The last time a store text can hold is a time.
  ASSERT_TRUE(memory(R"({"sync_id":"obs-1","session_id":"s1","title":"t","content":"c",)"
                     R"("updated_at":"9999-12-31 23:59:59"})"));
}

// Two copies of one memory made on two machines: whichever order they arrive in, the same one is
// current, and every text that lost is among the earlier versions, each once, numbered in the
// copies' order.
TEST_F(PulledUpserts, TheSameCopyWinsInEitherOrderAndTheOthersAreKept) {
  const auto copy = [](const std::string& content, const std::string& updated_at, int revision) {
    return R"({"sync_id":"obs-1","session_id":"s1","title":"t","content":")" + content + R"(","revision_count":)" +
           std::to_string(revision) + R"(,"created_at":"2026-01-01 00:00:00","updated_at":")" + updated_at + R"("})";
  };
  struct Case {
    const char* name;
    std::string a, b;  // two copies, applied a then b and b then a over the same first copy
    const char* current;
    std::vector<std::string> history;  // revision:content
  };
  const Case cases[] = {
      {"later by a second",
       copy("edit a", "2026-03-01 10:00:01", 2),
       copy("edit b", "2026-03-01 10:00:00", 2),
       "edit a",
       {"1:base", "2:edit b"}},
      {"the same time written with an offset",
       copy("edit a", "2026-03-01T12:00:01+02:00", 2),
       copy("edit b", "2026-03-01 10:00:00", 2),
       "edit a",
       {"1:base", "2:edit b"}},
      {"same second, more revisions",
       copy("edit a", "2026-03-01 10:00:00", 2),
       copy("edit b", "2026-03-01 10:00:00", 3),
       "edit b",
       {"1:base", "2:edit a"}},
      // Made on top of the other (it counted its revision): it wins whatever either clock said.
      {"a higher revision, an hour earlier",
       copy("edit a", "2026-03-01 11:00:00", 2),
       copy("edit b", "2026-03-01 10:00:00", 3),
       "edit b",
       {"1:base", "2:edit a"}},
      {"a higher revision over a copy from the year 9999",
       copy("edit a", "9999-12-31 23:59:59", 2),
       copy("edit b", "2026-03-01 10:00:00", 3),
       "edit b",
       {"1:base", "2:edit a"}},
      {"the earlier text again",
       copy("base", "2026-03-01 10:00:01", 2),
       copy("edit b", "2026-03-01 10:00:00", 2),
       "base",
       {"2:edit b"}},
  };
  for (const Case& c : cases) {
    for (const bool a_first : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (a_first ? ", a first" : ", b first"));
      ts.exec("DELETE FROM observations");
      ts.exec("DELETE FROM observation_versions");
      ASSERT_TRUE(memory(copy("base", "2026-02-01 00:00:00", 1)));
      // What a local edit of the first copy records beside its new text.
      ASSERT_TRUE(version(
          R"({"sync_id":"obs-1","revision":1,"title":"t","content":"base","replaced_at":"2026-02-01 00:00:00"})"));
      ASSERT_TRUE(memory(a_first ? c.a : c.b));
      ASSERT_TRUE(memory(a_first ? c.b : c.a));
      EXPECT_EQ(ts.texts("SELECT content FROM observations"), std::vector<std::string>{c.current});
      EXPECT_EQ(ts.texts("SELECT revision || ':' || content FROM observation_versions ORDER BY revision"), c.history);
    }
  }
  // Same second, same revisions: the tie goes the same way in both orders.
  std::vector<std::string> winners;
  for (const bool a_first : {true, false}) {
    ts.exec("DELETE FROM observations");
    const std::string a = copy("tie a", "2026-03-01 10:00:00", 2), b = copy("tie b", "2026-03-01 10:00:00", 2);
    ASSERT_TRUE(memory(a_first ? a : b));
    ASSERT_TRUE(memory(a_first ? b : a));
    winners.push_back(ts.texts("SELECT content FROM observations").at(0));
  }
  EXPECT_EQ(winners.front(), winners.back());
}

// A deletion that carries the memory's copy is ordered like any copy: made on top of a copy it
// wins; an edit counted above it brings the memory back; the hidden text is the copy's.
TEST_F(PulledUpserts, ASoftDeletionIsACopyLikeAnyOther) {
  const auto copy = [](const std::string& content, const std::string& updated_at, int revision, bool deleted) {
    std::string p = R"({"sync_id":"obs-1","session_id":"s1","title":"t","content":")" + content +
                    R"(","revision_count":)" + std::to_string(revision) +
                    R"(,"created_at":"2026-01-01 00:00:00","updated_at":")" + updated_at + R"(")";
    if (deleted) p += R"(,"deleted":true,"deleted_at":")" + updated_at + R"(")";
    return p + "}";
  };
  const std::string base = copy("base", "2026-02-01 00:00:00", 1, false);
  const std::string deletion = copy("base", "2026-02-01 00:00:01", 1, true);
  const std::string edit = copy("edited", "2026-02-01 00:00:00", 2, false);
  const std::string edit_deleted = copy("edited", "2026-02-02 00:00:00", 2, true);
  for (const bool deletion_first : {true, false}) {
    SCOPED_TRACE(deletion_first ? "deletion first" : "edit first");
    ts.exec("DELETE FROM observations");
    ts.exec("DELETE FROM observation_versions");
    ASSERT_TRUE(memory(base));
    ASSERT_TRUE(memory(deletion_first ? deletion : edit));
    ASSERT_TRUE(memory(deletion_first ? edit : deletion));
    EXPECT_EQ(ts.texts("SELECT content || '|' || ifnull(deleted_at, 'live') FROM observations"),
              std::vector<std::string>{"edited|live"});
    ASSERT_TRUE(memory(edit_deleted));
    ASSERT_TRUE(memory(edit));
    EXPECT_EQ(ts.texts("SELECT content || '|' || ifnull(deleted_at, 'live') FROM observations"),
              std::vector<std::string>{"edited|2026-02-02 00:00:00"});
    EXPECT_EQ(ts.texts("SELECT revision || ':' || content FROM observation_versions ORDER BY revision"),
              std::vector<std::string>{"1:base"});
  }
}

// The count of local edits replaced: a text this machine journaled itself, replaced by a copy made
// apart from it (of no higher revision); never one pulled, one built on, or the same again.
TEST_F(PulledUpserts, CountsTheLocalEditsAPulledCopyReplaced) {
  const auto apply = [&](const std::string& payload) {
    PulledCounts counts;
    auto p = decode_observation_payload(payload);
    EXPECT_TRUE(p);
    EXPECT_TRUE(in_write([&](Db& db) { return apply_observation_payload(db, *p, 50000, nullptr, &counts); }));
    return counts.replaced_edits;
  };
  const auto copy = [](const std::string& content, const std::string& updated_at, int revision) {
    return R"({"sync_id":"obs-1","session_id":"s1","title":"t","content":")" + content + R"(","revision_count":)" +
           std::to_string(revision) + R"(,"created_at":"2026-01-01 00:00:00","updated_at":")" + updated_at + R"("})";
  };
  const auto written_here = [&](const std::string& payload) {
    ts.exec("INSERT OR IGNORE INTO sync_state (target_key) VALUES ('cloud')");
    ts.exec(
        "INSERT INTO sync_mutations (target_key, entity, entity_key, op, payload) "
        "VALUES ('cloud', 'observation', 'obs-1', 'upsert', ?1)",
        {payload});
  };
  EXPECT_EQ(apply(copy("base", "2026-02-01 00:00:00", 1)), 0);
  // A later revision built on the one held: an ordinary update.
  EXPECT_EQ(apply(copy("second", "2026-02-02 00:00:00", 2)), 0);
  // A concurrent copy of the same revision, later, over one this machine pulled: nothing of its own.
  EXPECT_EQ(apply(copy("other second", "2026-02-03 00:00:00", 2)), 0);
  written_here(copy("other second", "2026-02-03 00:00:00", 2));
  // Over one it wrote: replaced. Older, or the same again: nothing.
  EXPECT_EQ(apply(copy("third", "2026-02-04 00:00:00", 2)), 1);
  EXPECT_EQ(apply(copy("mine", "2026-02-05 00:00:00", 3)), 0);
  written_here(copy("mine", "2026-02-05 00:00:00", 3));
  EXPECT_EQ(apply(copy("stale", "2026-01-01 00:00:00", 3)), 0);
  EXPECT_EQ(apply(copy("mine", "2026-02-05 00:00:00", 3)), 0);
  EXPECT_EQ(apply(copy("built on mine", "2026-02-05 00:00:00", 4)), 0);
  EXPECT_EQ(ts.texts("SELECT content FROM observations"), std::vector<std::string>{"built on mine"});
  EXPECT_EQ(ts.texts("SELECT revision || ':' || content FROM observation_versions ORDER BY revision"),
            (std::vector<std::string>{"1:base", "2:second", "3:other second", "4:third", "5:stale", "6:mine"}));
}

// Earlier texts are one row each, held at the revision count and time of the last copy that held
// them, numbered by that order: a count of their own, or one above the row before.
TEST_F(PulledUpserts, EachEarlierTextIsKeptOnceAtTheLastCopyThatHeldIt) {
  for (const char* payload : {
           R"({"sync_id":"obs-1","revision":2,"title":"t","content":"from x","replaced_at":"2026-01-01 00:00:00"})",
           R"({"sync_id":"obs-1","revision":2,"title":"t","content":"from y","replaced_at":"2026-01-02 00:00:00"})",
           R"({"sync_id":"obs-1","revision":2,"title":"t","content":"from y","replaced_at":"2026-01-01 00:00:00"})",
           R"({"sync_id":"obs-1","revision":2,"title":"t","content":"from z","replaced_at":"2026-01-03 00:00:00"})",
           R"({"sync_id":"obs-1","revision":5,"title":"t","content":"from x","replaced_at":"2026-01-04 00:00:00"})",
       })
    ASSERT_TRUE(version(payload)) << payload;
  EXPECT_EQ(ts.texts("SELECT revision || ':' || ifnull(held_revision, '-') || ':' || content || ':' || replaced_at "
                     "FROM observation_versions ORDER BY revision"),
            (std::vector<std::string>{"2:2:from y:2026-01-02 00:00:00", "3:2:from z:2026-01-03 00:00:00",
                                      "5:5:from x:2026-01-04 00:00:00"}));
}

TEST_F(PulledUpserts, MemoryContentRulesAndReviewDates) {
  const std::string long_title(100, 'x');
  ASSERT_TRUE(memory(R"({"sync_id":"obs-1","session_id":"s1","type":"Decision","title":")" + long_title +
                         R"(","content":"keep <private>secret</private> this","project":" My App ",)"
                         R"("scope":"GLOBAL","created_at":"2026-01-31 10:00:00"})",
                     40));
  EXPECT_EQ(ts.texts("SELECT type || '|' || title || '|' || content || '|' || project || '|' || scope || '|' || "
                     "review_after FROM observations"),
            std::vector<std::string>{"decision|" + std::string(25, 'x') +
                                     "... [truncated]|keep [REDACTED] this|"
                                     "my app|global|2026-07-31 10:00:00"});
  EXPECT_EQ(memory(R"({"sync_id":" ","session_id":"s1"})").error().message(), kObservationPayloadRequired);
  EXPECT_EQ(memory(R"({"sync_id":"obs-9","session_id":"nobody","title":"t","content":"c"})").error().kind(),
            StoreError::Kind::Database);
}

// A pulled memory's row is written once, its review date with it: each further write of the row
// would index its text again.
TEST_F(PulledUpserts, AMemoryIsWrittenOnceWithItsReviewDate) {
  ts.exec("CREATE TEMP TABLE row_writes (event TEXT)");
  ts.exec(
      "CREATE TEMP TRIGGER count_inserts AFTER INSERT ON observations BEGIN "
      "INSERT INTO row_writes VALUES ('insert ' || NEW.sync_id); END");
  ts.exec(
      "CREATE TEMP TRIGGER count_updates AFTER UPDATE ON observations BEGIN "
      "INSERT INTO row_writes VALUES ('update ' || NEW.sync_id); END");
  const auto writes = [&] {
    auto seen = ts.texts("SELECT event FROM row_writes ORDER BY rowid");
    ts.exec("DELETE FROM row_writes");
    return seen;
  };
  const auto review = [&](std::string_view sync_id) {
    return ts.texts("SELECT ifnull(review_after, '-') FROM observations WHERE sync_id = ?1", {sync_id});
  };
  const auto pulled = [](std::string_view sync_id, std::string_view type, std::string_view content, int revision) {
    return R"({"sync_id":")" + std::string(sync_id) + R"(","session_id":"s1","type":")" + std::string(type) +
           R"(","title":"t","content":")" + std::string(content) + R"(","revision_count":)" + std::to_string(revision) +
           R"(,"created_at":"2026-01-31 10:00:00"})";
  };
  using Texts = std::vector<std::string>;

  ASSERT_TRUE(memory(pulled("obs-1", "decision", "first", 1)));
  EXPECT_EQ(writes(), Texts{"insert obs-1"});
  EXPECT_EQ(review("obs-1"), Texts{"2026-07-31 10:00:00"});
  ASSERT_TRUE(memory(pulled("obs-2", "bugfix", "first", 1)));
  EXPECT_EQ(writes(), Texts{"insert obs-2"});
  EXPECT_EQ(review("obs-2"), Texts{"-"});

  // Kept type, kept date, even one that is no longer its window after created_at.
  ts.exec("UPDATE observations SET review_after = '2026-03-01 00:00:00' WHERE sync_id = 'obs-1'");
  writes();
  ASSERT_TRUE(memory(pulled("obs-1", "decision", "second", 2)));
  EXPECT_EQ(writes(), Texts{"update obs-1"});
  EXPECT_EQ(review("obs-1"), Texts{"2026-03-01 00:00:00"});
  // A new type of the three: its window from created_at; any other type: none.
  ASSERT_TRUE(memory(pulled("obs-2", "policy", "second", 2)));
  EXPECT_EQ(writes(), Texts{"update obs-2"});
  EXPECT_EQ(review("obs-2"), Texts{"2027-01-31 10:00:00"});
  ASSERT_TRUE(memory(pulled("obs-1", "bugfix", "third", 3)));
  EXPECT_EQ(writes(), Texts{"update obs-1"});
  EXPECT_EQ(review("obs-1"), Texts{"-"});
  // Pulled again as it is held: nothing is written.
  ASSERT_TRUE(memory(pulled("obs-1", "bugfix", "third", 3)));
  EXPECT_EQ(writes(), Texts{});
  EXPECT_EQ(ts.integer("SELECT count(*) FROM observations_fts WHERE observations_fts MATCH 'third'"), 1);
}

// A memory hard-deleted here stays deleted whatever copy of it or of its texts comes, however late;
// a prompt's tombstone keeps out only copies made before it.
TEST_F(PulledUpserts, AHardDeletionBlocksEveryCopyAndAPromptTombstoneOnlyOlderOnes) {
  ts.exec("INSERT INTO observation_deletions (sync_id, deleted_at) VALUES ('obs-1', '2026-05-01 12:00:00')");
  ts.exec(
      "INSERT INTO prompt_deletions (sync_id, session_id, project, deleted_at) VALUES "
      "('pr-1', 's1', 'app', '2026-05-01T14:00:00+02:00')");
  for (const char* at : {"2026-05-01T12:00:00Z", "2026-05-01 12:00:01", "2030-01-01 00:00:00"})
    ASSERT_TRUE(memory(std::string(R"({"sync_id":"obs-1","session_id":"s1","title":"t","content":"c",)"
                                   R"("revision_count":9,"updated_at":")") +
                       at + "\"}"));
  ASSERT_TRUE(
      version(R"({"sync_id":"obs-1","revision":1,"title":"t","content":"c","replaced_at":"2030-01-01 00:00:00"})"));
  // Made before or at the deletion (an offset compared as UTC): stays deleted.
  ASSERT_TRUE(prompt(R"({"sync_id":"pr-1","session_id":"s1","content":"c","created_at":"2026-05-01 12:00:00"})"));
  EXPECT_EQ(ts.integer("SELECT COUNT(*) FROM observations"), 0);
  EXPECT_EQ(ts.integer("SELECT COUNT(*) FROM observation_versions"), 0);
  EXPECT_EQ(ts.integer("SELECT COUNT(*) FROM prompts"), 0);

  // A second later: the prompt's tombstone ends and the row is stored.
  ASSERT_TRUE(prompt(R"({"sync_id":"pr-1","session_id":"s1","content":"c","created_at":"2026-05-01 12:00:01"})"));
  EXPECT_EQ(ts.integer("SELECT COUNT(*) FROM prompts WHERE project = ''"), 1);
  EXPECT_EQ(ts.integer("SELECT COUNT(*) FROM observation_deletions"), 1);
  EXPECT_EQ(ts.integer("SELECT COUNT(*) FROM prompt_deletions"), 0);
}

TEST_F(PulledUpserts, SessionsAndVersions) {
  ASSERT_TRUE(session(R"({"id":"s2","project":"App","directory":"relative","started_at":""})"));
  EXPECT_EQ(ts.texts("SELECT project || '|' || directory || '|' || (started_at <> '') FROM sessions WHERE id = 's2'"),
            std::vector<std::string>{"app||1"});
  ASSERT_TRUE(session(R"({"id":"s1","project":"app","directory":"/new","started_at":"2026-01-01 00:00:00",)"
                      R"("ended_at":"2026-01-01 01:00:00","summary":"done"})"));
  ASSERT_TRUE(session(R"({"id":"s1","project":"app","directory":"/new","started_at":""})"));
  EXPECT_EQ(ts.texts("SELECT directory || '|' || started_at || '|' || ended_at || '|' || summary FROM sessions "
                     "WHERE id = 's1'"),
            std::vector<std::string>{"/new|2026-01-01 00:00:00|2026-01-01 01:00:00|done"});
  EXPECT_EQ(session(R"({"id":"  "})").error().message(), kSessionPayloadRequired);

  // A version of a memory not held here is kept; its title keeps the content rules.
  ASSERT_TRUE(version(R"({"sync_id":" obs-1 ","revision":2,"title":"first  title","content":"a",)"
                      R"("replaced_at":"2026-01-01 00:00:00"})"));
  ASSERT_TRUE(version(R"({"sync_id":"obs-1","revision":2,"title":"first title","content":"a",)"
                      R"("replaced_at":"2026-01-01 00:00:00"})"));
  ASSERT_TRUE(version(R"({"sync_id":"obs-1","revision":2,"title":"second","content":"b",)"
                      R"("replaced_at":"2026-01-01 00:00:01"})"));
  EXPECT_EQ(ts.texts("SELECT observation_sync_id || '|' || revision || '|' || title FROM observation_versions "
                     "ORDER BY revision"),
            (std::vector<std::string>{"obs-1|2|first title", "obs-1|3|second"}));
  EXPECT_EQ(version(R"({"sync_id":"obs-1","revision":0})").error().message(), kVersionPayloadRequired);
  EXPECT_EQ(prompt(R"({"sync_id":"pr-1"})").error().message(), kPromptPayloadRequired);
}

TEST(DecodeSyncPayload, StringWrappedRecordsAndFailures) {
  EXPECT_EQ(decode_session_payload(R"(  "{\"id\":\"s1\"}"  )")->id, "s1");
  EXPECT_EQ(decode_session_payload(R"({"id":"s1"})")->id, "s1");
  for (const char* bad : {"", "   ", R"("{\"id\":1}")", R"("unterminated)", R"({"id":"a","id":"b"})"}) {
    auto out = decode_session_payload(bad);
    ASSERT_FALSE(out) << bad;
    EXPECT_EQ(out.error().kind(), StoreError::Kind::Json) << bad;
    EXPECT_TRUE(out.error().message().starts_with("serialization error: ")) << out.error().message();
  }
  EXPECT_EQ(comparable_time(" 2026-05-01T14:00:00.5+02:00 "), "2026-05-01 12:00:00");
  EXPECT_EQ(comparable_time(" yesterday "), "yesterday");
}

// A payload read from the pull page's tokens decodes as its text does, each record and each
// failure alike: an error names its place within the payload, not within the page.
TEST(DecodeSyncPayload, ThePageTokensReadAsTheText) {
  const std::string payloads[] = {
      R"({"sync_id":"obs-1","session_id":"s1","type":"decision","title":"T","content":"C","project":"App",)"
      R"("revision_count":2,"extra":{"deep":[1,{"x":null}]},"review_after":"2027-01-01 00:00:00"})",
      R"(["obs-2","s1","bugfix","Title","Body"])",
      R"("{\"sync_id\":\"obs-3\",\"session_id\":\"s1\"}")",
      R"({"sync_id":"obs-4","revision_count":2.0})",
      R"({"sync_id":"obs-5","title":7})",
      R"([1])",
      "null",
  };
  for (const std::string& payload : payloads) {
    const std::string page = R"({"seq":1,"payload":)" + payload + R"(,"after":[true]})";
    auto in = util::JsonCursor::parse(page);
    ASSERT_TRUE(in) << page;
    std::optional<util::JsonCursor> tokens;
    std::string text;
    const util::JsonFieldReader at_payload = [&](util::JsonCursor& c,
                                                 std::string_view) -> std::expected<void, util::JsonError> {
      tokens = c;
      auto written = c.read_value_text();
      if (!written) return std::unexpected(written.error());
      text = *written;
      return {};
    };
    ASSERT_TRUE(util::read_record(*in, {"page"}, {util::field("payload", at_payload)})) << page;
    ASSERT_TRUE(tokens) << page;
    const auto from_text = decode_observation_payload(text);
    const auto from_tokens = decode_observation_payload(text, &*tokens);
    ASSERT_EQ(from_tokens.has_value(), from_text.has_value()) << payload;
    if (from_text)
      EXPECT_EQ(*from_tokens, *from_text) << payload;
    else
      EXPECT_EQ(from_tokens.error().message(), from_text.error().message()) << payload;
  }
  // The same tokens serve every reader.
  auto session = util::JsonCursor::parse(R"([{"id":"s9","project":"app"}])");
  ASSERT_TRUE(session && session->enter_array("a sequence") && session->next_element());
  EXPECT_EQ(decode_session_payload(R"({"id":"s9","project":"app"})", &*session)->project, "app");
}

}  // namespace upserts_test
}  // namespace velto::pull
