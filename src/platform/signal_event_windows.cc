#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "platform/signal_event.h"

namespace pelto::platform {

struct SignalEvent::State {
  HANDLE event = nullptr;
  HANDLE wait = nullptr;
  std::function<void()> onRaise;  // read by the wait callback only
};

namespace {

// The wait consumes the raise of the auto-reset event before the call, so
// a raise during the call is waited for again.
void CALLBACK raised(void* context, BOOLEAN /*timedOut*/) {
  static_cast<SignalEvent::State*>(context)->onRaise();
}

}  // namespace

Result<std::unique_ptr<SignalEvent>> SignalEvent::create(std::function<void()> onRaise) {
  auto state = std::make_unique<State>();
  state->onRaise = std::move(onRaise);
  state->event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (state->event == nullptr) {
    const DWORD code = GetLastError();
    return Error("CreateEvent: " + eventLogErrorText(code), ErrorCode::kOther,
                 static_cast<int>(code));
  }
  if (!RegisterWaitForSingleObject(&state->wait, state->event, raised, state.get(), INFINITE,
                                   WT_EXECUTEINWAITTHREAD)) {
    const DWORD code = GetLastError();
    CloseHandle(state->event);
    return Error("RegisterWaitForSingleObject: " + eventLogErrorText(code), ErrorCode::kOther,
                 static_cast<int>(code));
  }
  return std::unique_ptr<SignalEvent>(new SignalEvent(std::move(state)));
}

SignalEvent::SignalEvent(std::unique_ptr<State> state) : state_(std::move(state)) {}

SignalEvent::~SignalEvent() {
  // INVALID_HANDLE_VALUE: returns once a callback in progress has ended.
  UnregisterWaitEx(state_->wait, INVALID_HANDLE_VALUE);
  CloseHandle(state_->event);
}

evt::Handle SignalEvent::handle() const { return state_->event; }

void raiseSignalEvent(evt::Handle handle) {
  if (handle != nullptr) SetEvent(static_cast<HANDLE>(handle));
}

}  // namespace pelto::platform
