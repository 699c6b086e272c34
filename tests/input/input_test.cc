// The input contract's restart with back-off, and the texts of the errors
// the inputs report.
#include "input/input.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "input/errors.h"

namespace pelto::input {
namespace {

using Clock = std::chrono::steady_clock;

// Records the call and ends at once.
class RecordingInput : public Input {
 public:
  // The recording block releases mu before `ended` runs, so the end callback never runs under the
  // input's lock, and a test that later takes mu sees every field set together.
  std::unique_ptr<Routine> Start(TaskPool&, RoutineCall call, RoutineEnded ended) override {
    {
      std::lock_guard lock(mu);
      readAt = Clock::now();
      readId = call.id;
      readRecover = call.recover;
      // The state of the quit signal is taken at the moment of the start, which shows whether the
      // signal passed through the back-off wait unchanged.
      quitClosed = call.quit->isClosed();
      ++reads;
    }
    ended();
    return std::make_unique<Routine>();
  }

  std::mutex mu;
  int reads = 0;
  Clock::time_point readAt;
  std::string readId;
  bool readRecover = false;
  bool quitClosed = false;
};

// The supervisor's side of a RoutineCall; the call points at errors and success by address, so a
// Queues is declared before the BackOff that uses it and outlives it.
struct Queues {
  Quit quit = std::make_shared<QuitSignal>();
  Quit processStop = std::make_shared<QuitSignal>();
  Channel<ErrorMessagePtr> errors;
  Channel<std::string> success;
};

// Starts a routine after a back-off and waits for its end.
class BackOff {
 public:
  // The end callback captures `this`, so it sets ended_ under mu_ and wakes any endedWithin; the
  // BackOff must therefore stay alive until the routine has ended.
  BackOff(std::shared_ptr<Input> input, Queues& q, std::chrono::nanoseconds delay) {
    routine_ = startAfterBackOff(std::move(input), pool_, delay, q.processStop,
                                 RoutineCall{"id-1", q.quit, &q.errors, &q.success, true}, [&] {
                                   std::lock_guard lock(mu_);
                                   ended_ = true;
                                   cv_.notify_all();
                                 });
  }
  // Returns false only when the deadline passes before the end callback has run; the predicate
  // also covers an end that came before the wait began.
  bool endedWithin(std::chrono::seconds deadline) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, deadline, [&] { return ended_; });
  }

 private:
  // One worker thread carries the back-off wait.
  TaskPool pool_{1};
  std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;
  std::unique_ptr<Routine> routine_;  // destroyed before the pool
};

// The quit signal is closed before the start, yet the input must start only once the full 200 ms
// delay has passed and must still see the closed signal: a closed quit alone does not shorten the
// back-off, unlike processStop in the next test.
TEST(StartAfterBackOffTest, AConfigurationChangeDoesNotCutTheWaitShort) {
  auto input = std::make_shared<RecordingInput>();
  Queues q;
  q.quit->close();
  const auto delay = std::chrono::milliseconds(200);
  const auto start = Clock::now();
  BackOff backOff(input, q, delay);
  ASSERT_TRUE(backOff.endedWithin(std::chrono::seconds(20)));
  std::lock_guard lock(input->mu);
  ASSERT_EQ(input->reads, 1);
  // The start time is taken before the BackOff exists, so the difference can only be larger than
  // the real wait, never smaller.
  EXPECT_GE(input->readAt - start, delay);
  EXPECT_EQ(input->readId, "id-1");
  EXPECT_TRUE(input->readRecover);
  EXPECT_TRUE(input->quitClosed);
}

TEST(StartAfterBackOffTest, TheProcessStoppingEndsTheWaitWithoutStarting) {
  auto input = std::make_shared<RecordingInput>();
  Queues q;
  {
    BackOff backOff(input, q, std::chrono::seconds(60));
    // The wait is 60 s but the deadline is 20 s, so an end within it can only come from the stop.
    q.processStop->close();
    ASSERT_TRUE(backOff.endedWithin(std::chrono::seconds(20)));
  }
  // Already stopped: nothing starts, even without a delay.
  BackOff again(input, q, std::chrono::seconds(0));
  // processStop is already closed, so even a zero delay ends without a start; reads stays 0 across
  // both waits.
  ASSERT_TRUE(again.endedWithin(std::chrono::seconds(20)));
  std::lock_guard lock(input->mu);
  EXPECT_EQ(input->reads, 0);
}

// NoEventsError's text holds only the hour count, in quotes; its input name and path do not appear
// in it.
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
