/*
 * Checks that equalInConstantTime calls strings equal only for identical bytes, in either argument
 * order, against a 128-byte digest altered at either end, shortened, lengthened or emptied.
 */
#include "common/constant_time.h"

#include <gtest/gtest.h>

#include <string>

namespace pelto {
namespace {

TEST(ConstantTimeTest, EqualOnlyForTheSameBytes) {
  const std::string digest(128, 'a');
  struct Case {
    std::string other;
    bool equal;
  };
  const Case cases[] = {
      {digest, true},
      {"b" + digest.substr(1), false},
      {digest.substr(1) + "b", false},
      {digest.substr(1), false},  // a prefix
      {digest + "a", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.other);
    EXPECT_EQ(equalInConstantTime(digest, c.other), c.equal);
    // Swapped arguments must give the same answer, so a shorter first string counts too.
    EXPECT_EQ(equalInConstantTime(c.other, digest), c.equal);
  }
  EXPECT_TRUE(equalInConstantTime("", ""));
  // A difference in the high bit alone counts.
  EXPECT_FALSE(equalInConstantTime("\x81", "\x01"));
}

}  // namespace
}  // namespace pelto
