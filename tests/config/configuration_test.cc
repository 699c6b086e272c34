// Loading the configuration file: validation messages, the backup copy, the
// decoding rules and hostile input. Files live in a fresh temporary
// directory per test.
#include "config/configuration.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "config/config_schema.h"
#include "support/temp_dir.h"

namespace pelto {
namespace {

namespace fs = std::filesystem;

// The prefix every schema failure carries; parse, decode and file errors have messages of their
// own, as the cases below show.
constexpr std::string_view kSyntaxError = "config file syntax error,";

// Reads the whole file in binary mode, so bytes come back unchanged; a file that cannot be opened
// reads as empty.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const fs::path& path, std::string_view content) {
  // Binary and truncating, so the file holds exactly the given bytes, whatever it held before.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // A fatal assertion here returns only from this helper; the calling test goes on after a failed
  // write.
  ASSERT_TRUE(out.good()) << path;
}

// A whole configuration text from its three parts.
std::string conf(std::string_view settings, std::string_view input = "[]",
                 std::string_view output = "[]") {
  // Joins the parts by plain concatenation with no escaping, so each part must already be JSON:
  // conf("{}") gives {"settings":{},"input":[],"output":[]}.
  return "{\"settings\":" + std::string(settings) + ",\"input\":" + std::string(input) +
         ",\"output\":" + std::string(output) + "}";
}

// An input list of one tail entry, with the given JSON text as its filters list.
std::string tailInput(std::string_view filters) {
  return R"([{"type":"tail","tag":"app","dir":"d","filename":"f","filters":)" +
         std::string(filters) + "}]";
}

// substr clips to the string's length, so a string shorter than the prefix compares unequal.
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool endsWith(std::string_view s, std::string_view p) {
  // The size check comes first because s.size() - p.size() would wrap around for a shorter s.
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// Each test gets its own fixture object, and so its own temporary directory for conf.json and its
// backup.
class ConfigurationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conf_ = (dir_ / "conf.json").string();
    backup_ = conf_ + ".backup";
  }
  // Writes the text to conf.json and loads it with parseConf, which also writes the backup when
  // the text is valid.
  Result<Configuration> load(std::string_view content) {
    writeFile(conf_, content);
    return parseConf(conf_, backup_);
  }

  testsupport::TempDir dir_{"pelto-configuration"};
  std::string conf_;
  std::string backup_;
};

// The smallest text that loads: a machine_id plus empty input and output lists.
const std::string kMinimal = conf(R"({"machine_id":"host-1"})");

TEST_F(ConfigurationTest, AbsentKeysTakeTheirDefaults) {
  // Each entry carries only the keys it needs, so every other field shows its default: a tail
  // entry with two filters, a "winevt" entry and two outputs.
  Result<Configuration> c =
      load(conf(R"({"machine_id":"host-1"})",
                R"([{"type":"tail","tag":"app","dir":"d","filename":"f","filters":[
            {"type":"del_field","key":"k"},
            {"type":"rewrite_tag","rules":[{"key":"k","regex":"r"}],"new_tag":"n"}]},
          {"type":"winevt","tag":"ev","channel":"Security"}])",
                R"([{"type":"file","tag":".*","filename":"o.txt"},
          {"type":"fluentd","tag":"x","host":"10.1.2.3","port":1}])"));
  ASSERT_TRUE(c.ok()) << c.error().message();

  EXPECT_EQ(c->Settings.MachineId, "host-1");
  EXPECT_EQ(c->Settings.DebugLevel, "info");
  EXPECT_EQ(c->Settings.RefreshIntervalMinute, 30);
  EXPECT_EQ(c->Settings.NotReceivedLogsTime, 4);
  EXPECT_EQ(c->Settings.EventViewerDelta, 12);

  ASSERT_EQ(c->Input.size(), 2u);
  // A reference into c's Input vector, valid while c lives.
  const inputConf& tail = c->Input[0];
  EXPECT_EQ(tail.Type, "tail");
  EXPECT_EQ(tail.MaxDeltaHLastEdit, 0);
  EXPECT_FALSE(tail.WatchForNewFile);
  EXPECT_EQ(tail.Channel, "");
  EXPECT_FALSE(tail.Recursive);
  EXPECT_FALSE(tail.ReadFromHead);
  EXPECT_EQ(tail.Separator, ",");
  EXPECT_TRUE(tail.Keys.empty());
  EXPECT_EQ(tail.LineToSkip, 0);
  EXPECT_EQ(tail.MaxLineBytes, 0);
  EXPECT_EQ(tail.TimeKey, "time");
  EXPECT_EQ(tail.TimeFormat, "DEFAULT");
  EXPECT_EQ(tail.ParsingMode, "indent");
  EXPECT_FALSE(tail.Override);
  // Loading sets up no compiled filename pattern.
  EXPECT_EQ(tail.CompiledFilename, nullptr);
  EXPECT_EQ(c->Input[1].Channel, "Security");
  EXPECT_EQ(c->Input[1].Directory, "");
  EXPECT_EQ(c->Input[1].Render, "full");
  EXPECT_FALSE(c->Input[1].ResolveSids);
  EXPECT_TRUE(c->Input[1].Filters.empty());

  ASSERT_EQ(tail.Filters.size(), 2u);
  const Filter& del = tail.Filters[0];
  // A filter given no value holds a null Value, and reserve_data defaults to true.
  EXPECT_TRUE(del.Value.isNull());
  EXPECT_TRUE(del.ReserveData);
  EXPECT_FALSE(del.MantainKeyField);
  EXPECT_EQ(del.Condition, "or");
  EXPECT_TRUE(del.Include);
  EXPECT_FALSE(del.Exit);
  EXPECT_EQ(del.Tag, "");
  EXPECT_EQ(tail.Filters[1].Rules, (std::vector<Rule>{{"k", "r"}}));
  EXPECT_EQ(tail.Filters[1].NewTag, "n");

  ASSERT_EQ(c->Output.size(), 2u);
  EXPECT_EQ(c->Output[0].Type, "file");
  // Output defaults apply whatever the type: the file entry also gets the default host, port and
  // shipping settings.
  EXPECT_EQ(c->Output[0].Host, "127.0.0.1");
  EXPECT_EQ(c->Output[0].Port, 24224);
  EXPECT_EQ(c->Output[0].MaxInFlight, 1);
  EXPECT_EQ(c->Output[0].BatchSize, 1);
  EXPECT_EQ(c->Output[0].FlushIntervalMs, 200);
  EXPECT_EQ(c->Output[0].Format, "json");
  EXPECT_EQ(c->Output[0].Compress, "none");
  // The second output names no filename and gets output.txt; its RegexTag holds the entry's tag
  // text.
  EXPECT_EQ(c->Output[1].Filename, "output.txt");
  EXPECT_EQ(c->Output[1].RegexTag, "x");
}

