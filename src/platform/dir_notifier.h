// Directory change notices: what happens to the entries of a watched
// directory, as the system reports it (inotify on Linux, change records of
// ReadDirectoryChangesW on Windows), delivered on queues that a routine can
// serve next to its other queues (attach one Wakeup to all of them).
//
// Notices are never dropped in silence: when some are lost (the system's
// own queue overflowed, or the notifier's is full) the reader is told so by
// a kLost notice naming the directory, and is to look at every entry of it
// anew.
//
// A notifier owns one thread that collects the system's reports and is
// joined by close() or the destructor. It watches the directories given to
// watch() themselves, not their subdirectories.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "base/channel.h"
#include "base/coalescing_queue.h"
#include "base/error.h"

namespace pelto::platform {

enum class DirEventKind {
  kCreate,     // an entry appeared: created, or moved in from elsewhere
  kWrite,      // a file's content changed
  kRemove,     // an entry was deleted
  kRename,     // an entry left under its old name (its new name, if in a
               // watched directory, comes as a kCreate)
  kAttribute,  // permissions, owner or times changed (Windows reports these
               // as kWrite: it does not tell them apart)
  kLost,       // notices about entries of the directory `path` (as given to
               // watch()) were lost: any entry may have changed
};

struct DirEvent {
  std::string path;  // the watched directory joined with the entry's name;
                     // for kLost the watched directory itself
  DirEventKind kind = DirEventKind::kCreate;

  friend bool operator==(const DirEvent&, const DirEvent&) = default;
};

struct DirEventPath {
  const std::string& operator()(const DirEvent& event) const { return event.path; }
};

// Pending notices, coalesced per path: a notice of the same kind as the
// latest one pending for its path is dropped (its reader looks at the entry
// as it is now, once, either way).
using DirEventQueue = CoalescingQueue<DirEvent, DirEventPath>;

class DirNotifier {
 public:
  // A notifier whose event queue holds up to `capacity` events (at least
  // one) besides its kLost notices. Fails when the system refuses to set one up, for example when
  // the user's limit of notification instances is reached.
  static Result<std::unique_ptr<DirNotifier>> create(std::size_t capacity);

  virtual ~DirNotifier() = default;

  // Starts watching the directory `dir` itself (its entries, not those of
  // its subdirectories). Fails when it is missing, not a directory or not
  // readable; the notifier goes on serving the directories it watches.
  virtual Error watch(const std::string& dir) = 0;

  // Whether every write to a file of a watched directory is reported as it
  // happens. Linux: yes. Windows: no, a file held open by its writer may
  // have its size reported only when the writer flushes or closes it.
  virtual bool reportsEveryWrite() const = 0;

  // Whether the watch of `dir` (as given to watch()) is in place: false
  // before watch() succeeded and once its directory was deleted or moved
  // away, which also ends the watch (see errors()); watch() may then be
  // called again for a directory created anew under that name.
  virtual bool watches(const std::string& dir) = 0;

  // Events in the order the system reported them, coalesced (see
  // DirEventQueue). When the queue is full, newer events are not waited for:
  // the thread that collects them never blocks. It queues a kLost notice
  // for their directory instead, past the capacity (one per directory at
  // most is pending), as it does when the system's own queue overflows.
  // Closed by close().
  virtual DirEventQueue& events() = 0;

  // Failures after watching began, as texts: a watched directory deleted or
  // moved away, a read that failed. Lost notices are not failures: they come
  // as kLost events. A failure that finds this queue full is dropped.
  // Closed by close().
  virtual Channel<std::string>& errors() = 0;

  // Stops watching, joins the thread and closes both queues; what they hold
  // stays readable. Idempotent.
  virtual void close() = 0;
};

}  // namespace pelto::platform
