#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "platform/thread_slot.h"

namespace pelto::platform {

// Fiber-local storage: its callback runs when a thread ends, for every
// non-null value, without the ordering trouble of the runtime's own
// thread-exit destructors.
ThreadSlot::ThreadSlot(void (*destroy)(void*)) {
  DWORD index = FlsAlloc(reinterpret_cast<PFLS_CALLBACK_FUNCTION>(destroy));
  if (index == FLS_OUT_OF_INDEXES) {
    // Only the process-wide slot limit can refuse, and nothing could run on.
    std::fprintf(stderr, "FlsAlloc: error %lu\n", GetLastError());
    std::abort();
  }
  key_ = index;
}

void* ThreadSlot::get() const { return FlsGetValue(static_cast<DWORD>(key_)); }

void ThreadSlot::set(void* value) { FlsSetValue(static_cast<DWORD>(key_), value); }

}  // namespace pelto::platform
