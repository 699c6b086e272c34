// Many followed files: the real agent, started as the service on a temporary
// base directory, follows N files of 5 lines each and ships them to the test
// collector, then the files stay idle. Every line must arrive (the collector
// counts each file's lines; a missing one fails the run). Then, while idle:
//
//   rss_mb       resident memory              target: at most 100 MB
//   threads      entries of /proc/PID/task    target: a few dozen
//   fds          entries of /proc/PID/fd
//   cpu_percent  CPU of one core while idle   target: under 1%
//
// and, from the start: ship_s (the manual time) until every line was
// acknowledged, duplicates (lines acknowledged more than once).
//
// The agent is <directory of this program>/../pelto, or $PELTO_AGENT.
// Linux only (it reads /proc). Options before the Google Benchmark ones:
//   --files=N[,N...]   files per run (default 10000, the target case)
//   --idle_seconds=S   how long the idle agent is measured (default 30)
// Example, two runs:
//   build/bench/many_files_bench --files=500,2000 --benchmark_counters_tabular=true
// Measured on 2 shared cores (Release build), every line shipped, no
// duplicates:
//   files   ship_s  rss_mb  threads   fds     cpu_percent
//    2000     1.3      33       37     2010     0.33   routines as tasks
//   10000     6.1      82       10    10010     0.23   (pool that grows only
//                                                     when every thread is held)
// and, when files were followed by two threads each:
//    2000     4.2     252     4005     2010     6.8
//   10000   113      1242    20005    10010    69
//
// The agent and this program each need about one descriptor per file (the
// agent raises its own soft limit to the hard one; this program does too):
// check `ulimit -Hn` before large runs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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
#include <string_view>
#include <thread>
#include <vector>

#include "agent_process.h"
#include "platform/paths.h"
#include "support/test_collector.h"

namespace {

namespace fs = std::filesystem;
using namespace pelto::bench;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kLinesPerFile = 5;

// Built by appending: GCC 12 at -O3 takes "f" + text for an overlapping
// copy (GCC bug 105329, -Wrestrict).
std::string fileName(int file) {
  std::string name = "f";
  name += std::to_string(file);
  name += ".log";
  return name;
}

std::string lineText(int file, int line) {
  std::string text = "2024-05-01T10:20:30Z INFO file ";
  text += std::to_string(file);
  text += " line ";
  text += std::to_string(line);
  return text;
}

double entriesIn(const std::string& dir) {
  std::error_code error;
  double count = 0;
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    ++count;
  }
  return error ? -1 : count;
}

// Lines acknowledged per file, from the collector's messages.
struct Delivery {
  int missing = 0;
  int duplicates = 0;
  int unexpected = 0;
};

Delivery checkDelivery(const std::vector<pelto::testsupport::CollectedMessage>& messages,
                       int files) {
  std::map<std::pair<std::string, std::string>, int> seen;
  for (const auto& m : messages) {
    const pelto::Value* file = m.record.find("fileName");
    const pelto::Value* text = m.record.find("message");
    const std::string* fileText = file != nullptr ? file->asString() : nullptr;
    const std::string* lineTextValue = text != nullptr ? text->asString() : nullptr;
    if (fileText == nullptr || lineTextValue == nullptr) continue;
    ++seen[{*fileText, *lineTextValue}];
  }
  Delivery d;
  std::size_t expectedSeen = 0;
  for (int f = 0; f < files; ++f) {
    for (int l = 0; l < kLinesPerFile; ++l) {
      const auto it = seen.find({fileName(f), lineText(f, l)});
      if (it == seen.end()) {
        ++d.missing;
        continue;
      }
      ++expectedSeen;
      d.duplicates += it->second - 1;
    }
  }
  d.unexpected = static_cast<int>(seen.size() - expectedSeen);
  return d;
}

