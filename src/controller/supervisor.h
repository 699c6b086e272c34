// The supervisor's tables and what its main routine does with them: launch
// the routines of each input entry (launching.cc), answer new-file notices,
// and restart failed routines with back-off (recovery.cc). Everything here
// runs on the main routine, one message at a time, so nothing is locked;
// the routines themselves are started through a RoutineHost.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/configuration.h"
#include "input/error_message.h"
#include "input/input.h"
#include "output/output.h"

namespace pelto {

class FollowedFiles;
class IdleFileWatch;
namespace input {
struct Common;
}

// The kinds of input, as recovery tells them apart.
enum class InputKind { kTextFile, kCsvFile, kEventChannel, kOther };

// One launched input routine, under its routine id, with what recovery needs
// of it, written down where the input is made: recovery then handles every
// kind through the Input contract alone.
struct attempt {
  std::shared_ptr<input::Input> input;  // reused unchanged by every restart
  InputKind kind = InputKind::kOther;
  std::string source{};  // the file's path, or the event channel's name
  // The settings `input` reads, its outputs among them; owned by `input`.
  const input::Common* common = nullptr;
  // Text files: "max_delta" in hours, and where their position file lies.
  std::int64_t maxDelta = 0;
  std::string positionDir{};
  std::string positionName{};
  // Text files: the input entry's place in the configuration, from 1.
  std::size_t entryNumber = 0;
  std::int64_t retry = 0;  // failures since launch or the last recovery
  // The configuration generation of the routine's latest start: a report
  // from an earlier one is not acted on (see Supervisor::manageError).
  std::uint64_t generation = 0;
};

using SharedFilters = std::shared_ptr<const std::vector<Filter>>;

// A directory watched for new files, under its "dir" as configured.
struct dirWatcher {
  inputConf in;                      // the "tail" entry
  output::OutputMap relatedOutputs;  // its output map, shared by its routines
  SharedFilters filters;             // its filter list, shared likewise
};

// A "channels" entry: its names and patterns are matched against the
// host's channels when it is launched and at each look after that.
struct channelList {
  inputConf entry;
  output::OutputMap relatedOutputs;  // shared by its routines
  SharedFilters filters;             // likewise
  // Channels with a routine, and channels skipped and reported, by their
  // names folded to lower case; patterns reported as matching nothing.
  std::set<std::string> started{};
  std::set<std::string> skipped{};
  std::set<std::string> unmatched{};
  std::chrono::steady_clock::time_point nextLook{};
  // The last look could not list the channels: reported once until a
  // look can again.
  bool listFailed = false;
};

// The working directory paths under the base directory.
struct WorkingDirectories {
  std::string position;
  std::string bookmark;
  std::string csv;
  std::string debug;
};

// How the supervisor starts routines; the program runs each on a thread of
// its own with the queues and the quit queue current at that moment.
class RoutineHost {
 public:
  virtual ~RoutineHost() = default;
  // A routine of `input` (input::startRoutine) with the current quit queue
  // and the supervisor's queues, recover false.
  virtual void startInput(const std::string& id, std::shared_ptr<input::Input> input) = 0;
  // The same after `delay` (input::startAfterBackOff, ended by the process
  // stop), recover true.
  virtual void restartInput(const std::string& id, std::shared_ptr<input::Input> input,
                            std::chrono::seconds delay) = 0;
  // watchDir(dir, new-file queue, quit).
  virtual void watchDirectory(const std::string& dir) = 0;
};

// The wait before a restart after the `retry`-th consecutive failure:
// base^retry seconds, at most 300; the base is 4 for event channels and 2
// for files.
std::chrono::seconds backOffDelay(InputKind kind, std::int64_t retry);

// A fresh routine id: a version-4 UUID in canonical form. Failure is fatal.
using RoutineIdSource = std::function<Result<std::string>()>;

// Where a text file was found, which decides where its routine starts when
// no position is stored: a file present when the entry was launched starts
// where "read_from_head" says; one announced later holds nothing the agent
// has seen and is read from its head.
enum class FileOrigin { kFoundByWalk, kAnnounced };

class Supervisor {
 public:
  // `idleFiles`, if not null, looks at the idle files of the text and CSV
  // routines; it must outlive them.
  Supervisor(WorkingDirectories directories, RoutineHost& host, RoutineIdSource ids,
             IdleFileWatch* idleFiles = nullptr);

  // A newly loaded configuration: the routines launched from now on belong
  // to a new generation.
  void setConfiguration(Configuration configuration);
  const Configuration& configuration() const { return configuration_; }
  std::uint64_t generation() const { return generation_; }

