// The host working against the agent: a position it cannot store, a FIFO
// where files are followed, a second agent on its base directory, a disk
// that fills up under its debug file.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "e2e/agent_harness.h"

namespace pelto::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Lines "app.log <n> <padding>", as the LineWriter writes them.
void writeLines(const fs::path& file, int from, int to, std::size_t padding) {
  std::ofstream out(file, std::ios::binary | std::ios::app);
  for (int i = from; i < to; ++i)
    out << "app.log " << i << " " << std::string(padding, 'x') << "\n";
}

// Whether `text` holds `number` with no digit right before or after it.
bool mentionsNumber(const std::string& text, long number) {
  const std::string digits = std::to_string(number);
  for (auto at = text.find(digits); at != std::string::npos; at = text.find(digits, at + 1)) {
    const bool digitBefore = at > 0 && std::isdigit(static_cast<unsigned char>(text[at - 1]));
    const std::size_t after = at + digits.size();
    const bool digitAfter =
        after < text.size() && std::isdigit(static_cast<unsigned char>(text[after]));
    if (!digitBefore && !digitAfter) return true;
  }
  return false;
}

class HostFaultTest : public ::testing::Test {
 protected:
  // The files of `logs` ending in ".log", from their heads, to the debug
  // file all.txt.
  void configure(const fs::path& logs) const {
    agent_.writeConf({
        {"settings", {{"machine_id", "e2e-host"}}},
        {"input",
         {{{"type", "tail"},
           {"tag", "app"},
           {"dir", logs.string()},
           {"filename", "\\.log$"},
           {"read_from_head", true}}}},
        {"output", {{{"type", "file"}, {"tag", "app"}, {"filename", "all.txt"}}}},
    });
  }

  // Waits until every line of `written` is in the debug file.
  bool waitForAllInDebugFile(const std::map<std::string, int>& written,
                             std::chrono::milliseconds timeout) {
    return eventually(
        [&] {
          agent_.collectOutput();
          std::size_t lines = 0;
          for (const auto& [file, count] : written) lines += static_cast<std::size_t>(count);
          return agent_.debugLineCount("all.txt") >= lines &&
                 allArrived(countLines(agent_.debugLines("all.txt").records), written);
        },
        timeout);
  }

  std::string debugFileDelivery(const std::map<std::string, int>& written, int maxTwice) const {
    return checkDelivery(countLines(agent_.debugLines("all.txt").records), written, maxTwice);
  }

  AgentRun agent_;
};

TEST_F(HostFaultTest, PositionThatCannotBeStoredNeitherLosesNorRepeatsLines) {
  const fs::path logs = agent_.dir("logs");
  const fs::path file = logs / "app.log";
  std::ofstream(file, std::ios::binary);
  // A directory where the position file of app.log would be.
  const fs::path position = agent_.base() / "position" / "app.log_offset.pos";
  fs::create_directories(position);
  configure(logs);
  ASSERT_EQ(agent_.start(), "");

  // Long enough for a routine that fails at its first position to be
  // restarted and to send its lines again.
  LineWriter writer({file}, 5ms);
  ASSERT_TRUE(eventually([&] { return writer.written().at("app.log") >= 600; }, 60s));
  writer.stop();
  const std::map<std::string, int> written = writer.written();
  EXPECT_TRUE(waitForAllInDebugFile(written, 60s)) << debugFileDelivery(written, 1 << 30) << "\n"
                                                   << agent_.log();
  EXPECT_EQ(agent_.stop(), "");
  EXPECT_EQ(debugFileDelivery(written, 10), "") << agent_.log();
  // A warning when storing fails and one when it works again, not one per
  // attempt.
  EXPECT_LE(agent_.countInLog(position.string()), 3u) << agent_.log();
}

TEST_F(HostFaultTest, FifoMatchingThePatternDoesNotHoldTheStop) {
  const fs::path logs = agent_.dir("logs");
  writeLines(logs / "app.log", 0, 20, 10);
  ASSERT_EQ(::mkfifo((logs / "pipe.log").c_str(), 0600), 0) << std::strerror(errno);
  configure(logs);
  ASSERT_EQ(agent_.start(), "");
  EXPECT_TRUE(waitForAllInDebugFile({{"app.log", 20}}, 60s)) << agent_.log();
  // Nobody ever writes to the FIFO.
  EXPECT_EQ(agent_.stop(), "") << agent_.log();
}

TEST_F(HostFaultTest, SecondAgentOnTheBaseDirectoryEndsNamingTheFirst) {
  configure(agent_.dir("logs"));
  ASSERT_EQ(agent_.start(), "");
  const std::size_t logBefore = agent_.log().size();
  ChildProcess second;
  ASSERT_EQ(
      second.start(PELTO_BINARY, {"-dir", agent_.base().string(), "-conf", agent_.conf().string()}),
      "");
  ASSERT_TRUE(second.waitForExit(30s)) << "the second agent still runs\n" << agent_.log();
  EXPECT_NE(second.exitStatus(), 0);
  // Its fatal message, on its standard error or in the agent log.
  const std::string said = second.out() + second.err() + agent_.log().substr(logBefore);
  EXPECT_TRUE(mentionsNumber(said, agent_.pid())) << "pid " << agent_.pid() << ":\n" << said;
}

// Unmounts on the way out, while the agent may still run.
class TmpfsMount {
 public:
  explicit TmpfsMount(fs::path at) : at_(std::move(at)) {}
  ~TmpfsMount() { ::umount2(at_.c_str(), MNT_DETACH); }
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

 private:
  const fs::path at_;
};

std::uint64_t freeBytes(const fs::path& at) {
  struct statvfs s {};
  if (::statvfs(at.c_str(), &s) != 0) return 0;
  return static_cast<std::uint64_t>(s.f_bavail) * s.f_frsize;
}

TEST_F(HostFaultTest, FullDiskUnderTheDebugFileLosesNoLineOnceSpaceReturns) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  const fs::path base = agent_.base();
  fs::create_directories(base);
  if (::mount("tmpfs", base.c_str(), "tmpfs", 0, "size=2m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  TmpfsMount mounted(base);

  // About 3 MB of debug lines for a 2 MB disk.
  const fs::path logs = agent_.dir("logs");
  constexpr int kLines = 12000;
  writeLines(logs / "app.log", 0, kLines, 150);
  configure(logs);
  ASSERT_EQ(agent_.start(), "");
  ASSERT_TRUE(eventually(
      [&] {
        agent_.collectOutput();
        return freeBytes(base) < 16 * 1024;
      },
      60s))
      << freeBytes(base) << " bytes still free\n"
      << agent_.log();

  ASSERT_EQ(::mount("tmpfs", base.c_str(), "tmpfs", MS_REMOUNT, "size=64m"), 0)
      << std::strerror(errno);
  const std::map<std::string, int> written = {{"app.log", kLines}};
  EXPECT_TRUE(waitForAllInDebugFile(written, 120s)) << debugFileDelivery(written, 1 << 30) << "\n"
                                                    << agent_.log();
  EXPECT_EQ(agent_.stop(), "");
  const AgentRun::DebugLines debug = agent_.debugLines("all.txt");
  EXPECT_TRUE(debug.corrupt.empty())
      << debug.corrupt.size() << " corrupt lines, the first: " << debug.corrupt.front();
  EXPECT_EQ(debug.unfinished, "");
  EXPECT_EQ(debugFileDelivery(written, 10), "");
}

}  // namespace
}  // namespace pelto::e2e
