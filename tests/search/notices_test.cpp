#include "search/notices.hpp"

#include <gtest/gtest.h>

namespace velto::search {
namespace notices_test {

TEST(SearchNotices, MoreResultsNoteCountsUpToTheCap) {
  struct Case {
    std::uint64_t count;
    std::uint64_t cap;
    std::string option;
    std::string amount;
  };
  const Case cases[] = {
      {3, 10, "all_projects", "3"},
      {9, 10, "--all-projects", "9"},
      {10, 10, "--all-projects", "10 or more"},
      // A caller whose count ran past the cap still says how many it saw.
      {12, 10, "all_projects", "12 or more"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(more_results_note("p", c.count, c.cap, c.option),
              "Nothing in p, which is the project this directory belongs to, but " + c.amount + " elsewhere - pass " +
                  c.option + " to search the whole store.");
  }
}

}  // namespace notices_test
}  // namespace velto::search
