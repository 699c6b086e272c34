#include "input/confirmed_prefix.h"

#include <utility>

namespace pelto::input {

ConfirmedPrefix::Sequence ConfirmedPrefix::admit(RecordPosition position) {
  std::lock_guard lock(mu_);
  entries_.push_back(Entry{std::move(position), false});
  return first_ + entries_.size() - 1;
}

void ConfirmedPrefix::confirm(Sequence sequence) {
  std::lock_guard lock(mu_);
  if (sequence < first_ || sequence - first_ >= entries_.size()) return;
  entries_[sequence - first_].confirmed = true;
  // Only the front can extend the prefix; a later record confirmed first
  // waits in place until everything before it is confirmed too.
  while (!entries_.empty() && entries_.front().confirmed) {
    prefix_ = Place{first_, std::move(entries_.front().position)};
    entries_.pop_front();
    ++first_;
  }
}

std::optional<ConfirmedPrefix::Place> ConfirmedPrefix::confirmed() const {
  std::lock_guard lock(mu_);
  return prefix_;
}

std::size_t ConfirmedPrefix::pending() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace pelto::input
