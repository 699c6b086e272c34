// The waits between a client's attempts, recorded instead of slept, so that
// tests of the retries return at once and can tell which waits came.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

namespace pelto::output {

class RecordedWaits {
 public:
  // For ForwardSettings::wait; must not outlive this object.
  std::function<void(std::chrono::milliseconds)> recorder() {
    return [this](std::chrono::milliseconds wait) { record(wait); };
  }
  // Returns how many waits came, this one included.
  std::size_t record(std::chrono::milliseconds wait) {
    std::lock_guard lock(mu_);
    waits_.push_back(wait.count());
    return waits_.size();
  }
  // In milliseconds, in the order they came.
  std::vector<long long> all() const {
    std::lock_guard lock(mu_);
    return waits_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    waits_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<long long> waits_;
};

}  // namespace pelto::output
