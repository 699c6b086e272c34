// The no-events timer of an input routine: fires when the routine finished
// no record for NotReceivedLogsTime hours. The worker pushes it back after
// every record while the reader looks at it, so it is lock-free.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace pelto::input {

class NoEventsTimer {
 public:
  using Clock = std::chrono::steady_clock;

  // A period of zero never fires.
  explicit NoEventsTimer(Clock::duration period) : period_(period) { reset(); }

  void reset() {
    if (period_ > Clock::duration::zero()) {
      deadline_.store((Clock::now() + period_).time_since_epoch().count(),
                      std::memory_order_relaxed);
    }
  }
  bool fired() const { return remaining() == Clock::duration::zero(); }
  // Until it fires; the longest wait anybody cares about when it never does.
  Clock::duration remaining() const {
    if (period_ <= Clock::duration::zero()) return Clock::duration::max();
    const Clock::duration left = Clock::duration(deadline_.load(std::memory_order_relaxed)) -
                                 Clock::now().time_since_epoch();
    return std::max(left, Clock::duration::zero());
  }

  // The period of `hours` hours of `hourUnit` (an hour, shorter in tests).
  // Zero, never firing, for no hours or for more than a century: as good as
  // none, and beyond the clock's range.
  static Clock::duration period(std::int64_t hours, std::chrono::milliseconds hourUnit) {
    constexpr std::int64_t kMaxHours = 24 * 366 * 100;
    if (hours <= 0 || hours > kMaxHours) return Clock::duration::zero();
    return std::chrono::duration_cast<Clock::duration>(hourUnit) * hours;
  }

 private:
  const Clock::duration period_;
  std::atomic<Clock::rep> deadline_{0};
};

}  // namespace pelto::input
