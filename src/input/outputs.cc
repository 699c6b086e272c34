#include "input/outputs.h"

#include "output/file.h"
#include "output/fluentd.h"

namespace pelto::input {

Error prepareByKind(output::Output& output) {
  switch (output.kind()) {
    case output::Output::Kind::kFluentd:
      return static_cast<output::Fluentd&>(output).Initialize();
    case output::Output::Kind::kFile:
      static_cast<output::File&>(output).SetLogger();
      return {};
  }
  return {};
}

Error RoutineOutputs::prepare(const output::OutputMap& map) {
  for (const auto& entry : map) {
    for (const auto& output : entry.second) {
      if (Error error = prepare_(*output)) {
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
