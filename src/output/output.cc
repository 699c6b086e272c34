/*
 * The output code shared by every kind: stamping a record's origin, the Send overload that runs a
 * receipt, and the map-wide Flush and Drain that visit each output, tag by tag in map order.
 */
#include "output/output.h"

namespace pelto::output {

void stampOrigin(LogObject& record, const std::string& machineId, const std::string& fileName) {
  if (!machineId.empty()) record.set("machine_id", machineId);
  if (!fileName.empty()) record.set("fileName", fileName);
}

Error Output::Send(LogObject& record, const TimePoint& time, const std::string& tag,
                   const std::string& machineId, const std::string& fileName, Receipt receipt) {
  Error err = Send(record, time, tag, machineId, fileName);
  // The receipt runs only after the five-argument Send succeeded, so a failed Send never reports
  // its record as delivered.
  if (!err && receipt) receipt();
  return err;
}

namespace {

// Calls `step` on every output of every tag and keeps going after a failure, returning only the
// first error; an output listed under two tags is called once per listing.
Error onEvery(const OutputMap& outputs, Error (Output::*step)()) {
  Error first;
  for (const auto& [tag, list] : outputs) {
    for (const std::shared_ptr<Output>& output : list) {
      Error err = ((*output).*step)();
      if (err && !first) first = std::move(err);
    }
  }
  return first;
}

}  // namespace

Error flushAll(const OutputMap& outputs) { return onEvery(outputs, &Output::Flush); }

Error drainAll(const OutputMap& outputs) { return onEvery(outputs, &Output::Drain); }

}  // namespace pelto::output
