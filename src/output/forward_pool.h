// Several Forward collectors with failover.
//
// One ForwardClient per server, each with the pool's settings but its own
// host and port (and, without a TLS server name, its own host as the name
// checked), and with its own retries off: an attempt that fails returns at
// once and the pool decides what comes next.
//
// Records go to the healthy active servers in turn: the records of a tag go
// to one server until batchSize of them went there, then to the next. A
// server whose post, flush or background send fails is unhealthy: what its
// client held and no collector acknowledged (written or not, receipts and
// all) moves to the next healthy server, in order, chunk ids kept. An
// unhealthy server is checked again (a round trip: a message without records
// acknowledged, over TLS and the shared-key handshake when set; see
// ForwardClient::roundTrip) after a wait that doubles from retryWait
// up to maxRetryWait, and takes records again once a check passes. Standby
// servers take records only while no active one is healthy.
//
// When no server is healthy, a post or flush waits and checks every server
// again, the waits doubling from retryWait, at most maxRetries times; then
// it returns the error. Nothing is dropped: the messages wait in the pool
// for the next post or flush, or until close().
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "common/log_object.h"
#include "output/forward_client.h"
#include "output/forward_sender.h"
#include "output/output.h"
#include "output/output_metrics.h"
#include "output/stall_report.h"

namespace pelto::output {

// One collector of the "servers" list.
struct ForwardServer {
  std::string host;  // empty: 127.0.0.1
  int port = 0;      // 0: 24224
  bool standby = false;

  friend bool operator==(const ForwardServer&, const ForwardServer&) = default;
};

// Locking: mu_ is held while the pool works with its clients (a post, a
// flush, a hand-over, the outcome of a check), so the pool's own state has
// one guard and the clients are called in one order: mu_, then a client's
// locks. A client's thread reports a failure through signalMu_ alone, which
// is never held while calling a client. Receipts run on a client's or the
// caller's thread while mu_ may be held: they must not call into the pool.
// close() takes neither mu_ nor a client's lock before ending the clients,
// so it ends a post that waits on the network.
class ForwardPool final : public ForwardSender {
 public:
  // REQUIRES: at least one server. `settings.host`, `port` are ignored.
  ForwardPool(ForwardSettings settings, std::vector<ForwardServer> servers);
  ~ForwardPool() override;
  ForwardPool(const ForwardPool&) = delete;
  ForwardPool& operator=(const ForwardPool&) = delete;

  // Connects a server, healthy ones first, actives before standbys; fails
  // with the last error when none connects.
  Error connect() override;
  Error post(std::string_view tag, const TimePoint& time, const LogObject& record,
             Receipt receipt = {}) override;
  // Flushes every healthy server and places what the pool holds, until
  // every message is acknowledged or no server is left (see above).
  Error flush() override;
  // Ends every client and the pool's thread. Messages not acknowledged are
  // dropped without their receipts.
  void close() override;

  // The settings each server's client is made with (index as in the list).
  ForwardSettings clientSettings(std::size_t server) const;

 private:
  using Clock = std::chrono::steady_clock;

  struct Member {
    ForwardServer server;
    std::string endpoint;  // as log lines name it
    std::unique_ptr<ForwardClient> client;
    bool healthy = true;  // until it fails; then until a check passes
    std::chrono::milliseconds backoff{0};
    Clock::time_point nextCheck;
  };
  // The server the records of a tag go to, and how many went there.
  struct Turn {
    std::size_t member = 0;
    int records = 0;
  };

  // The next healthy server after `after` (wrapping): an active one when
  // any is healthy, else a standby; null when none is.
  Member* nextHealthyLocked(std::size_t after);
  Member* memberForLocked(std::string_view tag);
  // Marks `m` unhealthy, takes what its client holds, and logs where its
  // records go; then places them.
  void failLocked(Member& m, const Error& err);
  // Hands the pool's messages to the healthy servers after `after` until one
  // takes them; the error when none is left.
  Error placeLocked(std::size_t after);
  // Fails every server whose client's thread reported a failure.
  void takeReportedFailuresLocked();
  // Checks every unhealthy server now; true once one passes.
  bool checkAllLocked();
  void recoveredLocked(Member& m);
  void checkFailedLocked(Member& m);
  // Tells the thread when the first check is due.
  void scheduleChecksLocked();
  // One of the waits while no server is healthy; false once closed.
  bool waitBeforeRetry(std::chrono::milliseconds wait);
  // The error of a post or flush that used up its retries with no server
  // healthy.
  Error gaveUpLocked(int retries) const;
  // Waits the next of the doubling waits, then checks every server again;
  // false once closed.
  bool waitAndCheckLocked(std::chrono::milliseconds& wait, int& retries);
  Error closedError() const;
  void watch();
  void watchOnce();
  bool closed();
  std::size_t recordsHeldLocked() const;

  const ForwardSettings settings_;
  const std::string endpoints_;  // every server's, for the errors
  // Made in the constructor and never resized, so close() reads it freely.
  std::vector<Member> members_;

  std::mutex mu_;                         // guards the fields below and the members' state
  std::vector<OutstandingMessage> held_;  // taken from a failed server, not yet placed
  std::map<std::string, Turn, std::less<>> turns_;
  Error lastFailure_;
  std::uint64_t posts_ = 0;
  StallReport stall_;       // of the whole output: while no server is healthy
  ForwardFigures figures_;  // the stall of the whole output; the clients count the rest

  std::mutex signalMu_;  // guards the fields below
  std::condition_variable signal_;
  bool closed_ = false;
  std::vector<Error> reported_;  // by member: the failure its client's thread reported
  bool woken_ = false;
  Clock::time_point nextCheck_ = Clock::time_point::max();  // the first check due

  std::mutex joinMu_;
  std::thread watcher_;  // last: it uses everything above
};

}  // namespace pelto::output
