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

#include "main/child_process.h"

namespace pelto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool waitForFileText(const fs::path& path, const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (readFile(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

class ServiceRunTest : public testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("pelto-service-run-" + std::to_string(::getpid()) + "-" +
                                         std::to_string(GetParam()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    base_ = root_ / "base";
    conf_ = root_ / "conf.json";
    std::ofstream(conf_) << R"({"settings": {"machine_id": "e2e"}, "input": [], "output": []})";
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  fs::path root_, base_, conf_;
};

TEST_P(ServiceRunTest, StopSignalEndsTheServiceCleanly) {
  e2e::ChildProcess child;
  ASSERT_EQ(child.start(PELTO_BINARY, {"-dir", base_.string(), "-conf", conf_.string()}), "");
  const fs::path log = base_ / "logs.txt";
  ASSERT_TRUE(waitForFileText(log, "[+] Pelto's configuration file set to: " + conf_.string()))
      << readFile(log);
  // The supervisor is up once it has loaded the configuration and copied it.
  ASSERT_TRUE(waitForFileText(fs::path(conf_.string() + ".backup"), "e2e"));
  for (const char* dir : {"position", "bookmark", "csv_directory", "debug_directory"}) {
    EXPECT_TRUE(fs::is_directory(base_ / dir)) << dir;
  }

  const auto signalled = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(child.pid(), GetParam()), 0);
  ASSERT_TRUE(child.waitForExit(60s));
  const auto took = std::chrono::steady_clock::now() - signalled;
  EXPECT_EQ(child.exitStatus(), 0) << child.err();
  EXPECT_GE(took, 10s) << "routines get 10 seconds to end";
  EXPECT_LT(took, 20s);
  const std::string text = readFile(log);
  const auto sending = text.find("Sending stop message to channels... this will take 10s");
  ASSERT_NE(sending, std::string::npos) << text;
  EXPECT_NE(text.find("[+] Pelto correctly stopped.", sending), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(Signals, ServiceRunTest, testing::Values(SIGTERM, SIGINT),
                         [](const testing::TestParamInfo<int>& info) {
                           return info.param == SIGTERM ? std::string("SIGTERM")
                                                        : std::string("SIGINT");
                         });

}  // namespace
}  // namespace pelto

#endif  // _WIN32
