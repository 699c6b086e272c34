#include "common/task_pool.h"

#include <algorithm>
#include <exception>
#include <string>

#include "common/agent_log.h"
#include "platform/threads.h"

namespace pelto {

void SerialTask::wake() {
  std::lock_guard lock(pool_.mu_);
  switch (state_) {
    case State::kIdle:
      if (std::shared_ptr<SerialTask> self = self_.lock()) pool_.queueLocked(self);
      break;
    case State::kRunning:
      state_ = State::kRunningWoken;
      break;
    case State::kQueued:
    case State::kRunningWoken:
    case State::kCancelled:
      break;
  }
}

void SerialTask::wakeAfter(Clock::duration delay) {
  const Clock::time_point due = delay >= Clock::time_point::max() - Clock::now()
                                    ? Clock::time_point::max()
                                    : Clock::now() + delay;
  std::lock_guard lock(pool_.mu_);
  if (state_ == State::kCancelled || due >= timer_) return;
  timer_ = due;
  pool_.timers_.push(TaskPool::Timer{due, self_});
  pool_.wake_.notify_one();
}

void SerialTask::cancel() {
  std::unique_lock lock(pool_.mu_);
  state_ = State::kCancelled;
  // A run cancelled from inside its own body may still be running when
  // another thread cancels: that one waits too.
  if (runner_ != std::thread::id() && runner_ != std::this_thread::get_id()) {
    pool_.runEnded_.wait(lock, [&] { return runner_ == std::thread::id(); });
  }
}

TaskPool::TaskPool(std::size_t threads, std::size_t maxThreads)
    : maxThreads_(std::max<std::size_t>({threads, maxThreads, 1})) {
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) addThreadLocked();
  if (maxThreads_ > threads_.size()) monitor_ = std::thread([this] { watchForStalls(); });
}

void TaskPool::watchForStalls() {
  platform::keepStopSignalsAway();
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (idle_ >= ready_.size() || threads_.size() >= maxThreads_) {
      monitorWake_.wait(lock);
      continue;
    }
    // A backlog of short runs is no reason to grow: only tasks that wait
    // while no thread has taken any for a while, every thread being held.
    const std::uint64_t picks = picks_;
    const Clock::time_point deadline = Clock::now() + kStall;
    monitorWake_.wait_until(lock, deadline, [&] { return stopping_; });
    if (!stopping_ && picks_ == picks && idle_ < ready_.size() && threads_.size() < maxThreads_) {
      addThreadLocked();
    }
  }
}

void TaskPool::addThreadLocked() {
  threads_.emplace_back([this] { work(); });
}

std::size_t TaskPool::threads() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

TaskPool::~TaskPool() { stop(); }

std::shared_ptr<SerialTask> TaskPool::serial(std::function<void()> body) {
  std::shared_ptr<SerialTask> task(new SerialTask(*this, std::move(body)));
  task->self_ = task;
  return task;
}

void TaskPool::stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
  }
  wake_.notify_all();
  monitorWake_.notify_all();
  if (monitor_.joinable()) monitor_.join();
  // No thread is added once stopping_ is set and the monitor has ended: the
  // list is final.
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  std::lock_guard lock(mu_);
  threads_.clear();
  ready_.clear();
  timers_ = {};
}

void TaskPool::queueLocked(const std::shared_ptr<SerialTask>& task) {
  task->state_ = SerialTask::State::kQueued;
  ready_.push_back(task);
  if (idle_ < ready_.size() && threads_.size() < maxThreads_) monitorWake_.notify_one();
  wake_.notify_one();
}

void TaskPool::fireTimersLocked(Clock::time_point now) {
  while (!timers_.empty() && timers_.top().due <= now) {
    const Timer timer = timers_.top();
    timers_.pop();
    std::shared_ptr<SerialTask> task = timer.task.lock();
    // A timer replaced by an earlier one, or already fired, is stale.
    if (task == nullptr || task->timer_ != timer.due) continue;
    task->timer_ = Clock::time_point::max();
    if (task->state_ == SerialTask::State::kIdle) {
      queueLocked(task);
    } else if (task->state_ == SerialTask::State::kRunning) {
      task->state_ = SerialTask::State::kRunningWoken;
    }
  }
}

void TaskPool::work() {
  platform::keepStopSignalsAway();
  std::unique_lock lock(mu_);
  for (;;) {
    if (stopping_) return;
    fireTimersLocked(Clock::now());
    if (ready_.empty()) {
      ++idle_;
      if (timers_.empty()) {
        wake_.wait(lock);
      } else {
        // A copy: the heap may grow, and move its entries, while this
        // thread waits without the lock.
        const Clock::time_point due = timers_.top().due;
        wake_.wait_until(lock, due);
      }
      --idle_;
      continue;
    }
    std::shared_ptr<SerialTask> task = std::move(ready_.front());
    ready_.pop_front();
    if (task->state_ != SerialTask::State::kQueued) continue;  // cancelled meanwhile
    task->state_ = SerialTask::State::kRunning;
    task->runner_ = std::this_thread::get_id();
    ++picks_;
    lock.unlock();
    try {
      task->body_();
    } catch (const std::exception& e) {
      // Bodies report their failures as values; this is a last guard that
      // keeps the thread for the other tasks.
      agentlog::error(std::string("A task failed: ") + e.what());
    }
    lock.lock();
    task->runner_ = std::thread::id();
    if (task->state_ == SerialTask::State::kRunningWoken) {
      queueLocked(task);
    } else if (task->state_ == SerialTask::State::kRunning) {
      task->state_ = SerialTask::State::kIdle;
    }
    runEnded_.notify_all();
  }
}

std::function<void()> wakerOf(const std::shared_ptr<SerialTask>& task) {
  std::weak_ptr<SerialTask> weak = task;
  return [weak] {
    if (std::shared_ptr<SerialTask> alive = weak.lock()) alive->wake();
  };
}

}  // namespace pelto