TEST_F(ConfigurationTest, PresentKeysReplaceDefaultsEvenWithZeroFalseOrEmpty) {
  // checkConfiguration works on the text alone, with no file and no backup.
  Result<Configuration> c = checkConfiguration(
      conf(R"({"machine_id":"","debug_level":"debug","refresh_time_in_minute":1})",
           R"([{"type":"csv","tag":"t","dir":"","filename":"","separator":"","time_key":"",
           "parsing_mode":"inline.","line_to_skip":3,"keys":["a"],
           "filters":[{"type":"grep","rules":[],"condition":"","include":false}]}])"));
  // A key that is present wins even when it is empty, zero or false: the separator is "" and not
  // ",", and the parsing_mode "inline." is kept as given.
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->Settings.MachineId, "");
  EXPECT_EQ(c->Settings.DebugLevel, "debug");
  EXPECT_EQ(c->Settings.RefreshIntervalMinute, 1);
  const inputConf& in = c->Input[0];
  EXPECT_EQ(in.Separator, "");
  EXPECT_EQ(in.TimeKey, "");
  EXPECT_EQ(in.ParsingMode, "inline.");
  EXPECT_EQ(in.LineToSkip, 3);
  EXPECT_EQ(in.Keys, std::vector<std::string>{"a"});
  EXPECT_EQ(in.Filters[0].Condition, "");
  EXPECT_FALSE(in.Filters[0].Include);
}

TEST_F(ConfigurationTest, RenderingKeysReachTheEventEntry) {
  Result<Configuration> c = checkConfiguration(
      conf(R"({"machine_id":"m"})",
           R"([{"type":"winevt","tag":"s","channel":"Security","render":"no_message",
                "resolve_sids":true}])"));
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->Input[0].Render, "no_message");
  EXPECT_TRUE(c->Input[0].ResolveSids);
}

TEST(ConfigurationShipping, KeysOfTheFluentdEntryReachItsConfiguration) {
  // The shipping keys arrive as given. Without a tls object, Tls stays an empty optional.
  Result<Configuration> c = checkConfiguration(
      conf(R"({"machine_id":"m"})", "[]",
           R"([{"type":"fluentd","tag":"x","host":"1.2.3.4","port":1,"max_in_flight":1000,
                "batch_size":500,"flush_interval_ms":50,"format":"msgpack","compress":"gzip"}])"));
  ASSERT_TRUE(c.ok()) << c.error().message();
  const outputConf& out = c->Output[0];
  EXPECT_EQ(out.MaxInFlight, 1000);
  EXPECT_EQ(out.BatchSize, 500);
  EXPECT_EQ(out.FlushIntervalMs, 50);
  EXPECT_EQ(out.Format, "msgpack");
  EXPECT_EQ(out.Compress, "gzip");
  EXPECT_FALSE(out.Tls.has_value());
}

TEST(ConfigurationShipping, TlsKeysReachTheEntryAndAbsentOnesKeepTheirDefaults) {
  Result<Configuration> c =
      checkConfiguration(conf(R"({"machine_id":"m"})", "[]",
                              R"([{"type":"fluentd","tag":"x","host":"1.2.3.4","port":1,
           "tls":{"ca_file":"ca.pem","server_name":"collector.example","cert_file":"c.pem",
                  "key_file":"k.pem","min_version":"1.3","verify":false}},
          {"type":"fluentd","tag":"x","host":"1.2.3.4","port":1,"tls":{}}])"));
  ASSERT_TRUE(c.ok()) << c.error().message();
  ASSERT_TRUE(c->Output[0].Tls.has_value());
  // tlsConf is initialised by position, so its fields come in this order: ca_file, verify,
  // server_name, cert_file, key_file, min_version.
  EXPECT_EQ(*c->Output[0].Tls,
            (tlsConf{"ca.pem", false, "collector.example", "c.pem", "k.pem", "1.3"}));
  ASSERT_TRUE(c->Output[1].Tls.has_value());
  // An empty tls object still engages the optional, filled with defaults: verify true and
  // min_version "1.2".
  EXPECT_EQ(*c->Output[1].Tls, tlsConf{});
  EXPECT_TRUE(c->Output[1].Tls->Verify);
  EXPECT_EQ(c->Output[1].Tls->MinVersion, "1.2");
}

TEST(ConfigurationShipping, HandshakeKeysReachTheConfiguration) {
  Result<Configuration> c = checkConfiguration(
      conf(R"({"machine_id":"m"})", "[]",
           R"([{"type":"fluentd","tag":"x","host":"collector.example.com","port":1,
                "shared_key":"k3y","self_hostname":"agent-7","username":"alice",
                "password":"pw"},
               {"type":"fluentd","tag":"x","host":"::1","port":1}])"));
  ASSERT_TRUE(c.ok()) << c.error().message();
  const outputConf& out = c->Output[0];
  EXPECT_EQ(out.Host, "collector.example.com");
  EXPECT_EQ(out.SharedKey, "k3y");
  EXPECT_EQ(out.SelfHostname, "agent-7");
  EXPECT_EQ(out.Username, "alice");
  EXPECT_EQ(out.Password, "pw");
  // Host names and IPv6 literals pass the host check; shared_key defaults to empty.
  EXPECT_EQ(c->Output[1].Host, "::1");
  EXPECT_EQ(c->Output[1].SharedKey, "");
}

TEST(ConfigurationShipping, ServersReachTheEntryAndMayNotComeWithHostOrPort) {
  Result<Configuration> c = checkConfiguration(
      conf(R"({"machine_id":"m"})", "[]",
           R"([{"type":"fluentd","tag":"x","servers":[{"host":"10.0.0.5","port":24224},
                {"host":"backup.example.com","port":24225,"standby":true}]}])"));
  ASSERT_TRUE(c.ok()) << c.error().message();
  // A serverConf is host, port and standby; a server without standby gets false.
  EXPECT_EQ(c->Output[0].Servers, (std::vector<serverConf>{{"10.0.0.5", 24224, false},
                                                           {"backup.example.com", 24225, true}}));

  // Servers are refused next to both host and port and next to port alone, with the same message
  // each time.
  for (const char* both : {R"("host":"10.0.0.5","port":24224,)", R"("port":24224,)"}) {
    Result<Configuration> wrong =
        checkConfiguration(conf(R"({"machine_id":"m"})", "[]",
                                std::string(R"([{"type":"fluentd","tag":"x",)") + both +
                                    R"("servers":[{"host":"10.0.0.6","port":24224}]}])"));
    ASSERT_FALSE(wrong.ok()) << both;
    EXPECT_NE(
        wrong.error().message().find(R"(<root>[output][0]: "servers" replaces "host" and "port")"),
        std::string::npos)
        << wrong.error().message();
  }
}

// One table row: the name SCOPED_TRACE shows, the configuration text, whether it must load, and a
// piece its failure message must contain.
struct EdgeCase {
  const char* name;
  std::string content;
  bool ok;
  // For failures: the text must contain this (after the common prefix).
  std::string contains;
};

