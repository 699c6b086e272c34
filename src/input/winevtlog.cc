#include "input/winevtlog.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "common/agent_log.h"
#include "common/task_pool.h"
#include "input/bookmark_file.h"
#include "input/errors.h"
#include "input/event_message.h"
#include "input/no_events_timer.h"
#include "input/outputs.h"
#include "input/run.h"
#include "output/output.h"
#include "winlog/event_reader.h"
#include "winlog/record_numbers.h"
#include "winlog/subscription_probe.h"

namespace pelto::input {

namespace {

using std::chrono::steady_clock;
using std::chrono::system_clock;

constexpr std::size_t kQueueCapacity = 10000;
// The reader looks at its subscription this often at the least, should a
// signal ever be missed; signals wake it otherwise.
constexpr std::chrono::seconds kLongestSleep{5};
// A worker that has not taken a batch for this long is looked at again.
constexpr std::chrono::seconds kWorkerRecheck{1};
// How soon a pull that failed is tried again.
constexpr std::chrono::milliseconds kRetryAfterFailure{100};
// Batches a reader hands over in one step before it lets other tasks run.
constexpr int kBatchesPerStep = 4;

std::int64_t micros(steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

bool channelNotFound(const Error& error) { return error.code() == ErrorCode::kChannelNotFound; }

// What the event log tells of the records between a bookmark and the
// channel's oldest record: where the numbering went on past the bookmark
// (records overwritten), how many; after a clear that started it again, or
// when it cannot tell, nothing.
std::string recordsSkipped(const std::string& channel, const std::string& bookmarkXml) {
  const std::optional<std::uint64_t> bookmarked = winlog::bookmarkRecordId(bookmarkXml);
  if (!bookmarked) return {};
  Result<std::optional<std::uint64_t>> oldest = winlog::OldestRecordId(channel);
  if (!oldest.ok() || !*oldest || **oldest <= *bookmarked + 1) return {};
  return fmt::format(" ({} records, numbers {} to {})", **oldest - *bookmarked - 1, *bookmarked + 1,
                     **oldest - 1);
}

// The newest record number the query selects, 0 for none or when the event
// log cannot tell.
std::uint64_t newestSelected(const std::string& channel, const std::string& query) {
  Result<std::optional<std::uint64_t>> newest = winlog::NewestRecordId(channel, query);
  return newest.ok() && *newest ? **newest : 0;
}

// Subscribes `reader` where the bookmark file says. A channel that does
// not exist is returned (kChannelNotFound) without a word: the caller
// reports it and looks again. Other failures are logged only, and the run
// goes on without events. `appeared`: the channel did not exist when the
// run began, so without a bookmark every event it holds is new and it is
// read from its oldest record. `standsAfter` is set to the newest record
// the subscription is known to start after: the bookmark's, the newest
// selected for one from now, 0 for one from the oldest.
Error subscribe(winlog::EventReader& watcher, const Winevtlog& input, bool appeared,
                std::uint64_t& standsAfter) {
  standsAfter = 0;
  const std::string& tag = input.Common.Tag;
  Result<StoredBookmark> stored = readCurBookmark(input.BookDir, input.bookmarkKey());
  if (!stored.ok()) {
    agentlog::warning(
        fmt::format("Cannot read book_file of input '{}'(channel '{}'). Start from the last "
                    "event. Error -> '{}'",
                    tag, input.Channel, stored.error().message()));
  } else if (bookmarkIsRecent(stored->TimeCreated, system_clock::now(),
                              input.Common.EventViewerDelta)) {
    agentlog::info(fmt::format("Found a book_file for input '{}' (channel '{}'). Start from there.",
                               tag, input.Channel));
    Error error = watcher.SubscribeFromBookmark(stored->Xml);
    if (!error) standsAfter = winlog::bookmarkRecordId(stored->Xml).value_or(0);
    if (error.systemCode() == static_cast<int>(platform::evt::kErrorNotFound)) {
      // Cleared or rolled over since: what is there now came after the
      // bookmark, and is read whole.
      agentlog::warning(fmt::format(
          "The bookmarked event of input '{}' (channel '{}') no longer exists: the log was "
          "cleared or overwritten, and events between the bookmark and the oldest one left may "
          "have been lost{}. Start from the oldest event.",
          tag, input.Channel, recordsSkipped(input.Channel, stored->Xml)));
      error = watcher.SubscribeFromBeginning();
    }
    if (error) {
      if (channelNotFound(error)) return error;
      agentlog::warning(fmt::format("Error during SubscribeFromBookmark -> '{}'", error.message()));
    }
    return Error();
  } else {
    agentlog::info(fmt::format(
        "Book_file for input '{}' (channel '{}') is too old. Start from the last event.", tag,
        input.Channel));
  }
  if (appeared) {
    if (Error error = watcher.SubscribeFromBeginning()) {
      if (channelNotFound(error)) return error;
      agentlog::warning(
          fmt::format("Error during SubscribeFromBeginning -> '{}'", error.message()));
    }
    return Error();
  }
  standsAfter = newestSelected(input.Channel, input.Query);
  if (Error error = watcher.SubscribeFromNow()) {
    if (channelNotFound(error)) return error;
    agentlog::warning(fmt::format("Error during SubscribeFromNow -> '{}'", error.message()));
  }
  return Error();
}

// The bookmark moves past `event`: how old the event is by then.
void noteBookmarkAge(SourceMetrics& metrics, const LogObject& event) {
  const Value* created = event.find("TimeCreated");
  const auto* time = created ? std::get_if<TimePoint>(&created->data) : nullptr;
  if (time == nullptr) return;
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(system_clock::now().time_since_epoch())
          .count();
  metrics.lag(std::max<std::int64_t>(0, now - time->unix_nanos) / 1'000'000'000);
}

// One channel's routine as tasks on the supervisor's pool: the reader task
// pulls batches from the channel's pull subscription whenever the
// subscription's signal, the worker taking a batch (room again), the quit
// queue or a deadline of its own (the channel check, the no-events timer)
// wakes it, and hands the events to the run, whose worker is a task too.
// While the channel is quiet the routine holds no thread.
class ChannelRoutine final : public Routine {
 public:
  ChannelRoutine(const Winevtlog& input, TaskPool& pool, RoutineCall call, RoutineEnded ended)
      : input_(input),
        pool_(pool),
        call_(std::move(call)),
        ended_(std::move(ended)),
        timer_(NoEventsTimer::period(input.Common.NotReceivedLogsTime, input.hourUnit)),
        channelCheck_(std::max<std::int64_t>(1, input.ChannelCheckSeconds)),
        period_(timingPeriod(input.Channel)),
        countdown_(period_) {}

  ~ChannelRoutine() override {
    if (task_) task_->cancel();
    stopWaiting();
    run_.reset();  // waits for the worker
    reader_.reset();
  }

  void start() {
    task_ = pool_.serial([this] { step(); });
    wake_ = std::make_shared<Wakeup>(wakerOf(task_));
    call_.quit->attach(wake_);
    task_->wake();
  }

 private:
  using Clock = steady_clock;

  void step() {
    try {
      if (run_ == nullptr && !begin()) return endWithoutRun();
      read();
    } catch (const std::exception& e) {
      Error failure(fmt::format("reading channel {} failed: {}", input_.Channel, e.what()));
      agentlog::error(failure.message());
      report(*call_.errors, call_.id, std::move(failure));
      if (run_ == nullptr) return endWithoutRun();
      endRun();
    }
  }

  // Opens the outputs, subscribes and makes the run. False when the
  // routine ends at once (a failure to open the outputs is reported).
  bool begin() {
    const Winevtlog& in = input_;
    agentlog::info(fmt::format("Opening {} channel in monitoring mode...", in.Channel));
    const output::Output* unopened = nullptr;
    if (Error error = outputs_.prepare(in.Common.Output, &unopened)) {
      const output::CollectorAddress collector =
          unopened ? unopened->collector() : output::CollectorAddress{};
      agentlog::error(
          fmt::format("Error during instanciate the fluent logger to host: '{}', on port: '{}', on "
                      "channel '{}'. Error: '{}'",
                      collector.host, collector.port, in.Channel, error.message()));
      report(*call_.errors, call_.id, std::move(error));
      return false;
    }
    winlog::ConversionSettings conversion;
    conversion.render = in.Render;
    conversion.resolveSids = in.ResolveSids;
    Result<std::unique_ptr<winlog::EventReader>> created =
        winlog::EventReader::Create(in.Channel, in.Query, conversion, wakerOf(task_));
    if (!created.ok()) {
      agentlog::error(
          fmt::format("couldn't create watcher of input '{}'(channel '{}'). Error -> {}",
                      in.Common.Tag, in.Channel, created.error().message()));
      return false;
    }
    reader_ = std::move(created.value());
    // A channel that does not exist yet (an application not installed) is
    // reported once and looked for again every ChannelCheckSeconds; the
    // no-events timer does not run meanwhile, as there is nothing to hear.
    channelMissing_ = channelNotFound(subscribe(*reader_, in, in.ReadFromOldest, standsAfter_));
    nextChannelLook_ = Clock::now() + channelCheck_;
    if (channelMissing_) {
      agentlog::warning(fmt::format(
          "Channel '{}' of input '{}' does not exist (yet): looked for again every {} seconds",
          in.Channel, in.Common.Tag, channelCheck_.count()));
    }
    timer_.reset();
    in.Common.compileRegex();

    debug_ = agentlog::enabled(agentlog::Level::kDebug);
    RunSettings settings;
    settings.common = &in.Common;
    settings.id = call_.id;
    settings.workerFailureText = "event channel worker failed: ";
    settings.stage.traceSteps = debug_;
    settings.stage.timed = true;
    settings.positions = std::make_unique<BookmarkStore>(in.BookDir, in.bookmarkKey());
    settings.errors = call_.errors;
    settings.success = call_.success;
    settings.recover = call_.recover;
    settings.recovery = RecoveryRule::kFirstRecord;
    settings.storeAtCleanEnd = false;
    settings.quit = call_.quit;
    settings.metrics = in.metrics;
    // The bookmark of the last shipped record that carried one: what is
    // stored when the chain removed the field from the tenth.
    settings.afterRecord = [&in, timer = &timer_, bookmark = std::string(),
                            countdown = timingPeriod(in.Channel)](
                               const StageOutcome& outcome, RecordPosition& position) mutable {
      if (outcome.status == StageStatus::kHandled) {
        if (countdown < 1) {
          const StageTimes& t = outcome.times;
          agentlog::info(fmt::format("[{}] Total: {}. ParseObj: {}, ExecuteFilters: {}, send: {}",
                                     in.Channel, micros(t.sent), micros(t.layoutDone),
                                     micros(t.chainDone - t.layoutDone),
                                     micros(t.sent - t.chainDone)));
          countdown = timingPeriod(in.Channel);
        } else {
          --countdown;
        }
        if (const Value* value = outcome.record.find("Bookmark")) {
          if (const std::string* text = value->asString()) bookmark = *text;
        }
        if (in.metrics != nullptr) noteBookmarkAge(*in.metrics, outcome.record);
      }
      position.bookmark = bookmark;
      timer->reset();
    };
    settings.onSendFailed = [&in](const StageOutcome& outcome) {
      agentlog::error(fmt::format("Error in send log function. Channel: '{}', tag: '{}', log: '{}",
                                  in.Channel, outcome.tag, recordText(outcome.record)));
    };
    run_ = std::make_unique<InputRun>(std::move(settings), kQueueCapacity, pool_,
                                      [this] { ended_(); });
    run_->attach(wake_);
    return true;
  }

  // Looks for a missing channel, and at a subscription that went silent,
  // when a look is due.
  void lookAtChannel() {
    const Winevtlog& in = input_;
    if (channelMissing_) {
      timer_.reset();
      if (Clock::now() >= nextChannelLook_) {
        nextChannelLook_ = Clock::now() + channelCheck_;
        // Probed first, so that a look that finds nothing logs nothing.
        channelMissing_ = channelNotFound(winlog::ProbeSubscription(in.Channel, in.Query)) ||
                          channelNotFound(subscribe(*reader_, in, true, standsAfter_));
        newestAtLook_ = 0;
        if (!channelMissing_) {
          agentlog::info(fmt::format("Channel '{}' of input '{}' now exists: reading it",
                                     in.Channel, in.Common.Tag));
        }
      }
      return;
    }
    if (Clock::now() < nextChannelLook_) return;
    nextChannelLook_ = Clock::now() + channelCheck_;
    // A subscription that delivers nothing while the channel holds newer
    // events it selects has gone silent (it happens on real hosts after
    // hours): `standsAfter_` is the newest record it is known to have
    // passed (taken from it, or the newest selected when it was made), and
    // `newestAtLook_` the newest the query selected at the last look.
    // Nothing taken for a whole look while that was beyond `standsAfter_`:
    // it is made again after `standsAfter_`.
    const std::uint64_t newest = newestSelected(in.Channel, in.Query);
    if (takenSinceLook_ == 0 && pending_.empty() && newestAtLook_ > standsAfter_) {
      agentlog::warning(fmt::format(
          "The subscription to channel '{}' of input '{}' delivered nothing for {} seconds "
          "while the channel holds newer events it selects (up to record {}): subscribing "
          "again after record {}",
          in.Channel, in.Common.Tag, channelCheck_.count(), newest, standsAfter_));
      Error error =
          standsAfter_ == 0
              ? reader_->SubscribeFromBeginning()
              : reader_->SubscribeFromBookmark(winlog::bookmarkXmlAfter(in.Channel, standsAfter_));
      if (error) {
        agentlog::warning(
            fmt::format("Error during {} -> '{}'",
                        standsAfter_ == 0 ? "SubscribeFromBeginning" : "SubscribeFromBookmark",
                        error.message()));
      }
      newestAtLook_ = 0;
    } else {
      newestAtLook_ = newest;
    }
    takenSinceLook_ = 0;
  }

  // Pulls the next batch into pending_. False when the subscription had
  // nothing to give now, or failed (then a retry is set).
  bool pull() {
    Result<std::vector<winlog::EventReader::EventPtr>> batch = reader_->Next(InputRun::kBatchLines);
    if (!batch.ok()) {
      const Error& error = batch.error();
      const int code = error.systemCode();
      if (code == static_cast<int>(platform::evt::kErrorEvtQueryResultStale) ||
          code == static_cast<int>(platform::evt::kErrorEvtQueryResultInvalidPosition)) {
        // Records went under the subscription: a fresh one from the
        // oldest record left carries on; what is read twice is a
        // duplicate, which the delivery promise allows.
        agentlog::warning(fmt::format(
            "Channel '{}' of input '{}' was cleared or overwritten while it was read ({}): "
            "events not read yet may have been lost. Reading again from the oldest event.",
            input_.Channel, input_.Common.Tag, error.message()));
        standsAfter_ = 0;
        newestAtLook_ = 0;
        if (Error again = reader_->SubscribeFromBeginning()) {
          agentlog::warning(
              fmt::format("Error during SubscribeFromBeginning -> '{}'", again.message()));
        }
        return true;
      }
      // Told once until a batch comes or the failure changes; looked at
      // again soon, as the next call may go on (a record that did not
      // decode was passed) or may fail alike (a file that cannot be read).
      if (code != lastFailure_) {
        agentlog::error(fmt::format("Watcher: {}\n\n", error.message()));
        lastFailure_ = code;
      }
      task_->wakeAfter(kRetryAfterFailure);
      return false;
    }
    lastFailure_ = 0;
    if (batch->empty()) return false;
    for (winlog::EventReader::EventPtr& event : *batch) pending_.push_back(std::move(event));
    return true;
  }

  void read() {
    int handedOver = 0;
    for (;;) {
      if (run_->workerFailed() || call_.quit->isClosed()) return endRun();
      lookAtChannel();
      if (timer_.fired()) {
        agentlog::warning(fmt::format("Not reving log from more than hour -> '{}'",
                                      input_.Common.NotReceivedLogsTime));
        if (run_->claimReport()) {
          report(
              *call_.errors, call_.id,
              NoEventsError(input_.Common.Tag, input_.Channel, input_.Common.NotReceivedLogsTime));
        }
        return endRun();
      }
      if (run_->batchFull()) {
        const InputRun::HandOver handOver = run_->tryFlush();
        if (handOver == InputRun::HandOver::kBusy) return waitForWorker();
        if (handOver == InputRun::HandOver::kEnded) continue;  // seen at the top
        if (++handedOver == kBatchesPerStep) {
          task_->wake();
          return;
        }
      }
      if (pending_.empty() && (channelMissing_ || !pull())) {
        const InputRun::HandOver handOver = run_->tryFlush();
        if (handOver == InputRun::HandOver::kBusy) return waitForWorker();
        if (handOver == InputRun::HandOver::kEnded) continue;
        return sleep();
      }
      if (pending_.empty()) continue;  // subscribed again: look again
      winlog::EventReader::EventPtr event = std::move(pending_.front());
      pending_.pop_front();
      take(std::move(*event));
    }
  }

  void take(winlog::WinLogEvent&& event) {
    const Clock::time_point start = Clock::now();
    const std::size_t sourceBytes = event.Xml.size();
    if (input_.metrics != nullptr) input_.metrics->read(sourceBytes);
    if (debug_) agentlog::debug("Found new event -> " + event.Xml);
    // The event is dropped right after: its texts move into the record.
    LogObject record = std::move(event).CreateMap();
    const Clock::duration mapMark = Clock::now() - start;
    const Value* msg = record.find("Msg");
    const std::string* msgText = msg ? msg->asString() : nullptr;
    if (debug_) agentlog::debug("parseLikeFluent. Msg: " + (msgText ? *msgText : std::string()));
    if (msgText != nullptr) {
      // The parse is done before the first store, which may move "Msg".
      std::vector<Field> parsed = parseLikeFluentFields(*msgText);
      storeParsed(record, parsed);
    }
    const Clock::duration parseMark = Clock::now() - start;
    std::uint64_t recordId = 0;
    if (const Value* value = record.find("RecordId")) {
      if (const auto* number = std::get_if<std::uint64_t>(&value->data)) recordId = *number;
    }
    if (lastRecordId_ == 0) {
      agentlog::info("NEW ID for LOGID");
    } else if (recordId != lastRecordId_ + 1) {
      agentlog::error(fmt::format("ERROR PERSO LOG: {} > {}. Channel {}", lastRecordId_, recordId,
                                  input_.Channel));
    }
    ++takenSinceLook_;
    standsAfter_ = std::max(standsAfter_, recordId);
    const Clock::duration idMark = Clock::now() - start;
    run_->append(std::move(record), RecordPosition{}, sourceBytes);
    const Clock::duration total = Clock::now() - start;
    if (countdown_ < 1) {
      agentlog::info(fmt::format(
          "[{}] Total: {}. Queue: {}, LenEventChan: {}. CreateMap: {}, ParseLikeFluent: {}, "
          "LogIdCalc: {}, QueueIns: {}",
          input_.Channel, micros(total), run_->queued(), pending_.size(), micros(mapMark),
          micros(parseMark - mapMark), micros(idMark - parseMark), micros(total - idMark)));
      countdown_ = period_;
    } else {
      --countdown_;
    }
    if (debug_) {
      agentlog::debug(fmt::format("New event stored in queue. Queue lenght -> {}", run_->queued()));
    }
    lastRecordId_ = recordId;
  }

  // The worker wakes the reader once it takes the batch.
  void waitForWorker() { task_->wakeAfter(kWorkerRecheck); }

  // Until the subscription's signal, or the next of the routine's own
  // deadlines.
  void sleep() {
    run_->trim();
    const Clock::duration untilLook =
        std::max<Clock::duration>(Clock::duration::zero(), nextChannelLook_ - Clock::now());
    Clock::duration longest = std::min<Clock::duration>(kLongestSleep, untilLook);
    longest = std::min(longest, timer_.remaining());
    task_->wakeAfter(longest);
  }

  void stopWaiting() {
    if (wake_ != nullptr) {
      call_.quit->detach(wake_);
      if (run_ != nullptr) run_->detach(wake_);
    }
  }

  // The worker ends next, and tells the owner. The subscription is ended
  // at once: a routine started again for the channel must not share it.
  void endRun() {
    task_->cancel();
    stopWaiting();
    if (reader_ != nullptr) reader_->Unsubscribe();
    run_->end();
  }

  void endWithoutRun() {
    task_->cancel();
    stopWaiting();
    if (reader_ != nullptr) reader_->Unsubscribe();
    ended_();
  }

  const Winevtlog& input_;
  TaskPool& pool_;
  const RoutineCall call_;
  const RoutineEnded ended_;
  // Declared before the run: closed after its worker ended.
  RoutineOutputs outputs_;
  std::unique_ptr<winlog::EventReader> reader_;
  std::unique_ptr<InputRun> run_;
  std::shared_ptr<Wakeup> wake_;
  std::shared_ptr<SerialTask> task_;
  // The rest is the reader task's own.
  NoEventsTimer timer_;  // reset by the worker too (it is atomic)
  const std::chrono::seconds channelCheck_;
  std::deque<winlog::EventReader::EventPtr> pending_;  // pulled, not handed to the run yet
  bool channelMissing_ = false;
  Clock::time_point nextChannelLook_{};
  std::uint64_t standsAfter_ = 0;
  std::uint64_t newestAtLook_ = 0;  // 0: not looked yet
  std::uint64_t takenSinceLook_ = 0;
  std::uint64_t lastRecordId_ = 0;
  const int period_;
  int countdown_;
  bool debug_ = false;
  int lastFailure_ = 0;  // the system code of the last failed pull, 0 after a good one
};

}  // namespace

int timingPeriod(std::string_view channel) { return channel == "Security" ? 50000 : 5000; }

std::unique_ptr<Routine> Winevtlog::Start(TaskPool& pool, RoutineCall call, RoutineEnded ended) {
  auto routine = std::make_unique<ChannelRoutine>(*this, pool, std::move(call), std::move(ended));
  routine->start();
  return routine;
}

}  // namespace pelto::input
