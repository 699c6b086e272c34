#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/files.h"
#include "platform/shared_file.h"
#include "support/temp_dir.h"

namespace pelto::platform {
namespace {

namespace fs = std::filesystem;

std::string contentOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class RewrittenFileTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir_{"pelto-rw"};
};

TEST_F(RewrittenFileTest, EachRewriteLeavesExactlyItsContent) {
  const fs::path path = dir_ / "app.pos";
  {
    std::ofstream old(path, std::ios::binary);
    old << "an older and much longer content than any rewrite below";
  }
  RewrittenFile file(path.string(), 0700);
  for (const std::string content :
       {"{\"offset\": 9}", "{\"offset\": 12345}", "{}", "", "{\"offset\": 123456789}"}) {
    ASSERT_FALSE(file.rewrite(content));
    // Read while the file is still open, as a restarted agent would after a
    // kill.
    EXPECT_EQ(contentOf(path), content);
  }
#ifndef _WIN32
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_all);
#endif
}

TEST_F(RewrittenFileTest, AFailedRewriteIsRetriedAndADeletedFileCreatedAgain) {
  const fs::path missingDir = dir_ / "not-yet";
  RewrittenFile file((missingDir / "app.pos").string(), 0700);
  const Error failed = file.rewrite("x");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed.message().rfind("open " + (missingDir / "app.pos").string() + ": ", 0), 0u)
      << failed.message();

  fs::create_directories(missingDir);
  ASSERT_FALSE(file.rewrite("first"));
  EXPECT_EQ(contentOf(missingDir / "app.pos"), "first");
  // Holding the file must not stop others from deleting it, and the next
  // rewrite puts it back.
  std::error_code error;
  EXPECT_TRUE(fs::remove(missingDir / "app.pos", error)) << error.message();
  ASSERT_FALSE(file.rewrite("second"));
  EXPECT_EQ(contentOf(missingDir / "app.pos"), "second");

  // Two routines may share one file: neither leaves the other's longer
  // text behind its own.
  RewrittenFile other((missingDir / "app.pos").string(), 0700);
  ASSERT_FALSE(other.rewrite("a much longer text"));
  ASSERT_FALSE(file.rewrite("third"));
  EXPECT_EQ(contentOf(missingDir / "app.pos"), "third");
}

}  // namespace
}  // namespace pelto::platform
