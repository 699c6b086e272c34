/*
 * Keeps the process's metrics and renders them in the Prometheus text format. Registry::find takes
 * mu_, finds or creates a family by name and, within it, a series by its shared label set. Series
 * are held as weak pointers, so a series lives only while some caller holds its shared_ptr, unless
 * Keep::kAlways also puts it in kept_. Registry::render walks the families in the map's order,
 * drops expired series, writes the HELP and TYPE lines before a family's first live series, and
 * lets each metric append its own sample lines.
 */
#include "common/metrics.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace pelto::metrics {

namespace {

// Writes one line, name+suffix{labels,extra} value. Braces appear only when some label text is
// given, and the comma only when both parts are given: "x", "_bucket", a="1", le="0.5", "3" gives
// x_bucket{a="1",le="0.5"} 3.
void appendSample(std::string& out, std::string_view name, std::string_view suffix,
                  std::string_view labels, std::string_view extraLabel, std::string_view value) {
  out.append(name);
  out.append(suffix);
  if (!labels.empty() || !extraLabel.empty()) {
    out.push_back('{');
    out.append(labels);
    if (!labels.empty() && !extraLabel.empty()) out.push_back(',');
    out.append(extraLabel);
    out.push_back('}');
  }
  out.push_back(' ');
  out.append(value);
  out.push_back('\n');
}

// An empty Labels gives empty text, so appendSample writes no braces for it.
std::string labelText(const Labels& labels) {
  std::string text;
  for (const auto& [name, value] : labels) {
    if (!text.empty()) text.push_back(',');
    text.append(name);
    text.append("=\"");
    text.append(escapeLabelValue(value));
    text.push_back('"');
  }
  return text;
}

// Takes the integer of a Kind, so the case numbers follow Kind's declared order; any kind other
// than 0, 1, 3 or 4 is written as histogram.
const char* typeName(int kind) {
  switch (kind) {
    case 0:
    case 3:
      return "counter";
    case 1:
    case 4:
      return "gauge";
    default:
      return "histogram";
  }
}

}  // namespace

void Counter::render(std::string& out, std::string_view name, std::string_view labels) const {
  appendSample(out, name, "", labels, "", std::to_string(value()));
}

void Reading::render(std::string& out, std::string_view name, std::string_view labels) const {
  appendSample(out, name, "", labels, "", formatSampleValue(value()));
}

void Gauge::render(std::string& out, std::string_view name, std::string_view labels) const {
  appendSample(out, name, "", labels, "", std::to_string(value()));
}

Histogram::Histogram(std::vector<double> upperBounds)
    : bounds_(std::move(upperBounds)),
      buckets_(std::make_unique<std::atomic<std::uint64_t>[]>(bounds_.size() + 1)) {}

// Bucket i counts values above bounds[i-1] and up to bounds[i]; the extra last bucket takes values
// above every bound. With bounds {0.1, 1}: 0.1 goes to bucket 0, 0.5 to bucket 1, 2 to bucket 2.
// The three atomics are updated separately, so a concurrent render may see them out of step.
void Histogram::observe(double value) noexcept {
  // Few bounds: a linear look is as quick as a binary search.
  std::size_t i = 0;
  while (i < bounds_.size() && value > bounds_[i]) ++i;
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(value, std::memory_order_relaxed);
  count_.fetch_add(1, std::memory_order_relaxed);
}

// Buckets are stored per interval and summed here into cumulative le counts: stored 2, 3, 1 print
// as 2, 5, 6, with +Inf at 6. The sum is read separately and may lag or lead these counts.
void Histogram::render(std::string& out, std::string_view name, std::string_view labels) const {
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i <= bounds_.size(); ++i) {
    cumulative += buckets_[i].load(std::memory_order_relaxed);
    const std::string le = i < bounds_.size() ? formatSampleValue(bounds_[i]) : std::string("+Inf");
    appendSample(out, name, "_bucket", labels, "le=\"" + le + "\"", std::to_string(cumulative));
  }
  appendSample(out, name, "_sum", labels, "", formatSampleValue(sum()));
  // The count agrees with the +Inf bucket, read above, even while an
  // observation is under way.
  appendSample(out, name, "_count", labels, "", std::to_string(cumulative));
}

