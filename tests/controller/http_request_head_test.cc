#include "controller/http_request_head.h"

#include <gtest/gtest.h>

#include <string>

namespace pelto {
namespace {

using State = HttpRequestHead::State;

TEST(HttpRequestHeadTest, ReadsMethodAndPathAndBoundsTheHead) {
  struct Case {
    std::string received;
    State state;
    std::string method;
    std::string path;
  };
  const std::string longLine = "X-Long: " + std::string(100, 'a') + "\r\n";
  const Case cases[] = {
      {"GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n", State::kComplete, "GET", "/metrics"},
      {"HEAD /health?verbose=1 HTTP/1.0\n\n", State::kComplete, "HEAD", "/health"},
      {"\r\nGET /health HTTP/1.1\r\n\r\n", State::kComplete, "GET", "/health"},
      // A body after the head is not part of it.
      {"POST /metrics HTTP/1.1\r\n\r\nbody", State::kComplete, "POST", "/metrics"},
      {"GET /metrics HTTP/1.1\r\nHost: a\r\n", State::kIncomplete, "", ""},
      {"GET /metr", State::kIncomplete, "", ""},
      // The limit is 64 bytes below: a head that has not ended by then is
      // refused, whether or not more of it has arrived.
      {"GET / HTTP/1.1\r\n" + longLine, State::kTooLarge, "", ""},
      {"GET / HTTP/1.1\r\n" + longLine + "\r\n", State::kTooLarge, "", ""},
      {std::string(64, 'a'), State::kTooLarge, "", ""},
      {"GET /metrics\r\n\r\n", State::kMalformed, "", ""},
      {"GET /metrics FTP/1\r\n\r\n", State::kMalformed, "", ""},
      {"GET  HTTP/1.1\r\n\r\n", State::kMalformed, "", ""},
      {" /metrics HTTP/1.1\r\n\r\n", State::kMalformed, "", ""},
      {"\r\n\r\n", State::kMalformed, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.received);
    const HttpRequestHead head = scanRequestHead(c.received, 64);
    EXPECT_EQ(head.state, c.state);
    EXPECT_EQ(head.method, c.method);
    EXPECT_EQ(head.path, c.path);
  }
}

}  // namespace
}  // namespace pelto
