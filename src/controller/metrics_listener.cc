/*
 * Serves a metrics text and a JSON health check over HTTP from one background thread. start parses
 * the address, and bind opens the listening socket and only then starts the thread. The thread
 * waits for readable sockets, accepts clients, reads each request head until scanRequestHead says
 * it is whole, then builds the answer once and writes it, perhaps over several passes, before
 * closing. The destructor stops the thread through an atomic flag and a condition variable.
 */
#include "controller/metrics_listener.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

#include "common/json_writer.h"
#include "controller/http_request_head.h"
#include "platform/process_stats.h"
#include "platform/tcp_socket.h"

namespace pelto {

namespace {

using Clock = std::chrono::steady_clock;

// Scrapes come a few at a time, every few seconds, with heads of a few
// hundred bytes: these bounds leave them room and hold what a hostile
// client can take to a few hundred kilobytes and a few descriptors.
constexpr std::size_t kHeadLimit = 8 * 1024;
// Counted from accept to the end of the answer. Past it the connection is aborted, whether it is
// still reading or already writing.
constexpr std::chrono::seconds kRequestDeadline{5};
// Once 64 connections are open, each new one evicts the oldest.
constexpr std::size_t kMaxConnections = 64;
// How long the loop waits before it looks at the stop flag and the
// deadlines again, and, while an answer waits for room, before it tries
// to send more.
constexpr std::chrono::milliseconds kLoopSlice{100};
// Writable sockets are not waited for, so while any answer is pending the loop wakes this often to
// send more.
constexpr std::chrono::milliseconds kSendRetry{10};

constexpr const char* kMetricsType = "text/plain; version=0.0.4; charset=utf-8";

std::string answerText(int status, std::string_view reason, std::string_view contentType,
                       std::string_view body, bool withBody) {
  // Every answer closes the connection. Content-Length is the body's size even when the body is
  // left out, as a HEAD answer requires.
  std::string text = "HTTP/1.1 " + std::to_string(status) + " ";
  text += reason;
  text += "\r\n";
  if (!contentType.empty()) {
    text += "Content-Type: ";
    text += contentType;
    text += "\r\n";
  }
  text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  if (status == 405) text += "Allow: GET, HEAD\r\n";
  text += "Connection: close\r\n\r\n";
  if (withBody) text += body;
  return text;
}

}  // namespace

Result<ListenAddress> parseListenAddress(const std::string& address) {
  // Splits at the last colon, so "[::1]:9100" gives host "[::1]" and port "9100" before the
  // brackets are removed.
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos || colon == 0) {
    return Error("metrics address " + address + ": expected host:port");
  }
  std::string host = address.substr(0, colon);
  if (host.front() == '[') {
    // At least three characters, so the brackets hold a non-empty address.
    if (host.size() < 3 || host.back() != ']') {
      return Error("metrics address " + address + ": an IPv6 address ends with ']'");
    }
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return Error("metrics address " + address + ": an IPv6 address goes in brackets");
  }
  const std::string_view digits = std::string_view(address).substr(colon + 1);
  int port = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // The digits must fill the rest of the string, so "80x" and an empty port fail. A leading "-"
  // parses but is caught by the range check; 0 is accepted.
  if (ec != std::errc() || end != digits.data() + digits.size() || port < 0 || port > 65535) {
    return Error("metrics address " + address + ": the port is not a number from 0 to 65535");
  }
  return ListenAddress{std::move(host), port};
}

std::string healthBody(const std::vector<std::string>& failing) {
  // For failing {"a"} the body is {"status":"unhealthy","failing":["a"]}.
  if (failing.empty()) return "{\"status\":\"ok\"}\n";
  std::string body = "{\"status\":\"unhealthy\",\"failing\":[";
  for (std::size_t i = 0; i < failing.size(); ++i) {
    if (i > 0) body.push_back(',');
    json::appendString(body, failing[i]);
  }
  body += "]}\n";
  return body;
}

class MetricsListener::Impl {
 public:
  // The four process readings are registered once here and updated only when /metrics is asked
  // for.
  Impl(metrics::Registry& registry, HealthCheck health)
      : registry_(registry),
        health_(std::move(health)),
        resident_(registry.gauge("process_resident_memory_bytes",
                                 "Resident memory size in bytes (Windows: working set).", {},
                                 metrics::Keep::kAlways)),
        descriptors_(registry.gauge("process_open_fds",
                                    "Number of open file descriptors (Windows: handles).", {},
                                    metrics::Keep::kAlways)),
        cpu_(registry.reading("process_cpu_seconds_total",
                              "Total user and system CPU time spent in seconds.",
                              metrics::ReadingType::kCounter, {}, metrics::Keep::kAlways)),
        start_(registry.reading("process_start_time_seconds",
                                "Start time of the process since unix epoch in seconds.",
                                metrics::ReadingType::kGauge, {}, metrics::Keep::kAlways)) {}

