/*
 * Spreads records over several clients and moves the work off any server that fails. A post or
 * flush takes mu_, first acts on failures the clients' threads reported through signalMu_, then
 * places any messages held from a failed server before it chooses the tag's server in turn. A
 * failure marks the member unhealthy, moves what its client did not get acknowledged into held_,
 * and schedules a check. The watcher thread sleeps on signal_ until the earliest check is due or
 * something wakes it; it runs due checks without mu_ and applies their results under it. close()
 * sets closed_ first, so every loop and wait sees it, then ends the clients and joins the watcher.
 */
#include "output/forward_pool.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "common/agent_log.h"
#include "platform/tcp_socket.h"

namespace pelto::output {
namespace {

using std::chrono::milliseconds;

// Used when maxRetryWait is zero or negative, so the doubling waits always have a cap.
constexpr milliseconds kDefaultMaxRetryWait{60000};
// The shortest wait before an unhealthy server is checked again, so that a
// zero retryWait still doubles.
constexpr milliseconds kShortestCheckWait{1};
// The tag of the message without records that checks a server: a collector
// that accepts connections but does not read or answer is not healthy.
constexpr std::string_view kCheckTag = "pelto.check";

// Clamps the settings the loops rely on: no negative waits or retry counts, a positive cap, and at
// least one record per turn so memberForLocked moves on; batchSize 0 becomes 1, so each record of
// a tag goes to the next server.
ForwardSettings withPoolDefaults(ForwardSettings s) {
  if (s.retryWait.count() < 0) s.retryWait = milliseconds{0};
  if (s.maxRetries < 0) s.maxRetries = 0;
  if (s.maxRetryWait.count() <= 0) s.maxRetryWait = kDefaultMaxRetryWait;
  if (s.batchSize < 1) s.batchSize = 1;
  return s;
}

// Applies ForwardServer's defaults for an empty host and a zero port, so log lines and errors name
// that address.
std::string endpointOf(const ForwardServer& server) {
  return platform::formatEndpoint(server.host.empty() ? "127.0.0.1" : server.host,
                                  server.port == 0 ? 24224 : server.port);
}

std::string endpointsOf(const std::vector<ForwardServer>& servers) {
  std::string all;
  for (const ForwardServer& server : servers) {
    if (!all.empty()) all += ", ";
    all += endpointOf(server);
  }
  return all;
}

}  // namespace

// reported_ is sized before any client exists because a client's onFailure writes reported_[i]
// from the client's own thread.
ForwardPool::ForwardPool(ForwardSettings settings, std::vector<ForwardServer> servers)
    : settings_(withPoolDefaults(std::move(settings))),
      endpoints_(endpointsOf(servers)),
      stall_(endpoints_),
      figures_(settings_.metrics) {
  reported_.resize(servers.size());
  members_.resize(servers.size());
  for (std::size_t i = 0; i < servers.size(); ++i) {
    Member& m = members_[i];
    m.server = std::move(servers[i]);
    m.endpoint = endpointOf(m.server);
    ForwardSettings s = clientSettings(i);
    // Only records the error and wakes the watcher under signalMu_; the failure is acted on later
    // under mu_ by takeReportedFailuresLocked.
    s.onFailure = [this, i](const Error& err) {
      {
        std::lock_guard lock(signalMu_);
        reported_[i] = err;
        woken_ = true;
      }
      signal_.notify_all();
    };
    m.client = std::make_unique<ForwardClient>(std::move(s));
  }
  // Started last, once every member and its client exist.
  watcher_ = std::thread([this] { watch(); });
}

ForwardPool::~ForwardPool() { close(); }

// Retries, the wait hook, stall reports and the failure callback belong to the pool, so each
// client gets them cleared; the constructor then gives each client its own onFailure.
ForwardSettings ForwardPool::clientSettings(std::size_t server) const {
  ForwardSettings s = settings_;
  s.host = members_[server].server.host;
  s.port = members_[server].server.port;
  // Without a TLS server name each client checks its own host, as the
  // client does by itself.
  s.maxRetries = 0;
  s.wait = nullptr;
  s.reportStalls = false;
  s.onFailure = nullptr;
  return s;
}

// A healthy member only needs to connect; an unhealthy one must first pass a full check round
// trip. Actives are tried before standbys.
Error ForwardPool::connect() {
  std::lock_guard lock(mu_);
  takeReportedFailuresLocked();
  Error last;
  for (bool standby : {false, true}) {
    for (Member& m : members_) {
      if (m.server.standby != standby) continue;
      if (closed()) return closedError();
      Error err = m.healthy ? m.client->connect() : m.client->roundTrip(kCheckTag);
      if (!err) {
        if (!m.healthy) recoveredLocked(m);
        (void)placeLocked(static_cast<std::size_t>(&m - members_.data()));
        return Error();
      }
      if (m.healthy) {
        failLocked(m, err);
      } else {
        checkFailedLocked(m);
      }
      last = err;
    }
  }
  return Error(fmt::format("forward {}: {}", endpoints_, last.message()), last.code(),
               last.systemCode());
}

// Each post gets a number so that its receipt can be found in held messages if the post gives up.
// When offer fails, the member is failed and the loop goes round again. A record already taken
// into that client's window now lies in held_, so the next pass only has to place it.
Error ForwardPool::post(std::string_view tag, const TimePoint& time, const LogObject& record,
                        Receipt receipt) {
  std::lock_guard lock(mu_);
  takeReportedFailuresLocked();
  const std::uint64_t number = ++posts_;
  bool taken = false;  // the record is in the pool: placing it is what is left
  milliseconds wait = settings_.retryWait;
  int retries = 0;
  for (;;) {
    if (closed()) return closedError();
    // Starting after the last member makes the search begin at index 0.
    Error err = placeLocked(members_.size() - 1);
    if (!err) {
      if (taken) return Error();
      Member* m = memberForLocked(tag);
      if (m != nullptr) {
        RecordFate fate = RecordFate::kNotTaken;
        err = m->client->offer(tag, time, record, number, receipt, fate);
        // An invalid record fails the post without failing the server.
        if (fate == RecordFate::kInvalid) return err;
        if (!err) {
          // Counts towards batchSize only once the client took the record without error;
          // memberForLocked made the turn entry.
          ++turns_.find(tag)->second.records;
          return Error();
        }
        taken = fate == RecordFate::kTaken;
        failLocked(*m, err);
        continue;  // the next server, at once
      }
    }
    // No server is healthy.
    if (retries >= settings_.maxRetries) {
      // The record may still go out with the messages the pool holds, but a
      // failed post's receipt never runs.
      for (OutstandingMessage& message : held_) {
        // Matches by this post's number, so the receipts of other posts in the same messages stay.
        std::erase_if(message.receipts,
                      [number](const NumberedReceipt& r) { return r.first == number; });
      }
      return gaveUpLocked(retries);
    }
    if (!waitAndCheckLocked(wait, retries)) return closedError();
  }
}

Error ForwardPool::gaveUpLocked(int retries) const {
  return Error(fmt::format("forward {}: {} (gave up after {} retries)", endpoints_,
                           lastFailure_.message(), retries),
               lastFailure_.code(), lastFailure_.systemCode());
}

// Returns false only when close() ended the wait. Whether the check after the wait passes or not
// is left to the caller's loop.
bool ForwardPool::waitAndCheckLocked(milliseconds& wait, int& retries) {
  if (!waitBeforeRetry(wait)) return false;
  // With retryWait 500 ms and a 2 s cap, the waits are 500, 1000, 2000, 2000 ms.
  wait = std::min(wait * 2, settings_.maxRetryWait);
  ++retries;
  checkAllLocked();
  return true;
}

Error ForwardPool::closedError() const {
  return Error("forward " + endpoints_ + ": client closed");
}

// Each pass places held messages, then flushes each healthy member in order. The first failure
// fails that member, moving its messages to held_, and the pass starts again. It returns only when
// a pass finishes with no failure.
Error ForwardPool::flush() {
  std::lock_guard lock(mu_);
  milliseconds wait = settings_.retryWait;
  int retries = 0;
  for (;;) {
    if (closed()) return closedError();
    takeReportedFailuresLocked();
    // No error means held_ was empty or a healthy server adopted it.
    if (!placeLocked(members_.size() - 1)) {
      bool failed = false;
      for (Member& m : members_) {
        if (!m.healthy) continue;  // holds nothing
        if (Error err = m.client->flush()) {
          failLocked(m, err);
          failed = true;
          break;
        }
      }
      if (!failed) return Error();
      continue;
    }
    // No server is healthy, and the pool holds messages.
    if (retries >= settings_.maxRetries) {
      return gaveUpLocked(retries);
    }
    if (!waitAndCheckLocked(wait, retries)) return closedError();
  }
}

// closed_ is set under signalMu_ before the clients are closed, so a post woken from a network
// wait by its client's close sees it at its next test. joinMu_ makes concurrent close() calls, the
// destructor's among them, join the watcher in turn. The thread-id test keeps a close() running on
// the watcher thread from joining itself.
void ForwardPool::close() {
  {
    std::lock_guard lock(signalMu_);
    closed_ = true;
  }
  signal_.notify_all();
  for (Member& m : members_) m.client->close();
  std::lock_guard join(joinMu_);
  if (watcher_.joinable() && watcher_.get_id() != std::this_thread::get_id()) watcher_.join();
}

// Visits every member once, starting after `after` and ending on `after` itself: actives in the
// first sweep, standbys in the second. With three members and after = 2, the order is 0, 1, 2.
ForwardPool::Member* ForwardPool::nextHealthyLocked(std::size_t after) {
  const std::size_t n = members_.size();
  for (bool standby : {false, true}) {
    for (std::size_t k = 1; k <= n; ++k) {
      Member& m = members_[(after + k) % n];
      if (m.healthy && m.server.standby == standby) return &m;
    }
  }
  return nullptr;
}

// A new tag starts on the last member with its count already at batchSize, so its first record
// moves it to the first healthy server after that. The turn moves when the batch is full, when the
// server is unhealthy, or when it is a standby while an active server is healthy; each move
// restarts the count at zero.
ForwardPool::Member* ForwardPool::memberForLocked(std::string_view tag) {
  auto it = turns_.find(tag);
  if (it == turns_.end()) {
    it = turns_.emplace(std::string(tag), Turn{members_.size() - 1, settings_.batchSize}).first;
  }
  Turn& turn = it->second;
  const Member& current = members_[turn.member];
  bool activeHealthy = std::any_of(members_.begin(), members_.end(),
                                   [](const Member& m) { return m.healthy && !m.server.standby; });
  if (turn.records >= settings_.batchSize || !current.healthy ||
      (current.server.standby && activeHealthy)) {
    Member* next = nextHealthyLocked(turn.member);
    if (next == nullptr) return nullptr;
    turn.member = static_cast<std::size_t>(next - members_.data());
    turn.records = 0;
  }
  return &members_[turn.member];
}

void ForwardPool::failLocked(Member& m, const Error& err) {
  m.healthy = false;
  // The first check comes retryWait after the failure, and at least 1 ms later.
  m.backoff = std::max(settings_.retryWait, kShortestCheckWait);
  m.nextCheck = Clock::now() + m.backoff;
  // Appended after what the pool already holds, so older messages stay first.
  std::vector<OutstandingMessage> taken = m.client->takeOutstanding();
  {
    // A failure its thread reported before is dealt with: a report read
    // later must not fail the server again once a check has passed.
    std::lock_guard lock(signalMu_);
    // The index again comes from the member's address in members_.
    reported_[static_cast<std::size_t>(&m - members_.data())] = Error();
  }
  held_.insert(held_.end(), std::make_move_iterator(taken.begin()),
               std::make_move_iterator(taken.end()));
  scheduleChecksLocked();
  // After close, no failover is logged and no stall is reported; the messages still stay in held_.
  if (closed()) return;
  lastFailure_ = err;
  Member* next = nextHealthyLocked(static_cast<std::size_t>(&m - members_.data()));
  if (next != nullptr) {
    agentlog::warning(fmt::format("fluentd collector {} failed: {}; sending to {}", m.endpoint,
                                  err.message(), next->endpoint));
  } else {
    agentlog::warning(fmt::format("fluentd collector {} failed: {}; no collector left to send to",
                                  m.endpoint, err.message()));
    // Only a failure that leaves no healthy server starts the output's stall; recoveredLocked ends
    // it.
    stall_.failed(err, false);
    figures_.stalled(true);
  }
}

// Hands all of held_ as one batch to a single server. Each failed adopt marks that member
// unhealthy, so the loop tries each member at most once.
Error ForwardPool::placeLocked(std::size_t after) {
  while (!held_.empty()) {
    Member* next = nextHealthyLocked(after);
    if (next == nullptr) {
      return lastFailure_ ? lastFailure_ : Error("no collector is healthy");
    }
    // clear() leaves held_ in a known empty state after the move, because failLocked appends to
    // it.
    std::vector<OutstandingMessage> messages = std::move(held_);
    held_.clear();
    Error err = next->client->adopt(std::move(messages));
    if (!err) return Error();
    // The messages are in its window again: failing takes them back.
    failLocked(*next, err);
    after = static_cast<std::size_t>(next - members_.data());
  }
  return Error();
}

// Swaps in an empty vector of the same size under signalMu_. Reports that arrive meanwhile wait
// for the next call, and signalMu_ is not held while a client is called. A report from a member
// that is already unhealthy only moves what its client still holds; it leaves the backoff alone.
void ForwardPool::takeReportedFailuresLocked() {
  std::vector<Error> reported(members_.size());
  {
    std::lock_guard lock(signalMu_);
    reported.swap(reported_);
  }
  for (std::size_t i = 0; i < members_.size(); ++i) {
    if (!reported[i]) continue;
    if (members_[i].healthy) {
      failLocked(members_[i], reported[i]);
    } else {
      std::vector<OutstandingMessage> taken = members_[i].client->takeOutstanding();
      held_.insert(held_.end(), std::make_move_iterator(taken.begin()),
                   std::make_move_iterator(taken.end()));
    }
  }
}

// Ignores nextCheck and checks each unhealthy server at once, actives before standbys. It stops at
// the first one that passes, which is enough for the caller's loop to try placing again.
bool ForwardPool::checkAllLocked() {
  for (bool standby : {false, true}) {
    for (Member& m : members_) {
      if (m.healthy || m.server.standby != standby) continue;
      if (closed()) return false;
      if (Error err = m.client->roundTrip(kCheckTag)) {
        // A failed check also becomes the error that a giving-up post or flush reports.
        lastFailure_ = err;
        checkFailedLocked(m);
        continue;
      }
      recoveredLocked(m);
      return true;
    }
  }
  return false;
}

void ForwardPool::recoveredLocked(Member& m) {
  m.healthy = true;
  // The next failure restarts the backoff from retryWait.
  m.backoff = milliseconds{0};
  scheduleChecksLocked();
  if (closed()) return;
  agentlog::info(fmt::format("fluentd collector {} is healthy again", m.endpoint));
  // Ends the stall, passing how many records the pool still holds.
  stall_.acknowledged(recordsHeldLocked());
  figures_.stalled(false);
}

void ForwardPool::checkFailedLocked(Member& m) {
  // With retryWait 100 ms, a failed server is checked 100, 200, 400 ms … apart, up to
  // maxRetryWait.
  m.backoff = std::min(std::max(m.backoff * 2, kShortestCheckWait), settings_.maxRetryWait);
  m.nextCheck = Clock::now() + m.backoff;
  scheduleChecksLocked();
}

// Wakes the watcher only when the earliest due time changed. time_point::max() means no server is
// unhealthy, so the watcher waits without a deadline.
void ForwardPool::scheduleChecksLocked() {
  Clock::time_point first = Clock::time_point::max();
  for (const Member& m : members_) {
    if (!m.healthy) first = std::min(first, m.nextCheck);
  }
  {
    std::lock_guard lock(signalMu_);
    if (first == nextCheck_) return;
    nextCheck_ = first;
    woken_ = true;
  }
  signal_.notify_all();
}

// A wait hook from the settings cannot be cut short, so closed is asked after it. Otherwise the
// wait on signal_ ends early on close(); wait_for returns true when closed_ is set, so the result
// is then false.
bool ForwardPool::waitBeforeRetry(milliseconds wait) {
  if (settings_.wait) {
    settings_.wait(wait);
    return !closed();
  }
  std::unique_lock lock(signalMu_);
  return !signal_.wait_for(lock, wait, [this] { return closed_; });
}

// Runs the checks that are due and hands over what a client's own thread
// failed to send, off the posting threads.
void ForwardPool::watch() {
  for (;;) {
    {
      std::unique_lock lock(signalMu_);
      auto ready = [this] { return closed_ || woken_ || Clock::now() >= nextCheck_; };
      if (nextCheck_ == Clock::time_point::max()) {
        signal_.wait(lock, ready);
      } else {
        signal_.wait_until(lock, nextCheck_, ready);
      }
      if (closed_) return;
      // Cleared after the wait, so a wake-up that comes during watchOnce makes the next wait
      // return at once.
      woken_ = false;
    }
    watchOnce();
  }
}

// The Member pointers stay valid while mu_ is released because members_ is never resized.
void ForwardPool::watchOnce() {
  std::vector<Member*> due;
  {
    std::lock_guard lock(mu_);
    takeReportedFailuresLocked();
    (void)placeLocked(members_.size() - 1);
    Clock::time_point now = Clock::now();
    for (Member& m : members_) {
      if (!m.healthy && m.nextCheck <= now) due.push_back(&m);
    }
    if (due.empty()) return;
  }
  // Without mu_: a check may take the whole connection time-out, and the
  // client of an unhealthy server holds nothing a post needs.
  std::vector<Error> results;
  for (Member* m : due) results.push_back(m->client->roundTrip(kCheckTag));
  std::lock_guard lock(mu_);
  for (std::size_t k = 0; k < due.size(); ++k) {
    Member& m = *due[k];
    if (m.healthy) continue;  // a post's own check passed meanwhile
    if (results[k]) {
      checkFailedLocked(m);
    } else {
      recoveredLocked(m);
    }
  }
  (void)placeLocked(members_.size() - 1);
}

bool ForwardPool::closed() {
  std::lock_guard lock(signalMu_);
  return closed_;
}

// Sums each held message's record count, not the number of messages.
std::size_t ForwardPool::recordsHeldLocked() const {
  std::size_t n = 0;
  for (const OutstandingMessage& m : held_) n += m.records;
  return n;
}

}  // namespace pelto::output
