// What the Fluentd output ships through: one client (ForwardClient) or a
// pool of them with failover (ForwardPool). Both are safe for use from
// several threads, and close() may come at any time.
#pragma once

#include <string_view>

#include "base/error.h"
#include "common/log_object.h"
#include "output/output.h"

namespace pelto::output {

class ForwardSender {
 public:
  virtual ~ForwardSender() = default;

  // Makes sure a collector can be reached, without retries.
  virtual Error connect() = 0;
  // Takes one record; `receipt` runs once a collector acknowledged it, never
  // for a post that fails (see ForwardClient::post).
  virtual Error post(std::string_view tag, const TimePoint& time, const LogObject& record,
                     Receipt receipt) = 0;
  // Sends everything taken and waits for its acknowledgements.
  virtual Error flush() = 0;
  // Ends every connection; posts fail from then on.
  virtual void close() = 0;
};

}  // namespace pelto::output