TEST(ConfigurationCases, ValidationOfTheDocumentedEdgeCases) {
  const std::string fluentd = R"({"type":"fluentd","tag":"x","host":"10.0.0.1","port":24224})";
  // A missing key is reported first, then any rule of the entry's type, each ending in " - ". A
  // shown text is cut to its opening quote and 79 bytes, then "...". The 254-byte host (63 + 1 +
  // 63 + 1 + 63 + 1 + 62) is one past the 253 a DNS name may have, and it shows 63 a, the dot and
  // 15 b. A gzip entry without format fails on the missing format, since the default format is
  // json.
  const std::vector<EdgeCase> cases = {
      {"machine_id missing", conf("{}"), false, "<root>[settings]: missing key \"machine_id\" - "},
      {"empty machine_id", conf(R"({"machine_id":""})"), true, ""},
      {"empty lists", kMinimal, true, ""},
      {"tail without filename",
       conf(R"({"machine_id":"m"})", R"([{"type":"tail","tag":"t","dir":"d"}])"), false,
       "<root>[input][0]: missing key \"filename\" - <root>[input][0]: a \"tail\" entry requires "
       "\"dir\" and \"filename\" - "},
      {"csv without filename",
       conf(R"({"machine_id":"m"})", R"([{"type":"csv","tag":"t","dir":"d"}])"), false,
       "<root>[input][0]: missing key \"filename\" - <root>[input][0]: a \"csv\" entry requires "
       "\"dir\" and \"filename\" - "},
      {"winevt without channel", conf(R"({"machine_id":"m"})", R"([{"type":"winevt","tag":"t"}])"),
       false, "<root>[input][0]: a \"winevt\" entry requires \"channel\", or \"channels\" - "},
      {"winevt with channel and channels",
       conf(R"({"machine_id":"m"})",
            R"([{"type":"winevt","tag":"t","channel":"A","channels":["B"]}])"),
       false,
       "<root>[input][0]: \"channels\" replaces \"channel\": give the channels in "
       "\"channels\" only, or one in \"channel\" - "},
      {"fluentd without host",
       conf(R"({"machine_id":"m"})", "[]", R"([{"type":"fluentd","tag":"x","port":1}])"), false,
       "<root>[output][0]: missing key \"host\" - <root>[output][0]: a \"fluentd\" entry requires "
       "\"host\" and \"port\", or \"servers\" - "},
      {"fluentd without port",
       conf(R"({"machine_id":"m"})", "[]", R"([{"type":"fluentd","tag":"x","host":"1.2.3.4"}])"),
       false, "<root>[output][0]: missing key \"port\" - "},
      {"host names and IPv6 addresses",
       conf(R"({"machine_id":"m"})", "[]",
            R"([{"type":"fluentd","tag":"x","host":"collector.local","port":1},
                {"type":"fluentd","tag":"x","host":"localhost","port":1},
                {"type":"fluentd","tag":"x","host":"::1","port":1},
                {"type":"fluentd","tag":"x","host":"fe80::1:2","port":1}])"),
       true, ""},
      {"host as a URL",
       conf(R"({"machine_id":"m"})", "[]",
            R"([{"type":"fluentd","tag":"x","host":"http://collector.local/","port":1}])"),
       false,
       "<root>[output][0][host]: \"http://collector.local/\" is not a dotted IPv4 address, an "
       "IPv6 address or a DNS name - "},
      {"host with a tab",
       conf(R"({"machine_id":"m"})", "[]",
            R"([{"type":"fluentd","tag":"x","host":"collector\tlocal","port":1}])"),
       false, R"(<root>[output][0][host]: "collector\tlocal" is not a dotted IPv4)"},
      {"host name of 254 bytes",
       conf(R"({"machine_id":"m"})", "[]",
            R"([{"type":"fluentd","tag":"x","host":")" + std::string(63, 'a') + "." +
                std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(62, 'd') +
                R"(","port":1}])"),
       false,
       "<root>[output][0][host]: \"" + std::string(63, 'a') + "." + std::string(15, 'b') +
           "... is not a dotted IPv4"},
      {"username without password",
       conf(R"({"machine_id":"m"})", "[]",
            R"([{"type":"fluentd","tag":"x","host":"1.2.3.4","port":1,"shared_key":"k",
                 "username":"alice"}])"),
       false, R"(<root>[output][0]: missing key "password", which "username" needs - )"},
      // The pattern ends in "$": a trailing newline is not a dotted address.
      {"host with newline",
       conf(R"({"machine_id":"m"})", "[]",
            R"([{"type":"fluentd","tag":"x","host":"1.2.3.4\n","port":1}])"),
       false, R"(<root>[output][0][host]: "1.2.3.4\n" is not a dotted IPv4)"},
      // Kept off the pattern matcher, with the same verdict.
      {"host of a megabyte",
       conf(R"({"machine_id":"m"})", "[]",
            R"([{"type":"fluentd","tag":"x","host":")" + std::string(1 << 20, '1') +
                R"(","port":1}])"),
       false, "<root>[output][0][host]: \"" + std::string(79, '1') + "... is not a dotted IPv4"},
      {"host 256",
       conf(R"({"machine_id":"m"})", "[]",
            R"([{"type":"fluentd","tag":"x","host":"10.0.0.256","port":1}])"),
       false, "[host]"},
      {"port 70000",
       conf(R"({"machine_id":"m"})", "[]",
            R"([{"type":"fluentd","tag":"x","host":"1.2.3.4","port":70000}])"),
       false, "<root>[output][0][port]: must be at most 65535, given 70000 - "},
      {"port 0 and 65535",
       conf(R"({"machine_id":"m"})", "[]",
            R"([{"type":"fluentd","tag":"x","host":"0.0.0.0","port":0},
                {"type":"fluentd","tag":"x","host":"255.255.255.255","port":65535}])"),
       true, ""},
      {"shipping keys",
       conf(R"({"machine_id":"m"})", "[]",
            R"([{"type":"fluentd","tag":"x","host":"1.2.3.4","port":1,"max_in_flight":1000,
                 "batch_size":500,"flush_interval_ms":60000,"format":"msgpack","compress":"gzip"}])"),
       true, ""},
      {"tls cert_file without key_file",
       conf(R"({"machine_id":"m"})", "[]",
            R"([{"type":"fluentd","tag":"x","host":"1.2.3.4","port":1,
                 "tls":{"cert_file":"c.pem"}}])"),
       false, R"(<root>[output][0][tls]: missing key "key_file", which "cert_file" needs - )"},
      {"tls key unknown",
       conf(R"({"machine_id":"m"})", "[]",
            R"([{"type":"fluentd","tag":"x","host":"1.2.3.4","port":1,"tls":{"ca":"x"}}])"),
       false, R"(<root>[output][0][tls]: unknown key "ca"; did you mean "ca_file"? - )"},
      {"tls min_version 1.1",
       conf(R"({"machine_id":"m"})", "[]",
            R"([{"type":"fluentd","tag":"x","host":"1.2.3.4","port":1,
                 "tls":{"min_version":"1.1"}}])"),
       false, R"(<root>[output][0][tls][min_version]: "1.1" is not one of "1.2" or "1.3" - )"},
      {"tls verify as text",
       conf(R"({"machine_id":"m"})", "[]",
            R"([{"type":"fluentd","tag":"x","host":"1.2.3.4","port":1,
                 "tls":{"verify":"no"}}])"),
       false, R"(<root>[output][0][tls][verify]: expected true or false, given the text "no" - )"},
      {"max_in_flight 0",
       conf(R"({"machine_id":"m"})", "[]",
            R"([{"type":"fluentd","tag":"x","host":"1.2.3.4","port":1,"max_in_flight":0}])"),
       false, "<root>[output][0][max_in_flight]: must be at least 1, given 0 - "},
      {"flush_interval_ms 60001",
       conf(
           R"({"machine_id":"m"})", "[]",
           R"([{"type":"fluentd","tag":"x","host":"1.2.3.4","port":1,"flush_interval_ms":60001}])"),
       false, "<root>[output][0][flush_interval_ms]: must be at most 60000, given 60001 - "},
      {"format unknown",
       conf(R"({"machine_id":"m"})", "[]",
            R"([{"type":"fluentd","tag":"x","host":"1.2.3.4","port":1,"format":"xml"}])"),
       false, R"(<root>[output][0][format]: "xml" is not one of "json" or "msgpack" - )"},
      {"gzip with JSON",
       conf(R"({"machine_id":"m"})", "[]",
            R"([{"type":"fluentd","tag":"x","host":"1.2.3.4","port":1,"compress":"gzip"}])"),
       false, R"(<root>[output][0]: missing key "format" - )"},
      {"gzip with JSON given",
       conf(R"({"machine_id":"m"})", "[]",
            R"([{"type":"fluentd","tag":"x","host":"1.2.3.4","port":1,"compress":"gzip",)"
            R"("format":"json"}])"),
       false, R"(<root>[output][0][format]: must be "msgpack", given "json" (gzip needs msgpack))"},
      {"file without filename",
       conf(R"({"machine_id":"m"})", "[]", R"([{"type":"file","tag":"x"}])"), false,
       R"(<root>[output][0]: missing key "filename" - <root>[output][0]: a "file" entry requires )"
       R"("filename" - )"},
      {"debug_level warn", conf(R"({"machine_id":"m","debug_level":"warn"})"), false,
       R"(<root>[settings][debug_level]: "warn" is not one of "debug" or "info" - )"},
      {"refresh 0", conf(R"({"machine_id":"m","refresh_time_in_minute":0})"), false,
       "<root>[settings][refresh_time_in_minute]: must be at least 1, given 0 - "},
      {"reserve_data false",
       conf(R"({"machine_id":"m"})",
            tailInput(R"([{"type":"cg_parser","key":"k","regex":"r","reserve_data":false}])")),
       true, ""},
      {"add_fields value missing",
       conf(R"({"machine_id":"m"})",
            tailInput(R"([{"type":"add_fields","keys":[],"values":[{"key":"a"}]}])")),
       false, R"(<root>[input][0][filters][0][values][0]: missing key "value" - )"},
      {"condition other than and/or",
       conf(R"({"machine_id":"m"})",
            tailInput(R"([{"type":"grep","rules":[],"condition":"xor","include":true}])")),
       true, ""},
      {"unknown filter type", conf(R"({"machine_id":"m"})", tailInput(R"([{"type":"drop"}])")),
       false,
       R"(syntax error,<root>[input][0][filters][0][type]: "drop" is not one of "add_field", )"},
      {"root is a list", "[]", false, "<root>: expected an object, given a list - "},
      {"input is an object", conf(R"({"machine_id":"m"})", "{}"), false,
       "<root>[input]: expected a list, given an object - "},
      {"a number in quotes",
       conf(R"({"machine_id":"m"})",
            R"([{"type":"tail","tag":"t","dir":"d","filename":"f","max_delta":"3"}])"),
       false, R"(<root>[input][0][max_delta]: expected an integer, given the text "3" - )"},
      {"a fraction for an integer", conf(R"({"machine_id":"m","not_received_logs_time":1.5})"),
       false,
       "<root>[settings][not_received_logs_time]: expected an integer, given the number 1.5 - "},
      {"a misspelt tls key, nothing close",
       conf(R"({"machine_id":"m"})", "[]",
            R"([{"type":"fluentd","tag":"x","host":"1.2.3.4","port":1,"tls":{"trust":"x"}}])"),
       false, R"(<root>[output][0][tls]: unknown key "trust" - )"},
      {"a misspelt server key",
       conf(
           R"({"machine_id":"m"})", "[]",
           R"([{"type":"fluentd","tag":"x","servers":[{"host":"1.2.3.4","port":1,"stanby":true}]}])"),
       false, R"(<root>[output][0][servers][0]: unknown key "stanby"; did you mean "standby"? - )"},
      {"a bad server host",
       conf(R"({"machine_id":"m"})", "[]",
            R"([{"type":"fluentd","tag":"x","servers":[{"host":"a..b","port":1}]}])"),
       false,
       R"(<root>[output][0][servers][0][host]: "a..b" is not a dotted IPv4 address, an IPv6 )"},
      {"a bad metrics address", conf(R"({"machine_id":"m","metrics_address":"localhost"})"), false,
       R"(<root>[settings][metrics_address]: "localhost" is not host:port with a dotted IPv4)"},
  };
  for (const EdgeCase& c : cases) {
    // SCOPED_TRACE attaches the case name to every failure inside this iteration.
    SCOPED_TRACE(c.name);
    Result<Configuration> r = checkConfiguration(c.content);
    // On a mismatch the streamed text shows the error for an unexpected refusal, or "loaded" for
    // an unexpected success.
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? "loaded" : r.error().message());
    if (c.ok) continue;
    const std::string& m = r.error().message();
    // Every refusal in this table must be a schema failure: the common prefix, the trailing " - ",
    // and the case's fragment somewhere in between.
    EXPECT_TRUE(startsWith(m, kSyntaxError)) << m;
    EXPECT_TRUE(endsWith(m, " - ")) << m;
    EXPECT_NE(m.find(c.contains), std::string::npos) << m;
  }
}

