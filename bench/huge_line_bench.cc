// One huge line end to end: the real executable follows a file, a line of
// 100 MB is appended to it, and the agent's memory is read from /proc while
// the line is shipped and once it has settled.
//
//   BM_HugeLineToCollector   the line shipped to the test collector, in
//                            msgpack (the collector reads JSON by scanning
//                            what it holds again at every read: too slow
//                            for a message of 100 MB)
//   BM_HugeLineToDebugFile   the line written by the debug file output
//
// Counters, in MB: baseline_rss (the agent following the file before the
// line came), peak_rss (VmHWM once the line was shipped: the most the
// agent ever held), settled_rss (VmRSS a while later). Targets: peak under
// twice the line plus 30 MB, settled under 40 MB. `whole` is 1 when the
// line arrived with every byte.
//
// The agent is <directory of this program>/../pelto, or $PELTO_AGENT; the
// line's size in MB is $PELTO_HUGE_LINE_MB (default 100), the settling time
// in seconds $PELTO_SETTLE_SECONDS (default 60). Linux only.
//   build/bench/huge_line_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "agent_process.h"
#include "support/test_collector.h"

namespace {

namespace fs = std::filesystem;
using namespace pelto::bench;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::size_t envNumber(const char* name, std::size_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::stoul(text) : fallback;
}

std::size_t lineBytes() { return envNumber("PELTO_HUGE_LINE_MB", 100) << 20; }
std::chrono::seconds settleTime() {
  return std::chrono::seconds(envNumber("PELTO_SETTLE_SECONDS", 60));
}

// VmHWM or VmRSS in MB, or -1.
double statusMegabytes(pid_t pid, const std::string& field) {
  std::ifstream in(procPath(pid, "status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
  }
  return -1;
}

// Printable text without anything JSON escapes, so that the encoded line
// is as long as the line.
std::string hugeLine(std::size_t bytes) {
  std::string line(bytes, 'x');
  for (std::size_t i = 0; i < bytes; i += 61) line[i] = static_cast<char>('a' + (i / 61) % 26);
  line += '\n';
  return line;
}

nlohmann::json tailConf(const fs::path& dir, const nlohmann::json& output) {
  return {{"settings", {{"machine_id", "bench-host"}}},
          {"input",
           {{{"type", "tail"},
             {"tag", "app"},
             {"dir", dir.string()},
             {"filename", "^big\\.log$"},
             {"read_from_head", true}}}},
          {"output", {output}}};
}

template <class Done>
bool waitFor(Done done, Clock::duration timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Follows a file with one short line, appends the huge line and another
// short one, and waits until `arrived(agent, n)` holds for the first line (n = 1)
// and then for the last one (n = 3); `whole` tells whether the huge line
// arrived with every byte. Then settles.
template <class Arrived, class Whole>
void measure(benchmark::State& state, const nlohmann::json& output, Arrived arrived, Whole whole) {
  for (auto _ : state) {
    Workspace ws("pelto-huge-line-bench-");
    const fs::path file = ws.root / "logs" / "big.log";
    std::ofstream(file, std::ios::binary) << "first\n";
    Agent agent(ws, tailConf(ws.root / "logs", output));
    if (!agent.started()) return state.SkipWithError("the agent did not start");
    if (!waitFor([&] { return arrived(agent, 1); }, 60s)) {
      return state.SkipWithError("the first line was not shipped within 60 s");
    }
    state.counters["baseline_rss"] = residentMegabytes(agent.pid());
    {
      std::ofstream out(file, std::ios::binary | std::ios::app);
      out << hugeLine(lineBytes()) << "last\n";
    }
    const auto begin = Clock::now();
    if (!waitFor([&] { return arrived(agent, 3); }, 600s)) {
      return state.SkipWithError("the line after the huge one was not shipped within 600 s");
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begin).count());
    state.counters["peak_rss"] = statusMegabytes(agent.pid(), "VmHWM");
    state.counters["whole"] = whole(agent) ? 1 : 0;
    std::this_thread::sleep_for(settleTime());
    state.counters["settled_rss"] = residentMegabytes(agent.pid());
  }
}

// The longest line among the debug file and its rotated copies, read
// through zlib, which also reads plain files.
std::size_t longestDebugLine(const fs::path& dir) {
  std::size_t longest = 0;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir, ec)) {
    gzFile in = gzopen(entry.path().c_str(), "rb");
    if (in == nullptr) continue;
    char buffer[1 << 16];
    std::size_t current = 0;
    for (int n; (n = gzread(in, buffer, sizeof buffer)) > 0;) {
      for (int i = 0; i < n; ++i) {
        if (buffer[i] == '\n') {
          longest = std::max(longest, current);
          current = 0;
        } else {
          ++current;
        }
      }
    }
    gzclose(in);
  }
  return longest;
}

void BM_HugeLineToCollector(benchmark::State& state) {
  pelto::testsupport::TestCollector collector;
  if (pelto::Error err = collector.start()) return state.SkipWithError(err.message().c_str());
  measure(
      state,
      {{"type", "fluentd"},
       {"tag", "app"},
       {"host", "127.0.0.1"},
       {"port", collector.port()},
       {"format", "msgpack"}},
      [&](const Agent&, std::size_t n) { return collector.acknowledgedRecordCount() >= n; },
      [&](const Agent&) {
        for (const auto& record : collector.acknowledgedRecords()) {
          if (record.json.size() > lineBytes()) return true;
        }
        return false;
      });
}
BENCHMARK(BM_HugeLineToCollector)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

void BM_HugeLineToDebugFile(benchmark::State& state) {
  measure(
      state, {{"type", "file"}, {"tag", "app"}, {"filename", "big.txt"}},
      // The file being written holds the first line, and the last one
      // (the huge line was written before it, or dropped).
      [&](const Agent& agent, std::size_t n) {
        std::ifstream in(agent.base() / "debug_directory" / "big.txt");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return text.find(n == 1 ? "\"first\"" : "\"last\"") != std::string::npos;
      },
      [&](const Agent& agent) {
        return longestDebugLine(agent.base() / "debug_directory") > lineBytes();
      });
}
BENCHMARK(BM_HugeLineToDebugFile)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