  // Compiles the patterns of the configuration in force (fatal on failure).
  void compileInputOutputRegex();
  // launchRoutines for each input entry, in file order.
  void launchAll();
  // Launches the routines of one entry: by "type", one event-channel
  // routine, or a walk of "dir" (and for "tail" with "new_file" a watcher).
  void launchRoutines(const inputConf& entry);
  // Launches the routine of one text file, when the path is a regular file
  // (or a link to one), no live routine follows it already, its name
  // matches the entry's pattern and "max_delta" allows it. `filters`: the
  // entry's shared filter list; null makes one from the entry.
  void tailRoutine(const std::string& path, const output::OutputMap& outputs,
                   const inputConf& entry, SharedFilters filters = nullptr,
                   FileOrigin origin = FileOrigin::kFoundByWalk);
  // A new file announced by a directory watcher. A path that a live routine
  // follows starts nothing: that routine's follower handles the rotation
  // that made the file.
  void newFile(const std::string& path);

  // Looks again, for each "channels" entry whose look is due at `now`, for
  // the channels its patterns select, and starts a routine for each new
  // one (read from its oldest record: everything in it is new).
  void lookForChannels(std::chrono::steady_clock::time_point now);
  // When the next look is due; none without "channels" entries.
  std::optional<std::chrono::steady_clock::time_point> nextChannelLook() const;

  // A failure report: restart after a back-off, or give a text file up.
  void manageError(const ErrorMessage& message);
  // A recovery report: the routine works again.
  void manageRecover(const std::string& id);

  // Interrupts every output of the routines last started in `generation`, so
  // that a routine held up in a send ends now rather than when the send
  // gives up. For ends: the quit queue of that generation is closed.
  void closeOutputs(std::uint64_t generation);

  const std::map<std::string, attempt>& attemptsMap() const { return attemptsMap_; }
  const std::map<std::string, dirWatcher>& dirWatcherMap() const { return dirWatcherMap_; }
  // The paths followed by a live text routine of this generation, with its id.
  const std::map<std::string, std::string>& followedPaths() const { return followedPaths_; }

 private:
  void launchEventChannel(const inputConf& entry);
  void launchChannelList(const inputConf& entry);
  // Matches the list's patterns against the host's channels and starts the
  // routines of those that are new and readable. `launching`: at the
  // entry's launch, where a channel found is read from its next event
  // rather than its oldest.
  void resolveChannels(channelList& list, bool launching);
  // Starts the routine of one channel of `list`.
  void startListedChannel(channelList& list, const std::string& channel, bool appeared);
  void launchTail(const inputConf& entry);
  void launchCsv(const inputConf& entry);
  void launchCsvFile(const std::string& path, const inputConf& entry, const SharedFilters& filters);
  // Registers `launched` (its input set, retry 0) under a fresh id in this
  // generation and starts its input; returns the id.
  std::string start(attempt launched);
  // A text routine was given up: its path may be followed again.
  void forgetFollowed(const std::string& path, const std::string& id);
  // Gives a text routine up for good: its position file, its path and its
  // attempt go.
  void giveUp(std::map<std::string, attempt>::iterator found);
  std::string newRoutineId();
  // The place of `entry` (one of configuration_.Input, or a watcher's copy
  // of one) in the configuration, from 1; 0 when it is none of them.
  std::size_t numberOf(const inputConf& entry) const;
  // Warns, once per path and generation, that the entry `skipped` selects a
  // file that the routine `followerId` reads already for another entry.
  void warnSharedFile(const std::string& path, const std::string& followerId,
                      const inputConf& skipped);

  const WorkingDirectories directories_;
  RoutineHost& host_;
  const RoutineIdSource ids_;
  IdleFileWatch* const idleFiles_;
  // Shared with every file routine started, which may outlive this.
  const std::shared_ptr<FollowedFiles> followedFiles_;
  Configuration configuration_;
  std::uint64_t generation_ = 0;
  std::map<std::string, attempt> attemptsMap_;
  std::map<std::string, dirWatcher> dirWatcherMap_;
  // The "channels" entries of this generation.
  std::vector<channelList> channelLists_;
  // One path, one routine: two routines on one file would send every line
  // twice and fight over its position file. Emptied with each generation,
  // whose routines all end.
  std::map<std::string, std::string> followedPaths_;
  // The followed paths another entry selects too, warned about; emptied
  // with each generation.
  std::set<std::string> sharedPathsWarned_;
};

}  // namespace pelto
