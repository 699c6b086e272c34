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
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace pelto::input {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::eventually;

// Forty files on a pool of two threads means twenty routines per thread. The error and success
// channels are sized to hold one message per file.
constexpr int kFiles = 40;

// The parameter chooses the shared idle-file watch (true) or plain polling at pollInterval
// (false). The instantiation names the two runs "Watched" and "Polled".
class ManyRoutinesTest : public ::testing::TestWithParam<bool> {
 protected:
  // Each file has its own Taillog and tag, shares one position directory, and is read from its
  // head. Each file's first line is written before any routine starts.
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
      // Each input's output is keyed by its own tag. It writes to debug/f<i>.txt, which shipped()
      // reads back.
      input->Common.Output[input->Common.Tag] = {
          std::make_shared<output::File>(input->FileName, (dir_.path() / "debug").string())};
      testing::writeFile(input->Path, "first " + std::to_string(i) + "\n");
      inputs_.push_back(std::move(input));
    }
  }

  // Counts complete lines in file i's debug output, so a partly written last line is not counted.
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

  // Every routine runs on the shared pool with the shared quit signal and channels. Its end
  // callback counts under mu_ and notifies, so allEndedWithin can wait for all of them.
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
  // Returns false if not every routine has ended by the deadline.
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
  // Every file must first ship its initial line.
  ASSERT_TRUE(eventually([&] { return everyFileShipped(1); }));
  for (int round = 2; round <= 3; ++round) {
    // The files are written in reverse order, so the routines started last get data first.
    for (int i = kFiles - 1; i >= 0; --i) {
      testing::appendFile(inputs_[static_cast<std::size_t>(i)]->Path,
                          "line " + std::to_string(round) + "\n");
    }
    ASSERT_TRUE(eventually([&] { return everyFileShipped(static_cast<std::size_t>(round)); }))
        << round;
  }
  // The pool must still have exactly two threads after all three rounds.
  EXPECT_EQ(pool_.threads(), 2u);
  quit_->close();
  ASSERT_TRUE(allEndedWithin(std::chrono::seconds(30)));
  // The routines are destroyed only after all of them have signalled their end, and before the
  // errors channel is checked.
  routines_.clear();
  EXPECT_EQ(errors_.size(), 0u);
  // Nothing was shipped twice.
  for (int i = 0; i < kFiles; ++i) EXPECT_EQ(shipped(i), 3u) << i;
}

INSTANTIATE_TEST_SUITE_P(WatchedOrPolled, ManyRoutinesTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Watched" : "Polled"; });

// An output whose Send waits until the gate opens: a collector that holds
// the routine up.
class GateOutput final : public output::Output {
 public:
  // Send blocks every caller until open() is called, then counts the record under the same mutex.
  Error Open() override { return Error(); }
  Error Send(LogObject&, const TimePoint&, const std::string&, const std::string&,
             const std::string&) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
    ++sent_;
    return Error();
  }
  void Close() override {}
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  std::size_t sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  std::size_t sent_ = 0;
};

// A routine held up by its output while its file grows: one warning once
// the position has stayed put for the threshold, one line when it moves
// again, and the bytes behind tell the same story.
TEST(FileRoutineProgressTest, AStalledFileIsReportedOnceAndItsRecoveryToo) {
  testsupport::TempDir dir("pelto-stall");
  fs::create_directories(dir.path() / "position");
  metrics::Registry registry;
  auto gate = std::make_shared<GateOutput>();
  auto input = std::make_shared<Taillog>();
  input->FileName = "app.log";
  input->Path = (dir.path() / input->FileName).string();
  input->PosDir = (dir.path() / "position").string();
  input->ReadFromHead = true;
  input->pollInterval = 20ms;
  // The routine warns after its position has stayed put for this long.
  input->stallAfter = 300ms;
  input->Common.Tag = "app";
  input->Common.Output["app"] = {gate};
  input->metrics = SourceMetrics::forFile("app", input->Path, registry);
  testing::writeFile(input->Path, "first\n");

  testsupport::LogCapture log;
  TaskPool pool(2);
  Quit quit = std::make_shared<QuitSignal>();
  Channel<ErrorMessagePtr> errors(1);
  Channel<std::string> success(1);
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  std::unique_ptr<Routine> routine =
      startRoutine(input, pool, RoutineCall{"r", quit, &errors, &success, false}, [&] {
        std::lock_guard lock(mu);
        ended = true;
        cv.notify_all();
      });
  // Three batches' worth: the worker holds one, the reader one, the rest waits.
  std::string more;
  // 768 lines are appended after "first", 769 in all. That total is what the gate must see and
  // what the lines-read counter must show.
  for (int i = 0; i < 3 * 256; ++i) more += "line " + std::to_string(i) + "\n";
  testing::appendFile(input->Path, more);
  const std::string path = input->Path;
  // The warning must appear while the gate is still closed.
  ASSERT_TRUE(eventually([&] { return log.contains("file " + path + " has not moved for"); }))
      << ::testing::PrintToString(log.lines());
  // While blocked, the metrics must show unread bytes behind the position.
  EXPECT_TRUE(eventually([&] { return input->metrics->lag() > 0; }));
  EXPECT_TRUE(log.contains(" bytes wait"));
  EXPECT_FALSE(log.contains("moves again"));

  // Opening the gate lets the held records through, so the position moves again.
  gate->open();
  ASSERT_TRUE(eventually([&] { return gate->sent() == 1 + 3 * 256; }));
  ASSERT_TRUE(eventually([&] { return log.contains("file " + path + " moves again after "); }));
  EXPECT_TRUE(eventually([&] { return input->metrics->lag() == 0; }));
  // Only one warning may be logged, however long the routine stayed stalled.
  std::size_t warnings = 0;
  for (const std::string& line : log.lines()) {
    if (line.find("has not moved") != std::string::npos) ++warnings;
  }
  EXPECT_EQ(warnings, 1u);
  const std::string scrape = registry.render();
  // A Windows path's backslashes are escaped in the label.
  EXPECT_NE(scrape.find("pelto_input_lines_read_total{input=\"app\",file=\"" +
                        metrics::escapeLabelValue(path) + "\"} 769\n"),
            std::string::npos)
      << scrape;

  // The routine is told to quit, and the test waits up to 30 seconds for its end callback.
  quit->close();
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return ended; }));
  }
  // The routine is released while the pool, the channels and the temporary directory still exist.
  routine.reset();
}

}  // namespace
}  // namespace pelto::input
