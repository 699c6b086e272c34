// The head of an HTTP request as the metrics listener reads it: the
// request line and the header lines up to the empty line. Only the method
// and the path are kept; the listener answers from those alone.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pelto {

struct HttpRequestHead {
  enum class State {
    kIncomplete,  // no empty line yet, and fewer than `limit` bytes
    kComplete,
    kTooLarge,   // `limit` bytes hold no whole head
    kMalformed,  // the request line is not "METHOD TARGET HTTP/x"
  };
  State state = State::kIncomplete;
  std::string method;
  std::string path;  // the target without its query
};

// Reads the head at the start of `received`. Lines end in CRLF or a bare
// LF. A head longer than `limit` bytes is kTooLarge, however much of it has
// arrived, so that a caller never needs to hold more than `limit` bytes.
HttpRequestHead scanRequestHead(std::string_view received, std::size_t limit);

}  // namespace pelto
