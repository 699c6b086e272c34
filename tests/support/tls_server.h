// The server side of TLS for the test collector (Linux, OpenSSL): what a
// collector that takes TLS does with an accepted connection.
#pragma once

#ifndef _WIN32

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "platform/byte_stream.h"
#include "platform/tcp_socket.h"

namespace pelto::testsupport {

struct TlsServerSettings {
  std::string certFile;  // PEM
  std::string keyFile;   // PEM
  // Not empty: a client certificate signed by one of these is required.
  std::string clientCaFile;
  bool tls12Only = false;  // a collector that does not speak TLS 1.3
};

// One accepted session over a socket that its caller keeps owning and
// polling; the session only reads and writes through it.
class TlsServerSession final : public platform::ByteStream {
 public:
  ~TlsServerSession() override;
  Error sendAll(std::string_view data, std::chrono::milliseconds timeout) override;
  Result<std::size_t> receive(char* buffer, std::size_t capacity,
                              std::chrono::milliseconds timeout) override;
  bool waitReadable(std::chrono::milliseconds timeout) const override;
  void shutdown() override;
  // Whether bytes already decrypted wait to be read: the socket is not
  // readable for them.
  bool buffered() const;

 private:
  friend class TlsServer;
  TlsServerSession(int fd, void* ssl) : fd_(fd), ssl_(ssl) {}
  const int fd_;
  void* const ssl_;
};

class TlsServer {
 public:
  static Result<std::unique_ptr<TlsServer>> create(const TlsServerSettings& settings);
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  // Runs the server handshake on `socket` within `timeout`.
  Result<std::unique_ptr<TlsServerSession>> accept(platform::TcpSocket& socket,
                                                   std::chrono::milliseconds timeout);

 private:
  explicit TlsServer(void* context) : context_(context) {}
  void* const context_;
};

}  // namespace pelto::testsupport

#endif