TEST(ConfigurationCases, MessageJoinsEachViolationWithItsLocation) {
  // One violation.
  Result<Configuration> one = checkConfiguration(conf("{}"));
  ASSERT_FALSE(one.ok());
  // The message is the prefix followed by each violation as "location: text - ".
  EXPECT_EQ(one.error().message(),
            "config file syntax error,<root>[settings]: missing key \"machine_id\" - ");

  // Two violations, in the validator's order.
  Result<Configuration> two = checkConfiguration(conf(R"({"debug_level":"warn"})"));
  ASSERT_FALSE(two.ok());
  // The nested debug_level violation comes before the missing machine_id, which is the order the
  // validator reports in.
  EXPECT_EQ(two.error().message(),
            "config file syntax error,"
            R"(<root>[settings][debug_level]: "warn" is not one of "debug" or "info" - )"
            R"(<root>[settings]: missing key "machine_id" - )");

  // A failed one-of lists the branch meant for the entry's type, not the
  // branches of the eleven other filter types.
  Result<Configuration> filter =
      checkConfiguration(conf(R"({"machine_id":"m"})", tailInput(R"([{"type":"del_field"}])")));
  ASSERT_FALSE(filter.ok());
  // Only the del_field branch is reported: its missing key, then its type's requirement.
  EXPECT_EQ(filter.error().message(),
            "config file syntax error,"
            R"(<root>[input][0][filters][0]: missing key "key" - )"
            R"(<root>[input][0][filters][0]: a "del_field" filter requires "key" - )");
}

