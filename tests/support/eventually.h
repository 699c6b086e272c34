// Waiting on a condition in tests: polled until it holds or a deadline
// passes. The deadline is generous because the machines that run the tests
// are shared and sanitizers slow everything down; a passing test never waits
// for it.
#pragma once

#include <chrono>
#include <functional>

namespace pelto::testsupport {

inline constexpr std::chrono::seconds kDeadline{30};

// Whether `condition` holds before `deadline` has passed. It is looked at
// after 1 ms, then at doubling intervals up to 20 ms, and once more at the
// deadline.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds deadline = kDeadline);

}  // namespace pelto::testsupport
