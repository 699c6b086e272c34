/*
 * Implements TcpSocket on Linux with descriptors created SOCK_NONBLOCK and SOCK_CLOEXEC, so every
 * wait goes through poll with a deadline. connect and listen resolve the host into an AddressList,
 * which frees the getaddrinfo result on every return, then try each address in order and return
 * the first that works or the last failure. Errors carry the caller's context, the strerror text
 * and the errno value, mapped by errorCodeOfSystem so callers can test kTimedOut or
 * kConnectionReset. The object owns one descriptor in handle_, kInvalid when closed; a move hands
 * it over and leaves the source closed.
 */
#include <errno.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include "platform/socket_wait_linux.h"
#include "platform/system_error.h"
#include "platform/tcp_socket.h"

namespace pelto::platform {
namespace {

using linux_socket::bytesQueued;
using linux_socket::pollOne;
using linux_socket::remainingMillis;

using Clock = std::chrono::steady_clock;

// The errno value stays in the Error as its system code, beside the mapped ErrorCode.
Error systemError(std::string_view what, int code) {
  return Error(std::string(what) + ": " + strerror(code), errorCodeOfSystem(code), code);
}

// The setsockopt result is not checked; the socket is returned either way.
void setNoDelay(int fd) {
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

struct AddressList {
  addrinfo* head = nullptr;
  ~AddressList() {
    if (head != nullptr) freeaddrinfo(head);
  }
};

// AI_NUMERICSERV because the service is always the decimal port; `passive` adds AI_PASSIVE to ask
// for addresses to bind rather than to connect to.
Error resolve(const std::string& host, int port, bool passive, AddressList& out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  std::string service = std::to_string(port);
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &out.head);
  if (rc != 0) {
    // EAI_SYSTEM puts the reason in errno; every other code has its own text from gai_strerror.
    return Error("resolve " + host + ": " +
                 (rc == EAI_SYSTEM ? std::string(strerror(errno)) : gai_strerror(rc)));
  }
  return Error();
}

// One non-blocking connect, finished within `deadline`. Returns the
// descriptor, or -1 with the error in `err`.
int connectOne(const addrinfo& a, Clock::time_point deadline, Error& err,
               const std::string& where) {
  // SOCK_NONBLOCK makes connect return at once so the wait can be bounded by `deadline`;
  // SOCK_CLOEXEC keeps the descriptor out of child processes.
  int fd = ::socket(a.ai_family, a.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a.ai_protocol);
  if (fd < 0) {
    err = systemError("connect " + where, errno);
    return -1;
  }
  int rc = ::connect(fd, a.ai_addr, a.ai_addrlen);
  // EINPROGRESS and EINTR both leave the connection going on in the background, so both go on to
  // wait for it.
  if (rc != 0 && errno != EINPROGRESS && errno != EINTR) {
    err = systemError("connect " + where, errno);
    ::close(fd);
    return -1;
  }
  if (rc != 0) {
    // Writability ends the attempt whether it succeeded or failed. The deadline is shared, so a
    // later address gets only what earlier ones left.
    int events = pollOne(fd, POLLOUT, deadline);
    if (events <= 0) {
      err = events == 0 ? Error("connect " + where + ": i/o timeout", ErrorCode::kTimedOut)
                        : systemError("connect " + where, errno);
      ::close(fd);
      return -1;
    }
    int code = 0;
    socklen_t len = sizeof code;
    // SO_ERROR holds the outcome of the background connect, e.g. ECONNREFUSED, which becomes
    // kConnectionRefused.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &code, &len) != 0) code = errno;
    if (code != 0) {
      err = systemError("connect " + where, code);
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

}  // namespace

TcpSocket::~TcpSocket() { close(); }

TcpSocket::TcpSocket(TcpSocket&& other) noexcept
    : handle_(std::exchange(other.handle_, kInvalid)) {}

TcpSocket& TcpSocket::operator=(TcpSocket&& other) noexcept {
  // Without this check a self-move would close the descriptor and then keep its stale number.
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, kInvalid);
  }
  return *this;
}

Result<TcpSocket> TcpSocket::connect(const std::string& host, int port,
                                     std::chrono::milliseconds timeout, bool noDelay) {
  std::string where = formatEndpoint(host, port);
  AddressList addresses;
  if (Error err = resolve(host, port, false, addresses)) {
    return Error("connect " + where + ": " + err.message());
  }
  // One deadline for all addresses: with a 3 s time-out, if the first address takes 2 s to fail,
  // the second gets about 1 s.
  Clock::time_point deadline = Clock::now() + timeout;
  // Returned only when the resolver gave no address; otherwise connectOne overwrites it on each
  // failure, so the last address's error is reported.
  Error last("connect " + where + ": no address");
  for (addrinfo* a = addresses.head; a != nullptr; a = a->ai_next) {
    int fd = connectOne(*a, deadline, last, where);
    if (fd < 0) continue;
    if (noDelay) setNoDelay(fd);
    return TcpSocket(static_cast<std::uintptr_t>(fd));
  }
  return last;
}

Result<TcpSocket> TcpSocket::listen(const std::string& host, int port, bool reuseAddress) {
  std::string where = formatEndpoint(host, port);
  AddressList addresses;
  if (Error err = resolve(host, port, true, addresses)) {
    return Error("listen " + where + ": " + err.message());
  }
  Error last("listen " + where + ": no address");
  for (addrinfo* a = addresses.head; a != nullptr; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last = systemError("listen " + where, errno);
      continue;
    }
    // Set before bind, since the option only affects binds made after it.
    if (reuseAddress) {
      int on = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    // A failed bind or listen (EADDRINUSE, for one, maps to kOther) closes the descriptor and
    // tries the next address.
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      last = systemError("listen " + where, errno);
      ::close(fd);
      continue;
    }
    // Only the first address that binds is used, even when the name resolves to both IPv4 and
    // IPv6.
    return TcpSocket(static_cast<std::uintptr_t>(fd));
  }
  return last;
}

Result<TcpSocket> TcpSocket::listenExclusive(const std::string& host, int port) {
  // SO_REUSEADDR alone: Linux refuses a second listener on the port anyway.
  return listen(host, port, true);
}

Result<TcpSocket> TcpSocket::accept() {
  for (;;) {
    // accept4 makes the accepted descriptor non-blocking and close-on-exec in the same call.
    int fd = ::accept4(static_cast<int>(handle_), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      setNoDelay(fd);
      return TcpSocket(static_cast<std::uintptr_t>(fd));
    }
    // ECONNABORTED is a pending connection that ended before it was taken; the loop tries the next
    // one.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    // Reported as kTimedOut so a polling caller treats it as nothing to do yet.
    if (errno == EAGAIN || errno == EWOULDBLOCK)
      return Error("accept: none pending", ErrorCode::kTimedOut);
    return systemError("accept", errno);
  }
}

namespace {

// Bytes written to the socket that its peer has not taken yet; -1 when the
// system does not say.

}  // namespace

Error TcpSocket::sendAll(std::string_view data, std::chrono::milliseconds timeout) {
  if (!isOpen()) return Error("write: socket closed", ErrorCode::kConnectionClosed);
  int fd = static_cast<int>(handle_);
  Clock::time_point deadline = Clock::now() + timeout;
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of a SIGPIPE that would end
    // the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      // A peer that keeps reading, however slowly, keeps the write alive.
      deadline = Clock::now() + timeout;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Queue length before the wait, compared after a time-out to tell a slow peer from a stalled
      // one.
      const int queuedBefore = bytesQueued(fd);
      int events = pollOne(fd, POLLOUT, deadline);
      if (events < 0) return systemError("write", errno);
      if (events == 0) {
        // The socket counts as writable only once a good part of its
        // buffer is free, which a peer reading slowly may take longer than
        // the time-out to free: what it did take is progress too.
        const int queuedAfter = bytesQueued(fd);
        // E.g. 200000 bytes queued before and 150000 after: the peer took 50000, so the deadline
        // restarts; equal counts, or -1 from either ioctl, give kTimedOut.
        if (queuedBefore >= 0 && queuedAfter >= 0 && queuedAfter < queuedBefore) {
          deadline = Clock::now() + timeout;
          continue;
        }
        return Error("write: i/o timeout", ErrorCode::kTimedOut);
      }
      continue;
    }
    // A send returning 0 is reported as EPIPE, hence kConnectionReset.
    return systemError("write", n < 0 ? errno : EPIPE);
  }
  return Error();
}

