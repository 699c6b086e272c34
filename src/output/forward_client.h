// A client of the Fluentd Forward protocol: message mode, JSON encoding, one
// acknowledgement per message, posted synchronously on the caller's thread.
//
// Every message carries a fresh chunk id and is not done until the collector
// answers {"ack": <that id>}. A failed attempt (no connection, a write or
// acknowledgement time-out, a wrong id, a connection ended or reset before
// the answer) closes the connection; the message is sent again on a new one
// after a wait that doubles from retryWait up to maxRetryWait, at most
// maxRetries times.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "base/error.h"
#include "common/log_object.h"

namespace pelto::platform {
class TcpSocket;
}

namespace pelto::output {

// How long a post waits for its acknowledgement on one connection. A healthy
// collector answers once the message is in its buffer, within milliseconds;
// ten seconds leaves room for one that is busy flushing, while a collector
// that keeps the connection open without answering costs each attempt about
// what an unreachable one costs (3 s to connect, 2 s to write, then the
// retry wait), instead of holding the routine for ever.
inline constexpr std::chrono::milliseconds kAckTimeout{10'000};

// The most answer bytes kept while a complete acknowledgement is awaited. An
// acknowledgement is about 40 bytes; a collector that sends more without
// completing one is broken or hostile, and the connection is given up.
inline constexpr std::size_t kMaxAckBytes = 4096;

struct ForwardSettings {
  std::string host;                             // empty: "127.0.0.1"
  int port = 0;                                 // 0: 24224
  std::chrono::milliseconds connectTimeout{0};  // 0: 3 s
  std::chrono::milliseconds writeTimeout{0};    // without progress while writing; 0: 2 s
  std::chrono::milliseconds ackTimeout{0};      // 0: kAckTimeout
  std::chrono::milliseconds retryWait{500};     // the first wait; each next one doubles
  int maxRetries = 10;                          // sends of a message after its first
  std::chrono::milliseconds maxRetryWait{0};    // 0: 60 s
  // A connection that has been quiet this long is checked for an end the
  // collector sent meanwhile before a message is written to it; 0: always.
  std::chrono::milliseconds idleCheck{1000};
  // Waits between attempts. Empty: sleeps, cut short by close(). Tests put
  // in one that returns at once.
  std::function<void(std::chrono::milliseconds)> wait;
};

// Cuts the byte stream a collector answers with into its JSON objects and
// returns their "ack" ids. Objects may arrive glued together or split across
// reads, with blanks between them.
class AckReader {
 public:
  // Adds bytes read from the connection. Fails once more than kMaxAckBytes
  // would wait for a complete object.
  Error feed(std::string_view bytes);
  // The id of the next complete object; nullopt while none is complete. An
  // answer that is not an object with a text "ack" member is an error.
  Result<std::optional<std::string>> next();
  // Whether anything but blanks remains: an unfinished or unread object.
  bool pending() const;
  // Room left before feed() fails.
  std::size_t room() const { return kMaxAckBytes - (buffer_.size() - start_); }
  void clear();

 private:
  std::string buffer_;
  std::size_t start_ = 0;  // the bytes before it are consumed
};

// Appends the message for one record: ["tag",seconds,record,{"chunk":"id"}],
// the time in whole seconds since the Unix epoch (rounded down), the record in
// the system's JSON form. Fails, leaving `out` as it was, when the record
// holds a value JSON cannot represent.
Error appendMessage(std::string& out, std::string_view tag, const TimePoint& time,
                    const LogObject& record, std::string_view chunk);

// 16 random bytes in standard Base64 (24 characters with padding).
class ChunkIds {
 public:
  ChunkIds();
  std::string next();

 private:
  std::mt19937_64 random_;
};

// Safe for use from several threads: posts are serialised, each with its own
// acknowledgement, and close() may come at any time.
class ForwardClient {
 public:
  explicit ForwardClient(ForwardSettings settings);
  ~ForwardClient();
  ForwardClient(const ForwardClient&) = delete;
  ForwardClient& operator=(const ForwardClient&) = delete;

  // Connects once, without retries, unless already connected.
  Error connect();
  // Sends one record and waits for its acknowledgement, retrying as above.
  // Returns the last attempt's error once the retries are used up, at once
  // when the record cannot be encoded, and a closed client's error after
  // close().
  Error post(std::string_view tag, const TimePoint& time, const LogObject& record);
  // Ends the connection and fails every later post; a post in progress stops
  // at its next wait or read and fails too.
  void close();

  // The settings with the defaults filled in.
  const ForwardSettings& settings() const { return settings_; }

 private:
  using Connection = std::shared_ptr<platform::TcpSocket>;

  Error attemptLocked(std::string_view chunk);
  bool stillUsableLocked(platform::TcpSocket& connection);
  Result<Connection> openLocked();
  void dropLocked(const Connection& connection);
  Connection current();
  bool closed();
  bool waitBeforeRetry(std::chrono::milliseconds wait);
  std::string endpoint() const;

  const ForwardSettings settings_;

  std::mutex postMu_;  // held for a whole post; guards the fields below
  std::string message_;
  AckReader acks_;
  std::chrono::steady_clock::time_point lastHeard_;  // of the current connection
  ChunkIds chunkIds_;

  // Guards the fields below. Never held while waiting on the network: close()
  // takes it to end a connection that a post is waiting on.
  std::mutex stateMu_;
  std::condition_variable closedCv_;
  Connection connection_;
  bool closed_ = false;
};

}  // namespace pelto::output
