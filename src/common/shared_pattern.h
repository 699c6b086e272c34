// The compiled form of a configured pattern, in a slot that one routine may
// refill while others match against it.
//
// An input entry's filter list is shared by all of the entry's routines, and
// every routine compiles the list's patterns again when it starts, while the
// others go on filtering. The slot holds a pointer to an immutable compiled
// expression: a reader takes its own reference and matches with it for as
// long as it needs, so it works with the old expression or the new one,
// never with a half-replaced one, and an old expression lives until its
// last reader lets go.
//
// The slot is mutable through a const reference: the filter list is
// read-only for the routines except for this compiled cache, and the list
// can then be handed around as const.
#pragma once

#include <memory>
#include <mutex>

namespace pelto {

namespace filter {
class Regex;  // filter/regex.h
}

class SharedPattern {
 public:
  SharedPattern() = default;
  // A copy holds what the original held at that moment and is refilled on
  // its own from then on: filter lists are shared by sharing one list, not
  // by copying it.
  SharedPattern(const SharedPattern& other) : pattern_(other.load()) {}
  SharedPattern& operator=(const SharedPattern& other) {
    if (this != &other) store(other.load());
    return *this;
  }

  // The current expression; nullptr when none was compiled or compiling
  // failed.
  std::shared_ptr<const filter::Regex> load() const {
    std::lock_guard lock(mu_);
    return pattern_;
  }

  void store(std::shared_ptr<const filter::Regex> pattern) const {
    {
      std::lock_guard lock(mu_);
      pattern_.swap(pattern);
    }
    // `pattern` now holds the old expression; if this was its last holder
    // it is freed on return, outside the lock.
  }

  // Same compiled object (or both empty).
  friend bool operator==(const SharedPattern& a, const SharedPattern& b) {
    return a.load() == b.load();
  }

 private:
  // A mutex rather than std::atomic<std::shared_ptr>: the lock is held for
  // one reference count change, and the thread sanitizer understands it.
  mutable std::mutex mu_;
  mutable std::shared_ptr<const filter::Regex> pattern_;  // guarded by mu_
};

}  // namespace pelto
