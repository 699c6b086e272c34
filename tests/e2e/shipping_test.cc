// Text and CSV files shipped by the real agent to both output kinds, files
// that appear and disappear while it runs.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <map>
#include <utility>
#include <vector>

#include "common/metrics.h"
#include "e2e/agent_harness.h"
#include "support/test_certificates.h"

namespace pelto::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

void append(const fs::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary | std::ios::app) << text;
}

class ShippingTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(collector_.start()); }
  void TearDown() override {
    if (agent_.running()) {
      EXPECT_EQ(agent_.stop(), "");
    }
  }
  json fluentd(const std::string& tag) const {
    return {{"type", "fluentd"}, {"tag", tag}, {"host", "127.0.0.1"}, {"port", collector_.port()}};
  }

  testsupport::TestCollector collector_;
  AgentRun agent_;
};

// Line i of app.log: its level cycles ERROR, INFO, DEBUG.
std::string appLine(int i) {
  static const char* kLevels[] = {"ERROR", "INFO", "DEBUG"};
  return "app " + std::to_string(i) + " " + kLevels[i % 3];
}

TEST_F(ShippingTest, TextAndCsvLinesReachBothOutputsOnceWithTheirTagsAndFields) {
  const fs::path logs = agent_.dir("logs"), csv = agent_.dir("csv");
  for (int i = 0; i < 30; ++i) append(logs / "app.log", appLine(i) + "\n");
  append(logs / "other.txt", "not matched\n");
  // Read from the head, the first line is the header line.
  append(csv / "rows.csv", "n,word\n");
  for (int i = 0; i < 20; ++i) {
    append(csv / "rows.csv", std::to_string(i) + ",word" + std::to_string(i) + "\n");
  }
  agent_.writeConf({
      {"settings", {{"machine_id", "e2e-host"}}},
      {"input",
       {{{"type", "tail"},
         {"tag", "app"},
         {"dir", logs.string()},
         {"filename", "\\.log$"},
         {"read_from_head", true},
         {"filters",
          {{{"type", "add_field"}, {"key", "env"}, {"value", "e2e"}},
           {{"type", "grep"},
            {"condition", "or"},
            {"include", false},
            {"rules", {{{"key", "message"}, {"regex", "DEBUG"}}}}},
           {{"type", "rewrite_tag"},
            {"rules", {{{"key", "message"}, {"regex", "ERROR"}}}},
            {"new_tag", "app.err"}}}}},
        {{"type", "csv"},
         {"tag", "rows"},
         {"dir", csv.string()},
         {"filename", "\\.csv$"},
         {"keys", {"n", "word"}},
         {"read_from_head", true},
         {"filters", {{{"type", "add_field"}, {"key", "kind"}, {"value", "row"}}}}}}},
      {"output",
       {fluentd("^app"),
        fluentd("^rows$"),
        {{"type", "file"}, {"tag", "."}, {"filename", "all.txt"}}}},
  });
  ASSERT_EQ(agent_.start(), "");
  // 20 of the 30 lines pass the grep, and the 20 rows.
  ASSERT_TRUE(collector_.waitForAcknowledged(40, 60s))
      << collector_.acknowledgedCount() << " acknowledged\n"
      << agent_.log();
  // Lines appended while the agent follows the files.
  for (int i = 30; i < 36; ++i) append(logs / "app.log", appLine(i) + "\n");
  append(csv / "rows.csv", "20,word20\n");
  ASSERT_TRUE(collector_.waitForAcknowledged(45, 60s)) << agent_.log();
  ASSERT_EQ(agent_.stop(), "");

  std::map<std::string, int> seen;
  for (const Shipped& s : shipped(collector_)) {
    const json& r = s.record;
    if (r.contains("message")) {
      const std::string message = r["message"];
      ++seen[message];
      EXPECT_EQ(message.find("DEBUG"), std::string::npos);
      EXPECT_EQ(s.tag, message.find("ERROR") != std::string::npos ? "app.err" : "app") << message;
      EXPECT_EQ(r.value("env", ""), "e2e");
      EXPECT_EQ(r.value("machine_id", ""), "e2e-host");
      EXPECT_EQ(r.value("fileName", ""), "app.log");
    } else {
      ++seen["row " + r.value("n", "?") + " " + r.value("word", "?")];
      EXPECT_EQ(s.tag, "rows");
      EXPECT_EQ(r.value("kind", ""), "row");
      EXPECT_FALSE(r.contains("machine_id")) << r;
      EXPECT_FALSE(r.contains("fileName")) << r;
    }
  }
  std::map<std::string, int> expected;
  for (int i = 0; i < 36; ++i) {
    if (i % 3 != 2) expected[appLine(i)] = 1;
  }
  for (int i = 0; i <= 20; ++i) {
    expected["row " + std::to_string(i) + " word" + std::to_string(i)] = 1;
  }
  EXPECT_EQ(seen, expected);

  // The debug file got the same records, fields included.
  std::map<std::string, int> written;
  for (const json& r : agent_.debugRecords("all.txt")) {
    if (r.contains("message")) {
      ++written[r["message"]];
      EXPECT_EQ(r.value("fileName", ""), "app.log");
      EXPECT_EQ(r.value("machine_id", ""), "e2e-host");
    } else {
      ++written["row " + r.value("n", "?") + " " + r.value("word", "?")];
      EXPECT_FALSE(r.contains("machine_id")) << r;
    }
  }
  EXPECT_EQ(written, expected);

#ifndef _WIN32
  // What carries records is closed to others: the directories the agent
  // made, its log and the debug file. Reading positions stay owner-only.
  const fs::perms directory = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec;
  const fs::perms file = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
  const std::vector<std::pair<fs::path, fs::perms>> made = {
      {agent_.base(), directory},
      {agent_.base() / "position", directory},
      {agent_.base() / "bookmark", directory},
      {agent_.base() / "csv_directory", directory},
      {agent_.base() / "debug_directory", directory},
      {agent_.base() / "logs.txt", file},
      {agent_.base() / "debug_directory" / "all.txt", file},
  };
  for (const auto& [path, want] : made) {
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, want) << path;
  }
  for (const fs::directory_entry& entry : fs::directory_iterator(agent_.base() / "position")) {
    EXPECT_EQ(entry.status().permissions() & fs::perms::all, fs::perms::owner_all) << entry.path();
  }