TEST_F(ConfigurationTest, NonJsonGivesTheParserTextAndLeavesTheBackupAlone) {
  // A first good load creates the backup that the later failures must leave alone.
  ASSERT_TRUE(load(kMinimal).ok());
  const std::string kept = readFile(backup_);
  ASSERT_EQ(kept, kMinimal);

  // Texts the JSON parser refuses: empty, cut short, not JSON, two documents, a trailing comma,
  // leading byte escapes, and a number beyond double.
  const std::vector<std::string> texts = {"",           "{\"settings\":", "not json", "{} {}",
                                          "{\"a\":1,}", "\xff\xfe{}",     "[1e400]"};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    std::string parserText;
    try {
      // Each text must make nlohmann::json::parse throw; the exception's what() is the exact
      // message parseConf must give.
      nlohmann::json parsed = nlohmann::json::parse(text);
      // A non-fatal failure; the ASSERT on the still-empty parserText then ends the test.
      ADD_FAILURE() << "parsed: " << parsed.dump();
    } catch (const nlohmann::json::exception& e) {
      parserText = e.what();
    }
    ASSERT_FALSE(parserText.empty());
    Result<Configuration> r = load(text);
    ASSERT_FALSE(r.ok());
    // The loader passes the parser's text through unchanged.
    EXPECT_EQ(r.error().message(), parserText);
    EXPECT_EQ(readFile(backup_), kept);
  }

  // A text that breaks the schema does not reach the backup either.
  ASSERT_FALSE(load(conf("{}")).ok());
  EXPECT_EQ(readFile(backup_), kept);
}

TEST_F(ConfigurationTest, BackupIsTheExactTextWithOwnerOnlyAccess) {
  // An older, longer, world-writable backup: truncated and narrowed.
  writeFile(backup_, std::string(4096, 'x'));
  // perms::all grants read, write and execute to owner, group and others, so the write must also
  // narrow the mode.
  fs::permissions(backup_, fs::perms::all);

  const std::string text =
      "\xEF\xBB\xBF{ \"settings\" : {\"machine_id\": \"h\\u00e9\xC3\xA9\"},\r\n"
      "\t\"input\": [], \"output\": [] }  \n\n";
  ASSERT_TRUE(load(text).ok());
  EXPECT_EQ(readFile(backup_), text);
#ifndef _WIN32
  // Only the owner may read and write the backup; this is checked only off Windows.
  EXPECT_EQ(fs::status(backup_).permissions(), fs::perms::owner_read | fs::perms::owner_write);
#endif

  // validateConfigFile alone writes it too.
  const std::string other = conf(R"({"machine_id":"other"})");
  // Removed first, so the checks see a file that validateConfigFile created.
  fs::remove(backup_);
  // The returned error converts to false on success.
  ASSERT_FALSE(validateConfigFile(other, backup_));
  EXPECT_EQ(readFile(backup_), other);
#ifndef _WIN32
  EXPECT_EQ(fs::status(backup_).permissions(), fs::perms::owner_read | fs::perms::owner_write);
#endif
}

// The names in `dir`, sorted: what a write left behind.
std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> names;
  // Collects file names only; the sort makes the comparison independent of directory order.
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(ConfigurationTest, LinkPlantedAtTheBackupIsReplacedAndItsTargetUntouched) {
#ifdef _WIN32
  GTEST_SKIP() << "making symbolic links needs a privilege on Windows";
#else
  // The file the backup link will point at, readable by everyone and writable by its owner.
  const fs::path victim = dir_ / "victim";
  writeFile(victim, "precious\n");
  fs::permissions(victim, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
  // The backup path is now a symbolic link to that file.
  fs::create_symlink(victim, backup_);

  ASSERT_TRUE(load(kMinimal).ok());
  // The load must not write through the link: the target keeps its content and its mode.
  EXPECT_EQ(readFile(victim), "precious\n");
  EXPECT_EQ(fs::status(victim).permissions(), fs::perms::owner_read | fs::perms::owner_write |
                                                  fs::perms::group_read | fs::perms::others_read);
  // The link itself is replaced by a regular, owner-only file holding the text.
  EXPECT_FALSE(fs::is_symlink(backup_));
  EXPECT_EQ(readFile(backup_), kMinimal);
  EXPECT_EQ(fs::status(backup_).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // Exactly these three names remain, so the write leaves no temporary file behind.
  EXPECT_EQ(namesIn(dir_), (std::vector<std::string>{"conf.json", "conf.json.backup", "victim"}));
#endif
}

TEST_F(ConfigurationTest, LoadingTheBackupRewritesIt) {
  const std::string text = conf(R"({"machine_id":"from-backup"})");
  writeFile(backup_, text);
  // The modification time is set a year back, so a rewrite moves it clearly forward even on a
  // coarse file clock.
  const auto past = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365);
  fs::last_write_time(backup_, past);

  // The backup serves as both source and backup; loading it still writes it again, with the same
  // content.
  Result<Configuration> c = parseConf(backup_, backup_);
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->Settings.MachineId, "from-backup");
  EXPECT_EQ(readFile(backup_), text);
  EXPECT_GT(fs::last_write_time(backup_), past);
}

TEST_F(ConfigurationTest, BackupThatCannotBeWrittenFailsEveryLoad) {
  writeFile(conf_, kMinimal);
  // A directory where the backup should be: not writable even for root.
  fs::create_directory(backup_);
  // The file cannot replace a directory at the backup path, so a valid configuration still fails
  // to load, and the message names the backup path.
  Result<Configuration> r = parseConf(conf_, backup_);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find(backup_), std::string::npos) << r.error().message();
  // The failed write leaves nothing of its own behind.
  EXPECT_EQ(namesIn(dir_), (std::vector<std::string>{"conf.json", "conf.json.backup"}));

  // A backup in a directory that does not exist fails the same way and names its path.
  const std::string missingDir = (dir_ / "missing" / "conf.json.backup").string();
  r = parseConf(conf_, missingDir);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find(missingDir), std::string::npos) << r.error().message();
}

TEST_F(ConfigurationTest, MissingFileGivesTheOpenError) {
  Result<Configuration> r = parseConf((dir_ / "absent.json").string(), backup_);
  ASSERT_FALSE(r.ok());
  // The message starts with "open", the path and a colon; the reason after that is not checked.
  EXPECT_TRUE(startsWith(r.error().message(), "open " + (dir_ / "absent.json").string() + ": "))
      << r.error().message();
  // A failed open writes no backup.
  EXPECT_FALSE(fs::exists(backup_));
}

