// Peers for the tests and benchmarks of the Fluentd output.
//
// TestCollector is a real Forward-protocol server on 127.0.0.1 (or another
// local address). It takes
// JSON or msgpack (told apart by a connection's first byte, as a collector
// does), in message, Forward, PackedForward and CompressedPackedForward
// modes; it decodes each message, answers {"ack": <its chunk id>} in the
// connection's form and records what it acknowledged. With a shared key set
// it opens each connection with the collector's side of the handshake (HELO,
// then PING checked and answered with PONG) and speaks msgpack only. On
// Linux it can take TLS first (see useTls). It can be told to misbehave, and
// stopped and started again on the same port. PingPongPeer is the bare
// request/answer exchange that one acknowledgement per record reduces the
// output to: the baseline its benchmark is measured against.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "common/log_object.h"
#include "platform/tcp_socket.h"
#include "support/tls_server.h"

namespace pelto::testsupport {

// One record of a message, in one form whatever the encoding, so that tests
// can compare what the forms carried.
struct CollectedRecord {
  std::string tag;
  std::int64_t time = 0;    // seconds
  std::int64_t nanos = -1;  // the nanoseconds of an EventTime; -1 for whole seconds
  // The record's JSON text: as it arrived in JSON, and in the agent's JSON
  // form (keys in byte order) when it arrived in msgpack.
  std::string json;
};

struct CollectedMessage {
  std::string text;  // the whole message as it arrived, JSON only
  std::string tag;
  std::int64_t time = 0;   // of the first record: seconds, as sent
  std::string recordText;  // the first record's JSON text (see CollectedRecord)
  LogObject record;        // the first record
  std::string chunk;
  std::string format;                    // "json" or "msgpack"
  std::string mode;                      // "message", "forward", "packed" or "compressed"
  std::vector<CollectedRecord> records;  // every record, in order
  std::size_t size = 0;                  // how many records it held
};

class TestCollector {
 public:
  enum class Mode {
    kAnswer,             // acknowledge each message at once
    kWrongChunk,         // answer with an id that is not the message's
    kCloseBeforeAnswer,  // end the connection in order instead of answering
    kResetBeforeAnswer,  // reset the connection instead of answering
    kSlow,               // answer after answerDelay
    kSplitAnswer,        // answer in two writes, answerDelay apart
    kSilent,             // never answer, keep the connection open
    kHold,               // keep the answers until releaseHeld()
    kRawAnswer,          // answer with the bytes setRawAnswer gave, whatever they are
  };

  // The collector's side of the shared-key handshake.
  struct Security {
    std::string sharedKey;  // empty: no handshake
    std::string username;   // empty: no user check
    std::string password;
    std::string hostname = "test-collector";
    // Answers PONG with a digest made with another key: a peer that does
    // not hold the key but accepts every PING.
    bool wrongPongDigest = false;
    // Accepts every PING unchecked and answers PONG with the agent's own
    // host name and digest: a peer that does not hold the key reflecting
    // what it was sent.
    bool reflectPing = false;
  };

  TestCollector();
  ~TestCollector();
  TestCollector(const TestCollector&) = delete;
  TestCollector& operator=(const TestCollector&) = delete;

#ifndef _WIN32
  // Before start(): every connection runs the TLS handshake first; one that
  // fails is dropped (see tlsFailureCount) and nothing of it is read.
  Error useTls(const TlsServerSettings& settings);
#endif
  // Listens on 127.0.0.1 (see setListenHost) and serves on a thread of its
  // own. The first start takes a port the system picks; later ones listen
  // on that port again.
  Error start();
  // Before start(): the local address to listen on, such as "::1".
  void setListenHost(std::string host);
  // Applies to the connections accepted from then on.
  void setSecurity(Security security);
  // Stops listening, ends every connection and joins the thread: until the
  // next start() connections are refused.
  void stop();
  int port() const { return port_; }

  // After acknowledging the next `skip` messages, misbehaves in `mode` for
  // `count` messages (-1: every one), then acknowledges again.
  void setMode(Mode mode, int count = -1, int skip = 0);
  // Sends the answers kHold kept, in order.
  void releaseHeld();
  void setAnswerDelay(std::chrono::milliseconds delay);
  // What kRawAnswer sends instead of an acknowledgement.
  void setRawAnswer(std::string bytes);
  // A collector that reads slowly: at most `bytes` per read, then nothing
  // read for `pause`. A zero pause reads as fast as it can again.
  void setReadPace(std::size_t bytes, std::chrono::milliseconds pause);
  // Bytes written after every acknowledgement, such as a line feed.
  void setAnswerTrailer(std::string trailer);
  // Off: messages are counted but not kept, so long benchmark runs do not
  // pile them up.
  void setKeepMessages(bool keep);

