// The owner of the supervisor's routines: the input routines (tasks on the
// supervisor's pool, see Routine) and the directory watchers (threads
// spawned here), and nothing is detached. The main routine reaps the
// routines that have ended now and then, so the set does not grow with
// every restart, and waits for the rest when it ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "common/routine.h"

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

  // Starts a routine through `start`, which is given the callback the
  // routine calls when it has ended, and returns the routine's handle. The
  // handle is destroyed once the routine has ended, on the reaping thread.
  void start(const std::function<std::unique_ptr<Routine>(RoutineEnded)>& start);

  // Joins the routines that have ended; returns how many still run.
  std::size_t reap();

  // Waits until every routine has ended or `timeout` passed; true when none
  // runs. Joins nothing.
  bool waitIdleFor(std::chrono::milliseconds timeout);

  // Waits for every routine to end, and joins them.
  void joinAll();

  std::size_t running() const;

 private:
  struct Entry {
    std::thread thread;                // a spawned routine
    std::unique_ptr<Routine> routine;  // a started one
    bool ended = false;                // guarded by RoutineSet::mu_
  };
  void markEnded(Entry& entry);

  // Only the owner's thread spawns, starts, reaps and joins; the routines
  // touch the set only to mark their own end.
  std::list<Entry> routines_;
  mutable std::mutex mu_;
  std::condition_variable ended_;
  std::size_t running_ = 0;  // guarded by mu_
};

}  // namespace pelto
