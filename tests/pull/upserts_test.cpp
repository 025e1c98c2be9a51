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

TEST_F(PulledUpserts, MemoryCountersTimesAndOptionalColumns) {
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
      // Zero counters keep the local ones; absent optional texts: prompt and directory kept,
      // tool cleared; a later updated_at overwrites; a soft-deleted row comes back.
      {R"({"sync_id":"obs-1","session_id":"s1","title":"t","content":"c","updated_at":"2026-07-01 00:00:00"})",
       "5|2|pr-1|/kept|-|2026-01-01 00:00:00|2026-07-01 00:00:00|-"},
      // No edit time of its own: taken as the latest, keeping the row's time.
      {R"({"sync_id":"obs-1","session_id":"s1","title":"t","content":"c","revision_count":3,"directory":"rel/dir",)"
       R"("tool_name":"bash"})",
       "3|2|pr-1|/kept|bash|2026-01-01 00:00:00|2026-07-01 00:00:00|-"},
      // An older copy leaves the row as it is.
      {R"({"sync_id":"obs-1","session_id":"s1","title":"t","content":"c","revision_count":9,)"
       R"("updated_at":"2020-01-01 00:00:00"})",
       "3|2|pr-1|/kept|bash|2026-01-01 00:00:00|2026-07-01 00:00:00|-"},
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

// Two copies of one memory edited on two machines: whichever order they arrive in, the later edit
// is current, ties go the same way, and every text that lost is among the earlier versions.
TEST_F(PulledUpserts, TheLaterEditWinsInEitherOrderAndTheOtherIsKept) {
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
  };
  for (const Case& c : cases) {
    for (const bool a_first : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (a_first ? ", a first" : ", b first"));
      ts.exec("DELETE FROM observations");
      ts.exec("DELETE FROM observation_versions");
      ASSERT_TRUE(memory(copy("base", "2026-02-01 00:00:00", 1)));
      // What a local edit of the first copy records before its new text.
      ASSERT_TRUE(version(R"({"sync_id":"obs-1","revision":1,"title":"t","content":"base"})"));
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

// The count of local edits replaced: only a text not kept before, replaced by a copy that does not
// build on it (its revision count is no higher).
TEST_F(PulledUpserts, CountsTheLocalEditsAPulledCopyReplaced) {
  const auto apply = [&](const std::string& payload) {
    std::int64_t replaced = 0;
    auto p = decode_observation_payload(payload);
    EXPECT_TRUE(p);
    EXPECT_TRUE(in_write([&](Db& db) { return apply_observation_payload(db, *p, 50000, nullptr, &replaced); }));
    return replaced;
  };
  const auto copy = [](const std::string& content, const std::string& updated_at, int revision) {
    return R"({"sync_id":"obs-1","session_id":"s1","title":"t","content":")" + content + R"(","revision_count":)" +
           std::to_string(revision) + R"(,"updated_at":")" + updated_at + R"("})";
  };
  EXPECT_EQ(apply(copy("base", "2026-02-01 00:00:00", 1)), 0);
  // A later revision built on the one held: an ordinary update, its text kept all the same.
  EXPECT_EQ(apply(copy("second", "2026-02-02 00:00:00", 2)), 0);
  // A concurrent edit of the same revision, later: the one held was replaced.
  EXPECT_EQ(apply(copy("other second", "2026-02-03 00:00:00", 2)), 1);
  // Older, or the same again: nothing replaced.
  EXPECT_EQ(apply(copy("stale", "2026-01-01 00:00:00", 2)), 0);
  EXPECT_EQ(apply(copy("other second", "2026-02-03 00:00:00", 2)), 0);
  EXPECT_EQ(ts.texts("SELECT content FROM observations"), std::vector<std::string>{"other second"});
  EXPECT_EQ(ts.texts("SELECT revision || ':' || content FROM observation_versions ORDER BY revision"),
            (std::vector<std::string>{"1:base", "2:second", "3:stale"}));
}

// A revision already held with another machine's text keeps it, and the new text goes above
// rather than being dropped; the same text again is not kept twice.
TEST_F(PulledUpserts, AVersionWhoseRevisionHoldsAnotherTextGoesAbove) {
  for (const char* payload : {R"({"sync_id":"obs-1","revision":2,"title":"t","content":"from x"})",
                              R"({"sync_id":"obs-1","revision":2,"title":"t","content":"from y"})",
                              R"({"sync_id":"obs-1","revision":2,"title":"t","content":"from y"})",
                              R"({"sync_id":"obs-1","revision":5,"title":"t","content":"from x"})"})
    ASSERT_TRUE(version(payload)) << payload;
  EXPECT_EQ(ts.texts("SELECT revision || ':' || content FROM observation_versions ORDER BY revision"),
            (std::vector<std::string>{"2:from x", "3:from y", "5:from x"}));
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
  const auto pulled = [](std::string_view sync_id, std::string_view type, std::string_view content) {
    return R"({"sync_id":")" + std::string(sync_id) + R"(","session_id":"s1","type":")" + std::string(type) +
           R"(","title":"t","content":")" + std::string(content) + R"(","created_at":"2026-01-31 10:00:00"})";
  };
  using Texts = std::vector<std::string>;

  ASSERT_TRUE(memory(pulled("obs-1", "decision", "first")));
  EXPECT_EQ(writes(), Texts{"insert obs-1"});
  EXPECT_EQ(review("obs-1"), Texts{"2026-07-31 10:00:00"});
  ASSERT_TRUE(memory(pulled("obs-2", "bugfix", "first")));
  EXPECT_EQ(writes(), Texts{"insert obs-2"});
  EXPECT_EQ(review("obs-2"), Texts{"-"});

  // Kept type, kept date, even one that is no longer its window after created_at.
  ts.exec("UPDATE observations SET review_after = '2026-03-01 00:00:00' WHERE sync_id = 'obs-1'");
  writes();
  ASSERT_TRUE(memory(pulled("obs-1", "decision", "second")));
  EXPECT_EQ(writes(), Texts{"update obs-1"});
  EXPECT_EQ(review("obs-1"), Texts{"2026-03-01 00:00:00"});
  // A new type of the three: its window from created_at; any other type: none.
  ASSERT_TRUE(memory(pulled("obs-2", "policy", "second")));
  EXPECT_EQ(writes(), Texts{"update obs-2"});
  EXPECT_EQ(review("obs-2"), Texts{"2027-01-31 10:00:00"});
  ASSERT_TRUE(memory(pulled("obs-1", "bugfix", "third")));
  EXPECT_EQ(writes(), Texts{"update obs-1"});
  EXPECT_EQ(review("obs-1"), Texts{"-"});
  // Pulled again as it is held: nothing is written.
  ASSERT_TRUE(memory(pulled("obs-1", "bugfix", "third")));
  EXPECT_EQ(writes(), Texts{});
  EXPECT_EQ(ts.integer("SELECT count(*) FROM observations_fts WHERE observations_fts MATCH 'third'"), 1);
}

