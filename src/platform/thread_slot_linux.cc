#include <pthread.h>
#include <string.h>

#include <cstdio>
#include <cstdlib>

#include "platform/thread_slot.h"

namespace pelto::platform {

ThreadSlot::ThreadSlot(void (*destroy)(void*)) {
  pthread_key_t key;
  if (int code = pthread_key_create(&key, destroy); code != 0) {
    // Only the process-wide key limit can refuse, and nothing could run on.
    std::fprintf(stderr, "pthread_key_create: %s\n", strerror(code));
    std::abort();
  }
  key_ = key;
}

void* ThreadSlot::get() const { return pthread_getspecific(static_cast<pthread_key_t>(key_)); }

void ThreadSlot::set(void* value) { pthread_setspecific(static_cast<pthread_key_t>(key_), value); }

}  // namespace pelto::platform