#endif
}

// A collector that asks for the shared key, named by host name: the entry's
// keys reach the connection, and neither secret reaches the agent's log.
TEST_F(ShippingTest, SharedKeyAndPasswordOpenTheCollectorAndStayOutOfTheLog) {
  const std::string key = "e2e-sh4red-key", password = "e2e-pa55w0rd";
  testsupport::TestCollector secured;
  secured.setSecurity({key, "agent", password});
  ASSERT_FALSE(secured.start());
  const fs::path logs = agent_.dir("logs");
  for (int i = 0; i < 10; ++i) append(logs / "app.log", appLine(i) + "\n");
  json output = {{"type", "fluentd"},    {"tag", "^app"},
                 {"host", "localhost"},  {"port", secured.port()},
                 {"shared_key", key},    {"username", "agent"},
                 {"password", password}, {"self_hostname", "e2e-agent"}};
  agent_.writeConf({
      {"settings", {{"machine_id", "e2e-host"}, {"debug_level", "debug"}}},
      {"input",
       {{{"type", "tail"},
         {"tag", "app"},
         {"dir", logs.string()},
         {"filename", "\\.log$"},
         {"read_from_head", true}}}},
      {"output", {output}},
  });
  ASSERT_EQ(agent_.start(), "");
  ASSERT_TRUE(secured.waitForAcknowledgedRecords(10, 60s)) << agent_.log();
  ASSERT_EQ(agent_.stop(), "");
  EXPECT_GE(secured.acceptedHandshakeCount(), 1u);
  EXPECT_EQ(secured.refusedHandshakeCount(), 0u);
  for (const auto& m : secured.acknowledged()) EXPECT_EQ(m.format, "msgpack");
  const std::string log = agent_.log();
  EXPECT_EQ(log.find(key), std::string::npos) << log;
  EXPECT_EQ(log.find(password), std::string::npos) << log;
}

