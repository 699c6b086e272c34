// The text file input: one routine per followed log file, each line a
// record. Also the run machinery (hand-over queue, worker, position
// bookkeeping) that the CSV input shares.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "common/json_reader.h"
#include "common/log_object.h"
#include "filter/filter_chain.h"
#include "input/common.h"
#include "input/error_message.h"
#include "input/input.h"
#include "input/position_files.h"
#include "platform/file_fingerprint.h"
#include "platform/files.h"

namespace pelto {
class IdleFileWatch;
}  // namespace pelto

namespace pelto::input {

// The file's path and its size now: where a routine without a stored
// position starts when it must not read what is already there.
Result<PosFile> calculateCurrentPos(const std::string& path);

// Where a text file routine starts: the stored position of `fileName` if it
// belongs to `path` (one at or below the file's size, else 0; 0 when it was
// stored for an earlier file at that path, see checkStoredFile); 0 when the
// position file exists but cannot be read; otherwise (none stored, or
// another path's) 0 or the file's end by `readFromHead`. Fails only when
// neither the stored position nor the file's size can be had. Logs the
// choice. The result names the file it was chosen for, when known.
Result<PosFile> getTailPosition(const std::string& posDir, const std::string& path,
                                bool readFromHead, const std::string& fileName);

// The record of one text line: a JSON object's members, an empty record for
// any other JSON value, or {"message": line} for a line that is not JSON.
// One trailing "\r" is removed first; a line of only "\r" gives nullopt.
std::optional<LogObject> recordFromLine(std::string line, json::RecordDecoder& decoder);

class Taillog final : public Input {
 public:
  std::string Path;           // the followed file, as found by the supervisor
  std::string FileName;       // its base name: names the position file, passed to Send
  std::string PosDir;         // the position directory
  bool ReadFromHead = false;  // where to start when no position is stored
  input::Common Common;

  // The length of one of NotReceivedLogsTime's hours, and how often an idle
  // file is looked at. Tests shorten them.
  std::chrono::milliseconds hourUnit{std::chrono::hours(1)};
  std::chrono::milliseconds pollInterval{300};
  // Who looks at the file while it is idle: the agent's one watcher of idle
  // files, which must outlive the routine; null: the routine itself, once
  // per pollInterval.
  IdleFileWatch* idleFiles = nullptr;

  // Follows Path until `quit` closes or the run fails (reported once on
  // `errors`). The worker thread it starts is joined before it returns.
  void Read(const std::string& id, const Quit& quit, Channel<ErrorMessagePtr>& errors,
            Channel<std::string>& success, bool recover) override;

  LogObject ParseObj(const LogObject& raw) const { return Common.ParseObj(raw); }
  TimePoint ManageTime(LogObject& record) const { return Common.ManageTime(record); }
  void compileRegex() const { Common.compileRegex(); }
  filter::ChainOutcome ExecuteFilters(LogObject& record) const {
    return Common.ExecuteFilters(record);
  }
};

// A record on its way from a file routine's reader to its worker, with the
// offset just after its line: where a restart resumes once the worker has
// finished with it.
struct TailLine {
  LogObject record;
  std::int64_t endOffset = 0;
  platform::FileSignature file;  // stored with endOffset
};

// What a file routine's worker needs besides the records.
struct TailWorkerSettings {
  const input::Common* common = nullptr;
  std::string id;
  std::string sendFileName;          // the file name argument of every Send
  std::string_view debugBeforeSend;  // logged at debug level before each Send, if not empty
  std::string posDir;
  std::string posName;  // the position file's name (buildPathPosDir)
  PosFile position;     // its "input" is written with every offset
  Channel<ErrorMessagePtr>* errors = nullptr;
  Channel<std::string>* success = nullptr;
  bool recover = false;
  // The routine's quit queue: once it is closed the worker starts no other
  // record, so that a reader waiting to hand over sees the end at once.
  Quit quit;
  // Called after every record the worker finished with; may be empty.
  std::function<void()> onActivity;
};

// The reader/worker pair of one file routine run, seen from the reader. The
// worker thread starts with the object; the destructor ends the run (the
// worker stops before its next record, or after the one it is sending) and
// joins it. Records still queued then are not sent, and since the position
// never passes a record the worker has not finished with, a later run reads
// them again.
//
// Records go to the worker in batches of the lines the file already holds
// (at most kBatchLines records or kBatchBytes of line text, a longer line
// alone): one cross-thread wake-up per line would cost more than the rest
// of the line's way. A line that arrives alone is handed over alone, at
// once. With a queue capacity of 0 the reader waits until the worker takes
// each batch, so it is never more than one batch ahead.
//
// The worker runs the record stage on every record with fields, writes the
// position file after every tenth sent record and when the run ends without
// a failure (flushing the outputs first), flushes them again whenever it has
// finished what was queued, and reports a recovery once it stored a
// position or has shipped for kShippingToRecover. Each position names the
// file its line came from. A failed Send is reported on `errors`, after
// which the worker ends and the reader is told through workerFailed() and a
// false add() or flush(). A position that cannot be written is not a
// failure: the run goes on and tries again at the next occasion.
class TailRun {
 public:
  static constexpr std::size_t kBatchLines = 256;
  static constexpr std::size_t kBatchBytes = 1 << 20;
  // Shipping this long without failure counts as recovered, like a stored
  // position does.
  static constexpr std::chrono::seconds kShippingToRecover{10};

