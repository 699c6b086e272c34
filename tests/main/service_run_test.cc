// The real executable run as the service in the foreground, the way a
// container entry point or a supervisor starts it, and stopped by a signal.
#ifndef _WIN32

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/child_process.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace pelto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Returns the file's bytes unchanged. A file that cannot be opened gives an empty string, so
// callers can poll for a file the child has not written yet.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Gives the eventually helper up to 60 seconds for the text to show up. Each check rereads the
// whole file, so a missing file and a partly written file both count as "not yet".
bool waitForFileText(const fs::path& path, const std::string& text) {
  return testsupport::eventually([&] { return readFile(path).find(text) != std::string::npos; },
                                 60s);
}

// Parameterised on the signal number, so the same shutdown check runs once with SIGTERM and once
// with SIGINT.
class ServiceRunTest : public testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    base_ = root_ / "base";
    conf_ = root_ / "conf.json";
    // A minimal configuration with no inputs and no outputs. Its machine_id "e2e" is the text the
    // tests later look for in the ".backup" copy.
    std::ofstream(conf_) << R"({"settings": {"machine_id": "e2e"}, "input": [], "output": []})";
  }
  testsupport::TempDir root_{"pelto-service-run"};
  fs::path base_, conf_;
};

TEST_P(ServiceRunTest, StopSignalEndsTheServiceCleanly) {
  testsupport::ChildProcess child;
  // start returns an empty string on success and a failure message otherwise, which the assertion
  // then prints.
  ASSERT_EQ(child.start(PELTO_BINARY, {"-dir", base_.string(), "-conf", conf_.string()}), "");
  const fs::path log = base_ / "logs.txt";
  ASSERT_TRUE(waitForFileText(log, "[+] Pelto's configuration file set to: " + conf_.string()))
      << readFile(log);
  // The supervisor is up once it has loaded the configuration and copied it.
  ASSERT_TRUE(waitForFileText(fs::path(conf_.string() + ".backup"), "e2e"));
  // These four subdirectories must exist in the base directory by the time the configuration line
  // and the backup have appeared.
  for (const char* dir : {"position", "bookmark", "csv_directory", "debug_directory"}) {
    EXPECT_TRUE(fs::is_directory(base_ / dir)) << dir;
  }

  // The clock starts just before the signal is sent, so the measured time covers the child's whole
  // shutdown.
  const auto signalled = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(child.pid(), GetParam()), 0);
  ASSERT_TRUE(child.waitForExit(60s));
  const auto took = std::chrono::steady_clock::now() - signalled;
  EXPECT_EQ(child.exitStatus(), 0) << child.err();
  // The window from 10 s up to 20 s checks that the service waits the announced 10 seconds for its
  // routines, and not much longer.
  EXPECT_GE(took, 10s) << "routines get 10 seconds to end";
  EXPECT_LT(took, 20s);
  const std::string text = readFile(log);
  // The "stopped" line is searched for only after the "sending" line, so the two must appear in
  // this order.
  const auto sending = text.find("Sending stop message to channels... this will take 10s");
  ASSERT_NE(sending, std::string::npos) << text;
  EXPECT_NE(text.find("[+] Pelto correctly stopped.", sending), std::string::npos) << text;
}

class BaseDirectoryTest : public testing::Test {
 protected:
  void SetUp() override {
    conf_ = root_ / "conf.json";
    std::ofstream(conf_) << R"({"settings": {"machine_id": "e2e"}, "input": [], "output": []})";
  }
  // Waits until the agent has loaded its configuration, then stops it.
  static void stopOnceRunning(testsupport::ChildProcess& child, const fs::path& conf) {
    // The backup containing "e2e" is the sign that loading the configuration has finished. A
    // signal sent before that would race the start-up.
    ASSERT_TRUE(waitForFileText(fs::path(conf.string() + ".backup"), "e2e"));
    ASSERT_EQ(::kill(child.pid(), SIGTERM), 0);
    ASSERT_TRUE(child.waitForExit(60s));
    EXPECT_EQ(child.exitStatus(), 0) << child.err();
  }
  testsupport::TempDir root_{"pelto-base-dir"};
  fs::path conf_;
};

// Two agents on one base directory would ship everything twice: the second
// ends at once, naming the one that runs.
TEST_F(BaseDirectoryTest, SecondAgentOnOneBaseDirectoryEndsNamingTheFirst) {
  const fs::path base = root_ / "base";
  const std::vector<std::string> args = {"-dir", base.string(), "-conf", conf_.string()};
  testsupport::ChildProcess first;
  ASSERT_EQ(first.start(PELTO_BINARY, args), "");
  // The second agent starts only after the first has loaded its configuration, so the first
  // already holds the base directory.
  ASSERT_TRUE(waitForFileText(fs::path(conf_.string() + ".backup"), "e2e"));

  testsupport::ChildProcess second;
  ASSERT_EQ(second.start(PELTO_BINARY, args), "");
  ASSERT_TRUE(second.waitForExit(60s));
  EXPECT_NE(second.exitStatus(), 0);
  // The expected message names the lock file's full path and the first agent's process id.
  const std::string expected = "Cannot run Pelto on the base directory " + base.string() + ": " +
                               (base / "pelto.lock").string() +
                               " is locked by another agent, process id " +
                               std::to_string(first.pid());
  EXPECT_NE(readFile(base / "logs.txt").find(expected), std::string::npos)
      << readFile(base / "logs.txt");

  stopOnceRunning(first, conf_);
  // The lock goes with its holder.
  testsupport::ChildProcess third;
  ASSERT_EQ(third.start(PELTO_BINARY, args), "");
  // A lock file holding the third agent's pid and a newline shows that the lock was taken again
  // once the first agent had exited.
  ASSERT_TRUE(waitForFileText(base / "pelto.lock", std::to_string(third.pid()) + "\n"));
  stopOnceRunning(third, conf_);
}

// The agent makes the base directory its working directory: a relative one
// is taken from where the agent was started.
TEST_F(BaseDirectoryTest, RelativeBaseDirectoryIsTakenFromTheStartingDirectory) {
  const fs::path started = fs::current_path();
  // The working directory is changed only around start, so the child is launched from root_. It is
  // restored before any assertion can return early and leave the test process elsewhere.
  fs::current_path(root_);
  testsupport::ChildProcess child;
  const std::string failure =
      child.start(PELTO_BINARY, {"-dir", "t1/base", "-conf", conf_.string()});
  fs::current_path(started);
  ASSERT_EQ(failure, "");
  const fs::path base = root_ / "t1" / "base";
  ASSERT_TRUE(
      waitForFileText(base / "logs.txt", "[+] Pelto's base directory set to: " + base.string()))
      << readFile(base / "logs.txt");
  stopOnceRunning(child, conf_);
  EXPECT_TRUE(fs::is_directory(base / "position"));
  // There is no nested t1 inside base: the relative path was resolved once, and not a second time
  // after the agent moved into its base directory.
  EXPECT_FALSE(fs::exists(base / "t1"));
}

// The name generator labels the two instances SIGTERM and SIGINT instead of numeric indices.
INSTANTIATE_TEST_SUITE_P(Signals, ServiceRunTest, testing::Values(SIGTERM, SIGINT),
                         [](const testing::TestParamInfo<int>& info) {
                           return info.param == SIGTERM ? std::string("SIGTERM")
                                                        : std::string("SIGINT");
                         });

}  // namespace
}  // namespace pelto

#endif  // _WIN32
