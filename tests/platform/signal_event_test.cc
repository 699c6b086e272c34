// The signal of pull subscriptions: each raise calls the handler, and a
// raise while the handler runs calls it once more.
#include "platform/signal_event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/eventually.h"

namespace pelto::platform {
namespace {

using testsupport::eventually;

TEST(SignalEventTest, EachRaiseCallsTheHandler) {
  std::atomic<int> calls{0};
  Result<std::unique_ptr<SignalEvent>> signal = SignalEvent::create([&] { calls.fetch_add(1); });
  ASSERT_TRUE(signal.ok()) << signal.error().message();
  raiseSignalEvent((*signal)->handle());
  // eventually lets the handler's call come after the raise returns; each count must be reached in
  // turn, one call per raise.
  ASSERT_TRUE(eventually([&] { return calls.load() == 1; }));
  raiseSignalEvent((*signal)->handle());
  ASSERT_TRUE(eventually([&] { return calls.load() == 2; }));
}

TEST(SignalEventTest, ARaiseWhileTheHandlerRunsCallsItAgain) {
  std::mutex mu;
  std::condition_variable changed;
  int calls = 0;
  bool release = false;
  // The first call blocks until release is set and keeps the handler busy, so a raise made
  // meanwhile falls while it runs; later calls only count and return.
  Result<std::unique_ptr<SignalEvent>> signal = SignalEvent::create([&] {
    std::unique_lock lock(mu);
    ++calls;
    changed.notify_all();
    if (calls == 1) changed.wait(lock, [&] { return release; });
  });
  ASSERT_TRUE(signal.ok()) << signal.error().message();
  const evt::Handle handle = (*signal)->handle();
  std::thread first([&] { raiseSignalEvent(handle); });
  {
    std::unique_lock lock(mu);
    // wait_for releases mu while it waits, so the handler can take it. The second raise comes only
    // once the first call is known to be running.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return calls == 1; }));
  }
  std::thread second([&] { raiseSignalEvent(handle); });
  {
    std::lock_guard lock(mu);
    release = true;
  }
  changed.notify_all();
  first.join();
  second.join();
  std::unique_lock lock(mu);
  // Exactly one more call is expected for the raise made during the first, not zero.
  EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return calls == 2; }));
  lock.unlock();
  // The lock is dropped first because the handler takes mu, and a call still running when the
  // event goes away must be able to finish.
  signal->reset();
}

}  // namespace
}  // namespace pelto::platform
