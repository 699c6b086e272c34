// The "validate" action word, run as the real executable the way a
// deployment pipeline or an operator on a running host starts it.
#ifndef _WIN32

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "main/shell.h"
#include "platform/event_log_store.h"
#include "platform/process_lock.h"
#include "platform/tcp_socket.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/test_certificates.h"
#include "support/test_collector.h"

namespace pelto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The longest each validate run may take. A child still running after this is reported, and its
// status is taken as -1.
constexpr auto kDeadline = 60s;

// status stays -1 when the child could not be started or did not end in time.
struct Outcome {
  int status = -1;
  std::string out;  // without the banner
  std::string err;
};

void writeFile(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The first line starting with "error: ", "" when there is none.
std::string firstError(const std::string& report) {
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    // rfind from position 0 matches only at the line's start, so only lines beginning with "error:
    // " count.
    if (line.rfind("error: ", 0) == 0) return line;
  }
  return "";
}

// Every path below `root` with its size and modification time.
std::map<std::string, std::string> treeOf(const fs::path& root) {
  std::map<std::string, std::string> tree;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    // Directories get "dir" instead of a size. The raw tick count of the modification time lets
    // the comparison catch a rewrite that leaves the size unchanged.
    std::string facts = entry.is_directory() ? "dir" : std::to_string(entry.file_size());
    facts += " " + std::to_string(entry.last_write_time().time_since_epoch().count());
    // Keys are paths relative to root, and the map keeps them sorted, so two snapshots of an
    // unchanged tree compare equal whatever order the traversal took.
    tree[fs::relative(entry.path(), root).string()] = facts;
  }
  return tree;
}

std::string fluentdOutput(int port, const std::string& extra = "") {
  return R"({"type":"fluentd","tag":".*","host":"127.0.0.1","port":)" + std::to_string(port) +
         extra + "}";
}

class ValidateTest : public testing::Test {
 protected:
  // Neither base_ nor conf_ is created here: each test decides whether the base directory exists,
  // and validate(configuration) writes conf_.
  void SetUp() override {
    base_ = root_ / "base";
    conf_ = root_ / "conf.json";
    // The stand-in event log of this test: the channel check reads it.
    fs::create_directories(root_ / "eventlog");
    ::setenv("PELTO_EVENTLOG_DIR", (root_ / "eventlog").c_str(), 1);
  }

  // Runs the executable with the validate action on base_ and conf_ and waits up to kDeadline. It
  // then strips the banner, which must open standard output, so out holds only the report.
  Outcome validate() {
    testsupport::ChildProcess child;
    std::string started =
        child.start(PELTO_BINARY, {"-dir", base_.string(), "-conf", conf_.string(), "validate"});
    EXPECT_EQ(started, "");
    if (!started.empty()) return {};
    bool ended = child.waitForExit(kDeadline);
    EXPECT_TRUE(ended) << "still running; output so far:\n" << child.out();
    std::string out = child.out();
    const std::string banner = bannerText();
    EXPECT_EQ(out.rfind(banner, 0), 0u) << out;
    // The banner is removed only when it is really there. A missing banner then fails the check
    // above without the report being cut wrongly.
    if (out.rfind(banner, 0) == 0) out.erase(0, banner.size());
    return {ended ? child.exitStatus() : -1, out, child.err()};
  }

  // Writes the text to conf_, which validate() then passes to the executable.
  Outcome validate(const std::string& configuration) {
    writeFile(conf_, configuration);
    return validate();
  }

  // Wraps input and output entries, already separated by commas, in a configuration with
  // machine_id "m". configuration("", X) gives an empty input list and the single output X.
  static std::string configuration(const std::string& inputs, const std::string& outputs) {
    return R"({"settings":{"machine_id":"m"},"input":[)" + inputs + R"(],"output":[)" + outputs +
           "]}";
  }

  testsupport::TempDir root_{"pelto-validate"};
  fs::path base_;
  fs::path conf_;
};

