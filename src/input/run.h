// The run engine of every input routine (text files, CSV files, event
// channels): the routine's reader hands records over to a worker thread,
// which runs the record stage on them and keeps the routine's position.
// What differs between the inputs comes in through RunSettings: what a
// position is and how it is stored (PositionStore), and hooks on the
// worker's side.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "common/log_object.h"
#include "common/task_pool.h"
#include "input/confirmed_prefix.h"
#include "input/error_message.h"
#include "input/record_position.h"
#include "input/record_stage.h"
#include "input/source_metrics.h"

namespace pelto::input {

// Records shipped between two stored positions.
inline constexpr int kWritePosAfter = 10;

// When a restarted run tells the supervisor it has recovered.
enum class RecoveryRule {
  // Once it stored a position or has shipped for kShippingToRecover: a run
  // that fails again soon after its start must not reset the back-off.
  kStoredOrShipping,
  // After the first record it finished.
  kFirstRecord,
};

struct RunSettings {
  const Common* common = nullptr;
  std::string id;
  std::string sendFileName;  // the file name argument of every Send
  // Begins the error reported when the worker itself breaks down.
  std::string workerFailureText = "input routine worker failed: ";
  StageOptions stage;
  std::unique_ptr<PositionStore> positions;
  Channel<ErrorMessagePtr>* errors = nullptr;
  Channel<std::string>* success = nullptr;
  bool recover = false;
  RecoveryRule recovery = RecoveryRule::kStoredOrShipping;
  // Whether a run that ends without a failure stores the position of the
  // last record it finished.
  bool storeAtCleanEnd = true;
  // The routine's quit queue: once it is closed the worker starts no other
  // record, so that a reader waiting to hand over sees the end at once.
  Quit quit;
  // Called on the worker after every record that did not fail (`outcome`
  // kHandled or kDropped; a record without fields is dropped unseen by the
  // stage). May set the place after the record from what the stage left
  // (an event's bookmark), and keep the input's own books. May be empty.
  std::function<void(const StageOutcome& outcome, RecordPosition& position)> afterRecord;
  // Called on the worker when a Send failed, before the failure is
  // reported. May be empty.
  std::function<void(const StageOutcome& outcome)> onSendFailed;
  // Where the worker counts records filtered out and sent; null: nowhere.
  std::shared_ptr<SourceMetrics> metrics;
};

// The reader/worker pair of one routine run, seen from the reader. The
// worker is a task on the pool given, run whenever the reader hands a batch
// over; end() ends the run (the worker stops before its next record, or
// after the one it is sending) without waiting, and the destructor waits
// for the worker to have ended. Records still queued then are not sent,
// and since the position never passes a record the worker has not finished
// with, a later run reads them again.
//
// The reader may be a thread, which waits in flush() and add(), or a task,
// which must not wait on the pool it runs on: it uses append() and
// tryFlush(), and an attached Wakeup tells it when the worker has taken a
// batch (or failed).
//
// Records go to the worker in batches of the records ready at once (at most
// kBatchLines records or kBatchBytes of source text, a longer record alone):
// one cross-thread wake-up per record would cost more than the rest of the
// record's way. A record that arrives alone is handed over alone, at once.
// With a queue capacity of 0 the reader waits until the worker takes each
// batch, so it is never more than one batch ahead.
//
// The worker runs the record stage on every record with fields, and tries to
// store the position after every kWritePosAfter shipped records, flushing
// the outputs first; it flushes them again whenever it has finished what was
// queued. The position stored is that of the last record of the confirmed
// prefix (see ConfirmedPrefix): a record counts once every output it went to
// ran its receipt, which for a collector's output comes with the
// acknowledgement, so the position may lag a window of records behind. With
// storeAtCleanEnd, a run that ends without a failure drains the outputs and
// stores once more. With `recover` it reports a recovery by
// RecoveryRule. A failed Send is reported on `errors`, after which the
// worker ends and the reader is told through workerFailed() and a false
// add() or flush(). A position that cannot be stored is not a failure: the
// run goes on and tries again at the next occasion.
class InputRun {
 public:
  static constexpr std::size_t kBatchLines = 256;
  static constexpr std::size_t kBatchBytes = 1 << 20;
  static constexpr std::chrono::seconds kShippingToRecover{10};

  // `queueCapacity`: records that may wait for the worker; 0 hands each
  // batch over. `ended`, if given, is called once on the worker's thread
  // when the worker has ended, its last position stored: the moment the
  // run's owner may let the routine end. The pool outlives the run.
  InputRun(RunSettings settings, std::size_t queueCapacity, TaskPool& pool,
           std::function<void()> ended = {});
  // end(), then waits until the worker has ended. From a task of the same
  // pool only once `ended` was called.
  ~InputRun();
  InputRun(const InputRun&) = delete;
  InputRun& operator=(const InputRun&) = delete;

