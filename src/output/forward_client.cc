#include "output/forward_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "common/base64.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "platform/tcp_socket.h"

namespace pelto::output {
namespace {

using std::chrono::milliseconds;

constexpr std::string_view kDefaultHost = "127.0.0.1";
constexpr int kDefaultPort = 24224;
constexpr milliseconds kDefaultConnectTimeout{3000};
constexpr milliseconds kDefaultWriteTimeout{2000};
constexpr milliseconds kDefaultMaxRetryWait{60000};
// How soon a post waiting for its acknowledgement notices close() where
// ending the connection does not wake the wait (Windows).
constexpr milliseconds kCloseCheck{200};
// A write ends once the message's last byte is in the system's send buffer;
// its tail may still sit there and in the collector's receive buffer, which
// together hold several megabytes, and a slow collector takes in a big
// message's tail long after that. The acknowledgement time starts once the
// collector could have read that much at a slow but working pace.
constexpr std::size_t kMostBytesInFlight = 16 << 20;
constexpr std::size_t kSlowCollectorBytesPerSecond = 256 << 10;

milliseconds timeToDrain(std::size_t messageBytes) {
  return milliseconds{std::min(messageBytes, kMostBytesInFlight) * 1000 /
                      kSlowCollectorBytesPerSecond};
}

ForwardSettings withDefaults(ForwardSettings s) {
  if (s.host.empty()) s.host = kDefaultHost;
  if (s.port == 0) s.port = kDefaultPort;
  if (s.connectTimeout.count() <= 0) s.connectTimeout = kDefaultConnectTimeout;
  if (s.writeTimeout.count() <= 0) s.writeTimeout = kDefaultWriteTimeout;
  if (s.ackTimeout.count() <= 0) s.ackTimeout = kAckTimeout;
  if (s.maxRetryWait.count() <= 0) s.maxRetryWait = kDefaultMaxRetryWait;
  if (s.retryWait.count() < 0) s.retryWait = milliseconds{0};
  if (s.maxRetries < 0) s.maxRetries = 0;
  if (s.idleCheck.count() < 0) s.idleCheck = milliseconds{0};
  return s;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The end (one past the closing brace) of the object starting at `begin`, or
// npos while it is incomplete.
std::size_t objectEnd(std::string_view text, std::size_t begin) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = begin; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return std::string_view::npos;
}

// The id of an answer in the form every collector writes, {"ack":"id"},
// without a full decode; nullopt for any other form.
std::optional<std::string_view> plainAck(std::string_view object) {
  constexpr std::string_view kHead = "{\"ack\":\"";
  constexpr std::string_view kTail = "\"}";
  if (object.size() < kHead.size() + kTail.size() || !object.starts_with(kHead) ||
      !object.ends_with(kTail)) {
    return std::nullopt;
  }
  std::string_view id = object.substr(kHead.size(), object.size() - kHead.size() - kTail.size());
  for (char c : id) {
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20 ||
        static_cast<unsigned char>(c) >= 0x80) {
      return std::nullopt;
    }
  }
  return id;
}

std::string excerpt(std::string_view text) {
  constexpr std::size_t kMax = 64;
  if (text.size() <= kMax) return std::string(text);
  return std::string(text.substr(0, kMax)) + "...";
}

}  // namespace

Error AckReader::feed(std::string_view bytes) {
  if (bytes.size() > room()) {
    return Error(fmt::format("acknowledgement longer than {} bytes", kMaxAckBytes));
  }
  if (start_ > 0) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(bytes);
  return Error();
}

