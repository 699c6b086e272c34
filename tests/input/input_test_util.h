// Shared by the input tests: records written as JSON, temporary directories,
// a capture of the agent log, waiting on a condition, and a Read run on a
// thread of its own.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "common/agent_log.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/log_object.h"
#include "input/error_message.h"
#include "input/input.h"

namespace pelto::input::testing {

inline LogObject objectFrom(std::string_view json) {
  Result<Value> value = json::decodeValue(json);
  if (!value.ok() || value->asObject() == nullptr) {
    ADD_FAILURE() << "not a JSON object in the test: " << json;
    return {};
  }
  return std::move(*value->asObject());
}

// JSON text with "<", ">" and "&" as they are, for readable expectations.
inline std::string text(const LogObject& object) {
  std::string out;
  json::WriteOptions options;
  options.escapeHtml = false;
  Error e = json::appendObject(out, object, options);
  return e ? "<" + e.message() + ">" : out;
}

// A directory of its own under the system's temporary directory, removed
// with everything in it at the end of the test.
class TempDir {
 public:
  explicit TempDir(std::string_view name = "pelto-input") {
    path_ = std::filesystem::temp_directory_path() /
            (std::string(name) + "-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::filesystem::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

inline void appendFile(const std::filesystem::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Sends the agent log to a file of its own and reads entries back as
// "level: message".
class AgentLogCapture {
 public:
  AgentLogCapture() : dir_("pelto-input-log") {
    EXPECT_FALSE(agentlog::setup((dir_.path() / "logs.txt").string(), "test"));
    agentlog::setLevel(agentlog::Level::kDebug);
  }
  ~AgentLogCapture() { agentlog::setLevel(agentlog::Level::kInfo); }

  // Entries written since the last call.
  std::vector<std::string> take() {
    std::ifstream in(dir_.path() / "logs.txt", std::ios::binary);
    std::vector<std::string> out;
    std::string line;
    std::size_t n = 0;
    while (std::getline(in, line)) {
      if (n++ < seen_) continue;
      LogObject entry = objectFrom(line);
      const Value* level = entry.find("level");
      const Value* msg = entry.find("msg");
      if (level == nullptr || msg == nullptr) continue;
      out.push_back(*level->asString() + ": " + *msg->asString());
    }
    seen_ = n;
    return out;
  }

 private:
  TempDir dir_;
  std::size_t seen_ = 0;
};

inline constexpr std::chrono::seconds kDeadline{30};

// Whether `done` holds within `timeout`, looked at every 5 ms.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = kDeadline) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Runs one Read on a thread of its own; the supervisor's queues are
// buffered so that the test reads the reports when it likes.
class ReadThread {
 public:
  explicit ReadThread(Input& input, bool recover = false) {
    thread_ = std::thread([this, &input, recover] {
      input.Read("routine-1", quit, errors, success, recover);
      ended_ = true;
    });
  }
  ~ReadThread() { stop(); }
  void stop() {
    quit->close();
    if (thread_.joinable()) thread_.join();
  }
  bool ended() const { return ended_.load(); }
  bool endsByItself() {
    return eventually([this] { return ended(); });
  }

  Quit quit = std::make_shared<QuitSignal>();
  Channel<ErrorMessagePtr> errors{16};
  Channel<std::string> success{16};

 private:
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

}  // namespace pelto::input::testing
