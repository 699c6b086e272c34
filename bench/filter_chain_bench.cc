// A typical filter chain on a 200-byte line: grep ("or", one rule),
// cg_parser with three named groups, add_field, del_field, rewrite_tag.
// Baselines in the same run: building the record alone (every run starts
// from a record of its own, built as the text input builds one from a
// line), and the chain's pattern matches done directly with RE2 on the same
// texts. The chain's own time is BM_FilterChain less BM_RecordBuild;
// compare it with BM_PatternsAlone.
//
// On the shared virtual machines this was measured on, some processes run
// the whole bench slower: the chain ~45%, the patterns ~15%, the record
// build about twice its time. Such spells come and go with the time, on
// either core (`taskset -c N` showed one core slow and then fast again),
// so they look like the host's other load: compare several processes, and
// set aside one whose record build is far above the others'.
#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include <memory>
#include <string>
#include <vector>

#include "config/configuration.h"
#include "filter/filter_chain.h"

namespace {

using pelto::LogObject;
using pelto::Value;

// 200 bytes.
const std::string kLine =
    "2024-01-29T17:09:12.345Z host=web-frontend-01 user=alice action=login status=error "
    "reason=\"invalid password\" src=10.20.30.40 port=51234 session=8f3e2a1c-77b2-4c1e "
    "agent=curl/7.88.1 took=12ms size=4096";

constexpr const char* kGrep = "error";
constexpr const char* kParser = R"(host=(?P<host>\S+) user=(?P<user>\S+) action=(?P<action>\S+))";
constexpr const char* kRewrite = "^alice$";

pelto::filter::ChainSettings settings() {
  const std::string conf = std::string(R"j({"settings":{"machine_id":"m"},"output":[],"input":[
    {"type":"tail","tag":"app","dir":"d","filename":"f","filters":[
      {"type":"grep","condition":"or","include":true,"rules":[{"key":"message","regex":")j") +
                           kGrep + R"j("}]},
      {"type":"cg_parser","key":"message","mantain_key_field":true,
       "regex":"host=(?P<host>\\S+) user=(?P<user>\\S+) action=(?P<action>\\S+)"},
      {"type":"add_field","key":"source","value":"bench"},
      {"type":"del_field","key":"action"},
      {"type":"rewrite_tag","new_tag":"audit","rules":[{"key":"user","regex":")j" +
                           kRewrite + R"j("}]}]}]})j";
  pelto::Result<pelto::Configuration> c = pelto::checkConfiguration(conf);
  if (!c.ok()) return {};
  auto filters = std::make_shared<std::vector<pelto::Filter>>(std::move(c->Input[0].Filters));
  pelto::filter::compileRegex(*filters, "app");
  return {"app", filters, "indent", false};
}

// As the text input makes a record of a line.
LogObject recordOf(const std::string& line) {
  LogObject r;
  r.set("message", Value(line));
  return r;
}

void BM_FilterChain(benchmark::State& state) {
  const pelto::filter::ChainSettings s = settings();
  if (s.Filters == nullptr) state.SkipWithError("configuration");
  {
    // The whole result once; in the loop only what costs no more than the
    // patterns' own check, so that checking does not weigh on the chain.
    LogObject r = recordOf(kLine);
    const pelto::filter::ChainOutcome out = pelto::filter::ExecuteFilters(s, r);
    const pelto::Value* source = r.find("source");
    if (!out.mustLog || out.tag != "audit" || r.size() != 4 || r.contains("action") ||
        source == nullptr || *source != pelto::Value("bench")) {
      state.SkipWithError("wrong result");
    }
  }
  for (auto _ : state) {
    LogObject r = recordOf(kLine);
    pelto::filter::ChainOutcome out = pelto::filter::ExecuteFilters(s, r);
    if (!out.mustLog || r.size() != 4) state.SkipWithError("wrong result");
    benchmark::DoNotOptimize(out);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FilterChain);

void BM_RecordBuild(benchmark::State& state) {
  for (auto _ : state) {
    LogObject r = recordOf(kLine);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordBuild);

// The same three searches the chain makes, on the same texts: the floor
// that no chain can go below.
void BM_PatternsAlone(benchmark::State& state) {
  RE2::Options options;
  options.set_log_errors(false);
  const RE2 grep(kGrep, options), parser(kParser, options), rewrite(kRewrite, options);
  re2::StringPiece groups[4];
  for (auto _ : state) {
    bool ok = grep.Match(kLine, 0, kLine.size(), RE2::UNANCHORED, nullptr, 0);
    ok = ok && parser.Match(kLine, 0, kLine.size(), RE2::UNANCHORED, groups, 4);
    const re2::StringPiece user = groups[2];
    ok = ok && rewrite.Match(user, 0, user.size(), RE2::UNANCHORED, nullptr, 0);
    if (!ok) state.SkipWithError("wrong result");
    benchmark::DoNotOptimize(groups);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PatternsAlone);

}  // namespace

BENCHMARK_MAIN();