  ~Impl() {
    if (thread_.joinable()) {
      {
        std::lock_guard<std::mutex> lock(pauseMu_);
        // The flag is set under pauseMu_, so the loop cannot check it and then start a pause that
        // misses the notification.
        stopping_.store(true);
      }
      pause_.notify_all();
      thread_.join();
    }
  }

  int port() const { return listener_.localPort(); }

  Error bind(const ListenAddress& address) {
    Result<platform::TcpSocket> listening =
        platform::TcpSocket::listenExclusive(address.host, address.port);
    if (!listening.ok()) {
      return Error("cannot listen on " + address.host + " port " + std::to_string(address.port) +
                   " (in use, or not an address of this host)");
    }
    listener_ = std::move(*listening);
    // The thread starts only after the socket listens, so serve never sees a closed listener.
    thread_ = std::thread([this] { serve(); });
    return Error();
  }

 private:
  // One client. It is reading its request until `answer` is set, then
  // writing `answer` from `sent` on.
  struct Connection {
    platform::TcpSocket socket;
    Clock::time_point deadline;
    std::string received;
    std::string answer;
    std::size_t sent = 0;
    bool done = false;  // to be closed
    bool writing() const { return !answer.empty(); }
  };

  // Index 0 of `waited` is always the listener. waitedConnections runs parallel to it, with
  // nullptr in that first slot.
  void serve() {
    std::vector<const platform::TcpSocket*> waited;
    std::vector<Connection*> waitedConnections;
    while (!stopping_.load()) {
      waited.assign(1, &listener_);
      waitedConnections.assign(1, nullptr);
      bool anyWriting = false;
      for (Connection& connection : connections_) {
        // Connections that are writing are not waited on for reading; the pass below sends more of
        // their answers.
        if (connection.writing()) {
          anyWriting = true;
          continue;
        }
        waited.push_back(&connection.socket);
        waitedConnections.push_back(&connection);
      }
      Result<std::vector<std::size_t>> ready =
          platform::waitAnyReadable(waited, anyWriting ? kSendRetry : kLoopSlice);
      if (!ready.ok()) {
        // Not expected of a wait on open sockets; pause so as not to spin.
        std::unique_lock<std::mutex> lock(pauseMu_);
        pause_.wait_for(lock, kLoopSlice, [this] { return stopping_.load(); });
        continue;
      }
      for (std::size_t index : *ready) {
        if (index == 0) {
          acceptPending();
        } else {
          readFrom(*waitedConnections[index]);
        }
      }
      const Clock::time_point now = Clock::now();
      // Each pass sends more of every pending answer and enforces deadlines, whether or not
      // anything was readable.
      for (Connection& connection : connections_) {
        if (connection.done) continue;
        if (connection.writing()) writeTo(connection);
        if (!connection.done && now >= connection.deadline) {
          connection.socket.abort();
          connection.done = true;
        }
      }
      // Removal waits for the end of the pass, because closeOldest and the loops above hold
      // references into the list.
      connections_.remove_if([](const Connection& connection) { return connection.done; });
    }
    // On stop, connections are aborted, not given their answers.
    for (Connection& connection : connections_) connection.socket.abort();
    connections_.clear();
    listener_.close();
  }

  void acceptPending() {
    std::size_t open = static_cast<std::size_t>(
        std::count_if(connections_.begin(), connections_.end(),
                      [](const Connection& connection) { return !connection.done; }));
    // Bounded, so that a flood of connections cannot keep the loop here.
    for (std::size_t i = 0; i < kMaxConnections; ++i) {
      // Accepts until accept fails, at most kMaxConnections times per call.
      Result<platform::TcpSocket> accepted = listener_.accept();
      if (!accepted.ok()) return;
      if (open >= kMaxConnections) {
        closeOldest();
      } else {
        ++open;
      }
      Connection& connection = connections_.emplace_back();
      connection.socket = std::move(*accepted);
      connection.deadline = Clock::now() + kRequestDeadline;
    }
  }

  // Makes room for a new connection: the oldest one still reading its
  // request goes first, as an answer being written is nearly done. It is
  // only marked, as the loop may still hold it.
  void closeOldest() {
    Connection* oldest = nullptr;
    // First looks among connections still reading. Writing ones are looked at only when no
    // connection is reading.
    for (const bool takeWriting : {false, true}) {
      for (Connection& connection : connections_) {
        if (connection.done || connection.writing() != takeWriting) continue;
        // The earliest deadline is the earliest accept, since every deadline is the accept time
        // plus the same constant.
        if (oldest == nullptr || connection.deadline < oldest->deadline) oldest = &connection;
      }
      if (oldest != nullptr) break;
    }
    if (oldest == nullptr) return;
    oldest->socket.abort();
    oldest->done = true;
  }

