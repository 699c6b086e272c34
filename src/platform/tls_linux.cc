/*
 * Runs TLS client sessions over a TcpSocket with OpenSSL. create builds one SSL_CTX from the
 * settings (protocol floor, trust, optional client certificate), and OpenSslContext::connect makes
 * an SSL per connection, wires it to the socket through a custom BIO, sets SNI and the expected
 * name, then runs the handshake. OpenSslSession wraps that SSL: each OpenSSL call runs under its
 * mutex with the thread's error queue cleared first, and WANT_READ or WANT_WRITE answers turn into
 * polls on the descriptor until a deadline. Failures become Errors whose text names the operation,
 * and for handshakes the peer, with OpenSSL's first queued reason.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <mutex>
#include <utility>

#include "platform/socket_wait_linux.h"
#include "platform/system_error.h"
#include "platform/tls.h"

namespace pelto::platform {
namespace {

using linux_socket::bytesQueued;
using linux_socket::pollOne;
using linux_socket::remainingMillis;

using Clock = std::chrono::steady_clock;

// The first reason on OpenSSL's error queue of this thread, emptied.
std::string queuedReason() {
  std::string reason;
  // The queue is drained past the first entry, so stale reasons never leak into this thread's next
  // message.
  while (unsigned long e = ERR_get_error()) {
    if (!reason.empty()) continue;
    const char* text =
        ERR_SYSTEM_ERROR(e) ? strerror(ERR_GET_REASON(e)) : ERR_reason_error_string(e);
    reason = text != nullptr ? text : "error " + std::to_string(e);
  }
  return reason;
}

// The socket BIO OpenSSL brings writes with write(), which raises SIGPIPE
// on a connection the collector reset and would end the agent; this one
// sends with MSG_NOSIGNAL.
int bioWrite(BIO* bio, const char* data, int size) {
  // connect stores the descriptor in the BIO's data pointer; read and write recover it the same
  // way.
  int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
  // Cleared first, so a retry flag from an earlier call cannot make a hard error look retryable.
  BIO_clear_retry_flags(bio);
  for (;;) {
    ssize_t n = ::send(fd, data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    // The retry flag is what makes SSL_get_error answer WANT_WRITE, which the session turns into a
    // poll.
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(bio);
    return -1;
  }
}

int bioRead(BIO* bio, char* data, int size) {
  int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
  BIO_clear_retry_flags(bio);
  for (;;) {
    ssize_t n = ::recv(fd, data, static_cast<std::size_t>(size), 0);
    // Zero is passed on as end of stream; with unexpected EOF ignored, OpenSSL reports it as a
    // close.
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(bio);
    return -1;
  }
}

// Flush reports success, as send() keeps nothing buffered here; every other control answers 0.
long bioControl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

BIO_METHOD* socketMethod() {
  // Built once per process on first use; a null method is returned as is and connect reports it.
  static BIO_METHOD* method = [] {
    // A fresh type index in the source/sink class makes this a terminal BIO type of its own.
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "pelto socket");
    if (m == nullptr) return m;
    BIO_meth_set_write(m, bioWrite);
    BIO_meth_set_read(m, bioRead);
    BIO_meth_set_ctrl(m, bioControl);
    return m;
  }();
  return method;
}

bool isIpAddress(const std::string& name) {
  // sizeof(in6_addr) gives 16 bytes, room for either family; the parsed bytes are discarded.
  unsigned char address[sizeof(in6_addr)];
  // Only bare addresses count: a bracketed form such as "[::1]" is treated as a DNS name.
  return inet_pton(AF_INET, name.c_str(), address) == 1 ||
         inet_pton(AF_INET6, name.c_str(), address) == 1;
}

// The peer as connection errors name it.
std::string peerOf(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  // A socket without a peer, for example one already reset, is named generically.
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return "collector";
  char text[INET6_ADDRSTRLEN] = {};
  int port = 0;
  if (address.ss_family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    port = ntohs(v4->sin_port);
  } else if (address.ss_family == AF_INET6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    port = ntohs(v6->sin6_port);
  }
  return formatEndpoint(text, port);
}

class OpenSslSession final : public ByteStream {
 public:
  OpenSslSession(TcpSocket socket, SSL* ssl) : socket_(std::move(socket)), ssl_(ssl) {}
  ~OpenSslSession() override { SSL_free(ssl_); }

  // The handshake; the message names the peer and the reason.
  Error handshake(std::chrono::milliseconds timeout) {
    // One deadline bounds the whole handshake, not each wait.
    Clock::time_point deadline = Clock::now() + timeout;
    std::string where = "TLS handshake with " + peerOf(fd());
    for (;;) {
      std::lock_guard lock(mu_);
      ERR_clear_error();
      int rc = SSL_connect(ssl_);
      if (rc == 1) return Error();
      int failure = SSL_get_error(ssl_, rc);
      // errno is copied at once, before queuedReason or later calls can change it.
      int savedErrno = errno;
      if (failure == SSL_ERROR_WANT_READ || failure == SSL_ERROR_WANT_WRITE) {
        // WANT_READ waits for incoming data, WANT_WRITE for send room; a 0 from pollOne means the
        // deadline passed.
        int events = pollOne(fd(), failure == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline);
        if (events == 0) return Error(where + " failed: i/o timeout", ErrorCode::kTimedOut);
        if (events < 0) return Error(where + " failed: " + strerror(errno), ErrorCode::kTlsFailed);
        continue;
      }
      std::string reason = queuedReason();
      // The certificate check's verdict is appended after any queued reason, so a refused chain
      // says why.
      long verified = SSL_get_verify_result(ssl_);
      if (verified != X509_V_OK) {
        reason +=
            (reason.empty() ? "" : ": ") + std::string(X509_verify_cert_error_string(verified));
      }
      // A system call failure with nothing queued keeps errno's own code, for example a reset.
      if (reason.empty() && failure == SSL_ERROR_SYSCALL && savedErrno != 0) {
        return Error(where + " failed: " + strerror(savedErrno), errorCodeOfSystem(savedErrno),
                     savedErrno);
      }
      // Nothing queued and no errno: the peer ended the connection mid-handshake.
      if (reason.empty()) reason = "connection closed by peer";
      return Error(where + " failed: " + reason, ErrorCode::kTlsFailed);
    }
  }

  Error sendAll(std::string_view data, std::chrono::milliseconds timeout) override {
    // The deadline is renewed after each write that makes progress, so the timeout bounds a stall,
    // not the whole transfer.
    Clock::time_point deadline = Clock::now() + timeout;
    while (!data.empty()) {
      int failure;
      int savedErrno;
      std::string reason;
      {
        std::lock_guard lock(mu_);
        ERR_clear_error();
        // SSL_write takes an int, so chunks are capped at 1 GiB; with partial writes enabled n may
        // be less than chunk.
        int chunk = static_cast<int>(std::min<std::size_t>(data.size(), 1 << 30));
        int n = SSL_write(ssl_, data.data(), chunk);
        if (n > 0) {
          data.remove_prefix(static_cast<std::size_t>(n));
          deadline = Clock::now() + timeout;
          continue;
        }
        failure = SSL_get_error(ssl_, n);
        savedErrno = errno;
        // Failure details are copied inside the lock's scope, so the waits below run with it
        // released.
        reason = queuedReason();
      }
      if (failure == SSL_ERROR_WANT_WRITE) {
        // Measured before the wait, so a wait that times out can still tell whether the peer
        // drained anything.
        const int queuedBefore = bytesQueued(fd());
        int events = pollOne(fd(), POLLOUT, deadline);
        if (events < 0) return ioError("write", errno);
        if (events == 0) {
          // As for a socket in clear: a slow reader that takes some is alive.
          const int queuedAfter = bytesQueued(fd());
          // Example: 40000 bytes queued before and 30000 after means the reader took 10000, so the
          // wait starts over; a negative reading from either counts as no progress.
          if (queuedBefore >= 0 && queuedAfter >= 0 && queuedAfter < queuedBefore) {
            deadline = Clock::now() + timeout;
            continue;
          }
          return Error("write: i/o timeout", ErrorCode::kTimedOut);
        }
        continue;
      }
      // OpenSSL may need incoming data before it can write; that is waited for under the same
      // deadline.
      if (failure == SSL_ERROR_WANT_READ) {
        int events = pollOne(fd(), POLLIN, deadline);
        if (events < 0) return ioError("write", errno);
        if (events == 0) return Error("write: i/o timeout", ErrorCode::kTimedOut);
        continue;
      }
      // Any other answer ends the write with a classified error.
      return failureError("write", failure, savedErrno, reason);
    }
    return Error();
  }

  Result<std::size_t> receive(char* buffer, std::size_t capacity,
                              std::chrono::milliseconds timeout) override {
    Clock::time_point deadline = Clock::now() + timeout;
    // Capped to fit SSL_read's int; one call returns whatever a single successful read yields.
    int most = static_cast<int>(std::min<std::size_t>(capacity, 1 << 30));
    for (;;) {
      int failure;
      int savedErrno;
      std::string reason;
      {
        // The lock covers only the OpenSSL call; the poll below runs without it.
        std::lock_guard lock(mu_);
        ERR_clear_error();
        int n = SSL_read(ssl_, buffer, most);
        // Returns as soon as any plaintext arrives, possibly less than capacity.
        if (n > 0) return static_cast<std::size_t>(n);
        failure = SSL_get_error(ssl_, n);
        savedErrno = errno;
        reason = queuedReason();
      }
      // A post-handshake message (a session ticket) consumed without data
      // also asks to read again.
      if (failure == SSL_ERROR_WANT_READ || failure == SSL_ERROR_WANT_WRITE) {
        int events = pollOne(fd(), failure == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline);
        if (events < 0) return ioError("read", errno);
        if (events == 0) return Error("read: i/o timeout", ErrorCode::kTimedOut);
        continue;
      }
      return failureError("read", failure, savedErrno, reason);
    }
  }

  bool waitReadable(std::chrono::milliseconds timeout) const override {
    {
      std::lock_guard lock(mu_);
      // Bytes already decrypted inside OpenSSL never show on the socket, so a poll alone would
      // miss them.
      if (SSL_pending(ssl_) > 0) return true;
    }
    // The poll runs with the lock released.
    return pollOne(fd(), POLLIN, Clock::now() + timeout) > 0;
  }

  // The socket alone: a wait on it in another thread ends, and the session
  // sees the end on its next call.
  void shutdown() override { socket_.shutdown(); }

 private:
  // The same descriptor the BIO reads and writes, held by socket_ for the session's life.
  int fd() const { return static_cast<int>(socket_.nativeHandle()); }

  static Error ioError(std::string_view what, int code) {
    return Error(std::string(what) + ": " + strerror(code), errorCodeOfSystem(code), code);
  }

  static Error failureError(std::string_view what, int failure, int savedErrno,
                            const std::string& reason) {
    // A clean close_notify, or an EOF leaving neither errno nor a queued reason, counts as the
    // collector closing.
    if (failure == SSL_ERROR_ZERO_RETURN ||
        (failure == SSL_ERROR_SYSCALL && savedErrno == 0 && reason.empty())) {
      return Error(std::string(what) + ": connection closed by peer", ErrorCode::kConnectionClosed);
    }
    // A system call failure with errno set is reported with that code.
    if (failure == SSL_ERROR_SYSCALL && savedErrno != 0) return ioError(what, savedErrno);
    // Anything else is a TLS failure, named by the queued reason when there is one.
    return Error(std::string(what) + ": TLS: " + (reason.empty() ? "protocol error" : reason),
                 ErrorCode::kTlsFailed);
  }

  TcpSocket socket_;
  SSL* const ssl_;
  // OpenSSL's session is not for two threads at once; waitReadable may come
  // from another thread than the one reading. Never held while waiting.
  mutable std::mutex mu_;
};

class OpenSslContext final : public TlsContext {
 public:
  OpenSslContext(SSL_CTX* context, bool verify) : context_(context), verify_(verify) {}
  ~OpenSslContext() override { SSL_CTX_free(context_); }

  Result<std::unique_ptr<ByteStream>> connect(TcpSocket socket, const std::string& serverName,
                                              std::chrono::milliseconds timeout) override {
    // A closed socket is refused before any OpenSSL object is made.
    if (!socket.isOpen()) {
      return Error("TLS handshake: socket closed", ErrorCode::kConnectionClosed);
    }
    SSL* ssl = SSL_new(context_);
    // BIO_new is skipped when the method could not be built, so both failures land in the same
    // branch.
    BIO* bio = socketMethod() != nullptr ? BIO_new(socketMethod()) : nullptr;
    if (ssl == nullptr || bio == nullptr) {
      // SSL_free and BIO_free accept null, so whichever one was made is freed.
      SSL_free(ssl);
      BIO_free(bio);
      return Error("TLS handshake: out of memory: " + queuedReason(), ErrorCode::kTlsFailed);
    }
    // The descriptor rides in the BIO's data pointer; setting init marks the BIO ready for use.
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(socket.nativeHandle())));
    BIO_set_init(bio, 1);
    // The same BIO serves both directions; the SSL takes it over and frees it with itself.
    SSL_set_bio(ssl, bio, bio);
    // From here the session owns ssl and frees it, so the early returns below need no clean-up.
    auto session = std::make_unique<OpenSslSession>(std::move(socket), ssl);
    bool address = isIpAddress(serverName);
    // SNI carries only DNS names; an address is never sent as a host name.
    if (!serverName.empty() && !address) SSL_set_tlsext_host_name(ssl, serverName.c_str());
    if (verify_ && !serverName.empty()) {
      // An address is matched against IP alternative names, a DNS name through the host check; an
      // empty name sets neither, leaving the chain check alone.
      int set = address ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), serverName.c_str())
                        : SSL_set1_host(ssl, serverName.c_str());
      if (set != 1) {
        return Error("TLS: cannot check the collector's name \"" + serverName + "\"",
                     ErrorCode::kTlsFailed);
      }
    }
    // A failed handshake destroys the session, which frees the SSL and with it the BIO.
    if (Error err = session->handshake(timeout)) return err;
    return std::unique_ptr<ByteStream>(std::move(session));
  }

 private:
  SSL_CTX* const context_;
  const bool verify_;
};

Error fileError(const std::string& what, const std::string& file) {
  // The reason is read right after the failing call, so it describes this file.
  return Error("TLS: " + what + " \"" + file + "\": " + queuedReason(), ErrorCode::kTlsFailed);
}

}  // namespace

Result<std::shared_ptr<TlsContext>> TlsContext::create(const TlsSettings& settings) {
  // Cleared first so that queuedReason reports only this set-up's failures.
  ERR_clear_error();
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (context == nullptr) return Error("TLS: cannot set up: " + queuedReason());
  // Frees the context on every early return; cleared just before success to hand it over.
  struct Owner {
    SSL_CTX* context;
    ~Owner() { SSL_CTX_free(context); }
  } owner{context};

  // Only the floor is set; the highest version is left to OpenSSL.
  SSL_CTX_set_min_proto_version(context, settings.minVersion == TlsSettings::MinVersion::k1_3
                                             ? TLS1_3_VERSION
                                             : TLS1_2_VERSION);
  // Collectors often end a connection without TLS's own goodbye: an end of
  // stream, not an attack on it.
  SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  // Partial writes let sendAll advance by what went out, a retry need not pass the same buffer
  // address, and idle buffers are released.
  SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                                SSL_MODE_RELEASE_BUFFERS);
  if (settings.verify) {
    // With SSL_VERIFY_PEER a chain that fails the check ends the handshake, and connect reports
    // the verify result.
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    // An empty caFile means OpenSSL's default locations; otherwise only the given PEM bundle is
    // loaded.
    int loaded = settings.caFile.empty()
                     ? SSL_CTX_set_default_verify_paths(context)
                     : SSL_CTX_load_verify_locations(context, settings.caFile.c_str(), nullptr);
    if (loaded != 1) {
      return settings.caFile.empty()
                 ? Error("TLS: cannot load the system's trusted certificates: " + queuedReason())
                 : fileError("cannot load ca_file", settings.caFile);
    }
  } else {
    SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
  }
  // Checked after trust set-up: the certificate and key come only as a pair.
  if (settings.certFile.empty() != settings.keyFile.empty()) {
    return Error("TLS: cert_file and key_file go together: give both or neither");
  }
  if (!settings.certFile.empty()) {
    // The chain file may hold intermediates after the leaf; all are sent to the collector.
    if (SSL_CTX_use_certificate_chain_file(context, settings.certFile.c_str()) != 1) {
      return fileError("cannot load cert_file", settings.certFile);
    }
    if (SSL_CTX_use_PrivateKey_file(context, settings.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      // Loading the key already compares it with the certificate.
      bool mismatch = ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH;
      // A mismatch detected while loading gets the same wording as the explicit check below.
      return fileError(mismatch ? "key_file does not match cert_file" : "cannot load key_file",
                       settings.keyFile);
    }
    // A final check of the key against the loaded certificate, for mismatches the load itself lets
    // through.
    if (SSL_CTX_check_private_key(context) != 1) {
      return fileError("key_file does not match cert_file", settings.keyFile);
    }
  }
  // Ownership passes to OpenSslContext, which frees the SSL_CTX; Owner then frees null, which does
  // nothing.
  owner.context = nullptr;
  return std::shared_ptr<TlsContext>(std::make_shared<OpenSslContext>(context, settings.verify));
}

}  // namespace pelto::platform
