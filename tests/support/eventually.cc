#include "support/eventually.h"

#include <algorithm>
#include <thread>

namespace pelto::testsupport {

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
  using std::chrono::milliseconds;
  const auto end = std::chrono::steady_clock::now() + deadline;
  // Quick to notice what happens at once, and gentle on conditions that
  // read files or processes when the wait is long.
  milliseconds pause{1};
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return condition();
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, milliseconds{20});
  }
  return true;
}

}  // namespace pelto::testsupport
