#include "output/output.h"

namespace pelto::output {

Error flushAll(const OutputMap& outputs) {
  Error first;
  for (const auto& [tag, list] : outputs) {
    for (const std::shared_ptr<Output>& output : list) {
      Error err = output->Flush();
      if (err && !first) first = std::move(err);
    }
  }
  return first;
}

}  // namespace pelto::output
