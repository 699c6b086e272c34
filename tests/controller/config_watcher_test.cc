#include "controller/config_watcher.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/temp_dir.h"

namespace pelto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ConfigWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override { path_ = (dir_ / "conf.json").string(); }
  void TearDown() override {
    quit_->close();
    refresh_.close();
    if (watcher_.joinable()) watcher_.join();
  }
  void write(const std::string& text) { std::ofstream(path_, std::ios::trunc) << text; }
  void watch(std::chrono::milliseconds period, std::chrono::milliseconds startDelay = {}) {
    watcher_ = std::thread([=, this] { watchFile(path_, period, refresh_, quit_, startDelay); });
  }

  testsupport::TempDir dir_{"pelto-watch"};
  std::string path_;
  Channel<bool> refresh_;
  Quit quit_ = std::make_shared<QuitSignal>();
  std::thread watcher_;
};

TEST_F(ConfigWatcherTest, MissingFileReportsFalseAfterTheDelay) {
  const auto start = std::chrono::steady_clock::now();
  watch(1h, 50ms);
  EXPECT_EQ(refresh_.receiveFor(30s), false);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
}

TEST_F(ConfigWatcherTest, ModificationTimeAloneIsAChange) {
  write("{}");
  watch(20ms);
  std::this_thread::sleep_for(60ms);  // some unchanged ticks first
  EXPECT_EQ(refresh_.tryReceive(), std::nullopt);
  fs::last_write_time(path_, fs::last_write_time(path_) + 3s);
  EXPECT_EQ(refresh_.receiveFor(30s), true);
}

TEST_F(ConfigWatcherTest, DeletedFileReportsFalseAndRestoredFileIsTheNewStart) {
  write("{}");
  watch(20ms);
  fs::remove(path_);
  EXPECT_EQ(refresh_.receiveFor(30s), false);
  watcher_.join();
  write("{} ");  // restored, and different from the first content
  watch(20ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(refresh_.tryReceive(), std::nullopt) << "the restored file is not a change";
  write("{}  ");
  EXPECT_EQ(refresh_.receiveFor(30s), true);
}

TEST_F(ConfigWatcherTest, QuitEndsTheWatcherWithoutReport) {
  write("{}");
  watch(1h);
  quit_->close();
  watcher_.join();
  EXPECT_EQ(refresh_.tryReceive(), std::nullopt);
}

}  // namespace
}  // namespace pelto
