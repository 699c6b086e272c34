// EvtVariant: the buffer that rendering an event's values fills, an array of
// 16-byte EVT_VARIANT entries followed by the data they point to. Entry i
// starts at byte 16 * i: bytes 0-7 the value (an integer in its low bytes,
// or an address), 8-11 the count, 12-15 the type code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "common/log_object.h"

namespace pelto::winlog {

// A value together with the error that made it a fall-back: callers that
// ignore the error keep a usable value.
template <class T>
struct Fallible {
  T value;
  ::pelto::Error err;
};

inline constexpr std::size_t kEvtVariantSize = 16;

// Type codes the accessors read.
inline constexpr std::uint32_t kEvtVarTypeNull = 0;
inline constexpr std::uint32_t kEvtVarTypeString = 1;
inline constexpr std::uint32_t kEvtVarTypeByte = 4;
inline constexpr std::uint32_t kEvtVarTypeUInt16 = 6;
inline constexpr std::uint32_t kEvtVarTypeUInt32 = 8;
inline constexpr std::uint32_t kEvtVarTypeUInt64 = 10;
inline constexpr std::uint32_t kEvtVarTypeFileTime = 17;
inline constexpr std::uint32_t kEvtVarTypeSid = 19;

class EvtVariant {
 public:
  EvtVariant() = default;
  // A zeroed buffer of `bytes` bytes, aligned for 64-bit values.
  explicit EvtVariant(std::size_t bytes) : storage_((bytes + 7) / 8), bytes_(bytes) {}
  // Entries point into the buffer itself: a copy would point into the
  // original, so only moves (which keep the buffer) are allowed.
  EvtVariant(const EvtVariant&) = delete;
  EvtVariant& operator=(const EvtVariant&) = delete;
  EvtVariant(EvtVariant&&) noexcept = default;
  EvtVariant& operator=(EvtVariant&&) noexcept = default;

  void* data() { return storage_.data(); }
  std::size_t size() const { return bytes_; }

  // Type 1: the count + 1 units at the entry's address, up to the first
  // zero unit. Otherwise "" and an error naming the index and the type.
  Fallible<std::string> String(std::size_t index) const;
  // Types 4, 6, 8 and 10: the low 8, 16, 32 or 64 bits. Otherwise 0 and an
  // error naming the index and the type.
  Fallible<std::uint64_t> Uint(std::size_t index) const;
  // Type 17: the FILETIME as a point in local time, to 100 ns. Otherwise the
  // current local time and an error naming the index and the type.
  Fallible<TimePoint> FileTime(std::size_t index) const;
  // Type 19: the SID at the entry's address in its text form
  // ("S-1-5-18"). Type 0: "" without an error (the event has none).
  // Otherwise, or when the SID does not lie inside the buffer, "" and an
  // error.
  Fallible<std::string> Sid(std::size_t index) const;

  // An index past the end of the buffer reads as an entry of type 0.
  std::uint32_t type(std::size_t index) const;

 private:
  std::uint64_t rawValue(std::size_t index) const;
  std::uint32_t count(std::size_t index) const;

  std::vector<std::uint64_t> storage_;
  std::size_t bytes_ = 0;
};

// A FILETIME (100 ns intervals since 1601-01-01 UTC) in the local time
// zone. Instants outside what TimePoint holds (years 1678 to 2261) are
// clamped to its ends.
TimePoint fileTimeToLocal(std::int64_t fileTime);
// The current time in the local time zone.
TimePoint localNow();

}  // namespace pelto::winlog