TEST_F(ShippingTest, NewFileIsPickedUpAndReplacedFileIsGivenUp) {
  const fs::path logs = agent_.dir("logs");
  const fs::path gone = logs / "gone.log";
  for (int i = 0; i < 10; ++i) append(gone, "gone " + std::to_string(i) + "\n");
  agent_.writeConf({
      {"settings", {{"machine_id", "e2e-host"}, {"debug_level", "debug"}}},
      {"input",
       {{{"type", "tail"},
         {"tag", "app"},
         {"dir", logs.string()},
         {"filename", "\\.log$"},
         {"new_file", true},
         {"read_from_head", true}}}},
      {"output", {fluentd(".")}},
  });
  ASSERT_EQ(agent_.start(), "");
  ASSERT_TRUE(collector_.waitForAcknowledged(10, 60s)) << agent_.log();
  // Written after the tenth record.
  const fs::path position = agent_.base() / "position" / "gone.log_offset.pos";
  ASSERT_TRUE(eventually([&] { return fs::exists(position); }, 60s));

  // A file created now is announced by the directory watcher. The watcher
  // starts after the walk, at a moment the test cannot see: files are
  // created until one is announced.
  fs::path created;
  for (int k = 0; k < 20 && created.empty(); ++k) {
    const fs::path candidate = logs / ("new-" + std::to_string(k) + ".log");
    append(candidate, "new line\n");
    if (agent_.waitForLog("Received new file creation: " + candidate.string(), 1, 5s)) {
      created = candidate;
    }
  }
  ASSERT_FALSE(created.empty()) << agent_.log();
  ASSERT_TRUE(eventually(
      [&] {
        for (const Shipped& s : shipped(collector_)) {
          if (s.record.value("fileName", "") == created.filename().string()) return true;
        }
        return false;
      },
      60s))
      << agent_.log();

  // The deleted file: on Linux its follower reads what the file held and
  // waits for a file to come back at the path, so its run fails only when
  // something else does. Here a directory takes the path: the follower
  // cannot read it, and the supervisor gives the path up rather than
  // restart a routine on what is not a regular file.
  for (int i = 10; i < 20; ++i) append(gone, "gone " + std::to_string(i) + "\n");
  fs::remove(gone);
  fs::create_directory(gone);
  ASSERT_TRUE(agent_.waitForLog("File " + gone.string() +
                                " is no longer a regular file. The file will no longer be read"))
      << agent_.log();
  EXPECT_TRUE(agent_.waitForLog("Removed pos of file: " + position.string()));
  EXPECT_FALSE(fs::exists(position));
  EXPECT_EQ(agent_.countInLog("Trying to restart routine for file " + gone.string()), 0u);
}

// A stack trace is one record. Killed while its last lines are still to
// come, the agent has stored no position inside it: after the restart the
// record arrives whole, and no part of it alone.
TEST_F(ShippingTest, AMultilineRecordCutByAKillArrivesWholeAfterTheRestart) {
  const fs::path logs = agent_.dir("logs");
  const fs::path app = logs / "app.log";
  for (int i = 0; i < 10; ++i) append(app, "2024-05-01 10:00:00 line " + std::to_string(i) + "\n");
  append(app, "2024-05-01 10:00:01 failed\n  at one\n  at two\n");
  agent_.writeConf({
      {"settings", {{"machine_id", "e2e-host"}}},
      {"input",
       {{{"type", "tail"},
         {"tag", "app"},
         {"dir", logs.string()},
         {"filename", "\\.log$"},
         {"read_from_head", true},
         {"multiline_start", "^\\d{4}-\\d\\d-\\d\\d "},
         {"multiline_flush_ms", 3000}}}},
      {"output", {fluentd("app")}},
  });
  ASSERT_EQ(agent_.start(), "");
  // The tenth record is complete once the trace's first line came: its
  // position, stored then, is where the trace begins.
  ASSERT_TRUE(collector_.waitForAcknowledgedRecords(10, 60s)) << agent_.log();
  agent_.kill();
  append(app, "  at three\n2024-05-01 10:00:02 next\n");
  ASSERT_EQ(agent_.start(), "");

  const std::string trace = "2024-05-01 10:00:01 failed\n  at one\n  at two\n  at three";
  auto messages = [&] {
    std::map<std::string, int> seen;
    for (const Shipped& s : shipped(collector_)) ++seen[s.record.value("message", "")];
    return seen;
  };
  ASSERT_TRUE(eventually([&] { return messages().count("2024-05-01 10:00:02 next") == 1; }, 60s))
      << agent_.log();
  const std::map<std::string, int> seen = messages();
  EXPECT_EQ(seen.count(trace), 1u);
  for (const auto& [message, count] : seen) {
    EXPECT_EQ(message.rfind("  at", 0), std::string::npos) << "a part alone: " << message;
  }
}

