// Nothing is lost while lines keep coming: through a collector outage, an
// agent stopped and started again, and an agent killed.
#include <gtest/gtest.h>
#include <signal.h>

#include "e2e/agent_harness.h"

namespace pelto::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Two files, twenty lines a second each after `backlog` lines at once,
// shipped to the collector as `shipping` (keys of the output entry) asks.
class Delivery {
 public:
  explicit Delivery(AgentRun& agent, const json& shipping = json::object(), int backlog = 0)
      : agent_(agent) {
    EXPECT_FALSE(collector_.start());
    const fs::path logs = agent_.dir("logs");
    files_ = {logs / "a.log", logs / "b.log"};
    json output = {
        {"type", "fluentd"}, {"tag", "app"}, {"host", "127.0.0.1"}, {"port", collector_.port()}};
    output.update(shipping);
    agent_.writeConf({
        {"settings", {{"machine_id", "e2e-host"}}},
        {"input",
         {{{"type", "tail"},
           {"tag", "app"},
           {"dir", logs.string()},
           {"filename", "\\.log$"},
           {"read_from_head", true}}}},
        {"output", {output}},
    });
    writer_ = std::make_unique<LineWriter>(files_, 50ms, backlog);
  }

  testsupport::TestCollector& collector() { return collector_; }

  // Waits until at least `n` more lines than now have been acknowledged.
  bool waitForMore(std::size_t n) {
    const std::size_t target = collector_.acknowledgedRecordCount() + n;
    return collector_.waitForAcknowledgedRecords(target, 120s);
  }

  // Stops writing, waits until every line written arrived, stops the agent
  // and checks: every line at least once, at most `maxTwice` per file twice.
  void finish(int maxTwice = 10) {
    writer_->stop();
    const std::map<std::string, int> written = writer_->written();
    EXPECT_TRUE(eventually([&] { return allArrived(countLines(collector_), written); }, 120s))
        << checkDelivery(countLines(collector_), written, maxTwice) << agent_.log();
    EXPECT_EQ(agent_.stop(), "");
    EXPECT_EQ(checkDelivery(countLines(collector_), written, maxTwice), "") << agent_.log();
  }

 private:
  AgentRun& agent_;
  testsupport::TestCollector collector_;
  std::vector<fs::path> files_;
  std::unique_ptr<LineWriter> writer_;
};

TEST(OutageTest, LinesWrittenWhileTheCollectorIsDownArriveAfterItComesBack) {
  AgentRun agent;
  Delivery delivery(agent);
  ASSERT_EQ(agent.start(), "");
  ASSERT_TRUE(delivery.waitForMore(40)) << agent.log();
  delivery.collector().stop();
  // The outage lasts 30 seconds, whatever the agent does meanwhile.
  std::this_thread::sleep_for(30s);
  ASSERT_FALSE(delivery.collector().start());
  ASSERT_TRUE(delivery.waitForMore(40)) << agent.log();
  delivery.finish();
}

class RestartTest : public ::testing::TestWithParam<int> {};

TEST_P(RestartTest, AgentEndedMidStreamResumesWithoutLoss) {
  AgentRun agent;
  Delivery delivery(agent);
  ASSERT_EQ(agent.start(), "");
  ASSERT_TRUE(delivery.waitForMore(60)) << agent.log();
  if (GetParam() == SIGTERM) {
    ASSERT_EQ(agent.stop(), "");
  } else {
    // Right after the 30th line of each file is acknowledged: often while
    // the worker stores that line's position, which must survive the kill.
    agent.kill();
  }
  ASSERT_EQ(agent.start(), "");
  ASSERT_TRUE(delivery.waitForMore(60)) << agent.log();
  delivery.finish();
}

INSTANTIATE_TEST_SUITE_P(Signals, RestartTest, ::testing::Values(SIGTERM, SIGKILL),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param == SIGTERM ? std::string("Stopped")
                                                        : std::string("Killed");
                         });

// Pipelined batches: a window of 50 messages of 10 records. The collector
// answers each message half a second late, so that about 500 records are in
// flight when the agent ends. None of them may count in a stored position;
// the duplicates stay within the bound the README promises: the window, a
// batch, and the ten records between two stored positions.
TEST_P(RestartTest, AgentEndedWithAWindowInFlightResumesWithoutLoss) {
  constexpr int kInFlight = 50, kBatch = 10;
  AgentRun agent;
  Delivery delivery(agent,
                    {{"max_in_flight", kInFlight},
                     {"batch_size", kBatch},
                     {"format", "msgpack"},
                     {"compress", "gzip"}},
                    3000);
  testsupport::TestCollector& collector = delivery.collector();
  collector.setAnswerDelay(500ms);
  collector.setMode(testsupport::TestCollector::Mode::kSlow);
  ASSERT_EQ(agent.start(), "");
  ASSERT_TRUE(collector.waitForAcknowledgedRecords(1000, 120s)) << agent.log();
  ASSERT_TRUE(eventually([&] {
    return collector.receivedCount() - collector.acknowledgedCount() >= kInFlight - 5;
  })) << agent.log();
  if (GetParam() == SIGTERM) {
    ASSERT_EQ(agent.stop(), "");
  } else {
    agent.kill();
  }
  collector.setMode(testsupport::TestCollector::Mode::kAnswer);
  ASSERT_EQ(agent.start(), "");
  ASSERT_TRUE(delivery.waitForMore(2000)) << agent.log();
  delivery.finish(kInFlight * kBatch + kBatch + 10);
}

}  // namespace
}  // namespace pelto::e2e
