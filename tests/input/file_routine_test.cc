// File routines as tasks: many followed files share a pool of two threads,
// so none may hold a thread while its file is idle.
#include "input/file_routine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/idle_file_watch.h"
#include "common/task_pool.h"
#include "input/taillog.h"
#include "input_test_util.h"
#include "output/file.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace pelto::input {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::eventually;

constexpr int kFiles = 40;

class ManyRoutinesTest : public ::testing::TestWithParam<bool> {
 protected:
  ManyRoutinesTest() {
    fs::create_directories(dir_.path() / "logs");
    fs::create_directories(dir_.path() / "position");
    for (int i = 0; i < kFiles; ++i) {
      auto input = std::make_shared<Taillog>();
      input->FileName = "f" + std::to_string(i) + ".log";
      input->Path = (dir_.path() / "logs" / input->FileName).string();
      input->PosDir = (dir_.path() / "position").string();
      input->ReadFromHead = true;
      input->pollInterval = 20ms;
      input->idleFiles = GetParam() ? &idleFiles_ : nullptr;
      input->Common.Tag = "t" + std::to_string(i);
      input->Common.Output[input->Common.Tag] = {
          std::make_shared<output::File>(input->FileName, (dir_.path() / "debug").string())};
      testing::writeFile(input->Path, "first " + std::to_string(i) + "\n");
      inputs_.push_back(std::move(input));
    }
  }

  std::size_t shipped(int i) const {
    return testing::completeLines(dir_.path() / "debug" / ("f" + std::to_string(i) + ".txt"))
        .size();
  }
  bool everyFileShipped(std::size_t lines) const {
    for (int i = 0; i < kFiles; ++i) {
      if (shipped(i) < lines) return false;
    }
    return true;
  }

  void startAll() {
    for (auto& input : inputs_) {
      routines_.push_back(startRoutine(
          input, pool_, RoutineCall{"r-" + input->FileName, quit_, &errors_, &success_, false},
          [this] {
            std::lock_guard lock(mu_);
            ++ended_;
            cv_.notify_all();
          }));
    }
  }
  bool allEndedWithin(std::chrono::seconds deadline) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, deadline, [&] { return ended_ == kFiles; });
  }

  testsupport::TempDir dir_{"pelto-routines"};
  IdleFileWatch idleFiles_{20ms};
  TaskPool pool_{2};
  std::vector<std::shared_ptr<Taillog>> inputs_;
  Quit quit_ = std::make_shared<QuitSignal>();
  Channel<ErrorMessagePtr> errors_{kFiles};
  Channel<std::string> success_{kFiles};
  std::mutex mu_;
  std::condition_variable cv_;
  int ended_ = 0;
  std::vector<std::unique_ptr<Routine>> routines_;  // destroyed before the pool
};

// Forty files on two threads: each file idle between its lines, and every
// line of every file shipped, whichever file is written to.
TEST_P(ManyRoutinesTest, IdleFilesLeaveThePoolToTheOthers) {
  startAll();
  ASSERT_TRUE(eventually([&] { return everyFileShipped(1); }));
  for (int round = 2; round <= 3; ++round) {
    for (int i = kFiles - 1; i >= 0; --i) {
      testing::appendFile(inputs_[static_cast<std::size_t>(i)]->Path,
                          "line " + std::to_string(round) + "\n");
    }
    ASSERT_TRUE(eventually([&] { return everyFileShipped(static_cast<std::size_t>(round)); }))
        << round;
  }
  EXPECT_EQ(pool_.threads(), 2u);
  quit_->close();
  ASSERT_TRUE(allEndedWithin(std::chrono::seconds(30)));
  routines_.clear();
  EXPECT_EQ(errors_.size(), 0u);
  // Nothing was shipped twice.
  for (int i = 0; i < kFiles; ++i) EXPECT_EQ(shipped(i), 3u) << i;
}

INSTANTIATE_TEST_SUITE_P(WatchedOrPolled, ManyRoutinesTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Watched" : "Polled"; });

}  // namespace
}  // namespace pelto::input
