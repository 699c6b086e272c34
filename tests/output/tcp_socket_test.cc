#include "platform/tcp_socket.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

namespace pelto::platform {
namespace {

using namespace std::chrono_literals;

// A connected pair over loopback: {client side, server side}.
std::pair<TcpSocket, TcpSocket> connectedPair(TcpSocket& listener) {
  Result<TcpSocket> client = TcpSocket::connect("127.0.0.1", listener.localPort(), 10s, true);
  EXPECT_TRUE(client.ok()) << client.error().message();
  EXPECT_TRUE(listener.waitReadable(10s));
  Result<TcpSocket> server = listener.accept();
  EXPECT_TRUE(server.ok()) << server.error().message();
  return {std::move(*client), std::move(*server)};
}

// An IPv6 address needs brackets, or its port would read as one more group.
TEST(TcpSocketTest, EndpointsNameThePeerUnambiguously) {
  struct Case {
    std::string host;
    int port;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{{"127.0.0.1", 24224, "127.0.0.1:24224"},
                                         {"collector.example", 1, "collector.example:1"},
                                         {"::1", 24224, "[::1]:24224"},
                                         {"fe80::1%eth0", 80, "[fe80::1%eth0]:80"}}) {
    EXPECT_EQ(formatEndpoint(c.host, c.port), c.text);
  }
}

// The Forward client tells these apart by kind, on both platforms.
TEST(TcpSocketTest, FailuresCarryTheirKinds) {
  Result<TcpSocket> listener = TcpSocket::listen("127.0.0.1", 0, true);
  ASSERT_TRUE(listener.ok()) << listener.error().message();
  EXPECT_EQ(listener->accept().error().code(), ErrorCode::kTimedOut);
  char buffer[16];

  auto [quiet, quietPeer] = connectedPair(*listener);
  EXPECT_EQ(quiet.receive(buffer, sizeof buffer, 50ms).error().code(), ErrorCode::kTimedOut);
  EXPECT_FALSE(quiet.waitReadable(0ms));
  ASSERT_FALSE(quietPeer.sendAll("hello", 10s));
  auto n = quiet.receive(buffer, sizeof buffer, 10s);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buffer, *n), "hello");

  auto [closed, closedPeer] = connectedPair(*listener);
  closedPeer.close();
  EXPECT_TRUE(closed.waitReadable(10s));
  EXPECT_EQ(closed.receive(buffer, sizeof buffer, 10s).error().code(),
            ErrorCode::kConnectionClosed);

  auto [reset, resetPeer] = connectedPair(*listener);
  resetPeer.abort();
  ErrorCode kind = reset.receive(buffer, sizeof buffer, 10s).error().code();
#ifdef _WIN32
  // Wine reports the reset as an orderly end; the client treats both alike.
  EXPECT_TRUE(kind == ErrorCode::kConnectionReset || kind == ErrorCode::kConnectionClosed) << kind;
#else
  EXPECT_EQ(kind, ErrorCode::kConnectionReset);
#endif

  int port = listener->localPort();
  listener->close();
  EXPECT_EQ(TcpSocket::connect("127.0.0.1", port, 10s, true).error().code(),
            ErrorCode::kConnectionRefused);
  // Listening again on the port of a stopped server.
  auto again = TcpSocket::listen("127.0.0.1", port, true);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->localPort(), port);
}

#ifndef _WIN32
TEST(TcpSocketTest, ShutdownFromAnotherThreadEndsAWait) {
  Result<TcpSocket> listener = TcpSocket::listen("127.0.0.1", 0, false);
  ASSERT_TRUE(listener.ok()) << listener.error().message();
  auto [waiting, peer] = connectedPair(*listener);
  auto read = std::async(std::launch::async, [&waiting = waiting] {
    char buffer[16];
    return waiting.receive(buffer, sizeof buffer, 30s).error();
  });
  // Nothing tells when the reader is inside its wait; a shutdown before it
  // ends the wait at once as well.
  waiting.shutdown();
  ASSERT_EQ(read.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(read.get().code(), ErrorCode::kConnectionClosed);
}
#endif

}  // namespace
}  // namespace pelto::platform
