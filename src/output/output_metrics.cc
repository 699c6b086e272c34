/*
 * Keeps one OutputMetrics per registry and output name for the life of the process, handing the
 * same object to every caller of named(). ForwardFigures lets each Forward client add its own
 * share to the shared gauges and take that share back when the client is destroyed, so the totals
 * of several clients stay right.
 */
#include "output/output_metrics.h"

#include <map>
#include <mutex>

namespace pelto::output {

namespace {

// Per registry, so that tests with a registry of their own get their own.
std::mutex madeMu;
// Keyed by the registry's address and the output name; entries are never erased here, so all()
// finds every figure made in a registry so far.
std::map<std::pair<metrics::Registry*, std::string>, std::shared_ptr<OutputMetrics>> made;

}  // namespace

std::vector<std::shared_ptr<OutputMetrics>> OutputMetrics::all(metrics::Registry& registry) {
  std::vector<std::shared_ptr<OutputMetrics>> found;
  std::lock_guard lock(madeMu);
  for (const auto& [key, m] : made) {
    if (key.first == &registry) found.push_back(m);
  }
  return found;
}

std::shared_ptr<OutputMetrics> OutputMetrics::named(const std::string& name, OutputKind kind,
                                                    metrics::Registry& registry) {
  std::lock_guard lock(madeMu);
  // operator[] inserts a null pointer on the first request for a key, which the check below tells
  // apart from a made figure. The lock is held throughout, so two calls racing for one name get
  // the same object.
  std::shared_ptr<OutputMetrics>& slot = made[{&registry, name}];
  if (slot != nullptr) return slot;
  using metrics::Keep;
  const metrics::Labels labels{{"output", name}};
  auto m = std::make_shared<OutputMetrics>();
  m->name = name;
  m->sent = registry.counter("pelto_output_records_sent_total", "Records the output took.", labels,
                             Keep::kAlways);
  m->acknowledged =
      registry.counter("pelto_output_records_acknowledged_total",
                       "Records the collector acknowledged (a file output: records written).",
                       labels, Keep::kAlways);
  m->failed = registry.counter("pelto_output_records_failed_total",
                               "Records the output could not send or write (each try counts).",
                               labels, Keep::kAlways);
  // For a file output the figures other than sent, acknowledged and failed are objects of their
  // own that are not registered. Every field is therefore non-null, and callers need no check of
  // the kind.
  if (kind == OutputKind::kFile) {
    m->retried = std::make_shared<metrics::Counter>();
    m->inFlight = std::make_shared<metrics::Gauge>();
    m->connected = std::make_shared<metrics::Gauge>();
    m->stalled = std::make_shared<metrics::Gauge>();
    m->ackLatency = std::make_shared<metrics::Histogram>(metrics::latencyBuckets());
    slot = m;
    return slot;
  }
  m->retried = registry.counter("pelto_output_retries_total",
                                "Attempts to reach the collector after a failed one.", labels,
                                Keep::kAlways);
  m->inFlight =
      registry.gauge("pelto_output_records_in_flight",
                     "Records waiting for the collector's acknowledgement.", labels, Keep::kAlways);
  m->connected =
      registry.gauge("pelto_output_connected", "Connections open to the collector (0: none).",
                     labels, Keep::kAlways);
  m->stalled = registry.gauge("pelto_output_stalled",
                              "Clients whose collector stopped taking records (0: none).", labels,
                              Keep::kAlways);
  m->ackLatency =
      registry.histogram("pelto_output_ack_latency_seconds",
                         "Time from writing a message to the collector's acknowledgement of it.",
                         metrics::latencyBuckets(), labels, Keep::kAlways);
  slot = m;
  return slot;
}

ForwardFigures::~ForwardFigures() {
  connected(false);
  stalled(false);
  // Takes back exactly the records this client still counts as waiting; exchange zeroes the count
  // so it is returned once. Example: 5 waiting and 3 acknowledged leave 2, so the gauge drops by
  // 2.
  if (metrics_ != nullptr) metrics_->inFlight->add(-waiting_.exchange(0));
}

void ForwardFigures::connected(bool up) {
  // exchange returns the previous state, so the gauge moves only on a real change: connected(true)
  // twice adds 1 once, and the destructor's connected(false) takes it back only if it was set.
  if (metrics_ != nullptr && connected_.exchange(up) != up) metrics_->connected->add(up ? 1 : -1);
}

void ForwardFigures::stalled(bool yes) {
  if (metrics_ != nullptr && stalled_.exchange(yes) != yes) metrics_->stalled->add(yes ? 1 : -1);
}

void ForwardFigures::waiting(std::size_t records) {
  if (metrics_ == nullptr) return;
  const auto n = static_cast<std::int64_t>(records);
  waiting_.fetch_add(n, std::memory_order_relaxed);
  if (metrics_->inFlight->add(n) == 0) {
    metrics_->lastProgress.store(Clock::now().time_since_epoch().count(),
                                 std::memory_order_relaxed);
  }
}

void ForwardFigures::acknowledged(std::size_t records, Clock::duration latency) {
  if (metrics_ == nullptr) return;
  const auto n = static_cast<std::int64_t>(records);
  // waiting_ tracks this client's share alone, so the destructor can subtract it from a gauge that
  // other clients also add to.
  waiting_.fetch_sub(n, std::memory_order_relaxed);
  metrics_->inFlight->add(-n);
  metrics_->acknowledged->add(records);
  metrics_->ackLatency->observe(std::chrono::duration<double>(latency).count());
  metrics_->lastProgress.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

void ForwardFigures::retried() {
  if (metrics_ != nullptr) metrics_->retried->add();
}

}  // namespace pelto::output
