// The pool the routines run on: serial runs, re-runs after wakes during a
// run, timers, and nothing running after a cancel or the pool's stop.
#include "common/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "support/eventually.h"

namespace pelto {
namespace {

using namespace std::chrono_literals;

using testsupport::eventually;

class Journal {
 public:
  void add(std::string entry) {
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> entries() {
    std::lock_guard lock(mu_);
    return entries_;
  }
  std::size_t size() { return entries().size(); }

 private:
  std::mutex mu_;
  std::vector<std::string> entries_;
};

TEST(TaskPoolTest, OneThreadRunsTasksInWakeOrderAndMergesWakesWhileQueued) {
  TaskPool pool(1);
  Journal journal;
  std::atomic<bool> release{false};
  // Holds the only thread until the others are queued.
  auto gate = pool.serial([&] {
    while (!release) std::this_thread::yield();
  });
  auto a = pool.serial([&] { journal.add("a"); });
  auto b = pool.serial([&] { journal.add("b"); });
  gate->wake();
  b->wake();
  a->wake();
  b->wake();  // already queued: merged
  release = true;
  ASSERT_TRUE(eventually([&] { return journal.size() == 2; }));
  pool.stop();
  EXPECT_EQ(journal.entries(), (std::vector<std::string>{"b", "a"}));
}

TEST(TaskPoolTest, WakeDuringARunRunsOnceMoreAndNeverAlongside) {
  TaskPool pool(4);
  std::atomic<int> inside{0};
  std::atomic<int> overlap{0};
  std::atomic<int> runs{0};
  std::atomic<bool> started{false};
  std::atomic<bool> release{false};
  auto task = pool.serial([&] {
    if (++inside > 1) ++overlap;
    started = true;
    if (++runs == 1) {
      while (!release) std::this_thread::yield();
    }
    --inside;
  });
  task->wake();
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  // Three wakes during the first run give one more run, on whichever thread.
  task->wake();
  task->wake();
  task->wake();
  release = true;
  ASSERT_TRUE(eventually([&] { return runs.load() == 2; }));
  // Many wakes from many threads: never two runs at once.
  std::vector<std::thread> wakers;
  for (int i = 0; i < 4; ++i) {
    wakers.emplace_back([&] {
      for (int j = 0; j < 2000; ++j) task->wake();
    });
  }
  for (std::thread& t : wakers) t.join();
  // The wakes queued a run; stopping before it starts would cancel it.
  EXPECT_TRUE(eventually([&] { return runs.load() >= 3; }));
  pool.stop();
  EXPECT_EQ(overlap.load(), 0);
}

TEST(TaskPoolTest, TimersFireInDeadlineOrderAndTheEarliestOfATaskCounts) {
  // One thread: timers due together on a slow machine still run in order.
  TaskPool pool(1);
  Journal journal;
  auto late = pool.serial([&] { journal.add("late"); });
  auto early = pool.serial([&] { journal.add("early"); });
  auto replaced = pool.serial([&] { journal.add("replaced"); });
  const auto start = std::chrono::steady_clock::now();
  late->wakeAfter(400ms);
  early->wakeAfter(100ms);
  replaced->wakeAfter(1h);
  replaced->wakeAfter(200ms);  // the earlier timer counts
  replaced->wakeAfter(2h);     // a later one does not
  ASSERT_TRUE(eventually([&] { return journal.size() == 3; }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
  EXPECT_EQ(journal.entries(), (std::vector<std::string>{"early", "replaced", "late"}));
  pool.stop();
}

TEST(TaskPoolTest, NothingRunsAfterCancelOrStopAndStopWaitsForTheRunningBody) {
  auto pool = std::make_unique<TaskPool>(2);
  std::atomic<int> cancelledRuns{0};
  auto cancelled = pool->serial([&] { ++cancelledRuns; });
  cancelled->wakeAfter(50ms);
  cancelled->cancel();
  cancelled->wake();

  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  std::atomic<int> afterStop{0};
  std::atomic<bool> stopped{false};
  auto slow = pool->serial([&] {
    if (stopped) ++afterStop;
    started = true;
    std::this_thread::sleep_for(200ms);
    finished = true;
  });
  auto timed = pool->serial([&] {
    if (stopped) ++afterStop;
  });
  slow->wake();
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  slow->wake();  // a re-run queued at the stop never starts
  timed->wakeAfter(300ms);
  pool->stop();
  EXPECT_TRUE(finished.load()) << "stop returned while a body ran";
  stopped = true;
  // The threads are gone: neither the timer nor a wake runs anything.
  timed->wake();
  pool.reset();
  EXPECT_EQ(afterStop.load(), 0);
  EXPECT_EQ(cancelledRuns.load(), 0);
}

// Bodies that block hold their threads: a pool whose threads are all held
// while a task waits starts another, up to its cap, and no further.
TEST(TaskPoolTest, BusyThreadsMakeThePoolGrowUpToItsCap) {
  TaskPool pool(1, 3);
  QuitSignal release;
  std::atomic<int> blocked{0};
  std::vector<std::shared_ptr<SerialTask>> tasks;
  for (int i = 0; i < 3; ++i) {
    tasks.push_back(pool.serial([&] {
      ++blocked;
      release.waitFor(1h);
    }));
  }
  for (const auto& task : tasks) task->wake();
  ASSERT_TRUE(eventually([&] { return blocked == 3; }));
  std::atomic<bool> ran{false};
  std::shared_ptr<SerialTask> late = pool.serial([&] { ran = true; });
  late->wake();
  EXPECT_EQ(pool.threads(), 3u);
  EXPECT_FALSE(ran);  // every thread is held
  release.close();
  ASSERT_TRUE(eventually([&] { return ran.load(); }));
  EXPECT_EQ(pool.threads(), 3u);
  pool.stop();
}

}  // namespace
}  // namespace pelto