Result<std::size_t> TcpSocket::sendSome(std::string_view data) {
  if (!isOpen()) return Error("write: socket closed", ErrorCode::kConnectionClosed);
  for (;;) {
    ssize_t n =
        ::send(static_cast<int>(handle_), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    // A full buffer gives EAGAIN, reported as 0 written; the caller keeps the unsent rest.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::size_t{0};
    return systemError("write", errno);
  }
}

// Polls first and reads only once the descriptor is readable; an EAGAIN after the wake polls again
// against the same deadline, so the time-out is not restarted.
Result<std::size_t> TcpSocket::receive(char* buffer, std::size_t capacity,
                                       std::chrono::milliseconds timeout) {
  if (!isOpen()) return Error("read: socket closed", ErrorCode::kConnectionClosed);
  int fd = static_cast<int>(handle_);
  Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    int events = pollOne(fd, POLLIN, deadline);
    if (events < 0) return systemError("read", errno);
    if (events == 0) return Error("read: i/o timeout", ErrorCode::kTimedOut);
    ssize_t n = ::recv(fd, buffer, capacity, 0);
    if (n > 0) return static_cast<std::size_t>(n);
    // recv returning 0 is the peer's orderly end of stream.
    if (n == 0) return Error("read: connection closed by peer", ErrorCode::kConnectionClosed);
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return systemError("read", errno);
  }
}

