// Winsock sockets. select() is used for every wait: unlike WSAPoll it reports
// a failed connect on every Windows version. The sets are sized for the
// tests' collector, the only user that waits on more than one socket.
#define FD_SETSIZE 1024
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/system_error.h"
#include "platform/tcp_socket.h"

namespace pelto::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Winsock must be started once per process before any other call; it stays
// up until the process ends.
void startWinsock() {
  // call_once makes concurrent first calls start Winsock once; nothing calls WSACleanup, so it
  // stays up.
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

// Looks up the system's text for a Win32 or Winsock code and trims trailing line breaks, spaces
// and full stops so it reads inside a longer message; a code with no text, or none fitting the
// 256-byte buffer, gives "winsock error N".
std::string describe(int code) {
  char buffer[256];
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           static_cast<DWORD>(code), 0, buffer, sizeof buffer, nullptr);
  while (n > 0 && (buffer[n - 1] == '\n' || buffer[n - 1] == '\r' || buffer[n - 1] == ' ' ||
                   buffer[n - 1] == '.')) {
    --n;
  }
  if (n == 0) return "winsock error " + std::to_string(code);
  return std::string(buffer, n);
}

Error systemError(std::string_view what, int code) {
  return Error(std::string(what) + ": " + describe(code), errorCodeOfSystem(code), code);
}

// Rounds up to whole microseconds so a wait never ends before the deadline; a past deadline gives
// zero, which makes select only look. E.g. 1.5 s left gives tv_sec 1, tv_usec 500000. The upper
// cap keeps tv_sec within a long.
timeval remaining(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - Clock::now()).count();
  if (left < 0) left = 0;
  if (left > 1'000'000'000'000) left = 1'000'000'000'000;
  timeval tv;
  tv.tv_sec = static_cast<long>(left / 1'000'000);
  tv.tv_usec = static_cast<long>(left % 1'000'000);
  return tv;
}

enum class Wait { kRead, kWrite, kConnect };

// Waits on one socket until `deadline`: 1 when ready, 0 on time-out, -1
// with the Winsock error in `code`.
int selectOne(SOCKET s, Wait wait, Clock::time_point deadline, int& code) {
  fd_set readable, writable, failed;
  FD_ZERO(&readable);
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  if (wait == Wait::kRead) FD_SET(s, &readable);
  if (wait != Wait::kRead) FD_SET(s, &writable);
  if (wait == Wait::kConnect) FD_SET(s, &failed);
  timeval tv = remaining(deadline);
  int rc = ::select(0, &readable, &writable, &failed, &tv);
  if (rc == SOCKET_ERROR) {
    code = WSAGetLastError();
    return -1;
  }
  return rc > 0 ? 1 : 0;
}

bool setNonBlocking(SOCKET s) {
  u_long on = 1;
  // FIONBIO with a non-zero value turns blocking off; false leaves the Winsock error for the
  // caller to read.
  return ioctlsocket(s, FIONBIO, &on) == 0;
}

void setNoDelay(SOCKET s) {
  BOOL on = TRUE;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

struct AddressList {
  addrinfo* head = nullptr;
  ~AddressList() {
    if (head != nullptr) freeaddrinfo(head);
  }
};

Error resolve(const std::string& host, int port, bool passive, AddressList& out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // getaddrinfo returns Winsock error codes on Windows, so describe can word them.
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  std::string service = std::to_string(port);
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &out.head);
  if (rc != 0) return Error("resolve " + host + ": " + describe(rc));
  return Error();
}

