#include "input/file_routine.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "common/agent_log.h"
#include "input/errors.h"
#include "input/taillog.h"
#include "platform/paths.h"
#include "platform/shared_file.h"

namespace pelto::input {

namespace {

// Batches a reader hands over in one step before it lets other tasks run.
constexpr int kBatchesPerStep = 4;

// An idle reader looks at its file itself this often at the least, should
// the watcher of idle files ever miss a change. The watcher looks at every
// idle file now and then anyway; at ten thousand files, each reader's own
// look once a minute would cost more than those.
constexpr std::chrono::minutes kLongestIdleSleep{5};

class FileRoutine final : public Routine {
 public:
  FileRoutine(TaskPool& pool, RoutineCall call, RoutineEnded ended, FileRoutineOptions options,
              std::unique_ptr<LineSource> source)
      : pool_(pool),
        call_(std::move(call)),
        ended_(std::move(ended)),
        options_(std::move(options)),
        source_(std::move(source)) {}

  ~FileRoutine() override {
    if (reader_) reader_->cancel();
    stopWaiting();
    run_.reset();  // waits for the worker, which uses the source's books
    follower_.reset();
    source_.reset();
  }

  void start() {
    reader_ = pool_.serial([this] { step(); });
    wake_ = std::make_shared<Wakeup>(wakerOf(reader_));
    call_.quit->attach(wake_);
    reader_->wake();
  }

 private:
  void step() {
    try {
      if (run_ == nullptr) {
        std::optional<LineSource::Begun> begun = source_->begin(call_);
        if (!begun) return endWithoutRun();
        follower_ = std::move(begun->follower);
        run_ = std::make_unique<InputRun>(std::move(begun->settings), begun->queueCapacity, pool_,
                                          [this] { ended_(); });
        run_->attach(wake_);
        lastOffset_ = follower_->offset();
        lastMove_ = LineSource::Clock::now();
      }
      if (watch_ != nullptr) {
        options_.idleFiles->unwatch(watch_);
        watch_.reset();
      }
      read();
    } catch (const std::exception& e) {
      Error failure(fmt::format("{}{} failed: {}", options_.failureText, options_.path, e.what()));
      agentlog::error(failure.message());
      report(*call_.errors, call_.id, std::move(failure));
      if (run_ == nullptr) return endWithoutRun();
      endRun();
    }
  }

  void read() {
    int handedOver = 0;
    for (;;) {
      if (run_->workerFailed() || call_.quit->isClosed()) return endRun();
      if (!source_->goOn(*run_)) return endRun();
      if (run_->batchFull()) {
        const InputRun::HandOver handOver = run_->tryFlush();
        if (handOver == InputRun::HandOver::kBusy) return waitForWorker();
        if (handOver == InputRun::HandOver::kEnded) continue;  // seen at the top
        if (++handedOver == kBatchesPerStep) {
          watchProgress(false);
          reader_->wake();
          return;
        }
      }
      if (std::optional<FollowedLine> line = follower_->tryNext()) {
        // With its line feed, as the text delivered holds it.
        if (options_.metrics != nullptr) {
          options_.metrics->read(line->text.size() + 1);
          if (line->cut) options_.metrics->lineCut();
        }
        if (!source_->take(*line, *run_)) return endRun();
        continue;
      }
      source_->idle(*run_, follower_->ended());
      const InputRun::HandOver handOver = run_->tryFlush();
      if (handOver == InputRun::HandOver::kBusy) return waitForWorker();
      if (handOver == InputRun::HandOver::kEnded) continue;
      if (follower_->ended()) {
        reportFileEnded(*run_, follower_->error(), options_.tag, options_.path);
        return endRun();
      }
      return sleep();
    }
  }

  // The worker wakes the reader once it takes the batch; should it be held
  // up, the reader still looks at its progress now and then.
  void waitForWorker() {
    watchProgress(false);
    reader_->wakeAfter(options_.stallAfter / 4);
  }

