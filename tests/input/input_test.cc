// The input contract's restart with back-off, and the texts of the errors
// the inputs report.
#include "input/input.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>

#include "input/errors.h"

namespace pelto::input {
namespace {

using Clock = std::chrono::steady_clock;

class RecordingInput : public Input {
 public:
  void Read(const std::string& id, const Quit& quit, Channel<ErrorMessagePtr>&,
            Channel<std::string>&, bool recover) override {
    readAt = Clock::now();
    readId = id;
    readRecover = recover;
    quitClosed = quit->isClosed();
    ++reads;
  }

  std::atomic<int> reads{0};
  Clock::time_point readAt;
  std::string readId;
  bool readRecover = false;
  bool quitClosed = false;
};

struct Queues {
  Quit quit = std::make_shared<QuitSignal>();
  Quit processStop = std::make_shared<QuitSignal>();
  Channel<ErrorMessagePtr> errors;
  Channel<std::string> success;
};

TEST(ReadWithBackOffTest, AConfigurationChangeDoesNotCutTheSleepShort) {
  RecordingInput input;
  Queues q;
  q.quit->close();
  const auto delay = std::chrono::milliseconds(200);
  const auto start = Clock::now();
  input.ReadWithBackOff("id-1", delay, q.quit, q.processStop, q.errors, q.success, true);
  ASSERT_EQ(input.reads, 1);
  EXPECT_GE(input.readAt - start, delay);
  EXPECT_EQ(input.readId, "id-1");
  EXPECT_TRUE(input.readRecover);
  EXPECT_TRUE(input.quitClosed);
}

TEST(ReadWithBackOffTest, TheProcessStoppingEndsTheSleepWithoutReading) {
  RecordingInput input;
  Queues q;
  auto restart = std::async(std::launch::async, [&] {
    input.ReadWithBackOff("id-1", std::chrono::seconds(60), q.quit, q.processStop, q.errors,
                          q.success, true);
  });
  q.processStop->close();
  ASSERT_EQ(restart.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(input.reads, 0);
  // Already stopped: nothing starts, even without a delay.
  input.ReadWithBackOff("id-1", std::chrono::seconds(0), q.quit, q.processStop, q.errors, q.success,
                        true);
  EXPECT_EQ(input.reads, 0);
}

TEST(InputErrorsTest, CarryTheirTextsAndKinds) {
  Error tailing = TailingError("app", "/var/log/app.log");
  EXPECT_EQ(tailing.message(),
            "error while reading lines in tailing mode for input 'app' (path '/var/log/app.log'), "
            "better restart goroutine");
  EXPECT_EQ(tailing.code(), ErrorCode::kTailingError);
  Error noEvents = NoEventsError("app", "/var/log/app.log", 4);
  EXPECT_EQ(noEvents.message(), "not received events for '4' hours");
  EXPECT_EQ(noEvents.code(), ErrorCode::kNoEventsError);
}

}  // namespace
}  // namespace pelto::input
