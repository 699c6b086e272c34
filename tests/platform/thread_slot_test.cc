#include "platform/thread_slot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace pelto::platform {
namespace {

// Holds threads until all have arrived. Not std::latch: its wait on atomics
// hangs now and then with the MinGW runtime under Wine.
class Gate {
 public:
  explicit Gate(int count) : left_(count) {}
  void arriveAndWait() {
    std::unique_lock lock(mu_);
    if (--left_ == 0) cv_.notify_all();
    cv_.wait(lock, [&] { return left_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int left_;
};

struct Counted {
  static inline std::atomic<int> live{0};
  Counted() { ++live; }
  ~Counted() { --live; }
  std::vector<int> payload = std::vector<int>(100);
};

// Threads ending one after another is what broke thread_local objects with
// destructors on Windows: the heap was corrupted within a few rounds.
TEST(ThreadSlotTest, EachThreadHasItsOwnObjectDestroyedWhenTheThreadEnds) {
  constexpr int kThreads = 4;
  for (int round = 0; round < 25; ++round) {
    Gate allHaveOne(kThreads);
    std::vector<const Counted*> objects(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        Counted& mine = perThread<Counted>();
        mine.payload[0] = t;
        objects[static_cast<size_t>(t)] = &mine;
        allHaveOne.arriveAndWait();
        EXPECT_EQ(&perThread<Counted>(), &mine) << "the same object on every call";
        EXPECT_EQ(mine.payload[0], t);
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(std::set<const Counted*>(objects.begin(), objects.end()).size(), size_t{kThreads});
    ASSERT_EQ(Counted::live.load(), 0) << "round " << round;
  }
}

}  // namespace
}  // namespace pelto::platform
