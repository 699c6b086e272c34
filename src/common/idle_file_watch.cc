#include "common/idle_file_watch.h"

#include <algorithm>
#include <exception>

#include "common/agent_log.h"
#include "platform/threads.h"

namespace pelto {

struct IdleFileWatch::Waiter {
  std::string path;
  platform::PathState state;
  std::shared_ptr<Wakeup> wakeup = std::make_shared<Wakeup>();
};

IdleFileWatch::IdleFileWatch(std::chrono::milliseconds interval) : interval_(interval) {
  thread_ = std::thread([this] { run(); });
}

IdleFileWatch::~IdleFileWatch() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void IdleFileWatch::waitForChange(const std::string& path, const platform::PathState& state,
                                  QuitSignal& quit, std::chrono::steady_clock::duration timeout) {
  auto waiter = std::make_shared<Waiter>(Waiter{path, state});
  const std::uint64_t seen = waiter->wakeup->generation();
  quit.attach(waiter->wakeup);
  if (!quit.isClosed()) {
    bool first = false;
    {
      std::lock_guard lock(mu_);
      first = waiters_.empty();
      waiters_.push_back(waiter);
    }
    // The thread sleeps without a deadline while nobody waits.
    if (first) wake_.notify_all();
    waiter->wakeup->waitChange(
        seen, std::min<std::chrono::steady_clock::duration>(timeout, kLongestSleep));
    std::lock_guard lock(mu_);
    auto found = std::find(waiters_.begin(), waiters_.end(), waiter);
    if (found != waiters_.end()) {
      *found = std::move(waiters_.back());
      waiters_.pop_back();
    }
  }
  quit.detach(waiter->wakeup);
}

void IdleFileWatch::run() {
  platform::keepStopSignalsAway();
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (waiters_.empty()) {
      wake_.wait(lock, [&] { return stopping_ || !waiters_.empty(); });
      continue;
    }
    // A newcomer has just looked at its file itself: the first look at it
    // is due one interval on, like every later one.
    if (wake_.wait_for(lock, interval_, [&] { return stopping_; })) break;
    // Looked at without the lock, so that waiters come and go meanwhile.
    std::vector<std::shared_ptr<Waiter>> waiting = waiters_;
    lock.unlock();
    look(waiting);
    lock.lock();
  }
}

void IdleFileWatch::look(const std::vector<std::shared_ptr<Waiter>>& waiters) {
  try {
    for (const std::shared_ptr<Waiter>& waiter : waiters) {
      Result<platform::PathState> now = platform::stateOf(waiter->path);
      if (!now.ok() || now->identity != waiter->state.identity || now->size != waiter->state.size) {
        waiter->wakeup->notify();
      }
    }
  } catch (const std::exception& e) {
    // Only memory can run out here; the waiters' own deadlines cover a
    // look that was missed.
    agentlog::error(std::string("Looking at idle files failed: ") + e.what());
  }
}

}  // namespace pelto