Result<std::optional<std::string>> AckReader::next() {
  std::string_view text(buffer_);
  while (start_ < text.size() && isBlank(text[start_])) ++start_;
  if (start_ == text.size()) {
    clear();
    return std::optional<std::string>();
  }
  if (text[start_] != '{') {
    return Error("unexpected answer from collector: " + excerpt(text.substr(start_)));
  }
  std::size_t end = objectEnd(text, start_);
  if (end == std::string_view::npos) return std::optional<std::string>();
  std::string_view object = text.substr(start_, end - start_);
  start_ = end;
  if (auto id = plainAck(object)) return std::optional<std::string>(std::string(*id));
  Result<Value> decoded = json::decodeValue(object);
  if (!decoded.ok()) {
    return Error("unexpected answer from collector: " + decoded.error().message());
  }
  const LogObject* fields = decoded->asObject();
  const Value* ack = fields != nullptr ? fields->find("ack") : nullptr;
  const std::string* id = ack != nullptr ? ack->asString() : nullptr;
  if (id == nullptr) return Error("answer from collector without ack: " + excerpt(object));
  return std::optional<std::string>(*id);
}

bool AckReader::pending() const {
  for (std::size_t i = start_; i < buffer_.size(); ++i) {
    if (!isBlank(buffer_[i])) return true;
  }
  return false;
}

void AckReader::clear() {
  buffer_.clear();
  start_ = 0;
}

Error appendMessage(std::string& out, std::string_view tag, const TimePoint& time,
                    const LogObject& record, std::string_view chunk) {
  std::size_t mark = out.size();
  std::int64_t seconds = time.unix_nanos / 1'000'000'000;
  if (time.unix_nanos % 1'000'000'000 < 0) --seconds;
  out += '[';
  json::appendString(out, tag);
  out += ',';
  out += std::to_string(seconds);
  out += ',';
  if (Error err = json::appendObject(out, record)) {
    out.resize(mark);
    return err;
  }
  out += ",{\"chunk\":";
  json::appendString(out, chunk);
  out += "}]";
  return Error();
}

ChunkIds::ChunkIds() {
  std::random_device device;
  std::seed_seq seed{device(), device(), device(), device(),
                     device(), device(), device(), device()};
  random_.seed(seed);
}

std::string ChunkIds::next() {
  char bytes[16];
  for (std::size_t i = 0; i < sizeof bytes; i += 8) {
    std::uint64_t v = random_();
    for (std::size_t j = 0; j < 8; ++j) bytes[i + j] = static_cast<char>(v >> (8 * j));
  }
  return base64Encode(std::string_view(bytes, sizeof bytes));
}

ForwardClient::ForwardClient(ForwardSettings settings)
    : settings_(withDefaults(std::move(settings))) {}

ForwardClient::~ForwardClient() = default;

Error ForwardClient::connect() {
  std::lock_guard post(postMu_);
  if (current() != nullptr) return Error();
  Result<Connection> opened = openLocked();
  return opened.ok() ? Error() : opened.error();
}

Error ForwardClient::post(std::string_view tag, const TimePoint& time, const LogObject& record) {
  std::lock_guard post(postMu_);
  if (closed()) return Error("forward " + endpoint() + ": client closed");
  std::string chunk = chunkIds_.next();
  message_.clear();
  if (Error err = appendMessage(message_, tag, time, record, chunk)) return err;

  milliseconds wait = settings_.retryWait;
  for (int retries = 0;; ++retries) {
    Error err = attemptLocked(chunk);
    if (!err) return Error();
    if (closed()) return Error("forward " + endpoint() + ": client closed");
    if (retries >= settings_.maxRetries) {
      return Error(fmt::format("forward {}: {} (gave up after {} retries)", endpoint(),
                               err.message(), retries),
                   err.code(), err.systemCode());
    }
    if (!waitBeforeRetry(wait)) return Error("forward " + endpoint() + ": client closed");
    wait = std::min(wait * 2, settings_.maxRetryWait);
  }
}

void ForwardClient::close() {
  Connection connection;
  {
    std::lock_guard lock(stateMu_);
    closed_ = true;
    connection = std::move(connection_);
  }
  closedCv_.notify_all();
  // Wakes a post waiting on it; the socket is released with the last owner.
  if (connection != nullptr) connection->shutdown();
}

Error ForwardClient::attemptLocked(std::string_view chunk) {
  Connection connection = current();
  if (connection != nullptr &&
      (acks_.pending() || std::chrono::steady_clock::now() - lastHeard_ >= settings_.idleCheck) &&
      !stillUsableLocked(*connection)) {
    dropLocked(connection);
    connection = nullptr;
  }
  if (connection == nullptr) {
    Result<Connection> opened = openLocked();
    if (!opened.ok()) return opened.error();
    connection = std::move(*opened);
  }
  if (Error err = connection->sendAll(message_, settings_.writeTimeout)) {
    dropLocked(connection);
    return err;
  }
  auto deadline =
      std::chrono::steady_clock::now() + timeToDrain(message_.size()) + settings_.ackTimeout;
  char buffer[kMaxAckBytes];
  for (;;) {
    Result<std::optional<std::string>> ack = acks_.next();
    if (!ack.ok()) {
      dropLocked(connection);
      return ack.error();
    }
    if (ack->has_value()) {
      if (**ack == chunk) {
        lastHeard_ = std::chrono::steady_clock::now();
        return Error();
      }
      dropLocked(connection);
      return Error("acknowledgement " + excerpt(**ack) + " does not match chunk " +
                   std::string(chunk));
    }
    auto left = std::chrono::ceil<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      dropLocked(connection);
      return Error(
          "read: no acknowledgement within " + std::to_string(settings_.ackTimeout.count()) + " ms",
          ErrorCode::kTimedOut);
    }
    if (acks_.room() == 0) {
      dropLocked(connection);
      return Error(fmt::format("acknowledgement longer than {} bytes", kMaxAckBytes));
    }
    Result<std::size_t> n = connection->receive(buffer, acks_.room(), std::min(left, kCloseCheck));
    if (!n.ok() && n.error().code() == ErrorCode::kTimedOut && !closed()) continue;
    if (!n.ok()) {
      dropLocked(connection);
      return n.error();
    }
    if (Error err = acks_.feed(std::string_view(buffer, *n))) {
      dropLocked(connection);
      return err;
    }
  }
}

