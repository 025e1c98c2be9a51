/*
 * Pins how raw names and paths become project names: the last path part, in lower case, with runs
 * of spaces folded to one.
 */
#include "rules/project_name.hpp"

#include <gtest/gtest.h>

#include <set>

namespace velto::rules {
namespace project_name_test {

TEST(ProjectName, NormalisesOnceAndComparesAsText) {
  const ProjectName name = ProjectName::normalize("C:\\work\\My  Project\\");
  EXPECT_EQ(name.str(), "my project");
  EXPECT_EQ(ProjectName::normalize(name), name);
  EXPECT_TRUE(name == std::string_view("my project"));
  // The right side is compared as given, not normalised first, so its capitals make it differ.
  EXPECT_FALSE(name == std::string_view("My Project"));

  EXPECT_TRUE(ProjectName().empty());
  EXPECT_EQ(ProjectName::normalize(" \t "), ProjectName());
  EXPECT_EQ(ProjectName::from_store("alpha"), ProjectName::normalize("Alpha"));

  const std::set<ProjectName> ordered{ProjectName::normalize("beta"), ProjectName::normalize("Alpha")};
  EXPECT_EQ(ordered.begin()->view(), "alpha");
}

}  // namespace project_name_test
}  // namespace velto::rules
