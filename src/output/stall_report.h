// What the operator hears about a collector that stops taking records: one
// warning when it stops (with the cause) and one info line when it takes
// them again, not one line per attempt in between.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "base/error.h"

namespace pelto::output {

class StallReport {
 public:
  explicit StallReport(std::string endpoint) : endpoint_(std::move(endpoint)) {}

  // An attempt failed. The first failure of a stall logs the warning
  // "fluentd collector <endpoint> stalled (<cause>): <error>", the cause being
  // "refused", "timed out", "reset", "closed", "tls" (the handshake or the
  // certificate check failed), "wrong acknowledgement", "auth" (`rejected`:
  // the handshake's credentials were refused, or the collector could not
  // prove it holds the shared key) or "failed".
  void failed(const Error& error, bool wrongAcknowledgement, bool rejected = false);
  // The collector acknowledged a message. Ends a stall with the info line
  // "fluentd collector <endpoint> acknowledges again after <s> s stalled;
  // <n> records waited".
  void acknowledged(std::size_t recordsWaiting);
  bool stalled() const { return stalled_; }

 private:
  const std::string endpoint_;
  bool stalled_ = false;
  std::chrono::steady_clock::time_point since_;
};

}  // namespace pelto::output