TEST_F(ValidateTest, JudgesConfigurationFilesAsTheServiceLoadsThem) {
  // The schema cases are found two directory levels above the test data directory, under
  // config/data/schema_cases.
  const fs::path cases = fs::path(PELTO_TEST_DATA_DIR).parent_path().parent_path() / "config" /
                         "data" / "schema_cases";
  struct Case {
    std::string file;  // a schema case, or "" for `content`
    std::string content;
    int status;
    std::string firstError;  // the start of the first error line
  };
  // Each row gives either a schema case file or inline content, the expected exit status, and the
  // start of the first error line. Only a prefix is compared because the error's details vary at
  // the end.
  const std::vector<Case> table = {
      {"valid_minimal.json", "", 0, ""},
      {"invalid_missing_settings.json", "", 1,
       "error: Cannot correctly parse configuration file: config file syntax error,<root>: "
       "missing key \"settings\" - "},
      {"invalid_not_an_object.json", "", 1,
       "error: Cannot correctly parse configuration file: config file syntax error,<root>: "
       "expected an object, given "},
      {"invalid_port_too_large.json", "", 1,
       "error: Cannot correctly parse configuration file: config file syntax error,"
       "<root>[output][0][port]: must be at most 65535, given "},
      {"", "{\"settings\": ", 1,
       "error: Cannot correctly parse configuration file: [json.exception.parse_error.101] parse "
       "error at line 1, column 14: "},
      {"", configuration(R"({"type":"tail","tag":"app","dir":".","filename":"(a"})", ""), 1,
       "error: Cannot compile 'path' field on input tagged as 'app': compilation error: missing ): "
       "(a"},
      {"",
       configuration(
           R"({"type":"tail","tag":"app","dir":")" + root_.str() +
               R"(","filename":"a",)"
               R"("filters":[{"type":"replace_all","key":"k","regex":"[","to_replace":""}]})",
           ""),
       1,
       "error: input 1 (tail \"app\"): Error during regex compilation for 'key-value' filter on "
       "key 'k' of input 'app': compilation error: missing ]: ["},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.file.empty() ? c.content : c.file);
    // Each row overwrites conf_, so the rows do not affect one another.
    Outcome outcome = validate(c.file.empty() ? c.content : readFile(cases / c.file));
    EXPECT_EQ(outcome.status, c.status) << outcome.out << outcome.err;
    if (c.status == 0) {
      EXPECT_EQ(firstError(outcome.out), "") << outcome.out;
      EXPECT_TRUE(outcome.out.ends_with("validate: ok\n")) << outcome.out;
    } else {
      // The summary line repeats the first error without its "error: " prefix; dropping 7
      // characters removes exactly that prefix.
      EXPECT_EQ(firstError(outcome.out).rfind(c.firstError, 0), 0u) << outcome.out;
      EXPECT_NE(outcome.out.find("validate: failed, 1 error; first: " + c.firstError.substr(7)),
                std::string::npos)
          << outcome.out;
    }
    // The base directory does not exist: validation does not create it.
    EXPECT_FALSE(fs::exists(base_));
  }
  // Nor the backup copy the service keeps of a configuration that passes.
  EXPECT_FALSE(fs::exists(conf_.string() + ".backup"));
}

