// The contract through which the supervisor runs an input: one reading
// routine per call, reporting its failure once on `errors` and its recovery
// on `success`, and ending when `quit` is closed.
#pragma once

#include <chrono>
#include <string>

#include "common/channel.h"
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
};

}  // namespace pelto::input
