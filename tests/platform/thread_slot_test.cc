#include "platform/thread_slot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <set>
#include <thread>
#include <vector>

namespace pelto::platform {
namespace {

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
    std::latch allHaveOne(kThreads);
    std::vector<const Counted*> objects(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        Counted& mine = perThread<Counted>();
        mine.payload[0] = t;
        objects[static_cast<size_t>(t)] = &mine;
        allHaveOne.arrive_and_wait();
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
