#include "input/run.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <utility>

#include "input/errors.h"
#include "output/output.h"

namespace pelto::input {
namespace {

// One record on its way through the outputs: confirmed once the worker has
// admitted it and every output that took it has run its receipt, in
// whichever order and on whichever thread that happens.
class Confirmation {
 public:
  explicit Confirmation(std::shared_ptr<ConfirmedPrefix> prefix) : prefix_(std::move(prefix)) {}

  // The receipt of one more Send.
  output::Receipt receipt(const std::shared_ptr<Confirmation>& self) {
    holds_.fetch_add(1, std::memory_order_relaxed);
    return [self] { self->release(); };
  }
  // The worker admitted the record as `sequence`, and lets go of it.
  void admitted(ConfirmedPrefix::Sequence sequence) {
    sequence_ = sequence;
    release();
  }

 private:
  void release() {
    // The last release sees the sequence the worker wrote before its own.
    if (holds_.fetch_sub(1, std::memory_order_acq_rel) == 1) prefix_->confirm(sequence_);
  }

  const std::shared_ptr<ConfirmedPrefix> prefix_;
  ConfirmedPrefix::Sequence sequence_ = 0;
  std::atomic<int> holds_{1};  // the worker's, until it admitted the record
};

}  // namespace

InputRun::InputRun(RunSettings settings, std::size_t queueCapacity, TaskPool& pool,
                   std::function<void()> ended)
    : settings_(std::move(settings)),
      capacity_(queueCapacity),
      prefix_(std::make_shared<ConfirmedPrefix>()),
      ended_(std::move(ended)) {
  if (settings_.metrics != nullptr) sent_.emplace(settings_.metrics);
  worker_ = pool.serial([this] { work(); });
}

InputRun::~InputRun() {
  end();
  {
    std::unique_lock lock(mu_);
    readerWake_.wait(lock, [&] { return workerEnded_; });
  }
  // The worker may still be returning from its last run.
  worker_->cancel();
}

void InputRun::end() {
  ending_.store(true);
  closeQueue();
}

void InputRun::attach(std::shared_ptr<Wakeup> wakeup) {
  std::lock_guard lock(mu_);
  readerWakeups_.push_back(std::move(wakeup));
}

void InputRun::detach(const std::shared_ptr<Wakeup>& wakeup) {
  std::lock_guard lock(mu_);
  auto found = std::find(readerWakeups_.begin(), readerWakeups_.end(), wakeup);
  if (found != readerWakeups_.end()) readerWakeups_.erase(found);
}

void InputRun::wakeReader() {
  readerWake_.notify_all();
  std::vector<std::shared_ptr<Wakeup>> wakeups;
  {
    std::lock_guard lock(mu_);
    wakeups = readerWakeups_;
  }
  for (const std::shared_ptr<Wakeup>& wakeup : wakeups) wakeup->notify();
}

void InputRun::append(LogObject record, RecordPosition position, std::size_t sourceBytes) {
  batch_.push_back(Queued{std::move(record), std::move(position)});
  batchBytes_ += sourceBytes;
}

InputRun::HandOver InputRun::tryFlush() {
  if (batch_.empty()) return HandOver::kDone;
  HandOver result = HandOver::kDone;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      result = HandOver::kEnded;
    } else if (queued_.empty()) {
      queued_.swap(batch_);
      ++handedOver_;
    } else if (capacity_ != 0 && queued_.size() + batch_.size() <= capacity_) {
      std::move(batch_.begin(), batch_.end(), std::back_inserter(queued_));
    } else {
      return HandOver::kBusy;
    }
  }
  batch_.clear();
  batchBytes_ = 0;
  if (result == HandOver::kDone) worker_->wake();
  return result;
}

bool InputRun::add(LogObject record, RecordPosition position, std::size_t sourceBytes) {
  append(std::move(record), std::move(position), sourceBytes);
  if (!batchFull()) return true;
  return flush();
}

bool InputRun::flush() {
  if (batch_.empty()) return true;
  std::unique_lock lock(mu_);
  bool delivered = false;
  if (capacity_ == 0) {
    readerWake_.wait(lock, [&] { return closed_ || queued_.empty(); });
    if (!closed_) {
      queued_.swap(batch_);
      const std::uint64_t ticket = ++handedOver_;
      lock.unlock();
      worker_->wake();
      lock.lock();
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
      } else {
        std::move(batch_.begin(), batch_.end(), std::back_inserter(queued_));
      }
      delivered = true;
    }
  }
  batch_.clear();
  batchBytes_ = 0;
  if (delivered && capacity_ != 0) worker_->wake();
  return delivered;
}

bool InputRun::workerFailed() { return workerFailed_.load(); }

std::size_t InputRun::queued() {
  std::lock_guard lock(mu_);
  return queued_.size() + batch_.size();
}

void InputRun::reportOnce(Error error) {
  if (claimReport()) report(*settings_.errors, settings_.id, std::move(error));
}

