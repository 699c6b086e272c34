// The agent's HTTP listener: GET /metrics renders a registry in the
// Prometheus text format, GET /health says whether the agent is well. One
// thread, owned by the listener and joined when it is destroyed, serves
// every connection from one loop, so that no client can hold it:
// - a request head is read into at most 8 KiB, a longer one is refused;
// - each connection has one deadline for its whole request and answer;
// - at most 64 connections are open: a new one closes the oldest that is
//   still sending its request;
// - one answer per connection, then it is closed.
// Shipping shares nothing with it but the registry's lock.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "common/metrics.h"

namespace pelto {

// "host:port" or "[v6 address]:port" split; an error for anything else.
// Port 0 lets the system pick one.
struct ListenAddress {
  std::string host;
  int port = 0;
};
Result<ListenAddress> parseListenAddress(const std::string& address);

class MetricsListener {
 public:
  // What is not well, one short text each; empty: all is well. Called on
  // the listener's thread.
  using HealthCheck = std::function<std::vector<std::string>()>;

  // Binds to `address` (see parseListenAddress) and starts answering.
  // Fails when the address is malformed or cannot be bound (in use, not
  // local). `registry` and `health` must outlive the listener. Every
  // /metrics answer first refreshes the process figures in `registry`.
  static Result<std::unique_ptr<MetricsListener>> start(const std::string& address,
                                                        metrics::Registry& registry,
                                                        HealthCheck health);
  // Stops answering, closes every client connection without waiting for
  // it, and joins the thread (a fraction of a second).
  ~MetricsListener();
  MetricsListener(const MetricsListener&) = delete;
  MetricsListener& operator=(const MetricsListener&) = delete;

  const std::string& address() const { return address_; }
  // The port bound: the one asked for, or the one the system picked.
  int port() const;

  class Impl;

 private:
  MetricsListener(std::string address, std::unique_ptr<Impl> impl);

  const std::string address_;
  std::unique_ptr<Impl> impl_;
};

// The body of a /health answer: {"status":"ok"}, or
// {"status":"unhealthy","failing":[...]} naming what is not well.
std::string healthBody(const std::vector<std::string>& failing);

}  // namespace pelto
