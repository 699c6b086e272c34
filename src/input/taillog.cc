#include "input/taillog.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <iterator>
#include <memory>
#include <utility>

#include "common/agent_log.h"
#include "common/file_follower.h"
#include "input/errors.h"
#include "input/no_events_timer.h"
#include "input/outputs.h"
#include "output/output.h"
#include "platform/shared_file.h"
#include "platform/threads.h"

namespace pelto::input {

namespace {

// Whether a text can be a JSON text at all: most log lines cannot, and
// telling so by their first character spares the decoder.
bool mayBeJson(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return false;
  const char c = text[first];
  return c == '{' || c == '[' || c == '"' || c == '-' || (c >= '0' && c <= '9') || c == 't' ||
         c == 'f' || c == 'n';
}

}  // namespace

Result<PosFile> calculateCurrentPos(const std::string& path) {
  Result<platform::SharedFile> file = platform::SharedFile::open(path);
  if (!file.ok()) return file.error();
  Result<platform::FileState> state = file->state();
  if (!state.ok()) return state.error();
  return PosFile{path, state->size, platform::FileSignature{state->identity, {}}};
}

Result<PosFile> getTailPosition(const std::string& posDir, const std::string& path,
                                bool readFromHead, const std::string& fileName) {
  agentlog::setReportCaller(false);
  // A position stored by another file of the same base name counts as none.
  Result<PosFile> stored = readOwnPos(posDir, fileName, path);
  if (stored.ok()) {
    if (Error other = checkStoredFile(*stored, path)) {
      // Rotated while no routine ran: everything in the new file is unread.
      agentlog::info(fmt::format(
          "The pos file for input '{}' (path '{}') belongs to an earlier file of that path ({}). "
          "Start from the beginning",
          fileName, path, other.message()));
      return PosFile{path, 0, std::nullopt};
    }
  }
  Result<PosFile> current = calculateCurrentPos(path);
  if (stored.ok()) {
    if (current.ok() && stored->Offset > current->Offset) {
      agentlog::info(fmt::format(
          "Offset in the pos file for input '{}' (path '{}') is in the future. Start from the "
          "beginning",
          fileName, path));
      return PosFile{path, 0, std::nullopt};
    }
    if (!current.ok()) {
      agentlog::debug(fmt::format(
          "Cannot calculate current file position for input '{}' (path '{}'). Error '{}'.",
          fileName, path, current.error().message()));
    }
    agentlog::info(fmt::format("Found a pos file for input '{}' (path '{}'). Start from there.",
                               fileName, path));
    // Written before positions named their file: the follower can still
    // tell whether the file it opens is the one looked at here.
    if (!stored->File && current.ok()) stored->File = current->File;
    return std::move(*stored);
  }
  if (current.ok() && stored.error().code() != ErrorCode::kNoPositionFile &&
      stored.error().code() != ErrorCode::kForeignPosition) {
    // A position that cannot be read may be anywhere: reading the whole
    // file again sends some lines twice, guessing its end could lose some.
    agentlog::warning(fmt::format(
        "Cannot use the pos file of input '{}' (path '{}'): {}. Start from the beginning.",
        fileName, path, stored.error().message()));
    return PosFile{path, 0, current->File};
  }
  if (current.ok()) {
    agentlog::debug(fmt::format("Cannot found/read pos_file of input '{}' (path '{}'). Error '{}'.",
                                fileName, path, stored.error().message()));
    if (readFromHead) {
      agentlog::warning(fmt::format(
          "Cannot found/read pos_file of input '{}' (path '{}'). Start from head as specified in "
          "configuration file.",
          fileName, path));
      return PosFile{path, 0, std::nullopt};
    }
    agentlog::info(fmt::format(
        "Cannot found/read pos_file of input '{}' (path '{}'). Start from current position.",
        fileName, path));
    return std::move(*current);
  }
  agentlog::error(fmt::format(
      "Cannot found/read pos file and calculate current position for input '{}' (path '{}').",
      fileName, path));
  return current.error();
}

std::optional<LogObject> recordFromLine(std::string line, json::RecordDecoder& decoder) {
  if (line == "\r") return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (mayBeJson(line)) {
    Result<Value> value = decoder.decode(line);
    if (value.ok()) {
      if (LogObject* object = value->asObject()) return std::move(*object);
      return LogObject();
    }
  }
  LogObject record;
  record.set("message", Value(std::move(line)));
  return record;
}

void Taillog::Read(const std::string& id, const Quit& quit, Channel<ErrorMessagePtr>& errors,
                   Channel<std::string>& success, bool recover) {
  Error failure;
  try {
    agentlog::info(fmt::format("Opening file {} in tailing mode...", Path));
    RoutineOutputs outputs;
    if (Error error = outputs.prepare(Common.Output)) {
      report(errors, id, std::move(error));
      return;
    }
    Result<PosFile> start = getTailPosition(PosDir, Path, ReadFromHead, FileName);
    if (!start.ok()) {
      report(errors, id, start.error());
      return;
    }
    FileFollower follower(Path, start->Offset, FollowerOptions{pollInterval}, start->File);
    NoEventsTimer timer(NoEventsTimer::period(Common.NotReceivedLogsTime, hourUnit));
    Common.compileRegex();

    TailWorkerSettings settings;
    settings.common = &Common;
    settings.id = id;
    settings.sendFileName = FileName;
    settings.debugBeforeSend = "Send log to output";
    settings.posDir = PosDir;
    settings.posName = FileName;
    settings.position = std::move(*start);
    settings.errors = &errors;
    settings.success = &success;
    settings.recover = recover;
    settings.quit = quit;
    settings.onActivity = [&timer] { timer.reset(); };
    TailRun run(std::move(settings), 0);

    json::RecordDecoder decoder;
    for (;;) {
      if (run.workerFailed() || quit->isClosed()) return;
      if (timer.fired()) {
        if (run.claimReport()) {
          report(errors, id, NoEventsError(Common.Tag, Path, Common.NotReceivedLogsTime));
        }
        return;
      }
      if (std::optional<FollowedLine> line = follower.tryNext()) {
        if (agentlog::enabled(agentlog::Level::kDebug)) {
          agentlog::debug("New line: " + line->text);
        }
        const std::size_t bytes = line->text.size();
        std::optional<LogObject> record = recordFromLine(std::move(line->text), decoder);
        // A false hand-over means the worker failed: seen at the loop's top.
        if (record) run.add(std::move(*record), line->endOffset, line->file, bytes);
        continue;
      }
      if (!run.flush()) continue;
      if (follower.ended()) {
        run.reportFileEnded(follower.error(), Common.Tag, Path);
        return;
      }
      // A closed quit queue ends the wait at once.
      follower.waitForNews(idleFiles, *quit, timer.remaining());
    }
  } catch (const std::exception& e) {
    failure = Error(fmt::format("reading file {} failed: {}", Path, e.what()));
  }
  // Everything the run held is released by now.
  agentlog::error(failure.message());
  report(errors, id, std::move(failure));
}

TailRun::TailRun(TailWorkerSettings settings, std::size_t queueCapacity)
    : settings_(std::move(settings)),
      capacity_(queueCapacity),
      positionFile_(buildPathPosDir(settings_.posDir, settings_.posName), kOwnerOnly) {
  worker_ = std::thread([this] { work(); });
}

TailRun::~TailRun() {
  ending_.store(true);
  outputChan_.close();
  closeQueue();
  worker_.join();
}

bool TailRun::add(LogObject record, std::int64_t endOffset, const platform::FileSignature& file,
                  std::size_t lineBytes) {
  batch_.push_back(TailLine{std::move(record), endOffset, file});
  batchBytes_ += lineBytes;
  if (batch_.size() < kBatchLines && batchBytes_ < kBatchBytes) return true;
  return flush();
}

bool TailRun::flush() {
  if (batch_.empty()) return true;
  std::unique_lock lock(mu_);
  bool delivered = false;
  if (capacity_ == 0) {
    readerWake_.wait(lock, [&] { return closed_ || queued_.empty(); });
    if (!closed_) {
      queued_.swap(batch_);
      const std::uint64_t ticket = ++handedOver_;
      workerWake_.notify_one();
      readerWake_.wait(lock, [&] { return closed_ || taken_ >= ticket; });
      delivered = taken_ >= ticket;
      if (!delivered) queued_.clear();
    }
  } else {
    // A batch larger than the whole queue still goes, into an empty one.
    readerWake_.wait(lock, [&] {
      return closed_ || queued_.empty() || queued_.size() + batch_.size() <= capacity_;
    });
    if (!closed_) {
      if (queued_.empty()) {
        queued_.swap(batch_);
        workerWake_.notify_one();
      } else {
        std::move(batch_.begin(), batch_.end(), std::back_inserter(queued_));
      }
      delivered = true;
    }
  }
  batch_.clear();
  batchBytes_ = 0;
  return delivered;
}

void TailRun::reportFileEnded(const Error& cause, const std::string& tag, const std::string& path) {
  if (!claimReport()) return;
  if (cause) agentlog::error(fmt::format("Reading file {} failed: {}", path, cause.message()));
  report(*settings_.errors, settings_.id, TailingError(tag, path));
}

bool TailRun::workerFailed() {
  if (!failed_ && outputChan_.tryReceive()) failed_ = true;
  return failed_;
}

bool TailRun::take(std::vector<TailLine>& lines) {
  lines.clear();
  std::unique_lock lock(mu_);
  workerWake_.wait(lock, [&] { return closed_ || !queued_.empty(); });
  if (closed_) return false;
  lines.swap(queued_);
  ++taken_;
  readerWake_.notify_one();
  return true;
}

void TailRun::closeQueue() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  readerWake_.notify_all();
  workerWake_.notify_all();
}

