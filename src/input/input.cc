/*
 * Wrappers that run an input's routine. Read starts one routine on a private two-thread pool and
 * blocks on a condition variable until the routine's ended callback fires, then destroys the
 * routine and stops the pool. KeptInput ties an input's lifetime to its routine. BackOffRoutine
 * delays Start on a serial task, waiting on a timer and on the process stop queue. ThreadRoutine
 * runs a blocking body on a thread of its own.
 */
#include "input/input.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "common/agent_log.h"
#include "platform/threads.h"

namespace pelto::input {

namespace {

// Keeps the input alive for as long as its routine.
class KeptInput final : public Routine {
 public:
  // Nothing is done here beyond holding both; members are destroyed in reverse order of
  // declaration, so the routine goes before the input.
  KeptInput(std::shared_ptr<Input> input, std::unique_ptr<Routine> routine)
      : input_(std::move(input)), routine_(std::move(routine)) {}

 private:
  const std::shared_ptr<Input> input_;
  std::unique_ptr<Routine> routine_;  // destroyed before the input
};

class BackOffRoutine final : public Routine {
 public:
  BackOffRoutine(std::shared_ptr<Input> input, TaskPool& pool, Quit processStop, RoutineCall call,
                 RoutineEnded ended)
      : input_(std::move(input)),
        pool_(pool),
        processStop_(std::move(processStop)),
        call_(std::move(call)),
        ended_(std::move(ended)) {}

  ~BackOffRoutine() override {
    task_->cancel();
    if (processStop_) processStop_->detach(stopWake_);
    routine_.reset();
  }

  // The task can be woken by the timer and by the stop queue's wakeup, so due_ is recorded to tell
  // the two apart in step.
  void wait(std::chrono::nanoseconds delay) {
    task_ = pool_.serial([this] { step(); });
    stopWake_ = std::make_shared<Wakeup>(wakerOf(task_));
    due_ = SerialTask::Clock::now() + delay;
    if (processStop_) processStop_->attach(stopWake_);
    task_->wakeAfter(delay);
  }

 private:
  void step() {
    // Nothing has moved ended_ out yet, so the owner still gets its single notice without a
    // routine ever starting.
    if (processStop_ && processStop_->isClosed()) {
      task_->cancel();
      ended_();
      return;
    }
    if (SerialTask::Clock::now() < due_) return;  // woken by the stop queue, not closed
    task_->cancel();
    // call_ and ended_ are moved into the new routine here, so this must run only once; the task
    // is cancelled just before.
    routine_ = input_->Start(pool_, std::move(call_), std::move(ended_));
  }

  const std::shared_ptr<Input> input_;
  TaskPool& pool_;
  const Quit processStop_;
  RoutineCall call_;
  RoutineEnded ended_;
  SerialTask::Clock::time_point due_;
  std::unique_ptr<Routine> routine_;
  std::shared_ptr<Wakeup> stopWake_;
  // Last: cancelled first.
  std::shared_ptr<SerialTask> task_;
};

class ThreadRoutine final : public Routine {
 public:
  ThreadRoutine(std::function<void()> body, RoutineEnded ended)
      : thread_([body = std::move(body), ended = std::move(ended)] {
          platform::keepStopSignalsAway();
          // Only std::exception is caught, so ended runs after body whether body returns or throws
          // one.
          try {
            body();
          } catch (const std::exception& e) {
            agentlog::error(std::string("routine ended by an unexpected failure: ") + e.what());
          }
          ended();
        }) {}
  // Destroying the handle blocks until body has returned and ended has been called.
  ~ThreadRoutine() override { thread_.join(); }

 private:
  std::thread thread_;
};

}  // namespace

void Input::Read(const std::string& id, const Quit& quit, Channel<ErrorMessagePtr>& errors,
                 Channel<std::string>& success, bool recover) {
  // One thread for the reader, one for the worker: as a routine had before
  // it ran on the supervisor's pool.
  TaskPool pool(2);
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu. The predicate wait covers ended being called before the wait begins, even from
  // inside Start.
  bool ended = false;
  std::unique_ptr<Routine> routine =
      Start(pool, RoutineCall{id, quit, &errors, &success, recover}, [&] {
        std::lock_guard lock(mu);
        ended = true;
        cv.notify_all();
      });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return ended; });
  }
  // The routine is destroyed while its pool still runs, since its tasks live on that pool.
  routine.reset();
  pool.stop();
}

std::unique_ptr<Routine> startRoutine(std::shared_ptr<Input> input, TaskPool& pool,
                                      RoutineCall call, RoutineEnded ended) {
  std::unique_ptr<Routine> routine = input->Start(pool, std::move(call), std::move(ended));
  return std::make_unique<KeptInput>(std::move(input), std::move(routine));
}

std::unique_ptr<Routine> startAfterBackOff(std::shared_ptr<Input> input, TaskPool& pool,
                                           std::chrono::nanoseconds delay, const Quit& processStop,
                                           RoutineCall call, RoutineEnded ended) {
  auto routine = std::make_unique<BackOffRoutine>(std::move(input), pool, processStop,
                                                  std::move(call), std::move(ended));
  routine->wait(delay);
  return routine;
}

std::unique_ptr<Routine> startOnThread(std::function<void()> body, RoutineEnded ended) {
  return std::make_unique<ThreadRoutine>(std::move(body), std::move(ended));
}

}  // namespace pelto::input
