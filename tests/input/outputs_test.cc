// A routine's outputs: prepared in map order, closed the last first on every
// way out, and a failed preparation undoing what was done before it.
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
  FakeOutput(std::string name, Kind kind, std::vector<std::string>& journal, Error failure = {})
      : name_(std::move(name)), kind_(kind), journal_(journal), failure_(std::move(failure)) {}

  Kind kind() const override { return kind_; }
  Error Send(LogObject&, const TimePoint&, const std::string&, const std::string&,
             const std::string&) override {
    return {};
  }
  void Close() override { journal_.push_back("close " + name_); }

  Error prepare() {
    journal_.push_back("prepare " + name_);
    return failure_;
  }

 private:
  std::string name_;
  Kind kind_;
  std::vector<std::string>& journal_;
  Error failure_;
};

Error prepareFake(output::Output& output) { return static_cast<FakeOutput&>(output).prepare(); }

using Journal = std::vector<std::string>;
using Kind = output::Output::Kind;

TEST(RoutineOutputsTest, ClosesInReverseOrderOnTheWayOut) {
  Journal journal;
  auto fluentd = std::make_shared<FakeOutput>("fluentd", Kind::kFluentd, journal);
  auto file = std::make_shared<FakeOutput>("file", Kind::kFile, journal);
  auto other = std::make_shared<FakeOutput>("other", Kind::kFluentd, journal);
  output::OutputMap map = {{"a", {fluentd, file}}, {"b", {other}}};
  {
    RoutineOutputs outputs(prepareFake);
    ASSERT_FALSE(outputs.prepare(map));
    EXPECT_EQ(journal, (Journal{"prepare fluentd", "prepare file", "prepare other"}));
    journal.clear();
  }
  EXPECT_EQ(journal, (Journal{"close other", "close file", "close fluentd"}));
}

TEST(RoutineOutputsTest, AFailedPreparationClosesWhatWasPrepared) {
  Journal journal;
  auto first = std::make_shared<FakeOutput>("first", Kind::kFile, journal);
  auto second = std::make_shared<FakeOutput>("second", Kind::kFluentd, journal);
  auto broken = std::make_shared<FakeOutput>("broken", Kind::kFluentd, journal,
                                             Error("dial tcp 127.0.0.1:1: connection refused"));
  auto never = std::make_shared<FakeOutput>("never", Kind::kFile, journal);
  output::OutputMap map = {{"a", {first, second, broken, never}}};
  {
    RoutineOutputs outputs(prepareFake);
    Error error = outputs.prepare(map);
    EXPECT_EQ(error.message(), "dial tcp 127.0.0.1:1: connection refused");
    // The broken output was never ready, so it is not closed either.
    EXPECT_EQ(journal, (Journal{"prepare first", "prepare second", "prepare broken", "close second",
                                "close first"}));
    journal.clear();
    outputs.closeAll();
  }
  EXPECT_TRUE(journal.empty());
}

TEST(RoutineOutputsTest, ClosingTwiceClosesOnce) {
  Journal journal;
  auto only = std::make_shared<FakeOutput>("only", Kind::kFile, journal);
  {
    RoutineOutputs outputs(prepareFake);
    ASSERT_FALSE(outputs.prepare({{"a", {only}}}));
    outputs.closeAll();
  }
  EXPECT_EQ(journal, (Journal{"prepare only", "close only"}));
}

// The real output classes: the debug file output is set up (which switches
// the agent log to reporting callers) and the Fluentd output connects, here
// to a port where nobody listens.
TEST(RoutineOutputsTest, PreparesEachKindThroughItsOwnOperation) {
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
