/*
 * Checks reading a page of stored mutations and turning one of them into a journal row.
 * read_stored_mutations takes a JSON array whose records are objects or seven-element arrays, and
 * it fails as a whole if one record is bad, so a caller never gets part of a page.
 * pulled_change_row then copies the fields and marks the row's source as remote.
 */
#include "sync/pulled_record.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velto::sync {
namespace pulled_record_test {

TEST(StoredMutations, ObjectAndArrayFormsKeepThePayloadAsWritten) {
  auto list = read_stored_mutations(
      R"([{"occurred_at":"t","seq":-3,"project":"","entity":"observation","entity_key":"k","op":"upsert",)"
      R"("payload":{"z":1,"a":[true,null]},"extra":[1,{"deep":[]}]},)"
      R"( [7,"app","prompt","p","delete",null,"u"]])");
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  // The payload is kept as the text it came in, with z still before a; parsing and printing it
  // again could change that. The unknown member extra is dropped.
  EXPECT_EQ((*list)[0], (StoredMutation{-3, "", "observation", "k", "upsert", R"({"z":1,"a":[true,null]})", "t"}));
  // A null payload is present, not missing, and is kept as the four letters null.
  EXPECT_EQ((*list)[1], (StoredMutation{7, "app", "prompt", "p", "delete", "null", "u"}));

  const store::SyncMutationRow row = pulled_change_row((*list)[1]);
  EXPECT_EQ(row.seq, 7);
  EXPECT_EQ(row.source, "remote");
  EXPECT_EQ(row.payload, "null");
  EXPECT_EQ(row.project, "app");
  EXPECT_TRUE(read_stored_mutations("[]")->empty());
}

TEST(StoredMutations, OneBadRecordFailsThePage) {
  // Holds every member but occurred_at, so a case can leave it missing or add to it. Its first 8
  // characters are "seq":1, with the comma, which one case reuses.
  const std::string good = R"("seq":1,"project":"p","entity":"e","entity_key":"k","op":"upsert","payload":{})";
  struct Case {
    std::string text;
    std::string reason;
  };
  const Case cases[] = {
      {"[{" + good + "}]", "missing field `occurred_at`"},
      {"[{" + good + R"(,"occurred_at":"t","op":"x"}])", "duplicate field `op`"},
      {R"([{"seq":5.0,"project":"p"}])", "invalid type"},
      {R"([{"seq":"5","project":"p"}])", "invalid type"},
      {"[{" + good.substr(0, 8) + R"("project":null}])", "invalid type"},
      {R"([{"SEQ":1,"project":"p","entity":"e","entity_key":"k","op":"o","payload":1,"occurred_at":"t"}])",
       "missing field `seq`"},
      {R"([[1,"p"]])", "invalid length 2, expected struct StoredMutation with 7 elements"},
      {R"([[1,"p","e","k","o",{},"t",8]])", "invalid length 8, expected struct StoredMutation with 7 elements"},
      {R"({"mutations":[]})", "a sequence"},
      {R"([1])", "struct StoredMutation"},
      {R"([] x)", ""},
  };
  for (const Case& c : cases) {
    auto out = read_stored_mutations(c.text);
    ASSERT_FALSE(out) << c.text;
    // An empty expected reason is found in any text, so for the last case only the failure and its
    // position are checked.
    EXPECT_NE(out.error().reason.find(c.reason), std::string::npos) << c.text << ": " << out.error().message();
    EXPECT_TRUE(out.error().position) << c.text;
  }
}

}  // namespace pulled_record_test
}  // namespace velto::sync
