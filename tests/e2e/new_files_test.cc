// Files created in a watched directory faster than its change notices can
// be served: every one is followed, every line shipped, and the notices
// lost on the way are a walk of the directory, not an error per notice.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "e2e/agent_harness.h"

namespace pelto::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

void append(const fs::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary | std::ios::app) << text;
}

class NewFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(collector_.start()); }
  void TearDown() override {
    if (agent_.running()) {
      EXPECT_EQ(agent_.stop(), "");
    }
  }

  testsupport::TestCollector collector_;
  AgentRun agent_;
};

TEST_F(NewFilesTest, TwoThousandFilesCreatedAtOnceAreAllFollowed) {
  constexpr int kFiles = 2000;
  constexpr int kLinesEach = 3;
  const fs::path logs = agent_.dir("logs");
  agent_.writeConf({
      {"settings", {{"machine_id", "e2e-host"}, {"debug_level", "debug"}}},
      {"input",
       {{{"type", "tail"},
         {"tag", "app"},
         {"dir", logs.string()},
         {"filename", "\\.log$"},
         {"new_file", true},
         {"read_from_head", true}}}},
      {"output",
       {{{"type", "fluentd"}, {"tag", "app"}, {"host", "127.0.0.1"}, {"port", collector_.port()}}}},
  });
  ASSERT_EQ(agent_.start(), "");
  // The watcher starts after the walk, at a moment the test cannot see:
  // files are created until one is announced.
  bool watching = false;
  for (int k = 0; k < 20 && !watching; ++k) {
    const fs::path probe = logs / ("probe-" + std::to_string(k) + ".log");
    append(probe, "probe\n");
    watching = agent_.waitForLog("Received new file creation: " + probe.string(), 1, 5s);
  }
  ASSERT_TRUE(watching) << agent_.log();

  std::map<std::string, int> written;
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "burst-" + std::to_string(i) + ".log";
    std::ostringstream lines;
    for (int n = 0; n < kLinesEach; ++n) lines << name << ' ' << n << " a line of the burst\n";
    append(logs / name, lines.str());
    written[name] = kLinesEach;
  }
  LineCounts counts;
  const bool arrived = eventually(
      [&] {
        // Counting lines is dear at this size: only once enough came.
        if (collector_.acknowledgedRecordCount() < std::size_t{kFiles} * kLinesEach) return false;
        counts = countLines(collector_);
        return allArrived(counts, written);
      },
      180s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - began);
  RecordProperty("all_shipped_ms", static_cast<int>(took.count()));
  if (!arrived) counts = countLines(collector_);
  ASSERT_TRUE(arrived) << checkDelivery(counts, written, 0);
  // Each file is read once, from its head, whatever the notices said.
  EXPECT_EQ(checkDelivery(counts, written, 0), "");

  const std::string log = agent_.log();
  EXPECT_EQ(log.find("level=error"), std::string::npos) << log.substr(0, 4000);
  EXPECT_EQ(log.find("\"level\":\"error\""), std::string::npos) << log.substr(0, 4000);
  EXPECT_EQ(log.find("is full"), std::string::npos);
  // At most a line or two per loss of notices, not one per file.
  EXPECT_LT(agent_.countInLog("were missed"), 20u);
}

}  // namespace
}  // namespace pelto::e2e
