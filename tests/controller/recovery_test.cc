/*
 * Checks how the supervisor recovers a failed input routine: the back-off delay for each kind of
 * input and retry count, the restarts it asks of the host, the resetting of the retry count on
 * recovery, and giving up a text file that is gone or too old. RecoveryTest launches one routine
 * through the shared fixture, whose RecordingHost records starts and restarts instead of running
 * threads. Failures are fed in with manageError and recoveries with manageRecover, and the tests
 * then inspect the recorded starts, the supervisor's attempts map, the captured log, the position
 * files and the metrics registry.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "common/metrics.h"
#include "controller/file_status.h"
#include "controller/supervisor_fixture.h"
#include "input/position_files.h"

namespace pelto::testing {
namespace {

using std::chrono::seconds;

// Text and CSV files wait 2^retry seconds and event channels 4^retry seconds, capped at 300; for
// example a text file at retry 9 would wait 512 s and gets 300, and a channel at retry 5 would
// wait 1024 s and gets 300; retry kMax checks that the largest count also gives the cap.
TEST(BackOffTest, DelayGrowsAsAPowerOfTheFailuresUpToFiveMinutes) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    InputKind kind;
    std::vector<std::int64_t> retries;
    std::vector<int> seconds;
  } cases[] = {
      {InputKind::kTextFile,
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 64, kMax},
       {2, 4, 8, 16, 32, 64, 128, 256, 300, 300, 300, 300}},
      {InputKind::kCsvFile, {1, 8, 9}, {2, 256, 300}},
      {InputKind::kEventChannel,
       {1, 2, 3, 4, 5, 6, 40, kMax},
       {4, 16, 64, 256, 300, 300, 300, 300}},
  };
  for (const Case& c : cases) {
    for (std::size_t i = 0; i < c.retries.size(); ++i) {
      EXPECT_EQ(backOffDelay(c.kind, c.retries[i]), seconds(c.seconds[i]))
          << "kind " << static_cast<int>(c.kind) << " retry " << c.retries[i];
    }
  }
}

class RecoveryTest : public SupervisorTest {
 protected:
  // Launches one routine of `type` for the file d/app.log and returns its id.
  std::string launch(const std::string& type, std::int64_t maxDelta = 0) {
    // Creates d/app.log with one line under the fixture's directory.
    path_ = file("d/app.log", "x\n");
    inputConf in = tailEntry((dir_ / "d").string());
    in.Type = type;
    // 0 is the default; the stale case passes 1 so that aging the file past it ends the retries.
    in.MaxDeltaHLastEdit = maxDelta;
    Configuration conf;
    conf.Input = {in};
    conf.Output = {fileOutput(".", "out.txt")};
    load(conf);
    supervisor_->launchAll();
    // Exactly one file matched, so exactly one routine was started.
    EXPECT_EQ(host_.starts.size(), 1u);
    return host_.starts.at(0).id;
  }
  // Reports the error "boom" for the routine as its own thread would.
  void fail(const std::string& id) { supervisor_->manageError(ErrorMessage{id, Error("boom")}); }
  // The delays of the restarts so far, in seconds.
  std::vector<int> restarts() const {
    std::vector<int> delays;
    for (const auto& start : host_.starts) {
      // Only restarts carry a delay; the first start is skipped.
      if (start.restart) delays.push_back(static_cast<int>(start.delay.count()));
    }
    return delays;
  }
  // Where the routine's read position for app.log is kept.
  std::string posFile() const { return input::buildPathPosDir(directories_.position, "app.log"); }

  std::string path_;
};

TEST_F(RecoveryTest, TextFileRestartsWithGrowingDelaysUntilItRecovers) {
  const std::string id = launch("tail");
  fail(id);
  fail(id);
  supervisor_->manageRecover(id);
  EXPECT_EQ(supervisor_->attemptsMap().at(id).retry, 0);
  fail(id);
  // Traced: the first failure is retry 1 and waits 2 s, the second is retry 2 and waits 4 s; the
  // recovery sets retry back to 0, so the third failure waits 2 s again.
  EXPECT_EQ(restarts(), (std::vector<int>{2, 4, 2}));
  for (const auto& start : host_.starts) {
    EXPECT_EQ(start.id, id);
    EXPECT_EQ(start.input, host_.starts[0].input) << "the same input object is restarted";
  }
  const std::string listening = "There was an error while listening to file " + path_ + ": boom";
  EXPECT_EQ(logAtLeast(agentlog::Level::kInfo),
            (std::vector<LogEntry>{
                {"warning", listening},
                {"info", "Trying to restart routine for file " + path_ + " for the 1 time..."},
                {"warning", listening},
                {"info", "Trying to restart routine for file " + path_ + " for the 2 time..."},
                {"info", "Successfully recovered tail file " + path_ + "."},
                {"warning", listening},
                {"info", "Trying to restart routine for file " + path_ + " for the 1 time..."},
            }));
}

TEST_F(RecoveryTest, TextFileGoneOrTooOldIsGivenUpAndItsPositionRemoved) {
  struct Case {
    std::string name;
    std::int64_t maxDelta;
    bool remove;
    std::vector<LogEntry> expected;  // after the first warning; %P stands for the path
  } cases[] = {
      {"gone",
       0,
       true,
       {{"debug", "Unable to find the file: %P. Error: %E"},
        {"warning", "Unable to find the file: %P. The file will no longer be read"}}},
      {"stale",
       1,
       false,
       {{"info",
         "LastEditTime of file %P has exceeded maxdelta. The file will no longer be read"}}},
  };
  for (const Case& c : cases) {
    // Each case launches afresh, so the starts and log of the previous case are cleared.
    host_.starts.clear();
    capture_.clear();  // a fresh log for each case
    // Launched while it is fresh, so that "max_delta" lets it start.
    const std::string id = launch("tail", c.maxDelta);
    // Stores position 2 (the returned error must be empty), so that its removal can be checked.
    ASSERT_FALSE(input::writeCurPos(directories_.position, path_, 2, "app.log"));
    std::string statError;
    if (c.remove) {
      fs::remove(path_);
      // Taken after the removal so it matches the error the supervisor gets for the same path and
      // can fill %E.
      statError = statFile(path_).error().message();
    } else {
      // Two hours old; together with the maxDelta of 1 this makes the file too old to be read
      // again.
      age(path_, std::chrono::hours(2));
    }
    fail(id);
    EXPECT_EQ(restarts(), std::vector<int>{}) << c.name;
    EXPECT_FALSE(fs::exists(posFile())) << c.name;
    std::vector<LogEntry> expected{
        {"warning", "There was an error while listening to file " + path_ + ": boom"}};
    for (LogEntry e : c.expected) {
      for (auto [from, to] :
           {std::pair<std::string, std::string>{"%P", path_}, {"%E", statError}}) {
        // 2 is the length of each placeholder.
        if (auto at = e.msg.find(from); at != std::string::npos) e.msg.replace(at, 2, to);
      }
      expected.push_back(e);
    }
    expected.push_back({"info", "Removed pos of file: " + posFile()});
    EXPECT_EQ(log(), expected) << c.name;
    // The attempt goes, and once its routine lets the input go, so do the
    // file's figures.
    EXPECT_FALSE(supervisor_->attemptsMap().contains(id)) << c.name;
    // The file's metrics stay while the input object is alive; clearing the recorded starts drops
    // the host's reference and the label disappears from the rendered registry.
    const std::string label = "file=\"" + metrics::escapeLabelValue(path_) + "\"";
    EXPECT_NE(metrics::registry().render().find(label), std::string::npos);
    host_.starts.clear();
    EXPECT_EQ(metrics::registry().render().find(label), std::string::npos);
  }
}

TEST_F(RecoveryTest, CsvFileIsRestartedAfterEveryFailureWithTheDelayCapped) {
  const std::string id = launch("csv");
  for (int i = 0; i < 10; ++i) fail(id);
  // Ten failures give 2, 4, 8 up to 256 s; the ninth and tenth would be 512 and 1024 s and are
  // capped at 300.
  EXPECT_EQ(restarts(), (std::vector<int>{2, 4, 8, 16, 32, 64, 128, 256, 300, 300}));
  supervisor_->manageRecover(id);
  fail(id);
  // The recovery reset the retry count, so the next failure waits 2 s.
  EXPECT_EQ(restarts().back(), 2);
  const std::vector<LogEntry> entries = logAtLeast(agentlog::Level::kInfo);
  ASSERT_GE(entries.size(), 2u);
  EXPECT_EQ(entries[0], (LogEntry{"error", "There was an error while listening to CSV file " +
                                               path_ + ": boom"}));
  EXPECT_EQ(entries[1], (LogEntry{"warning", "Trying to restart monitoring routine for CSV file " +
                                                 path_ + " for the 1 time..."}));
  // Each failure writes an error and a warning, so the tenth failure's warning is entry 19 and the
  // recovery's line is entry 20.
  EXPECT_EQ(entries[19], (LogEntry{"warning", "Trying to restart monitoring routine for CSV file " +
                                                  path_ + " for the 10 time..."}));
  EXPECT_EQ(entries[20], (LogEntry{"info", "Successfully recovered csv tail file " + path_ + "."}));
}

TEST_F(RecoveryTest, FailureOfAnEarlierGenerationDoesNotRestart) {
  const std::string id = launch("tail");
  fail(id);  // restarted within its own generation
  Configuration next = supervisor_->configuration();
  // Loads a copy of the same configuration as a new generation; the routine id belongs to the
  // earlier one.
  load(next);
  fail(id);
  EXPECT_EQ(restarts(), std::vector<int>{2});
  // The ignored failure leaves the retry count at 1.
  EXPECT_EQ(supervisor_->attemptsMap().at(id).retry, 1);
  const std::vector<LogEntry> entries = log();
  EXPECT_EQ(entries.back(), (LogEntry{"debug", "Routine " + id +
                                                   " of an earlier configuration failed: boom. "
                                                   "Not restarted."}));
}

}  // namespace
}  // namespace pelto::testing
