// The file a followed line came from, as the position stored with its offset
// must name it, and the first file checked against the one its start offset
// was chosen for.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "common/file_follower.h"
#include "platform/file_fingerprint.h"
#include "platform/shared_file.h"
#include "support/temp_dir.h"

namespace pelto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Long enough that a line already written always arrives first; on timeout next returns no line
// and the ASSERTs fail.
constexpr auto kDeadline = 20s;

// Opens, writes and closes on each call, so the test keeps no handle open on a file it later
// renames.
void append(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << text;
}

class FollowerSignatureTest : public ::testing::Test {
 protected:
  FollowerSignatureTest() { path_ = dir_ / "app.log"; }

  // The signature of the file at the path, fingerprinted over `bytes`.
  platform::FileSignature signatureNow(std::int64_t bytes) const {
    Result<platform::SharedFile> file = platform::SharedFile::open(path_.string());
    EXPECT_TRUE(file.ok());
    if (!file.ok()) return {};
    Result<platform::FileState> state = file->state();
    // The length must match what the follower fingerprinted: 3 after "a1\n", then 6 after "a2\n",
    // as a short file's fingerprint covers all of it.
    Result<platform::Fingerprint> head = platform::fingerprintOf(*file, bytes);
    EXPECT_TRUE(state.ok() && head.ok());
    if (!state.ok() || !head.ok()) return {};
    return platform::FileSignature{state->identity, *head};
  }

  static FollowerOptions fast() {
    FollowerOptions options;
    options.pollInterval = 5ms;
    return options;
  }

  testsupport::TempDir dir_{"pelto-ffs"};
  fs::path path_;
};

TEST_F(FollowerSignatureTest, LinesNameTheFileTheyCameFromAcrossARotation) {
  append(path_, "a1\n");
  FileFollower follower(path_.string(), 0, fast());
  std::optional<FollowedLine> a1 = follower.next(kDeadline);
  ASSERT_TRUE(a1);
  EXPECT_EQ(a1->file, signatureNow(3));
  // A short file's fingerprint grows with it.
  append(path_, "a2\n");
  std::optional<FollowedLine> a2 = follower.next(kDeadline);
  ASSERT_TRUE(a2);
  EXPECT_EQ(a2->file, signatureNow(6));
  // Kept from before the rename, so the renamed file's lines and its successor's can be told apart
  // by identity.
  const platform::FileSignature old = signatureNow(6);

  // The renamed file gets a late line a3 while the new one gets b1: a3 comes first and each line
  // names its own file.
  fs::rename(path_, dir_ / "app.log.1");
  append(dir_ / "app.log.1", "a3\n");
  append(path_, "b1\n");
  std::optional<FollowedLine> a3 = follower.next(kDeadline);
  std::optional<FollowedLine> b1 = follower.next(kDeadline);
  ASSERT_TRUE(a3 && b1);
  EXPECT_EQ(a3->text, "a3");
  EXPECT_EQ(a3->file.identity, old.identity);
  EXPECT_EQ(b1->text, "b1");
  // Offsets restart in the new file, so b1 ends at 3.
  EXPECT_EQ(b1->endOffset, 3);
  EXPECT_EQ(b1->file, signatureNow(3));
  EXPECT_NE(b1->file.identity, old.identity);
}

TEST_F(FollowerSignatureTest, AStartOffsetOfAnotherFileIsNotApplied) {
  struct Case {
    std::string name;
    bool replaced;
    std::string first;  // the first line read
  };
  const Case cases[] = {{"the expected file", false, "line 2"},
                        {"replaced since the offset was chosen", true, "line 1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path_);
    append(path_, "line 1\nline 2\n");
    // The signature the start offset is chosen for, taken over all 14 bytes.
    const platform::FileSignature expected = signatureNow(14);
    if (c.replaced) {
      fs::rename(path_, dir_ / "app.log.1");
      append(path_, "line 1\nline 2\n");
    }
    FileFollower follower(path_.string(), 7, fast(), expected);
    std::optional<FollowedLine> line = follower.next(kDeadline);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->text, c.first);
  }
}

}  // namespace
}  // namespace pelto