TEST_F(ValidateTest, ConnectsToEachCollectorWithTlsAndHandshakeAndNeverPrintsTheKey) {
  // At the end, this key is checked never to appear in standard output or standard error, in any
  // row.
  const std::string key = "s3cret-shared-key";
  testsupport::TestCollector plain;
  // start, and useTls below, return something false on success, hence ASSERT_FALSE.
  ASSERT_FALSE(plain.start());
  testsupport::TestCollector keyed;
  testsupport::TestCollector::Security security;
  security.sharedKey = key;
  keyed.setSecurity(security);
  ASSERT_FALSE(keyed.start());
  Result<testsupport::TestCertificates> certificates =
      testsupport::makeTestCertificates(root_.str());
  ASSERT_TRUE(certificates.ok()) << certificates.error().message();
  // The secure collector serves the generated server certificate. Rows that pass caFile can verify
  // it, while otherCaFile is a different authority.
  testsupport::TestCollector secure;
  ASSERT_FALSE(
      secure.useTls({certificates->serverCertFile, certificates->serverKeyFile, "", false}));
  ASSERT_FALSE(secure.start());
  // Used as the address of an unreachable collector, both alone and as a standby server.
  const int downPort = testsupport::unusedLoopbackPort();
  ASSERT_GT(downPort, 0);

  struct Case {
    std::string name;
    std::string output;
    int status;
    std::string line;    // expected in the report
    std::string hint{};  // when not empty: how the error line ends
  };
  const std::string sharedKey = R"(,"shared_key":")" + key + "\"";
  // Each row configures one output. line must appear in the report, and where hint is set, the
  // report line that starts there must end with hint.
  const std::vector<Case> table = {
      {"up", fluentdOutput(plain.port()), 0,
       "output 1 (fluentd \".*\"): collector 127.0.0.1:" + std::to_string(plain.port()) +
           ": reachable\n"},
      {"handshake", fluentdOutput(keyed.port(), sharedKey), 0,
       "output 1 (fluentd \".*\"): collector 127.0.0.1:" + std::to_string(keyed.port()) +
           " (shared key): reachable\n"},
      {"wrong key", fluentdOutput(keyed.port(), R"(,"shared_key":"not-the-key")"), 1,
       "error: output 1 (fluentd \".*\"): collector 127.0.0.1:" + std::to_string(keyed.port()) +
           " (shared key): cannot connect: "},
      {"tls", fluentdOutput(secure.port(), R"(,"tls":{"ca_file":")" + certificates->caFile + "\"}"),
       0,
       "output 1 (fluentd \".*\"): collector 127.0.0.1:" + std::to_string(secure.port()) +
           " (tls): reachable\n"},
      // A connection is not enough: what the service would send must be
      // acknowledged. The usual mismatches come with a hint.
      {"no shared key where the collector asks for one", fluentdOutput(keyed.port()), 1,
       "error: output 1 (fluentd \".*\"): collector 127.0.0.1:" + std::to_string(keyed.port()) +
           ": connected, but a message without records was not acknowledged: ",
       "; the collector asks for a shared key: set \"shared_key\""},
      {"plain text where the collector expects TLS", fluentdOutput(secure.port()), 1,
       "error: output 1 (fluentd \".*\"): collector 127.0.0.1:" + std::to_string(secure.port()) +
           ": connected, but a message without records was not acknowledged: ",
       "; the collector seems to expect TLS: set \"tls\""},
      {"a shared key where the collector asks for none", fluentdOutput(plain.port(), sharedKey), 1,
       "error: output 1 (fluentd \".*\"): collector 127.0.0.1:" + std::to_string(plain.port()) +
           " (shared key): cannot connect: ",
       "; the collector does not ask for a shared key: remove \"shared_key\""},
      {"TLS where the collector speaks plain text",
       fluentdOutput(plain.port(), R"(,"tls":{"ca_file":")" + certificates->caFile + "\"}"), 1,
       "error: output 1 (fluentd \".*\"): collector 127.0.0.1:" + std::to_string(plain.port()) +
           " (tls): cannot connect: ",
       "; the collector does not speak TLS"},
      {"TLS where the collector asks for a shared key",
       fluentdOutput(keyed.port(),
                     R"(,"tls":{"ca_file":")" + certificates->caFile + "\"}" + sharedKey),
       1,
       "error: output 1 (fluentd \".*\"): collector 127.0.0.1:" + std::to_string(keyed.port()) +
           " (tls, shared key): cannot connect: ",
       "; the collector does not speak TLS"},
      {"tls without checks", fluentdOutput(secure.port(), R"(,"tls":{"verify":false})"), 0,
       "warning: output 1 (fluentd \".*\"): \"verify\": false turns the collector's "
       "certificate checks off: a man in the middle can read and change what is shipped, and "
       "relay the shared-key handshake\n"},
      {"tls with a CA that did not sign",
       fluentdOutput(secure.port(), R"(,"tls":{"ca_file":")" + certificates->otherCaFile + "\"}"),
       1,
       "error: output 1 (fluentd \".*\"): collector 127.0.0.1:" + std::to_string(secure.port()) +
           " (tls): cannot connect: TLS handshake with 127.0.0.1:"},
      {"down", fluentdOutput(downPort, sharedKey), 1,
       "error: output 1 (fluentd \".*\"): collector 127.0.0.1:" + std::to_string(downPort) +
           " (shared key): cannot connect: "},
      // Every server is tried, the standby too.
      {"servers, the standby down",
       R"({"type":"fluentd","tag":".*","servers":[{"host":"127.0.0.1","port":)" +
           std::to_string(plain.port()) + R"(},{"host":"127.0.0.1","port":)" +
           std::to_string(downPort) + R"(,"standby":true}]})",
       1,
       "output 1 (fluentd \".*\"): collector 127.0.0.1:" + std::to_string(plain.port()) +
           ": reachable\nerror: output 1 (fluentd \".*\"): collector 127.0.0.1:" +
           std::to_string(downPort) + " (standby): cannot connect: "},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    Outcome outcome = validate(configuration("", c.output));
    EXPECT_EQ(outcome.status, c.status) << outcome.out << outcome.err;
    const std::size_t at = outcome.out.find(c.line);
    EXPECT_NE(at, std::string::npos) << outcome.out;
    if (!c.hint.empty() && at != std::string::npos) {
      // end is npos when the match sits on the report's last line; substr then takes the rest of
      // the text.
      const std::size_t end = outcome.out.find('\n', at);
      const std::string line = outcome.out.substr(at, end - at);
      EXPECT_TRUE(line.size() >= c.hint.size() &&
                  line.compare(line.size() - c.hint.size(), c.hint.size(), c.hint) == 0)
          << line;
    }
    // The verify warning must appear for exactly the one row that turns verification off, and for
    // no other row.
    EXPECT_EQ(outcome.out.find("\"verify\": false") != std::string::npos,
              c.name == "tls without checks")
        << outcome.out;
    EXPECT_EQ(outcome.out.find(key), std::string::npos) << outcome.out;
    EXPECT_EQ(outcome.err.find(key), std::string::npos) << outcome.err;
  }
  // Across all rows, the keyed collector completes exactly one handshake, in the "handshake" row.
  // Its rows with a wrong key, no key or TLS add none.
  EXPECT_EQ(keyed.acceptedHandshakeCount(), 1u);
}

