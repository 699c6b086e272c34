#include "support/test_collector.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <exception>
#include <optional>
#include <span>
#include <thread>
#include <utility>

#include "common/json_reader.h"

namespace pelto::testsupport {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The serving threads look at their stop flag at least this often.
constexpr milliseconds kTick{20};
constexpr milliseconds kWriteTimeout{2000};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Splits the top-level JSON array at the start of `text` into the texts of
// its elements. Returns the array's length, 0 while it is incomplete.
std::size_t splitArray(std::string_view text, std::vector<std::string_view>& elements) {
  elements.clear();
  int depth = 0;
  bool inString = false;
  std::size_t elementStart = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        if (++depth == 1) elementStart = i + 1;
        break;
      case ',':
        if (depth == 1) {
          elements.push_back(text.substr(elementStart, i - elementStart));
          elementStart = i + 1;
        }
        break;
      case ']':
      case '}':
        if (--depth == 0) {
          elements.push_back(text.substr(elementStart, i - elementStart));
          return i + 1;
        }
        break;
      default:
        break;
    }
  }
  return 0;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<CollectedMessage> decodeMessage(std::string_view text, bool full) {
  std::vector<std::string_view> elements;
  if (splitArray(text, elements) != text.size() || elements.size() != 4) return std::nullopt;
  CollectedMessage m;
  Result<Value> tag = json::decodeValue(trim(elements[0]));
  Result<Value> options = json::decodeValue(trim(elements[3]));
  if (!tag.ok() || !tag->asString() || !options.ok() || !options->asObject()) return std::nullopt;
  const Value* chunk = options->asObject()->find("chunk");
  if (chunk == nullptr || chunk->asString() == nullptr) return std::nullopt;
  std::string_view time = trim(elements[1]);
  auto [end, ec] = std::from_chars(time.data(), time.data() + time.size(), m.time);
  if (ec != std::errc() || end != time.data() + time.size()) return std::nullopt;
  m.tag = *tag->asString();
  m.chunk = *chunk->asString();
  if (full) {
    m.text = std::string(text);
    m.recordText = std::string(trim(elements[2]));
    Result<Value> record = json::decodeValue(m.recordText);
    if (!record.ok() || !record->asObject()) return std::nullopt;
    m.record = std::move(*record->asObject());
  }
  return m;
}

std::string ackFor(std::string_view chunk) { return "{\"ack\":\"" + std::string(chunk) + "\"}"; }

}  // namespace

struct TestCollector::Connection {
  platform::TcpSocket socket;
  std::string buffer;
};

struct TestCollector::PendingAnswer {
  Connection* connection;
  std::string bytes;
  Clock::time_point due;
  std::optional<CollectedMessage> acknowledges;  // recorded once sent
};

TestCollector::TestCollector() = default;
TestCollector::~TestCollector() { stop(); }

Error TestCollector::start() {
  if (thread_.joinable()) return Error();
  Result<platform::TcpSocket> listener = platform::TcpSocket::listen("127.0.0.1", port_, true);
  if (!listener.ok()) return listener.error();
  listener_ = std::move(*listener);
  port_ = listener_.localPort();
  {
    std::lock_guard lock(mu_);
    stopping_ = false;
  }
  thread_ = std::thread([this] { serve(); });
  return Error();
}

void TestCollector::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  if (thread_.joinable()) thread_.join();
}

void TestCollector::setMode(Mode mode, int count) {
  std::lock_guard lock(mu_);
  mode_ = mode;
  modeCount_ = count;
}

void TestCollector::setAnswerDelay(milliseconds delay) {
  std::lock_guard lock(mu_);
  answerDelay_ = delay;
}

void TestCollector::setReadPace(std::size_t bytes, milliseconds pause) {
  std::lock_guard lock(mu_);
  paceBytes_ = bytes;
  pacePause_ = pause;
}

void TestCollector::setAnswerTrailer(std::string trailer) {
  std::lock_guard lock(mu_);
  trailer_ = std::move(trailer);
}

void TestCollector::setKeepMessages(bool keep) {
  std::lock_guard lock(mu_);
  keep_ = keep;
}

std::vector<CollectedMessage> TestCollector::acknowledged() const {
  std::lock_guard lock(mu_);
  return acknowledged_;
}

std::vector<CollectedMessage> TestCollector::received() const {
  std::lock_guard lock(mu_);
  return received_;
}

std::size_t TestCollector::acknowledgedCount() const {
  std::lock_guard lock(mu_);
  return acknowledgedCount_;
}

std::size_t TestCollector::receivedCount() const {
  std::lock_guard lock(mu_);
  return receivedCount_;
}

