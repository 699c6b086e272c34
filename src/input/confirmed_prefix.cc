#include "input/confirmed_prefix.h"

#include <cstddef>
#include <utility>

namespace pelto::input {

namespace {

// Done entries at the front are dropped in one go once there are this many
// and they make up half of the vector, so that a run whose records are
// confirmed out of order never keeps all of its history.
constexpr std::size_t kCompactAt = 1024;

}  // namespace

ConfirmedPrefix::Sequence ConfirmedPrefix::admit(RecordPosition position) {
  std::lock_guard lock(mu_);
  entries_.push_back(Entry{std::move(position), false});
  return first_ + (entries_.size() - head_) - 1;
}

void ConfirmedPrefix::confirm(Sequence sequence) {
  std::lock_guard lock(mu_);
  if (sequence < first_ || sequence - first_ >= entries_.size() - head_) return;
  entries_[head_ + (sequence - first_)].confirmed = true;
  // Only the front can extend the prefix; a later record confirmed first
  // waits in place until everything before it is confirmed too.
  while (head_ < entries_.size() && entries_[head_].confirmed) {
    prefix_ = Place{first_, std::move(entries_[head_].position)};
    ++head_;
    ++first_;
  }
  if (head_ == entries_.size()) {
    // A burst's worth of room is not kept for a run that may now wait.
    if (entries_.capacity() > 16) {
      entries_ = {};
    } else {
      entries_.clear();
    }
    head_ = 0;
  } else if (head_ >= kCompactAt && head_ * 2 >= entries_.size()) {
    entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
}

std::optional<ConfirmedPrefix::Place> ConfirmedPrefix::confirmed() const {
  std::lock_guard lock(mu_);
  return prefix_;
}

std::size_t ConfirmedPrefix::pending() const {
  std::lock_guard lock(mu_);
  return entries_.size() - head_;
}

}  // namespace pelto::input
