// A connected stream of bytes with deadlines: what the Fluentd output writes
// its messages to and reads its answers from, in clear (TcpSocket) or
// through TLS (see tls.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include "base/error.h"

namespace pelto::platform {

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // Writes all of `data`, however long that takes; fails with kTimedOut when
  // no byte could go out for `timeout` (a stalled peer, not a slow one).
  virtual Error sendAll(std::string_view data, std::chrono::milliseconds timeout) = 0;

  // Reads what is there, at most `capacity` bytes, waiting up to `timeout`
  // for the first byte. Returns the count read (> 0); a stream ended in
  // order gives kConnectionClosed, a reset kConnectionReset, no byte within
  // the time kTimedOut.
  virtual Result<std::size_t> receive(char* buffer, std::size_t capacity,
                                      std::chrono::milliseconds timeout) = 0;

  // Whether something may be read (data, an end of stream or an error)
  // within `timeout`; 0 only looks. A true answer may still be followed by
  // a receive that times out (TLS: a record not yet complete).
  virtual bool waitReadable(std::chrono::milliseconds timeout) const = 0;

  // Ends both directions without releasing the stream; later reads see the
  // end. Safe to call from another thread while one waits on this stream.
  virtual void shutdown() = 0;
};

}  // namespace pelto::platform
