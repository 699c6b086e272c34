/*
 * Reads typed values out of a buffer of event-log variants, each kEvtVariantSize bytes with the
 * value at offset 0, a count at 8 and the type at 12. Each accessor checks the type tag first and
 * returns a Fallible: a fallback value (0, "", or the current local time) with an error when the
 * type does not match. Strings and SIDs are reached through the address stored in the value slot.
 * Times are turned into Unix nanoseconds paired with the local UTC offset.
 */
#include "winlog/evt_variant.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>

#include "platform/event_log.h"
#include "winlog/winevt.h"

namespace pelto::winlog {

namespace {

constexpr std::int64_t kTicksPerSecond = 10000000;
// Seconds from 1601-01-01 to 1970-01-01.
constexpr std::int64_t kUnixEpochSeconds = 11644473600;

// memcpy lets the value be read at any byte offset without casting the buffer to T.
template <class T>
T readAt(const std::vector<std::uint64_t>& storage, std::size_t offset) {
  T value;
  std::memcpy(&value, reinterpret_cast<const unsigned char*>(storage.data()) + offset,
              sizeof value);
  return value;
}

std::string indexAndType(std::size_t index, std::uint32_t type, const char* middle) {
  return "EvtVariant at index " + std::to_string(index) + middle + std::to_string(type);
}

}  // namespace

std::uint32_t EvtVariant::type(std::size_t index) const {
  // An index past the filled bytes reads as Null, so no type tag is read beyond the filled buffer.
  if ((index + 1) * kEvtVariantSize > bytes_) return kEvtVarTypeNull;
  return readAt<std::uint32_t>(storage_, index * kEvtVariantSize + 12);
}

std::uint64_t EvtVariant::rawValue(std::size_t index) const {
  return readAt<std::uint64_t>(storage_, index * kEvtVariantSize);
}

std::uint32_t EvtVariant::count(std::size_t index) const {
  return readAt<std::uint32_t>(storage_, index * kEvtVariantSize + 8);
}

Fallible<std::string> EvtVariant::String(std::size_t index) const {
  std::uint32_t t = type(index);
  if (t != kEvtVarTypeString) {
    return {"", Error(indexAndType(index, t, " was not of type string, type was "))};
  }
  const auto* units =
      reinterpret_cast<const char16_t*>(static_cast<std::uintptr_t>(rawValue(index)));
  // A null pointer with the string type gives an empty string and no error.
  if (units == nullptr) return {"", Error()};
  return {UTF16ToString(std::u16string_view(units, std::size_t{count(index)} + 1)), Error()};
}

Fallible<std::uint64_t> EvtVariant::Uint(std::size_t index) const {
  std::uint32_t t = type(index);
  // Null never reaches the raw read; it falls to the default case and gives 0 with an error.
  std::uint64_t v = t == kEvtVarTypeNull ? 0 : rawValue(index);
  // Narrow types are masked, since only their low bytes belong to the value within the 8-byte
  // slot.
  switch (t) {
    case kEvtVarTypeByte:
      return {v & 0xFF, Error()};
    case kEvtVarTypeUInt16:
      return {v & 0xFFFF, Error()};
    case kEvtVarTypeUInt32:
      return {v & 0xFFFFFFFF, Error()};
    case kEvtVarTypeUInt64:
      return {v, Error()};
    default:
      return {0, Error(indexAndType(index, t, " was not an unsigned integer, type is "))};
  }
}

Fallible<TimePoint> EvtVariant::FileTime(std::size_t index) const {
  std::uint32_t t = type(index);
  if (t != kEvtVarTypeFileTime) {
    return {localNow(), Error(indexAndType(index, t, " was not of type FileTime, type was "))};
  }
  return {fileTimeToLocal(static_cast<std::int64_t>(rawValue(index))), Error()};
}

Fallible<std::string> EvtVariant::Sid(std::size_t index) const {
  std::uint32_t t = type(index);
  if (t == kEvtVarTypeNull) return {"", Error()};
  if (t != kEvtVarTypeSid) {
    return {"", Error(indexAndType(index, t, " was not of type Sid, type was "))};
  }
  // The SID structure: revision, sub-authority count, a 48-bit big-endian
  // identifier authority, then the sub-authorities as 32-bit values.
  const auto* base = reinterpret_cast<const unsigned char*>(storage_.data());
  // The SID pointer is checked to lie in the buffer: first for the 8-byte header, then, once the
  // count is known, for 8 bytes plus 4 per sub-authority.
  const std::uintptr_t address = static_cast<std::uintptr_t>(rawValue(index));
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(base);
  const auto outside = [&](std::size_t length) {
    // The checks are ordered so no subtraction wraps: address - start is only taken when address
    // >= start, and bytes_ minus the offset only when the offset is at most bytes_.
    return address < start || address - start > bytes_ || bytes_ - (address - start) < length;
  };
  const auto outsideError = [&] {
    return Error(indexAndType(index, t, " holds a SID outside the buffer, type "));
  };
  if (outside(8)) return {"", outsideError()};
  const unsigned char* sid = base + (address - start);
  const std::size_t subAuthorities = sid[1];
  if (outside(8 + 4 * subAuthorities)) return {"", outsideError()};
  std::uint64_t authority = 0;
  // The six authority bytes are big-endian: 00 00 00 00 00 05 gives 5, so revision 1 with
  // sub-authorities 32 and 544 renders as S-1-5-32-544.
  for (int i = 2; i < 8; ++i) authority = authority << 8 | sid[i];
  // Appended piece by piece: "S-" + a number trips a false -Wrestrict in
  // GCC 12.
  std::string text = "S-";
  text += std::to_string(sid[0]);
  text += '-';
  // An authority of 2^32 or more is written as 0x and twelve hex digits, a smaller one in decimal.
  if (authority >> 32 != 0) {
    char hex[24];
    std::snprintf(hex, sizeof hex, "0x%012llX", static_cast<unsigned long long>(authority));
    text += hex;
  } else {
    text += std::to_string(authority);
  }
  for (std::size_t i = 0; i < subAuthorities; ++i) {
    std::uint32_t part;
    // Sub-authorities are copied in the host's byte order.
    std::memcpy(&part, sid + 8 + 4 * i, 4);
    text += '-';
    text += std::to_string(part);
  }
  return {text, Error()};
}

TimePoint fileTimeToLocal(std::int64_t fileTime) {
  // Division truncates toward zero, so a negative remainder is moved into range: fileTime -5 gives
  // seconds -1 and ticks 9999995.
  std::int64_t seconds = fileTime / kTicksPerSecond;
  std::int64_t ticks = fileTime % kTicksPerSecond;
  if (ticks < 0) {
    ticks += kTicksPerSecond;
    --seconds;
  }
  // For fileTime 116444736000000015 this leaves 0 seconds and 15 ticks, that is 1500 ns after the
  // Unix epoch.
  seconds -= kUnixEpochSeconds;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  TimePoint point;
  // Seconds beyond what int64 nanoseconds can hold clamp to the extreme value instead of
  // overflowing.
  if (seconds > kMax / 1000000000 - 1) {
    point.unix_nanos = kMax;
  } else if (seconds < kMin / 1000000000 + 1) {
    point.unix_nanos = kMin;
  } else {
    point.unix_nanos = seconds * 1000000000 + ticks * 100;
  }
  point.utc_offset_seconds = platform::localUtcOffsetSeconds(
      point.unix_nanos / 1000000000 - (point.unix_nanos % 1000000000 < 0 ? 1 : 0));
  return point;
}

TimePoint localNow() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  TimePoint point;
  point.unix_nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  point.utc_offset_seconds = platform::localUtcOffsetSeconds(point.unix_nanos / 1000000000);
  return point;
}

}  // namespace pelto::winlog
