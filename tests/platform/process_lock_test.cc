#include "platform/process_lock.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/descriptor_limit.h"
#include "support/temp_dir.h"

namespace pelto::platform {
namespace {

namespace fs = std::filesystem;

class ProcessLockTest : public ::testing::Test {
 protected:
  void SetUp() override { path_ = (dir_ / "pelto.lock").string(); }
  std::string content() const {
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  testsupport::TempDir dir_{"pelto-lock"};
  std::string path_;
};

// The lock belongs to one open of the file, so a second taker in the same
// process is refused as another process would be; the running agent itself
// is checked end to end with two processes.
TEST_F(ProcessLockTest, SecondTakerIsRefusedWithTheHoldersIdUntilTheLockIsReleased) {
  // A longer id left by an earlier holder does not survive.
  std::ofstream(path_, std::ios::binary) << "123456789012345678\n";
  const std::string id = std::to_string(currentProcessId());
  {
    Result<std::unique_ptr<ProcessLock>> first = ProcessLock::acquire(path_);
    ASSERT_TRUE(first.ok()) << first.error().message();
    EXPECT_EQ(content(), id + "\n");
    Result<std::unique_ptr<ProcessLock>> second = ProcessLock::acquire(path_);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().code(), ErrorCode::kLockHeld);
    EXPECT_EQ(second.error().message(), path_ + " is locked by another agent, process id " + id);
  }
  Result<std::unique_ptr<ProcessLock>> again = ProcessLock::acquire(path_);
  EXPECT_TRUE(again.ok()) << again.error().message();
}

TEST_F(ProcessLockTest, LockFileThatCannotBeOpenedIsAnError) {
  Result<std::unique_ptr<ProcessLock>> lock =
      ProcessLock::acquire((dir_ / "missing" / "pelto.lock").string());
  ASSERT_FALSE(lock.ok());
  EXPECT_NE(lock.error().code(), ErrorCode::kLockHeld);
  EXPECT_NE(lock.error().message().find("missing"), std::string::npos) << lock.error().message();
}

TEST(DescriptorLimitTest, SoftLimitReachesTheHardLimit) {
  Result<DescriptorLimits> limits = raiseDescriptorLimit();
  ASSERT_TRUE(limits.ok()) << limits.error().message();
#ifdef _WIN32
  EXPECT_FALSE(limits->applies);
#else
  ASSERT_TRUE(limits->applies);
  EXPECT_GE(limits->soft, limits->softBefore);
  EXPECT_LE(limits->soft, limits->hard);
  // Raised once, a second call finds nothing left to raise.
  Result<DescriptorLimits> again = raiseDescriptorLimit();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->softBefore, limits->soft);
  EXPECT_EQ(again->soft, limits->soft);
#endif
}

}  // namespace
}  // namespace pelto::platform
