// The owner of the supervisor's routines: every input routine, restart and
// directory watcher runs on a thread spawned here, and nothing is detached.
// The main routine reaps the threads that have ended now and then, so the
// set does not grow with every restart, and joins the rest when it ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace pelto {

class RoutineSet {
 public:
  RoutineSet() = default;
  // Joins every routine (see joinAll).
  ~RoutineSet();
  RoutineSet(const RoutineSet&) = delete;
  RoutineSet& operator=(const RoutineSet&) = delete;

  // Runs `body` on a thread of its own. An exception that escapes `body` is
  // logged at error level and ends the routine only.
  void spawn(std::function<void()> body);

  // Joins the routines that have ended; returns how many still run.
  std::size_t reap();

  // Waits until every routine has ended or `timeout` passed; true when none
  // runs. Joins nothing.
  bool waitIdleFor(std::chrono::milliseconds timeout);

  // Joins every routine, waiting for those that still run.
  void joinAll();

  std::size_t running() const;

 private:
  struct Routine {
    std::thread thread;
    bool ended = false;  // guarded by RoutineSet::mu_
  };

  // Only the owner's thread spawns, reaps and joins; the routines touch the
  // set only to mark their own end.
  std::list<Routine> routines_;
  mutable std::mutex mu_;
  std::condition_variable ended_;
  std::size_t running_ = 0;  // guarded by mu_
};

}  // namespace pelto
