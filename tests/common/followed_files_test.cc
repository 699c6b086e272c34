#include "common/followed_files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/file_follower.h"
#include "support/temp_dir.h"

namespace pelto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = FollowedFiles::Claim::Kind;

void append(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

struct Opened {
  platform::SharedFile file;
  platform::FileState state;
};

Opened open(const fs::path& path) {
  Result<platform::SharedFile> file = platform::SharedFile::open(path.string());
  EXPECT_TRUE(file.ok());
  Result<platform::FileState> state = file->state();
  EXPECT_TRUE(state.ok());
  return {std::move(*file), *state};
}

platform::FileSignature readTo(const Opened& opened, std::int64_t offset) {
  Result<platform::Fingerprint> head = platform::fingerprintOf(opened.file, offset);
  EXPECT_TRUE(head.ok());
  return {opened.state.identity, *head};
}

TEST(FollowedFilesTest, AFileIsHeldByOneFollowerAndTakenOverWhereItWasLetGo) {
  testsupport::TempDir dir("pelto-followed");
  const fs::path path = dir.path() / "app.log";
  append(path, "one\ntwo\n");
  const Opened file = open(path);
  FollowedFiles table;
  const int a = 0;
  const int b = 0;

  EXPECT_EQ(table.claim(file.file, file.state, &a).kind, Kind::kNew);
  EXPECT_EQ(table.claim(file.file, file.state, &a).kind, Kind::kNew);  // its holder again
  EXPECT_EQ(table.claim(file.file, file.state, &b).kind, Kind::kHeld);
  table.release(readTo(file, 4), 4, &b);  // not b's to let go
  EXPECT_EQ(table.claim(file.file, file.state, &b).kind, Kind::kHeld);

  table.release(readTo(file, 4), 4, &a);
  const FollowedFiles::Claim taken = table.claim(file.file, file.state, &b);
  EXPECT_EQ(taken.kind, Kind::kReleased);
  EXPECT_EQ(taken.offset, 4);
  EXPECT_EQ(table.claim(file.file, file.state, &a).kind, Kind::kHeld);

  table.forget(file.state.identity, &b);
  EXPECT_EQ(table.claim(file.file, file.state, &a).kind, Kind::kNew);
  EXPECT_EQ(table.size(), 1u);
}

// A deleted file's identity goes to the next file created: one whose head
// is not what was read is new, from wherever its follower starts.
TEST(FollowedFilesTest, AReusedIdentityWithAnotherHeadIsNew) {
  testsupport::TempDir dir("pelto-followed");
  const fs::path path = dir.path() / "app.log";
  append(path, "one\ntwo\n");
  const Opened file = open(path);
  FollowedFiles table;
  const int a = 0;
  const int b = 0;
  ASSERT_EQ(table.claim(file.file, file.state, &a).kind, Kind::kNew);
  platform::FileSignature earlier = readTo(file, 4);
  earlier.head.hash ^= 1;
  table.release(earlier, 4, &a);

  EXPECT_EQ(table.claim(file.file, file.state, &b).kind, Kind::kNew);
}

// A pattern that selects rotated names too: the follower of app.log.1 does
// not read the file its neighbour renamed there, and takes it over, late
// lines included, once that one has read it to the end.
TEST(FollowedFilesTest, ARenamedFileIsReadOnceByItsTwoFollowers) {
  testsupport::TempDir dir("pelto-followed");
  const fs::path current = dir.path() / "app.log";
  const fs::path rotated = dir.path() / "app.log.1";
  FollowedFiles table;
  FollowerOptions options;
  options.pollInterval = 5ms;
  options.followedFiles = &table;
  append(current, "1\n2\n");
  FileFollower first(current.string(), 0, options);
  FileFollower second(rotated.string(), 0, options);
  ASSERT_EQ(first.next(20s)->text, "1");
  ASSERT_EQ(first.next(20s)->text, "2");

  fs::rename(current, rotated);
  append(rotated, "3\n");  // its writer's last line, after the rename
  EXPECT_FALSE(second.next(50ms).has_value());
  append(current, "4\n");
  std::optional<FollowedLine> line = first.next(20s);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->text, "3");
  line = first.next(20s);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->text, "4");

  append(rotated, "5\n");
  line = second.next(20s);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->text, "5");
  EXPECT_EQ(line->endOffset, 8);
}

}  // namespace
}  // namespace pelto
