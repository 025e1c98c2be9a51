#include "platform/acl.hpp"

#include <gtest/gtest.h>

#include <array>
#include <initializer_list>
#include <string>

namespace velto::platform {
namespace {

std::string list_of(std::initializer_list<std::array<std::uint32_t, 3>> entries, std::uint32_t version = 2) {
  std::string bytes;
  auto put = [&bytes](std::uint32_t value, int width) {
    for (int i = 0; i < width; ++i) bytes += static_cast<char>((value >> (8 * i)) & 0xff);
  };
  put(version, 4);
  for (const auto& [tag, perm, id] : entries) {
    put(tag, 2);
    put(perm, 2);
    put(id, 4);
  }
  return bytes;
}

// Only the named entries are grants, each cut down by the mask, whichever order the mask comes
// in; what is not this format is no list at all, so a caller cannot take it for an empty one.
TEST(AccessList, NamedEntriesAreGrantsCutDownByTheMask) {
  const auto grants = parse_access_list(list_of({{0x01, 7, 0xffffffff},
                                                 {0x02, 7, 65534},
                                                 {0x04, 5, 0xffffffff},
                                                 {0x08, 6, 100},
                                                 {0x10, 5, 0xffffffff},
                                                 {0x20, 0, 0xffffffff}}));
  ASSERT_TRUE(grants);
  ASSERT_EQ(grants->size(), 2u);
  EXPECT_FALSE((*grants)[0].group);
  EXPECT_EQ((*grants)[0].id, 65534u);
  EXPECT_EQ((*grants)[0].perm, 5);
  EXPECT_TRUE((*grants)[1].group);
  EXPECT_EQ((*grants)[1].id, 100u);
  EXPECT_EQ((*grants)[1].perm, 4);

  EXPECT_TRUE(parse_access_list(list_of({{0x01, 6, 0xffffffff}, {0x04, 4, 0xffffffff}}))->empty());
  EXPECT_FALSE(parse_access_list(list_of({{0x02, 7, 1}}, 1)));
  EXPECT_FALSE(parse_access_list(list_of({{0x02, 7, 1}}).substr(0, 10)));
  EXPECT_FALSE(parse_access_list(""));
}

}  // namespace
}  // namespace velto::platform
