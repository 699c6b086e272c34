#include "controller/metrics_listener.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "common/metrics.h"

namespace pelto {
namespace {

TEST(MetricsListenerTest, ParsesHostAndPortAndRefusesTheRest) {
  struct Case {
    std::string address;
    std::string host;  // empty: refused
    int port;
  };
  const Case cases[] = {
      {"127.0.0.1:24231", "127.0.0.1", 24231},
      {"[::1]:9100", "::1", 9100},
      {"metrics.example.org:80", "metrics.example.org", 80},
      {"127.0.0.1", "", 0},
      {"::1:9100", "", 0},
      {"[::1:9100", "", 0},
      {"127.0.0.1:65536", "", 0},
      {"127.0.0.1:80x", "", 0},
      {":80", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    Result<ListenAddress> parsed = parseListenAddress(c.address);
    if (c.host.empty()) {
      EXPECT_FALSE(parsed.ok());
      continue;
    }
    ASSERT_TRUE(parsed.ok()) << parsed.error().message();
    EXPECT_EQ(parsed->host, c.host);
    EXPECT_EQ(parsed->port, c.port);
  }
}

// The listener's answers, over a real connection.
TEST(MetricsListenerTest, AnswersMetricsAndHealth) {
  metrics::Registry registry;
  auto lines = registry.counter("pelto_lines_total", "Lines.", {{"file", "/var/log/a"}});
  lines->add(42);
  std::atomic<bool> well{true};
  Result<std::unique_ptr<MetricsListener>> listener =
      MetricsListener::start("127.0.0.1:0", registry, [&]() -> std::vector<std::string> {
        if (well) return {};
        return {"collector stalled: fluentd:127.0.0.1:24224"};
      });
  ASSERT_TRUE(listener.ok()) << listener.error().message();
  httplib::Client client("127.0.0.1", (*listener)->port());

  httplib::Result scraped = client.Get("/metrics");
  ASSERT_TRUE(scraped);
  EXPECT_EQ(scraped->status, 200);
  EXPECT_EQ(scraped->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(scraped->body.find("pelto_lines_total{file=\"/var/log/a\"} 42\n"), std::string::npos);
  // The process figures are refreshed for every scrape.
  EXPECT_NE(scraped->body.find("# TYPE pelto_process_resident_memory_bytes gauge\n"),
            std::string::npos);
  EXPECT_EQ(scraped->body.find("pelto_process_resident_memory_bytes 0\n"), std::string::npos);
  EXPECT_NE(scraped->body.find("# TYPE pelto_process_open_descriptors gauge\n"), std::string::npos);

  httplib::Result healthy = client.Get("/health");
  ASSERT_TRUE(healthy);
  EXPECT_EQ(healthy->status, 200);
  EXPECT_EQ(healthy->body, "{\"status\":\"ok\"}\n");
  well = false;
  httplib::Result unhealthy = client.Get("/health");
  ASSERT_TRUE(unhealthy);
  EXPECT_EQ(unhealthy->status, 503);
  EXPECT_EQ(unhealthy->body,
            "{\"status\":\"unhealthy\",\"failing\":[\"collector stalled: "
            "fluentd:127.0.0.1:24224\"]}\n");

  httplib::Result missing = client.Get("/other");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

TEST(MetricsListenerTest, APortInUseIsAnError) {
  metrics::Registry registry;
  auto none = [] { return std::vector<std::string>{}; };
  Result<std::unique_ptr<MetricsListener>> first =
      MetricsListener::start("127.0.0.1:0", registry, none);
  ASSERT_TRUE(first.ok()) << first.error().message();
  const std::string taken = "127.0.0.1:" + std::to_string((*first)->port());
  Result<std::unique_ptr<MetricsListener>> second = MetricsListener::start(taken, registry, none);
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().message().find("cannot listen"), std::string::npos);
  // Once the first is gone, the port is free again.
  first->reset();
  Result<std::unique_ptr<MetricsListener>> third = MetricsListener::start(taken, registry, none);
  EXPECT_TRUE(third.ok()) << third.error().message();
}

}  // namespace
}  // namespace pelto
