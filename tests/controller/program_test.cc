/*
 * Runs the supervisor Program in-process against a temporary base directory and checks its
 * observable effects: the working directories and configuration backup it creates, the lines it
 * writes to the agent log, the fallback to the backup file, restarts when the configuration file
 * changes, a stop that cuts a reload pause short, and how the debug level is taken. The fixture
 * marks the process as non-interactive, points the agent log at logs.txt in the base directory and
 * passes shortened timings. Each test writes conf.json before startProgram, then polls the log
 * file until the expected lines appear, because the Program works on its own threads.
 */
#include "controller/program.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "common/agent_log.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace pelto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A minimal valid configuration whose debug level is the placeholder %LEVEL%, filled in by
// confWithLevel.
constexpr char kValidConf[] =
    R"({"settings": {"machine_id": "m1", "debug_level": "%LEVEL%", "refresh_time_in_minute": 1},
        "input": [], "output": []})";

std::string confWithLevel(const std::string& level) {
  std::string text = kValidConf;
  // 7 is the length of "%LEVEL%"; for example confWithLevel("debug") yields "debug_level":
  // "debug".
  text.replace(text.find("%LEVEL%"), 7, level);
  return text;
}

void writeFile(const fs::path& path, const std::string& text) {
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // file is whole before the caller goes on; trunc makes a rewrite replace all the old text.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The supervisor in-process, with its pauses shortened and the agent log in
// a temporary base directory.
class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    GTEST_SKIP() << "runs as a service only under the service control manager";
#else
    // Not interactive: as if started by systemd.
    setenv("INVOCATION_ID", "program-test", 1);
#endif
    conf_ = base_ / "conf.json";
    // The log goes into the base directory so that log() can read what the Program wrote.
    ASSERT_TRUE(agentlog::setup((base_ / "logs.txt").string(), "1.2.0-b1").ok());
    // Starts every test at info, so that a later switch to debug or warning can be seen.
    agentlog::setLevel(agentlog::Level::kInfo);
  }
  // Destroys the Program, and with it its routines, before the fixture's temporary directory is
  // removed.
  void TearDown() override { program_.reset(); }

  void startProgram(ProgramTimings timings = fastTimings()) {
    program_ = std::make_unique<Program>(ProcessPaths{base_.str(), conf_.string()}, timings);
    ASSERT_TRUE(program_->start().ok());
  }

  // Pauses of milliseconds keep reloads and stops short enough for the tests' 30 s polling limits.
  static ProgramTimings fastTimings() {
    ProgramTimings t;
    t.reloadPause = 200ms;
    t.stopPause = 100ms;
    t.stopTail = 10ms;
    t.refreshUnit = 300ms;
    t.missingConfigRetry = 100ms;
    return t;
  }

  std::string log() { return readFile(base_ / "logs.txt"); }

  bool waitForLog(const std::string& text, int times = 1) {
    return waitForLogWithin(text, times, 30s);
  }
  bool waitForLogWithin(const std::string& text, int times, std::chrono::milliseconds limit) {
    return testsupport::eventually(
        [&] {
          const std::string l = log();
          int found = 0;
          // Counts occurrences by restarting the search one character past each hit, so with times
          // = 2 a line must have been written twice.
          for (auto at = l.find(text); at != std::string::npos; at = l.find(text, at + 1)) ++found;
          return found >= times;
        },
        limit);
  }

  // The watcher takes the file's first status when it starts, which the test
  // cannot observe; so the change is repeated until the supervisor reacts.
  bool touchUntilLogged(const std::string& text, int times = 1) {
    // Each round moves the modification time one second past the file's current one, so every
    // round is a new, later time, then polls the log for 200 ms before trying again.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      fs::last_write_time(conf_, fs::last_write_time(conf_) + 1s);
      if (waitForLogWithin(text, times, 200ms)) return true;
    }
    return false;
  }

  testsupport::TempDir base_{"pelto-program"};
  fs::path conf_;
  std::unique_ptr<Program> program_;
};