  // `queueCapacity`: records that may wait for the worker; 0 hands each
  // batch over.
  TailRun(TailWorkerSettings settings, std::size_t queueCapacity);
  ~TailRun();
  TailRun(const TailRun&) = delete;
  TailRun& operator=(const TailRun&) = delete;

  // Adds a record of a line `lineBytes` long to the batch, handing the batch
  // over once it is full. False when the worker has ended.
  bool add(LogObject record, std::int64_t endOffset, const platform::FileSignature& file,
           std::size_t lineBytes);
  // Hands the batch over, waiting while the queue has no room for it
  // (capacity 0: until the worker takes it). Call it whenever the file has
  // no line ready. False when the worker has ended.
  bool flush();
  // The worker ended after a failure it reported.
  bool workerFailed();
  // True for the first caller only, reader or worker: a run reports one
  // failure, also when both sides fail at once.
  bool claimReport() { return !reported_.exchange(true); }
  // The followed file can no longer be read (`cause`, if any, goes to the
  // agent log): reports TailingError for `tag` and `path`, unless the run
  // reported a failure already.
  void reportFileEnded(const Error& cause, const std::string& tag, const std::string& path);

 private:
  void work();
  // The next batch, waiting for it. False once the queue is closed.
  bool take(std::vector<TailLine>& lines);
  // Stores the position, warning once when storing starts failing and
  // telling once when it works again. True when stored.
  bool storePosition(std::int64_t offset, const platform::FileSignature& file);
  // The run is ending: the reader is done, or the quit queue closed.
  bool stopping() const;
  void closeQueue();
  // Reports `error`, tells the reader, and releases a reader waiting in
  // flush().
  void fail(Error error);

  TailWorkerSettings settings_;
  const std::size_t capacity_;
  Channel<bool> outputChan_;
  std::atomic<bool> ending_{false};
  std::atomic<bool> reported_{false};

  // Worker only. The position file stays open for the run: it is rewritten
  // thousands of times a second when lines come fast.
  platform::RewrittenFile positionFile_;
  bool failedInWorker_ = false;
  bool storeFailing_ = false;  // the last store failed
  bool unstored_ = false;      // a record finished since the last store

  // Reader only.
  std::vector<TailLine> batch_;
  std::size_t batchBytes_ = 0;
  bool failed_ = false;  // the worker's signal was seen

  std::mutex mu_;  // guards the queue below
  std::condition_variable readerWake_;
  std::condition_variable workerWake_;
  std::vector<TailLine> queued_;
  std::uint64_t handedOver_ = 0;  // batches queued, and taken by the worker
  std::uint64_t taken_ = 0;
  bool closed_ = false;

  std::thread worker_;
};

}  // namespace pelto::input