std::size_t TestCollector::connectionCount() const {
  std::lock_guard lock(mu_);
  return connectionCount_;
}

std::size_t TestCollector::malformedCount() const {
  std::lock_guard lock(mu_);
  return malformedCount_;
}

bool TestCollector::waitForAcknowledged(std::size_t n, milliseconds timeout) {
  return waitFor([&] { return acknowledgedCount_ >= n; }, timeout);
}

bool TestCollector::waitForReceived(std::size_t n, milliseconds timeout) {
  return waitFor([&] { return receivedCount_ >= n; }, timeout);
}

bool TestCollector::waitFor(const std::function<bool()>& done, milliseconds timeout) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, done);
}

void TestCollector::serve() {
  try {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (stopping_) break;
      }
      serveOnce();
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "test collector: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "test collector: unknown exception\n");
  }
  pending_.clear();
  connections_.clear();
  listener_.close();
}

void TestCollector::serveOnce() {
  milliseconds wait = kTick;
  Clock::time_point now = Clock::now();
  if (now < readsResume_) {
    // Paced: the data waits in the socket buffers, and the writer with it.
    std::this_thread::sleep_for(std::min<Clock::duration>(readsResume_ - now, kTick));
    answerDue();
    return;
  }
  for (const PendingAnswer& answer : pending_) {
    wait = std::min(
        wait, std::chrono::ceil<milliseconds>(std::max(answer.due - now, Clock::duration{0})));
  }
  std::vector<const platform::TcpSocket*> sockets{&listener_};
  for (const auto& connection : connections_) sockets.push_back(&connection->socket);
  Result<std::vector<std::size_t>> ready = platform::waitAnyReadable(sockets, wait);
  if (ready.ok()) {
    // Connections are read before new ones are added: the indexes refer to
    // the list as it was.
    std::vector<Connection*> readable;
    bool listenerReady = false;
    for (std::size_t index : *ready) {
      if (index == 0) {
        listenerReady = true;
      } else {
        readable.push_back(connections_[index - 1].get());
      }
    }
    for (Connection* connection : readable) readFrom(*connection);
    if (listenerReady) acceptAll();
  }
  answerDue();
  // Drop the connections that ended, and whatever was still due on them.
  std::erase_if(pending_, [](const PendingAnswer& a) { return !a.connection->socket.isOpen(); });
  std::erase_if(connections_, [](const auto& c) { return !c->socket.isOpen(); });
}

void TestCollector::acceptAll() {
  for (;;) {
    Result<platform::TcpSocket> accepted = listener_.accept();
    if (!accepted.ok()) return;
    auto connection = std::make_unique<Connection>();
    connection->socket = std::move(*accepted);
    connections_.push_back(std::move(connection));
    {
      std::lock_guard lock(mu_);
      ++connectionCount_;
    }
    changed_.notify_all();
  }
}

void TestCollector::readFrom(Connection& connection) {
  char buffer[64 * 1024];
  std::size_t capacity = sizeof buffer;
  milliseconds pause{0};
  {
    std::lock_guard lock(mu_);
    if (pacePause_.count() > 0) {
      capacity = std::clamp<std::size_t>(paceBytes_, 1, capacity);
      pause = pacePause_;
    }
  }
  Result<std::size_t> n = connection.socket.receive(buffer, capacity, milliseconds{0});
  if (!n.ok()) {
    if (n.error().code() != ErrorCode::kTimedOut) connection.socket.close();
    return;
  }
  if (pause.count() > 0) readsResume_ = Clock::now() + pause;
  connection.buffer.append(buffer, *n);
  std::size_t used = 0;
  std::vector<std::string_view> elements;
  while (connection.socket.isOpen()) {
    std::string_view rest = std::string_view(connection.buffer).substr(used);
    std::size_t blanks = 0;
    while (blanks < rest.size() && isBlank(rest[blanks])) ++blanks;
    rest.remove_prefix(blanks);
    used += blanks;
    if (rest.empty()) break;
    if (rest.front() != '[') {
      {
        std::lock_guard lock(mu_);
        ++malformedCount_;
      }
      connection.socket.close();
      break;
    }
    std::size_t length = splitArray(rest, elements);
    if (length == 0) break;
    used += length;
    handle(connection, rest.substr(0, length));
  }
  connection.buffer.erase(0, used);
}