// Thirteen bounds, so a histogram made with them has fourteen buckets.
std::vector<double> latencyBuckets() {
  return {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
}

SharedLabels shareLabels(Labels labels) {
  return std::make_shared<const Labels>(std::move(labels));
}

template <typename T, typename Make>
std::shared_ptr<T> Registry::find(std::string_view name, std::string_view help, Kind kind,
                                  SharedLabels labels, Keep keep, const std::vector<double>* bounds,
                                  Make make) {
  // The whole lookup, any creation and the push into kept_ happen under one lock, and make runs
  // inside it.
  std::lock_guard lock(mu_);
  auto family = families_.find(name);
  if (family == families_.end()) {
    family =
        families_
            .emplace(std::string(name),
                     Family{kind, std::string(help), bounds ? *bounds : std::vector<double>{}, {}})
            .first;
  } else if (family->second.kind != kind) {
    // The family exists with another kind: the caller gets a new metric that is stored nowhere, so
    // its values are never rendered.
    return make(bounds);
  }
  // A series found keeps the label set it was made with.
  std::weak_ptr<Metric>& slot = family->second.series.try_emplace(std::move(labels)).first->second;
  // Kinds match, so the live metric was made by the same kind of call; an expired slot is refilled
  // below with a new metric starting from zero.
  if (std::shared_ptr<Metric> live = slot.lock()) return std::static_pointer_cast<T>(live);
  // Later histograms in a family take the bounds stored when the family was made, not the
  // caller's.
  std::shared_ptr<T> made = make(&family->second.bounds);
  slot = made;
  // kept_ holds a strong reference, so the series stays live and rendered after every caller drops
  // it.
  if (keep == Keep::kAlways) kept_.push_back(made);
  return made;
}

std::shared_ptr<Counter> Registry::counterSharing(std::string_view name, std::string_view help,
                                                  SharedLabels labels, Keep keep) {
  return find<Counter>(name, help, Kind::kCounter, std::move(labels), keep, nullptr,
                       [](const std::vector<double>*) { return std::make_shared<Counter>(); });
}

std::shared_ptr<Counter> Registry::counter(std::string_view name, std::string_view help,
                                           Labels labels, Keep keep) {
  return counterSharing(name, help, shareLabels(std::move(labels)), keep);
}

std::shared_ptr<Gauge> Registry::gaugeSharing(std::string_view name, std::string_view help,
                                              SharedLabels labels, Keep keep) {
  return find<Gauge>(name, help, Kind::kGauge, std::move(labels), keep, nullptr,
                     [](const std::vector<double>*) { return std::make_shared<Gauge>(); });
}

std::shared_ptr<Gauge> Registry::gauge(std::string_view name, std::string_view help, Labels labels,
                                       Keep keep) {
  return gaugeSharing(name, help, shareLabels(std::move(labels)), keep);
}

std::shared_ptr<Reading> Registry::reading(std::string_view name, std::string_view help,
                                           ReadingType type, Labels labels, Keep keep) {
  return find<Reading>(name, help,
                       type == ReadingType::kCounter ? Kind::kCounterReading : Kind::kGaugeReading,
                       shareLabels(std::move(labels)), keep, nullptr,
                       [](const std::vector<double>*) { return std::make_shared<Reading>(); });
}

std::shared_ptr<Histogram> Registry::histogram(std::string_view name, std::string_view help,
                                               std::vector<double> upperBounds, Labels labels,
                                               Keep keep) {
  return find<Histogram>(
      name, help, Kind::kHistogram, shareLabels(std::move(labels)), keep, &upperBounds,
      [](const std::vector<double>* bounds) { return std::make_shared<Histogram>(*bounds); });
}

std::string Registry::render() {
  std::string out;
  std::lock_guard lock(mu_);
  for (auto family = families_.begin(); family != families_.end();) {
    const std::string& name = family->first;
    Family& f = family->second;
    bool headed = false;
    // Expired series are erased as they are met; a family left with no live series writes no
    // header, and the family itself stays, keeping its kind, help and bounds.
    for (auto series = f.series.begin(); series != f.series.end();) {
      std::shared_ptr<Metric> live = series->second.lock();
      if (live == nullptr) {
        series = f.series.erase(series);
        continue;
      }
      if (!headed) {
        out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, escapeHelp(f.help), name,
                           typeName(static_cast<int>(f.kind)));
        headed = true;
      }
      // The label text is rebuilt on every render.
      live->render(out, name, labelText(*series->first));
      ++series;
    }
    ++family;
  }
  return out;
}

std::size_t Registry::liveCount(std::string_view name) {
  std::lock_guard lock(mu_);
  auto family = families_.find(name);
  if (family == families_.end()) return 0;
  // Counts only series not yet expired; unlike render it erases nothing.
  return static_cast<std::size_t>(
      std::count_if(family->second.series.begin(), family->second.series.end(),
                    [](const auto& series) { return !series.second.expired(); }));
}

Registry& registry() {
  // A function-local static: built on the first call, once, even when first calls run
  // concurrently.
  static Registry processRegistry;
  return processRegistry;
}

// Backslash, double quote and line feed are the characters the text format escapes in label
// values; all other bytes are copied as they are.
std::string escapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Help text escapes only backslash and line feed; quotes stay as they are.
std::string escapeHelp(std::string_view help) {
  std::string out;
  out.reserve(help.size());
  for (char c : help) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string formatSampleValue(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // Finite values print in fmt's shortest form, e.g. 0.25 as "0.25".
  return fmt::format("{}", value);
}

}  // namespace pelto::metrics
