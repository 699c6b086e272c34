/*
 * Registers the figures of one followed file or event channel in a metrics registry, all sharing
 * one label set: the entry's tag plus the path or channel name. The two factories pick the
 * variant: channels count events and show bookmark age, while files count lines and cut lines and
 * show bytes behind. SentTally finds, the first time it sees a tag, the counters of each output
 * listed for that tag and caches them, so later records only add to cached counters.
 */
#include "input/source_metrics.h"

namespace pelto::input {

std::shared_ptr<SourceMetrics> SourceMetrics::forFile(const std::string& tag,
                                                      const std::string& path,
                                                      metrics::Registry& registry) {
  // The constructor is private, so std::make_shared cannot reach it and the factory calls new
  // itself.
  return std::shared_ptr<SourceMetrics>(
      new SourceMetrics(registry, {{"input", tag}, {"file", path}}, false));
}

std::shared_ptr<SourceMetrics> SourceMetrics::forChannel(const std::string& tag,
                                                         const std::string& channel,
                                                         metrics::Registry& registry) {
  return std::shared_ptr<SourceMetrics>(
      new SourceMetrics(registry, {{"input", tag}, {"channel", channel}}, true));
}

SourceMetrics::SourceMetrics(metrics::Registry& registry, metrics::Labels labels, bool channel)
    : registry_(registry), labels_(metrics::shareLabels(std::move(labels))) {
  records_ = channel ? registry.counterSharing("pelto_input_events_read_total",
                                               "Events read from the channel.", labels_)
                     : registry.counterSharing("pelto_input_lines_read_total",
                                               "Lines read from the file.", labels_);
  bytes_ = registry.counterSharing("pelto_input_bytes_read_total",
                                   "Bytes of lines or events read from the source.", labels_);
  filtered_ = registry.counterSharing("pelto_input_records_filtered_total",
                                      "Records the filter chain dropped.", labels_);
  // Only files get a cut counter; for a channel cut_ stays null, which lineCut() checks before
  // adding.
  if (!channel) {
    cut_ = registry.counterSharing("pelto_input_lines_cut_total",
                                   "Lines longer than max_line_bytes, cut there.", labels_);
  }
  lag_ = channel ? registry.gaugeSharing("pelto_input_bookmark_age_seconds",
                                         "Age of the latest event when the bookmark moved past it.",
                                         labels_)
                 : registry.gaugeSharing(
                       "pelto_input_bytes_behind",
                       "Bytes between the reading position and the end of the file.", labels_);
}

std::shared_ptr<metrics::Counter> SourceMetrics::sentTo(const std::string& output) const {
  // Copies the shared labels so that adding the output label leaves the source's own set
  // untouched: {input, file} becomes {input, file, output} here only.
  metrics::Labels labels = *labels_;
  labels.emplace_back("output", output);
  return registry_.counter("pelto_input_records_sent_total",
                           "Records of the source the output took.", std::move(labels));
}

void SentTally::sent(const output::OutputMap& outputs, const std::string& tag) {
  auto known = byTag_.find(tag);
  if (known == byTag_.end()) {
    std::vector<Target> targets;
    // A tag with no listed outputs still caches an empty target list, so later records with that
    // tag count nothing and skip this lookup.
    if (auto listed = outputs.find(tag); listed != outputs.end()) {
      for (const std::shared_ptr<output::Output>& out : listed->second) {
        // Outputs without metrics are left out, counted neither for the source nor for the output.
        if (out->metrics() == nullptr) continue;
        targets.push_back(Target{source_->sentTo(out->metrics()->name), out->metrics()});
      }
    }
    known = byTag_.emplace(tag, std::move(targets)).first;
  }
  for (const Target& target : known->second) {
    // Each record adds one to this source's counter for the output and one to the output's own
    // sent counter.
    target.fromSource->add();
    target.output->sent->add();
  }
}

}  // namespace pelto::input
