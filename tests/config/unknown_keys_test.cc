// Keys the schema does not know: the configuration loads, and each one is
// named with its place and the key the operator most likely meant.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/configuration.h"

namespace pelto {
namespace {

// Builds a whole configuration text from its three parts, with input and output left as empty
// arrays unless given. For example, conf("{}") gives {"settings":{},"input":[],"output":[]}. The
// pieces are pasted in unchanged, so each must already be valid JSON.
std::string conf(std::string_view settings, std::string_view input = "[]",
                 std::string_view output = "[]") {
  return "{\"settings\":" + std::string(settings) + ",\"input\":" + std::string(input) +
         ",\"output\":" + std::string(output) + "}";
}

// These are field lists without their braces, so entry can wrap each one and add more keys. The
// first case shows that a tail entry built from kTail alone loads with no warnings, so any
// warnings in later cases come from the keys added to these lists.
constexpr std::string_view kTail = R"("type":"tail","tag":"app","dir":"d","filename":"f")";
constexpr std::string_view kCsv = R"("type":"csv","tag":"x","dir":"d","filename":"f")";
constexpr std::string_view kFluentd = R"("type":"fluentd","tag":".*","host":"1.2.3.4","port":1)";
constexpr std::string_view kFile = R"("type":"file","tag":"app","filename":"out.txt")";

// Adds the comma only when extra is non-empty. entry(kTail, "") gives
// {"type":"tail",...,"filename":"f"} with no trailing comma, and entry(kTail, R"("a":1)") gives
// {...,"filename":"f","a":1}.
std::string entry(std::string_view fields, std::string_view extra) {
  return "{" + std::string(fields) + (extra.empty() ? "" : ",") + std::string(extra) + "}";
}

TEST(UnknownKeys, EachIsNamedWithItsPlaceAndTheClosestKnownKey) {
  const std::string settings = R"({"machine_id":"m"})";
  // One scenario: a label for failure output, the full configuration text, and the warnings
  // expected in exact order, empty when the text must load without a word.
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> warnings;
  };
  // Entries are counted from 1 within input or output, and filters and rules are counted within
  // their parent. A suggestion follows only when a known key is close, and a key that other entry
  // types read names those types instead. Order is checked too: the output-type case expects
  // batch_size before host, though host comes first in the text.
  const std::vector<Case> cases = {
      {"a known configuration", conf(settings, "[" + entry(kTail, "") + "]"), {}},
      {"a slip in an input key",
       conf(settings, "[" + entry(kTail, R"("multiline_strat":"^\\d")") + "]"),
       {R"(unknown key "multiline_strat" in input 1 (tail "app"), ignored; did you mean )"
        R"("multiline_start"?)"}},
      {"a slip in a setting",
       conf(R"({"machine_id":"m","metric_address":"127.0.0.1:9"})"),
       {R"(unknown key "metric_address" in settings, ignored; did you mean "metrics_address"?)"}},
      {"a key of inputs on an output",
       conf(settings, "[]", "[" + entry(kFluentd, R"("filters":[])") + "]"),
       {R"(unknown key "filters" in output 1 (fluentd ".*"), ignored; "filters" is a key of )"
        R"(input entries)"}},
      {"a key of another input type",
       conf(settings,
            "[" + entry(kTail, "") + "," + entry(kCsv, R"("multiline_start":"^a")") + "]"),
       {R"(key "multiline_start" in input 2 (csv "x") is read by "tail" entries only, ignored)"}},
      {"a key of another output type",
       conf(settings, "[]", "[" + entry(kFile, R"("host":"1.2.3.4","batch_size":5)") + "]"),
       {R"(key "batch_size" in output 1 (file "app") is read by "fluentd" entries only, ignored)",
        R"(key "host" in output 1 (file "app") is read by "fluentd" entries only, ignored)"}},
      {"an event-log key on a file input, and the event-log keys where they belong",
       conf(settings, "[" + entry(kTail, R"("render":"xml")") +
                          R"(,{"type":"winevt","tag":"w","channel":"Application",)"
                          R"("render":"no_message","resolve_sids":true}])"),
       {R"(key "render" in input 1 (tail "app") is read by "winevt" entries only, ignored)"}},
      {"keys of two types",
       conf(settings, R"([{"type":"winevt","tag":"w","channel":"Application","recursive":true}])"),
       {R"(key "recursive" in input 1 (winevt "w") is read by "csv" and "tail" entries only, )"
        R"(ignored)"}},
      {"inside a filter and its rules",
       conf(
           settings,
           "[" +
               entry(kTail, R"("filters":[{"type":"grep","condition":"or","include":true,"rules":[)"
                            R"({"key":"k","regex":"r","regexp":"x"}],"inclde":false}])") +
               "]"),
       {R"(unknown key "inclde" in filter 1 (grep) of input 1 (tail "app"), ignored; did you )"
        R"(mean "include"?)",
        R"(unknown key "regexp" in rule 1 of filter 1 (grep) of input 1 (tail "app"), ignored; )"
        R"(did you mean "regex"?)"}},
      {"a key the parsers read that the schema does not declare",
       conf(settings, "[" +
                          entry(kTail, R"("filters":[{"type":"cg_parser","key":"msg",)"
                                       R"("regex":"a","reserve_data":false}])") +
                          "]"),
       {}},
      {"nothing close",
       conf(R"({"machine_id":"m","comment":"kept by the operator"})"),
       {R"(unknown key "comment" in settings, ignored)"}},
      {"at the top, misspelt",
       R"({"settings":{"machine_id":"m"},"input":[],"output":[],"ouptut":[]})",
       {R"(unknown key "ouptut" in the configuration, ignored; did you mean "output"?)"}},
  };
  // SCOPED_TRACE tags every failure below with the case's name. The ASSERT ends the test at the
  // first case that does not load, showing its error message before its warnings are compared.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Configuration> loaded = checkConfiguration(c.content);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    EXPECT_EQ(loaded->Warnings, c.warnings);
  }
}

}  // namespace
}  // namespace pelto
