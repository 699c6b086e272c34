// The agent as end-to-end tests run it: the real executable started as the
// service in the foreground (standard input not a terminal) on a temporary
// base directory, with the files it follows beside it, and the peers that
// check what it shipped.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "support/test_collector.h"

namespace pelto::e2e {

namespace fs = std::filesystem;
using testsupport::ChildProcess;

using testsupport::eventually;

class AgentRun {
 public:
  // A fresh temporary root named after the running test.
  AgentRun();
  // Kills an agent still running and removes the root.
  ~AgentRun();

  const fs::path& root() const { return root_.path(); }
  fs::path base() const { return root() / "base"; }
  fs::path conf() const { return root() / "conf.json"; }
  // root/<name>, created.
  fs::path dir(const std::string& name) const;

  void writeConf(const nlohmann::json& configuration) const;

  // Starts the agent and waits until it has logged its start; "" or why not.
  std::string start();
  // SIGTERM, then waits for the exit; "" when it exited with status 0.
  std::string stop();
  // SIGKILL, then waits for the exit.
  void kill();
  bool running() const { return child_ != nullptr; }
  // The running agent's process id. REQUIRES: running().
  pid_t pid() const { return child_->pid(); }
  // Takes in what the agent wrote to its standard output and error so far,
  // so that an agent reporting much there never blocks on a full pipe.
  void collectOutput();

  std::string log() const;
  std::size_t countInLog(const std::string& text) const;
  bool waitForLog(const std::string& text, std::size_t times = 1,
                  std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
  // The records the debug file output wrote to debug_directory/<name>.
  std::vector<nlohmann::json> debugRecords(const std::string& name) const;
  // The debug file as it is now, judged line by line: nothing fails the test.
  struct DebugLines {
    std::vector<nlohmann::json> records;  // lines with the prefix and a JSON object
    std::vector<std::string> corrupt;     // complete lines that are not such a line
    std::string unfinished;               // a last line still without its "\n"
  };
  DebugLines debugLines(const std::string& name) const;
  // The complete lines of the debug file, counted without reading them: a
  // cheap first look before debugLines().
  std::size_t debugLineCount(const std::string& name) const;

 private:
  testsupport::TempDir root_;
  std::unique_ptr<ChildProcess> child_;
  std::size_t starts_ = 0;
};

// The parts of acknowledged records that the tests check, whatever form
// their messages had.
struct Shipped {
  std::string tag;
  nlohmann::json record;
};
std::vector<Shipped> shipped(const testsupport::TestCollector& collector);

// Appends numbered lines "<file> <number> <padding>" to files, at a steady
// pace, on a thread of its own until stop(); the first `backlog` lines of
// each file at once, before the constructor returns.
class LineWriter {
 public:
  LineWriter(std::vector<fs::path> files, std::chrono::milliseconds every, int backlog = 0);
  ~LineWriter();
  void stop();
  // Lines written so far to each file, by file name.
  std::map<std::string, int> written() const;

 private:
  void run();
  const std::vector<fs::path> files_;
  const std::chrono::milliseconds every_;
  mutable std::mutex mu_;
  std::map<std::string, int> written_;  // guarded by mu_
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// How often each numbered line of each file reached the collector.
using LineCounts = std::map<std::string, std::map<int, int>>;
LineCounts countLines(const testsupport::TestCollector& collector);
// The same for records, by their "message".
LineCounts countLines(const std::vector<nlohmann::json>& records);
// "" when every line of `written` arrived at least once and no file has
// more than `maxTwice` lines that arrived twice (none more than twice);
// else what is wrong, with the line numbers in ranges.
std::string checkDelivery(const LineCounts& counts, const std::map<std::string, int>& written,
                          int maxTwice);
// Whether every written line arrived at least once.
bool allArrived(const LineCounts& counts, const std::map<std::string, int>& written);

}  // namespace pelto::e2e
