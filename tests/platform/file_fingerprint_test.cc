#include "platform/file_fingerprint.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.h"

namespace pelto::platform {
namespace {

namespace fs = std::filesystem;

class FingerprintTest : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& content) {
    const fs::path path = dir_ / name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    return path.string();
  }
  Fingerprint of(const std::string& content, std::int64_t upTo = kFingerprintBytes) {
    Result<SharedFile> file = SharedFile::open(write("f", content));
    EXPECT_TRUE(file.ok());
    if (!file.ok()) return {};
    Result<Fingerprint> head = fingerprintOf(*file, upTo);
    EXPECT_TRUE(head.ok());
    return head.ok() ? *head : Fingerprint{};
  }

  testsupport::TempDir dir_{"pelto-fp"};
};

TEST_F(FingerprintTest, CoversTheHeadUpToOneKibibyte) {
  const std::string head(1024, 'h');
  // Stored fingerprints must compare equal across versions: the hash is
  // fixed (64-bit FNV-1a of the empty text and of "a").
  EXPECT_EQ(of(""), (Fingerprint{0xcbf29ce484222325ull, 0}));
  EXPECT_EQ(of("a"), (Fingerprint{0xaf63dc4c8601ec8cull, 1}));
  EXPECT_EQ(fnv1a("a"), 0xaf63dc4c8601ec8cull);
  // Only the first 1 KiB counts, and only as far as asked.
  EXPECT_EQ(of(head + "tail one"), of(head + "other tail"));
  EXPECT_EQ(of(head).bytes, 1024);
  EXPECT_EQ(of("short\n").bytes, 6);
  EXPECT_EQ(of("abcdef", 3), of("abc"));
  EXPECT_NE(of("abd"), of("abc"));
  // A head fingerprinted piece by piece, as it is read, is the same.
  EXPECT_EQ(extended(extended(extended({}, ""), "ab"), "c\n"), of("abc\n"));
  EXPECT_EQ(extended({}, ""), of(""));
}

TEST_F(FingerprintTest, SameFileNeedsTheIdentityAndTheHead) {
  const std::string path = write("app.log", "first line\nsecond line\n");
  Result<SharedFile> file = SharedFile::open(path);
  ASSERT_TRUE(file.ok());
  Result<FileState> state = file->state();
  ASSERT_TRUE(state.ok());
  Result<Fingerprint> head = fingerprintOf(*file, 11);
  ASSERT_TRUE(head.ok());
  const FileSignature signature{state->identity, *head};

  struct Case {
    std::string name;
    FileSignature expected;
    bool same;
  };
  FileSignature otherIdentity = signature;
  ++otherIdentity.identity.index;
  FileSignature otherHead = signature;
  ++otherHead.head.hash;
  FileSignature longerHead = signature;
  longerHead.head.bytes = 200;  // more than the file holds: it was cut
  const std::vector<Case> cases = {
      {"same", signature, true},
      {"identity only", FileSignature{state->identity, {}}, true},
      {"another identity", otherIdentity, false},
      {"another head", otherHead, false},
      {"head longer than the file", longerHead, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<bool> same = isSameFile(*file, *state, c.expected);
    ASSERT_TRUE(same.ok()) << same.error().message();
    EXPECT_EQ(*same, c.same);
  }
}

}  // namespace
}  // namespace pelto::platform
