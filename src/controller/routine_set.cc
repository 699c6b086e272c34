#include "controller/routine_set.h"

#include <exception>
#include <string>
#include <utility>

#include "common/agent_log.h"
#include "platform/threads.h"

namespace pelto {

RoutineSet::~RoutineSet() { joinAll(); }

void RoutineSet::markEnded(Entry& entry) {
  std::lock_guard ending(mu_);
  entry.ended = true;
  --running_;
  ended_.notify_all();
}

void RoutineSet::start(const std::function<std::unique_ptr<Routine>(RoutineEnded)>& start) {
  Entry* entry = nullptr;
  {
    std::lock_guard lock(mu_);
    entry = &routines_.emplace_back();
    ++running_;
  }
  // Not under mu_: the routine may end, and say so, before start returns.
  // Only this thread reaps, so the entry stays until the handle is in it.
  std::unique_ptr<Routine> routine = start([this, entry] { markEnded(*entry); });
  std::lock_guard lock(mu_);
  entry->routine = std::move(routine);
}

void RoutineSet::spawn(std::function<void()> body) {
  std::lock_guard lock(mu_);
  Entry& routine = routines_.emplace_back();
  ++running_;
  // The list never moves its elements, so the routine may keep a pointer to
  // its own entry until it is reaped, which waits for the thread.
  routine.thread = std::thread([this, &routine, body = std::move(body)] {
    platform::keepStopSignalsAway();
    try {
      body();
    } catch (const std::exception& e) {
      agentlog::error(std::string("routine ended by an unexpected failure: ") + e.what());
    } catch (...) {
      agentlog::error("routine ended by an unexpected failure");
    }
    markEnded(routine);
  });
}

std::size_t RoutineSet::reap() {
  std::list<Entry> finished;
  {
    std::lock_guard lock(mu_);
    for (auto it = routines_.begin(); it != routines_.end();) {
      auto next = std::next(it);
      if (it->ended) finished.splice(finished.end(), routines_, it);
      it = next;
    }
  }
  // An ended routine has at most its last unlock left to do; a task of it
  // still returning is waited for by its handle.
  for (Entry& routine : finished) {
    if (routine.thread.joinable()) routine.thread.join();
  }
  finished.clear();
  std::lock_guard lock(mu_);
  return running_;
}

bool RoutineSet::waitIdleFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return ended_.wait_for(lock, timeout, [&] { return running_ == 0; });
}

void RoutineSet::joinAll() {
  std::list<Entry> all;
  {
    std::unique_lock lock(mu_);
    ended_.wait(lock, [&] { return running_ == 0; });
    all.splice(all.end(), routines_);
  }
  for (Entry& routine : all) {
    if (routine.thread.joinable()) routine.thread.join();
  }
}

std::size_t RoutineSet::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

}  // namespace pelto
