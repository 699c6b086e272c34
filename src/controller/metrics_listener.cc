#include "controller/metrics_listener.h"

#include <httplib.h>

#include <atomic>
#include <charconv>
#include <thread>
#include <utility>

#include "common/json_writer.h"
#include "platform/listen_socket.h"
#include "platform/process_stats.h"

namespace pelto {

namespace {

// Scrapes come one at a time, every few seconds: one thread answers, and a
// client that keeps a connection open cannot hold it for long.
constexpr int kAnswerThreads = 1;
constexpr std::chrono::seconds kClientTimeout{5};

constexpr const char* kMetricsType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace

Result<ListenAddress> parseListenAddress(const std::string& address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos || colon == 0) {
    return Error("metrics address " + address + ": expected host:port");
  }
  std::string host = address.substr(0, colon);
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') {
      return Error("metrics address " + address + ": an IPv6 address ends with ']'");
    }
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return Error("metrics address " + address + ": an IPv6 address goes in brackets");
  }
  const std::string_view digits = std::string_view(address).substr(colon + 1);
  int port = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc() || end != digits.data() + digits.size() || port < 0 || port > 65535) {
    return Error("metrics address " + address + ": the port is not a number from 0 to 65535");
  }
  return ListenAddress{std::move(host), port};
}

std::string healthBody(const std::vector<std::string>& failing) {
  if (failing.empty()) return "{\"status\":\"ok\"}\n";
  std::string body = "{\"status\":\"unhealthy\",\"failing\":[";
  for (std::size_t i = 0; i < failing.size(); ++i) {
    if (i > 0) body.push_back(',');
    json::appendString(body, failing[i]);
  }
  body += "]}\n";
  return body;
}

class MetricsListener::Impl {
 public:
  Impl(metrics::Registry& registry, HealthCheck health)
      : registry_(registry),
        health_(std::move(health)),
        resident_(registry.gauge("pelto_process_resident_memory_bytes",
                                 "Memory of the agent's process held in RAM.", {},
                                 metrics::Keep::kAlways)),
        descriptors_(registry.gauge("pelto_process_open_descriptors",
                                    "Open file descriptors (Windows: handles) of the agent.", {},
                                    metrics::Keep::kAlways)) {
    server_.new_task_queue = [] { return new httplib::ThreadPool(kAnswerThreads); };
    // The library's default lets a second listener share the port.
    server_.set_socket_options(
        [](auto socket) { platform::exclusiveListenOptions(static_cast<std::uintptr_t>(socket)); });
    server_.set_read_timeout(kClientTimeout);
    server_.set_write_timeout(kClientTimeout);
    server_.set_keep_alive_timeout(kClientTimeout.count());
    server_.Get("/metrics", [this](const httplib::Request&, httplib::Response& response) {
      if (Result<platform::ProcessStats> stats = platform::processStats(); stats.ok()) {
        resident_->set(static_cast<std::int64_t>(stats->residentBytes));
        descriptors_->set(static_cast<std::int64_t>(stats->openDescriptors));
      }
      response.set_content(registry_.render(), kMetricsType);
    });
    server_.Get("/health", [this](const httplib::Request&, httplib::Response& response) {
      const std::vector<std::string> failing = health_();
      response.status = failing.empty() ? 200 : 503;
      response.set_content(healthBody(failing), "application/json");
    });
  }

  ~Impl() {
    if (thread_.joinable()) {
      // stop() only ends a loop that has begun: wait for it to begin, or
      // for the thread to have ended without one.
      while (!server_.is_running() && !finished_.load()) std::this_thread::yield();
      server_.stop();
      thread_.join();
    }
  }

  int port() const { return port_; }

  Error bind(const ListenAddress& address) {
    port_ = address.port;
    if (port_ == 0) port_ = server_.bind_to_any_port(address.host);
    if (port_ <= 0 || (address.port != 0 && !server_.bind_to_port(address.host, address.port))) {
      return Error("cannot listen on " + address.host + " port " + std::to_string(address.port) +
                   " (in use, or not an address of this host)");
    }
    thread_ = std::thread([this] {
      server_.listen_after_bind();
      finished_.store(true);
    });
    return Error();
  }

 private:
  metrics::Registry& registry_;
  const HealthCheck health_;
  const std::shared_ptr<metrics::Gauge> resident_;
  const std::shared_ptr<metrics::Gauge> descriptors_;
  httplib::Server server_;
  int port_ = 0;
  std::atomic<bool> finished_{false};
  std::thread thread_;  // last: it uses everything above
};

Result<std::unique_ptr<MetricsListener>> MetricsListener::start(const std::string& address,
                                                                metrics::Registry& registry,
                                                                HealthCheck health) {
  Result<ListenAddress> parsed = parseListenAddress(address);
  if (!parsed.ok()) return parsed.error();
  auto impl = std::make_unique<Impl>(registry, std::move(health));
  if (Error error = impl->bind(*parsed)) return error;
  return std::unique_ptr<MetricsListener>(new MetricsListener(address, std::move(impl)));
}

MetricsListener::MetricsListener(std::string address, std::unique_ptr<Impl> impl)
    : address_(std::move(address)), impl_(std::move(impl)) {}

MetricsListener::~MetricsListener() = default;

int MetricsListener::port() const { return impl_->port(); }

}  // namespace pelto
