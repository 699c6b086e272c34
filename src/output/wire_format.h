// How messages to a collector are serialized.
#pragma once

namespace pelto::output {

// The collector picks its parser from the first byte of a connection and
// answers in the same form, so one connection carries one of them only.
enum class WireFormat {
  kJson,     // message or Forward mode, times in whole seconds
  kMsgpack,  // PackedForward, times with their nanoseconds
};

// msgpack only: the packed entries of a message gzip-compressed.
enum class Compression { kNone, kGzip };

}  // namespace pelto::output
