// The routine of one followed file (text or CSV) as tasks on the
// supervisor's pool: a reader task that pulls lines from a FileFollower and
// hands them to the run engine, whose worker is a task of its own. While
// the file is idle the routine holds no thread: its reader is woken by the
// watcher of idle files (or a poll timer where there is none), by the quit
// queue closing, by the worker taking a batch or failing, and by the
// input's own deadline.
//
// What differs between text and CSV files comes in as a LineSource.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "common/file_follower.h"
#include "common/idle_file_watch.h"
#include "common/routine.h"
#include "common/task_pool.h"
#include "input/input.h"
#include "input/run.h"
#include "input/source_metrics.h"

namespace pelto::input {

class LineSource {
 public:
  using Clock = std::chrono::steady_clock;

  struct Begun {
    std::unique_ptr<FileFollower> follower;
    RunSettings settings;
    std::size_t queueCapacity = 0;
  };

  virtual ~LineSource() = default;
  // The routine's first step: chooses where to start and makes the
  // follower and the run's settings. Nullopt once a failure was reported.
  virtual std::optional<Begun> begin(const RoutineCall& call) = 0;
  // Turns one line into records for `run`. False when the routine must end,
  // its failure reported.
  virtual bool take(FollowedLine& line, InputRun& run) = 0;
  // Asked before every line: false when the routine must end, its reason
  // reported.
  virtual bool goOn(InputRun&) { return true; }
  // Called whenever the file has no line ready (`ended`: nor will it have
  // any), before the batch is handed over: a source that holds lines back
  // appends what is due.
  virtual void idle(InputRun&, bool /*ended*/) {}
  // How long the reader may sleep at most, for a deadline of the input's.
  virtual Clock::duration longestSleep() const { return Clock::duration::max(); }
};

struct FileRoutineOptions {
  std::string path;
  std::string tag;
  std::chrono::milliseconds pollInterval{300};
  // The agent's watcher of idle files, which outlives the routine; null:
  // the reader looks at its idle file once per pollInterval.
  IdleFileWatch* idleFiles = nullptr;
  // Begins the failure logged and reported when reading breaks down, e.g.
  // "reading file ".
  std::string failureText;
  // Where the lines read and the bytes behind are counted; null: nowhere.
  std::shared_ptr<SourceMetrics> metrics;
  // How long the reading position may stay unchanged while bytes wait
  // before the agent log hears of it (once, and once more when it moves).
  std::chrono::milliseconds stallAfter{60'000};
};

// Starts the routine: its first step runs soon on `pool`.
std::unique_ptr<Routine> startFileRoutine(TaskPool& pool, RoutineCall call, RoutineEnded ended,
                                          FileRoutineOptions options,
                                          std::unique_ptr<LineSource> source);

}  // namespace pelto::input
