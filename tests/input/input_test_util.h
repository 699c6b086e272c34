// Shared by the input tests: records written as JSON, files written and read
// whole, and a Read run on a thread of its own.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/log_object.h"
#include "input/error_message.h"
#include "input/input.h"
#include "support/eventually.h"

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

// The lines of `path` that end with "\n", without it: an output may be in
// the middle of writing the last one while a test reads.
inline std::vector<std::string> completeLines(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> lines;
  for (std::size_t begin = 0, end; (end = text.find('\n', begin)) != std::string::npos;
       begin = end + 1) {
    lines.push_back(text.substr(begin, end - begin));
  }
  return lines;
}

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
    return testsupport::eventually([this] { return ended(); });
  }

  Quit quit = std::make_shared<QuitSignal>();
  Channel<ErrorMessagePtr> errors{16};
  Channel<std::string> success{16};

 private:
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

}  // namespace pelto::input::testing