TEST(ConfigurationCases, KeysMatchExactlyFirstThenIgnoringCase) {
  struct Case {
    const char* settings;
    std::string expectedLevel;
  };
  // An exact key wins over a case-insensitive match, whichever comes first in the text. With no
  // exact key, the first match in byte order is taken, and uppercase letters sort before
  // lowercase. A key that holds null leaves the default in place.
  const std::vector<Case> cases = {
      {R"({"machine_id":"m","DEBUG_LEVEL":"debug"})", "debug"},
      {R"({"machine_id":"m","debug_level":"info","Debug_Level":"debug"})", "info"},
      {R"({"machine_id":"m","Debug_Level":"debug","debug_level":"info"})", "info"},
      // No exact key: the first in byte order ("D" < "d").
      {R"({"machine_id":"m","debug_LEVEL":"info","DEBUG_level":"debug"})", "debug"},
      // A key holding null keeps the default.
      {R"({"machine_id":"m","Debug_Level":null})", "info"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    Result<Configuration> r = checkConfiguration(conf(c.settings));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->Settings.DebugLevel, c.expectedLevel);
  }

  // Case-insensitive matching also applies inside input entries, filters and outputs.
  Result<Configuration> nested = checkConfiguration(
      conf(R"({"machine_id":"m"})",
           R"([{"type":"tail","tag":"t","dir":"d","filename":"f","Read_From_Head":true,
                "filters":[{"type":"cg_parser","key":"k","regex":"r","RESERVE_DATA":false}]}])",
           R"([{"type":"file","tag":"x","filename":"o","PORT":7}])"));
  ASSERT_TRUE(nested.ok()) << nested.error().message();
  EXPECT_TRUE(nested->Input[0].ReadFromHead);
  EXPECT_FALSE(nested->Input[0].Filters[0].ReserveData);
  EXPECT_EQ(nested->Output[0].Port, 7);
}

