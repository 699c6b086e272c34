/*
 * Hashes four messages of known SHA-512 digest and compares each result, written as lowercase hex,
 * with the expected text: the empty message, a short one, one of 112 bytes and one holding a zero
 * byte. 112 bytes leave too little room for padding and length in one 128-byte block, so that case
 * hashes two blocks.
 */
#include "platform/sha512.h"

#include <gtest/gtest.h>

#include <string>

namespace pelto::platform {
namespace {

// Each byte gives two digits, high nibble first: 0x0a gives "0a", 0xff gives "ff".
std::string hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

TEST(Sha512Test, StandardVectors) {
  struct Case {
    std::string message;
    const char* digest;
  };
  const Case cases[] = {
      {"",
       "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877"
       "ee"
       "c2f63b931bd47417a81a538327af927da3e"},
      {"abc",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3f"
       "ee"
       "bbd454d4423643ce80e2a9ac94fa54ca49f"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmn"
       "op"
       "qrsmnopqrstnopqrstu",
       "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b"
       "54"
       "33ac7d329eeb6dd26545e96e55b874be909"},
      // Bytes of every value, zeros included, count as themselves.
      {std::string("\0\xff", 2),
       "fb9c0429487655082fe197f64eb8f045a706a4a5de8817478ee3ab47e208c27fd87502458026613794e69b0d1b3"
       "fc6"
       "916456754bd08088422144503682db5986"},
  };
  for (const Case& c : cases) {
    Result<std::string> digest = sha512(c.message);
    // ASSERT ends the test at the first failure, so *digest is read only when the hash succeeded.
    ASSERT_TRUE(digest.ok()) << digest.error().message();
    EXPECT_EQ(hex(*digest), c.digest) << "message of " << c.message.size() << " bytes";
  }
}

}  // namespace
}  // namespace pelto::platform
