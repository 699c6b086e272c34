/*
 * Tests MetricsListener and parseListenAddress. The address parser accepts "host:port", with
 * brackets around IPv6 hosts, and the listener is started on port 0 so the system picks a free
 * port, read back through port(). /metrics serves the Registry's series plus fresh process
 * figures, and /health asks the supplied callback for failing checks: an empty list means 200,
 * anything else 503 with the list. The raw-socket helpers readToEnd and exchange send exact bytes,
 * to check status codes for malformed, oversized or unsupported requests and how the listener
 * copes with clients that never finish.
 */
#include "controller/metrics_listener.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/metrics.h"
#include "platform/process_stats.h"
#include "platform/tcp_socket.h"
#include "support/eventually.h"

namespace pelto {
namespace {

// Refused are: no port; unbracketed IPv6, where "::1:9100" cannot say which colon ends the host;
// an unclosed bracket; port 65536, one past 65535; a port with trailing characters; and an empty
// host.
TEST(MetricsListenerTest, ParsesHostAndPortAndRefusesTheRest) {
  struct Case {
    std::string address;
    std::string host;  // empty: refused
    int port;
  };
  const Case cases[] = {
      {"127.0.0.1:24231", "127.0.0.1", 24231},
      {"[::1]:9100", "::1", 9100},
      {"metrics.example.org:80", "metrics.example.org", 80},
      {"127.0.0.1", "", 0},
      {"::1:9100", "", 0},
      {"[::1:9100", "", 0},
      {"127.0.0.1:65536", "", 0},
      {"127.0.0.1:80x", "", 0},
      {":80", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    Result<ListenAddress> parsed = parseListenAddress(c.address);
    // A refused case only checks the failure, so its port value is never read.
    if (c.host.empty()) {
      EXPECT_FALSE(parsed.ok());
      continue;
    }
    ASSERT_TRUE(parsed.ok()) << parsed.error().message();
    EXPECT_EQ(parsed->host, c.host);
    EXPECT_EQ(parsed->port, c.port);
  }
}

// The listener's answers, over a real connection.
TEST(MetricsListenerTest, AnswersMetricsAndHealth) {
  metrics::Registry registry;
  auto lines = registry.counter("pelto_lines_total", "Lines.", {{"file", "/var/log/a"}});
  lines->add(42);
  std::atomic<bool> well{true};
  // Port 0 lets the system choose, and the test connects through port(). The health callback reads
  // well, which the test flips between requests.
  Result<std::unique_ptr<MetricsListener>> listener =
      MetricsListener::start("127.0.0.1:0", registry, [&]() -> std::vector<std::string> {
        if (well) return {};
        return {"collector stalled: fluentd:127.0.0.1:24224"};
      });
  ASSERT_TRUE(listener.ok()) << listener.error().message();
  httplib::Client client("127.0.0.1", (*listener)->port());

  httplib::Result scraped = client.Get("/metrics");
  ASSERT_TRUE(scraped);
  EXPECT_EQ(scraped->status, 200);
  EXPECT_EQ(scraped->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(scraped->body.find("pelto_lines_total{file=\"/var/log/a\"} 42\n"), std::string::npos);
  // The process figures are refreshed for every scrape.
  EXPECT_NE(scraped->body.find("# TYPE process_resident_memory_bytes gauge\n"), std::string::npos);
  // A resident size of 0 would mean the process figures were not filled in for this scrape.
  EXPECT_EQ(scraped->body.find("process_resident_memory_bytes 0\n"), std::string::npos);
  EXPECT_NE(scraped->body.find("# TYPE process_open_fds gauge\n"), std::string::npos);

  httplib::Result healthy = client.Get("/health");
  ASSERT_TRUE(healthy);
  EXPECT_EQ(healthy->status, 200);
  EXPECT_EQ(healthy->body, "{\"status\":\"ok\"}\n");
  // From now on the callback returns one failure, so /health turns to 503 and lists it under
  // "failing".
  well = false;
  httplib::Result unhealthy = client.Get("/health");
  ASSERT_TRUE(unhealthy);
  EXPECT_EQ(unhealthy->status, 503);
  EXPECT_EQ(unhealthy->body,
            "{\"status\":\"unhealthy\",\"failing\":[\"collector stalled: "
            "fluentd:127.0.0.1:24224\"]}\n");

  httplib::Result missing = client.Get("/other");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

using platform::TcpSocket;
using namespace std::chrono_literals;

// Everything the peer sends until it closes, or what came within `timeout`.
std::string readToEnd(TcpSocket& socket, std::chrono::milliseconds timeout) {
  // Receives in 100 ms steps until the deadline. A timeout just tries again, and any other error
  // ends the loop with what has arrived so far.
  std::string text;
  char buffer[4096];
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    Result<std::size_t> got = socket.receive(buffer, sizeof buffer, 100ms);
    if (got.ok()) {
      text.append(buffer, *got);
    } else if (got.error().code() != ErrorCode::kTimedOut) {
      break;
    }
  }
  return text;
}

// Failures come back as "connect: …" or "send: …" text, so the status-line check below fails with
// the cause shown instead of aborting the loop.
std::string exchange(int port, const std::string& request) {
  Result<TcpSocket> socket = TcpSocket::connect("127.0.0.1", port, 10s, true);
  if (!socket.ok()) return "connect: " + socket.error().message();
  if (Error error = socket->sendAll(request, 10s)) return "send: " + error.message();
  return readToEnd(*socket, 30s);
}

TEST(MetricsListenerTest, AnswersOddRequestsWithTheRightStatus) {
  metrics::Registry registry;
  Result<std::unique_ptr<MetricsListener>> listener =
      MetricsListener::start("127.0.0.1:0", registry, [] { return std::vector<std::string>{}; });
  ASSERT_TRUE(listener.ok()) << listener.error().message();
  struct Case {
    std::string request;
    std::string statusLine;
    bool body;
  };
  // The query string is ignored, and HEAD gets a status but no body. POST gets 405, a path with
  // ".." gets 404, a non-HTTP line gets 400, and a 9000-byte header gets 431. Status prefixes
  // ending in a space check only the code.
  const Case cases[] = {
      {"GET /health?probe=1 HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 200 OK", true},
      {"HEAD /health HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", false},
      {"POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 405 ", false},
      {"GET /../metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 404 ", false},
      {"hello\r\n\r\n", "HTTP/1.1 400 ", false},
      {"GET /metrics HTTP/1.1\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n", "HTTP/1.1 431 ",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 40));
    const std::string answer = exchange((*listener)->port(), c.request);
    EXPECT_EQ(answer.substr(0, c.statusLine.size()), c.statusLine) << answer;
    // Only the two /health cases may carry the ok body. HEAD must not carry it, even with 200.
    EXPECT_EQ(answer.find("{\"status\":\"ok\"}") != std::string::npos, c.body) << answer;
  }
}

// What used to starve the listener, all at once: a header line that never
// ends, more idle connections than it keeps, and a client that sends its
// head a line at a time. Scrapes are still answered, memory stays bounded,
// and a stop closes what is still open.
TEST(MetricsListenerTest, HostileClientsNeitherStarveItNorHoldItsStop) {
  metrics::Registry registry;
  Result<std::unique_ptr<MetricsListener>> listener =
      MetricsListener::start("127.0.0.1:0", registry, [] { return std::vector<std::string>{}; });
  ASSERT_TRUE(listener.ok()) << listener.error().message();
  const int port = (*listener)->port();
  Result<platform::ProcessStats> before = platform::processStats();
  ASSERT_TRUE(before.ok()) << before.error().message();

  // 1 GB of one header line, streamed until the listener stops taking it.
  std::atomic<std::uint64_t> streamed{0};
  std::thread longLine([&] {
    Result<TcpSocket> socket = TcpSocket::connect("127.0.0.1", port, 10s, true);
    if (!socket.ok()) return;
    if (socket->sendAll("GET /metrics HTTP/1.1\r\nX-Long: ", 10s)) return;
    const std::string piece(64 * 1024, 'a');
    // 1 << 30 is 1073741824 bytes. The thread stops early as soon as sendAll fails, which means
    // the listener dropped the connection.
    while (streamed < (std::uint64_t{1} << 30)) {
      if (socket->sendAll(piece, 10s)) return;
      streamed += piece.size();
    }
  });

  std::vector<TcpSocket> idle;
  // 300 connections that never send anything, held open until the test ends.
  for (int i = 0; i < 300; ++i) {
    Result<TcpSocket> socket = TcpSocket::connect("127.0.0.1", port, 10s, true);
    ASSERT_TRUE(socket.ok()) << socket.error().message();
    idle.push_back(std::move(*socket));
  }

  std::atomic<bool> slowEnded{false};
  std::atomic<bool> stopSlow{false};
  std::thread slow([&] {
    Result<TcpSocket> socket = TcpSocket::connect("127.0.0.1", port, 10s, true);
    if (!socket.ok()) return;
    if (socket->sendAll("GET /metrics HTTP/1.1\r\n", 10s)) return;
    while (!stopSlow) {
      // One header line now and then. Newer than the idle connections, it
      // is not the first to make room: the listener's deadline ends it.
      if (socket->sendAll("X-Slow: 1\r\n", 10s)) break;
      // Reads whatever the listener sends, to notice a close. A non-timeout error ends the loop.
      if (socket->waitReadable(200ms)) {
        char buffer[256];
        Result<std::size_t> got = socket->receive(buffer, sizeof buffer, 0ms);
        if (!got.ok() && got.error().code() != ErrorCode::kTimedOut) break;
      }
    }
    slowEnded = true;
  });

  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(30);
  client.set_read_timeout(30);
  // Three scrapes must still get 200 while the long line, the idle sockets and the slow client are
  // all active.
  for (int i = 0; i < 3; ++i) {
    httplib::Result scraped = client.Get("/metrics");
    ASSERT_TRUE(scraped) << httplib::to_string(scraped.error());
    EXPECT_EQ(scraped->status, 200);
    EXPECT_NE(scraped->body.find("# TYPE process_resident_memory_bytes gauge\n"),
              std::string::npos);
  }
  // The slow client is cut off by its deadline, not served for ever.
  EXPECT_TRUE(testsupport::eventually([&] { return slowEnded.load(); }));
  longLine.join();
  // Fewer than 1 GiB streamed shows the listener cut the long header off rather than buffering it.
  EXPECT_LT(streamed.load(), std::uint64_t{1} << 30);

  Result<platform::ProcessStats> after = platform::processStats();
  ASSERT_TRUE(after.ok()) << after.error().message();
  // Resident memory may grow by less than 20 MiB, far below the gigabyte offered.
  EXPECT_LT(after->residentBytes, before->residentBytes + 20 * 1024 * 1024);

  // A connection the listener still holds is closed by the stop.
  Result<TcpSocket> held = TcpSocket::connect("127.0.0.1", port, 10s, true);
  ASSERT_TRUE(held.ok()) << held.error().message();
  ASSERT_TRUE(held->sendAll("GET /metrics HTTP/1.1\r\n", 10s).ok());
  // Destroying the listener stops it. The held socket must then turn readable and fail to receive,
  // because it was closed.
  listener->reset();
  ASSERT_TRUE(held->waitReadable(30s));
  char byte = 0;
  Result<std::size_t> got = held->receive(&byte, 1, 0ms);
  EXPECT_FALSE(got.ok());
  // Only set after the stop, so the slow thread's loop runs until its socket fails or this flag
  // ends it.
  stopSlow = true;
  slow.join();
}

TEST(MetricsListenerTest, APortInUseIsAnError) {
  metrics::Registry registry;
  auto none = [] { return std::vector<std::string>{}; };
  Result<std::unique_ptr<MetricsListener>> first =
      MetricsListener::start("127.0.0.1:0", registry, none);
  ASSERT_TRUE(first.ok()) << first.error().message();
  const std::string taken = "127.0.0.1:" + std::to_string((*first)->port());
  // The second start on the same address must fail with a message containing "cannot listen".
  Result<std::unique_ptr<MetricsListener>> second = MetricsListener::start(taken, registry, none);
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().message().find("cannot listen"), std::string::npos);
  // Once the first is gone, the port is free again.
  first->reset();
  Result<std::unique_ptr<MetricsListener>> third = MetricsListener::start(taken, registry, none);
  EXPECT_TRUE(third.ok()) << third.error().message();
}

}  // namespace
}  // namespace pelto
