// The filter chain: each row a record, a chain as written in the
// configuration file and a parsing mode; out come the record, must_log, the
// tag and the warnings and errors the agent log received. Chains go through
// the real configuration decoder and pattern compiler.
#include "filter/filter_chain.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/agent_log.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "field_test_util.h"
#include "filter/regex.h"
#include "support/log_capture.h"

namespace pelto::filter {
namespace {

// Input tag used in the configuration text that chain() builds, in the chain settings of every
// case, and as the default expected outcome tag. Messages from compileRegex and the steps
// therefore read "input 'app'".
constexpr std::string_view kTag = "app";

LogObject record(std::string_view json) { return testing::objectFrom(json); }
// Uses the unescaped writer so that expectations keep "<" and ">" literal. For example,
// replace_all's output reads {"m":"a<1>b<22>"} and not an escaped form.
std::string text(const LogObject& o) { return testing::readable(o); }

// The entry's filter list as the configuration decoder builds it from the
// "filters" JSON text, with its patterns compiled.
std::shared_ptr<std::vector<Filter>> chain(std::string_view filtersJson) {
  // Wraps the filters in a configuration with one tail input tagged "app". The list is then
  // checked and decoded exactly as an entry from a configuration file would be, defaults included.
  const std::string conf = R"({"settings":{"machine_id":"m"},"output":[],"input":[)"
                           R"({"type":"tail","tag":"app","dir":"d","filename":"f","filters":)" +
                           std::string(filtersJson) + "}]}";
  Result<Configuration> c = checkConfiguration(conf);
  // A rejected configuration fails the test, with the decoder's message and the filters text,
  // instead of aborting.
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().message()) << "\n" << filtersJson;
  // An empty list lets the case run on, so its record, flag and tag mismatches are still reported.
  if (!c.ok()) return std::make_shared<std::vector<Filter>>();
  // The filters are moved out of the only input. The shared pointer is the form ChainSettings
  // holds the list in.
  auto list = std::make_shared<std::vector<Filter>>(std::move(c->Input[0].Filters));
  // Compiling here writes the compile-time error lines. runCases calls chain() after clearing the
  // capture, so those lines end up in the case's expected messages.
  compileRegex(*list, kTag);
  return list;
}

// Every field after out has a default: the record is kept, the tag stays kTag, no messages are
// expected, the mode is "indent" and override is off. A case therefore spells out only what
// differs.
struct ChainCase {
  std::string name;
  std::string filters;
  // in is the record before the chain, as JSON text; out is the record afterwards, in readable()
  // form.
  std::string in;
  std::string out;
  bool mustLog = true;
  std::string tag = std::string(kTag);
  std::vector<std::string> messages = {};  // warnings and errors
  // Passed through to the field steps. The field-step table shows "indent" walking nested objects,
  // "inline" keeping the last dotted segment and "inline." keeping the whole dotted key.
  std::string mode = "indent";
  bool override = false;
};

// Builds one grep entry as JSON text. The condition is inserted verbatim, which lets cases try
// "xor" or "AND". For example, grep("or", true, "[]") gives
// {"type":"grep","condition":"or","include":true,"rules":[]}.
std::string grep(std::string_view condition, bool include, std::string_view rules) {
  return R"({"type":"grep","condition":")" + std::string(condition) + R"(","include":)" +
         (include ? "true" : "false") + R"(,"rules":)" + std::string(rules) + "}";
}

// extra is pasted after the rules and must start with a comma, for example
// R"(,"condition":"and")". Without it the entry has no condition, and the expected warnings then
// speak of the 'or' condition.
std::string rewrite(std::string_view newTag, bool exit, std::string_view rules,
                    std::string_view extra = "") {
  return R"({"type":"rewrite_tag","new_tag":")" + std::string(newTag) + R"(","exit":)" +
         (exit ? "true" : "false") + R"(,"rules":)" + std::string(rules) + std::string(extra) + "}";
}

// Joins the entries with commas. The comma is added only once s holds more than "[", so list({})
// gives "[]" and list({a, b}) gives "[a,b]".
std::string list(std::initializer_list<std::string> entries) {
  std::string s = "[";
  for (const std::string& e : entries) s += (s.size() > 1 ? "," : "") + e;
  return s + "]";
}

// One rule on key m with the pattern "or": "error" matches it and "fine" does not, which is what
// the include and exclude cases hinge on.
const std::string kMsgMatches = R"([{"key":"m","regex":"or"}])";

void runCases(const std::vector<ChainCase>& cases) {
  // One capture serves the whole table. Each case starts by discarding what the previous one left.
  testsupport::LogCapture log;
  for (const ChainCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the capture before chain() compiles, so that compile errors are counted as this
    // case's messages.
    log.take();
    // Each case gets a freshly decoded and compiled list, so no compiled pattern is shared between
    // cases.
    ChainSettings settings{std::string(kTag), chain(c.filters), c.mode, c.override};
    LogObject r = record(c.in);
    // ExecuteFilters changes r in place and returns whether to log the record and which tag it
    // ends with.
    const ChainOutcome outcome = ExecuteFilters(settings, r);
    // The record is compared even when mustLog is false, so a dropped record must still show what
    // the steps before the drop did to it.
    EXPECT_EQ(text(r), c.out);
    EXPECT_EQ(outcome.mustLog, c.mustLog);
    EXPECT_EQ(outcome.tag, c.tag);
    // Only lines at info level are compared, which leaves out the debug lines that every pattern
    // step writes.
    EXPECT_EQ(log.take(agentlog::Level::kInfo), c.messages);
  }
}

TEST(FilterChainTest, Grep) {
  // The prefix shared by the per-rule "key not found" errors. The quoted key and the reason follow
  // it.
  const std::string keyError = "error: Error during grep execution for input 'app' on key ";
  // The rows show the following. A record matching the rules passes under include and is dropped
  // under exclude. A rule whose key is absent or null is logged and skipped. When no rule can be
  // evaluated, the record passes with grep_status "failed". A condition other than "and"/"or"
  // decides false, whatever its case. Rule keys are never split at dots. A drop ends the run
  // before later entries. Numbers are matched as text, so 503 matches ^5\d\d$.
  runCases({
      {.name = "no filters", .filters = "[]", .in = R"({"a":1})", .out = R"({"a":1})"},
      {.name = "no filters, empty record",
       .filters = "[]",
       .in = "{}",
       .out = "{}",
       .mustLog = false},
      {.name = "include, or, match passes without status",
       .filters = list({grep("or", true, kMsgMatches)}),
       .in = R"({"m":"error"})",
       .out = R"({"m":"error"})"},
      {.name = "include, or, no match is dropped",
       .filters = list({grep("or", true, kMsgMatches)}),
       .in = R"({"m":"fine"})",
       .out = R"({"m":"fine"})",
       .mustLog = false},
      {.name = "exclude, match is dropped",
       .filters = list({grep("or", false, kMsgMatches)}),
       .in = R"({"m":"error"})",
       .out = R"({"m":"error"})",
       .mustLog = false},
      {.name = "exclude, no match passes",
       .filters = list({grep("or", false, kMsgMatches)}),
       .in = R"({"m":"fine"})",
       .out = R"({"m":"fine"})"},
      {.name = "all keys absent: passes, marked, one error per rule",
       .filters =
           list({grep("or", true, R"([{"key":"k1","regex":"x"},{"key":"k2","regex":"y"}])")}),
       .in = R"({"m":"x"})",
       .out = R"({"grep_status":"failed","m":"x"})",
       .messages = {keyError + "'k1': key not found in map.",
                    keyError + "'k2': key not found in map."}},
      {.name = "and: an absent key is left out",
       .filters =
           list({grep("and", true, R"([{"key":"k","regex":"x"},{"key":"m","regex":"or"}])")}),
       .in = R"({"m":"error"})",
       .out = R"({"m":"error"})",
       .messages = {keyError + "'k': key not found in map."}},
      {.name = "and: second rule misses, dropped",
       .filters =
           list({grep("and", true, R"([{"key":"m","regex":"or"},{"key":"m","regex":"^x"}])")}),
       .in = R"({"m":"error"})",
       .out = R"({"m":"error"})",
       .mustLog = false},
      {.name = "and: both match",
       .filters =
           list({grep("and", true, R"([{"key":"m","regex":"or"},{"key":"m","regex":"^e"}])")}),
       .in = R"({"m":"error"})",
       .out = R"({"m":"error"})"},
      {.name = "or: second rule matches",
       .filters =
           list({grep("or", true, R"([{"key":"m","regex":"^x"},{"key":"m","regex":"or"}])")}),
       .in = R"({"m":"error"})",
       .out = R"({"m":"error"})"},
      {.name = "another condition decides false: dropped when included",
       .filters = list({grep("xor", true, kMsgMatches)}),
       .in = R"({"m":"error"})",
       .out = R"({"m":"error"})",
       .mustLog = false},
      {.name = "another condition decides false: passes when excluded",
       .filters = list({grep("AND", false, kMsgMatches)}),
       .in = R"({"m":"error"})",
       .out = R"({"m":"error"})"},
      {.name = "no rules: marked, passes",
       .filters = list({grep("or", true, "[]")}),
       .in = R"({"m":"x"})",
       .out = R"({"grep_status":"failed","m":"x"})"},
      {.name = "an invalid pattern is left out with a warning",
       .filters =
           list({grep("and", true, R"([{"key":"m","regex":"("},{"key":"m","regex":"or"}])")}),
       .in = R"({"m":"error"})",
       .out = R"({"m":"error"})",
       .messages = {"error: Error during regex compilation for 'grep' filter on key 'm' of input "
                    "'app': " +
                        RegexCompile("(").error().message() + ".",
                    "warning: Invalid regex for input 'app' on key 'm' during grep execution "
                    "with 'and' condition."}},
      {.name = "only invalid patterns: marked",
       .filters = list({grep("or", true, R"([{"key":"m","regex":"[z-a]"}])")}),
       .in = R"({"m":"x"})",
       .out = R"({"grep_status":"failed","m":"x"})",
       .messages = {"error: Error during regex compilation for 'grep' filter on key 'm' of input "
                    "'app': " +
                        RegexCompile("[z-a]").error().message() + ".",
                    "warning: Invalid regex for input 'app' on key 'm' during grep execution "
                    "with 'or' condition."}},
      {.name = "a dropped record ends the run",
       .filters =
           list({grep("or", true, kMsgMatches), R"({"type":"add_field","key":"later","value":1})"}),
       .in = R"({"m":"fine"})",
       .out = R"({"m":"fine"})",
       .mustLog = false},
      {.name = "a number field is matched as its text",
       .filters = list({grep("or", true, R"([{"key":"status","regex":"^5\\d\\d$"}])")}),
       .in = R"({"status":503})",
       .out = R"({"status":503})"},
      {.name = "a null field counts as missing",
       .filters = list({grep("or", true, R"([{"key":"m","regex":"null"}])")}),
       .in = R"({"m":null})",
       .out = R"({"grep_status":"failed","m":null})",
       .messages = {keyError + "'m': key not found in map."}},
      {.name = "rule keys are top-level keys, whatever the mode",
       .filters = list({grep("or", true, R"([{"key":"a.b","regex":"x"}])")}),
       .in = R"({"a":{"b":"x"}})",
       .out = R"({"a":{"b":"x"},"grep_status":"failed"})",
       .messages = {keyError + "'a.b': key not found in map."}},
  });
}

TEST(FilterChainTest, RewriteTag) {
  // The same "key not found" prefix as grep, with "rewrite-tag" in the text.
  const std::string keyError = "error: Error during rewrite-tag execution for input 'app' on key ";
  // The three add_field entries show which entries ran. "old" is bound to the starting tag, "new"
  // to the rewritten tag and "any" to no tag.
  const std::string addOld = R"({"type":"add_field","key":"old","value":1,"tag":"app"})";
  const std::string addNew = R"({"type":"add_field","key":"new","value":1,"tag":"sec"})";
  const std::string addAny = R"({"type":"add_field","key":"any","value":1})";
  // In the first row, old:1 without an old_1 proves the second addOld was skipped once the tag
  // became "sec"; running it without override would have picked old_1. With exit, the run stops
  // before the grep that would have dropped "error", so mustLog stays true. In the chained
  // rewrites, only the entry bound to "b" runs, so the tag ends at "c" and the entry for "b" after
  // it is skipped. Messages keep naming input 'app'. A rule on a deleted field leaves the tag at
  // "app" and marks rewrite_tag_status.
  runCases({
      {.name = "match switches the tag; later entries follow the new tag",
       .filters = list({addOld, rewrite("sec", false, kMsgMatches), addOld, addNew, addAny}),
       .in = R"({"m":"error"})",
       .out = R"({"any":1,"m":"error","new":1,"old":1})",
       .tag = "sec"},
      {.name = "exit ends the run, a later grep included",
       .filters = list({rewrite("sec", true, kMsgMatches), addAny,
                        grep("or", true, R"([{"key":"m","regex":"^x"}])")}),
       .in = R"({"m":"error"})",
       .out = R"({"m":"error"})",
       .tag = "sec"},
      {.name = "no match: tag and record unchanged",
       .filters = list({rewrite("sec", true, kMsgMatches), addNew}),
       .in = R"({"m":"fine"})",
       .out = R"({"m":"fine"})"},
      {.name = "all keys absent: marked",
       .filters = list({rewrite("sec", true, R"([{"key":"k","regex":"x"}])")}),
       .in = R"({"m":"x"})",
       .out = R"({"m":"x","rewrite_tag_status":"failed"})",
       .messages = {keyError + "'k': key not found in map."}},
      {.name = "and with one rule missing: the other decides",
       .filters =
           list({rewrite("sec", false, R"([{"key":"k","regex":"x"},{"key":"m","regex":"or"}])",
                         R"(,"condition":"and")")}),
       .in = R"({"m":"error"})",
       .out = R"({"m":"error"})",
       .tag = "sec",
       .messages = {keyError + "'k': key not found in map."}},
      {.name = "invalid pattern warns with the rewrite text",
       .filters = list({rewrite("sec", false, R"([{"key":"m","regex":"(?P<"}])")}),
       .in = R"({"m":"x"})",
       .out = R"({"m":"x","rewrite_tag_status":"failed"})",
       .messages = {"error: Error during regex compilation for 'rewrite-tag' filter on key 'm' "
                    "of input 'app': " +
                        RegexCompile("(?P<").error().message() + ".",
                    "warning: Invalid regex for input 'app' on key 'm' during rewrite-tag "
                    "execution with 'or' condition."}},
      {.name = "two rewrites in a row",
       .filters = list({rewrite("b", false, kMsgMatches),
                        rewrite("c", false, kMsgMatches, R"(,"tag":"b")"),
                        rewrite("d", false, kMsgMatches, R"(,"tag":"b")")}),
       .in = R"({"m":"error"})",
       .out = R"({"m":"error"})",
       .tag = "c"},
      {.name = "messages name the configured tag after a rewrite",
       .filters = list({rewrite("sec", false, kMsgMatches),
                        R"j({"type":"cg_parser","key":"gone","regex":"(?P<a>.)"})j"}),
       .in = R"({"m":"error"})",
       .out = R"({"m":"error"})",
       .tag = "sec",
       .messages = {"error: Error during parsing execution for input 'app' on key 'gone': key "
                    "not found in map. Skip this step."}},
      {.name = "a rule on a field deleted earlier in the run",
       .filters =
           list({R"({"type":"del_field","key":"m"})",
                 rewrite("sec", true, R"([{"key":"m","regex":"x"}])", R"(,"condition":"xor")")}),
       .in = R"({"m":"x"})",
       .out = R"({"rewrite_tag_status":"failed"})",
       .tag = "app",
       .messages = {keyError + "'m': key not found in map."}},
  });
}

TEST(FilterChainTest, ParserAndReplaceSteps) {
  // Parser and replace_all errors share this prefix and end with "Skip this step.".
  const std::string keyError = "error: Error during parsing execution for input 'app' on key ";
  // cg_parser replaces the key with the named groups of the first match only: "bob on pc1", not
  // the second pair. reserve_data false drops the other fields, such as x, and mantain_key_field
  // keeps m. ncg_parser takes every match, with group 1 as the name and group 2 as the value, so
  // "b=" yields an empty string. A miss or an invalid pattern sets parser_status to "failed".
  // replace_all expands $1 and sets "nothing replaced" when the text comes out unchanged. The last
  // row uses dotted flat mode on a CSV-shaped record.
  runCases({
      {.name = "cg_parser",
       .filters =
           R"j([{"type":"cg_parser","key":"m","regex":"(?P<user>\\w+) on (?P<host>\\w+)"}])j",
       .in = R"({"m":"bob on pc1, alice on pc2","x":1})",
       .out = R"({"host":"pc1","user":"bob","x":1})"},
      {.name = "cg_parser with reserve data false and the key kept",
       .filters = R"j([{"type":"cg_parser","key":"m","regex":"(?P<u>\\w+)","reserve_data":false,)j"
                  R"("mantain_key_field":true}])",
       .in = R"({"m":"bob","x":1})",
       .out = R"({"m":"bob","u":"bob"})"},
      {.name = "ncg_parser",
       .filters = R"j([{"type":"ncg_parser","key":"m","regex":"(\\w+)=(\\w*)"}])j",
       .in = R"({"m":"a=1 b= c=3"})",
       .out = R"({"a":"1","b":"","c":"3"})"},
      {.name = "no match marks the record, no message",
       .filters = R"j([{"type":"cg_parser","key":"m","regex":"(?P<d>\\d+)"}])j",
       .in = R"({"m":"abc"})",
       .out = R"({"m":"abc","parser_status":"failed"})"},
      {.name = "missing key is an error",
       .filters = R"j([{"type":"ncg_parser","key":"k","regex":"(\\w+)=(\\w*)"}])j",
       .in = R"({"m":"a=1"})",
       .out = R"({"m":"a=1"})",
       .messages = {keyError + "'k': key not found in map. Skip this step."}},
      {.name = "invalid pattern: warning and mark",
       .filters = R"([{"type":"cg_parser","key":"m","regex":"(?P<d>\\d+"}])",
       .in = R"({"m":"1"})",
       .out = R"({"m":"1","parser_status":"failed"})",
       .messages = {"error: Error during regex compilation for 'parser' filter on key 'm' of "
                    "input 'app': " +
                        RegexCompile("(?P<d>\\d+").error().message() + ".",
                    "warning: Invalid regex for input 'app' on key 'm'. Skip parsing step."}},
      {.name = "replace_all",
       .filters = R"j([{"type":"replace_all","key":"m","regex":"(\\d+)","to_replace":"<$1>"}])j",
       .in = R"({"m":"a1b22"})",
       .out = R"({"m":"a<1>b<22>"})"},
      {.name = "replace_all with nothing replaced",
       .filters = R"j([{"type":"replace_all","key":"m","regex":"(\\d+)","to_replace":"$1"}])j",
       .in = R"({"m":"a1"})",
       .out = R"({"m":"a1","parser_status":"nothing replaced"})"},
      {.name = "replace_all on a missing key",
       .filters = R"([{"type":"replace_all","key":"k","regex":"a","to_replace":"b"}])",
       .in = R"({"m":"a"})",
       .out = R"({"m":"a"})",
       .messages = {keyError + "'k': key not found in map. Skip this step."}},
      {.name = "replace_all with an invalid pattern",
       .filters = R"([{"type":"replace_all","key":"m","regex":"a{2,1}","to_replace":"b"}])",
       .in = R"({"m":"a"})",
       .out = R"({"m":"a","parser_status":"failed"})",
       .messages = {"error: Error during regex compilation for 'key-value' filter on key 'm' of "
                    "input 'app': " +
                        RegexCompile("a{2,1}").error().message() + ".",
                    "warning: Invalid regex for input 'app' on key 'm'. Skip parsing step."}},
      // The chain is the same for every input kind: a CSV record (flat, in
      // the dotted flat layout) gets replace_all and unpack_field as well.
      {.name = "csv-shaped record: replace_all and unpack_field run",
       .filters = R"([{"type":"replace_all","key":"col.a","regex":";","to_replace":","},)"
                  R"({"type":"unpack_field","key":"col"}])",
       .in = R"({"col.a":"1;2","col.b":"3"})",
       .out = R"({"a":"1,2","b":"3"})",
       .mode = "inline."},
  });
}

TEST(FilterChainTest, FieldStepsGetModeAndOverride) {
  // With override off, add_field picks the first free name: host and host_1 are taken, so the
  // value lands in host_2. With override on, the text at "a" becomes an object. "inline" keeps
  // only "b" and "inline." keeps "a.b". add_field_by_log fills each {} from its key in order, and
  // an absent Computer leaves its {} as it was. A record emptied by del_fields or keep_fields is
  // not logged. unpack_field moves a's members up, so x:1 replaces x:0.
  runCases({
      {.name = "add_field nested",
       .filters = R"([{"type":"add_field","key":"a.b.c","value":"v"}])",
       .in = R"({"a":{"x":1}})",
       .out = R"({"a":{"b":{"c":"v"},"x":1}})"},
      {.name = "add_field without override takes a free name",
       .filters = R"([{"type":"add_field","key":"host","value":"v"}])",
       .in = R"({"host":"h","host_1":"h"})",
       .out = R"({"host":"h","host_1":"h","host_2":"v"})"},
      {.name = "add_field with override replaces",
       .filters = R"([{"type":"add_field","key":"a.b","value":"v"}])",
       .in = R"({"a":"t"})",
       .out = R"({"a":{"b":"v"}})",
       .override = true},
      {.name = "add_field leaf flat",
       .filters = R"([{"type":"add_field","key":"a.b","value":1}])",
       .in = "{}",
       .out = R"({"b":1})",
       .mode = "inline"},
      {.name = "add_field dotted flat",
       .filters = R"([{"type":"add_field","key":"a.b","value":1}])",
       .in = "{}",
       .out = R"({"a.b":1})",
       .mode = "inline."},
      {.name = "add_fields",
       .filters = R"([{"type":"add_fields","keys":[],"values":[{"key":"p","value":1},)"
                  R"({"key":"q","value":"2"}]}])",
       .in = "{}",
       .out = R"({"p":1,"q":"2"})"},
      {.name = "add_field_by_log",
       .filters = R"([{"type":"add_field_by_log","key":"t","value":"user {} on {}",)"
                  R"("keys":["User","Computer"]}])",
       .in = R"({"User":"bob"})",
       .out = R"({"User":"bob","t":"user bob on {}"})"},
      {.name = "del_field",
       .filters = R"([{"type":"del_field","key":"a.b"}])",
       .in = R"({"a":{"b":1},"c":2})",
       .out = R"({"c":2})"},
      {.name = "del_fields removing everything",
       .filters = R"([{"type":"del_fields","keys":["a","b"]}])",
       .in = R"({"a":1,"b":2})",
       .out = "{}",
       .mustLog = false},
      {.name = "keep_fields",
       .filters = R"([{"type":"keep_fields","keys":["a.x","c"]}])",
       .in = R"({"a":{"x":1,"y":2},"b":3,"c":4})",
       .out = R"({"a":{"x":1},"c":4})"},
      {.name = "keep_fields leaving nothing",
       .filters = R"([{"type":"keep_fields","keys":["q.x"]}])",
       .in = R"({"a":1})",
       .out = "{}",
       .mustLog = false},
      {.name = "unpack_field nested",
       .filters = R"([{"type":"unpack_field","key":"a"}])",
       .in = R"({"a":{"x":1},"x":0,"y":2})",
       .out = R"({"x":1,"y":2})"},
      {.name = "entries for another tag are skipped",
       .filters = R"([{"type":"add_field","key":"x","value":1,"tag":"other"},)"
                  R"({"type":"add_field","key":"y","value":1,"tag":"app"}])",
       .in = "{}",
       .out = R"({"y":1})"},
  });
}

// The list is built by hand because the configuration decoder would reject "Add_Field". Only
// ExecuteFilters' exact type matching is under test here.
TEST(FilterChainTest, UnknownTypesAndNoListDoNothing) {
  // The configuration schema admits only known types; types are matched
  // exactly all the same.
  auto filters = std::make_shared<std::vector<Filter>>(1);
  (*filters)[0].Type = "Add_Field";
  (*filters)[0].Key = "k";
  (*filters)[0].Value = Value(1);
  LogObject r = record(R"({"a":1})");
  // Tag "t", override on. The unmatched type leaves the record, the flag and the tag as they were.
  ChainOutcome outcome = ExecuteFilters({"t", filters, "indent", true}, r);
  EXPECT_EQ(text(r), R"({"a":1})");
  EXPECT_TRUE(outcome.mustLog);
  EXPECT_EQ(outcome.tag, "t");

  // A null list pointer is treated as having no filters. The record is logged unchanged.
  outcome = ExecuteFilters({"t", nullptr, "indent", false}, r);
  EXPECT_EQ(text(r), R"({"a":1})");
  EXPECT_TRUE(outcome.mustLog);
}

TEST(FilterChainTest, DebugMessagesCarryThePatterns) {
  testsupport::LogCapture log;
  // The record {"m":"k=v"} runs through every step: cg_parser keeps m and adds a:"k", ncg_parser
  // adds k:"v", replace_all turns m into "k:v", grep matches "k", and the rewrite matches "k:v",
  // so the tag ends as "n".
  ChainSettings settings{std::string(kTag), chain(R"j([
      {"type":"cg_parser","key":"m","regex":"(?P<a>\\w+)","mantain_key_field":true},
      {"type":"ncg_parser","key":"m","regex":"(\\w+)=(\\w+)","mantain_key_field":true},
      {"type":"replace_all","key":"m","regex":"=","to_replace":":"},
      {"type":"grep","condition":"or","include":true,"rules":[{"key":"m","regex":"^x"},{"key":"m","regex":"k"}]},
      {"type":"rewrite_tag","new_tag":"n","rules":[{"key":"m","regex":"k:v"}]}])j"),
                         "indent", false};
  // Discards whatever building the chain wrote, so only lines from the run are compared.
  log.take();
  LogObject r = record(R"({"m":"k=v"})");
  const ChainOutcome outcome = ExecuteFilters(settings, r);
  EXPECT_EQ(outcome.tag, "n");
  // One debug line per pattern, in chain order. Grep logs both of its rules.
  EXPECT_EQ(log.take(), (std::vector<std::string>{
                            R"(debug: cg_parser. Regex: (?P<a>\w+))",
                            R"(debug: ncg_parser. Regex: (\w+)=(\w+))",
                            "debug: replace_all. Regex: =",
                            "debug: grep. Regex: ^x",
                            "debug: grep. Regex: k",
                            "debug: rewrite_tag. Regex: k:v",
                        }));

  // With the level raised to info, the same run writes no debug lines at all.
  agentlog::setLevel(agentlog::Level::kInfo);
  r = record(R"({"m":"k=v"})");
  ExecuteFilters(settings, r);
  EXPECT_EQ(log.take(), std::vector<std::string>{});
}

TEST(FilterChainTest, CompileRegexFillsAndEmptiesTheSlots) {
  testsupport::LogCapture log;
  // The add_field entry carries a regex key, yet its slot stays empty. Only pattern steps and grep
  // or rewrite rules get compiled.
  std::shared_ptr<std::vector<Filter>> filters = chain(R"j([
      {"type":"grep","condition":"or","include":true,"rules":[{"key":"k1","regex":"a"},{"key":"k2","regex":"("}]},
      {"type":"add_field","key":"x","value":1,"regex":"a"},
      {"type":"cg_parser","key":"m","regex":"(?P<a>b)"}])j");
  std::vector<Filter>& f = *filters;
  // One message for the one invalid rule.
  EXPECT_EQ(log.take(agentlog::Level::kInfo),
            std::vector<std::string>{
                "error: Error during regex compilation for 'grep' filter on key 'k2' of "
                "input 'app': " +
                RegexCompile("(").error().message() + "."});
  ASSERT_NE(f[0].Rules[0].CompiledRegex.load(), nullptr);
  EXPECT_EQ(f[0].Rules[0].CompiledRegex.load()->pattern(), "a");
  // An invalid rule leaves its slot empty while its sibling's slot is filled.
  EXPECT_EQ(f[0].Rules[1].CompiledRegex.load(), nullptr);
  EXPECT_EQ(f[1].CompiledRegex.load(), nullptr);  // not a pattern step
  ASSERT_NE(f[2].CompiledRegex.load(), nullptr);

  // A routine that starts later compiles again: a changed pattern gets a new
  // object, an unchanged one keeps the object it has, and a pattern that no
  // longer compiles empties its slot.
  const auto before = f[2].CompiledRegex.load();
  const Regex* unchanged = f[0].Rules[0].CompiledRegex.get();
  f[2].Regex = "(?P<a>b";
  f[0].Rules[1].Regex = "c";
  // A second compile under another tag. Its error message therefore names input 'other' and the
  // 'parser' kind.
  compileRegex(f, "other");
  EXPECT_EQ(f[2].CompiledRegex.load(), nullptr);
  ASSERT_NE(f[0].Rules[1].CompiledRegex.load(), nullptr);
  // Same object pointer: the unchanged pattern "a" was not compiled again.
  EXPECT_EQ(f[0].Rules[0].CompiledRegex.get(), unchanged);
  EXPECT_EQ(before->pattern(), "(?P<a>b)");  // still usable by whoever holds it
  EXPECT_EQ(log.take(agentlog::Level::kInfo),
            std::vector<std::string>{
                "error: Error during regex compilation for 'parser' filter on key 'm' of "
                "input 'other': " +
                RegexCompile("(?P<a>b").error().message() + "."});
}

}  // namespace
}  // namespace pelto::filter
