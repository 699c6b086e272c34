/*
 * Checks the version 4 UUID text made from fixed bytes, the shape and uniqueness of random ids,
 * and that random byte strings have the asked length and differ.
 */
#include "platform/random_id.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace pelto::platform {
namespace {

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

TEST(RandomIdTest, CanonicalVersion4TextFromAnyBytes) {
  struct Case {
    std::array<std::uint8_t, 16> bytes;
    std::string text;
  };
  // Byte 6 keeps only its low nibble under the version digit 4, and byte 8 its low six bits under
  // the variant: in the third case 0xcd becomes 4d and 0x01 becomes 81.
  const Case cases[] = {
      {{}, "00000000-0000-4000-8000-000000000000"},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
        0xff},
       "ffffffff-ffff-4fff-bfff-ffffffffffff"},
      {{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd,
        0xef},
       "01234567-89ab-4def-8123-456789abcdef"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatUuidV4(c.bytes), c.text);
}

TEST(RandomIdTest, IdsAreVersion4AndUnique) {
  std::set<std::string> seen;
  for (int i = 0; i < 5000; ++i) {
    Result<std::string> id = randomUuid();
    ASSERT_TRUE(id.ok()) << id.error().message();
    const std::string& text = *id;
    ASSERT_EQ(text.size(), 36u) << text;
    for (std::size_t j = 0; j < text.size(); ++j) {
      if (j == 8 || j == 13 || j == 18 || j == 23) {
        ASSERT_EQ(text[j], '-') << text;
      } else {
        ASSERT_TRUE(isLowerHex(text[j])) << text;
      }
    }
    // Position 14 is the version digit; position 19 is the variant digit, which must be 8, 9, a or
    // b.
    EXPECT_EQ(text[14], '4') << text;                                          // version
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;  // variant
    EXPECT_TRUE(seen.insert(text).second) << "repeated: " << text;
  }
}

// A salt that repeats, or bytes left as zeros, would make a handshake's
// digests replayable.
TEST(RandomIdTest, RandomBytesFillTheWholeCountAndDiffer) {
  // For counts 0 and 1 only the length is checked: two one-byte draws match by chance once in 256,
  // so differing and non-zero content are asked only from 16 bytes on.
  for (std::size_t count : {0u, 1u, 16u, 1000u}) {
    Result<std::string> a = randomBytes(count);
    Result<std::string> b = randomBytes(count);
    ASSERT_TRUE(a.ok() && b.ok());
    ASSERT_EQ(a->size(), count);
    ASSERT_EQ(b->size(), count);
    if (count >= 16) {
      EXPECT_NE(*a, *b);
      EXPECT_NE(a->find_first_not_of('\0'), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace pelto::platform