void TestCollector::handle(Connection& connection, std::string_view text) {
  Mode mode;
  milliseconds delay;
  bool keep;
  std::string trailer;
  {
    std::lock_guard lock(mu_);
    mode = mode_;
    trailer = trailer_;
    delay = answerDelay_;
    keep = keep_;
    if (modeCount_ > 0 && --modeCount_ == 0) {
      mode_ = Mode::kAnswer;
      modeCount_ = -1;
    }
  }
  std::optional<CollectedMessage> message = decodeMessage(text, keep);
  if (!message) {
    {
      std::lock_guard lock(mu_);
      ++malformedCount_;
    }
    connection.socket.close();
    changed_.notify_all();
    return;
  }
  // What the collector keeps is settled before the client hears anything,
  // so a client that got its answer finds its message recorded.
  std::string answer = ackFor(message->chunk) + trailer;
  Clock::time_point now = Clock::now();
  switch (mode) {
    case Mode::kAnswer:
      record(*message, true);
      if (connection.socket.sendAll(answer, kWriteTimeout)) connection.socket.close();
      return;
    case Mode::kWrongChunk:
      record(*message, false);
      if (connection.socket.sendAll(ackFor("wrong-" + message->chunk), kWriteTimeout)) {
        connection.socket.close();
      }
      return;
    case Mode::kCloseBeforeAnswer:
      record(*message, false);
      connection.socket.close();
      return;
    case Mode::kResetBeforeAnswer:
      record(*message, false);
      connection.socket.abort();
      return;
    case Mode::kSlow:
      record(*message, false);
      pending_.push_back({&connection, answer, now + delay, std::move(*message)});
      return;
    case Mode::kSplitAnswer: {
      record(*message, false);
      std::size_t half = answer.size() / 2;
      if (connection.socket.sendAll(answer.substr(0, half), kWriteTimeout)) {
        connection.socket.close();
      }
      pending_.push_back({&connection, answer.substr(half), now + delay, std::move(*message)});
      return;
    }
    case Mode::kSilent:
      record(*message, false);
      return;
  }
}

void TestCollector::answerDue() {
  Clock::time_point now = Clock::now();
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->due > now || !it->connection->socket.isOpen()) {
      ++it;
      continue;
    }
    if (it->acknowledges) {
      // Counted as received when it arrived.
      {
        std::lock_guard lock(mu_);
        ++acknowledgedCount_;
        if (keep_) acknowledged_.push_back(std::move(*it->acknowledges));
      }
      changed_.notify_all();
    }
    if (it->connection->socket.sendAll(it->bytes, kWriteTimeout)) it->connection->socket.close();
    it = pending_.erase(it);
  }
}

void TestCollector::record(const CollectedMessage& message, bool acknowledged) {
  {
    std::lock_guard lock(mu_);
    ++receivedCount_;
    if (acknowledged) ++acknowledgedCount_;
    if (keep_) {
      if (acknowledged) acknowledged_.push_back(message);
      received_.push_back(message);
    }
  }
  changed_.notify_all();
}

PingPongPeer::PingPongPeer(std::size_t requestBytes, std::string answer)
    : requestBytes_(requestBytes), answer_(std::move(answer)) {}

PingPongPeer::~PingPongPeer() { stop(); }

Error PingPongPeer::start() {
  if (thread_.joinable()) return Error();
  Result<platform::TcpSocket> listener = platform::TcpSocket::listen("127.0.0.1", port_, true);
  if (!listener.ok()) return listener.error();
  listener_ = std::move(*listener);
  port_ = listener_.localPort();
  {
    std::lock_guard lock(mu_);
    stopping_ = false;
  }
  thread_ = std::thread([this] { serve(); });
  return Error();
}

void PingPongPeer::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  if (thread_.joinable()) thread_.join();
}

void PingPongPeer::serve() {
  try {
    platform::TcpSocket connection;
    std::size_t received = 0;
    std::vector<char> buffer(64 * 1024);
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (stopping_) break;
      }
      const platform::TcpSocket* sockets[] = {&listener_, &connection};
      Result<std::vector<std::size_t>> ready = platform::waitAnyReadable(sockets, kTick);
      if (!ready.ok()) continue;
      for (std::size_t index : *ready) {
        if (index == 0) {
          Result<platform::TcpSocket> accepted = listener_.accept();
          if (accepted.ok()) {
            connection = std::move(*accepted);
            received = 0;
          }
          continue;
        }
        Result<std::size_t> n = connection.receive(buffer.data(), buffer.size(), milliseconds{0});
        if (!n.ok()) {
          if (n.error().code() != ErrorCode::kTimedOut) connection.close();
          continue;
        }
        received += *n;
        while (received >= requestBytes_) {
          received -= requestBytes_;
          if (connection.sendAll(answer_, kWriteTimeout)) connection.close();
        }
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ping-pong peer: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "ping-pong peer: unknown exception\n");
  }
  listener_.close();
}

}  // namespace pelto::testsupport
