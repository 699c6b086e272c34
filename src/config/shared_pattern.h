// The compiled form of a configured pattern, in a slot that one routine may
// refill while others match against it.
//
// An input entry's filter list is shared by all of the entry's routines, and
// every routine compiles the list's patterns when it starts, while the
// others go on filtering. The slot points to an immutable compiled
// expression and is swapped whole, so a reader works with the old
// expression or the new one, never with a half-replaced one.
//
// Readers run for every record, several times per record, so a read is one
// atomic load: no lock and no reference count to update. That is safe
// because the slot keeps every expression it was given until the slot
// itself goes (with its filter list, on a configuration change). What it
// keeps is bounded: the list's patterns never change, and compiling a text
// that the slot already holds compiled keeps the held expression (see
// filter::compileRegex), so a slot holds one expression in practice.
//
// The slot is mutable through a const reference: the filter list is
// read-only for the routines except for this compiled cache, and the list
// can then be handed around as const.
#pragma once

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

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
  SharedPattern(const SharedPattern& other) { store(other.load()); }
  SharedPattern& operator=(const SharedPattern& other) {
    if (this != &other) store(other.load());
    return *this;
  }

  // The current expression, or nullptr when none was compiled or compiling
  // failed. Valid for as long as this slot lives.
  const filter::Regex* get() const { return current_.load(std::memory_order_acquire); }

  // The current expression as a reference of the caller's own, which keeps
  // it alive beyond the slot.
  std::shared_ptr<const filter::Regex> load() const {
    std::lock_guard lock(mu_);
    return owner_;
  }

  void store(std::shared_ptr<const filter::Regex> pattern) const {
    std::lock_guard lock(mu_);
    if (pattern != nullptr && std::find(kept_.begin(), kept_.end(), pattern) == kept_.end()) {
      kept_.push_back(pattern);
    }
    current_.store(pattern.get(), std::memory_order_release);
    owner_ = std::move(pattern);
  }

  // Same compiled object (or both empty).
  friend bool operator==(const SharedPattern& a, const SharedPattern& b) {
    return a.get() == b.get();
  }

 private:
  mutable std::atomic<const filter::Regex*> current_{nullptr};
  mutable std::mutex mu_;
  mutable std::shared_ptr<const filter::Regex> owner_;  // holds *current_; guarded by mu_
  // Every expression stored so far, so that a reader's get() stays valid
  // after the slot moves on; guarded by mu_.
  mutable std::vector<std::shared_ptr<const filter::Regex>> kept_;
};

}  // namespace pelto
