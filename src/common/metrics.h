// The agent's figures: counters, gauges and histograms under label sets,
// kept in a registry that renders them in the Prometheus text format.
//
// A figure is updated on the hot path with one relaxed atomic operation (a
// histogram: three), without a lock or an allocation. Making a figure (a name
// and a label set) takes the registry's lock and allocates: do it once per
// file, channel or output, not per record.
//
// A figure lives while someone holds it, unless it was made kept: the
// registry forgets the figures of a file once its routine has let them go,
// so that thousands of rotated files do not grow it without bound. Figures
// made with one SharedLabels share its strings: a file's figures keep its
// path once, not once per figure.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelto::metrics {

// Label names and values, in the order they are rendered.
using Labels = std::vector<std::pair<std::string, std::string>>;
// One label set for several figures; never changed once shared.
using SharedLabels = std::shared_ptr<const Labels>;
SharedLabels shareLabels(Labels labels);

class Metric {
 public:
  virtual ~Metric() = default;
  // Appends the figure's sample lines for `name` with the label text
  // `labels` (the pairs inside the braces, already escaped; may be empty).
  virtual void render(std::string& out, std::string_view name, std::string_view labels) const = 0;
};

// Only grows.
class Counter final : public Metric {
 public:
  void add(std::uint64_t n = 1) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t value() const noexcept { return value_.load(std::memory_order_relaxed); }
  void render(std::string& out, std::string_view name, std::string_view labels) const override;

 private:
  std::atomic<std::uint64_t> value_{0};
};

// A value that goes up and down.
class Gauge final : public Metric {
 public:
  void set(std::int64_t v) noexcept { value_.store(v, std::memory_order_relaxed); }
  // Returns the value before.
  std::int64_t add(std::int64_t n) noexcept {
    return value_.fetch_add(n, std::memory_order_relaxed);
  }
  std::int64_t value() const noexcept { return value_.load(std::memory_order_relaxed); }
  void render(std::string& out, std::string_view name, std::string_view labels) const override;

 private:
  std::atomic<std::int64_t> value_{0};
};

// A figure measured elsewhere and copied in whole before a scrape (the
// process's CPU time, its start): a number with a fraction, rendered as the
// counter or gauge it was made as.
class Reading final : public Metric {
 public:
  void set(double v) noexcept { value_.store(v, std::memory_order_relaxed); }
  double value() const noexcept { return value_.load(std::memory_order_relaxed); }
  void render(std::string& out, std::string_view name, std::string_view labels) const override;

 private:
  std::atomic<double> value_{0};
};

// What a Reading is to a scraper: only grows, or goes up and down.
enum class ReadingType { kCounter, kGauge };

// Observations counted into fixed buckets. Renders cumulative "_bucket"
// lines (each "le" bound, then "+Inf"), "_sum" and "_count". A scrape during
// an observation may see the bucket and the count one apart.
class Histogram final : public Metric {
 public:
  // REQUIRES: `upperBounds` ascending.
  explicit Histogram(std::vector<double> upperBounds);
  void observe(double value) noexcept;
  std::uint64_t count() const noexcept { return count_.load(std::memory_order_relaxed); }
  double sum() const noexcept { return sum_.load(std::memory_order_relaxed); }
  void render(std::string& out, std::string_view name, std::string_view labels) const override;

 private:
  const std::vector<double> bounds_;
  // One per bound and one for the values above them all; not cumulative.
  std::unique_ptr<std::atomic<std::uint64_t>[]> buckets_;
  std::atomic<std::uint64_t> count_{0};
  std::atomic<double> sum_{0};
};

// Bounds in seconds for latencies from a millisecond to ten seconds.
std::vector<double> latencyBuckets();

enum class Keep {
  kWhileHeld,  // forgotten once every holder let it go
  kAlways,     // lives as long as the registry
};

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The figure under `name` and `labels`: the live one if it exists, else a
  // new one. A name keeps the kind, help and (histograms) bounds it was first
  // made with; asking for it as another kind gives a figure that is not
  // registered, so a programming slip cannot break the rendering.
  std::shared_ptr<Counter> counter(std::string_view name, std::string_view help, Labels labels,
                                   Keep keep = Keep::kWhileHeld);
  std::shared_ptr<Gauge> gauge(std::string_view name, std::string_view help, Labels labels,
                               Keep keep = Keep::kWhileHeld);
  std::shared_ptr<Histogram> histogram(std::string_view name, std::string_view help,
                                       std::vector<double> upperBounds, Labels labels,
                                       Keep keep = Keep::kWhileHeld);
  std::shared_ptr<Reading> reading(std::string_view name, std::string_view help, ReadingType type,
                                   Labels labels, Keep keep = Keep::kWhileHeld);
  // The same, sharing `labels` with other figures. REQUIRES: not null.
  std::shared_ptr<Counter> counterSharing(std::string_view name, std::string_view help,
                                          SharedLabels labels, Keep keep = Keep::kWhileHeld);
  std::shared_ptr<Gauge> gaugeSharing(std::string_view name, std::string_view help,
                                      SharedLabels labels, Keep keep = Keep::kWhileHeld);

  // Every live figure in the text format (version 0.0.4): per name, its HELP
  // and TYPE lines and its samples, names and label sets in byte order.
  // Names without a live figure are left out.
  std::string render();

  // Live figures under `name`, for tests.
  std::size_t liveCount(std::string_view name);

 private:
  enum class Kind { kCounter, kGauge, kHistogram, kCounterReading, kGaugeReading };
  // Series in the byte order of their label sets, whichever object holds
  // them.
  struct ByContent {
    bool operator()(const SharedLabels& a, const SharedLabels& b) const { return *a < *b; }
  };
  struct Family {
    Kind kind;
    std::string help;
    std::vector<double> bounds;
    std::map<SharedLabels, std::weak_ptr<Metric>, ByContent> series;
  };
  template <typename T, typename Make>
  std::shared_ptr<T> find(std::string_view name, std::string_view help, Kind kind,
                          SharedLabels labels, Keep keep, const std::vector<double>* bounds,
                          Make make);

  std::mutex mu_;  // guards the fields below
  std::map<std::string, Family, std::less<>> families_;
  std::vector<std::shared_ptr<Metric>> kept_;
};

// The process's registry, which the agent's listener renders.
Registry& registry();

// Label value, HELP text: the escapes of the text format.
std::string escapeLabelValue(std::string_view value);
std::string escapeHelp(std::string_view help);
// A sample value: integers as they are, others shortest round-trip,
// "+Inf", "-Inf", "NaN".
std::string formatSampleValue(double value);

}  // namespace pelto::metrics
