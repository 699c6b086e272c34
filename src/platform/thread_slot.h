// Objects private to one thread and destroyed when that thread ends.
//
// Use perThread<T>() instead of a thread_local object with a destructor:
// MinGW's GCC frees a thread's thread_local storage before it runs the
// destructors of the objects in it, so such an object corrupts the heap when
// its thread ends. Here thread storage holds only a pointer, and the system's
// own per-thread clean-up deletes the object.
#pragma once

#include <cstdint>

namespace pelto::platform {

// One pointer per thread. When a thread that set a non-null value ends,
// `destroy` is called with that value on the ending thread. A slot is meant
// to live as long as the process.
class ThreadSlot {
 public:
  explicit ThreadSlot(void (*destroy)(void*));
  ThreadSlot(const ThreadSlot&) = delete;
  ThreadSlot& operator=(const ThreadSlot&) = delete;

  // nullptr until the calling thread sets a value.
  void* get() const;
  void set(void* value);

 private:
  std::uintptr_t key_;
};

// The calling thread's own T, made on first use and destroyed when the
// thread ends.
template <class T>
T& perThread() {
  static ThreadSlot* const slot =
      new ThreadSlot([](void* object) { delete static_cast<T*>(object); });
  void* object = slot->get();
  if (object == nullptr) {
    object = new T();
    slot->set(object);
  }
  return *static_cast<T*>(object);
}

}  // namespace pelto::platform
