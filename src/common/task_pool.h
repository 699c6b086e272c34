// TaskPool: a few threads shared by many routines that are mostly idle.
// A routine that waits (for a file to grow, a timer, a queue) holds no
// thread: it is a task that the pool runs when something wakes it.
//
// A SerialTask runs its body at most once at a time. A wake while it is
// queued is merged into that run; a wake while it runs makes it run once
// more afterwards, so that nothing that happened during a run goes
// unnoticed. A body that blocks (a Send to a stalled collector) occupies
// one pool thread for as long as it blocks: the other tasks go on on the
// remaining threads, and with every thread so occupied nothing else runs
// until one returns. So that one stalled collector cannot hold every
// routine, a pool whose threads have all been held for a while (no task
// taken for kStall while tasks wait) starts another, up to its cap; threads
// once started stay until the stop.
//
// Stopping the pool ends and joins its threads; no body starts after stop()
// has returned, and a body running then has returned.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace pelto {

class TaskPool;

class SerialTask {
 public:
  using Clock = std::chrono::steady_clock;

  // Runs the body soon on a pool thread, or once more after the run in
  // progress. Any thread may call it, the body included.
  void wake();
  // Runs the body once `delay` has passed (a run before that, woken
  // otherwise, leaves the timer set). Of the timers set and not yet due,
  // only the earliest counts.
  void wakeAfter(Clock::duration delay);
  // No run starts after it returns, and a run in progress on another
  // thread has ended by then. From inside the body: no further run.
  // Idempotent.
  void cancel();

 private:
  friend class TaskPool;
  enum class State { kIdle, kQueued, kRunning, kRunningWoken, kCancelled };

  SerialTask(TaskPool& pool, std::function<void()> body) : pool_(pool), body_(std::move(body)) {}

  TaskPool& pool_;
  const std::function<void()> body_;
  std::weak_ptr<SerialTask> self_;
  // Guarded by the pool's mutex.
  State state_ = State::kIdle;
  Clock::time_point timer_ = Clock::time_point::max();
  std::thread::id runner_;
};

// A callback that wakes `task` while it lives and does nothing once it is
// gone: what a notifier that may outlive the task holds.
std::function<void()> wakerOf(const std::shared_ptr<SerialTask>& task);

class TaskPool {
 public:
  static constexpr std::chrono::milliseconds kStall{100};

  // Starts `threads` threads (at least one), and more, up to `maxThreads`,
  // while tasks wait and every thread is held (see above).
  explicit TaskPool(std::size_t threads, std::size_t maxThreads = 0);
  // stop().
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // A task of this pool running `body`. It does not run before its first
  // wake. The pool must outlive it.
  std::shared_ptr<SerialTask> serial(std::function<void()> body);

  // Ends and joins the threads; tasks queued or timed then never run.
  // Idempotent; not from a pool thread.
  void stop();

  std::size_t threads() const;

 private:
  friend class SerialTask;
  using Clock = SerialTask::Clock;

  struct Timer {
    Clock::time_point due;
    std::weak_ptr<SerialTask> task;
    bool operator>(const Timer& other) const { return due > other.due; }
  };

  void work();
  // Queues `task` for a run. Under mu_.
  void queueLocked(const std::shared_ptr<SerialTask>& task);
  // Moves the tasks whose timers are due to the ready queue. Under mu_.
  void fireTimersLocked(Clock::time_point now);

  // Starts one more thread. Under mu_.
  void addThreadLocked();
  // The monitor's loop: grows the pool while every thread is held.
  void watchForStalls();

  const std::size_t maxThreads_;
  mutable std::mutex mu_;
  std::condition_variable wake_;      // a thread: work is ready, a timer is due, or stop
  std::condition_variable runEnded_;  // a run ended (for cancel)
  // Guarded by mu_.
  std::deque<std::shared_ptr<SerialTask>> ready_;
  std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers_;
  bool stopping_ = false;
  std::size_t idle_ = 0;     // threads waiting for work
  std::uint64_t picks_ = 0;  // runs started
  std::condition_variable monitorWake_;

  std::vector<std::thread> threads_;  // grows under mu_ until the stop
  std::thread monitor_;               // only in a pool that may grow
};

}  // namespace pelto
