// Records in msgpack, as a collector that speaks msgpack stores them: the
// same values the JSON form carries, so that a record reads the same on the
// collector's side whichever form it travelled in.
#pragma once

#include <string>

#include "base/error.h"
#include "common/log_object.h"

namespace pelto::output {

// Appends one entry of a packed message: [EventTime, record]. The time keeps
// its nanoseconds (seconds and nanoseconds, big-endian, in extension type 0).
// The record follows the JSON writer: keys in byte order, invalid UTF-8
// replaced by U+FFFD, times as RFC 3339 text, a double without fraction
// written as the integer it is (JSON text "3" is an integer to the
// collector), and a non-finite double fails the whole entry, leaving `out`
// as it was.
Error appendPackedEntry(std::string& out, const TimePoint& time, const LogObject& record);

// Appends a msgpack array header of `size` elements, a text and the header
// of a byte string of `size` bytes (its bytes follow it); for the frame
// around the entries.
void appendArrayHeader(std::string& out, std::size_t size);
void appendMapHeader(std::string& out, std::size_t size);
void appendText(std::string& out, std::string_view text);
void appendBinaryHeader(std::string& out, std::size_t size);
void appendUnsigned(std::string& out, std::uint64_t value);

}  // namespace pelto::output
