/*
 * Finds where an HTTP request head ends in the bytes received so far and, once the head is whole,
 * checks the request line and keeps its method and the path of its target. headEnd only locates
 * the first empty line after the request line. scanRequestHead limits that search to `limit` bytes
 * and chooses between incomplete and too large. Only then does it split and check the request
 * line.
 */
#include "controller/http_request_head.h"

namespace pelto {

namespace {

// The end of the head: the index just past the empty line, or npos.
std::size_t headEnd(std::string_view text) {
  std::size_t from = 0;
  for (;;) {
    const std::size_t newline = text.find('\n', from);
    if (newline == std::string_view::npos) return std::string_view::npos;
    std::string_view line = text.substr(from, newline - from);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // An empty first line is tolerated before the request line, as clients
    // may send one after a previous body.
    if (line.empty() && from > 0) return newline + 1;
    from = newline + 1;
  }
}

}  // namespace

HttpRequestHead scanRequestHead(std::string_view received, std::size_t limit) {
  HttpRequestHead head;
  // Only the first `limit` bytes are searched, so an empty line that lies beyond them still gives
  // kTooLarge once `limit` bytes have arrived.
  const std::size_t end = headEnd(received.substr(0, limit));
  if (end == std::string_view::npos) {
    head.state = received.size() >= limit ? HttpRequestHead::State::kTooLarge
                                          : HttpRequestHead::State::kIncomplete;
    return head;
  }
  std::string_view text = received.substr(0, end);
  while (!text.empty() && (text.front() == '\r' || text.front() == '\n')) text.remove_prefix(1);
  std::string_view line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

  const std::size_t firstSpace = line.find(' ');
  const std::size_t lastSpace = line.rfind(' ');
  head.state = HttpRequestHead::State::kMalformed;
  // Two different spaces are needed: in "GET /x" the first and last space are the same one, so it
  // is malformed.
  if (firstSpace == std::string_view::npos || firstSpace == 0 || lastSpace == firstSpace) {
    return head;
  }
  const std::string_view method = line.substr(0, firstSpace);
  const std::string_view target = line.substr(firstSpace + 1, lastSpace - firstSpace - 1);
  const std::string_view version = line.substr(lastSpace + 1);
  if (target.empty() || target.find(' ') != std::string_view::npos ||
      version.substr(0, 5) != "HTTP/") {
    return head;
  }
  head.state = HttpRequestHead::State::kComplete;
  head.method = std::string(method);
  // For "GET /metrics?x=1 HTTP/1.1" this keeps "/metrics".
  head.path = std::string(target.substr(0, target.find('?')));
  return head;
}

}  // namespace pelto