TEST(ConfigurationCases, KeysTheSchemaDoesNotCheckAreTypeCheckedByTheDecoder) {
  struct Case {
    std::string content;
    std::string message;
  };
  // Decoder messages carry no schema prefix. They give the path with dots and indexes, spelt as
  // the key is in the text, then what was expected and what was found.
  const std::vector<Case> cases = {
      {conf(R"({"machine_id":"m"})",
            tailInput(R"([{"type":"ncg_parser","key":"k","regex":"r","reserve_data":"yes"}])")),
       R"(cannot decode "input[0].filters[0].reserve_data": expected a boolean, found a string)"},
      {conf(R"({"machine_id":"m","Refresh_Time_In_Minute":"5"})"),
       R"(cannot decode "settings.Refresh_Time_In_Minute": expected an integer, found a string)"},
      {conf(R"({"machine_id":"m","Debug_Level":7})"),
       R"(cannot decode "settings.Debug_Level": expected a string, found a number)"},
      {conf(R"({"machine_id":"m"})",
            R"([{"type":"winevt","tag":"t","channel":"c","Max_Delta":1e3}])"),
       R"(cannot decode "input[0].Max_Delta": number 1e3 is not a 64-bit integer)"},
      {conf(R"({"machine_id":"m"})", R"([{"type":"winevt","tag":"t","channel":"c","Keys":[1]}])"),
       R"(cannot decode "input[0].Keys[0]": expected a string, found a number)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    Result<Configuration> r = checkConfiguration(c.content);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(ConfigurationCases, IntegerKeysTakeOnlyWholeNumbersThatFitIn64Bits) {
  struct Case {
    std::string number;
    bool ok;
    std::int64_t value;
    std::string message;  // exact error text when !ok
  };
  // The start of every decoder message in the table below.
  const std::string where = R"(cannot decode "input[0].max_delta": )";
  // An integer must be written as a plain whole number between INT64_MIN and INT64_MAX. The schema
  // counts 1.0, 1e3 and -0.0 as whole numbers, but the decoder refuses them. One past either end
  // of the range is refused as well. 1.5 never reaches the decoder, because the schema refuses it
  // first with its own prefixed message.
  const std::vector<Case> cases = {
      {"5", true, 5, ""},
      {"-1", true, -1, ""},
      {"9223372036854775807", true, INT64_MAX, ""},
      {"-9223372036854775808", true, INT64_MIN, ""},
      // Whole numbers by the schema's rules, but not integers in the text.
      {"1.0", false, 0, where + "number 1.0 is not a 64-bit integer"},
      {"1e3", false, 0, where + "number 1e3 is not a 64-bit integer"},
      {"-0.0", false, 0, where + "number -0.0 is not a 64-bit integer"},
      {"9223372036854775808", false, 0,
       where + "number 9223372036854775808 is not a 64-bit integer"},
      {"-9223372036854775809", false, 0,
       where + "number -9223372036854775809 is not a 64-bit integer"},
      {"18446744073709551616", false, 0,
       where + "number 18446744073709551616 is not a 64-bit integer"},
      // Not a whole number: the schema refuses it first.
      {"1.5", false, 0,
       "config file syntax error,<root>[input][0][max_delta]: expected an integer, given the "
       "number 1.5 - "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    Result<Configuration> r = checkConfiguration(conf(
        R"({"machine_id":"m"})",
        R"([{"type":"tail","tag":"t","dir":"d","filename":"f","max_delta":)" + c.number + "}]"));
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? "loaded" : r.error().message());
    if (c.ok) {
      EXPECT_EQ(r->Input[0].MaxDeltaHLastEdit, c.value);
    } else {
      EXPECT_EQ(r.error().message(), c.message);
    }
  }

  // The same rule holds for integer keys in settings and in outputs.
  Result<Configuration> settings =
      checkConfiguration(conf(R"({"machine_id":"m","refresh_time_in_minute":1e3})"));
  ASSERT_FALSE(settings.ok());
  EXPECT_EQ(
      settings.error().message(),
      R"(cannot decode "settings.refresh_time_in_minute": number 1e3 is not a 64-bit integer)");
  Result<Configuration> port =
      checkConfiguration(conf(R"({"machine_id":"m"})", "[]",
                              R"([{"type":"fluentd","tag":"x","host":"1.2.3.4","port":24224.0}])"));
  ASSERT_FALSE(port.ok());
  EXPECT_EQ(port.error().message(),
            R"(cannot decode "output[0].port": number 24224.0 is not a 64-bit integer)");
}

TEST(ConfigurationCases, ValueKeepsAnyJsonValue) {
  struct Case {
    std::string json;
    Value expected;
  };
  // Every JSON number comes back as a double: 5 as 5.0, and an integer beyond 64 bits as the
  // double literal with the same digits. The expected object lists its keys in a different order
  // from the text.
  const std::vector<Case> cases = {
      {R"("text")", Value("text")},
      {"5", Value(5.0)},
      {"-12345678901234567890", Value(-12345678901234567890.0)},
      {"1e3", Value(1000.0)},
      {"0.25", Value(0.25)},
      {"true", Value(true)},
      {"null", Value()},
      {R"([1,"a",[]])", Value(List{Value(1.0), Value("a"), Value(List{})})},
      {R"({"b":{"c":false},"a":{}})",
       Value(LogObject{{"a", Value(LogObject{})}, {"b", Value(LogObject{{"c", Value(false)}})}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // Each value goes both into an add_field filter and into the one entry of an add_fields
    // filter, and both must decode to the same Value.
    Result<Configuration> r = checkConfiguration(
        conf(R"({"machine_id":"m"})",
             tailInput(R"([{"type":"add_field","key":"k","value":)" + c.json +
                       R"(},{"type":"add_fields","keys":[],"values":[{"key":"k","value":)" +
                       c.json + "}]}]")));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->Input[0].Filters[0].Value, c.expected);
    ASSERT_EQ(r->Input[0].Filters[1].Values.size(), 1u);
    EXPECT_EQ(r->Input[0].Filters[1].Values[0].Value, c.expected);
  }
}

TEST_F(ConfigurationTest, HostileInputFailsWithAClearErrorAndNoCrash) {
  std::mt19937 rng(7);
  // 4096 bytes drawn from a fixed seed, so every run tries the same bytes.
  std::string binary(4096, '\0');
  for (char& ch : binary) ch = static_cast<char>(rng());
  // 10,000 levels of nesting, beyond the 512-level limit the message names.
  const std::string deep = std::string(10'000, '[') + std::string(10'000, ']');
  // 600 levels under a settings key the schema does not check must still be refused.
  const std::string deepInside =
      conf(R"({"machine_id":"m","x":)" + std::string(600, '[') + std::string(600, ']') + "}");

  struct Case {
    const char* name;
    std::string content;
    std::string contains;
  };
  // The NUL case gives its length, 16, so the string keeps the NUL and the bytes after it;
  // building it from a plain pointer would cut them off.
  const std::vector<Case> cases = {
      {"empty", "", "parse error at line 1, column 1"},
      {"truncated", kMinimal.substr(0, kMinimal.size() / 2), "parse error"},
      {"binary", binary, "parse error"},
      {"NUL inside", std::string("{\"settings\"\0:{}}", 16), "parse error"},
      {"10,000 levels", deep, "nested too deeply: more than 512 levels"},
      {"600 levels in an unchecked key", deepInside, "nested too deeply"},
      {"number beyond double", conf(R"({"machine_id":"m","refresh_time_in_minute":1e999})"),
       "number overflow parsing '1e999'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Configuration> r = load(c.content);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find(c.contains), std::string::npos) << r.error().message();
    // No failure in this table leaves a backup behind.
    EXPECT_FALSE(fs::exists(backup_));
  }

  // Up to the limit, nesting is fine, also where the decoder must copy it.
  const std::string deepValue =
      std::string(kMaxConfigurationDepth - 5, '[') + std::string(kMaxConfigurationDepth - 5, ']');
  Result<Configuration> ok =
      load(conf(R"({"machine_id":"m"})",
                tailInput(R"([{"type":"add_field","key":"k","value":)" + deepValue + "}]")));
  ASSERT_TRUE(ok.ok()) << ok.error().message();
}

// A name that becomes a file name in the agent's directories is refused at
// load, naming the entry, and no backup is kept of such a file.
TEST_F(ConfigurationTest, NamesThatBecomeFileNamesMustBePlain) {
  const std::string settings = R"({"machine_id":"m"})";
  // The csv entry follows a tail entry, so its errors are reported at [input][1]. Likewise
  // fileOutput puts the file entry at [output][1], and channel builds a single entry at
  // [input][0].
  const auto csv = [](std::string_view tagJson) {
    return R"([{"type":"tail","tag":"t","dir":"d","filename":"f"},)"
           R"({"type":"csv","dir":"d","filename":"f","tag":)" +
           std::string(tagJson) + "}]";
  };
  const auto channel = [](std::string_view channelJson) {
    return R"([{"type":"winevt","tag":"t","channel":)" + std::string(channelJson) + "}]";
  };
  const auto fileOutput = [](std::string_view nameJson) {
    return R"([{"type":"fluentd","tag":"x","host":"1.2.3.4","port":1},)"
           R"({"type":"file","tag":"x","filename":)" +
           std::string(nameJson) + "}]";
  };
  struct Case {
    std::string content;
    std::string message;  // empty: loads
  };
  // As the schema's violations read: the entry, the key, the text.
  const auto at = [](std::string_view where, std::string_view shown) {
    return std::string(kSyntaxError) + "<root>" + std::string(where) + ": " + std::string(shown) +
           " must be a plain file name, as ";
  };
  const std::string csvUse = "it names the position file: ";
  const std::string outUse = "its last element names the output file: ";
  const std::string bookUse = "its part before the first \"/\" names the bookmark file: ";
  const std::vector<Case> cases = {
      {conf(settings, csv(R"("../../../escaped-tag")")),
       at("[input][1][tag]", R"("../../../escaped-tag")") + csvUse +
           "it holds a path separator - "},
      {conf(settings, csv(R"("..")")),
       at("[input][1][tag]", R"("..")") + csvUse + "it names a directory - "},
      {conf(settings, csv(R"(".")")),
       at("[input][1][tag]", R"(".")") + csvUse + "it names a directory - "},
      {conf(settings, csv(R"("")")), at("[input][1][tag]", R"("")") + csvUse + "it is empty - "},
      {conf(settings, csv(R"("a\\b")")),
       at("[input][1][tag]", R"("a\\b")") + csvUse + "it holds a path separator - "},
      {conf(settings, csv(R"("a\u0000b")")),
       at("[input][1][tag]", R"("a\u0000b")") + csvUse + "it holds a control character - "},
      {conf(settings, "[]", fileOutput(R"("..")")),
       at("[output][1][filename]", R"("..")") + outUse + "it names a directory - "},
      {conf(settings, "[]", fileOutput(R"("/")")),
       at("[output][1][filename]", R"("/")") + outUse + "it is empty - "},
      {conf(settings, "[]", fileOutput(R"("")")),
       at("[output][1][filename]", R"("")") + outUse + "it is empty - "},
      {conf(settings, "[]", fileOutput(R"("C:\\logs\\")")),
       at("[output][1][filename]", R"("C:\\logs\\")") + outUse + "it is empty - "},
      {conf(settings, "[]", fileOutput(R"("logs/.")")),
       at("[output][1][filename]", R"("logs/.")") + outUse + "it names a directory - "},
      {conf(settings, "[]", fileOutput(R"("a/b\\..")")),
       at("[output][1][filename]", R"("a/b\\..")") + outUse + "it names a directory - "},
      {conf(settings, "[]", fileOutput(R"("logs/a\tb.txt")")),
       at("[output][1][filename]", R"("logs/a\tb.txt")") + outUse +
           "it holds a control character - "},
      {conf(settings, channel(R"("../x")")),
       at("[input][0][channel]", R"("../x")") + bookUse + "it names a directory - "},
      {conf(settings, channel(R"("/Operational")")),
       at("[input][0][channel]", R"("/Operational")") + bookUse + "it is empty - "},
      {conf(settings, channel(R"("..\\..\\x")")),
       at("[input][0][channel]", R"("..\\..\\x")") + bookUse + "it holds a path separator - "},
      // A long bad name is shown cut short.
      {conf(settings, csv("\"" + std::string(300, 'a') + "/\"")),
       at("[input][1][tag]", "\"" + std::string(79, 'a') + "...") + csvUse +
           "it holds a path separator - "},
      // Names that stay file names inside the directory, and texts that
      // never become file names: a text input's tag, a channel's later parts.
      {conf(settings, csv(R"("..app")")), ""},
      {conf(settings, csv("\"" + std::string(5000, 'a') + "\"")), ""},
      {conf(settings, R"([{"type":"tail","tag":"../a/b","dir":"d","filename":"f"}])"), ""},
      {conf(settings, channel(R"("Microsoft-Windows-Sysmon/Operational")")), ""},
      {conf(settings, channel(R"("App/../..")")), ""},
      {conf(settings, "[]", fileOutput(R"(".hidden.txt")")), ""},
      // A debug file is named by the last element of a path, whatever its
      // directory part holds.
      {conf(settings, "[]", fileOutput(R"("C:\\logs\\a.b.csv")")), ""},
      {conf(settings, "[]", fileOutput(R"("../../var/log/out.log")")), ""},
      {conf(settings, "[]", fileOutput(R"("x\u0001/..\\out")")), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content.substr(0, 300));
    // Each case starts with no backup, so the check after a refusal shows that none was written;
    // the error from removing a missing file is ignored.
    std::error_code ignored;
    fs::remove(backup_, ignored);
    Result<Configuration> r = load(c.content);
    if (c.message.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().message();
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_FALSE(fs::exists(backup_));
    // checkConfiguration refuses the same text with no file involved.
    EXPECT_FALSE(checkConfiguration(c.content).ok());
  }
}

TEST_F(ConfigurationTest, LargeFilesLoadUpToTheLimitAndAreRefusedBeyondIt) {
  // 50 MB: one long text in a filter value.
  const std::string big(50'000'000, 'a');
  Result<Configuration> r =
      load(conf(R"({"machine_id":"m"})",
                tailInput(R"([{"type":"add_field","key":"k","value":")" + big + R"("}])")));
  ASSERT_TRUE(r.ok()) << r.error().message();
  // asString gives a null pointer when the Value holds no string, so the pointer is checked before
  // the size is read.
  ASSERT_NE(r->Input[0].Filters[0].Value.asString(), nullptr);
  EXPECT_EQ(r->Input[0].Filters[0].Value.asString()->size(), big.size());

  // Beyond the limit the file is refused before it is read.
  {
    // Seeking to kMaxConfigurationBytes and writing one byte makes the file one byte over the
    // limit, without the test writing the bytes before it.
    std::ofstream grow(conf_, std::ios::binary | std::ios::trunc);
    grow.seekp(static_cast<std::streamoff>(kMaxConfigurationBytes));
    grow.put(' ');
  }
  fs::remove(backup_);
  // The backup was removed first, so its absence afterwards shows the refusal came before any
  // write.
  r = parseConf(conf_, backup_);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("larger than the limit"), std::string::npos)
      << r.error().message();
  EXPECT_FALSE(fs::exists(backup_));
}

TEST_F(ConfigurationTest, ExampleConfigurationLoads) {
  // The example configuration from the examples directory must load with these values.
  Result<Configuration> c = parseConf(PELTO_EXAMPLES_DIR "/conf.json", backup_);
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->Settings.MachineId, "example-host");
  ASSERT_EQ(c->Input.size(), 1u);
  EXPECT_EQ(c->Input[0].RegexFilename, "^sample\\.log$");
  ASSERT_EQ(c->Output.size(), 1u);
  EXPECT_EQ(c->Output[0].Filename, "sample-output.txt");
}

// Every file in schema_cases/ is judged by our validator and by an
// independent draft-07 implementation; their verdicts must agree, and match
// the file's name (valid_* or invalid_*).
TEST_F(ConfigurationTest, ValidatorAgreesWithAReferenceImplementation) {
#ifdef _WIN32
  GTEST_SKIP() << "the reference validator runs on the Linux build only";
#else
  // The reference is Python's jsonschema library; the test skips when python3 or that module is
  // missing.
  if (std::system("/usr/bin/python3 -c 'import jsonschema' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3 with jsonschema is not installed";
  }
  const fs::path schemaPath = dir_ / "schema.json";
  // Writes out the schema the validator uses so the reference can read it; an error that is false
  // means the write succeeded.
  ASSERT_FALSE(writeConfigSchema(schemaPath.string()));

  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(fs::path(PELTO_TEST_DATA_DIR) / "schema_cases")) {
    files.push_back(entry.path());
  }
  // Sorted, so the order of the paths on the command line, and so of the verdict lines, is known.
  std::sort(files.begin(), files.end());
  ASSERT_GE(files.size(), 20u);

  // The single-quoted Python script checks that the schema is itself a valid draft-07 schema, then
  // prints valid or invalid for each file, one line per argument, in order.
  std::string command =
      "/usr/bin/python3 -c '"
      "import json, sys\n"
      "from jsonschema import Draft7Validator\n"
      "schema = json.load(open(sys.argv[1]))\n"
      "Draft7Validator.check_schema(schema)\n"
      "v = Draft7Validator(schema)\n"
      "for p in sys.argv[2:]:\n"
      "    print(\"valid\" if v.is_valid(json.load(open(p, encoding=\"utf-8\"))) else "
      "\"invalid\")\n"
      "' " +
      schemaPath.string();
  for (const fs::path& f : files) command += " " + f.string();
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  // pclose returns 0 only when the script exited normally with status 0, which also requires
  // check_schema to have passed.
  ASSERT_EQ(::pclose(pipe), 0) << output;

  std::istringstream verdicts(output);
  for (const fs::path& f : files) {
    SCOPED_TRACE(f.filename().string());
    std::string reference;
    // One verdict line per file, in the order the files were passed.
    ASSERT_TRUE(std::getline(verdicts, reference));
    const bool referenceValid = reference == "valid";
    // Our validator judges the same text, and writes backup_ when the text is valid.
    Error ours = validateConfigFile(readFile(f), backup_);
    if (ours) {
      EXPECT_TRUE(startsWith(ours.message(), kSyntaxError)) << ours.message();
    }
    // ours converts to true on a failure, so !ours is our verdict of valid.
    EXPECT_EQ(!ours, referenceValid) << (ours ? ours.message() : "valid for us");
    // The file's name must agree with the reference verdict; names starting with invalid_ do not
    // start with valid_.
    EXPECT_EQ(referenceValid, startsWith(f.filename().string(), "valid_"));
  }
#endif
}

}  // namespace
}  // namespace pelto
