// The supervisor in-process, with real routines: failure reports lead to
// restarts, and a stop ends the back-off sleeps.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "common/agent_log.h"
#include "controller/program.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace pelto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ProgramRecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    GTEST_SKIP() << "runs as a service only under the service control manager";
#else
    // Windows skips above, so INVOCATION_ID is set only on other platforms, before any Program is
    // built.
    setenv("INVOCATION_ID", "program-recovery-test", 1);
#endif
    fs::create_directories(base_ / "logs");
    // setup returns a falsy value on success; the log file it opens is what log() reads back.
    ASSERT_FALSE(agentlog::setup((base_ / "logs.txt").string(), "1.2.0-b1"));
  }
  std::string log() const {
    std::ifstream in(base_ / "logs.txt");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  bool waitForLog(const std::string& text) const {
    // Polls the whole log file for the text for up to 60 seconds.
    return testsupport::eventually([&] { return log().find(text) != std::string::npos; }, 60s);
  }

  testsupport::TempDir base_{"pelto-program-recovery"};
};

TEST_F(ProgramRecoveryTest, FailedRoutineIsRestartedAndStopCutsItsBackOff) {
  const fs::path followed = base_ / "logs" / "app.log";
  std::ofstream(followed) << "line\n";
  const fs::path conf = base_ / "conf.json";
  // Nothing listens on port 1: every run fails when it connects its output.
  std::ofstream(conf) << R"({"settings": {"machine_id": "m"},
      "input": [{"type": "tail", "tag": "app", "dir": ")" +
                             (base_ / "logs").string() + R"(",
                 "filename": "app", "read_from_head": true}],
      "output": [{"type": "fluentd", "tag": "app", "host": "127.0.0.1", "port": 1}]})";
  ProgramTimings timings;
  // Short stop timings keep the stop itself well under the 3-second bound checked below.
  timings.stopPause = 100ms;
  timings.stopTail = 10ms;
  Program program(ProcessPaths{base_.str(), conf.string()}, timings);
  ASSERT_FALSE(program.start());
  const std::string restart = "Trying to restart routine for file " + followed.string();
  ASSERT_TRUE(waitForLog(restart + " for the 1 time..."));
  // The restart after 2 seconds ran and failed again; the next waits 4.
  ASSERT_TRUE(waitForLog(restart + " for the 2 time...")) << log();
  // The next back-off would wait 4 seconds, so a stop under 3 seconds shows it ends the sleep.
  const auto stopping = std::chrono::steady_clock::now();
  ASSERT_FALSE(program.stop());
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 3s);
  const std::string text = log();
  // The third restart must never be logged: the stop came during the back-off before it.
  EXPECT_EQ(text.find(restart + " for the 3 time..."), std::string::npos) << text;
  EXPECT_NE(text.find("There was an error while listening to file " + followed.string() + ": "),
            std::string::npos);
}

}  // namespace
}  // namespace pelto