  // Keeps the bytes behind up to date, and tells the agent log once when
  // the reading position has stayed put for stallAfter while the file holds
  // more, and once when it moves again.
  void watchProgress(bool caughtUp) {
    const LineSource::Clock::time_point now = LineSource::Clock::now();
    const std::int64_t offset = follower_->offset();
    std::int64_t size = follower_->knownSize();
    if (offset != lastOffset_ || caughtUp) {
      if (stalled_) {
        stalled_ = false;
        const std::chrono::duration<double> still = now - lastMove_;
        agentlog::info(
            fmt::format("file {} moves again after {:.0f} s", options_.path, still.count()));
      }
      lastOffset_ = offset;
      lastMove_ = now;
    } else if (now - lastMove_ >= options_.stallAfter) {
      // The size seen last may be old: the reader stopped looking.
      if (Result<platform::PathState> state = platform::stateOf(options_.path); state.ok()) {
        size = std::max(size, state->size);
      }
      if (!stalled_ && size > offset) {
        stalled_ = true;
        const std::chrono::duration<double> still = now - lastMove_;
        agentlog::warning(fmt::format("file {} has not moved for {:.0f} s while {} bytes wait",
                                      platform::shownPath(options_.path), still.count(),
                                      size - offset));
      }
    }
    if (options_.metrics != nullptr)
      options_.metrics->lag(std::max<std::int64_t>(0, size - offset));
  }

  void sleep() {
    run_->trim();
    watchProgress(follower_->idleState().has_value());
    const LineSource::Clock::duration longest = source_->longestSleep();
    if (options_.idleFiles != nullptr) {
      if (std::optional<platform::PathState> state = follower_->idleState()) {
        watch_ = options_.idleFiles->watch(options_.path, *state, wake_);
        const LineSource::Clock::duration poll =
            follower_->holdsRotated() ? LineSource::Clock::duration(options_.pollInterval)
                                      : LineSource::Clock::duration(kLongestIdleSleep);
        reader_->wakeAfter(std::min(longest, poll));
        return;
      }
      // The next file at the path is opened the moment it appears, before
      // it can be renamed away in its turn; the poll below reads what is
      // still written to the one that left.
      if (follower_->pathVacated()) watch_ = options_.idleFiles->watchForFile(options_.path, wake_);
    }
    reader_->wakeAfter(std::min<LineSource::Clock::duration>(longest, options_.pollInterval));
  }

  void stopWaiting() {
    if (wake_ != nullptr) {
      call_.quit->detach(wake_);
      if (run_ != nullptr) run_->detach(wake_);
    }
    if (watch_ != nullptr) {
      options_.idleFiles->unwatch(watch_);
      watch_.reset();
    }
  }

  // The worker ends next, and tells the owner. The file is let go at once:
  // a routine started again for it must not wait until this one is reaped.
  void endRun() {
    reader_->cancel();
    stopWaiting();
    follower_->stop();
    run_->end();
  }

  void endWithoutRun() {
    reader_->cancel();
    stopWaiting();
    ended_();
  }

  TaskPool& pool_;
  const RoutineCall call_;
  const RoutineEnded ended_;
  const FileRoutineOptions options_;
  std::unique_ptr<LineSource> source_;
  std::unique_ptr<FileFollower> follower_;
  std::unique_ptr<InputRun> run_;
  std::shared_ptr<Wakeup> wake_;
  IdleFileWatch::Watch watch_;
  std::shared_ptr<SerialTask> reader_;
  // Reader only: where the position was last seen to move.
  std::int64_t lastOffset_ = 0;
  LineSource::Clock::time_point lastMove_{};
  bool stalled_ = false;
};

}  // namespace

std::unique_ptr<Routine> startFileRoutine(TaskPool& pool, RoutineCall call, RoutineEnded ended,
                                          FileRoutineOptions options,
                                          std::unique_ptr<LineSource> source) {
  auto routine = std::make_unique<FileRoutine>(pool, std::move(call), std::move(ended),
                                               std::move(options), std::move(source));
  routine->start();
  return routine;
}

}  // namespace pelto::input