TEST_F(PulledUpserts, TombstonesKeepDeletedRowsDeletedUntilALaterCopyComes) {
  ts.exec("INSERT INTO observation_deletions (sync_id, deleted_at) VALUES ('obs-1', '2026-05-01 12:00:00')");
  ts.exec(
      "INSERT INTO prompt_deletions (sync_id, session_id, project, deleted_at) VALUES "
      "('pr-1', 's1', 'app', '2026-05-01T14:00:00+02:00')");
  // Made before or at the deletion (an offset compared as UTC): stays deleted.
  ASSERT_TRUE(memory(R"({"sync_id":"obs-1","session_id":"s1","title":"t","content":"c",)"
                     R"("updated_at":"2026-05-01T12:00:00Z"})"));
  ASSERT_TRUE(version(R"({"sync_id":"obs-1","revision":1,"title":"t","content":"c"})"));
  ASSERT_TRUE(prompt(R"({"sync_id":"pr-1","session_id":"s1","content":"c","created_at":"2026-05-01 12:00:00"})"));
  EXPECT_EQ(ts.integer("SELECT COUNT(*) FROM observations"), 0);
  EXPECT_EQ(ts.integer("SELECT COUNT(*) FROM observation_versions"), 0);
  EXPECT_EQ(ts.integer("SELECT COUNT(*) FROM prompts"), 0);

  // A second later: the tombstone ends and the row is stored.
  ASSERT_TRUE(memory(R"({"sync_id":"obs-1","session_id":"s1","title":"t","content":"c",)"
                     R"("updated_at":"2026-05-01 12:00:01"})"));
  ASSERT_TRUE(prompt(R"({"sync_id":"pr-1","session_id":"s1","content":"c","created_at":"2026-05-01 12:00:01"})"));
  EXPECT_EQ(ts.integer("SELECT COUNT(*) FROM observations"), 1);
  EXPECT_EQ(ts.integer("SELECT COUNT(*) FROM prompts WHERE project = ''"), 1);
  EXPECT_EQ(ts.integer("SELECT COUNT(*) FROM observation_deletions"), 0);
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

  ASSERT_TRUE(version(R"({"sync_id":" obs-1 ","revision":2,"title":"first  title","content":"a"})"));
  ASSERT_TRUE(version(R"({"sync_id":"obs-1","revision":2,"title":"first title","content":"a"})"));
  // Revision 2 keeps its text; another machine's text of the same revision goes above it.
  ASSERT_TRUE(version(R"({"sync_id":"obs-1","revision":2,"title":"second","content":"b"})"));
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