bool TailRun::stopping() const {
  return ending_.load(std::memory_order_relaxed) ||
         (settings_.quit != nullptr && settings_.quit->isClosed());
}

bool TailRun::storePosition(std::int64_t offset, const platform::FileSignature& file) {
  settings_.position.Offset = offset;
  unstored_ = false;
  Error error = positionFile_.rewrite(positionText(settings_.position.Input, offset, file));
  if (error) {
    // Not a reason to stop: the position is kept here and stored at the
    // next occasion. Only a restart in between would send lines again.
    if (!storeFailing_) {
      storeFailing_ = true;
      agentlog::warning(fmt::format(
          "Cannot store the position of file {}: {}. Reading goes on; a restart before the "
          "position is stored again would send again the lines after the last stored position.",
          settings_.position.Input, error.message()));
    }
    return false;
  }
  if (storeFailing_) {
    storeFailing_ = false;
    agentlog::info(
        fmt::format("The position of file {} is stored again.", settings_.position.Input));
  }
  return true;
}

void TailRun::work() {
  platform::keepStopSignalsAway();
  try {
    const auto started = std::chrono::steady_clock::now();
    bool stored = false;  // a position was stored by this run
    int writePosAfter = 10;
    std::int64_t finishedOffset = 0;
    platform::FileSignature finishedFile;
    std::vector<TailLine> lines;
    while (take(lines)) {
      for (TailLine& line : lines) {
        if (stopping()) break;
        if (!line.record.empty()) {
          StageOutcome outcome = runRecordStage(*settings_.common, std::move(line.record),
                                                settings_.sendFileName, settings_.debugBeforeSend);
          if (outcome.status == StageStatus::kFailed) {
            fail(std::move(outcome.error));
            break;
          }
          if (outcome.status == StageStatus::kHandled) --writePosAfter;
        }
        // The offset after the record just finished, not the reader's:
        // lines read ahead are read again by a run that starts from here.
        finishedOffset = line.endOffset;
        finishedFile = line.file;
        unstored_ = true;
        if (writePosAfter == 0) {
          writePosAfter = 10;
          // Nothing the position counts as sent may still wait in an output.
          if (Error error = output::flushAll(settings_.common->Output)) {
            fail(std::move(error));
            break;
          }
          if (storePosition(finishedOffset, finishedFile)) stored = true;
        }
        if (settings_.onActivity) settings_.onActivity();
        // A run that fails again soon after its start must not reset the
        // supervisor's back-off: it has recovered once it stored a
        // position, or has shipped for a while.
        if (settings_.recover &&
            (stored || std::chrono::steady_clock::now() - started >= kShippingToRecover)) {
          settings_.success->send(settings_.id);
          settings_.recover = false;
        }
      }
      // The file has no more lines ready for now: what the outputs hold
      // back goes out before the worker waits.
      if (!failedInWorker_) {
        if (Error error = output::flushAll(settings_.common->Output)) fail(std::move(error));
      }
      if (failedInWorker_) break;
      if (stopping()) {
        closeQueue();
        break;
      }
    }
    // After a reported failure the supervisor may be removing the position
    // file (a file given up): only a clean stop stores.
    if (!failedInWorker_ && !reported_.load() && unstored_) {
      // A clean stop: the next run resumes after the last record finished,
      // not up to ten records earlier. A line an output could not take is
      // not counted.
      if (!output::flushAll(settings_.common->Output)) storePosition(finishedOffset, finishedFile);
    }
  } catch (const std::exception& e) {
    fail(Error(std::string("file routine worker failed: ") + e.what()));
  }
}

void TailRun::fail(Error error) {
  failedInWorker_ = true;
  if (claimReport()) report(*settings_.errors, settings_.id, std::move(error));
  // A reader that has ended already closed outputChan: the signal is dropped.
  outputChan_.trySend(true);
  closeQueue();
}

}  // namespace pelto::input
