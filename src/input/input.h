// The contract through which the supervisor runs an input: routines that
// run as tasks on the supervisor's pool, each reporting its failure once on
// `errors` and its recovery on `success`, and ending when `quit` is closed.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/channel.h"
#include "common/routine.h"
#include "common/task_pool.h"
#include "input/error_message.h"

namespace pelto::input {

// What one routine is started with. The queues belong to the supervisor and
// outlive the routine; a send on a queue the supervisor has closed is
// dropped. With `recover` the routine sends `id` on `success` once, by the
// input's rule for a recovered routine.
struct RoutineCall {
  std::string id;
  Quit quit;
  Channel<ErrorMessagePtr>* errors = nullptr;
  Channel<std::string>* success = nullptr;
  bool recover = false;
};

class Input {
 public:
  virtual ~Input() = default;

  // Starts one routine on `pool`, which outlives it, as does the input.
  // `ended` is called once, when the routine has ended (see Routine).
  virtual std::unique_ptr<Routine> Start(TaskPool& pool, RoutineCall call, RoutineEnded ended) = 0;

  // Runs one routine to its end on a small pool of its own, and returns
  // then.
  void Read(const std::string& id, const Quit& quit, Channel<ErrorMessagePtr>& errors,
            Channel<std::string>& success, bool recover);
};

// Starts a routine of `input` (which the routine keeps) on `pool`.
std::unique_ptr<Routine> startRoutine(std::shared_ptr<Input> input, TaskPool& pool,
                                      RoutineCall call, RoutineEnded ended);

// Restarts a routine after a failure: waits `delay` without a thread, then
// starts it as startRoutine does. Closing the call's quit queue (a
// configuration change) does not cut the wait short, so the restart still
// happens and the new routine ends when it sees the closed queue. Closing
// `processStop` (the whole agent stops) does: the routine then ends
// without starting, so nothing starts after the stop. A null `processStop`
// never closes.
std::unique_ptr<Routine> startAfterBackOff(std::shared_ptr<Input> input, TaskPool& pool,
                                           std::chrono::nanoseconds delay, const Quit& processStop,
                                           RoutineCall call, RoutineEnded ended);

// A routine that runs `body` on a thread of its own: for a reader that
// waits on what cannot wake a task. `ended` is called after `body` returns;
// the handle joins the thread.
std::unique_ptr<Routine> startOnThread(std::function<void()> body, RoutineEnded ended);

}  // namespace pelto::input