// Beside a running service: the base directory locked and filled, a tail
// input on a directory relative to it, a channel, a debug file output.
TEST_F(ValidateTest, ReportsWhatTheServiceWouldReadAndWritesNothing) {
  // The files are chosen so the tail pattern picks only a.log and b.log: skip.log matches the
  // exclude pattern, c.txt does not end in .log, and old/d.log lies in a subdirectory.
  fs::create_directories(base_ / "position");
  fs::create_directories(base_ / "logs" / "old");
  writeFile(base_ / "position" / "a.log.pos", "12");
  writeFile(base_ / "logs" / "b.log", "b\n");
  writeFile(base_ / "logs" / "a.log", "a\n");
  writeFile(base_ / "logs" / "skip.log", "s\n");
  writeFile(base_ / "logs" / "c.txt", "c\n");
  writeFile(base_ / "logs" / "old" / "d.log", "d\n");
  writeFile(base_ / "logs.txt", "{}\n");
  // This process holds the lock for the whole test, so validate must succeed even while the base
  // directory is locked.
  Result<std::unique_ptr<platform::ProcessLock>> lock =
      platform::ProcessLock::acquire((base_ / "pelto.lock").string());
  ASSERT_TRUE(lock.ok()) << lock.error().message();
  writeFile(conf_,
            configuration(
                R"({"type":"tail","tag":"app","dir":"logs","filename":"\\.log$","exclude":"^skip",)"
                R"("new_file":true},)"
                R"({"type":"winevt","tag":"sec","channel":"Application"},)"
                R"({"type":"winevt","tag":"missing","channel":"No-Such-Channel/Operational"})",
                R"({"type":"file","tag":"app|sec","filename":"app.log"})"));
  // A snapshot of every path under root_, base directory and configuration included. Comparing it
  // after the run shows that validate wrote nothing.
  const std::map<std::string, std::string> before = treeOf(root_);

  Outcome outcome = validate();

  EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
  // The relative dir "logs" is resolved under base_, and matches are listed sorted. The file
  // output lands in debug_directory as app.txt instead of app.log. The missing channel and the
  // input that no output's tag matches (app|sec covers app and sec, not missing) are warnings, so
  // the status stays 0.
  EXPECT_EQ(outcome.out,
            "validate: configuration " + conf_.string() + ", base directory " + base_.string() +
                "\n"
                "configuration: 3 inputs, 1 output\n"
                "input 1 (tail \"app\"): directory " +
                (base_ / "logs").string() +
                ": 2 files match: a.log, b.log\n"
                "input 1 (tail \"app\"): new files in " +
                (base_ / "logs").string() +
                " are followed\n"
                "input 1 (tail \"app\"): ships to output 1\n"
                "input 2 (winevt \"sec\"): channel Application: exists\n"
                "input 2 (winevt \"sec\"): ships to output 1\n"
                "warning: input 3 (winevt \"missing\"): channel No-Such-Channel/Operational: The "
                "specified channel could not be found. The service looks for it again every 60 "
                "seconds.\n"
                "warning: input 3 (winevt \"missing\"): no output's tag matches: the service "
                "reads nothing of it\n"
                "output 1 (file \"app|sec\"): debug file " +
                (base_ / "debug_directory" / "app.txt").string() +
                "\n"
                "validate: ok\n");
  EXPECT_EQ(treeOf(root_), before);
  EXPECT_EQ(outcome.err, "");
}

