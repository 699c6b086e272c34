// The Base64 that names the CSV header files.
#include "common/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace pelto {
namespace {

TEST(Base64Test, EncodesTheStandardAlphabetWithPadding) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      // The test vectors of RFC 4648.
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      // The two last letters of the alphabet, and bytes above 0x7f.
      {"\xfb\xff", "+/8="},
      {std::string("\0\x10\x83", 3), "ABCD"},
      {"\xff\xff\xff", "////"},
  };
  for (const auto& [bytes, encoded] : cases) EXPECT_EQ(base64Encode(bytes), encoded) << encoded;
}

}  // namespace
}  // namespace pelto
