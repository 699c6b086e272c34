#include "controller/routine_set.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include "base/channel.h"

namespace pelto {
namespace {

using namespace std::chrono_literals;

TEST(RoutineSetTest, ReapJoinsOnlyEndedRoutinesAndJoinAllWaitsForTheRest) {
  RoutineSet set;
  Quit release = std::make_shared<QuitSignal>();
  std::atomic<int> ended{0};
  for (int i = 0; i < 3; ++i) {
    set.spawn([&] { ++ended; });
  }
  for (int i = 0; i < 2; ++i) {
    set.spawn([&, release] {
      release->waitFor(1h);
      ++ended;
    });
  }
  // A routine whose failure escapes is ended and counted like the others.
  set.spawn([] { throw std::runtime_error("escaped"); });
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (set.reap() != 2 && std::chrono::steady_clock::now() < deadline) {
    set.waitIdleFor(10ms);
  }
  EXPECT_EQ(set.running(), 2u);
  EXPECT_EQ(ended, 3);
  EXPECT_FALSE(set.waitIdleFor(10ms));

  release->close();
  EXPECT_TRUE(set.waitIdleFor(30s));
  set.joinAll();
  EXPECT_EQ(ended, 5);
  EXPECT_EQ(set.reap(), 0u);
}

TEST(RoutineSetTest, ManyShortRoutinesSpawnedWhileOthersEnd) {
  RoutineSet set;
  std::atomic<int> ran{0};
  for (int i = 0; i < 200; ++i) {
    set.spawn([&] { ++ran; });
    if (i % 50 == 0) set.reap();
  }
  ASSERT_TRUE(set.waitIdleFor(30s));
  EXPECT_EQ(set.reap(), 0u);
  EXPECT_EQ(ran, 200);
}

// A started routine counts as running until it says it has ended, even
// when it says so before its handle is stored; its handle is destroyed by
// the reap or the join after that, not before.
TEST(RoutineSetTest, StartedRoutinesRunUntilTheySayTheyEnded) {
  class Handle : public Routine {
   public:
    explicit Handle(std::atomic<int>& destroyed) : destroyed_(destroyed) {}
    ~Handle() override { ++destroyed_; }

   private:
    std::atomic<int>& destroyed_;
  };
  RoutineSet set;
  std::atomic<int> destroyed{0};
  RoutineEnded pending;
  set.start([&](RoutineEnded ended) {
    ended();
    return std::make_unique<Handle>(destroyed);
  });
  set.start([&](RoutineEnded ended) {
    pending = std::move(ended);
    return std::make_unique<Handle>(destroyed);
  });
  EXPECT_EQ(set.reap(), 1u);
  EXPECT_EQ(destroyed, 1);
  EXPECT_FALSE(set.waitIdleFor(10ms));
  std::thread ender([&] { pending(); });
  set.joinAll();
  EXPECT_EQ(destroyed, 2);
  ender.join();
}

}  // namespace
}  // namespace pelto
