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
      // tool cleared; an older updated_at still overwrites; a soft-deleted row comes back.
      {R"({"sync_id":"obs-1","session_id":"s1","title":"t","content":"c","updated_at":"2020-01-01 00:00:00"})",
       "5|2|pr-1|/kept|-|2026-01-01 00:00:00|2020-01-01 00:00:00|-"},
      {R"({"sync_id":"obs-1","session_id":"s1","title":"t","content":"c","revision_count":3,"directory":"rel/dir",)"
       R"("tool_name":"bash"})",
       "3|2|pr-1|/kept|bash|2026-01-01 00:00:00|2020-01-01 00:00:00|-"},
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
  ASSERT_TRUE(version(R"({"sync_id":"obs-1","revision":2,"title":"second","content":"b"})"));
  EXPECT_EQ(ts.texts("SELECT observation_sync_id || '|' || title FROM observation_versions"),
            std::vector<std::string>{"obs-1|first title"});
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
