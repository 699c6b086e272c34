// TLS client sessions over a connected TcpSocket: OpenSSL on Linux, the
// system's own TLS (SChannel through SSPI) on Windows, so that certificates
// and updates come with the system.
//
// Nothing is written in clear: a session is handed out only after its
// handshake succeeded and, with `verify`, the collector's certificate chain
// and name checked out.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "platform/byte_stream.h"
#include "platform/tcp_socket.h"

namespace pelto::platform {

struct TlsSettings {
  // PEM bundle of the certificates to trust; empty: the system's trust
  // store (the machine's certificate store on Windows, the distribution's
  // CA bundle on Linux).
  std::string caFile;
  // Whether the collector's chain and name are checked. Off only for tests
  // and for operators who say so.
  bool verify = true;
  // The client certificate and its private key (PEM), for collectors that
  // require one; both or neither.
  std::string certFile;
  std::string keyFile;
  enum class MinVersion { k1_2, k1_3 };
  MinVersion minVersion = MinVersion::k1_2;
};

// The credentials of one output: the files read once, shared by its
// sessions. Safe for use from several threads.
class TlsContext {
 public:
  // Reads the files `settings` names. Fails with a message naming the file
  // and what is wrong with it (missing, unreadable, not PEM, a key that does
  // not match its certificate).
  static Result<std::shared_ptr<TlsContext>> create(const TlsSettings& settings);

  virtual ~TlsContext() = default;

  // Runs the client handshake on `socket` within `timeout`, sending
  // `serverName` as SNI and, with verify, checking the certificate against
  // it (a DNS name or an IP address). The error names the reason: the chain
  // not trusted, the name not matching, a certificate expired, no common
  // protocol version, the peer ending the connection.
  virtual Result<std::unique_ptr<ByteStream>> connect(TcpSocket socket,
                                                      const std::string& serverName,
                                                      std::chrono::milliseconds timeout) = 0;
};

}  // namespace pelto::platform
