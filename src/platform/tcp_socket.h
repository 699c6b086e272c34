// TCP sockets with deadlines: the collector connection of the Fluentd output,
// and the listening side that the tests' collector runs.
//
// Sockets are non-blocking underneath; every operation that can wait takes a
// time-out, so that no peer can hold the calling thread for ever.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/byte_stream.h"

namespace pelto::platform {

// The peer as connection errors name it: "host:port", an IPv6 address in
// brackets ("[::1]:24224").
std::string formatEndpoint(const std::string& host, int port);

class TcpSocket final : public ByteStream {
 public:
  TcpSocket() = default;  // not open
  ~TcpSocket() override;
  TcpSocket(TcpSocket&& other) noexcept;
  TcpSocket& operator=(TcpSocket&& other) noexcept;
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;

  // Connects to `host` (a name or an address; IPv4 or IPv6) at `port`, trying
  // each address the name resolves to until one answers within `timeout`.
  // `noDelay` sends small writes at once instead of waiting for the previous
  // one to be acknowledged (TCP_NODELAY).
  static Result<TcpSocket> connect(const std::string& host, int port,
                                   std::chrono::milliseconds timeout, bool noDelay);

  // Listens on `host`:`port` (port 0: one the system picks; see localPort()).
  // `reuseAddress` allows binding a port whose earlier connections still
  // linger, so that a stopped server can listen again on the same port.
  static Result<TcpSocket> listen(const std::string& host, int port, bool reuseAddress);
  // As listen(), and no other socket can bind the port while this one
  // listens, whatever options that one sets. Linux: SO_REUSEADDR, which a
  // restart needs and which still refuses a second listener; Windows:
  // SO_EXCLUSIVEADDRUSE.
  static Result<TcpSocket> listenExclusive(const std::string& host, int port);

  // REQUIRES: a listening socket. Takes one pending connection without waiting:
  // an error of code kTimedOut when none is pending. Accepted sockets have
  // TCP_NODELAY set.
  Result<TcpSocket> accept();

  // Writes all of `data`, however long that takes; fails with kTimedOut when
  // no byte could go out for `timeout` (a stalled peer, not a slow one).
  Error sendAll(std::string_view data, std::chrono::milliseconds timeout) override;

  // Writes what the socket takes now, without waiting: the count written,
  // 0 when its buffer is full. For a loop that serves many peers and must
  // not wait on one that does not read.
  Result<std::size_t> sendSome(std::string_view data);

  // Reads what is there, at most `capacity` bytes, waiting up to `timeout`
  // for the first byte. Returns the count read (> 0); a stream ended in
  // order gives kConnectionClosed, a reset kConnectionReset.
  Result<std::size_t> receive(char* buffer, std::size_t capacity,
                              std::chrono::milliseconds timeout) override;

  // Whether something can be read (data, an end of stream or an error; for a
  // listener a pending connection) within `timeout`; 0 only looks.
  bool waitReadable(std::chrono::milliseconds timeout) const override;

  // Ends both directions without releasing the socket; later reads see the
  // end of the stream. Safe to call from another thread while one waits on
  // this socket. Linux ends such a wait at once; Windows (Wine at least) lets
  // it run to its time-out, so a waiter that must notice waits in slices.
  void shutdown() override;

  // Closes; the peer sees an orderly end once it has read everything sent.
  void close();
  // Closes with a reset: unsent data is dropped and the peer's reads fail.
  void abort();

  bool isOpen() const;
  // The system's handle (a descriptor on Linux, a SOCKET on Windows), for
  // the TLS session layered on the socket; the socket keeps owning it.
  std::uintptr_t nativeHandle() const { return handle_; }
  // The local port; 0 when not open.
  int localPort() const;

 private:
  friend Result<std::vector<std::size_t>> waitAnyReadable(std::span<const TcpSocket* const>,
                                                          std::chrono::milliseconds);
  explicit TcpSocket(std::uintptr_t handle) : handle_(handle) {}

  std::uintptr_t handle_ = kInvalid;
  static constexpr std::uintptr_t kInvalid = ~std::uintptr_t{0};
};

// Waits until at least one of `sockets` is readable (as waitReadable) or
// `timeout` passes; returns the indexes of the readable ones, possibly none.
// Closed sockets in the list are skipped.
Result<std::vector<std::size_t>> waitAnyReadable(std::span<const TcpSocket* const> sockets,
                                                 std::chrono::milliseconds timeout);

}  // namespace pelto::platform
