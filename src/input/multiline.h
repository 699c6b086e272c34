// Lines joined into multi-line records (a stack trace under the line that
// announced it): a line that the start pattern matches begins a record, a
// line that it does not match is added to the current one.
//
// A record is complete when the next start line comes, when no line came
// for the flush interval, or when the next line comes from another file (a
// rotation). Its end offset is that of its last line, so that a position
// stored for the records before it never counts an incomplete record: a
// restart reads that record again, whole.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include "common/file_follower.h"

namespace re2 {
class RE2;
}

namespace pelto::input {

class MultilineJoiner {
 public:
  using Clock = std::chrono::steady_clock;

  // A record that grows past this many bytes is complete: the lines after
  // it start the next one, so that a file without start lines cannot hold
  // all of itself in memory.
  static constexpr std::size_t kMaxRecordBytes = 1 << 20;

  // `start`: the start pattern, found anywhere in a line (not null).
  MultilineJoiner(std::shared_ptr<const re2::RE2> start, Clock::duration flushAfter);

  // Takes the next line, read at `now`; returns the record it completed, if
  // any. A "\r" before the line feed is not part of the joined text.
  std::optional<FollowedLine> add(FollowedLine line, Clock::time_point now);
  // The record waiting, once no line came for the flush interval (or at
  // once with `force`); nullopt while there is none or its time has not
  // come.
  std::optional<FollowedLine> due(Clock::time_point now, bool force = false);
  // How long from `now` until the waiting record is due; max() when none
  // waits.
  Clock::duration untilDue(Clock::time_point now) const;

 private:
  std::optional<FollowedLine> take();

  const std::shared_ptr<const re2::RE2> start_;
  const Clock::duration flushAfter_;
  std::optional<FollowedLine> pending_;
  Clock::time_point lastLine_;
};

}  // namespace pelto::input
