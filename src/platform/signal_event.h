// SignalEvent: the event a pull subscription of the event log raises when it
// has events (EvtSubscribe's SignalEvent), and the process-wide waiter that
// turns each raise into a call of the handler the event was made with.
//
// On Windows it is an auto-reset Win32 event waited on by the system's wait
// threads (RegisterWaitForSingleObject: one thread for up to 63 events), so
// a thousand subscriptions cost a handful of threads. On Linux the stand-in
// event log raises it itself, from the one thread that looks at every pull
// subscription; the handler runs on that thread.
//
// Raises are merged: several raises before the handler runs may make one
// call. A raise after the handler started makes another call, so a reader
// that drains until the subscription has nothing left misses nothing.
#pragma once

#include <functional>
#include <memory>

#include "base/error.h"
#include "platform/event_log.h"

namespace pelto::platform {

class SignalEvent {
 public:
  // `onRaise` runs on a waiter's thread for each raise: it must be short
  // and must not wait (it wakes a task). The event starts not raised.
  static Result<std::unique_ptr<SignalEvent>> create(std::function<void()> onRaise);
  // No call of the handler starts after it returns, and one running on
  // another thread has ended by then. Not from the handler.
  ~SignalEvent();
  SignalEvent(const SignalEvent&) = delete;
  SignalEvent& operator=(const SignalEvent&) = delete;

  // What EvtSubscribe takes as its SignalEvent; owned by this object.
  evt::Handle handle() const;

  struct State;

 private:
  explicit SignalEvent(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Raises the event behind `handle` (SetEvent on Windows): what the event log
// does when a pull subscription has events.
void raiseSignalEvent(evt::Handle handle);

}  // namespace pelto::platform