bool InputRun::take(std::vector<Queued>& items, bool& closed) {
  items.clear();
  {
    std::lock_guard lock(mu_);
    closed = closed_;
    if (closed_ || queued_.empty()) return false;
    items.swap(queued_);
    ++taken_;
  }
  wakeReader();
  return true;
}

void InputRun::closeQueue() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  wakeReader();
  worker_->wake();
}

bool InputRun::stopping() const {
  return ending_.load(std::memory_order_relaxed) ||
         (settings_.quit != nullptr && settings_.quit->isClosed());
}

bool InputRun::storeConfirmed() {
  std::optional<ConfirmedPrefix::Place> place = prefix_->confirmed();
  if (!place || place->upTo == storedUpTo_ || !settings_.positions->holdsPlace(place->position)) {
    return true;
  }
  // Nothing the position counts as sent may still wait in an output.
  if (Error error = output::flushAll(settings_.common->Output)) {
    fail(std::move(error));
    return false;
  }
  storedUpTo_ = place->upTo;
  storeUnlessReported(place->position);
  return true;
}

void InputRun::storeUnlessReported(const RecordPosition& position) {
  std::lock_guard lock(storeMu_);
  if (!reported_.load() && settings_.positions->store(position)) stored_ = true;
}

bool InputRun::finish(Queued& item) {
  StageOutcome outcome;
  auto confirmation = std::make_shared<Confirmation>(prefix_);
  if (item.record.empty()) {
    outcome.status = StageStatus::kDropped;
  } else {
    outcome = runRecordStage(*settings_.common, std::move(item.record), settings_.sendFileName,
                             settings_.stage,
                             [&confirmation] { return confirmation->receipt(confirmation); });
    if (outcome.status == StageStatus::kFailed) {
      if (settings_.onSendFailed) settings_.onSendFailed(outcome);
      fail(std::move(outcome.error));
      return false;
    }
    if (sent_) {
      if (outcome.status == StageStatus::kHandled) {
        sent_->sent(settings_.common->Output, outcome.tag);
      } else {
        settings_.metrics->filteredOut();
      }
    }
  }
  if (settings_.afterRecord) settings_.afterRecord(outcome, item.position);
  // A dropped record has nothing to wait for; a sent one waits for the
  // receipts its outputs have not run yet.
  confirmation->admitted(prefix_->admit(std::move(item.position)));
  if (outcome.status == StageStatus::kHandled && --writePosAfter_ == 0) {
    writePosAfter_ = kWritePosAfter;
    if (!storeConfirmed()) return false;
  }
  if (settings_.recover && (settings_.recovery == RecoveryRule::kFirstRecord || stored_ ||
                            std::chrono::steady_clock::now() - startTime_ >= kShippingToRecover)) {
    settings_.success->send(settings_.id);
    settings_.recover = false;
  }
  return true;
}

void InputRun::work() {
  bool closed = false;
  try {
    if (!started_) {
      started_ = true;
      startTime_ = std::chrono::steady_clock::now();
    }
    while (!closed && take(items_, closed)) {
      for (Queued& item : items_) {
        if (stopping() || !finish(item)) break;
      }
      items_.clear();
      // The source has no more records ready for now: what the outputs
      // hold back goes out before the worker waits.
      if (!failedInWorker_) {
        if (Error error = output::flushAll(settings_.common->Output)) fail(std::move(error));
      }
      if (failedInWorker_ || stopping()) {
        closeQueue();
        closed = true;
      }
    }
    if (!closed) {
      // Woken again by the next hand-over. Most routines wait most of the
      // time: they hold no position file open meanwhile, nor room for a
      // batch.
      settings_.positions->release();
      items_ = {};
      {
        std::lock_guard lock(mu_);
        if (queued_.empty()) queued_ = {};
      }
      return;
    }
    // After a reported failure the supervisor may be removing the position
    // file (a file given up): only a clean stop stores, and not once the
    // reader reported while the outputs drained.
    if (settings_.storeAtCleanEnd && !failedInWorker_ && !reported_.load()) {
      // A clean stop: the next run resumes after the last record sent, not
      // up to a window of records earlier. A record an output could not
      // take is not counted, and what a drain that failed left out was
      // never confirmed.
      const bool drained = !output::drainAll(settings_.common->Output);
      std::optional<ConfirmedPrefix::Place> place = prefix_->confirmed();
      if (place && place->upTo > storedUpTo_ &&
          (drained || !output::flushAll(settings_.common->Output))) {
        storedUpTo_ = place->upTo;
        storeUnlessReported(place->position);
      }
    }
  } catch (const std::exception& e) {
    fail(Error(settings_.workerFailureText + e.what()));
  }
  endWorker();
}

void InputRun::endWorker() {
  worker_->cancel();  // from inside: no further run
  settings_.positions->release();
  {
    std::lock_guard lock(mu_);
    workerEnded_ = true;
  }
  readerWake_.notify_all();
  if (ended_) ended_();
}

void InputRun::fail(Error error) {
  failedInWorker_ = true;
  reportOnce(std::move(error));
  workerFailed_.store(true);
  closeQueue();  // wakes the reader
}

}  // namespace pelto::input
