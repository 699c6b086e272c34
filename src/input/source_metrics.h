// The figures of one followed file or event channel, under its entry's tag
// and its path or channel name. The input holds them for as long as it is
// followed, restarts included; once it lets them go (a file given up), the
// registry forgets them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/metrics.h"
#include "output/output.h"

namespace pelto::input {

class SourceMetrics {
 public:
  static std::shared_ptr<SourceMetrics> forFile(const std::string& tag, const std::string& path,
                                                metrics::Registry& registry = metrics::registry());
  static std::shared_ptr<SourceMetrics> forChannel(
      const std::string& tag, const std::string& channel,
      metrics::Registry& registry = metrics::registry());

  // A line or event of `bytes` read from the source.
  void read(std::size_t bytes) noexcept {
    records_->add();
    bytes_->add(bytes);
  }
  // Files: the bytes between the reading position and the file's end.
  // Channels: the age in seconds of the latest event when its bookmark moved
  // past it.
  void lag(std::int64_t value) noexcept { lag_->set(value); }
  std::int64_t lag() const noexcept { return lag_->value(); }
  // The filter chain dropped a record.
  void filteredOut() noexcept { filtered_->add(); }
  // Files: a line longer than max_line_bytes was cut.
  void lineCut() noexcept {
    if (cut_ != nullptr) cut_->add();
  }

  // The counter of the records this source sent to the output named `name`.
  std::shared_ptr<metrics::Counter> sentTo(const std::string& output) const;

 private:
  SourceMetrics(metrics::Registry& registry, metrics::Labels labels, bool channel);

  metrics::Registry& registry_;
  // Shared by the source's figures: ten thousand files keep their paths
  // once each, not once per figure.
  const metrics::SharedLabels labels_;
  std::shared_ptr<metrics::Counter> records_;
  std::shared_ptr<metrics::Counter> bytes_;
  std::shared_ptr<metrics::Counter> filtered_;
  std::shared_ptr<metrics::Counter> cut_;  // files only
  std::shared_ptr<metrics::Gauge> lag_;
};

// The records one run sent, per output, by the tag the records carried:
// the counters of each tag are looked up once, so that counting a record is
// a map lookup and two atomic additions. One thread at a time.
class SentTally {
 public:
  explicit SentTally(std::shared_ptr<SourceMetrics> source) : source_(std::move(source)) {}
  // A record carrying `tag` went to every output of outputs[tag].
  void sent(const output::OutputMap& outputs, const std::string& tag);

 private:
  struct Target {
    std::shared_ptr<metrics::Counter> fromSource;
    std::shared_ptr<output::OutputMetrics> output;
  };
  const std::shared_ptr<SourceMetrics> source_;
  std::map<std::string, std::vector<Target>, std::less<>> byTag_;
};

}  // namespace pelto::input
