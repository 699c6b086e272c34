// The event channel input: one routine per configured channel, each event a
// record. The reader pulls converted events in batches from the channel's
// subscription and queues them; the worker runs the record stage on them
// and keeps the channel's bookmark file, from which the next run resumes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "common/log_object.h"
#include "filter/filter_chain.h"
#include "input/error_message.h"
#include "input/input.h"
#include "input/record_stage.h"
#include "input/source_metrics.h"
#include "winlog/render_mode.h"

namespace pelto::input {

// Events between two timing lines: "Security" is far busier than others.
int timingPeriod(std::string_view channel);

class Winevtlog final : public Input {
 public:
  std::string Channel;      // the channel path, as configured
  std::string Query = "*";  // the event-log query passed to the subscription
  std::string BookDir;      // the bookmark directory
  // Names the bookmark file (buildPathBookDir); empty: the channel, whose
  // part before its first "/" names it, as for "channel" entries.
  std::string BookmarkName;
  // Without a usable bookmark, read from the channel's oldest record rather
  // than its next one: the channel appeared, or became readable, after the
  // entry started, so every event it holds is new.
  bool ReadFromOldest = false;
  // How much of each event is rendered, and whether account names go
  // beside its SIDs.
  winlog::RenderMode Render = winlog::RenderMode::kFull;
  bool ResolveSids = false;
  input::Common Common;
  // How often a channel that does not exist is looked for again, and a
  // subscription checked for having gone silent.
  std::int64_t ChannelCheckSeconds = 60;

  // The length of one of NotReceivedLogsTime's hours. Tests shorten it.
  std::chrono::milliseconds hourUnit{std::chrono::hours(1)};
  // Where the channel's figures are counted; null: nowhere.
  std::shared_ptr<SourceMetrics> metrics;

  // Ships the channel's events until the quit queue closes or the run
  // fails (reported once on the errors queue). The reader and its worker
  // are tasks on `pool`: the reader is woken by the subscription's signal,
  // by the worker taking a batch, and by its own deadlines (the channel
  // check, the no-events timer), and holds no thread while the channel is
  // quiet. It pulls the next batch only once the run has room for it.
  std::unique_ptr<Routine> Start(TaskPool& pool, RoutineCall call, RoutineEnded ended) override;

  // What names the bookmark file: BookmarkName, else Channel.
  const std::string& bookmarkKey() const { return BookmarkName.empty() ? Channel : BookmarkName; }

  LogObject ParseObj(const LogObject& raw) const { return Common.ParseObj(raw); }
  TimePoint ManageTime(LogObject& record) const { return Common.ManageTime(record); }
  void compileRegex() const { Common.compileRegex(); }
  filter::ChainOutcome ExecuteFilters(LogObject& record) const {
    return Common.ExecuteFilters(record);
  }
};

}  // namespace pelto::input
