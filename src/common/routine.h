// Routine: what the supervisor holds for one input routine it started. A
// routine runs as tasks on a pool (or on a thread of its own) and calls the
// `ended` callback it was started with once, when nothing of it runs any
// more but the return from that call. Its owner keeps the handle until then
// and destroys it afterwards, never from inside the routine's own tasks:
// the destructor waits for a task body still returning.
#pragma once

#include <functional>

namespace pelto {

class Routine {
 public:
  virtual ~Routine() = default;
};

using RoutineEnded = std::function<void()>;

}  // namespace pelto