// Before a message goes out on a connection that has been quiet for a while,
// the connection may carry only blanks that followed the last answer. The
// end of a connection that the collector dropped while it sat idle, or an
// answer nobody asked for, means starting over on a new connection instead
// of spending a retry on it. A connection that answered just now is not
// looked at: that would cost a system call per message.
bool ForwardClient::stillUsableLocked(platform::TcpSocket& connection) {
  char buffer[256];
  while (connection.waitReadable(milliseconds{0})) {
    Result<std::size_t> n =
        connection.receive(buffer, std::min(sizeof buffer, acks_.room()), milliseconds{0});
    if (!n.ok()) return n.error().code() == ErrorCode::kTimedOut && !acks_.pending();
    if (acks_.feed(std::string_view(buffer, *n)) || acks_.pending()) return false;
  }
  return !acks_.pending();
}

Result<ForwardClient::Connection> ForwardClient::openLocked() {
  Result<platform::TcpSocket> socket =
      platform::TcpSocket::connect(settings_.host, settings_.port, settings_.connectTimeout, true);
  if (!socket.ok()) return socket.error();
  auto connection = std::make_shared<platform::TcpSocket>(std::move(*socket));
  std::lock_guard lock(stateMu_);
  if (closed_) return Error("forward " + endpoint() + ": client closed");
  connection_ = connection;
  acks_.clear();
  lastHeard_ = std::chrono::steady_clock::now();
  return connection;
}

void ForwardClient::dropLocked(const Connection& connection) {
  std::lock_guard lock(stateMu_);
  if (connection_ == connection) connection_ = nullptr;
  acks_.clear();
}

ForwardClient::Connection ForwardClient::current() {
  std::lock_guard lock(stateMu_);
  return connection_;
}

bool ForwardClient::closed() {
  std::lock_guard lock(stateMu_);
  return closed_;
}

bool ForwardClient::waitBeforeRetry(milliseconds wait) {
  if (settings_.wait) {
    settings_.wait(wait);
    return !closed();
  }
  std::unique_lock lock(stateMu_);
  return !closedCv_.wait_for(lock, wait, [this] { return closed_; });
}

std::string ForwardClient::endpoint() const {
  return platform::formatEndpoint(settings_.host, settings_.port);
}

}  // namespace pelto::output