  // The messages acknowledged so far, in order.
  std::vector<CollectedMessage> acknowledged() const;
  // Every complete message read, answered or not, in order.
  std::vector<CollectedMessage> received() const;
  // The records of the messages acknowledged so far, in order.
  std::vector<CollectedRecord> acknowledgedRecords() const;
  std::size_t acknowledgedRecordCount() const;
  std::size_t acknowledgedCount() const;
  std::size_t receivedCount() const;
  std::size_t connectionCount() const;  // connections accepted so far
  std::size_t malformedCount() const;   // messages that did not decode
  // Handshakes answered with a PONG that accepts, and with one that refuses.
  std::size_t acceptedHandshakeCount() const;
  std::size_t refusedHandshakeCount() const;

  // Waits until acknowledgedCount() reaches `n`; false after `timeout`.
  bool waitForAcknowledged(std::size_t n,
                           std::chrono::milliseconds timeout = std::chrono::seconds(30));
  bool waitForReceived(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  bool waitForAcknowledgedRecords(std::size_t n,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Bytes read from every connection so far; with TLS the bytes after the
  // handshake, decrypted.
  std::size_t bytesReceived() const;
  // Connections whose TLS handshake failed.
  std::size_t tlsFailureCount() const;
  bool waitForTlsFailures(std::size_t n,
                          std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  struct Connection;
  struct PendingAnswer;

  void serve();
  void serveOnce();
  void acceptAll();
  void readFrom(Connection& connection);
  // Sends HELO on a connection just accepted, when a key is set.
  void greet(Connection& connection);
  // Reads the PING and answers it; true once the handshake is done and
  // messages may follow.
  bool takePing(Connection& connection);
  void handle(Connection& connection, std::optional<CollectedMessage> message);
  void answerDue();
  void record(const CollectedMessage& message, bool acknowledged);
  bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout);

  int port_ = 0;
  std::string listenHost_ = "127.0.0.1";
  platform::TcpSocket listener_;
  std::thread thread_;
#ifndef _WIN32
  std::unique_ptr<TlsServer> tls_;
#endif

  // Owned by the serving thread.
  std::vector<std::unique_ptr<Connection>> connections_;
  std::vector<PendingAnswer> pending_;
  // While paced, no connection is read before this; the serving thread's own.
  std::chrono::steady_clock::time_point readsResume_{};

  mutable std::mutex mu_;  // guards the fields below
  std::condition_variable changed_;
  bool stopping_ = false;
  Mode mode_ = Mode::kAnswer;
  int modeCount_ = -1;
  int modeSkip_ = 0;
  bool releaseHeld_ = false;
  std::chrono::milliseconds answerDelay_{200};
  std::size_t paceBytes_ = 0;
  std::chrono::milliseconds pacePause_{0};
  std::string trailer_;
  std::string rawAnswer_;
  bool keep_ = true;
  std::vector<CollectedMessage> acknowledged_;
  std::vector<CollectedMessage> received_;
  std::size_t acknowledgedCount_ = 0;
  std::size_t acknowledgedRecordCount_ = 0;
  std::size_t bytesReceived_ = 0;
  std::size_t receivedCount_ = 0;
  std::size_t connectionCount_ = 0;
  std::size_t malformedCount_ = 0;
  Security security_;
  std::size_t acceptedHandshakes_ = 0;
  std::size_t refusedHandshakes_ = 0;
  std::size_t tlsFailureCount_ = 0;
};

// Reads requests of a fixed size and answers each with a fixed text.
class PingPongPeer {
 public:
  PingPongPeer(std::size_t requestBytes, std::string answer);
  ~PingPongPeer();
  PingPongPeer(const PingPongPeer&) = delete;
  PingPongPeer& operator=(const PingPongPeer&) = delete;

  Error start();
  void stop();
  int port() const { return port_; }

 private:
  void serve();

  const std::size_t requestBytes_;
  const std::string answer_;
  int port_ = 0;
  platform::TcpSocket listener_;
  std::thread thread_;
  std::mutex mu_;
  bool stopping_ = false;
};

// A loopback port nothing listens on at the moment it returns: one a test
// collector took and gave back. 0 when none could be taken.
int unusedLoopbackPort();

}  // namespace pelto::testsupport
