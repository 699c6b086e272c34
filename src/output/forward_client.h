// A client of the Fluentd Forward protocol.
//
// Records are gathered per tag into messages (one record per message unless
// batchSize is larger; see ForwardBatch for the forms). Every message
// carries a fresh chunk id and is done once the collector answers {"ack":
// <that id>}. Up to maxInFlight messages (and at most windowBytes of them)
// are written before their answers arrive; answers are matched by id, in any
// order. With the defaults (one record per message, one in flight) a post
// writes its message and waits for its answer on the caller's thread, as a
// plain request and answer.
//
// A failed attempt (no connection, a TLS or shared-key handshake that
// fails, a write or acknowledgement time-out, a wrong id, a connection ended
// or reset before the answer) closes the connection; every message not yet
// acknowledged is sent again, in order, on a new one after a wait that
// doubles from retryWait up to maxRetryWait, at most maxRetries times in a
// row without an acknowledgement in between. Nothing is dropped when the
// retries are used up: the error is returned and the messages wait for the
// next post or flush.
//
// With tls set, every connection runs the TLS handshake before anything is
// written, and a failed handshake is a failed attempt like a refused
// connection: nothing ever goes out in clear.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "common/log_object.h"
#include "output/ack_reader.h"
#include "output/forward_batch.h"
#include "output/forward_sender.h"
#include "output/output.h"
#include "output/output_metrics.h"
#include "output/stall_report.h"
#include "output/wire_format.h"
#include "platform/byte_stream.h"
#include "platform/tls.h"

