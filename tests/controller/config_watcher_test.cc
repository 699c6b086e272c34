#include "controller/config_watcher.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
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
  // The watcher's first look at the file cannot be seen from here: on a
  // loaded machine it may come after a change. Each round moves the time
  // on again, so some change comes after that look.
  std::optional<bool> report;
  for (int round = 0; round < 150 && !report; ++round) {
    fs::last_write_time(path_, fs::last_write_time(path_) + 3s);
    report = refresh_.receiveFor(200ms);
  }
  EXPECT_EQ(report, true);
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
  // As above: each round's content differs from every earlier one, so some
  // change comes after the watcher's first look.
  std::string content = "{} ";
  std::optional<bool> report;
  for (int round = 0; round < 150 && !report; ++round) {
    content += ' ';
    write(content);
    report = refresh_.receiveFor(200ms);
  }
  EXPECT_EQ(report, true);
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
