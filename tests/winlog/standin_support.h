// Test helpers for the Linux stand-in event log: a fresh store directory per
// test, events written straight into it, and waiting on conditions.
#pragma once

#ifndef _WIN32

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "platform/event_log_store.h"

namespace pelto::winlog::testing {

using eventstore_record = platform::eventstore::EventRecord;

// Generous: the machines that run the tests are shared and sanitizers slow
// everything down.
inline constexpr std::chrono::seconds kDeadline{20};

// Polls `condition` until it holds (true) or the deadline passed (false).
inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds deadline = kDeadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Points PELTO_EVENTLOG_DIR at an empty directory of its own for the test.
class StandInStore : public ::testing::Test {
 protected:
  void SetUp() override {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::temp_directory_path() /
           (std::string("pelto-evt-") + std::to_string(::getpid()) + "-" + info->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    ::setenv("PELTO_EVENTLOG_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("PELTO_EVENTLOG_DIR");
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::string dir() const { return dir_.string(); }

  // Appends an event and returns its record id.
  std::uint64_t write(eventstore_record record) {
    Result<std::uint64_t> id = platform::eventstore::appendEvent(dir(), record);
    EXPECT_TRUE(id.ok()) << (id.ok() ? "" : id.error().message());
    return id.ok() ? id.value() : 0;
  }
  std::uint64_t write(const std::string& channel, const std::string& provider,
                      const std::string& message) {
    eventstore_record r;
    r.channel = channel;
    r.provider = provider;
    r.eventId = 1000;
    r.message = message;
    return write(r);
  }

 private:
  std::filesystem::path dir_;
};

}  // namespace pelto::winlog::testing

#endif  // _WIN32
