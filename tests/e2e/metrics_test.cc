// The agent's metrics and health listener, scraped over HTTP while the real
// agent ships to the test collector.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "e2e/agent_harness.h"
#include "version_info.h"

namespace pelto::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
// The value of the sample line `series` in a scrape; nullopt when absent.
std::optional<double> sample(const std::string& scrape, const std::string& series) {
  // Scans the scrape line by line and returns the first line that starts with exactly `series`
  // followed by a space; a later line with the same series is never read.
  std::istringstream lines(scrape);
  for (std::string line; std::getline(lines, line);) {
    // The size check keeps line[series.size()] in range. Example: "pelto_routines_running" matches
    // "pelto_routines_running 3" but not "pelto_routines_running_total 3", and a bare name never
    // matches a line where a "{" follows it.
    if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 &&
        line[series.size()] == ' ') {
      // std::stod parses the number after the space and stops at the first character it cannot
      // use.
      return std::stod(line.substr(series.size() + 1));
    }
  }
  return std::nullopt;
}

TEST(MetricsTest, ScrapedFiguresAgreeWithTheCollectorAndHealthFollowsIt) {
  testsupport::TestCollector collector;
  ASSERT_FALSE(collector.start());
  AgentRun agent;
  const fs::path logs = agent.dir("logs");
  const fs::path file = logs / "app.log";
  {
    std::ofstream out(file, std::ios::binary);
    for (int i = 0; i < 50; ++i) out << "line " << i << (i % 5 == 0 ? " DEBUG" : " INFO") << "\n";
  }
  const int port = testsupport::unusedLoopbackPort();
  ASSERT_GT(port, 0);
  // The grep has include false, so it drops records whose message matches DEBUG. Both outputs
  // carry the tag app, so each record passing the filter goes to the collector and to all.txt.
  agent.writeConf({
      {"settings",
       {{"machine_id", "e2e-host"}, {"metrics_address", "127.0.0.1:" + std::to_string(port)}}},
      {"input",
       {{{"type", "tail"},
         {"tag", "app"},
         {"dir", logs.string()},
         {"filename", "\\.log$"},
         {"read_from_head", true},
         {"filters",
          {{{"type", "grep"},
            {"condition", "or"},
            {"include", false},
            {"rules", {{{"key", "message"}, {"regex", "DEBUG"}}}}}}}}}},
      {"output",
       {{{"type", "fluentd"}, {"tag", "app"}, {"host", "127.0.0.1"}, {"port", collector.port()}},
        {{"type", "file"}, {"tag", "app"}, {"filename", "all.txt"}}}},
  });
  ASSERT_EQ(agent.start(), "");
  ASSERT_TRUE(agent.waitForLog("Serving metrics and health on 127.0.0.1:" + std::to_string(port)))
      << agent.log();

  httplib::Client client("127.0.0.1", port);
  // These label texts must match the agent's exposition byte for byte, because sample compares
  // prefixes exactly.
  const std::string output =
      "output=\"fluentd:127.0.0.1:" + std::to_string(collector.port()) + "\"";
  const std::string source = "input=\"app\",file=\"" + file.string() + "\"";
  std::string scrape;
  // Each call fetches /metrics again and stores the body in scrape. The sample calls after a
  // successful eventually therefore read the same scrape that satisfied it.
  auto scrapeShows = [&](const std::string& series, double value) {
    httplib::Result got = client.Get("/metrics");
    if (!got || got->status != 200) return false;
    scrape = got->body;
    return sample(scrape, series) == value;
  };
  // 40 lines pass the grep; the file is read to its end.
  ASSERT_TRUE(eventually([&] {
    // Both conditions are checked against one scrape, so the later counters are read only after
    // everything is acknowledged and nothing is left unread.
    return scrapeShows("pelto_output_records_acknowledged_total{" + output + "}", 40) &&
           sample(scrape, "pelto_input_bytes_behind{" + source + "}") == 0;
  })) << scrape;
  EXPECT_EQ(collector.acknowledgedRecordCount(), 40u);
  // The agent starts after the 50 lines are written, so bytes read must equal the whole file size.
  const std::uintmax_t size = fs::file_size(file);
  EXPECT_EQ(sample(scrape, "pelto_input_lines_read_total{" + source + "}"), 50);
  EXPECT_EQ(sample(scrape, "pelto_input_bytes_read_total{" + source + "}"), size);
  // 10 dropped DEBUG lines plus 40 sent lines make the 50 lines read.
  EXPECT_EQ(sample(scrape, "pelto_input_records_filtered_total{" + source + "}"), 10);
  EXPECT_EQ(sample(scrape, "pelto_input_records_sent_total{" + source + "," + output + "}"), 40);
  EXPECT_EQ(sample(scrape, "pelto_output_records_sent_total{" + output + "}"), 40);
  EXPECT_EQ(sample(scrape, "pelto_output_records_in_flight{" + output + "}"), 0);
  EXPECT_EQ(sample(scrape, "pelto_output_connected{" + output + "}"), 1);
  // Each of the 40 acknowledgements is one latency observation, so the histogram count and its
  // +Inf bucket are both 40.
  EXPECT_EQ(sample(scrape, "pelto_output_ack_latency_seconds_count{" + output + "}"), 40);
  EXPECT_EQ(sample(scrape, "pelto_output_ack_latency_seconds_bucket{" + output + ",le=\"+Inf\"}"),
            40);
  EXPECT_EQ(sample(scrape, "pelto_routines_restarting"), 0);
  EXPECT_EQ(sample(scrape, "pelto_configuration_generation"), 1);
  EXPECT_EQ(sample(scrape, "pelto_configuration_backup_in_use"), 0);
  // value_or(0) makes a missing series fail the comparison instead of comparing against nullopt.
  EXPECT_GT(sample(scrape, "pelto_routines_running").value_or(0), 0);
  EXPECT_EQ(sample(scrape, "pelto_output_records_failed_total{" + output + "}"), 0);
  // The process series under their usual names and types, with values only
  // a live process has.
  struct ProcessSeries {
    std::string name, type;
    double above;
  };
  const ProcessSeries processSeries[] = {
      {"process_resident_memory_bytes", "gauge", 0},
      {"process_open_fds", "gauge", 0},
      {"process_cpu_seconds_total", "counter", 0},
      {"process_start_time_seconds", "gauge", 1.6e9},
  };
  for (const ProcessSeries& p : processSeries) {
    SCOPED_TRACE(p.name);
    EXPECT_GT(sample(scrape, p.name).value_or(0), p.above);
    // The TYPE line must appear whole, ending in a newline, with the expected type.
    EXPECT_NE(scrape.find("# TYPE " + p.name + " " + p.type + "\n"), std::string::npos);
  }
  // The start time may be at most one second past the current wall clock.
  EXPECT_LT(sample(scrape, "process_start_time_seconds").value_or(0),
            static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count()) +
                1);
  // A debug file counts what it took, wrote and failed to write, and has no
  // connection, acknowledgement or retry to show.
  const std::string debugFile = "output=\"file:all.txt\"";
  EXPECT_TRUE(eventually([&] {
    return scrapeShows("pelto_output_records_acknowledged_total{" + debugFile + "}", 40);
  })) << scrape;
  EXPECT_EQ(sample(scrape, "pelto_output_records_sent_total{" + debugFile + "}"), 40);
  EXPECT_EQ(sample(scrape, "pelto_output_records_failed_total{" + debugFile + "}"), 0);
  for (const char* series :
       {"pelto_output_connected", "pelto_output_stalled", "pelto_output_records_in_flight",
        "pelto_output_retries_total", "pelto_output_ack_latency_seconds_count"}) {
    // The parentheses build a std::string before the addition, because two const char* cannot be
    // added. std::nullopt means that no line carries this series with the file's label.
    EXPECT_EQ(sample(scrape, series + ("{" + debugFile + "}")), std::nullopt) << series;
  }
  // The build's own version and revision, not the text of another build.
  EXPECT_EQ(sample(scrape, "pelto_build_info{version=\"" PELTO_VERSION
                           "\",commit=\"" PELTO_SHA1GITVER "\"}"),
            1)
      << scrape;

  httplib::Result health = client.Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200) << health->body;

  // The collector goes away while nothing is sent: "connected" says so.
  collector.stop();
  // With nothing being sent, losing the collector must still drop connected to 0.
  EXPECT_TRUE(eventually([&] { return scrapeShows("pelto_output_connected{" + output + "}", 0); }))
      << scrape;
  // Lines keep coming: /health names it.
  std::ofstream(file, std::ios::binary | std::ios::app) << "line 50 INFO\n";
  // The appended line cannot be delivered. /health must turn to 503, and its body must name the
  // output with the same "fluentd:host:port" text as the metrics label.
  ASSERT_TRUE(eventually([&] {
    health = client.Get("/health");
    return health && health->status == 503;
  })) << agent.log();
  EXPECT_NE(health->body.find("\"collector stalled: fluentd:127.0.0.1:" +
                              std::to_string(collector.port()) + "\""),
            std::string::npos)
      << health->body;
  // The stall does not bring connected back up while the collector is down.
  EXPECT_TRUE(eventually([&] { return scrapeShows("pelto_output_connected{" + output + "}", 0); }))
      << scrape;

  // Back on its port: the waiting line goes out and /health is well again.
  ASSERT_FALSE(collector.start());
  ASSERT_TRUE(collector.waitForAcknowledged(41, 60s)) << agent.log();
  ASSERT_TRUE(eventually([&] {
    health = client.Get("/health");
    return health && health->status == 200;
  })) << (health ? health->body : "no answer");
  EXPECT_TRUE(eventually([&] {
    return scrapeShows("pelto_output_records_acknowledged_total{" + output + "}", 41);
  })) << scrape;
  // Reaching the restarted collector must have counted at least one retry; a missing series reads
  // as 0 and fails.
  EXPECT_GT(sample(scrape, "pelto_output_retries_total{" + output + "}").value_or(0), 0);
  ASSERT_EQ(agent.stop(), "");
}

}  // namespace
}  // namespace pelto::e2e
