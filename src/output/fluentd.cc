/*
 * Ships records to forward collectors through one shared sender: a single client for one server, a
 * pool for several. Open builds the sender only while no routine holds it and counts each holder;
 * Close releases one hold and closes the sender when the last goes, while Interrupt closes it at
 * once. Send stamps the record's origin, posts it with its receipt, and counts and logs any
 * failure; Drain flushes what the sender holds. formatTimeInFull renders a record time for those
 * log lines.
 */
#include "output/fluentd.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <utility>

#include "common/agent_log.h"

namespace pelto::output {
namespace {

constexpr std::chrono::milliseconds kWriteTimeout{2000};
constexpr std::chrono::milliseconds kRetryWait{5000};
constexpr int kMaxRetries = 10;

// Division rounding toward negative infinity, so times before 1970 still split into a whole second
// and a non-negative remainder: floorDiv(-1, 1'000'000'000) is -1, where plain division gives 0.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

Fluentd::Fluentd(std::string host, int port, AdjustSettings adjust)
    : Fluentd(std::move(host), port, Shipping{}, std::move(adjust)) {}

Fluentd::Fluentd(std::string host, int port, Shipping shipping, AdjustSettings adjust)
    : Fluentd(std::vector<ForwardServer>{ForwardServer{std::move(host), port, false}},
              std::move(shipping), std::move(adjust)) {}

Fluentd::Fluentd(std::vector<ForwardServer> servers, Shipping shipping, AdjustSettings adjust)
    : servers_(std::move(servers)), shipping_(std::move(shipping)), adjust_(std::move(adjust)) {}

ForwardSettings Fluentd::clientSettings() const {
  ForwardSettings settings;
  settings.host = servers_.front().host;
  settings.port = servers_.front().port;
  settings.connectTimeout = std::chrono::milliseconds{0};  // the client's 3 s
  settings.writeTimeout = kWriteTimeout;
  settings.ackTimeout = kAckTimeout;
  settings.retryWait = kRetryWait;
  settings.maxRetries = kMaxRetries;
  settings.maxRetryWait = std::chrono::milliseconds{0};  // the client's 60 s
  settings.maxInFlight = shipping_.maxInFlight;
  settings.batchSize = shipping_.batchSize;
  settings.flushInterval = shipping_.flushInterval;
  settings.format = shipping_.format;
  settings.compression = shipping_.compression;
  settings.sharedKey = shipping_.sharedKey;
  settings.selfHostname = shipping_.selfHostname;
  settings.username = shipping_.username;
  settings.password = shipping_.password;
  settings.tls = shipping_.tls;
  settings.serverName = shipping_.serverName;
  settings.metrics = metrics();
  // The caller's adjustment runs last, so it can override any setting built above.
  if (adjust_) adjust_(settings);
  return settings;
}

Error Fluentd::Open() {
  std::shared_ptr<ForwardSender> current;
  {
    std::lock_guard lock(mu_);
    // Another routine's messages may wait in the current client for their
    // acknowledgements: replacing it under them would drop them.
    if (users_ == 0) {
      if (servers_.size() == 1) {
        client_ = std::make_shared<ForwardClient>(clientSettings());
      } else {
        client_ = std::make_shared<ForwardPool>(clientSettings(), servers_);
      }
    }
    // Counted before connecting; a failed connect takes the count back below.
    ++users_;
    current = client_;
  }
  // Connects outside the lock, so other routines can still reach the client meanwhile.
  Error err = current->connect();
  if (err) {
    std::lock_guard lock(mu_);
    --users_;
  }
  return err;
}

Error Fluentd::Send(LogObject& record, const TimePoint& time, const std::string& tag,
                    const std::string& machineId, const std::string& fileName) {
  return Send(record, time, tag, machineId, fileName, Receipt());
}

Error Fluentd::Send(LogObject& record, const TimePoint& time, const std::string& tag,
                    const std::string& machineId, const std::string& fileName, Receipt receipt) {
  stampOrigin(record, machineId, fileName);
  std::shared_ptr<ForwardSender> current = client();
  // Without a client, because Open has not run, the send fails with this error.
  Error err = current != nullptr ? current->post(tag, time, record, std::move(receipt))
                                 : Error("fluentd output used before Initialize");
  if (err) {
    if (metrics() != nullptr) metrics()->failed->add();
    agentlog::warning(
        fmt::format("fluentd sending error in {} at {}", tag, formatTimeInFull(time)));
  }
  return err;
}

Error Fluentd::Drain() {
  std::shared_ptr<ForwardSender> current = client();
  return current != nullptr ? current->flush() : Error();
}

void Fluentd::Close() {
  std::shared_ptr<ForwardSender> current;
  {
    std::lock_guard lock(mu_);
    // Releasing a hold closes nothing while others remain; the last release, or a Close with no
    // holders, closes the client, which stays in client_ until a later Open replaces it.
    if (users_ > 0 && --users_ > 0) return;
    current = client_;
  }
  if (current != nullptr) current->close();
}

void Fluentd::Interrupt() {
  std::shared_ptr<ForwardSender> current = client();
  // Closes the shared client however many routines hold it, leaving users_ unchanged.
  if (current != nullptr) current->close();
}

std::shared_ptr<ForwardSender> Fluentd::client() const {
  std::lock_guard lock(mu_);
  return client_;
}

std::string formatTimeInFull(const TimePoint& time) {
  using namespace std::chrono;
  // Example: unix_nanos -1 gives seconds -1 and nanos 999999999; with an offset of 3600, local is
  // 3599, day 0 and ofDay 3599, so 1970-01-01 00:59:59.
  std::int64_t seconds = floorDiv(time.unix_nanos, 1'000'000'000);
  auto nanos = static_cast<std::int32_t>(time.unix_nanos - seconds * 1'000'000'000);
  std::int64_t local = seconds + time.utc_offset_seconds;
  std::int64_t day = floorDiv(local, 86400);
  std::int64_t ofDay = local - day * 86400;
  year_month_day date{sys_days{days{day}}};

  std::string out =
      fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", int{date.year()}, unsigned{date.month()},
                  unsigned{date.day()}, ofDay / 3600, ofDay / 60 % 60, ofDay % 60);
  if (nanos != 0) {
    std::string fraction = fmt::format("{:09}", nanos);
    // Trailing zeros are dropped: 500000000 nanoseconds prints as .5.
    fraction.erase(fraction.find_last_not_of('0') + 1);
    out += '.';
    out += fraction;
  }
  // The absolute value keeps the hours and minutes positive; the sign is written separately, so
  // -5400 seconds prints as -0130.
  int offsetMinutes = std::abs(time.utc_offset_seconds) / 60;
  std::string offset = fmt::format("{}{:02}{:02}", time.utc_offset_seconds < 0 ? '-' : '+',
                                   offsetMinutes / 60, offsetMinutes % 60);
  out += ' ';
  out += offset;
  out += ' ';
  // The zone name repeats the numeric offset unless it is zero, giving "+0100 +0100" or "+0000
  // UTC".
  out += time.utc_offset_seconds == 0 ? "UTC" : offset;
  return out;
}

}  // namespace pelto::output
