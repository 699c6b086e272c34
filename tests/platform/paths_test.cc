/*
 * Tests the lexical path helpers in POSIX and Windows styles, then the directory calls on a
 * temporary tree. cleanPath, parentDirectory, baseName and joinPath work on text alone, so both
 * styles are checked on any platform. makeDirectories, makeDirectory, changeDirectory, shownPath
 * and executablePath use the real file system, and the tests that change the working directory put
 * it back before their checks.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "support/temp_dir.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace pelto::platform {
namespace {

// One row per input: its cleaned form, its parent (compared after cleaning, so it may be written
// unclean) and its last element.
struct LexicalCase {
  std::string_view path;
  std::string_view clean;
  std::string_view parent;
  std::string_view base;
};

TEST(PathsTest, PosixCleanParentAndBase) {
  // A trailing separator makes a path its own parent ('a/' gives 'a'), '..' above the root is
  // dropped ('/../a' gives '/a') but kept at a relative start, and a backslash is an ordinary
  // character, so 'C:\dir' is a single name.
  const LexicalCase cases[] = {
      {"", ".", ".", "."},
      {".", ".", ".", "."},
      {"/", "/", "/", "/"},
      {"//", "/", "/", "/"},
      {"a", "a", ".", "a"},
      {"a/", "a", "a", "a"},
      {"/a", "/a", "/", "a"},
      {"a/b/c", "a/b/c", "a/b", "c"},
      {"a//b///c/", "a/b/c", "a/b/c", "c"},
      {"./a/./b/.", "a/b", "a/b", "."},
      {"a/b/../c", "a/c", "a/b/..", "c"},
      {"a/../..", "..", "a/..", ".."},
      {"../../a", "../../a", "../..", "a"},
      {"/../a", "/a", "/..", "a"},
      {"/a/b/../../..", "/", "/a/b/../..", ".."},
      {"C:\\dir", "C:\\dir", ".", "C:\\dir"},
  };
  for (const LexicalCase& c : cases) {
    EXPECT_EQ(cleanPath(c.path, PathStyle::kPosix), c.clean) << '"' << c.path << '"';
    // The parent keeps '..' elements ('a/b/../c' gives 'a/b/..'), so the expected value is cleaned
    // as well and both sides become 'a'.
    EXPECT_EQ(parentDirectory(c.path, PathStyle::kPosix), cleanPath(c.parent, PathStyle::kPosix))
        << '"' << c.path << '"';
    EXPECT_EQ(baseName(c.path, PathStyle::kPosix), c.base) << '"' << c.path << '"';
  }
}

TEST(PathsTest, WindowsCleanParentAndBase) {
  // Forward slashes become backslashes, a drive or a UNC host and share stays as the root, and a
  // bare 'C:' cleans to the drive-relative 'C:.' whose base name is a backslash.
  const LexicalCase cases[] = {
      {"", ".", ".", "."},
      {"C:\\ProgramData\\TusalAgent\\Varnoset-Pelto\\",
       "C:\\ProgramData\\TusalAgent\\Varnoset-Pelto", "C:\\ProgramData\\TusalAgent\\Varnoset-Pelto",
       "Varnoset-Pelto"},
      {"C:/a/b", "C:\\a\\b", "C:\\a", "b"},
      {"C:\\a\\..\\..\\b", "C:\\b", "C:\\a\\..\\..", "b"},
      {"C:\\", "C:\\", "C:\\", "\\"},
      {"C:", "C:.", "C:.", "\\"},
      {"C:a\\b", "C:a\\b", "C:a", "b"},
      {"a\\/b", "a\\b", "a", "b"},
      {"\\\\host\\share\\dir\\file", "\\\\host\\share\\dir\\file", "\\\\host\\share\\dir", "file"},
      {"//host/share/x/../y", "\\\\host\\share\\y", "\\\\host\\share\\x\\..", "y"},
      {"\\\\host\\share", "\\\\host\\share", "\\\\host\\share", "\\"},
  };
  for (const LexicalCase& c : cases) {
    EXPECT_EQ(cleanPath(c.path, PathStyle::kWindows), c.clean) << '"' << c.path << '"';
    EXPECT_EQ(parentDirectory(c.path, PathStyle::kWindows),
              cleanPath(c.parent, PathStyle::kWindows))
        << '"' << c.path << '"';
    EXPECT_EQ(baseName(c.path, PathStyle::kWindows), c.base) << '"' << c.path << '"';
  }
}

struct JoinCase {
  std::string_view a;
  std::string_view b;
  std::string_view joined;
};

TEST(PathsTest, JoinCleansTheResult) {
  // The whole joined result is cleaned, yet two empty parts give an empty path rather than '.',
  // and '/' joined with '..' stays '/'.
  const JoinCase posix[] = {
      {"", "", ""},
      {"", "a", "a"},
      {"a", "", "a"},
      {"/base/", "position", "/base/position"},
      {"/base", "position", "/base/position"},
      {"/base//", "/position/", "/base/position"},
      {"base/sub", "../position", "base/position"},
      {"/", "..", "/"},
  };
  for (const JoinCase& c : posix) {
    EXPECT_EQ(joinPath(c.a, c.b, PathStyle::kPosix), c.joined) << c.a << " + " << c.b;
  }
  const JoinCase windows[] = {
      {"C:\\ProgramData\\TusalAgent\\Varnoset-Pelto\\", "position",
       "C:\\ProgramData\\TusalAgent\\Varnoset-Pelto\\position"},
      {"C:\\ProgramData\\TusalAgent\\Varnoset-Pelto", "debug_directory",
       "C:\\ProgramData\\TusalAgent\\Varnoset-Pelto\\debug_directory"},
      {"D:/agent/", "bookmark", "D:\\agent\\bookmark"},
      {"\\\\host\\share", "csv_directory", "\\\\host\\share\\csv_directory"},
  };
  for (const JoinCase& c : windows) {
    EXPECT_EQ(joinPath(c.a, c.b, PathStyle::kWindows), c.joined) << c.a << " + " << c.b;
  }
}

class DirectoriesTest : public testing::Test {
 protected:
  std::string path(std::string_view relative) const { return (root_ / relative).string(); }

  testsupport::TempDir root_{"pelto-paths"};
};

TEST_F(DirectoriesTest, MakeDirectoriesCreatesEveryParentAndAcceptsExisting) {
  std::string deep = path("a/b/c/");
  ASSERT_TRUE(makeDirectories(deep).ok());
  EXPECT_TRUE(std::filesystem::is_directory(path("a/b/c")));
  EXPECT_TRUE(makeDirectories(deep).ok()) << "an existing directory is success";
  EXPECT_TRUE(makeDirectories(path("a/./b/../b/d")).ok());
  EXPECT_TRUE(std::filesystem::is_directory(path("a/b/d")));
}

TEST_F(DirectoriesTest, MakeDirectoriesFailsUnderAFile) {
  std::ofstream(path("file")) << "x";
  // The error must name the file that blocks the path, found by searching the message for that
  // file's path.
  Error error = makeDirectories(path("file/sub"));
  ASSERT_FALSE(error.ok());
  EXPECT_NE(error.message().find(path("file")), std::string::npos) << error.message();
  EXPECT_FALSE(makeDirectories(path("file")).ok()) << "a file is not a directory";
}

TEST_F(DirectoriesTest, MakeDirectoryIsOneLevelAndReportsExisting) {
  // kAlreadyExists is kept for a directory that is already there; a missing parent fails with some
  // other code.
  EXPECT_FALSE(makeDirectory(path("missing/child")).ok());
  ASSERT_TRUE(makeDirectory(path("one")).ok());
  Error again = makeDirectory(path("one"));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.code(), ErrorCode::kAlreadyExists);
  Error missing = makeDirectory(path("missing/child"));
  EXPECT_NE(missing.code(), ErrorCode::kAlreadyExists);
}

#ifndef _WIN32
TEST_F(DirectoriesTest, NewDirectoriesCanBeEnteredByOwnerAndGroupOnly) {
  // The mode alone keeps others out, whatever the umask lets through.
  mode_t old = ::umask(0);
  Error madeAll = makeDirectories(path("x/y"));
  Error madeOne = makeDirectory(path("x/y/z"));
  ::umask(old);
  ASSERT_TRUE(madeAll.ok());
  ASSERT_TRUE(madeOne.ok());
  for (const char* relative : {"x", "x/y", "x/y/z"}) {
    struct stat st;
    ASSERT_EQ(::stat(path(relative).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u) << relative;
  }
}
#endif

TEST_F(DirectoriesTest, ChangeDirectory) {
  std::filesystem::path before = std::filesystem::current_path();
  ASSERT_TRUE(changeDirectory(root_.str()).ok());
  EXPECT_TRUE(std::filesystem::equivalent(std::filesystem::current_path(), root_.path()));
  // Back to the old working directory before the failing call, so the rest of this test and later
  // tests run where they began.
  std::filesystem::current_path(before);
  Error error = changeDirectory(path("missing"));
  ASSERT_FALSE(error.ok());
  EXPECT_NE(error.message().find(path("missing")), std::string::npos) << error.message();
}

// Messages name a relative path where the agent, working in its base
// directory, looks for it.
TEST_F(DirectoriesTest, ShownPathIsAbsoluteFromTheWorkingDirectory) {
  std::filesystem::path before = std::filesystem::current_path();
  ASSERT_TRUE(makeDirectory(path("base")).ok());
  ASSERT_TRUE(changeDirectory(path("base")).ok());
  // Computed while the working directory is root/base: '../logs' is shown as the absolute
  // root/logs, and an absolute path is shown unchanged.
  const std::string relative = shownPath(joinPath("..", "logs"));
  const std::string absolute = shownPath(path("x"));
  std::filesystem::current_path(before);
  EXPECT_EQ(relative, path("logs"));
  EXPECT_EQ(absolute, path("x"));
}

TEST(PathsTest, ExecutablePathNamesThisTestProgram) {
  std::string self = executablePath();
  ASSERT_FALSE(self.empty());
  EXPECT_TRUE(std::filesystem::path(self).is_absolute()) << self;
  EXPECT_TRUE(std::filesystem::is_regular_file(self)) << self;
  // The stem must match this test binary's name, platform_test, so the path names the running
  // program.
  EXPECT_EQ(std::filesystem::path(self).stem().string(), "platform_test");
}

}  // namespace
}  // namespace pelto::platform
