#include "output/output.h"

namespace pelto::output {

void stampOrigin(LogObject& record, const std::string& machineId, const std::string& fileName) {
  if (!machineId.empty()) record.set("machine_id", machineId);
  if (!fileName.empty()) record.set("fileName", fileName);
}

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
