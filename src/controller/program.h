// Program: the supervisor. The service wrapper calls start() when the
// service starts and stop() when it must end; between the two, the main
// routine owns the configuration, the routines and the queues they report on.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/service_wrapper.h"

namespace pelto {

// Paths the whole process reads: set from the command line before start().
struct ProcessPaths {
  std::string baseDirectory;
  std::string configurationPath;
};

// The supervisor's pauses. Operators get the defaults; tests shorten them.
struct ProgramTimings {
  // Between closing the quit queue and launching the next generation.
  std::chrono::milliseconds reloadPause{10'000};
  // stop() waits this long for routines to end, logs, then waits stopTail.
  std::chrono::milliseconds stopPause{10'000};
  std::chrono::milliseconds stopTail{1'000};
  // One unit of "refresh_time_in_minute".
  std::chrono::milliseconds refreshUnit{60'000};
  // How long the supervisor waits before watching again a configuration
  // file that could not be found, so that a missing file is not polled in a
  // tight loop.
  std::chrono::milliseconds missingConfigRetry{30'000};
  // /health calls a collector unwell when records have waited this long
  // without an acknowledgement.
  std::chrono::milliseconds healthInterval{60'000};
};

class Program : public platform::ServiceObject {
 public:
  explicit Program(ProcessPaths paths, ProgramTimings timings = {});
  // Ends and joins the main routine if stop() was not called.
  ~Program() override;
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Refuses to run interactively (fatal), and where another agent holds
  // the lock of the base directory (fatal, naming its process id);
  // otherwise takes that lock until the program ends, raises the open file
  // limit and starts the main routine.
  Error start() override;
  // Stops every routine; returns about stopPause + stopTail later, after the
  // main routine has ended.
  Error stop() override;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelto
