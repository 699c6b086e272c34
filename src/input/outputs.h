// The outputs of one input routine: opened when the routine starts and
// closed, the last opened first, on every way out of it.
#pragma once

#include <memory>
#include <vector>

#include "base/error.h"
#include "output/output.h"

namespace pelto::input {

// Holds what it opened and closes it when it goes out of scope, so that a
// routine declares one at its start and every return closes its outputs.
// Used by one routine only.
class RoutineOutputs {
 public:
  RoutineOutputs() = default;
  ~RoutineOutputs() { closeAll(); }
  RoutineOutputs(const RoutineOutputs&) = delete;
  RoutineOutputs& operator=(const RoutineOutputs&) = delete;

  // Opens every output of `map`: the tags in map order, each list in its
  // order. At the first failure the outputs already opened are closed, the
  // last first, and the failure is returned; `failed`, if given, is set to
  // the output that failed.
  Error prepare(const output::OutputMap& map, const output::Output** failed = nullptr);

  // Closes what was opened, the last first; a second call closes nothing.
  void closeAll();

 private:
  std::vector<std::shared_ptr<output::Output>> prepared_;
};

}  // namespace pelto::input
