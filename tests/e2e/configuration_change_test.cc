// A change of the configuration file restarts every routine with the new
// configuration, after the pause that lets the old ones end.
#include <gtest/gtest.h>

#include <fstream>

#include "e2e/agent_harness.h"

namespace pelto::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

void append(const fs::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary | std::ios::app) << text;
}

json configuration(const fs::path& logs, const std::string& tag, const std::string& filename,
                   int port) {
  json outputs = {
      {{"type", "fluentd"}, {"tag", "^" + tag + "$"}, {"host", "127.0.0.1"}, {"port", port}}};
  if (tag == "two") outputs.push_back({{"type", "file"}, {"tag", "."}, {"filename", "after.txt"}});
  return {
      // The file is checked once a minute, the shortest period there is.
      {"settings", {{"machine_id", "e2e-host"}, {"refresh_time_in_minute", 1}}},
      {"input",
       {{{"type", "tail"},
         {"tag", tag},
         {"dir", logs.string()},
         {"filename", filename},
         {"read_from_head", true}}}},
      {"output", outputs},
  };
}

TEST(ConfigurationChangeTest, EveryRoutineRestartsWithTheNewConfiguration) {
  testsupport::TestCollector collector;
  ASSERT_FALSE(collector.start());
  AgentRun agent;
  const fs::path logs = agent.dir("logs");
  for (int i = 0; i < 10; ++i) {
    append(logs / "a.log", "a " + std::to_string(i) + "\n");
    append(logs / "b.log", "b " + std::to_string(i) + "\n");
  }
  agent.writeConf(configuration(logs, "one", "^a\\.log$", collector.port()));
  ASSERT_EQ(agent.start(), "");
  ASSERT_TRUE(collector.waitForAcknowledged(10, 60s)) << agent.log();
  // The tenth record stored a.log's position: the next generation resumes.
  ASSERT_TRUE(
      eventually([&] { return fs::exists(agent.base() / "position" / "a.log_offset.pos"); }, 60s));

  agent.writeConf(configuration(logs, "two", "\\.log$", collector.port()));
  const std::string modified =
      "The configuration file was modified. Restarting all the routines...";
  // The watcher takes the file's first status when it starts, a moment the
  // test cannot see; a change it took as the start is made again.
  if (!agent.waitForLog(modified, 1, 90s)) {
    fs::last_write_time(agent.conf(), fs::last_write_time(agent.conf()) + 1s);
    ASSERT_TRUE(agent.waitForLog(modified, 1, 90s)) << agent.log();
  }
  // The next generation opens both files after the 10-second pause.
  ASSERT_TRUE(agent.waitForLog("Opening file " + (logs / "b.log").string(), 1, 60s)) << agent.log();
  for (int i = 10; i < 15; ++i) append(logs / "a.log", "a " + std::to_string(i) + "\n");
  // a.log: 10 + 5, b.log: 10 from its head.
  ASSERT_TRUE(collector.waitForAcknowledged(25, 60s)) << agent.log();
  ASSERT_EQ(agent.stop(), "");

  std::map<std::string, std::string> tagOf;
  for (const Shipped& s : shipped(collector)) {
    const std::string message = s.record.value("message", "");
    EXPECT_FALSE(tagOf.contains(message)) << message << " arrived twice";
    tagOf[message] = s.tag;
  }
  std::map<std::string, std::string> expected;
  for (int i = 0; i < 15; ++i) expected["a " + std::to_string(i)] = i < 10 ? "one" : "two";
  for (int i = 0; i < 10; ++i) expected["b " + std::to_string(i)] = "two";
  EXPECT_EQ(tagOf, expected);
  EXPECT_EQ(agent.debugRecords("after.txt").size(), 15u);
}

}  // namespace
}  // namespace pelto::e2e