  // Adds a record, `sourceBytes` long where it was read, with the place
  // after it, handing the batch over once it is full. False when the
  // worker has ended.
  bool add(LogObject record, RecordPosition position, std::size_t sourceBytes);
  // Hands the batch over, waiting while the queue has no room for it
  // (capacity 0: until the worker takes it). Call it whenever the source
  // has no record ready. False when the worker has ended.
  bool flush();
  // Adds a record to the batch without handing anything over: a reader
  // that is a task calls tryFlush() once batchFull().
  void append(LogObject record, RecordPosition position, std::size_t sourceBytes);
  bool batchFull() const { return batch_.size() >= kBatchLines || batchBytes_ >= kBatchBytes; }
  enum class HandOver {
    kDone,   // the batch is queued (or was empty)
    kBusy,   // no room yet: attached wakeups are notified once the worker took
    kEnded,  // the worker has ended; the batch is dropped
  };
  // Hands the batch over if the queue has room for it, without waiting.
  HandOver tryFlush();
  // Lets go of the room of an empty batch: the reader is about to wait.
  void trim() {
    if (batch_.empty()) batch_ = {};
  }
  // Ends the run without waiting: the worker stops before its next record,
  // stores what it finished and ends.
  void end();
  // The worker ended after a failure it reported.
  bool workerFailed();
  // `wakeup` is notified when the worker fails, and when it takes a batch.
  void attach(std::shared_ptr<Wakeup> wakeup);
  void detach(const std::shared_ptr<Wakeup>& wakeup);
  // Records added and not yet taken by the worker.
  std::size_t queued();
  // True for the first caller only, reader or worker: a run reports one
  // failure, also when both sides fail at once.
  // Once it returns, no position is stored any more: the supervisor may
  // remove the position file of a run that reported.
  bool claimReport() {
    std::lock_guard lock(storeMu_);
    return !reported_.exchange(true);
  }
  // Reports `error` on `errors` unless the run reported a failure already.
  void reportOnce(Error error);
  const std::string& id() const { return settings_.id; }
  Channel<ErrorMessagePtr>* errors() const { return settings_.errors; }

 private:
  struct Queued {
    LogObject record;
    RecordPosition position;
  };

  // The worker task's body: the batches queued, then, once the queue is
  // closed, the last store and the end.
  void work();
  void endWorker();
  // One record on the worker. False when the run must end.
  bool finish(Queued& item);
  // Flushes the outputs and stores the place after the confirmed prefix.
  // False when the flush failed (reported).
  bool storeConfirmed();
  // Stores `position` unless the run reported a failure.
  void storeUnlessReported(const RecordPosition& position);
  // The next batch, if one is queued. Sets `closed` once the queue is.
  bool take(std::vector<Queued>& items, bool& closed);
  void wakeReader();
  // The run is ending: the reader is done, or the quit queue closed.
  bool stopping() const;
  void closeQueue();
  // Reports `error`, tells the reader, and releases a reader waiting in
  // flush().
  void fail(Error error);

  RunSettings settings_;
  const std::size_t capacity_;
  std::atomic<bool> workerFailed_{false};  // set by the worker before it wakes the reader
  std::atomic<bool> ending_{false};
  std::atomic<bool> reported_{false};
  // Held while a position is stored and while a failure is claimed, so that
  // no store lands after the report that lets the position file go.
  std::mutex storeMu_;

  // Shared with the receipts of the records in the outputs, which may run
  // after the run ended.
  const std::shared_ptr<ConfirmedPrefix> prefix_;

  // Worker only.
  ConfirmedPrefix::Sequence storedUpTo_ = 0;  // the last record a store was tried for
  bool failedInWorker_ = false;
  bool stored_ = false;  // a position was stored by this run
  int writePosAfter_ = kWritePosAfter;
  bool started_ = false;
  std::chrono::steady_clock::time_point startTime_;
  std::vector<Queued> items_;
  std::optional<SentTally> sent_;  // with settings_.metrics

  // Reader only.
  std::vector<Queued> batch_;
  std::size_t batchBytes_ = 0;

  std::mutex mu_;                       // guards the queue below
  std::condition_variable readerWake_;  // a batch taken, the queue closed, the worker ended
  std::vector<Queued> queued_;
  std::uint64_t handedOver_ = 0;  // batches queued, and taken by the worker
  std::uint64_t taken_ = 0;
  bool closed_ = false;
  bool workerEnded_ = false;
  std::vector<std::shared_ptr<Wakeup>> readerWakeups_;

  const std::function<void()> ended_;
  // Last: the task must not run once the members above are gone.
  std::shared_ptr<SerialTask> worker_;
};

}  // namespace pelto::input