TEST_F(ProgramTest, StartCreatesWorkingDirectoriesAndStopLogsItsLines) {
  fs::create_directories(base_ / "position");
  writeFile(base_ / "position" / "keep.json", "x");  // existing contents stay
  writeFile(conf_, confWithLevel("info"));
  startProgram();
  // Polled, as the directories may be made after start returns.
  for (const char* dir : {"position", "bookmark", "csv_directory", "debug_directory"}) {
    EXPECT_TRUE(testsupport::eventually([&] { return fs::is_directory(base_ / dir); })) << dir;
  }
  // A file already in an existing working directory is kept.
  EXPECT_EQ(readFile(base_ / "position" / "keep.json"), "x");
  // The backup is written after the directories are made: wait for it too.
  const fs::path backup(conf_.string() + ".backup");
  // The result of the wait is not checked here; the next line reports the backup's actual contents
  // if it never matched.
  testsupport::eventually([&] { return readFile(backup) == confWithLevel("info"); });
  EXPECT_EQ(readFile(backup), confWithLevel("info"));
  ASSERT_TRUE(program_->stop().ok());

  const std::string l = log();
  const char* inOrder[] = {"Running under service manager.",
                           "[+] Pelto correctly started.",
                           "[+] Pelto's base directory set to: ",
                           "[+] Pelto's configuration file set to: ",
                           "Sending stop message to channels... this will take 10s",
                           "[+] Pelto correctly stopped."};
  std::size_t at = 0;
  for (const char* line : inOrder) {
    // Each search starts where the previous line was found, so the lines must appear in this
    // order; once one is missing, at is npos and every later search fails as well.
    at = l.find(line, at);
    EXPECT_NE(at, std::string::npos) << line << "\n" << l;
  }
}

TEST_F(ProgramTest, InvalidMainConfigurationFallsBackToBackup) {
  writeFile(fs::path(conf_.string() + ".backup"), confWithLevel("info"));
  // The main file lacks the required settings, so it fails to parse and the valid backup is used.
  writeFile(conf_, R"({"settings": {}, "input": [], "output": []})");
  startProgram();
  ASSERT_TRUE(
      waitForLog("Running with backup configuration file, check the main configuration file!"));
  const std::string l = log();
  EXPECT_NE(
      l.find(
          R"("level":"warning","msg":"Cannot correctly parse configuration file: config file syntax error,)"),
      std::string::npos)
      << l;
  EXPECT_NE(l.find("Trying backup configuration file..."), std::string::npos);
  EXPECT_FALSE(program_->stop());
}

TEST_F(ProgramTest, ConfigurationChangeRestartsWithTheNewFile) {
  writeFile(conf_, confWithLevel("info"));
  startProgram();
  // Waits for the startup lines before touching the file, so the watcher is running.
  ASSERT_TRUE(waitForLog("[+] Pelto's configuration file set to"));
  // Only the modification time moves: that is a change too.
  ASSERT_TRUE(
      touchUntilLogged("The configuration file was modified. Restarting all the routines..."));
  // The next generation watches again and takes the new content.
  writeFile(conf_, confWithLevel("debug"));
  // times = 2 counts the first restart's line and this one.
  EXPECT_TRUE(touchUntilLogged("The configuration file was modified.", 2));
  // The level is applied on the Program's own threads, so it is polled for.
  testsupport::eventually([] { return agentlog::level() == agentlog::Level::kDebug; });
  EXPECT_EQ(agentlog::level(), agentlog::Level::kDebug);
  EXPECT_FALSE(program_->stop());
}

TEST_F(ProgramTest, StopDuringReloadPauseLaunchesNoNewGeneration) {
  writeFile(conf_, confWithLevel("info"));
  ProgramTimings timings = fastTimings();
  // With a 60 s pause, the 30 s bound below holds only if stop interrupts the pause.
  timings.reloadPause = 60s;  // stop must cut it short
  startProgram(timings);
  const fs::path backup = conf_.string() + ".backup";
  testsupport::eventually([&] { return readFile(backup) == confWithLevel("info"); });
  writeFile(conf_, confWithLevel("debug"));
  ASSERT_TRUE(touchUntilLogged("The configuration file was modified."));
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(program_->stop());
  EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);
  // Loading the new file would have copied it to the backup.
  EXPECT_EQ(readFile(backup), confWithLevel("info")) << "no configuration was loaded again";
}

TEST_F(ProgramTest, LevelKeyInOtherCaseEscapesTheSchemaAndIsChecked) {
  // The schema restricts only the exact key "debug_level"; the decoder also
  // takes it in another case, so any text can reach the level table.
  writeFile(conf_, R"({"settings": {"machine_id": "m", "DEBUG_LEVEL": "verbose"},
                       "input": [], "output": []})");
  // Set to debug first, so that the fallback to info is observable.
  agentlog::setLevel(agentlog::Level::kDebug);
  startProgram();
  ASSERT_TRUE(
      waitForLog("Specified debug level not supported. Debug level set to default (info)."));
  EXPECT_EQ(agentlog::level(), agentlog::Level::kInfo);
  EXPECT_FALSE(program_->stop());

  // A second Program in the same fixture, reading a key in yet another case; a supported level is
  // applied.
  writeFile(conf_, R"({"settings": {"machine_id": "m", "Debug_Level": "warning"},
                       "input": [], "output": []})");
  startProgram();
  testsupport::eventually([] { return agentlog::level() == agentlog::Level::kWarning; });
  EXPECT_EQ(agentlog::level(), agentlog::Level::kWarning);
  EXPECT_FALSE(program_->stop());
}

}  // namespace
}  // namespace pelto
