/*
 * Gives the test collector the server side of TLS over a TCP socket already accepted, using
 * OpenSSL. TlsServer::create builds one context from the settings, and accept wraps each socket in
 * a TlsServerSession and runs the handshake on it. Every handshake, read and write goes through
 * drive, which retries while OpenSSL needs the socket readable or writable, waits with poll up to
 * one deadline, and turns any other outcome into an Error that names the step.
 */
#ifndef _WIN32

#include "support/tls_server.h"

#include <errno.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

namespace pelto::testsupport {
namespace {

using Clock = std::chrono::steady_clock;

SSL* sslOf(void* p) { return static_cast<SSL*>(p); }

// Drains the whole OpenSSL error queue so no stale entry is left behind, but keeps only the first
// reason; "failed" only when the queue was empty.
std::string reason() {
  std::string text;
  while (unsigned long e = ERR_get_error()) {
    if (text.empty())
      text = ERR_reason_error_string(e) != nullptr ? ERR_reason_error_string(e) : "?";
  }
  return text.empty() ? "failed" : text;
}

// Whether `fd` showed `events` before `deadline`.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // Rounds up, so a deadline 0.3 ms away still waits 1 ms instead of not at all; once the
    // deadline has passed, poll only checks the socket, with 0.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, left < 0 ? 0 : static_cast<int>(left));
    // A signal restarts the wait with the time left recomputed; any other poll error, like a
    // timeout, gives false.
    if (rc < 0 && errno == EINTR) continue;
    return rc > 0;
  }
}

// Runs `step` until it goes through; the error names what failed.
template <class Step>
Result<int> drive(SSL* ssl, int fd, Clock::time_point deadline, const char* what, Step step) {
  for (;;) {
    // Cleared first so SSL_get_error reads only what this step left.
    ERR_clear_error();
    int rc = step();
    if (rc > 0) return rc;
    int failure = SSL_get_error(ssl, rc);
    if (failure == SSL_ERROR_WANT_READ || failure == SSL_ERROR_WANT_WRITE) {
      // The deadline is fixed once per drive, so retries share it rather than each getting the
      // full timeout.
      if (!waitFor(fd, failure == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) {
        return Error(std::string(what) + ": i/o timeout", ErrorCode::kTimedOut);
      }
      continue;
    }
    // With unexpected EOF ignored, a peer that vanishes without close_notify also lands here, as a
    // closed connection.
    if (failure == SSL_ERROR_ZERO_RETURN || failure == SSL_ERROR_SYSCALL) {
      return Error(std::string(what) + ": connection closed", ErrorCode::kConnectionClosed);
    }
    return Error(std::string(what) + ": " + reason(), ErrorCode::kTlsFailed);
  }
}

}  // namespace

TlsServerSession::~TlsServerSession() { SSL_free(sslOf(ssl_)); }

Error TlsServerSession::sendAll(std::string_view data, std::chrono::milliseconds timeout) {
  while (!data.empty()) {
    // Partial writes are on, so a write may take fewer bytes: with 10 to send and 4 taken, the
    // loop sends the remaining 6, each call with a fresh timeout.
    Result<int> n = drive(sslOf(ssl_), fd_, Clock::now() + timeout, "write", [&] {
      return SSL_write(sslOf(ssl_), data.data(), static_cast<int>(data.size()));
    });
    if (!n.ok()) return n.error();
    data.remove_prefix(static_cast<std::size_t>(*n));
  }
  return Error();
}

Result<std::size_t> TlsServerSession::receive(char* buffer, std::size_t capacity,
                                              std::chrono::milliseconds timeout) {
  // A closed peer comes back as an error, never as 0 bytes.
  Result<int> n = drive(sslOf(ssl_), fd_, Clock::now() + timeout, "read",
                        [&] { return SSL_read(sslOf(ssl_), buffer, static_cast<int>(capacity)); });
  if (!n.ok()) return n.error();
  return static_cast<std::size_t>(*n);
}

bool TlsServerSession::waitReadable(std::chrono::milliseconds timeout) const {
  // Decrypted bytes already held inside OpenSSL do not show on the socket, so they are checked
  // before poll.
  return buffered() || waitFor(fd_, POLLIN, Clock::now() + timeout);
}

void TlsServerSession::shutdown() { ::shutdown(fd_, SHUT_RDWR); }

bool TlsServerSession::buffered() const { return SSL_pending(sslOf(ssl_)) > 0; }

Result<std::unique_ptr<TlsServer>> TlsServer::create(const TlsServerSettings& settings) {
  // OpenSSL writes with write(): a client gone away must not end the test.
  ::signal(SIGPIPE, SIG_IGN);
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (context == nullptr) return Error("TLS server: " + reason());
  // Owned at once, so the early error returns below free the context.
  std::unique_ptr<TlsServer> server(new TlsServer(context));
  SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (settings.tls12Only) SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION);
  if (SSL_CTX_use_certificate_chain_file(context, settings.certFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(context, settings.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    return Error("TLS server: cannot load its certificate: " + reason());
  }
  if (!settings.clientCaFile.empty()) {
    if (SSL_CTX_load_verify_locations(context, settings.clientCaFile.c_str(), nullptr) != 1) {
      return Error("TLS server: cannot load the client CA: " + reason());
    }
    // A client without a certificate that chains to this CA fails the handshake.
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  return server;
}

TlsServer::~TlsServer() { SSL_CTX_free(static_cast<SSL_CTX*>(context_)); }

Result<std::unique_ptr<TlsServerSession>> TlsServer::accept(platform::TcpSocket& socket,
                                                            std::chrono::milliseconds timeout) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(context_));
  if (ssl == nullptr) return Error("TLS server: " + reason());
  int fd = static_cast<int>(socket.nativeHandle());
  // The session owns the SSL before the handshake, so a failed accept frees it.
  std::unique_ptr<TlsServerSession> session(new TlsServerSession(fd, ssl));
  SSL_set_fd(ssl, fd);
  Result<int> done =
      drive(ssl, fd, Clock::now() + timeout, "TLS accept", [&] { return SSL_accept(ssl); });
  if (!done.ok()) return done.error();
  return session;
}

}  // namespace pelto::testsupport

#endif