TEST_F(ValidateTest, AnInvalidQueryIsAnErrorThatSaysWhereItIsWrong) {
  // Two queries on one channel: the first is valid, the second has Level= without a value.
  // Position 16, counted from 1 in "*[System[Level=]]", is the ']' right after '=', where a number
  // or quoted text was expected.
  Outcome outcome = validate(configuration(
      R"({"type":"winevt","tag":"sec","channel":"Application",)"
      R"("query":"*[System[(EventID=4624 or EventID=4625) and Level<=3]]"},)"
      R"({"type":"winevt","tag":"bad","channel":"Application","query":"*[System[Level=]]"})",
      R"({"type":"file","tag":"sec|bad","filename":"e.log"})"));
  // One invalid query makes the whole check fail, even though the other input on the same channel
  // passes.
  EXPECT_EQ(outcome.status, 1) << outcome.out << outcome.err;
  EXPECT_NE(outcome.out.find("input 1 (winevt \"sec\"): channel Application: exists\n"),
            std::string::npos)
      << outcome.out;
  EXPECT_EQ(firstError(outcome.out),
            "error: input 2 (winevt \"bad\"): channel Application: query "
            "\"*[System[Level=]]\": The specified query is invalid. expected a number or a "
            "quoted text at position 16")
      << outcome.out;
}

// A "channels" entry: each channel a pattern selects is checked, those that
// cannot be read are named with the reason, and a pattern that selects
// nothing yet is a line, not a fault.
TEST_F(ValidateTest, ChannelsEntriesNameWhatEachPatternSelects) {
  const std::string store = (root_ / "eventlog").string();
  // Registers channels in the event log directory set in SetUp. The report must show
  // Vendor-A/Operational as existing, Vendor-A/Analytic as skipped (Analytic), and Vendor-B/Admin,
  // registered with false, as skipped (disabled).
  ASSERT_FALSE(platform::eventstore::configureChannel(store, {"Vendor-A/Operational", 1, true}));
  ASSERT_FALSE(platform::eventstore::configureChannel(store, {"Vendor-A/Analytic", 2, true}));
  ASSERT_FALSE(platform::eventstore::configureChannel(store, {"Vendor-B/Admin", 0, false}));
  // The pattern "vendor-*" must select the Vendor-A and Vendor-B channels despite its lowercase v.
  // "Nothing-*" selects none, which gives only an informational line, so the status stays 0.
  Outcome outcome = validate(configuration(
      R"({"type":"winevt","tag":"v","channels":["vendor-*","Nothing-*","Application"]})",
      R"({"type":"file","tag":"v","filename":"e.log"})"));
  EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
  for (const char* line :
       {"input 1 (winevt \"v\"): channel Vendor-A/Analytic: skipped (Analytic)\n",
        "input 1 (winevt \"v\"): channel Vendor-A/Operational: exists\n",
        "input 1 (winevt \"v\"): channel Vendor-B/Admin: skipped (disabled)\n",
        "input 1 (winevt \"v\"): channels Nothing-*: match no channel (yet); "
        "the service looks again every 60 seconds\n",
        "input 1 (winevt \"v\"): channel Application: exists\n"}) {
    EXPECT_NE(outcome.out.find(line), std::string::npos) << line << "\nin:\n" << outcome.out;
  }
}

