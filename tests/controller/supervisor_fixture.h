// What the supervisor's unit tests share: a temporary directory, the agent
// log captured, a RoutineHost that records instead of starting
// threads, and a Supervisor over both.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/agent_log.h"
#include "controller/supervisor.h"
#include "input/tailcsv.h"
#include "input/taillog.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace pelto::testing {

namespace fs = std::filesystem;

struct LogEntry {
  std::string level;
  std::string msg;
  friend bool operator==(const LogEntry&, const LogEntry&) = default;
  friend std::ostream& operator<<(std::ostream& out, const LogEntry& e) {
    return out << e.level << ": " << e.msg;
  }
};

class RecordingHost : public RoutineHost {
 public:
  struct Start {
    std::string id;
    std::shared_ptr<input::Input> input;
    bool restart = false;
    std::chrono::seconds delay{0};
  };
  void startInput(const std::string& id, std::shared_ptr<input::Input> input) override {
    starts.push_back({id, std::move(input), false, std::chrono::seconds(0)});
  }
  void restartInput(const std::string& id, std::shared_ptr<input::Input> input,
                    std::chrono::seconds delay) override {
    starts.push_back({id, std::move(input), true, delay});
  }
  void watchDirectory(const std::string& dir) override { watched.push_back(dir); }

  std::vector<Start> starts;
  std::vector<std::string> watched;
};

// Ids that the tests can tell apart without a random source.
inline Result<std::string> countingIds() {
  static std::atomic<int> n{0};
  return "id-" + std::to_string(++n);
}

[[noreturn]] inline void throwOnFatal(std::string_view message) {
  throw std::runtime_error(std::string(message));
}

class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "position");
    ASSERT_FALSE(agentlog::setup((dir_ / "logs.txt").string(), "1.2.0-b1"));
    agentlog::setLevel(agentlog::Level::kDebug);
    agentlog::setFatalHookForTests(throwOnFatal);
    directories_ = {(dir_ / "position").string(), (dir_ / "bookmark").string(),
                    (dir_ / "csv").string(), (dir_ / "debug").string()};
    supervisor_ = std::make_unique<Supervisor>(directories_, host_, countingIds);
  }
  void TearDown() override {
    agentlog::setFatalHookForTests(nullptr);
    agentlog::setLevel(agentlog::Level::kInfo);
  }

  // Loads `configuration` as a new generation and compiles its patterns.
  void load(Configuration configuration) {
    supervisor_->setConfiguration(std::move(configuration));
    supervisor_->compileInputOutputRegex();
  }

  std::string file(const std::string& relative, const std::string& text = "") {
    // In the system's own separators, as the walk joins them.
    const fs::path path = dir_ / fs::path(relative).make_preferred();
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }

  void age(const std::string& path, std::chrono::hours by) {
    fs::last_write_time(path, fs::file_time_type::clock::now() - by);
  }

  std::vector<LogEntry> log() const {
    std::vector<LogEntry> entries;
    for (testsupport::LogCapture::Entry& e : capture_.entries()) {
      entries.push_back({std::move(e.level), std::move(e.msg)});
    }
    return entries;
  }
  // The captured entries at or above `level` (most severe first).
  std::vector<LogEntry> logAtLeast(agentlog::Level level) const {
    std::vector<LogEntry> kept;
    for (const LogEntry& e : log()) {
      for (int l = 0; l <= static_cast<int>(level); ++l) {
        if (e.level == agentlog::levelName(static_cast<agentlog::Level>(l))) kept.push_back(e);
      }
    }
    return kept;
  }

  // The paths of the routines started (not restarted), in start order.
  std::vector<std::string> startedPaths() const {
    std::vector<std::string> paths;
    // From the inputs themselves: a file given up leaves the attempts.
    for (const RecordingHost::Start& start : host_.starts) {
      if (start.restart) continue;
      if (const auto* tail = dynamic_cast<const input::Taillog*>(start.input.get())) {
        paths.push_back(tail->Path);
      } else if (const auto* csv = dynamic_cast<const input::Tailcsv*>(start.input.get())) {
        paths.push_back(csv->Path);
      }
    }
    return paths;
  }

  static outputConf fileOutput(const std::string& tagPattern, const std::string& filename) {
    outputConf out;
    out.RegexTag = tagPattern;
    out.Type = "file";
    out.Filename = filename;
    return out;
  }
  static inputConf tailEntry(const std::string& dir, const std::string& filename = ".") {
    inputConf in;
    in.Type = "tail";
    in.Tag = "app";
    in.Directory = dir;
    in.RegexFilename = filename;
    return in;
  }

  testsupport::TempDir dir_{"pelto-supervisor"};
  testsupport::LogCapture capture_;
  WorkingDirectories directories_;
  RecordingHost host_;
  std::unique_ptr<Supervisor> supervisor_;
};

}  // namespace pelto::testing
