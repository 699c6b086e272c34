// Test helpers for the Linux stand-in event log: a fresh store directory per
// test and events written straight into it.
#pragma once

#ifndef _WIN32

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "platform/event_log_store.h"
#include "support/temp_dir.h"

namespace pelto::winlog::testing {

using eventstore_record = platform::eventstore::EventRecord;

// Points PELTO_EVENTLOG_DIR at an empty directory of its own for the test.
class StandInStore : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("PELTO_EVENTLOG_DIR", dir_.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("PELTO_EVENTLOG_DIR"); }

  std::string dir() const { return dir_.str(); }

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
  testsupport::TempDir dir_{"pelto-evt"};
};

}  // namespace pelto::winlog::testing

#endif  // _WIN32
