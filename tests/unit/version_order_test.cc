#include "core/version_order.h"

#include <gtest/gtest.h>

namespace varo {
namespace {

// The order both the portal's "version" and a build's version resource are held to.
TEST(VersionOrderTest, OrdersDottedNumbersAndPreReleases) {
  enum class Want { Older, Equal, Newer, Unordered };
  struct Case {
    const char* a;
    const char* b;
    Want want;
  };
  const Case cases[] = {
      {"1.2.3", "1.2.3", Want::Equal},
      {"1.2.3", "1.2.4", Want::Older},
      {"1.10.0", "1.9.0", Want::Newer},               // parts are numbers, not text
      {"2", "10", Want::Older},
      {"1.2", "1.2.0", Want::Equal},                  // a missing part counts as 0
      {"1.2", "1.2.0.1", Want::Older},
      {"01.002", "1.2", Want::Equal},                 // leading zeros do not count
      {"99999999999999999999.0", "99999999999999999998.9", Want::Newer},  // beyond 64 bits
      {"1.5.0-rc.2", "1.5.0", Want::Older},           // a pre-release is older than its release
      {"1.5.0", "1.5.0-rc.2", Want::Newer},
      {"1.5.0-rc.2", "1.4.9", Want::Newer},           // but newer than the release before
      {"1.5.0-rc.2", "1.5.0-rc.10", Want::Older},     // numeric identifiers as numbers
      {"1.5.0-alpha", "1.5.0-beta", Want::Older},     // words in ASCII order
      {"1.5.0-1", "1.5.0-alpha", Want::Older},        // a number below any word
      {"1.5.0-rc", "1.5.0-rc.1", Want::Older},        // the shorter suffix is older
      {"1.5.0-rc.1", "1.5-rc.1", Want::Equal},
      {"1.5.0-x-y", "1.5.0-x-z", Want::Older},        // "-" belongs to the identifier
      // Version resources: four numbers of 16 bits each.
      {"1.4.2.0", "1.4.2", Want::Equal},
      {"1.4.2.1", "1.4.2", Want::Newer},
      {"65535.0.0.0", "1.65535.65535.65535", Want::Newer},
      // What cannot be ordered.
      {"", "1", Want::Unordered},
      {"test", "1", Want::Unordered},
      {"v1.2", "1.2", Want::Unordered},
      {"1..2", "1.2", Want::Unordered},
      {"1.2.", "1.2", Want::Unordered},
      {".1", "1", Want::Unordered},
      {"1.2 ", "1.2", Want::Unordered},
      {"1.2+build.5", "1.2", Want::Unordered},
      {"1.2-", "1.2", Want::Unordered},
      {"1.2-rc..1", "1.2", Want::Unordered},
      {"1.2-rc_1", "1.2", Want::Unordered},
      {"1", "1.2-\xc3\xa9", Want::Unordered},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    auto order = compare_versions(c.a, c.b);
    auto reverse = compare_versions(c.b, c.a);
    switch (c.want) {
      case Want::Unordered:
        EXPECT_FALSE(order.has_value());
        EXPECT_FALSE(reverse.has_value());
        break;
      case Want::Older:
        ASSERT_TRUE(order && reverse);
        EXPECT_TRUE(*order < 0);
        EXPECT_TRUE(*reverse > 0);
        break;
      case Want::Equal:
        ASSERT_TRUE(order && reverse);
        EXPECT_TRUE(*order == 0);
        EXPECT_TRUE(*reverse == 0);
        break;
      case Want::Newer:
        ASSERT_TRUE(order && reverse);
        EXPECT_TRUE(*order > 0);
        EXPECT_TRUE(*reverse < 0);
        break;
    }
  }
  EXPECT_FALSE(is_ordered_version(std::string(65, '1')));
  EXPECT_TRUE(is_ordered_version(std::string(64, '1')));
}

TEST(VersionOrderTest, FileVersionIsItsFourSixteenBitNumbers) {
  EXPECT_EQ(file_version_text(0x00010002, 0x00030004), "1.2.3.4");
  EXPECT_EQ(file_version_text(0xFFFF0000, 0x0000FFFF), "65535.0.0.65535");
  auto order = compare_versions(file_version_text(0x0001000A, 0), file_version_text(0x00010009, 0xFFFFFFFF));
  ASSERT_TRUE(order);
  EXPECT_TRUE(*order > 0);
}

}  // namespace
}  // namespace varo
