// Where an input routine resumes after a record, and how a routine keeps
// that place on disk.
#pragma once

#include <cstdint>
#include <string>

#include "platform/file_fingerprint.h"

namespace pelto::input {

// The place after one record. File routines fill the offset and the file;
// event channel routines the bookmark.
struct RecordPosition {
  std::int64_t offset = 0;       // just after the record's line
  platform::FileSignature file;  // the file that line came from
  std::string bookmark;          // the bookmark of the last shipped event; empty: none yet
};

// A routine's position file. Used by the run's worker only.
class PositionStore {
 public:
  virtual ~PositionStore() = default;
  // Whether `position` names a place at all: an event channel has none
  // before its first shipped event, and storing nothing would lose the
  // place stored by an earlier run.
  virtual bool holdsPlace(const RecordPosition& position) const = 0;
  // Stores `position`. A failure is not the run's end: the store tells the
  // agent log in its own words and the run tries again at the next
  // occasion. True when stored.
  virtual bool store(const RecordPosition& position) = 0;
  // Lets go of what the store holds open between stores (a file): the run
  // is waiting, and may wait for hours.
  virtual void release() {}
};

}  // namespace pelto::input
