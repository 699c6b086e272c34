// The contract through which the supervisor runs an input: one reading
// routine per call, reporting its failure once on `errors` and its recovery
// on `success`, and ending when `quit` is closed.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "base/channel.h"
#include "input/error_message.h"

namespace pelto::input {

class Input {
 public:
  virtual ~Input() = default;

  // Runs one routine to its end on the calling thread. The queues belong to
  // the supervisor and outlive the routine; a send on a queue the supervisor
  // has closed is dropped. With `recover` the routine sends `id` on
  // `success` once, after the first record it has handled to the end.
  virtual void Read(const std::string& id, const Quit& quit, Channel<ErrorMessagePtr>& errors,
                    Channel<std::string>& success, bool recover) = 0;

  // Restarts the routine after a failure: sleeps `delay`, then runs Read with
  // the other arguments. Closing `quit` (a configuration change) does not
  // cut the sleep short, so the restart still happens and the new Read ends
  // when it sees the closed queue. Closing `processStop` (the whole agent
  // stops) does: the call then returns without reading, so nothing starts
  // after the stop. A null `processStop` never closes.
  void ReadWithBackOff(const std::string& id, std::chrono::nanoseconds delay, const Quit& quit,
                       const Quit& processStop, Channel<ErrorMessagePtr>& errors,
                       Channel<std::string>& success, bool recover) {
    if (processStop) {
      if (processStop->waitFor(delay)) return;
    } else {
      std::this_thread::sleep_for(delay);
    }
    Read(id, quit, errors, success, recover);
  }
};

}  // namespace pelto::input