SOCKET connectOne(const addrinfo& a, Clock::time_point deadline, Error& err,
                  const std::string& where) {
  // Made plain, then non-inheritable and non-blocking in separate calls, which the Linux side gets
  // from socket flags.
  SOCKET s = ::socket(a.ai_family, a.ai_socktype, a.ai_protocol);
  if (s == INVALID_SOCKET) {
    err = systemError("connect " + where, WSAGetLastError());
    return INVALID_SOCKET;
  }
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  if (!setNonBlocking(s)) {
    err = systemError("connect " + where, WSAGetLastError());
    closesocket(s);
    return INVALID_SOCKET;
  }
  if (::connect(s, a.ai_addr, static_cast<int>(a.ai_addrlen)) != 0) {
    int code = WSAGetLastError();
    // Winsock reports a connect still in progress as WSAEWOULDBLOCK.
    if (code != WSAEWOULDBLOCK) {
      err = systemError("connect " + where, code);
      closesocket(s);
      return INVALID_SOCKET;
    }
    int rc = selectOne(s, Wait::kConnect, deadline, code);
    if (rc <= 0) {
      err = rc == 0 ? Error("connect " + where + ": i/o timeout", ErrorCode::kTimedOut)
                    : systemError("connect " + where, code);
      closesocket(s);
      return INVALID_SOCKET;
    }
    int soError = 0;
    int len = sizeof soError;
    // Reached when either set fired; SO_ERROR tells success from failure, e.g. WSAECONNREFUSED
    // becomes kConnectionRefused.
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError), &len) != 0) {
      soError = WSAGetLastError();
    }
    if (soError != 0) {
      err = systemError("connect " + where, soError);
      closesocket(s);
      return INVALID_SOCKET;
    }
  }
  return s;
}

SOCKET native(std::uintptr_t handle) { return static_cast<SOCKET>(handle); }

}  // namespace

TcpSocket::~TcpSocket() { close(); }

TcpSocket::TcpSocket(TcpSocket&& other) noexcept
    : handle_(std::exchange(other.handle_, kInvalid)) {}

// The self-move check keeps a self-assignment from closing the socket it keeps.
TcpSocket& TcpSocket::operator=(TcpSocket&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, kInvalid);
  }
  return *this;
}

Result<TcpSocket> TcpSocket::connect(const std::string& host, int port,
                                     std::chrono::milliseconds timeout, bool noDelay) {
  // Winsock must be up before getaddrinfo or socket.
  startWinsock();
  std::string where = formatEndpoint(host, port);
  AddressList addresses;
  if (Error err = resolve(host, port, false, addresses)) {
    return Error("connect " + where + ": " + err.message());
  }
  // As on Linux, one deadline is shared by all resolved addresses.
  Clock::time_point deadline = Clock::now() + timeout;
  Error last("connect " + where + ": no address");
  for (addrinfo* a = addresses.head; a != nullptr; a = a->ai_next) {
    SOCKET s = connectOne(*a, deadline, last, where);
    if (s == INVALID_SOCKET) continue;
    if (noDelay) setNoDelay(s);
    return TcpSocket(static_cast<std::uintptr_t>(s));
  }
  return last;
}

