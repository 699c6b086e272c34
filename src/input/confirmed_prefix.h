// The records of a run between their hand-over to the outputs and their
// confirmation, and the place a restart may resume from: after the last
// record of the longest prefix that is wholly confirmed.
//
// A record is confirmed once every output it went to holds it safely (today
// when Send returns; an output that confirms on its collector's
// acknowledgement may do so later, from another thread, out of order). A
// record that was dropped or went to no output is confirmed at once. A
// stored position never passes a record that is not confirmed, so that a
// restart reads every such record again.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "input/record_position.h"

namespace pelto::input {

class ConfirmedPrefix {
 public:
  using Sequence = std::uint64_t;  // 1 for the first record of the run

  struct Place {
    Sequence upTo = 0;  // the last record of the confirmed prefix
    RecordPosition position;
  };

  // Registers the next record with the place after it; returns its number.
  Sequence admit(RecordPosition position);
  // Record `sequence` is confirmed. Confirming one twice, or one never
  // admitted, changes nothing.
  void confirm(Sequence sequence);
  // The place after the confirmed prefix; nullopt while it is empty.
  std::optional<Place> confirmed() const;
  // Records admitted and not yet part of the confirmed prefix.
  std::size_t pending() const;

 private:
  struct Entry {
    RecordPosition position;
    bool confirmed = false;
  };

  mutable std::mutex mu_;
  // Guarded by mu_. entries_[head_ + i] is record first_ + i; the entries
  // before head_ are done. A vector rather than a deque: a run that waits
  // (most of them, most of the time) then holds no memory for it.
  std::vector<Entry> entries_;
  std::size_t head_ = 0;
  Sequence first_ = 1;
  std::optional<Place> prefix_;
};

}  // namespace pelto::input
