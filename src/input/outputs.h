// The outputs of one input routine: made ready when the routine starts and
// closed, the last prepared first, on every way out of it.
#pragma once

#include <memory>
#include <vector>

#include "base/error.h"
#include "output/output.h"

namespace pelto::input {

// Makes one output ready for a routine.
using PrepareOutput = Error (*)(output::Output& output);

// By kind: a Fluentd output connects (Initialize), which may fail; a debug
// file output sets up its writer (SetLogger), which cannot.
Error prepareByKind(output::Output& output);

// Holds what it prepared and closes it when it goes out of scope, so that a
// routine declares one at its start and every return closes its outputs.
// Used by one routine only.
class RoutineOutputs {
 public:
  explicit RoutineOutputs(PrepareOutput prepare = prepareByKind) : prepare_(prepare) {}
  ~RoutineOutputs() { closeAll(); }
  RoutineOutputs(const RoutineOutputs&) = delete;
  RoutineOutputs& operator=(const RoutineOutputs&) = delete;

  // Prepares every output of `map`: the tags in map order, each list in its
  // order. At the first failure the outputs already prepared are closed,
  // the last first, and the failure is returned.
  Error prepare(const output::OutputMap& map);

  // Closes what was prepared, the last first; a second call closes nothing.
  void closeAll();

 private:
  PrepareOutput prepare_;
  std::vector<std::shared_ptr<output::Output>> prepared_;
};

}  // namespace pelto::input
