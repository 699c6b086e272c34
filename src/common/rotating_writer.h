// A log file that does not grow past a size limit: when an entry would make
// it too large, the file is moved aside to a time-stamped copy and a fresh
// file takes its place. Only an entry longer than the limit exceeds it,
// alone in its file. Old copies are compressed and pruned in the background,
// on the thread that also writes entries held back too long.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"

namespace pelto {

class RotatingWriter {
 public:
  struct Options {
    std::uint64_t maxBytes = 5 * 1048576;
    int maxBackups = 3;    // rotated copies kept, newest first; 0 keeps all
    int maxAgeDays = 72;   // copies rotated longer ago are deleted; 0 keeps all
    bool compress = true;  // gzip rotated copies, then delete the plain copy
  };
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Nothing is opened before the first write. `clock` (default: the system
  // clock) names the rotated copies and ages them; it is also called from the
  // background thread.
  RotatingWriter(std::string path, Options options, Clock clock = {});
  // Closes the file and finishes pending compression and clean-up.
  ~RotatingWriter();
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  // Appends `entry` whole, rotating first if the file would exceed maxBytes.
  // Opens (or reopens after close()) the file, creating it and its directory
  // when missing; an existing file is appended to and its size counts. On
  // Linux the file and its compressed copies get permission bits 0640 (an
  // existing file wider than that is narrowed), directories 0750.
  // Thread-safe. An entry longer than maxBytes is written whole into a file
  // of its own (rotated first unless empty), which exceeds maxBytes by it
  // once; the next entry rotates it.
  // A failed write (a full disk, say) leaves no part of the entry behind:
  // the file is cut back to where the entry began, or, where that fails,
  // the next entry starts on a line of its own.
  Error write(std::string_view entry);
  // Appends `entry` like write(), but may hold it back in memory to write
  // it with the entries that follow in one system call: a busy writer pays
  // one call per block instead of one per entry. What is held is written
  // when kHoldBytes are held, by flush(), write() and close(), and at the
  // latest kHoldDelay after it was appended. Held entries whose write failed
  // stay held, to be written by the next attempt: an entry is refused (an
  // error) only when it cannot be held either. The first failure of a run
  // of failed background writes is reported on standard error.
  Error append(std::string_view entry);
  // Writes what append() holds back; fails when it could not, keeping it.
  Error flush();
  // Writes what is held back and closes the file; a later write() reopens
  // it and appends.
  void close();

  static constexpr std::size_t kHoldBytes = 64 * 1024;
  static constexpr std::chrono::milliseconds kHoldDelay{50};

  const std::string& path() const { return path_; }

 private:
  Error writeLocked(std::string_view entry);
  // After a failed write of `entry`, which began at size_: closes the file
  // and removes what of the entry reached it. Returns the write's error.
  Error failedWriteLocked(std::string_view entry);
  Error flushLocked();
  Error openLocked(std::uint64_t nextWrite);
  Error openNewLocked();
  Error rotateLocked();
  void requestMaintenance();
  // Has the background thread write what is held after kHoldDelay.
  void requestFlush();
  // The write of what is held that requestFlush() asked for.
  void flushInBackground();
  // Starts the background thread if it is not running. False when no
  // thread could be started. REQUIRES: workerMu_ held.
  bool startWorkerLocked();
  void maintenanceLoop();
  void maintain();

  const std::string path_;
  const Options options_;
  const Clock clock_;

  std::mutex mu_;  // guards the fields below up to the worker's
  std::ofstream file_;
  std::uint64_t size_ = 0;
  std::string held_;  // whole entries appended and not yet written
  // A failed write left part of an entry that could not be cut away: the
  // next write starts with a line feed.
  bool lineOpen_ = false;
  bool backgroundFailing_ = false;  // reported once until a write works

  // Compression and clean-up run on worker_, started at the first rotation.
  std::mutex workerMu_;  // guards the fields below
  std::condition_variable workerWake_;
  bool workPending_ = false;
  bool flushPending_ = false;
  bool stopping_ = false;
  std::thread worker_;
};

// The name a file gets when it is rotated at `when`: its name without the
// extension, "-", the UTC time as 2024-01-29T17-09-12.000, then the extension.
// "dir/logs.txt" -> "dir/logs-2024-01-29T17-09-12.000.txt".
std::string rotatedCopyPath(const std::string& path, std::chrono::system_clock::time_point when);

}  // namespace pelto
