#include "controller/routine_set.h"

#include <exception>
#include <string>
#include <utility>

#include "common/agent_log.h"
#include "platform/threads.h"

namespace pelto {

RoutineSet::~RoutineSet() { joinAll(); }

void RoutineSet::spawn(std::function<void()> body) {
  std::lock_guard lock(mu_);
  Routine& routine = routines_.emplace_back();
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
    std::lock_guard ending(mu_);
    routine.ended = true;
    --running_;
    ended_.notify_all();
  });
}

std::size_t RoutineSet::reap() {
  std::list<Routine> finished;
  {
    std::lock_guard lock(mu_);
    for (auto it = routines_.begin(); it != routines_.end();) {
      auto next = std::next(it);
      if (it->ended) finished.splice(finished.end(), routines_, it);
      it = next;
    }
  }
  // An ended routine has at most its last unlock left to do.
  for (Routine& routine : finished) routine.thread.join();
  std::lock_guard lock(mu_);
  return running_;
}

bool RoutineSet::waitIdleFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return ended_.wait_for(lock, timeout, [&] { return running_ == 0; });
}

void RoutineSet::joinAll() {
  std::list<Routine> all;
  {
    std::lock_guard lock(mu_);
    all.splice(all.end(), routines_);
  }
  for (Routine& routine : all) {
    if (routine.thread.joinable()) routine.thread.join();
  }
}

std::size_t RoutineSet::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

}  // namespace pelto
