// A routine's outputs: opened in map order, closed the last first on every
// way out, and a failed opening undoing what was done before it.
#include "input/outputs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/agent_log.h"
#include "input_test_util.h"
#include "output/file.h"
#include "output/fluentd.h"
#include "support/temp_dir.h"

namespace pelto::input {
namespace {

class FakeOutput : public output::Output {
 public:
  FakeOutput(std::string name, std::vector<std::string>& journal, Error failure = {})
      : name_(std::move(name)), journal_(journal), failure_(std::move(failure)) {}

  Error Open() override {
    journal_.push_back("open " + name_);
    return failure_;
  }
  Error Send(LogObject&, const TimePoint&, const std::string&, const std::string&,
             const std::string&) override {
    return {};
  }
  void Close() override { journal_.push_back("close " + name_); }

 private:
  std::string name_;
  std::vector<std::string>& journal_;
  Error failure_;
};

using Journal = std::vector<std::string>;

TEST(RoutineOutputsTest, ClosesInReverseOrderOnTheWayOut) {
  Journal journal;
  auto fluentd = std::make_shared<FakeOutput>("fluentd", journal);
  auto file = std::make_shared<FakeOutput>("file", journal);
  auto other = std::make_shared<FakeOutput>("other", journal);
  output::OutputMap map = {{"a", {fluentd, file}}, {"b", {other}}};
  {
    RoutineOutputs outputs;
    ASSERT_FALSE(outputs.prepare(map));
    EXPECT_EQ(journal, (Journal{"open fluentd", "open file", "open other"}));
    journal.clear();
  }
  EXPECT_EQ(journal, (Journal{"close other", "close file", "close fluentd"}));
}

TEST(RoutineOutputsTest, AFailedOpeningClosesWhatWasOpened) {
  Journal journal;
  auto first = std::make_shared<FakeOutput>("first", journal);
  auto second = std::make_shared<FakeOutput>("second", journal);
  auto broken = std::make_shared<FakeOutput>("broken", journal,
                                             Error("dial tcp 127.0.0.1:1: connection refused"));
  auto never = std::make_shared<FakeOutput>("never", journal);
  output::OutputMap map = {{"a", {first, second, broken, never}}};
  {
    RoutineOutputs outputs;
    Error error = outputs.prepare(map);
    EXPECT_EQ(error.message(), "dial tcp 127.0.0.1:1: connection refused");
    // The broken output never opened, so it is not closed either.
    EXPECT_EQ(journal,
              (Journal{"open first", "open second", "open broken", "close second", "close first"}));
    journal.clear();
    outputs.closeAll();
  }
  EXPECT_TRUE(journal.empty());
}

TEST(RoutineOutputsTest, ClosingTwiceClosesOnce) {
  Journal journal;
  auto only = std::make_shared<FakeOutput>("only", journal);
  {
    RoutineOutputs outputs;
    ASSERT_FALSE(outputs.prepare({{"a", {only}}}));
    outputs.closeAll();
  }
  EXPECT_EQ(journal, (Journal{"open only", "close only"}));
}

// The real output classes: the debug file output sets up its writer (which switches
// the agent log to reporting callers) and the Fluentd output connects, here
// to a port where nobody listens.
TEST(RoutineOutputsTest, OpensEachKindThroughItsOwnOperation) {
  testsupport::TempDir dir;
  agentlog::setReportCaller(false);
  auto file = std::make_shared<output::File>("debug.txt", dir.str());
  auto fluentd = std::make_shared<output::Fluentd>("127.0.0.1", 1, [](output::ForwardSettings& s) {
    s.connectTimeout = std::chrono::milliseconds(2000);
    s.maxRetries = 0;
    s.wait = [](std::chrono::milliseconds) {};
  });
  RoutineOutputs outputs;
  Error error = outputs.prepare({{"a", {file, fluentd}}});
  EXPECT_TRUE(agentlog::reportCaller());
  EXPECT_TRUE(error);
  agentlog::setReportCaller(false);
}

}  // namespace
}  // namespace pelto::input
