/*
 * Turns a run of failed attempts into one warning, and the next acknowledgement into one info
 * line, through a stalled flag that failed() sets and acknowledged() clears.
 */
#include "output/stall_report.h"

#include <fmt/format.h>

#include "common/agent_log.h"

namespace pelto::output {
namespace {

const char* causeOf(const Error& error, bool wrongAcknowledgement, bool rejected) {
  // The flags are checked before the error code, so a wrong acknowledgement names that cause even
  // when the error carries a connection code; any unlisted code gives "failed".
  if (wrongAcknowledgement) return "wrong acknowledgement";
  if (rejected) return "auth";
  switch (error.code()) {
    case ErrorCode::kConnectionRefused:
      return "refused";
    case ErrorCode::kTimedOut:
      return "timed out";
    case ErrorCode::kConnectionReset:
      return "reset";
    case ErrorCode::kConnectionClosed:
      return "closed";
    case ErrorCode::kTlsFailed:
      return "tls";
    default:
      return "failed";
  }
}

}  // namespace

void StallReport::failed(const Error& error, bool wrongAcknowledgement, bool rejected) {
  if (stalled_) return;
  stalled_ = true;
  // since_ is set only at the first failure, so the duration reported later spans the whole stall.
  since_ = std::chrono::steady_clock::now();
  agentlog::warning(fmt::format("fluentd collector {} stalled ({}): {}", endpoint_,
                                causeOf(error, wrongAcknowledgement, rejected), error.message()));
}

void StallReport::acknowledged(std::size_t recordsWaiting) {
  if (!stalled_) return;
  stalled_ = false;
  std::chrono::duration<double> stalledFor = std::chrono::steady_clock::now() - since_;
  agentlog::info(
      fmt::format("fluentd collector {} acknowledges again after {:.1f} s stalled; {} "
                  "records waited",
                  endpoint_, stalledFor.count(), recordsWaiting));
}

}  // namespace pelto::output
