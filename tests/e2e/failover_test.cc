// Two collectors in "servers": one stopped mid-run and started again loses
// nothing, and takes records again once the agent has checked it.
#include <gtest/gtest.h>

#include "e2e/agent_harness.h"

namespace pelto::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

LineCounts bothCollectors(const testsupport::TestCollector& a,
                          const testsupport::TestCollector& b) {
  LineCounts counts = countLines(a);
  for (const auto& [file, lines] : countLines(b)) {
    for (const auto& [line, times] : lines) counts[file][line] += times;
  }
  return counts;
}

TEST(FailoverTest, CollectorStoppedMidRunAndStartedAgainLosesNoLine) {
  AgentRun agent;
  testsupport::TestCollector first, second;
  ASSERT_FALSE(first.start());
  ASSERT_FALSE(second.start());
  const fs::path logs = agent.dir("logs");
  agent.writeConf({
      {"settings", {{"machine_id", "e2e-host"}}},
      {"input",
       {{{"type", "tail"},
         {"tag", "app"},
         {"dir", logs.string()},
         {"filename", "\\.log$"},
         {"read_from_head", true}}}},
      {"output",
       {{{"type", "fluentd"},
         {"tag", "app"},
         {"max_in_flight", 20},
         {"servers",
          {{{"host", "127.0.0.1"}, {"port", first.port()}},
           {{"host", "127.0.0.1"}, {"port", second.port()}}}}}}},
  });
  LineWriter writer({logs / "a.log"}, 20ms);
  ASSERT_EQ(agent.start(), "");
  ASSERT_TRUE(first.waitForAcknowledgedRecords(20, 60s)) << agent.log();
  ASSERT_TRUE(second.waitForAcknowledgedRecords(20, 60s)) << agent.log();

  first.stop();
  const std::size_t atSecond = second.acknowledgedRecordCount();
  ASSERT_TRUE(second.waitForAcknowledgedRecords(atSecond + 50, 60s)) << agent.log();
  const std::size_t atFirst = first.acknowledgedRecordCount();
  ASSERT_FALSE(first.start());
  // Checked again after the agent's retry wait, then back in turn.
  ASSERT_TRUE(first.waitForAcknowledgedRecords(atFirst + 10, 60s)) << agent.log();

  writer.stop();
  const std::map<std::string, int> written = writer.written();
  EXPECT_TRUE(eventually([&] { return allArrived(bothCollectors(first, second), written); }, 60s))
      << checkDelivery(bothCollectors(first, second), written, 40) << agent.log();
  EXPECT_EQ(checkDelivery(bothCollectors(first, second), written, 40), "") << agent.log();
  // Everything arrived: a clean stop would only add its fixed ten seconds.
  agent.kill();
  EXPECT_EQ(
      agent.countInLog("fluentd collector 127.0.0.1:" + std::to_string(first.port()) + " failed"),
      1u)
      << agent.log();
}

}  // namespace
}  // namespace pelto::e2e
