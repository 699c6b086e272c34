/*
 * Opens every output of a routine's map in map and list order, remembering each in prepared_, and
 * closes them newest first on a failed open, on closeAll, or on destruction.
 */
#include "input/outputs.h"

namespace pelto::input {

Error RoutineOutputs::prepare(const output::OutputMap& map, const output::Output** failed) {
  for (const auto& entry : map) {
    for (const auto& output : entry.second) {
      if (Error error = output->Open()) {
        if (failed != nullptr) *failed = output.get();
        closeAll();
        return error;
      }
      prepared_.push_back(output);
    }
  }
  return {};
}

void RoutineOutputs::closeAll() {
  while (!prepared_.empty()) {
    std::shared_ptr<output::Output> last = std::move(prepared_.back());
    prepared_.pop_back();
    last->Close();
  }
}

}  // namespace pelto::input
