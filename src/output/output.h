// The contract every output kind meets, and the output map that routes an
// input's records to outputs by tag.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "common/log_object.h"
#include "output/output_metrics.h"

namespace pelto::output {

// The collector an output ships to, as failure messages name it.
struct CollectorAddress {
  std::string host;
  int port = 0;
};

// Called once the record a successful Send took is with its collector for
// good: exactly once, possibly on another thread and after Send returned;
// never for a failed Send. Outputs that finish a record within Send call it
// before returning.
using Receipt = std::function<void()>;

class Output {
 public:
  virtual ~Output() = default;

  // Makes the output ready for a routine: Fluentd connects, which may fail;
  // File sets up its writer, which cannot. The routines of one input entry
  // share its outputs: each that opened one successfully closes it once. An
  // Open while no routine uses the output starts afresh, so that a routine
  // restarted on its own gets a new connection.
  virtual Error Open() = 0;

  // The collector the output ships to; "" and 0 for one that ships to none.
  virtual CollectorAddress collector() const { return {}; }

  // Ships one record. May set the record's top-level "machine_id" and
  // "fileName" (when those are not empty), so a later output of the same
  // list sees them. Safe to call from several routines at once.
  virtual Error Send(LogObject& record, const TimePoint& time, const std::string& tag,
                     const std::string& machineId, const std::string& fileName) = 0;

  // Send, and `receipt` (may be empty) once the record is with its collector
  // for good (see Receipt). This default suits outputs that finish a record
  // within Send: it runs the receipt before returning.
  virtual Error Send(LogObject& record, const TimePoint& time, const std::string& tag,
                     const std::string& machineId, const std::string& fileName, Receipt receipt);

  // Writes out what Send held back after it had run the record's receipt
  // (see File). An input calls it before it stores a reading position that
  // counts receipts run so far, and whenever it runs out of records. Outputs
  // whose receipts wait for their collector (Fluentd) and outputs that hold
  // nothing back do nothing. A failure means records whose receipts ran may
  // not be out: no position may count them.
  virtual Error Flush() { return Error(); }

  // Sends whatever Send took and waits until every receipt of it has run,
  // or the output gives up (its error). An input calls it as its run ends
  // cleanly, so that the last position stored counts every record sent.
  virtual Error Drain() { return Flush(); }

  // One routine is done with the output. Sends of the routines still using
  // it go on working; once none is left, the connection or file is
  // released, and a later Open opens it again.
  virtual void Close() = 0;

  // Ends every Send in progress, whoever opened the output, and fails later
  // ones until the next Open: for a supervisor whose routines must end now,
  // held up as they may be by a collector that does not answer.
  virtual void Interrupt() { Close(); }

  // Where the output's figures are counted; null: nowhere. Set once, before
  // the output is opened.
  const std::shared_ptr<OutputMetrics>& metrics() const { return metrics_; }
  void setMetrics(std::shared_ptr<OutputMetrics> metrics) { metrics_ = std::move(metrics); }

 private:
  std::shared_ptr<OutputMetrics> metrics_;
};

using OutputList = std::vector<std::shared_ptr<Output>>;
// Tag to the outputs, in order, that records carrying that tag go to.
using OutputMap = std::map<std::string, OutputList>;

// What every output adds to a record before shipping it: "machine_id" and
// "fileName", each only when not empty.
void stampOrigin(LogObject& record, const std::string& machineId, const std::string& fileName);

// Flush() on every output of `outputs`, even after one failed; the first
// failure.
Error flushAll(const OutputMap& outputs);
// Drain() likewise.
Error drainAll(const OutputMap& outputs);

}  // namespace pelto::output
