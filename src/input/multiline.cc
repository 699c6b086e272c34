/*
 * Holds at most one pending record. add either appends the line to it or swaps it out and returns
 * the completed record. due and untilDue drive the time-based flush from lastLine_, which add
 * sets.
 */
#include "input/multiline.h"

#include <re2/re2.h>

#include <utility>

namespace pelto::input {

MultilineJoiner::MultilineJoiner(std::shared_ptr<const re2::RE2> start, Clock::duration flushAfter)
    : start_(std::move(start)), flushAfter_(flushAfter) {}

std::optional<FollowedLine> MultilineJoiner::add(FollowedLine line, Clock::time_point now) {
  // Set for every line, start lines included, so the flush interval counts from the newest line.
  lastLine_ = now;
  // A line of another file (after a rotation) never joins a record of the
  // file before: the position the record ends at names one file.
  const bool continues = pending_ && pending_->file.identity == line.file.identity &&
                         pending_->fromCopy == line.fromCopy &&
                         pending_->text.size() < kMaxRecordBytes &&
                         !re2::RE2::PartialMatch(line.text, *start_);
  if (!continues) {
    std::optional<FollowedLine> complete = take();
    pending_ = std::move(line);
    return complete;
  }
  // The previous line's "\r" is dropped so that it does not end up before the inserted line feed.
  if (!pending_->text.empty() && pending_->text.back() == '\r') pending_->text.pop_back();
  pending_->text += '\n';
  pending_->text += line.text;
  pending_->endOffset = line.endOffset;
  // Taken from the last line, so that the file matches endOffset.
  pending_->file = std::move(line.file);
  return std::nullopt;
}

std::optional<FollowedLine> MultilineJoiner::due(Clock::time_point now, bool force) {
  if (!pending_ || (!force && now - lastLine_ < flushAfter_)) return std::nullopt;
  return take();
}

MultilineJoiner::Clock::duration MultilineJoiner::untilDue(Clock::time_point now) const {
  if (!pending_) return Clock::duration::max();
  // With flushAfter 5 s and the last line at 10 s: now 13 s leaves 2 s; now 16 s gives -1 s,
  // clamped to zero.
  const Clock::duration left = lastLine_ + flushAfter_ - now;
  return left < Clock::duration::zero() ? Clock::duration::zero() : left;
}

std::optional<FollowedLine> MultilineJoiner::take() {
  return std::exchange(pending_, std::nullopt);
}

}  // namespace pelto::input