// One file with max_line_bytes, where a long line is cut and the rest of
// it skipped; one without, where a line of megabytes arrives whole.
TEST_F(ShippingTest, LongLinesAreCutAtTheLimitOrShippedWhole) {
  const fs::path logs = agent_.dir("logs");
  const std::string huge(6 << 20, 'h');
  append(logs / "capped.log", "short\n" + std::string(40, 'c') + "\xc3\xa9 tail\nnext\n");
  append(logs / "whole.log", "before\n" + huge + "\nafter\n");
  auto entry = [&](const std::string& tag, const std::string& file) {
    return json{{"type", "tail"},
                {"tag", tag},
                {"dir", logs.string()},
                {"filename", "^" + file + "$"},
                {"read_from_head", true}};
  };
  json capped = entry("capped", "capped\\.log");
  capped["max_line_bytes"] = 41;
  const int metricsPort = testsupport::unusedLoopbackPort();
  ASSERT_GT(metricsPort, 0);
  agent_.writeConf({
      {"settings",
       {{"machine_id", "e2e-host"},
        {"metrics_address", "127.0.0.1:" + std::to_string(metricsPort)}}},
      {"input", {capped, entry("whole", "whole\\.log")}},
      {"output", {fluentd(".*")}},
  });
  ASSERT_EQ(agent_.start(), "");
  auto messages = [&](const std::string& tag) {
    std::vector<std::string> seen;
    for (const Shipped& s : shipped(collector_)) {
      if (s.tag == tag) seen.push_back(s.record.value("message", ""));
    }
    return seen;
  };
  ASSERT_TRUE(eventually([&] { return messages("capped").size() >= 3; }, 60s)) << agent_.log();
  // 41 bytes would end inside "é": the cut falls before it.
  EXPECT_EQ(messages("capped"), (std::vector<std::string>{"short", std::string(40, 'c'), "next"}));
  ASSERT_TRUE(eventually([&] { return messages("whole").size() >= 3; }, 120s)) << agent_.log();
  EXPECT_EQ(messages("whole"), (std::vector<std::string>{"before", huge, "after"}));
  const std::string log = agent_.log();
  EXPECT_NE(log.find("capped.log has a line longer than 41 bytes (max_line_bytes)"),
            std::string::npos)
      << log;
  httplib::Client client("127.0.0.1", metricsPort);
  httplib::Result scrape = client.Get("/metrics");
  ASSERT_TRUE(scrape) << httplib::to_string(scrape.error());
  const std::string series = "pelto_input_lines_cut_total{input=\"capped\",file=\"" +
                             metrics::escapeLabelValue((logs / "capped.log").string()) + "\"} 1\n";
  EXPECT_NE(scrape->body.find(series), std::string::npos) << scrape->body;
}

// The configuration's "tls" object: lines travel in TLS to a collector whose
// certificate the agent checks against the CA file it names, and to one it
// must not trust not one record goes.
TEST(ShippingOverTls, LinesReachACollectorTheAgentTrustsAndNoneReachOneItDoesNot) {
  AgentRun agent;
  Result<testsupport::TestCertificates> certs =
      testsupport::makeTestCertificates(agent.dir("certs").string());
  ASSERT_TRUE(certs.ok()) << certs.error().message();
  testsupport::TestCollector trusted, untrusted;
  for (testsupport::TestCollector* c : {&trusted, &untrusted}) {
    ASSERT_FALSE(c->useTls({certs->serverCertFile, certs->serverKeyFile, "", false}));
    ASSERT_FALSE(c->start());
  }
  // Two files with a collector each: a routine that cannot ship to one
  // output does not read on, which would hold the other collector's lines.
  const fs::path good = agent.dir("good"), bad = agent.dir("bad");
  for (int i = 0; i < 50; ++i) append(good / "app.log", "line " + std::to_string(i) + "\n");
  append(bad / "app.log", "secret line\n");
  auto input = [](const std::string& tag, const fs::path& dir) {
    return json{{"type", "tail"},
                {"tag", tag},
                {"dir", dir.string()},
                {"filename", "\\.log$"},
                {"read_from_head", true}};
  };
  auto output = [&](const std::string& tag, const testsupport::TestCollector& c,
                    const std::string& caFile) {
    return json{
        {"type", "fluentd"},   {"tag", tag},
        {"host", "127.0.0.1"}, {"port", c.port()},
        {"format", "msgpack"}, {"batch_size", 10},
        {"max_in_flight", 4},  {"tls", {{"ca_file", caFile}, {"server_name", "localhost"}}}};
  };
  agent.writeConf({
      {"settings", {{"machine_id", "e2e-host"}}},
      {"input", {input("good", good), input("bad", bad)}},
      {"output",
       {output("^good$", trusted, certs->caFile), output("^bad$", untrusted, certs->otherCaFile)}},
  });
  ASSERT_EQ(agent.start(), "");
  ASSERT_TRUE(trusted.waitForAcknowledgedRecords(50, 60s)) << agent.log();
  EXPECT_TRUE(agent.waitForLog(
      "stalled (tls): TLS handshake with 127.0.0.1:" + std::to_string(untrusted.port()) +
      " failed: certificate verify failed"))
      << agent.log();
  EXPECT_TRUE(untrusted.waitForTlsFailures(1));
  ASSERT_EQ(agent.stop(), "");
  std::map<std::string, int> seen;
  for (const Shipped& s : shipped(trusted)) ++seen[s.record.value("message", "?")];
  EXPECT_EQ(seen.size(), 50u);
  EXPECT_EQ(untrusted.bytesReceived(), 0u);
}

}  // namespace
}  // namespace pelto::e2e
