// One agent per base directory: an exclusive lock on a file in it, held from
// start to exit. The system lets it go when the process ends in any way, a
// kill included, so a lock left behind never blocks the next start.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"

namespace pelto::platform {

class ProcessLock {
 public:
  // Locks `path` (created when missing) and writes this process's id into
  // it. When another process holds the lock, fails with code kLockHeld and
  // a message naming the holder's process id as the file tells it; other
  // failures name the operation and its cause.
  static Result<std::unique_ptr<ProcessLock>> acquire(const std::string& path);

  // Releases the lock; the file stays.
  ~ProcessLock();
  ProcessLock(const ProcessLock&) = delete;
  ProcessLock& operator=(const ProcessLock&) = delete;

 private:
  explicit ProcessLock(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_;  // the open lock file
};

// This process's id.
std::uint64_t currentProcessId();

}  // namespace pelto::platform