namespace {

// A listening socket on `host`:`port` with the socket option `reuse` set
// before binding (0: none), or INVALID_SOCKET with the error in `last`.
SOCKET listenSocket(const std::string& host, int port, int reuse, Error& last) {
  // Listening can be the first Winsock use in the process, so it starts Winsock too.
  startWinsock();
  std::string where = formatEndpoint(host, port);
  AddressList addresses;
  if (Error err = resolve(host, port, true, addresses)) {
    last = Error("listen " + where + ": " + err.message());
    return INVALID_SOCKET;
  }
  // Kept only when no address was tried; each failure below replaces it.
  last = Error("listen " + where + ": no address");
  for (addrinfo* a = addresses.head; a != nullptr; a = a->ai_next) {
    SOCKET s = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (s == INVALID_SOCKET) {
      last = systemError("listen " + where, WSAGetLastError());
      continue;
    }
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    // `reuse` is the option name itself, SO_REUSEADDR or SO_EXCLUSIVEADDRUSE, set before bind,
    // where it takes effect.
    if (reuse != 0) {
      BOOL on = TRUE;
      ::setsockopt(s, SOL_SOCKET, reuse, reinterpret_cast<const char*>(&on), sizeof on);
    }
    // Evaluated left to right, so a failure of any step stops the rest, closes the socket and
    // moves to the next address.
    if (!setNonBlocking(s) || ::bind(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0 ||
        ::listen(s, SOMAXCONN) != 0) {
      last = systemError("listen " + where, WSAGetLastError());
      closesocket(s);
      continue;
    }
    return s;
  }
  // `last` now holds the failure of the last address tried.
  return INVALID_SOCKET;
}

}  // namespace

Result<TcpSocket> TcpSocket::listen(const std::string& host, int port, bool reuseAddress) {
  Error error;
  SOCKET s = listenSocket(host, port, reuseAddress ? SO_REUSEADDR : 0, error);
  if (s == INVALID_SOCKET) return error;
  return TcpSocket(static_cast<std::uintptr_t>(s));
}

Result<TcpSocket> TcpSocket::listenExclusive(const std::string& host, int port) {
  Error error;
  // SO_EXCLUSIVEADDRUSE keeps any other socket from binding the port while this one listens.
  SOCKET s = listenSocket(host, port, SO_EXCLUSIVEADDRUSE, error);
  if (s == INVALID_SOCKET) return error;
  return TcpSocket(static_cast<std::uintptr_t>(s));
}

Result<TcpSocket> TcpSocket::accept() {
  for (;;) {
    SOCKET s = ::accept(native(handle_), nullptr, nullptr);
    if (s != INVALID_SOCKET) {
      // Winsock's accept takes no flags, so the new socket is made non-inheritable, non-blocking
      // and TCP_NODELAY here.
      SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
      setNonBlocking(s);
      setNoDelay(s);
      return TcpSocket(static_cast<std::uintptr_t>(s));
    }
    int code = WSAGetLastError();
    // WSAECONNRESET is a pending connection the peer reset before it was taken; the loop tries the
    // next one.
    if (code == WSAECONNRESET || code == WSAEINTR) continue;
    // Mapped to kTimedOut, as on Linux, for a polling caller.
    if (code == WSAEWOULDBLOCK) return Error("accept: none pending", ErrorCode::kTimedOut);
    return systemError("accept", code);
  }
}

namespace {
// Pieces of at most 64 KiB, which also keeps the length within send's int.
constexpr std::size_t kSendPiece = 64 * 1024;
// How long a refused send waits before trying again, whether or not writability is reported.
constexpr std::chrono::milliseconds kSendRetry{50};
}  // namespace

Error TcpSocket::sendAll(std::string_view data, std::chrono::milliseconds timeout) {
  if (!isOpen()) return Error("write: socket closed", ErrorCode::kConnectionClosed);
  SOCKET s = native(handle_);
  Clock::time_point deadline = Clock::now() + timeout;
  while (!data.empty()) {
    // Pieces the send buffer can take while a slow peer has drained only
    // part of it: Wine refuses a large send outright rather than take part.
    int chunk = data.size() > kSendPiece ? kSendPiece : static_cast<int>(data.size());
    // E.g. 200 KiB goes in sends of at most 64 KiB, each resetting the deadline when it takes
    // something.
    int n = ::send(s, data.data(), chunk, 0);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      // A peer that keeps reading, however slowly, keeps the write alive.
      deadline = Clock::now() + timeout;
      continue;
    }
    int code = WSAGetLastError();
    // Winsock reports a full send buffer as WSAEWOULDBLOCK.
    if (n == SOCKET_ERROR && code == WSAEWOULDBLOCK) {
      // Writability is not always reported when a slow peer frees only some
      // room (Wine): the send is tried again after a short wait anyway.
      int rc = selectOne(s, Wait::kWrite, std::min(deadline, Clock::now() + kSendRetry), code);
      if (rc < 0) return systemError("write", code);
      // Fails only once the whole deadline has passed; with a 5 s time-out and a stalled peer,
      // send is retried about every 50 ms until then.
      if (rc == 0 && Clock::now() >= deadline)
        return Error("write: i/o timeout", ErrorCode::kTimedOut);
      continue;
    }
    // Other codes end the write, e.g. WSAECONNRESET gives kConnectionReset.
    return systemError("write", code);
  }
  return Error();
}

