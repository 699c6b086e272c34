// Cuts the byte stream a collector answers with into its acknowledgements.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "output/wire_format.h"

namespace pelto::output {

// The most answer bytes kept while a complete acknowledgement is awaited. An
// acknowledgement is about 40 bytes; a collector that sends more without
// completing one is broken or hostile, and the connection is given up.
inline constexpr std::size_t kMaxAckBytes = 4096;

// Answers come in the connection's form: JSON objects {"ack": "id"}, with
// blanks between them, or msgpack maps {"ack": "id"}. They may arrive glued
// together or split across reads.
class AckReader {
 public:
  explicit AckReader(WireFormat format = WireFormat::kJson) : format_(format) {}

  // Adds bytes read from the connection. Fails once more than kMaxAckBytes
  // would wait for a complete answer.
  Error feed(std::string_view bytes);
  // The id of the next complete answer; nullopt while none is complete. An
  // answer that is not a map with a text "ack" member is an error, and so is
  // a msgpack header that announces more elements, or deeper nesting, than
  // an acknowledgement has: nothing is reserved for them. The shared-key
  // greeting of a collector that asks for a key ("HELO") is the error
  // kUnaskedGreeting, in either form.
  Result<std::optional<std::string>> next();
  // Whether anything but blanks remains: an unfinished or unread answer.
  bool pending() const;
  // Room left before feed() fails.
  std::size_t room() const { return kMaxAckBytes - (buffer_.size() - start_); }
  void clear();

 private:
  Result<std::optional<std::string>> nextJson();
  Result<std::optional<std::string>> nextMsgpack();

  const WireFormat format_;
  std::string buffer_;
  std::size_t start_ = 0;  // the bytes before it are consumed
};

}  // namespace pelto::output