  void readFrom(Connection& connection) {
    if (connection.done) return;
    char buffer[4096];
    // Never reads past kHeadLimit, so `received` stays within 8 KiB.
    const std::size_t room = std::min(sizeof buffer, kHeadLimit - connection.received.size());
    // A zero wait, as the socket was reported readable. kTimedOut means nothing came, and the
    // connection stays open.
    Result<std::size_t> got = connection.socket.receive(buffer, room, std::chrono::milliseconds(0));
    if (!got.ok()) {
      if (got.error().code() != ErrorCode::kTimedOut) {
        connection.socket.abort();
        connection.done = true;
      }
      return;
    }
    connection.received.append(buffer, *got);
    const HttpRequestHead head = scanRequestHead(connection.received, kHeadLimit);
    switch (head.state) {
      case HttpRequestHead::State::kIncomplete:
        return;
      case HttpRequestHead::State::kTooLarge:
        connection.answer =
            answerText(431, "Request Header Fields Too Large", "text/plain", "", true);
        break;
      case HttpRequestHead::State::kMalformed:
        connection.answer = answerText(400, "Bad Request", "text/plain", "", true);
        break;
      case HttpRequestHead::State::kComplete:
        connection.answer = answer(head);
        break;
    }
    // The request bytes are freed once the answer is chosen. Because writing connections are not
    // waited on for reading, anything else the client sends is not read until the close.
    connection.received.clear();
    connection.received.shrink_to_fit();
    writeTo(connection);
  }

  std::string answer(const HttpRequestHead& head) {
    const bool known = head.path == "/metrics" || head.path == "/health";
    if (!known) return answerText(404, "Not Found", "text/plain", "", true);
    // HEAD gets the same status and headers as GET, without the body.
    const bool withBody = head.method == "GET";
    if (!withBody && head.method != "HEAD") {
      return answerText(405, "Method Not Allowed", "text/plain", "", true);
    }
    if (head.path == "/metrics") {
      // Stats are refreshed just before rendering; if they cannot be read, the previous values are
      // served.
      if (Result<platform::ProcessStats> stats = platform::processStats(); stats.ok()) {
        resident_->set(static_cast<std::int64_t>(stats->residentBytes));
        descriptors_->set(static_cast<std::int64_t>(stats->openDescriptors));
        cpu_->set(stats->cpuSeconds);
        start_->set(stats->startTimeSeconds);
      }
      return answerText(200, "OK", kMetricsType, registry_.render(), withBody);
    }
    const std::vector<std::string> failing = health_();
    return answerText(failing.empty() ? 200 : 503, failing.empty() ? "OK" : "Service Unavailable",
                      "application/json", healthBody(failing), withBody);
  }

  void writeTo(Connection& connection) {
    Result<std::size_t> sent =
        connection.socket.sendSome(std::string_view(connection.answer).substr(connection.sent));
    if (!sent.ok()) {
      connection.socket.abort();
      connection.done = true;
      return;
    }
    connection.sent += *sent;
    if (connection.sent < connection.answer.size()) return;
    // Whatever else the client sent is read first: closing on unread data
    // resets the connection, and the client could lose the answer.
    char discard[4096];
    (void)connection.socket.receive(discard, sizeof discard, std::chrono::milliseconds(0));
    connection.socket.close();
    connection.done = true;
  }

  metrics::Registry& registry_;
  const HealthCheck health_;
  const std::shared_ptr<metrics::Gauge> resident_;
  const std::shared_ptr<metrics::Gauge> descriptors_;
  const std::shared_ptr<metrics::Reading> cpu_;
  const std::shared_ptr<metrics::Reading> start_;
  platform::TcpSocket listener_;
  // Used by the loop's thread alone.
  std::list<Connection> connections_;
  // Written by the destructor and read by the loop between waits.
  std::atomic<bool> stopping_{false};
  // Used only to cut short the pause after a failed wait once stopping is set.
  std::mutex pauseMu_;
  std::condition_variable pause_;
  std::thread thread_;  // last: it uses everything above
};

Result<std::unique_ptr<MetricsListener>> MetricsListener::start(const std::string& address,
                                                                metrics::Registry& registry,
                                                                HealthCheck health) {
  Result<ListenAddress> parsed = parseListenAddress(address);
  if (!parsed.ok()) return parsed.error();
  auto impl = std::make_unique<Impl>(registry, std::move(health));
  // If bind fails, the Impl is destroyed with no thread started.
  if (Error error = impl->bind(*parsed)) return error;
  return std::unique_ptr<MetricsListener>(new MetricsListener(address, std::move(impl)));
}

MetricsListener::MetricsListener(std::string address, std::unique_ptr<Impl> impl)
    : address_(std::move(address)), impl_(std::move(impl)) {}

MetricsListener::~MetricsListener() = default;

int MetricsListener::port() const { return impl_->port(); }

}  // namespace pelto
