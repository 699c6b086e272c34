/*
 * Sends records to one Forward collector and confirms them by acknowledgement. A post adds the
 * record to its tag's ForwardBatch; a full batch is sealed into a message at the back of window_.
 * driveLocked writes the messages from written_ on, reads answers, and removes the message whose
 * chunk each answer names, retrying with doubling waits. ioMu_ serializes this I/O and the window,
 * while stateMu_ guards the connection, the closed flag and what the worker thread watches. The
 * worker seals batches whose interval ran out, reads answers and looks at idle connections; a
 * failure it meets is kept for the next post, flush or adopt.
 */
#include "output/forward_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "common/base64.h"
#include "output/forward_handshake.h"
#include "platform/host_name.h"
#include "platform/tcp_socket.h"

namespace pelto::output {
namespace {

using std::chrono::milliseconds;

constexpr std::string_view kDefaultHost = "127.0.0.1";
constexpr int kDefaultPort = 24224;
constexpr milliseconds kDefaultConnectTimeout{3000};
constexpr milliseconds kDefaultWriteTimeout{2000};
constexpr milliseconds kDefaultMaxRetryWait{60000};
// How soon a wait on the collector notices close() where ending the
// connection does not wake the wait (Windows).
constexpr milliseconds kCloseCheck{200};
// How often an idle connection is looked at for an end the collector sent,
// so that "connected" falls to 0 within about a second of a collector's end
// even when nothing is being sent.
constexpr milliseconds kIdleLook{1000};
// A write ends once the message's last byte is in the system's send buffer;
// its tail may still sit there and in the collector's receive buffer, which
// together hold several megabytes, and a slow collector takes in a big
// message's tail long after that. The acknowledgement time starts once the
// collector could have read that much at a slow but working pace.
constexpr std::size_t kMostBytesInFlight = 16 << 20;
constexpr std::size_t kSlowCollectorBytesPerSecond = 256 << 10;

// Extra time before the acknowledgement wait starts. A 1 MiB message gets 1'048'576 × 1000 /
// 262'144 = 4000 ms; anything from 16 MiB up is capped at 64000 ms.
milliseconds timeToDrain(std::size_t messageBytes) {
  return milliseconds{std::min(messageBytes, kMostBytesInFlight) * 1000 /
                      kSlowCollectorBytesPerSecond};
}

// Zero or negative values take the defaults; negative waits and retry counts become zero, and a
// windowBytes of 0 means kWindowBytes.
ForwardSettings withDefaults(ForwardSettings s) {
  if (s.host.empty()) s.host = kDefaultHost;
  if (s.port == 0) s.port = kDefaultPort;
  if (s.connectTimeout.count() <= 0) s.connectTimeout = kDefaultConnectTimeout;
  if (s.writeTimeout.count() <= 0) s.writeTimeout = kDefaultWriteTimeout;
  if (s.ackTimeout.count() <= 0) s.ackTimeout = kAckTimeout;
  if (s.maxRetryWait.count() <= 0) s.maxRetryWait = kDefaultMaxRetryWait;
  if (s.retryWait.count() < 0) s.retryWait = milliseconds{0};
  if (s.maxRetries < 0) s.maxRetries = 0;
  if (s.idleCheck.count() < 0) s.idleCheck = milliseconds{0};
  if (s.maxInFlight < 1) s.maxInFlight = 1;
  if (s.windowBytes == 0) s.windowBytes = kWindowBytes;
  if (s.batchSize < 1) s.batchSize = 1;
  if (s.flushInterval.count() < 1) s.flushInterval = milliseconds{1};
  if (!s.sharedKey.empty()) {
    // A collector that asks for the handshake speaks msgpack only.
    s.format = WireFormat::kMsgpack;
    if (s.selfHostname.empty()) {
      Result<std::string> name = platform::hostName();
      s.selfHostname = name.ok() ? *name : "localhost";
    }
  }
  if (s.format == WireFormat::kJson) s.compression = Compression::kNone;
  return s;
}

// The result is kept in tlsContext_, so a wrong configuration makes each openLocked fail with
// kTlsFailed instead of making the constructor fail.
Result<std::shared_ptr<platform::TlsContext>> tlsContextFor(const ForwardSettings& s) {
  if (!s.tls) return std::shared_ptr<platform::TlsContext>();
  Result<std::shared_ptr<platform::TlsContext>> context = platform::TlsContext::create(*s.tls);
  if (context.ok()) return context;
  // Retrying does not mend a file that is missing or wrong: the operator
  // must, so the message says whose fault it is.
  return Error("TLS configuration of the output is wrong: " + context.error().message(),
               ErrorCode::kTlsFailed);
}

// Keeps an unexpected long answer from filling the error: at most 64 characters, then "...".
std::string excerpt(std::string_view text) {
  constexpr std::size_t kMax = 64;
  if (text.size() <= kMax) return std::string(text);
  return std::string(text.substr(0, kMax)) + "...";
}

void runAll(std::vector<std::pair<std::uint64_t, Receipt>>& done) {
  for (auto& [post, receipt] : done) {
    if (receipt) receipt();
  }
}

}  // namespace

// Seeds the generator from eight random_device draws, so each client starts its own id sequence.
ChunkIds::ChunkIds() {
  std::random_device device;
  std::seed_seq seed{device(), device(), device(), device(),
                     device(), device(), device(), device()};
  random_.seed(seed);
}

// Two 64-bit draws give the 16 bytes, each written low byte first; the id is their base64 text.
std::string ChunkIds::next() {
  char bytes[16];
  for (std::size_t i = 0; i < sizeof bytes; i += 8) {
    std::uint64_t v = random_();
    for (std::size_t j = 0; j < 8; ++j) bytes[i + j] = static_cast<char>(v >> (8 * j));
  }
  return base64Encode(std::string_view(bytes, sizeof bytes));
}

// background_ decides whether the worker seals and reads. The thread is started in every case,
// after every member it reads is set, because it also looks at idle connections.
ForwardClient::ForwardClient(ForwardSettings settings)
    : settings_(withDefaults(std::move(settings))),
      background_(settings_.maxInFlight > 1 || settings_.batchSize > 1),
      tlsContext_(tlsContextFor(settings_)),
      acks_(settings_.format),
      stall_(platform::formatEndpoint(settings_.host, settings_.port)),
      figures_(settings_.metrics) {
  worker_ = std::thread([this] { serveInBackground(); });
}

ForwardClient::~ForwardClient() { close(); }

// Does nothing while a connection is up. A failed open is reported as a stall only if the client
// was not closed meanwhile.
Error ForwardClient::connect() {
  std::lock_guard io(ioMu_);
  if (current() != nullptr) return Error();
  Result<Connection> opened = openLocked();
  if (!opened.ok()) {
    if (!closed() && settings_.reportStalls) {
      stall_.failed(opened.error(), false, rejected_);
      figures_.stalled(true);
    }
    return opened.error();
  }
  return Error();
}

// The id is this client's own count of posts. receiptMu_ is taken before ioMu_ is released and
// held while the receipts run, so a later call that settles further messages runs its receipts
// only after these: receipts run in the order their acknowledgements were settled.
Error ForwardClient::post(std::string_view tag, const TimePoint& time, const LogObject& record,
                          Receipt receipt) {
  std::vector<Waiting> done;
  Error err;
  std::unique_lock<std::mutex> receipts;
  {
    std::lock_guard io(ioMu_);
    std::uint64_t id = ++posts_;
    RecordFate fate = RecordFate::kNotTaken;
    err = postLocked(tag, time, record, id, receipt, fate, done);
    if (err) {
      // A failed post's record may still reach the collector, but its
      // receipt never runs.
      std::erase_if(done, [id](const Waiting& w) { return w.first == id; });
      auto forget = [id](std::vector<Waiting>& receipts) {
        std::erase_if(receipts, [id](const Waiting& w) { return w.first == id; });
      };
      for (Message& m : window_) forget(m.receipts);
      for (auto& [name, g] : gathering_) forget(g.receipts);
    }
    updateWatchLocked();
    receipts = std::unique_lock(receiptMu_);
  }
  runAll(done);
  return err;
}

// Like post, but the caller's number is the receipt's id. The receipt is moved from only once a
// batch has taken the record, so on kNotTaken or kInvalid the caller still holds it.
Error ForwardClient::offer(std::string_view tag, const TimePoint& time, const LogObject& record,
                           std::uint64_t number, Receipt& receipt, RecordFate& fate) {
  std::vector<Waiting> done;
  Error err;
  std::unique_lock<std::mutex> receipts;
  {
    std::lock_guard io(ioMu_);
    err = postLocked(tag, time, record, number, receipt, fate, done);
    updateWatchLocked();
    receipts = std::unique_lock(receiptMu_);
  }
  runAll(done);
  return err;
}

Error ForwardClient::postLocked(std::string_view tag, const TimePoint& time,
                                const LogObject& record, std::uint64_t id, Receipt& receipt,
                                RecordFate& fate, std::vector<Waiting>& done) {
  // A failure the worker stored is returned to this one post and cleared; the record is not taken.
  fate = RecordFate::kNotTaken;
  if (closed()) return closedError();
  if (failure_) return std::exchange(failure_, Error());
  auto it = gathering_.find(tag);
  if (it == gathering_.end()) {
    // batchSize 1 makes a message-mode batch, one JSON record per message.
    it = gathering_
             .emplace(std::string(tag),
                      Gathering{ForwardBatch(settings_.format, settings_.compression,
                                             settings_.batchSize == 1),
                                {},
                                {}})
             .first;
  }
  Gathering& gathering = it->second;
  bool first = gathering.batch.empty();
  if (Error err = gathering.batch.add(time, record)) {
    fate = RecordFate::kInvalid;
    return err;
  }
  // The record counts as taken from here even if sealing or sending below fails, since it sits in
  // a batch or the window.
  fate = RecordFate::kTaken;
  if (first) gathering.since = Clock::now();
  if (receipt) gathering.receipts.emplace_back(id, std::move(receipt));
  // Either limit seals the batch: with batchSize 100, the 100th record seals it, or an earlier
  // record does if the entries reach kMaxBatchBytes.
  if (gathering.batch.records() >= static_cast<std::size_t>(settings_.batchSize) ||
      gathering.batch.bytes() >= kMaxBatchBytes) {
    if (Error err = sealLocked(it->first, gathering)) return err;
  }
  return driveLocked(&ForwardClient::windowOpenLocked, done);
}

// Seals every tag's batch and waits until the window is empty, meaning every message is
// acknowledged.
Error ForwardClient::flush() {
  std::vector<Waiting> done;
  Error err;
  std::unique_lock<std::mutex> receipts;
  {
    std::lock_guard io(ioMu_);
    if (closed()) {
      err = closedError();
    } else if (failure_) {
      err = std::exchange(failure_, Error());
    } else if (!(err = sealAllLocked())) {
      err = driveLocked(&ForwardClient::windowEmptyLocked, done);
    }
    updateWatchLocked();
    receipts = std::unique_lock(receiptMu_);
  }
  runAll(done);
  return err;
}

// Hands over every unacknowledged message with its receipts, in the form adopt() takes. This
// client is left with no connection, an empty window and no stored failure; batches that cannot be
// sealed are lost.
std::vector<OutstandingMessage> ForwardClient::takeOutstanding() {
  std::lock_guard io(ioMu_);
  for (auto& [tag, gathering] : gathering_) {
    // A batch that cannot be sealed cannot be sent anywhere either; its
    // records are lost to every collector alike.
    if (!gathering.batch.empty()) (void)sealLocked(tag, gathering);
  }
  if (Connection connection = current(); connection != nullptr) {
    dropLocked(connection);
    connection->shutdown();
  }
  std::vector<OutstandingMessage> outstanding;
  outstanding.reserve(window_.size());
  for (Message& m : window_) {
    outstanding.push_back(OutstandingMessage{std::move(m.chunk), std::move(m.bytes), m.records,
                                             std::move(m.receipts)});
  }
  window_.clear();
  written_ = 0;
  windowBytes_ = 0;
  failure_ = Error();
  updateWatchLocked();
  return outstanding;
}

// Appended messages lie past written_, so they count as unwritten and go out on this client's
// connection; their times stay zero until written.
Error ForwardClient::adopt(std::vector<OutstandingMessage> messages) {
  std::vector<Waiting> done;
  Error err;
  std::unique_lock<std::mutex> receipts;
  {
    std::lock_guard io(ioMu_);
    if (closed()) {
      err = closedError();
    } else {
      for (OutstandingMessage& o : messages) {
        Message m{std::move(o.chunk),    std::move(o.bytes),  o.records,
                  std::move(o.receipts), Clock::time_point{}, Clock::time_point{}};
        windowBytes_ += m.bytes.size();
        window_.push_back(std::move(m));
      }
      err = failure_ ? std::exchange(failure_, Error())
                     : driveLocked(&ForwardClient::windowOpenLocked, done);
    }
    updateWatchLocked();
    receipts = std::unique_lock(receiptMu_);
  }
  runAll(done);
  return err;
}

// Sends one record-free message and waits for the window to empty, which covers every message
// ahead of it too. On failure the probe is taken out so it is not sent again. If it lay in the
// written part, written_ shrinks by one so that it still counts that part.
Error ForwardClient::roundTrip(std::string_view tag) {
  std::vector<Waiting> done;
  Error err;
  std::unique_lock<std::mutex> receipts;
  {
    std::lock_guard io(ioMu_);
    if (closed()) {
      err = closedError();
    } else {
      std::string chunk = chunkIds_.next();
      std::string bytes = messageWithoutRecords(settings_.format, tag, chunk);
      windowBytes_ += bytes.size();
      window_.push_back(Message{chunk, std::move(bytes), 0, {}, {}, {}});
      err = driveLocked(&ForwardClient::windowEmptyLocked, done);
      if (err) {
        auto probe = std::find_if(window_.begin(), window_.end(),
                                  [&chunk](const Message& m) { return m.chunk == chunk; });
        if (probe != window_.end()) {
          if (static_cast<std::size_t>(probe - window_.begin()) < written_) --written_;
          windowBytes_ -= probe->bytes.size();
          window_.erase(probe);
        }
      }
    }
    updateWatchLocked();
    receipts = std::unique_lock(receiptMu_);
  }
  runAll(done);
  return err;
}

// closed_ is set under stateMu_ before the connection is taken, so openLocked cannot publish a new
// connection afterwards. The worker is not joined when close() runs on that thread itself, and
// joinMu_ keeps two closers from joining at once.
void ForwardClient::close() {
  Connection connection;
  {
    std::lock_guard lock(stateMu_);
    closed_ = true;
    connection = std::move(connection_);
  }
  stateCv_.notify_all();
  // Wakes a post waiting on it; the socket is released with the last owner.
  if (connection != nullptr) connection->shutdown();
  figures_.connected(false);
  std::lock_guard join(joinMu_);
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

// The receipts leave the gathering before the seal result is checked, so a batch that cannot be
// sealed loses its records, and those receipts never run.
Error ForwardClient::sealLocked(const std::string& tag, Gathering& gathering) {
  std::string chunk = chunkIds_.next();
  std::size_t records = gathering.batch.records();
  Result<std::string> bytes = gathering.batch.seal(tag, chunk);
  std::vector<Waiting> receipts = std::move(gathering.receipts);
  gathering.receipts.clear();
  if (!bytes.ok()) return bytes.error();
  windowBytes_ += bytes->size();
  window_.push_back(Message{std::move(chunk), std::move(*bytes), records, std::move(receipts),
                            Clock::time_point{}, Clock::time_point{}});
  figures_.waiting(records);
  return Error();
}

Error ForwardClient::sealAllLocked() {
  for (auto& [tag, gathering] : gathering_) {
    if (gathering.batch.empty()) continue;
    if (Error err = sealLocked(tag, gathering)) return err;
  }
  return Error();
}

// More may be posted only when every message in the window is written and both the message count
// and the byte total are below their limits.
bool ForwardClient::windowOpenLocked() const {
  return allWrittenLocked() && window_.size() < static_cast<std::size_t>(settings_.maxInFlight) &&
         windowBytes_ < settings_.windowBytes;
}

bool ForwardClient::windowEmptyLocked() const { return window_.empty(); }

bool ForwardClient::allWrittenLocked() const { return written_ == window_.size(); }

// Records not yet acknowledged, both in the window and in open batches, for the stall report.
std::size_t ForwardClient::recordsWaitingLocked() const {
  std::size_t n = 0;
  for (const Message& m : window_) n += m.records;
  for (const auto& [tag, gathering] : gathering_) n += gathering.batch.records();
  return n;
}

// Returns at once when the goal holds and no failure was passed in; `failed` lets the worker start
// from an error it already met. The wait starts at retryWait and doubles up to maxRetryWait, so
// 500 ms gives 500, 1000 … 32000, then 60000. An attempt that settled any acknowledgement resets
// both the wait and the retry count. After maxRetries retries, the last error is returned with the
// endpoint.
Error ForwardClient::driveLocked(Goal goal, std::vector<Waiting>& done, Error failed) {
  if (!failed && (this->*goal)()) return Error();
  milliseconds wait = settings_.retryWait;
  int retries = 0;
  bool progressed = false;
  Error err = std::move(failed);
  for (;;) {
    if (!err) {
      progressed = false;
      wrongAnswer_ = false;
      rejected_ = false;
      err = attemptLocked(goal, done, progressed);
      if (!err) return Error();
    }
    if (closed()) return closedError();
    if (settings_.reportStalls) {
      stall_.failed(err, wrongAnswer_, rejected_);
      figures_.stalled(true);
    }
    if (progressed) {
      // Acknowledgements came before the failure: the collector works, and
      // the count starts again.
      retries = 0;
      wait = settings_.retryWait;
    }
    if (retries >= settings_.maxRetries) {
      // Without retries (a pool's client) there is nothing to give up.
      std::string gaveUp =
          settings_.maxRetries == 0 ? "" : fmt::format(" (gave up after {} retries)", retries);
      return Error(fmt::format("forward {}: {}{}", endpoint(), err.message(), gaveUp), err.code(),
                   err.systemCode());
    }
    if (!waitBeforeRetry(wait)) return closedError();
    wait = std::min(wait * 2, settings_.maxRetryWait);
    ++retries;
    figures_.retried();
    err = Error();
  }
}

// One attempt: drop a quiet connection that no longer looks usable, open one if needed, write
// every unwritten message, then read answers until the goal holds or the oldest message passes its
// deadline.
Error ForwardClient::attemptLocked(Goal goal, std::vector<Waiting>& done, bool& progressed) {
  Connection connection = current();
  bool awaiting = written_ > 0;
  // Checked only when no written message awaits an answer, and then only if a partial answer is
  // buffered or nothing was heard for idleCheck.
  if (connection != nullptr && !awaiting &&
      (acks_.pending() || Clock::now() - lastHeard_ >= settings_.idleCheck) &&
      !stillUsableLocked(*connection)) {
    dropLocked(connection);
    connection = nullptr;
  }
  if (connection == nullptr) {
    Result<Connection> opened = openLocked();
    if (!opened.ok()) return opened.error();
    connection = std::move(*opened);
  }
  for (; written_ < window_.size(); ++written_) {
    Message& message = window_[written_];
    if (Error err = connection->sendAll(message.bytes, settings_.writeTimeout)) {
      dropLocked(connection);
      return err;
    }
    message.written = Clock::now();
    // For a 1 MiB message the deadline is written + 4000 ms + ackTimeout.
    message.deadline = message.written + timeToDrain(message.bytes.size()) + settings_.ackTimeout;
  }
  while (!(this->*goal)()) {
    // Every message is written, and at least one waits for its answer.
    auto left = std::chrono::ceil<milliseconds>(window_.front().deadline - Clock::now());
    if (left.count() <= 0) {
      dropLocked(connection);
      return Error(
          "read: no acknowledgement within " + std::to_string(settings_.ackTimeout.count()) + " ms",
          ErrorCode::kTimedOut);
    }
    // Reads in slices of at most kCloseCheck, so a close() that does not wake the read is noticed
    // within 200 ms.
    if (Error err = takeAnswersLocked(*connection, std::min(left, kCloseCheck), done, progressed)) {
      dropLocked(connection);
      return err;
    }
  }
  return Error();
}

// Answers already complete in acks_ are settled before any read. A read asks for no more than the
// parser's room, and a read that times out while the client is open is not an error, so the caller
// checks its deadline and goal again.
Error ForwardClient::takeAnswersLocked(platform::ByteStream& connection, milliseconds wait,
                                       std::vector<Waiting>& done, bool& progressed) {
  auto settleComplete = [&]() -> Error {
    for (;;) {
      Result<std::optional<std::string>> answer = acks_.next();
      if (!answer.ok()) return answer.error();
      if (!answer->has_value()) return Error();
      if (Error err = settleLocked(**answer, done)) return err;
      progressed = true;
    }
  };
  if (Error err = settleComplete()) return err;
  if (acks_.room() == 0) {
    return Error(fmt::format("acknowledgement longer than {} bytes", kMaxAckBytes));
  }
  char buffer[kMaxAckBytes];
  Result<std::size_t> n = connection.receive(buffer, acks_.room(), wait);
  if (!n.ok()) {
    if (n.error().code() == ErrorCode::kTimedOut && !closed()) return Error();
    return n.error();
  }
  if (Error err = acks_.feed(std::string_view(buffer, *n))) return err;
  return settleComplete();
}

// Only written messages are searched, and an answer may match any of them, not only the oldest. An
// id that matches none sets wrongAnswer_ for the stall report.
Error ForwardClient::settleLocked(const std::string& id, std::vector<Waiting>& done) {
  for (auto it = window_.begin(); it != window_.begin() + static_cast<std::ptrdiff_t>(written_);
       ++it) {
    if (it->chunk != id) continue;
    stall_.acknowledged(recordsWaitingLocked());
    lastHeard_ = Clock::now();
    figures_.stalled(false);
    figures_.acknowledged(it->records, lastHeard_ - it->written);
    for (Waiting& w : it->receipts) done.push_back(std::move(w));
    windowBytes_ -= it->bytes.size();
    window_.erase(it);
    --written_;
    return Error();
  }
  wrongAnswer_ = true;
  if (window_.size() == 1) {
    return Error("acknowledgement " + excerpt(id) + " does not match chunk " +
                 window_.front().chunk);
  }
  return Error(fmt::format("acknowledgement {} does not match any of the {} chunks in flight",
                           excerpt(id), window_.size()));
}

// Before a message goes out on a connection that has been quiet for a while,
// the connection may carry only blanks that followed the last answer. The
// end of a connection that the collector dropped while it sat idle, or an
// answer nobody asked for, means starting over on a new connection instead
// of spending a retry on it. A connection that answered just now is not
// looked at: that would cost a system call per message.
bool ForwardClient::stillUsableLocked(platform::ByteStream& connection) {
  char buffer[256];
  while (connection.waitReadable(milliseconds{0})) {
    Result<std::size_t> n =
        connection.receive(buffer, std::min(sizeof buffer, acks_.room()), milliseconds{0});
    // A read that finds nothing counts as usable only when no partial answer is held; any other
    // read failure makes the connection unusable.
    if (!n.ok()) return n.error().code() == ErrorCode::kTimedOut && !acks_.pending();
    // Bytes that fail to parse, or that start an answer nobody awaits, make the connection be
    // given up.
    if (acks_.feed(std::string_view(buffer, *n)) || acks_.pending()) return false;
  }
  return !acks_.pending();
}

Result<ForwardClient::Connection> ForwardClient::openLocked() {
  if (settings_.tls && !tlsContext_.ok()) return tlsContext_.error();
  Result<platform::TcpSocket> socket =
      platform::TcpSocket::connect(settings_.host, settings_.port, settings_.connectTimeout, true);
  if (!socket.ok()) return socket.error();
  Connection connection;
  if (settings_.tls) {
    Result<std::unique_ptr<platform::ByteStream>> session =
        (*tlsContext_)
            ->connect(std::move(*socket),
                      settings_.serverName.empty() ? settings_.host : settings_.serverName,
                      settings_.connectTimeout);
    if (!session.ok()) return session.error();
    connection = std::move(*session);
  } else {
    connection = std::make_shared<platform::TcpSocket>(std::move(*socket));
  }
  {
    // Published before the shared-key handshake, so that close() can end it.
    std::lock_guard lock(stateMu_);
    // A close() that came during the connect wins: the new connection is never published and is
    // released with this function's last reference.
    if (closed_) return closedError();
    connection_ = connection;
  }
  // The thread starts looking at it now and then.
  stateCv_.notify_all();
  figures_.connected(true);
  // A new connection starts with no buffered answer bytes.
  acks_.clear();
  rejected_ = false;
  if (!settings_.sharedKey.empty()) {
    HandshakeLimits limits{settings_.ackTimeout, settings_.writeTimeout, kCloseCheck,
                           [this] { return closed(); }};
    HandshakeCredentials credentials{settings_.sharedKey, settings_.selfHostname,
                                     settings_.username, settings_.password};
    // shakeHands may set rejected_, which the stall report uses.
    if (Error err = shakeHands(*connection, endpoint(), credentials, limits, &rejected_)) {
      dropLocked(connection);
      if (closed()) return closedError();
      return err;
    }
  }
  lastHeard_ = Clock::now();
  return connection;
}

void ForwardClient::dropLocked(const Connection& connection) {
  {
    std::lock_guard lock(stateMu_);
    // Only the connection this caller used is forgotten; one published since then stays.
    if (connection_ == connection) connection_ = nullptr;
  }
  figures_.connected(false);
  acks_.clear();
  // Whatever the old connection carried is sent again on the next one.
  written_ = 0;
}

// Tells the thread what to watch for: answers while messages wait for them,
// and the time the first batch is due.
void ForwardClient::updateWatchLocked() {
  // Without background work, the thread needs no wake-ups for batches or answers.
  if (!background_) return;
  Clock::time_point due = Clock::time_point::max();
  for (const auto& [tag, gathering] : gathering_) {
    if (!gathering.batch.empty()) due = std::min(due, gathering.since + settings_.flushInterval);
  }
  bool listen = written_ > 0;
  bool wake = false;
  {
    std::lock_guard lock(stateMu_);
    // The thread is woken only when it must act sooner than it planned: when watching for answers
    // begins, or when a batch falls due earlier. A batch begun at t with flushInterval 200 ms is
    // due at t + 200 ms.
    wake = (listen && !listen_) || due < nextDue_;
    listen_ = listen;
    nextDue_ = due;
    if (wake) woken_ = true;
  }
  if (wake) stateCv_.notify_all();
}

void ForwardClient::serveInBackground() {
  Clock::time_point nextLook = Clock::now() + kIdleLook;
  for (;;) {
    Connection watch;
    Clock::time_point due;
    bool look = false;
    {
      std::unique_lock lock(stateMu_);
      if (closed_) return;
      due = nextDue_;
      if (listen_) watch = connection_;
      if (watch == nullptr && !woken_ && Clock::now() < due) {
        // Messages waiting without a connection to watch: a post is sending
        // them again; look again soon.
        if (listen_) due = std::min(due, Clock::now() + kCloseCheck);
        // An idle connection is looked at now and then, not watched: a post
        // would then have no way to wake this thread in time for its batch.
        if (connection_ != nullptr && !listen_) due = std::min(due, nextLook);
        if (due == Clock::time_point::max()) {
          stateCv_.wait(lock);
        } else {
          stateCv_.wait_until(lock, due);
        }
      }
      woken_ = false;
      if (closed_) return;
      // An idle look happens at most once per kIdleLook, and only on a connection where no answer
      // is awaited.
      look = connection_ != nullptr && !listen_ && Clock::now() >= nextLook;
    }
    if (look) {
      lookAtIdleConnection();
      nextLook = Clock::now() + kIdleLook;
    }
    // Without background_, the thread only does idle looks; posts do their own sealing and
    // reading.
    if (!background_) continue;
    if (watch != nullptr) {
      auto untilDue = std::chrono::ceil<milliseconds>(
          std::max(Clock::duration{0}, std::min<Clock::duration>(due - Clock::now(), kCloseCheck)));
      // Waits for answers until the due time, never longer than kCloseCheck, then serves whether
      // or not bytes came.
      watch->waitReadable(untilDue);
    }
    serveOnce();
  }
}

void ForwardClient::lookAtIdleConnection() {
  // A post or flush at work on the connection sees its end itself.
  std::unique_lock io(ioMu_, std::try_to_lock);
  // Also skipped while written messages await answers, since their bytes belong to
  // takeAnswersLocked.
  if (!io.owns_lock() || written_ > 0 || closed()) return;
  Connection connection = current();
  if (connection != nullptr && !stillUsableLocked(*connection)) dropLocked(connection);
}

// One round of background work: seal batches whose interval ran out, take answers that already
// arrived without waiting, and fail on the oldest message's expired deadline. Then write until
// every message is written; the goal does not include acknowledgement, so answers are left for
// later rounds.
void ForwardClient::serveOnce() {
  std::vector<Waiting> done;
  std::unique_lock<std::mutex> receipts;
  {
    std::lock_guard io(ioMu_);
    if (closed()) return;
    Clock::time_point now = Clock::now();
    Error err;
    for (auto& [tag, gathering] : gathering_) {
      // After the first sealing error, the remaining due batches wait for a later round.
      if (!err && !gathering.batch.empty() && gathering.since + settings_.flushInterval <= now) {
        err = sealLocked(tag, gathering);
      }
    }
    if (!failure_ && !err) {
      Connection connection = current();
      bool progressed = false;
      if (connection != nullptr && written_ > 0) {
        wrongAnswer_ = false;
        err = takeAnswersLocked(*connection, milliseconds{0}, done, progressed);
        if (!err && written_ > 0 && window_.front().deadline <= Clock::now()) {
          err = Error("read: no acknowledgement within " +
                          std::to_string(settings_.ackTimeout.count()) + " ms",
                      ErrorCode::kTimedOut);
        }
        if (err) dropLocked(connection);
      }
      if (err || !allWrittenLocked()) {
        // Sent again (or for the first time) from here, with the waits a
        // post would make; a post or flush hears how it ended.
        err = driveLocked(&ForwardClient::allWrittenLocked, done, std::move(err));
      }
    }
    // The failure is kept for the next post, flush or adopt, which returns and clears it;
    // onFailure hears of it at once, on this thread.
    if (err && !closed()) {
      failure_ = std::move(err);
      if (settings_.onFailure) settings_.onFailure(failure_);
    }
    updateWatchLocked();
    receipts = std::unique_lock(receiptMu_);
  }
  runAll(done);
}

ForwardClient::Connection ForwardClient::current() {
  std::lock_guard lock(stateMu_);
  return connection_;
}

bool ForwardClient::closed() {
  std::lock_guard lock(stateMu_);
  return closed_;
}

// A settings_.wait hook replaces the sleep, and closing is checked only after the hook returns;
// otherwise the wait ends early when close() sets closed_.
bool ForwardClient::waitBeforeRetry(milliseconds wait) {
  if (settings_.wait) {
    settings_.wait(wait);
    return !closed();
  }
  std::unique_lock lock(stateMu_);
  return !stateCv_.wait_for(lock, wait, [this] { return closed_; });
}

Error ForwardClient::closedError() const {
  return Error("forward " + endpoint() + ": client closed");
}

std::string ForwardClient::endpoint() const {
  return platform::formatEndpoint(settings_.host, settings_.port);
}

}  // namespace pelto::output
