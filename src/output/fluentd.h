// The Fluentd output: ships records to a collector over the Forward
// protocol, each message acknowledged.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "common/log_object.h"
#include "output/forward_client.h"
#include "output/forward_pool.h"
#include "output/forward_sender.h"
#include "output/output.h"
#include "platform/tls.h"

namespace pelto::output {

// How the output entry asks records to travel ("max_in_flight",
// "batch_size", "flush_interval_ms", "format", "compress", "tls", and the
// handshake's "shared_key", "self_hostname", "username", "password"). The
// defaults are one JSON message per record, each acknowledged before the
// next is sent, in clear, without a handshake.
struct Shipping {
  int maxInFlight = 1;
  int batchSize = 1;
  std::chrono::milliseconds flushInterval{200};
  WireFormat format = WireFormat::kJson;
  Compression compression = Compression::kNone;
  std::string sharedKey;  // empty: no handshake
  std::string selfHostname;
  std::string username;
  std::string password;
  std::optional<platform::TlsSettings> tls;  // set: TLS to the collector
  std::string serverName;                    // the certificate's name; empty: the host
};

class Fluentd final : public Output {
 public:
  // Changes the client settings before each client is made; tests use it to
  // shorten the waits.
  using AdjustSettings = std::function<void(ForwardSettings&)>;

  // `host` and `port` come from the output entry; "" and 0 mean 127.0.0.1 and
  // 24224. No connection is made before Open().
  Fluentd(std::string host, int port, AdjustSettings adjust = {});
  Fluentd(std::string host, int port, Shipping shipping, AdjustSettings adjust = {});
  // The "servers" list: with one server, the same as the constructor above;
  // with more, a ForwardPool ships to them. REQUIRES: at least one server.
  Fluentd(std::vector<ForwardServer> servers, Shipping shipping, AdjustSettings adjust = {});

  const std::vector<ForwardServer>& Servers() const { return servers_; }
  // The first server's.
  const std::string& Host() const { return servers_.front().host; }
  int Port() const { return servers_.front().port; }
  CollectorAddress collector() const override { return {Host(), Port()}; }

  // Connects the client (or pool) the routines share, made afresh when no
  // routine uses the current one (a post in progress on an old client
  // finishes there). A client whose connection fails is kept for the next
  // Open; the error is returned and the routine does not count as a user.
  Error Open() override;

  // Adds "machine_id" and "fileName" when not empty, then posts the record:
  // with the default shipping, waits for its acknowledgement; otherwise
  // until the window has room (see ForwardClient::post). When the client
  // gives up, logs the warning "fluentd sending error in <tag> at <time>" and
  // returns the error, so that the routine ends and is restarted instead of
  // losing the record. The receipt runs once the acknowledgement of the
  // record's message arrives.
  Error Send(LogObject& record, const TimePoint& time, const std::string& tag,
             const std::string& machineId, const std::string& fileName) override;
  Error Send(LogObject& record, const TimePoint& time, const std::string& tag,
             const std::string& machineId, const std::string& fileName, Receipt receipt) override;

  // Nothing: a batch goes out when full or when its time comes, and its
  // receipts wait for the acknowledgement anyway. Storing a position every
  // few records must not cut batches short.
  Error Flush() override { return Error(); }

  // Sends the batches gathered so far and waits until every message is
  // acknowledged; the client's error otherwise.
  Error Drain() override;

  // The last user closes the client: messages not acknowledged by then are
  // dropped, their records not confirmed, and so read again by the next run.
  void Close() override;

  // Closes the client under every user; posts fail until the next Open().
  void Interrupt() override;

  // The settings Open() gives the client: the first server's host and port;
  // a pool gives each server's client its own.
  ForwardSettings clientSettings() const;

 private:
  std::shared_ptr<ForwardSender> client() const;

  const std::vector<ForwardServer> servers_;
  const Shipping shipping_;
  const AdjustSettings adjust_;

  mutable std::mutex mu_;  // guards the fields below; never held during a post
  std::shared_ptr<ForwardSender> client_;
  int users_ = 0;  // routines that opened the client and have not closed it
};

// A record time as the warning prints it: "2024-01-29 17:09:12.345 +0100
// +0100", the fraction without trailing zeros (none when zero), the offset,
// and the zone's name: "UTC" for offset zero, else the offset again, since a
// record's time carries its offset but no zone name.
std::string formatTimeInFull(const TimePoint& time);

}  // namespace pelto::output
