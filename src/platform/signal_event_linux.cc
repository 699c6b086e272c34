#include <mutex>

#include "platform/signal_event.h"

namespace pelto::platform {

// The handle is the address of this state. The handler runs under `mu`, so
// that the destructor, which empties it under `mu`, waits for a call in
// progress.
struct SignalEvent::State {
  std::mutex mu;
  std::function<void()> onRaise;  // guarded by mu
};

Result<std::unique_ptr<SignalEvent>> SignalEvent::create(std::function<void()> onRaise) {
  auto state = std::make_unique<State>();
  state->onRaise = std::move(onRaise);
  return std::unique_ptr<SignalEvent>(new SignalEvent(std::move(state)));
}

SignalEvent::SignalEvent(std::unique_ptr<State> state) : state_(std::move(state)) {}

SignalEvent::~SignalEvent() {
  std::lock_guard lock(state_->mu);
  state_->onRaise = nullptr;
}

evt::Handle SignalEvent::handle() const { return state_.get(); }

void raiseSignalEvent(evt::Handle handle) {
  if (handle == nullptr) return;
  auto* state = static_cast<SignalEvent::State*>(handle);
  std::lock_guard lock(state->mu);
  if (state->onRaise) state->onRaise();
}

}  // namespace pelto::platform