bool TcpSocket::waitReadable(std::chrono::milliseconds timeout) const {
  if (!isOpen()) return false;
  // Any non-zero revents counts, so a hang-up or error reports readable; a poll failure counts as
  // not readable.
  return pollOne(static_cast<int>(handle_), POLLIN, Clock::now() + timeout) > 0;
}

void TcpSocket::shutdown() {
  // SHUT_RDWR keeps the descriptor, so a concurrent poll or recv on it stays valid and wakes.
  if (isOpen()) ::shutdown(static_cast<int>(handle_), SHUT_RDWR);
}

void TcpSocket::close() {
  if (!isOpen()) return;
  ::close(static_cast<int>(handle_));
  // Resetting to kInvalid makes a second close, and the destructor after it, do nothing.
  handle_ = kInvalid;
}

void TcpSocket::abort() {
  if (!isOpen()) return;
  // Lingering on with a zero time makes close send a reset and drop unsent data.
  linger l{};
  l.l_onoff = 1;
  l.l_linger = 0;
  ::setsockopt(static_cast<int>(handle_), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close();
}

bool TcpSocket::isOpen() const { return handle_ != kInvalid; }

// Mainly for a listener bound to port 0; the port is stored in network byte order, hence ntohs.
int TcpSocket::localPort() const {
  if (!isOpen()) return 0;
  sockaddr_storage address{};
  socklen_t len = sizeof address;
  if (::getsockname(static_cast<int>(handle_), reinterpret_cast<sockaddr*>(&address), &len) != 0) {
    return 0;
  }
  if (address.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  }
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  }
  return 0;
}

Result<std::vector<std::size_t>> waitAnyReadable(std::span<const TcpSocket* const> sockets,
                                                 std::chrono::milliseconds timeout) {
  // Only open sockets go into the poll set; `index` maps each slot back to its place in `sockets`,
  // e.g. {A, closed, C} gives slots for A and C with index {0, 2}.
  std::vector<pollfd> fds;
  std::vector<std::size_t> index;
  fds.reserve(sockets.size());
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    if (sockets[i] == nullptr || !sockets[i]->isOpen()) continue;
    fds.push_back(pollfd{static_cast<int>(sockets[i]->handle_), POLLIN, 0});
    index.push_back(i);
  }
  // With no open sockets poll gets an empty set and just waits out the time-out, returning none.
  Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    int rc = ::poll(fds.data(), fds.size(), remainingMillis(deadline));
    // EINTR retries against the fixed deadline, so interruptions do not lengthen the wait.
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return systemError("poll", errno);
    std::vector<std::size_t> ready;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // Any revents counts, including POLLHUP and POLLERR, so the caller's next read sees the end
      // or the error.
      if (fds[i].revents != 0) ready.push_back(index[i]);
    }
    return ready;
  }
}

}  // namespace pelto::platform
