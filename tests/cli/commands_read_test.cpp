// The reading commands through the real binary: what each lists, and each notice under exactly
// its condition.

#include <gtest/gtest.h>

#include "support/cli_sandbox.hpp"

namespace velto::cli {
namespace {

using testing::CliSandbox;
using testing::report_of;

TEST(RecentCommand, SummariesAreLeftOutAndCounted) {
  CliSandbox box;
  ASSERT_EQ(box.run({"save", "First", "one"}).status, 0);
  ASSERT_EQ(box.run({"save", "Wrap-up", "what the session did", "--type", "session_summary"}).status, 0);
  ASSERT_EQ(box.run({"save", "Second", "two"}).status, 0);
  ASSERT_EQ(box.run({"save", "Wrap-up two", "more of it", "--type", "session_summary"}).status, 0);

  const auto plain = box.run({"recent"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  const auto rows = report_of(plain);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["title"], "Second");
  EXPECT_EQ(plain.err, "velto recent: 2 session summaries left out \xE2\x80\x94 pass --summaries to see them.\n");

  const auto all = box.run({"recent", "--summaries"});
  EXPECT_EQ(report_of(all).size(), 4u);
  EXPECT_EQ(all.err, "");

  // A limit of 0 lists one memory.
  EXPECT_EQ(report_of(box.run({"recent", "--limit", "0", "--summaries"})).size(), 1u);
}

TEST(RecentCommand, AnEmptyDetectedProjectPointsAtTheOthers) {
  CliSandbox box;
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(box.run({"save", "Elsewhere " + std::to_string(i), "body", "--project", "other"}).status, 0);
  const auto empty = box.run({"recent"});
  ASSERT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out, "[]\n");
  EXPECT_EQ(empty.err,
            "velto: Nothing in work, which is the project this directory belongs to, but 3 elsewhere - pass "
            "--all-projects to search the whole store.\n");
  // A project named on the command line was not detected: no notice.
  const auto named = box.run({"recent", "--project", "work"});
  EXPECT_EQ(named.out, "[]\n");
  EXPECT_EQ(named.err, "");
  // --all-projects wins over --project... which the parser refuses together; alone it lists all.
  EXPECT_EQ(report_of(box.run({"recent", "--all-projects"})).size(), 3u);
}

}  // namespace
}  // namespace velto::cli
