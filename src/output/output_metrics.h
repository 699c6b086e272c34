// The figures of one output, as the agent's metrics show them: shared by
// every output object that ships to the same place (the entries of one
// configuration and the generations after it), and kept for the life of the
// process.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/metrics.h"

namespace pelto::output {

// What an output ships to: a collector has connections, acknowledgements and
// retries; a debug file has none of them.
enum class OutputKind { kCollector, kFile };

struct OutputMetrics {
  // The figures of the output named `name` ("fluentd:<host>:<port>",
  // "file:<filename>") in `registry`: the same object for the same name.
  // Every field is set; for kFile only sent, acknowledged and failed are
  // registered, the others are figures of their own that no scrape shows (a
  // "connected" of 0 on a debug file would read as a collector down).
  static std::shared_ptr<OutputMetrics> named(const std::string& name,
                                              OutputKind kind = OutputKind::kCollector,
                                              metrics::Registry& registry = metrics::registry());
  // Every output's figures made in `registry` so far.
  static std::vector<std::shared_ptr<OutputMetrics>> all(
      metrics::Registry& registry = metrics::registry());

  std::string name;
  std::shared_ptr<metrics::Counter> sent;  // records the output took
  std::shared_ptr<metrics::Counter>
      acknowledged;                           // records confirmed by the collector (file: written)
  std::shared_ptr<metrics::Counter> failed;   // records whose send or write returned an error
  std::shared_ptr<metrics::Counter> retried;  // attempts after a failed one
  std::shared_ptr<metrics::Gauge> inFlight;   // records waiting for their acknowledgement
  std::shared_ptr<metrics::Gauge> connected;  // connections open to the collector
  std::shared_ptr<metrics::Gauge> stalled;    // clients whose collector stopped answering
  std::shared_ptr<metrics::Histogram> ackLatency;  // from a message's write to its answer
  // steady_clock ticks since its epoch of the latest acknowledgement, or of
  // the moment records began to wait when none were waiting before.
  std::atomic<std::int64_t> lastProgress{0};
};

// One Forward client's share of its output's gauges: what it sets, it takes
// back when it is destroyed, so that the clients of several entries and
// generations add up. Every call is a no-op without figures. Thread-safe.
class ForwardFigures {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ForwardFigures(std::shared_ptr<OutputMetrics> metrics) : metrics_(std::move(metrics)) {}
  ~ForwardFigures();
  ForwardFigures(const ForwardFigures&) = delete;
  ForwardFigures& operator=(const ForwardFigures&) = delete;

  void connected(bool up);
  void stalled(bool yes);
  // Records sealed into a message.
  void waiting(std::size_t records);
  // A message of `records` answered `latency` after it was written.
  void acknowledged(std::size_t records, Clock::duration latency);
  void retried();

 private:
  const std::shared_ptr<OutputMetrics> metrics_;
  std::atomic<bool> connected_{false};
  std::atomic<bool> stalled_{false};
  std::atomic<std::int64_t> waiting_{0};
};

}  // namespace pelto::output