namespace pelto::output {

// How long a message waits for its acknowledgement on one connection. A
// healthy collector answers once the message is in its buffer, within
// milliseconds; ten seconds leaves room for one that is busy flushing, while
// a collector that keeps the connection open without answering costs each
// attempt about what an unreachable one costs (3 s to connect, 2 s to write,
// then the retry wait), instead of holding the routine for ever.
inline constexpr std::chrono::milliseconds kAckTimeout{10'000};

// The bytes of messages written and not yet acknowledged, at most: what a
// connection that fails costs to send again, and what waits in memory.
inline constexpr std::size_t kWindowBytes = 8 << 20;

// A batch is sealed once its entries reach this many bytes, whatever its
// record count: a collector drops a message above its chunk size limit.
inline constexpr std::size_t kMaxBatchBytes = 1 << 20;

struct ForwardSettings {
  std::string host;                             // empty: "127.0.0.1"
  int port = 0;                                 // 0: 24224
  std::chrono::milliseconds connectTimeout{0};  // 0: 3 s
  std::chrono::milliseconds writeTimeout{0};    // without progress while writing; 0: 2 s
  std::chrono::milliseconds ackTimeout{0};      // 0: kAckTimeout
  std::chrono::milliseconds retryWait{500};     // the first wait; each next one doubles
  int maxRetries = 10;                          // attempts after the first failed one
  std::chrono::milliseconds maxRetryWait{0};    // 0: 60 s
  // A connection that has been quiet this long is checked for an end the
  // collector sent meanwhile before a message is written to it; 0: always.
  std::chrono::milliseconds idleCheck{1000};
  // Waits between attempts. Empty: sleeps, cut short by close(). Tests put
  // in one that returns at once.
  std::function<void(std::chrono::milliseconds)> wait;

  int maxInFlight = 1;          // messages written before their answers
  std::size_t windowBytes = 0;  // 0: kWindowBytes
  int batchSize = 1;            // records of one tag per message
  // How long a record waits in a batch that does not fill.
  std::chrono::milliseconds flushInterval{200};
  WireFormat format = WireFormat::kJson;
  Compression compression = Compression::kNone;  // msgpack only

  // Not empty: every connection opens with the shared-key handshake (see
  // forward_handshake.h), and messages travel in msgpack whatever `format`
  // says. A handshake that fails is a failed attempt like any other.
  std::string sharedKey;
  std::string selfHostname;  // empty: the host's name
  std::string username;      // empty: no user authentication
  std::string password;
  // Set: connections run TLS with these credentials.
  std::optional<platform::TlsSettings> tls;
  // The name the collector's certificate must carry (and SNI); empty: host.
  std::string serverName;

  // False: no stall lines from this client; a pool speaks for its servers.
  bool reportStalls = true;
  // Runs when the client's own thread gives up on a send and keeps the error
  // for the next post or flush. It runs with the client's lock held: it must
  // not call into the client.
  std::function<void(const Error&)> onFailure;
  // Where the client counts what it does; null: nowhere.
  std::shared_ptr<OutputMetrics> metrics;
};

// A receipt and the number of the post it came with.
using NumberedReceipt = std::pair<std::uint64_t, Receipt>;

// A message sealed and not acknowledged, with the receipts of its records:
// what a client that failed hands to another (see takeOutstanding).
struct OutstandingMessage {
  std::string chunk;
  std::string bytes;  // the whole message, its chunk id inside
  std::size_t records = 0;
  std::vector<NumberedReceipt> receipts;
};

// What became of a record offered to a client.
enum class RecordFate {
  kTaken,     // in the client: its message goes wherever the client's messages go
  kInvalid,   // cannot be encoded; no collector would take it
  kNotTaken,  // the client failed (or was closed) before taking it
};

// 16 random bytes in standard Base64 (24 characters with padding).
class ChunkIds {
 public:
  ChunkIds();
  std::string next();

 private:
  std::mt19937_64 random_;
};

// Safe for use from several threads; close() may come at any time. A
// thread of the client's own looks at an idle connection about once a second
// for an end the collector sent meanwhile; with more than one message in
// flight or more than one record per message, it also takes the answers that
// arrive between posts and sends the batches whose time has come. close()
// and the destructor join it.
class ForwardClient final : public ForwardSender {
 public:
  explicit ForwardClient(ForwardSettings settings);
  ~ForwardClient() override;
  ForwardClient(const ForwardClient&) = delete;
  ForwardClient& operator=(const ForwardClient&) = delete;

  // Connects once, without retries, unless already connected.
  Error connect() override;

  // Takes one record. Returns once its message (when full) is written and
  // fewer than maxInFlight messages and windowBytes wait for their answers:
  // with the defaults, once the record is acknowledged. `receipt` (may be
  // empty) runs once the record's message is acknowledged, on whichever
  // thread takes the answer, in the order of the answers; not at all for
  // a post that fails. Fails at once when the record cannot be encoded, with
  // a closed client's error after close(), with the last attempt's error once
  // the retries are used up, and with the error that a send of earlier
  // messages between posts ended with.
  Error post(std::string_view tag, const TimePoint& time, const LogObject& record,
             Receipt receipt = {}) override;

  // As post, for a pool that hands a failed client's messages to another
  // client: a record taken before the failure keeps its receipt (see
  // takeOutstanding), numbered by the pool; `receipt` is moved from
  // only when `fate` is kTaken. A client fed by offer is never fed by post.
  Error offer(std::string_view tag, const TimePoint& time, const LogObject& record,
              std::uint64_t number, Receipt& receipt, RecordFate& fate);

  // The round trip that proves the collector takes messages, not merely
  // connections: connects unless connected, sends a message without records
  // under `tag` (see messageWithoutRecords) and waits for its answer, retrying
  // as a post does. Returns once it and every message written before it are
  // acknowledged. On failure the probe is forgotten, so it never reaches
  // takeOutstanding(); the window's own messages stay as after a failed post.
  // A failure kept for the next post stays kept.
  Error roundTrip(std::string_view tag);

  // Sends every gathered record and waits until every message is
  // acknowledged, retrying as above; the error otherwise.
  Error flush() override;

  // Ends the connection and hands over every message not acknowledged, the
  // gathered batches sealed after them, with their receipts; forgets a
  // failure kept for the next post. The client stays usable.
  std::vector<OutstandingMessage> takeOutstanding();

  // Puts `messages` after the window's and sends them as post does (chunk
  // ids kept): returns once they are written and the window has room, with
  // the defaults once they are acknowledged. On failure they stay, like the
  // window's own, for takeOutstanding() or the next attempt.
  Error adopt(std::vector<OutstandingMessage> messages);

  // Ends the connection and fails every later post; a post in progress stops
  // at its next wait or read and fails too. Messages not acknowledged are
  // dropped without their receipts.
  void close() override;

  // The settings with the defaults filled in.
  const ForwardSettings& settings() const { return settings_; }

 private:
  using Clock = std::chrono::steady_clock;
  using Connection = std::shared_ptr<platform::ByteStream>;
  using Waiting = NumberedReceipt;

  struct Message {
    std::string chunk;
    std::string bytes;
    std::size_t records = 0;
    std::vector<Waiting> receipts;
    Clock::time_point deadline;
    Clock::time_point written;  // on the current connection
  };
  struct Gathering {
    ForwardBatch batch;
    std::vector<Waiting> receipts;
    Clock::time_point since;  // when its oldest record came
  };
  using Goal = bool (ForwardClient::*)() const;

  Error postLocked(std::string_view tag, const TimePoint& time, const LogObject& record,
                   std::uint64_t id, Receipt& receipt, RecordFate& fate,
                   std::vector<Waiting>& done);
  Error sealLocked(const std::string& tag, Gathering& gathering);
  Error sealAllLocked();
  bool windowOpenLocked() const;
  bool windowEmptyLocked() const;
  bool allWrittenLocked() const;
  std::size_t recordsWaitingLocked() const;
  // Attempts until `goal` holds, retrying as the class comment says.
  // `failed`: an attempt that already failed, counted as the first.
  Error driveLocked(Goal goal, std::vector<Waiting>& done, Error failed = Error());
  Error attemptLocked(Goal goal, std::vector<Waiting>& done, bool& progressed);
  // Reads what the connection has within `wait` and settles every complete
  // answer.
  Error takeAnswersLocked(platform::ByteStream& connection, std::chrono::milliseconds wait,
                          std::vector<Waiting>& done, bool& progressed);
  Error settleLocked(const std::string& id, std::vector<Waiting>& done);
  bool stillUsableLocked(platform::ByteStream& connection);
  Result<Connection> openLocked();
  void dropLocked(const Connection& connection);
  void updateWatchLocked();
  void serveInBackground();
  // Drops the connection when the collector ended it while nothing was
  // being sent, so that "connected" says so without waiting for a post.
  void lookAtIdleConnection();
  void serveOnce();
  Connection current();
  bool closed();
  bool waitBeforeRetry(std::chrono::milliseconds wait);
  Error closedError() const;
  std::string endpoint() const;

  const ForwardSettings settings_;
  const bool background_;  // whether the thread also takes answers and sends due batches
  // The TLS credentials, read once; or why they could not be.
  const Result<std::shared_ptr<platform::TlsContext>> tlsContext_;

  std::mutex ioMu_;  // held while a post, flush or the thread works; guards the fields below
  AckReader acks_;
  Clock::time_point lastHeard_;  // of the current connection
  ChunkIds chunkIds_;
  std::deque<Message> window_;  // in the order the messages were sealed
  std::size_t written_ = 0;     // window_[0, written_) are written on the current connection
  std::size_t windowBytes_ = 0;
  std::map<std::string, Gathering, std::less<>> gathering_;
  std::uint64_t posts_ = 0;
  bool wrongAnswer_ = false;  // the last failure was a wrong acknowledgement
  bool rejected_ = false;     // the last failure was a handshake the collector or we refused
  Error failure_;             // of the thread's last send, for the next post or flush
  StallReport stall_;
  ForwardFigures figures_;

  // Held while receipts run. Taken before ioMu_ is released, so receipts
  // run in the order their answers came, and a flush that returns finds
  // every receipt of what it waited for run. Receipts must not call into
  // the client.
  std::mutex receiptMu_;

  // Guards the fields below. Never held while waiting on the network: close()
  // takes it to end a connection that a post is waiting on.
  std::mutex stateMu_;
  std::condition_variable stateCv_;
  Connection connection_;
  bool closed_ = false;
  bool listen_ = false;  // messages written and not acknowledged: the thread reads answers
  Clock::time_point nextDue_ = Clock::time_point::max();  // the first batch whose time comes
  bool woken_ = false;

  std::mutex joinMu_;
  std::thread worker_;  // last: it uses everything above
};

}  // namespace pelto::output