Result<std::size_t> TcpSocket::sendSome(std::string_view data) {
  if (!isOpen()) return Error("write: socket closed", ErrorCode::kConnectionClosed);
  // One piece at most, as in sendAll; the caller keeps what was not taken.
  int chunk = data.size() > kSendPiece ? kSendPiece : static_cast<int>(data.size());
  int n = ::send(native(handle_), data.data(), chunk, 0);
  if (n >= 0) return static_cast<std::size_t>(n);
  int code = WSAGetLastError();
  // WSAEINTR is reported like a full buffer: nothing written, try later.
  if (code == WSAEWOULDBLOCK || code == WSAEINTR) return std::size_t{0};
  return systemError("write", code);
}

Result<std::size_t> TcpSocket::receive(char* buffer, std::size_t capacity,
                                       std::chrono::milliseconds timeout) {
  if (!isOpen()) return Error("read: socket closed", ErrorCode::kConnectionClosed);
  SOCKET s = native(handle_);
  Clock::time_point deadline = Clock::now() + timeout;
  // recv takes an int length, so larger buffers are read at most 2^30 bytes at a time.
  int size = capacity > 1 << 30 ? 1 << 30 : static_cast<int>(capacity);
  for (;;) {
    int code = 0;
    int rc = selectOne(s, Wait::kRead, deadline, code);
    if (rc < 0) return systemError("read", code);
    if (rc == 0) return Error("read: i/o timeout", ErrorCode::kTimedOut);
    int n = ::recv(s, buffer, size, 0);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) return Error("read: connection closed by peer", ErrorCode::kConnectionClosed);
    code = WSAGetLastError();
    // Readiness that vanished before recv waits again against the same deadline.
    if (code == WSAEWOULDBLOCK || code == WSAEINTR) continue;
    return systemError("read", code);
  }
}

bool TcpSocket::waitReadable(std::chrono::milliseconds timeout) const {
  if (!isOpen()) return false;
  int code = 0;
  // A select failure counts as not readable, like a time-out.
  return selectOne(native(handle_), Wait::kRead, Clock::now() + timeout, code) > 0;
}

void TcpSocket::shutdown() {
  // SD_BOTH keeps the socket handle, so a concurrent select on it stays valid.
  if (isOpen()) ::shutdown(native(handle_), SD_BOTH);
}

void TcpSocket::close() {
  if (!isOpen()) return;
  closesocket(native(handle_));
  handle_ = kInvalid;
}

void TcpSocket::abort() {
  if (!isOpen()) return;
  linger l{};
  l.l_onoff = 1;
  // A zero linger time makes closesocket reset the connection and drop unsent data.
  l.l_linger = 0;
  ::setsockopt(native(handle_), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
  close();
}

bool TcpSocket::isOpen() const { return handle_ != kInvalid; }

int TcpSocket::localPort() const {
  if (!isOpen()) return 0;
  sockaddr_storage address{};
  int len = sizeof address;
  // Port 0 when getsockname fails or the family is neither IPv4 nor IPv6.
  if (::getsockname(native(handle_), reinterpret_cast<sockaddr*>(&address), &len) != 0) return 0;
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
  fd_set readable;
  FD_ZERO(&readable);
  std::size_t count = 0;
  for (const TcpSocket* socket : sockets) {
    if (socket == nullptr || !socket->isOpen()) continue;
    // FD_SETSIZE is raised to 1024 above; more open sockets than that fail before any wait.
    if (count == FD_SETSIZE) return Error("poll: too many sockets");
    FD_SET(native(socket->handle_), &readable);
    ++count;
  }
  if (count == 0) {
    // select() refuses empty sets.
    std::this_thread::sleep_for(timeout);
    return std::vector<std::size_t>{};
  }
  // Unlike the Linux version, an interrupted wait is not retried; select returns once.
  timeval tv = remaining(Clock::now() + timeout);
  if (::select(0, &readable, nullptr, nullptr, &tv) == SOCKET_ERROR) {
    return systemError("poll", WSAGetLastError());
  }
  std::vector<std::size_t> ready;
  // Walks `sockets` again in the same order, skipping the same entries, so the indexes returned
  // are positions in `sockets`.
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    if (sockets[i] == nullptr || !sockets[i]->isOpen()) continue;
    if (FD_ISSET(native(sockets[i]->handle_), &readable)) ready.push_back(i);
  }
  return ready;
}

}  // namespace pelto::platform