// The service reads TLS files from its base directory; validate, started
// elsewhere, names the files the service would read.
TEST_F(ValidateTest, PrintsTlsFilesAsTheServiceFindsThem) {
  // Nothing listens on this port; only the TLS file lines are checked, not the exit status.
  const int port = testsupport::unusedLoopbackPort();
  Outcome outcome = validate(configuration(
      "", fluentdOutput(port, R"(,"tls":{"ca_file":"certs/ca.pem","cert_file":"/etc/c.pem",)"
                              R"("key_file":"/etc/c.key"})")));
  const std::string label = "output 1 (fluentd \".*\"): ";
  // The relative ca_file is resolved under base_, not under the directory validate was started
  // from. The absolute cert_file and key_file are printed as given.
  EXPECT_NE(outcome.out.find(label + "ca_file " + (base_ / "certs" / "ca.pem").string() + "\n"),
            std::string::npos)
      << outcome.out;
  EXPECT_NE(outcome.out.find(label + "cert_file /etc/c.pem\n"), std::string::npos) << outcome.out;
  EXPECT_NE(outcome.out.find(label + "key_file /etc/c.key\n"), std::string::npos) << outcome.out;
}

TEST_F(ValidateTest, ChecksThatTheMetricsAddressCanBeBound) {
  // Port 0 lets the system pick a free port. taken stays open until the test ends, which keeps
  // that address busy.
  Result<platform::TcpSocket> taken = platform::TcpSocket::listen("127.0.0.1", 0, false);
  ASSERT_TRUE(taken.ok()) << taken.error().message();
  const std::string busy = "127.0.0.1:" + std::to_string(taken->localPort());
  const int freePort = testsupport::unusedLoopbackPort();
  ASSERT_GT(freePort, 0);
  const std::string free = "127.0.0.1:" + std::to_string(freePort);
  const auto withMetrics = [](const std::string& address) {
    return R"({"settings":{"machine_id":"m","metrics_address":")" + address +
           R"("},"input":[],"output":[]})";
  };

  Outcome outcome = validate(withMetrics(free));
  EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
  EXPECT_NE(outcome.out.find("metrics_address " + free + ": can be bound\n"), std::string::npos)
      << outcome.out;

  // An address that cannot be bound gives only a warning: the status stays 0.
  outcome = validate(withMetrics(busy));
  EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
  EXPECT_NE(outcome.out.find("warning: Cannot serve metrics on " + busy + ": "), std::string::npos)
      << outcome.out;
}

// What the service would run with but silently do less than the operator
// meant: warnings, which do not fail the check.
TEST_F(ValidateTest, WarnsAboutUnknownKeysAndASecondEntryOnAFile) {
  const fs::path logs = root_ / "logs";
  fs::create_directories(logs);
  writeFile(logs / "app.log", "a\n");
  const std::string dir = logs.string();
  // Two tail inputs on the same directory whose patterns both select app.log. The input also has
  // the misspelled key "multiline_strat", and the output has "filters", a key of input entries.
  Outcome outcome =
      validate(configuration(R"({"type":"tail","tag":"app","dir":")" + dir +
                                 R"(","filename":"^app\\.log$","multiline_strat":"^x"},)"
                                 R"({"type":"tail","tag":"errors","dir":")" +
                                 dir + R"(","filename":"\\.log$"})",
                             R"({"type":"file","tag":".*","filename":"out.txt","filters":[]})"));
  // All three findings are warnings, so the configuration still passes.
  EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
  for (const std::string& line : std::vector<std::string>{
           "warning: unknown key \"multiline_strat\" in input 1 (tail \"app\"), ignored; did "
           "you mean \"multiline_start\"?\n",
           "warning: unknown key \"filters\" in output 1 (file \".*\"), ignored; \"filters\" "
           "is a key of input entries\n",
           "warning: input 2 (tail \"errors\") selects " + (logs / "app.log").string() +
               ", which input 1 (tail \"app\") reads already: a file is read once, so input 2 "
               "(tail \"errors\") gets none of it. To ship one file two ways, keep one entry and "
               "give it a \"rewrite_tag\" filter",
       }) {
    EXPECT_NE(outcome.out.find(line), std::string::npos) << line << "\nin:\n" << outcome.out;
  }
}

}  // namespace
}  // namespace pelto

#endif  // _WIN32
