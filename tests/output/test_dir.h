// A fresh temporary directory per test, and the agent log sent into it so
// that tests can read the entries the outputs write.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/agent_log.h"
#include "common/json_reader.h"

namespace pelto::output {

// Makes a directory named after the current test plus a random number, so runs and tests do not
// share one; it is removed with its contents when the object goes.
class TestDir {
 public:
  TestDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = std::filesystem::temp_directory_path() / ("pelto-output-" + std::string(info->name()) +
                                                      "-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(path_);
  }
  ~TestDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
  }
  // Not copyable, so two objects never remove the same directory.
  TestDir(const TestDir&) = delete;
  TestDir& operator=(const TestDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // dir / "x.log" gives the full path of x.log as a string.
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads the whole file as bytes; a file that cannot be opened yields an empty string.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sends the agent log to a file of `dir`; entries() reads them back.
class AgentLogCapture {
 public:
  // Sets the level to info first, so info entries reach logs.txt; a failing setup is reported
  // without ending the test.
  explicit AgentLogCapture(const TestDir& dir) : path_(dir / "logs.txt") {
    agentlog::setLevel(agentlog::Level::kInfo);
    EXPECT_FALSE(agentlog::setup(path_, "test"));
  }

  struct Entry {
    std::string level;
    std::string msg;
  };
  // Reads one JSON object per line; a line that is not an object is reported as a failure and
  // skipped, and a missing or non-string "level" or "msg" becomes empty.
  std::vector<Entry> entries() const {
    std::vector<Entry> out;
    std::ifstream in(path_, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
      Result<Value> v = json::decodeValue(line);
      if (!v.ok() || v->asObject() == nullptr) {
        ADD_FAILURE() << "not a JSON entry: " << line;
        continue;
      }
      auto text = [&](const char* key) {
        const Value* f = v->asObject()->find(key);
        return f != nullptr && f->asString() != nullptr ? *f->asString() : std::string();
      };
      out.push_back({text("level"), text("msg")});
    }
    return out;
  }

 private:
  std::string path_;
};

}  // namespace pelto::output
