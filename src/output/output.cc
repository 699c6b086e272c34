#include "output/output.h"

namespace pelto::output {

void flushAll(const OutputMap& outputs) {
  for (const auto& [tag, list] : outputs) {
    for (const std::shared_ptr<Output>& output : list) output->Flush();
  }
}

}  // namespace pelto::output
