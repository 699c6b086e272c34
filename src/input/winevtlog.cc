#include "input/winevtlog.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "common/agent_log.h"
#include "input/bookmark_file.h"
#include "input/errors.h"
#include "input/event_message.h"
#include "input/no_events_timer.h"
#include "input/outputs.h"
#include "input/run.h"
#include "output/output.h"
#include "winlog/record_numbers.h"
#include "winlog/subscription_probe.h"
#include "winlog/winlogwatcher.h"

namespace pelto::input {

namespace {

using std::chrono::steady_clock;
using std::chrono::system_clock;

constexpr std::size_t kQueueCapacity = 10000;
// How long the reader sleeps when nothing is ready; also how late it may
// notice a closed quit queue.
constexpr std::chrono::milliseconds kReaderPoll{50};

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

// Subscribes `watcher` where the bookmark file says. A channel that does
// not exist is returned (kChannelNotFound) without a word: the caller
// reports it and looks again. Other failures are logged only, and the run
// goes on without events. `appeared`: the channel did not exist when the
// run began, so without a bookmark every event it holds is new and it is
// read from its oldest record. `standsAfter` is set to the newest record
// the subscription is known to start after: the bookmark's, the newest
// selected for one from now, 0 for one from the oldest.
Error subscribe(winlog::WinLogWatcher& watcher, const Winevtlog& input, bool appeared,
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
    Error error = watcher.SubscribeFromBookmark(input.Channel, input.Query, stored->Xml);
    if (!error) standsAfter = winlog::bookmarkRecordId(stored->Xml).value_or(0);
    if (error.systemCode() == static_cast<int>(platform::evt::kErrorNotFound)) {
      // Cleared or rolled over since: what is there now came after the
      // bookmark, and is read whole.
      agentlog::warning(fmt::format(
          "The bookmarked event of input '{}' (channel '{}') no longer exists: the log was "
          "cleared or overwritten, and events between the bookmark and the oldest one left may "
          "have been lost{}. Start from the oldest event.",
          tag, input.Channel, recordsSkipped(input.Channel, stored->Xml)));
      error = watcher.SubscribeFromBeginning(input.Channel, input.Query);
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
    if (Error error = watcher.SubscribeFromBeginning(input.Channel, input.Query)) {
      if (channelNotFound(error)) return error;
      agentlog::warning(
          fmt::format("Error during SubscribeFromBeginning -> '{}'", error.message()));
    }
    return Error();
  }
  standsAfter = newestSelected(input.Channel, input.Query);
  if (Error error = watcher.SubscribeFromNow(input.Channel, input.Query)) {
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

}  // namespace

int timingPeriod(std::string_view channel) { return channel == "Security" ? 50000 : 5000; }

std::unique_ptr<Routine> Winevtlog::Start(TaskPool&, RoutineCall call, RoutineEnded ended) {
  return startOnThread([this, call = std::move(call)] { follow(call); }, std::move(ended));
}

void Winevtlog::follow(const RoutineCall& call) {
  const std::string& id = call.id;
  const Quit& quit = call.quit;
  ::pelto::Channel<ErrorMessagePtr>& errors = *call.errors;
  ::pelto::Channel<std::string>& success = *call.success;
  const bool recover = call.recover;
  Error failure;
  try {
    agentlog::info(fmt::format("Opening {} channel in monitoring mode...", Channel));
    RoutineOutputs outputs;
    const output::Output* unopened = nullptr;
    if (Error error = outputs.prepare(Common.Output, &unopened)) {
      const output::CollectorAddress collector =
          unopened ? unopened->collector() : output::CollectorAddress{};
      agentlog::error(
          fmt::format("Error during instanciate the fluent logger to host: '{}', on port: '{}', on "
                      "channel '{}'. Error: '{}'",
                      collector.host, collector.port, Channel, error.message()));
      report(errors, id, std::move(error));
      return;
    }
    Result<std::shared_ptr<winlog::WinLogWatcher>> created = winlog::NewWinLogWatcher();
    if (!created.ok()) {
      agentlog::error(
          fmt::format("couldn't create watcher of input '{}'(channel '{}'). Error -> {}",
                      Common.Tag, Channel, created.error().message()));
      return;
    }
    const std::shared_ptr<winlog::WinLogWatcher> watcher = *created;
    watcher->Render = Render;
    watcher->ResolveSids = ResolveSids;
    // Declared after the watcher's pointer: shut down before it is dropped,
    // and before the outputs close.
    struct ShutdownOnExit {
      winlog::WinLogWatcher& watcher;
      ~ShutdownOnExit() { watcher.Shutdown(); }
    } shutdownOnExit{*watcher};
    auto wakeup = std::make_shared<Wakeup>();
    watcher->Event().attach(wakeup);
    watcher->Error().attach(wakeup);
    // A channel that does not exist yet (an application not installed) is
    // reported once and looked for again every ChannelCheckSeconds; the
    // no-events timer does not run meanwhile, as there is nothing to hear.
    const auto channelCheck = std::chrono::seconds(std::max<std::int64_t>(1, ChannelCheckSeconds));
    // A subscription that delivers nothing while the channel holds newer
    // events it selects has gone silent (it happens on real hosts after
    // hours): at each look, `standsAfter` is the newest record it is known
    // to have passed (taken from it, or the newest selected when it was
    // made), and `newestAtLook` the newest the query selected at the last
    // look. Nothing taken for a whole look while that was beyond
    // `standsAfter`: it is made again after `standsAfter`.
    std::uint64_t standsAfter = 0;
    std::uint64_t newestAtLook = 0;  // 0: not looked yet
    std::uint64_t takenSinceLook = 0;
    bool channelMissing = channelNotFound(subscribe(*watcher, *this, ReadFromOldest, standsAfter));
    steady_clock::time_point nextChannelLook = steady_clock::now() + channelCheck;
    if (channelMissing) {
      agentlog::warning(fmt::format(
          "Channel '{}' of input '{}' does not exist (yet): looked for again every {} seconds",
          Channel, Common.Tag, channelCheck.count()));
    }

    NoEventsTimer timer(NoEventsTimer::period(Common.NotReceivedLogsTime, hourUnit));
    Common.compileRegex();

    const bool debug = agentlog::enabled(agentlog::Level::kDebug);
    RunSettings settings;
    settings.common = &Common;
    settings.id = id;
    settings.workerFailureText = "event channel worker failed: ";
    settings.stage.traceSteps = debug;
    settings.stage.timed = true;
    settings.positions = std::make_unique<BookmarkStore>(BookDir, bookmarkKey());
    settings.errors = &errors;
    settings.success = &success;
    settings.recover = recover;
    settings.recovery = RecoveryRule::kFirstRecord;
    settings.storeAtCleanEnd = false;
    settings.quit = quit;
    settings.metrics = metrics;
    // The bookmark of the last shipped record that carried one: what is
    // stored when the chain removed the field from the tenth.
    settings.afterRecord = [this, &timer, bookmark = std::string(),
                            countdown = timingPeriod(Channel)](const StageOutcome& outcome,
                                                               RecordPosition& position) mutable {
      if (outcome.status == StageStatus::kHandled) {
        if (countdown < 1) {
          const StageTimes& t = outcome.times;
          agentlog::info(fmt::format("[{}] Total: {}. ParseObj: {}, ExecuteFilters: {}, send: {}",
                                     Channel, micros(t.sent), micros(t.layoutDone),
                                     micros(t.chainDone - t.layoutDone),
                                     micros(t.sent - t.chainDone)));
          countdown = timingPeriod(Channel);
        } else {
          --countdown;
        }
        if (const Value* value = outcome.record.find("Bookmark")) {
          if (const std::string* text = value->asString()) bookmark = *text;
        }
        if (metrics != nullptr) noteBookmarkAge(*metrics, outcome.record);
      }
      position.bookmark = bookmark;
      timer.reset();
    };
    settings.onSendFailed = [this](const StageOutcome& outcome) {
      agentlog::error(fmt::format("Error in send log function. Channel: '{}', tag: '{}', log: '{}",
                                  Channel, outcome.tag, recordText(outcome.record)));
    };
    TaskPool workerPool(1);
    InputRun run(std::move(settings), kQueueCapacity, workerPool);
    run.attach(wakeup);

    const int period = timingPeriod(Channel);
    int countdown = period;
    std::uint64_t lastRecordId = 0;
    for (;;) {
      const std::uint64_t seen = wakeup->generation();
      if (run.workerFailed() || quit->isClosed()) return;
      if (channelMissing) {
        timer.reset();
        if (steady_clock::now() >= nextChannelLook) {
          nextChannelLook = steady_clock::now() + channelCheck;
          // Probed first, so that a look that finds nothing logs nothing.
          channelMissing = channelNotFound(winlog::ProbeSubscription(Channel, Query)) ||
                           channelNotFound(subscribe(*watcher, *this, true, standsAfter));
          newestAtLook = 0;
          if (!channelMissing) {
            agentlog::info(fmt::format("Channel '{}' of input '{}' now exists: reading it", Channel,
                                       Common.Tag));
          }
        }
      }
      if (!channelMissing && steady_clock::now() >= nextChannelLook) {
        nextChannelLook = steady_clock::now() + channelCheck;
        const std::uint64_t newest = newestSelected(Channel, Query);
        if (takenSinceLook == 0 && watcher->LenEventChan() == 0 && newestAtLook > standsAfter) {
          agentlog::warning(fmt::format(
              "The subscription to channel '{}' of input '{}' delivered nothing for {} seconds "
              "while the channel holds newer events it selects (up to record {}): subscribing "
              "again after record {}",
              Channel, Common.Tag, channelCheck.count(), newest, standsAfter));
          (void)watcher->RemoveSubscription(Channel);  // replaced right away
          Error error = standsAfter == 0
                            ? watcher->SubscribeFromBeginning(Channel, Query)
                            : watcher->SubscribeFromBookmark(
                                  Channel, Query, winlog::bookmarkXmlAfter(Channel, standsAfter));
          if (error) {
            agentlog::warning(
                fmt::format("Error during {} -> '{}'",
                            standsAfter == 0 ? "SubscribeFromBeginning" : "SubscribeFromBookmark",
                            error.message()));
          }
          newestAtLook = 0;
        } else {
          newestAtLook = newest;
        }
        takenSinceLook = 0;
      }
      if (timer.fired()) {
        agentlog::warning(
            fmt::format("Not reving log from more than hour -> '{}'", Common.NotReceivedLogsTime));
        if (run.claimReport()) {
          report(errors, id, NoEventsError(Common.Tag, Channel, Common.NotReceivedLogsTime));
        }
        return;
      }
      if (std::optional<Error> watcherError = watcher->Error().tryReceive()) {
        const int code = watcherError->systemCode();
        if (code == static_cast<int>(platform::evt::kErrorEvtQueryResultStale) ||
            code == static_cast<int>(platform::evt::kErrorEvtQueryResultInvalidPosition)) {
          // Records went under the subscription: a fresh one from the
          // oldest record left carries on; what is read twice is a
          // duplicate, which the delivery promise allows.
          agentlog::warning(fmt::format(
              "Channel '{}' of input '{}' was cleared or overwritten while it was read ({}): "
              "events not read yet may have been lost. Reading again from the oldest event.",
              Channel, Common.Tag, watcherError->message()));
          (void)watcher->RemoveSubscription(Channel);  // replaced right away
          standsAfter = 0;
          newestAtLook = 0;
          if (Error error = watcher->SubscribeFromBeginning(Channel, Query)) {
            agentlog::warning(
                fmt::format("Error during SubscribeFromBeginning -> '{}'", error.message()));
          }
          continue;
        }
        agentlog::error(fmt::format("Watcher: {}\n\n", watcherError->message()));
        continue;
      }
      std::optional<winlog::WinLogWatcher::EventPtr> event = watcher->Event().tryReceive();
      if (!event || !*event) {
        // A false hand-over means the worker failed: seen at the loop's top.
        if (!run.flush()) continue;
        wakeup->waitChange(seen, std::min<steady_clock::duration>(kReaderPoll, timer.remaining()));
        continue;
      }
      const steady_clock::time_point start = steady_clock::now();
      const std::size_t sourceBytes = (*event)->Xml.size();
      if (metrics != nullptr) metrics->read(sourceBytes);
      if (debug) agentlog::debug("Found new event -> " + (*event)->Xml);
      // The event is dropped right after: its texts move into the record.
      LogObject record = std::move(**event).CreateMap();
      event->reset();
      const steady_clock::duration mapMark = steady_clock::now() - start;
      const Value* msg = record.find("Msg");
      const std::string* msgText = msg ? msg->asString() : nullptr;
      if (debug) agentlog::debug("parseLikeFluent. Msg: " + (msgText ? *msgText : std::string()));
      if (msgText != nullptr) {
        // The parse is done before the first store, which may move "Msg".
        std::vector<Field> parsed = parseLikeFluentFields(*msgText);
        storeParsed(record, parsed);
      }
      const steady_clock::duration parseMark = steady_clock::now() - start;
      std::uint64_t recordId = 0;
      if (const Value* value = record.find("RecordId")) {
        if (const auto* number = std::get_if<std::uint64_t>(&value->data)) recordId = *number;
      }
      if (lastRecordId == 0) {
        agentlog::info("NEW ID for LOGID");
      } else if (recordId != lastRecordId + 1) {
        agentlog::error(
            fmt::format("ERROR PERSO LOG: {} > {}. Channel {}", lastRecordId, recordId, Channel));
      }
      ++takenSinceLook;
      standsAfter = std::max(standsAfter, recordId);
      const steady_clock::duration idMark = steady_clock::now() - start;
      // A false hand-over means the worker failed: seen at the loop's top.
      if (!run.add(std::move(record), RecordPosition{}, sourceBytes)) continue;
      const steady_clock::duration total = steady_clock::now() - start;
      if (countdown < 1) {
        agentlog::info(fmt::format(
            "[{}] Total: {}. Queue: {}, LenEventChan: {}. CreateMap: {}, ParseLikeFluent: {}, "
            "LogIdCalc: {}, QueueIns: {}",
            Channel, micros(total), run.queued(), watcher->LenEventChan(), micros(mapMark),
            micros(parseMark - mapMark), micros(idMark - parseMark), micros(total - idMark)));
        countdown = period;
      } else {
        --countdown;
      }
      if (debug) {
        agentlog::debug(fmt::format("New event stored in queue. Queue lenght -> {}", run.queued()));
      }
      lastRecordId = recordId;
    }
  } catch (const std::exception& e) {
    failure = Error(fmt::format("reading channel {} failed: {}", Channel, e.what()));
  }
  agentlog::error(failure.message());
  report(errors, id, std::move(failure));
}

}  // namespace pelto::input
