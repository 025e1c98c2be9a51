/*
 * Sets the four variables afresh for each table row and compares the name that local_actor_name
 * picks from them, down to "unknown" when none is usable.
 */
#include "project/actor.hpp"

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"

namespace velto::project {
namespace actor_test {

using testing::ScopedEnv;

TEST(LocalActorName, EnvironmentPrecedence) {
  struct Case {
    std::optional<std::string> user, username, computer, host;
    std::string expected;
  };
  // Blank values and the byte \xFF, which is not valid UTF-8, are passed over, but a usable value
  // keeps its outer spaces.
  const Case cases[] = {
      {std::nullopt, "dev", std::nullopt, std::nullopt, "dev"},
      {"me", "dev", "box", "host", "me"},
      {"   ", "dev", std::nullopt, std::nullopt, "dev"},
      {std::nullopt, " dev ", std::nullopt, std::nullopt, " dev "},
      {"\xFF", std::nullopt, "box", std::nullopt, "box"},
      {"", "\t", std::nullopt, "host", "host"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "unknown"},
      {" ", " ", " ", " ", "unknown"},
  };
  for (const auto& c : cases) {
    ScopedEnv a("USER", c.user), b("USERNAME", c.username), d("COMPUTERNAME", c.computer), e("HOSTNAME", c.host);
    EXPECT_EQ(local_actor_name(), c.expected);
  }
}

}  // namespace actor_test
}  // namespace velto::project
