#include "platform/shared_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.h"

namespace pelto::platform {
namespace {

namespace fs = std::filesystem;

fs::path fromUtf8(const std::string& text) {
  return fs::path(std::u8string(text.begin(), text.end()));
}

std::string readAt(const SharedFile& file, std::int64_t offset, std::size_t size) {
  std::string out(size, '\0');
  Result<std::size_t> n = file.readAt(offset, out.data(), out.size());
  if (!n.ok()) return "<" + n.error().message() + ">";
  out.resize(*n);
  return out;
}

class SharedFileTest : public ::testing::Test {
 protected:
  // A name outside ASCII: paths are UTF-8 and must reach the system intact.
  std::string pathOf(const std::string& name) const {
    const std::u8string dir = dir_.path().u8string();
    return std::string(dir.begin(), dir.end()) + "/" + name;
  }

  static void write(const std::string& path, const std::string& text) {
    std::ofstream out(fromUtf8(path), std::ios::binary | std::ios::app);
    out << text;
  }

  testsupport::TempDir dir_{"pelto-sf"};
};

TEST_F(SharedFileTest, ReadsAtOffsetsAndInSequence) {
  const std::string path = pathOf("journal-\xc3\xa9t\xc3\xa9-\xe6\x97\xa5.log");
  write(path, "hello world");
  Result<SharedFile> opened = SharedFile::open(path);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  SharedFile file = std::move(*opened);

  EXPECT_EQ(readAt(file, 6, 100), "world");
  EXPECT_EQ(readAt(file, 11, 100), "");
  EXPECT_EQ(readAt(file, 1000, 100), "");
  char buffer[5];
  Result<std::size_t> n = file.read(buffer, sizeof buffer);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buffer, *n), "hello");  // readAt left the sequence alone
  n = file.read(buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer, *n), " worl");

  write(path, "!");
  Result<FileState> state = file.state();
  ASSERT_TRUE(state.ok()) << state.error().message();
  EXPECT_EQ(state->size, 12);
  EXPECT_FALSE(state->deleted);
  Result<FileIdentity> atPath = identityOf(path);
  ASSERT_TRUE(atPath.ok()) << atPath.error().message();
  EXPECT_EQ(*atPath, state->identity);

  file.close();
  EXPECT_FALSE(file.isOpen());
  file.close();
}

TEST_F(SharedFileTest, MissingFileHasItsOwnKind) {
  for (const std::string& path : {pathOf("absent.log"), pathOf("no-dir/absent.log")}) {
    Result<SharedFile> opened = SharedFile::open(path);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().code(), ErrorCode::kNotFound) << opened.error().message();
    EXPECT_NE(opened.error().message().find(path), std::string::npos);
    Result<FileIdentity> identity = identityOf(path);
    ASSERT_FALSE(identity.ok());
    EXPECT_EQ(identity.error().code(), ErrorCode::kNotFound) << identity.error().message();
  }
}

// The writer's rotation must work while the file is held open for reading:
// rename it, create a new one under the name, delete the old one.
TEST_F(SharedFileTest, HeldFileCanBeRenamedRecreatedAndDeleted) {
  const std::string path = pathOf("app.log");
  const std::string rotated = pathOf("app.log.1");
  write(path, "line 1\n");
  Result<SharedFile> opened = SharedFile::open(path);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  SharedFile file = std::move(*opened);
  const FileIdentity original = file.state()->identity;

  std::error_code error;
  fs::rename(fromUtf8(path), fromUtf8(rotated), error);
  ASSERT_FALSE(error) << "rename: " << error.message();
  write(rotated, "line 2\n");  // the writer's last line after the rename
  EXPECT_EQ(readAt(file, 0, 100), "line 1\nline 2\n");
  // The file index survives a rename. (Wine loses the volume serial number
  // of a renamed file's handle, so the whole identity is not compared.)
  EXPECT_EQ(file.state()->identity.index, original.index);

  write(path, "new\n");
  Result<FileIdentity> atPath = identityOf(path);
  ASSERT_TRUE(atPath.ok()) << atPath.error().message();
  EXPECT_FALSE(*atPath == original);

  ASSERT_TRUE(fs::remove(fromUtf8(rotated), error)) << "remove: " << error.message();
  Result<FileState> state = file.state();
  ASSERT_TRUE(state.ok()) << state.error().message();
#ifndef _WIN32
  // Windows reports a pending delete; Wine, which these tests run under on
  // Windows builds, does not.
  EXPECT_TRUE(state->deleted);
#endif
  file.close();
  EXPECT_FALSE(fs::exists(fromUtf8(rotated)));
  // Once let go, the old name is free for the writer's next rotation.
  fs::rename(fromUtf8(path), fromUtf8(rotated), error);
  EXPECT_FALSE(error) << "rename: " << error.message();
}

}  // namespace
}  // namespace pelto::platform