void manyFiles(benchmark::State& state, int files, std::chrono::seconds idle) {
  pelto::testsupport::TestCollector collector;
  if (pelto::Error err = collector.start()) return state.SkipWithError(err.message().c_str());
  const auto lines = static_cast<std::size_t>(files) * kLinesPerFile;
  for (auto _ : state) {
    Workspace ws("pelto-many-files-bench-");
    for (int f = 0; f < files; ++f) {
      std::ofstream out(ws.root / "logs" / fileName(f), std::ios::binary);
      for (int l = 0; l < kLinesPerFile; ++l) out << lineText(f, l) << '\n';
    }
    const nlohmann::json conf = {{"settings", {{"machine_id", "bench-host"}}},
                                 {"input",
                                  {{{"type", "tail"},
                                    {"tag", "app"},
                                    {"dir", (ws.root / "logs").string()},
                                    {"filename", "\\.log$"},
                                    {"read_from_head", true}}}},
                                 {"output",
                                  {{{"type", "fluentd"},
                                    {"tag", "app"},
                                    {"host", "127.0.0.1"},
                                    {"port", collector.port()}}}}};
    const auto begin = Clock::now();
    Agent agent(ws, conf);
    if (!agent.started()) return state.SkipWithError("the agent did not start");
    const auto deadline = begin + 120s + files * 20ms;
    while (collector.acknowledgedCount() < lines) {
      if (!agent.running()) return state.SkipWithError("the agent ended before shipping");
      if (Clock::now() > deadline) {
        const std::string why = "only " + std::to_string(collector.acknowledgedCount()) + " of " +
                                std::to_string(lines) + " lines shipped in time";
        return state.SkipWithError(why.c_str());
      }
      std::this_thread::sleep_for(50ms);
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begin).count());

    std::this_thread::sleep_for(2s);  // let the start-up settle
    const Delivery delivery = checkDelivery(collector.acknowledged(), files);
    if (delivery.missing > 0 || delivery.unexpected > 0) {
      const std::string why = std::to_string(delivery.missing) + " lines missing, " +
                              std::to_string(delivery.unexpected) + " unexpected";
      return state.SkipWithError(why.c_str());
    }
    const std::int64_t before = cpuTicks(agent.pid());
    const auto idleBegin = Clock::now();
    std::this_thread::sleep_for(idle);
    const std::int64_t after = cpuTicks(agent.pid());
    const double seconds = std::chrono::duration<double>(Clock::now() - idleBegin).count();
    state.counters["cpu_percent"] = 100.0 * static_cast<double>(after - before) /
                                    static_cast<double>(sysconf(_SC_CLK_TCK)) / seconds;
    state.counters["rss_mb"] = residentMegabytes(agent.pid());
    state.counters["threads"] = entriesIn(procPath(agent.pid(), "task"));
    state.counters["fds"] = entriesIn(procPath(agent.pid(), "fd"));
    state.counters["duplicates"] = delivery.duplicates;
  }
  state.SetLabel("targets: rss_mb<=100 threads: a few dozen cpu_percent<1");
}

// Values of "--name=a,b,c" taken out of argv.
std::vector<long> takeOption(int& argc, char** argv, std::string_view name,
                             std::vector<long> fallback) {
  const std::string prefix = "--" + std::string(name) + "=";
  std::vector<long> values;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.rfind(prefix, 0) != 0) {
      argv[kept++] = argv[i];
      continue;
    }
    std::string list(arg.substr(prefix.size()));
    for (std::size_t from = 0; from <= list.size();) {
      std::size_t comma = list.find(',', from);
      if (comma == std::string::npos) comma = list.size();
      const long value = std::strtol(list.substr(from, comma - from).c_str(), nullptr, 10);
      if (value > 0) values.push_back(value);
      from = comma + 1;
    }
  }
  argc = kept;
  argv[argc] = nullptr;
  return values.empty() ? fallback : values;
}

// The collector holds a connection per routine that ships: as many
// descriptors as the agent may use.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<long> fileCounts = takeOption(argc, argv, "files", {10'000});
  const long idleSeconds = takeOption(argc, argv, "idle_seconds", {30}).front();
  raiseDescriptorLimit();
  for (const long files : fileCounts) {
    benchmark::RegisterBenchmark(("BM_ManyFiles/files:" + std::to_string(files)).c_str(),
                                 [files, idleSeconds](benchmark::State& state) {
                                   manyFiles(state, static_cast<int>(files),
                                             std::chrono::seconds(idleSeconds));
                                 })
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kSecond);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
