// The agent end to end: the real executable, started as the service on a
// temporary base directory, reading a 1,000,000-line file from its head.
//
//   BM_PingPong            the bare request/acknowledgement exchange over
//                          loopback with messages of the agent's size: the
//                          most that one acknowledgement per record allows
//   BM_AgentToCollector    the file shipped to the test collector
//                          (target: at least 60% of BM_PingPong's items/s)
//   BM_AgentToCollectorBatched
//                          the file shipped in batches of 500 records,
//                          msgpack, 100 messages in flight (target: at
//                          least 0.8 of BM_AgentToDebugFile's items/s)
//   BM_AgentToDebugFile    the file written to the debug file output
//                          (target: at least 200,000 items/s)
//   BM_AgentToDebugFileScraped
//                          the same with the metrics listener on and
//                          scraped every second (target: at least 0.97 of
//                          BM_AgentToDebugFile's items/s)
//   BM_IdleFollowers       200 followed files that do not change: resident
//                          memory and CPU share of one core while idle
//                          (targets: under 100 MB, under 2%)
//
// The agent is <directory of this program>/../pelto, or $PELTO_AGENT.
// Linux only (it reads /proc). Example:
//   build/bench/e2e_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent_process.h"
#include "common/log_object.h"
#include "output/forward_client.h"
#include "platform/paths.h"
#include "platform/tcp_socket.h"
#include "support/test_collector.h"

namespace {

namespace fs = std::filesystem;
using namespace pelto::bench;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kLines = 1'000'000;
constexpr int kIdleFiles = 200;
constexpr auto kIdleMeasure = 30s;

// A line of the shape applications write: 100 bytes with its line feed.
std::string logLine(int i) {
  char text[128];
  std::snprintf(text, sizeof text,
                "2024-05-01T10:20:30.%06dZ INFO web-01 GET /api/v1/orders/%07d 200 in 12.5 ms "
                "user=bo\n",
                i % 1000000, i);
  return text;
}

// The shared input: written once, on first use.
const fs::path& bigFile() {
  static const fs::path path = [] {
    fs::path p = fs::temp_directory_path() / "pelto-e2e-bench-1m.log";
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    for (int i = 0; i < kLines; ++i) out << logLine(i);
    return p;
  }();
  return path;
}

nlohmann::json tailConf(const fs::path& dir, const std::string& filename,
                        const nlohmann::json& output, const std::string& metricsAddress = "") {
  nlohmann::json settings = {{"machine_id", "bench-host"}};
  if (!metricsAddress.empty()) settings["metrics_address"] = metricsAddress;
  return {{"settings", settings},
          {"input",
           {{{"type", "tail"},
             {"tag", "app"},
             {"dir", dir.string()},
             {"filename", filename},
             {"read_from_head", true}}}},
          {"output", {output}}};
}

// What the agent sends for one line of the file.
std::string agentMessage(const std::string& chunk) {
  pelto::LogObject record;
  std::string line = logLine(123456);
  line.pop_back();
  record.set("message", pelto::Value(line));
  record.set("machine_id", pelto::Value("bench-host"));
  record.set("fileName", pelto::Value("big.log"));
  std::string message;
  (void)pelto::output::appendMessage(message, "app", pelto::TimePoint{1714558830'123'456'000, 0},
                                     record, chunk);
  return message;
}

void BM_PingPong(benchmark::State& state) {
  const std::string chunk = pelto::output::ChunkIds().next();
  const std::string request = agentMessage(chunk);
  const std::string answer = R"({"ack":")" + chunk + R"("})";
  pelto::testsupport::PingPongPeer peer(request.size(), answer);
  if (pelto::Error err = peer.start()) return state.SkipWithError(err.message().c_str());
  auto socket = pelto::platform::TcpSocket::connect("127.0.0.1", peer.port(), 3s, true);
  if (!socket.ok()) return state.SkipWithError(socket.error().message().c_str());
  char buffer[256];
  for (auto _ : state) {
    if (pelto::Error err = socket->sendAll(request, 2s)) {
      return state.SkipWithError(err.message().c_str());
    }
    for (std::size_t got = 0; got < answer.size();) {
      auto n = socket->receive(buffer, sizeof buffer, 10s);
      if (!n.ok()) return state.SkipWithError(n.error().message().c_str());
      got += *n;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["message_bytes"] = static_cast<double>(request.size());
}
BENCHMARK(BM_PingPong)->UseRealTime();

// Runs the agent on the big file until `done` holds; the time is from the
// agent's start, so its start-up counts.
template <class Done>
void runOnBigFile(benchmark::State& state, const nlohmann::json& output, Done done,
                  const std::string& metricsAddress = "") {
  const fs::path& file = bigFile();
  for (auto _ : state) {
    Workspace ws("pelto-e2e-bench-");
    fs::create_symlink(file, ws.root / "logs" / "big.log");
    const auto begin = Clock::now();
    Agent agent(ws, tailConf(ws.root / "logs", "^big\\.log$", output, metricsAddress));
    if (!agent.started()) return state.SkipWithError("the agent did not start");
    const auto deadline = begin + 600s;
    while (!done(agent)) {
      if (Clock::now() > deadline) return state.SkipWithError("not done within 600 s");
      std::this_thread::sleep_for(5ms);
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begin).count());
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}

void BM_AgentToCollector(benchmark::State& state) {
  pelto::testsupport::TestCollector collector;
  collector.setKeepMessages(false);
  if (pelto::Error err = collector.start()) return state.SkipWithError(err.message().c_str());
  runOnBigFile(
      state,
      {{"type", "fluentd"}, {"tag", "app"}, {"host", "127.0.0.1"}, {"port", collector.port()}},
      [&](const Agent&) { return collector.acknowledgedCount() >= kLines; });
}
BENCHMARK(BM_AgentToCollector)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

void BM_AgentToCollectorBatched(benchmark::State& state) {
  pelto::testsupport::TestCollector collector;
  collector.setKeepMessages(false);
  if (pelto::Error err = collector.start()) return state.SkipWithError(err.message().c_str());
  runOnBigFile(state,
               {{"type", "fluentd"},
                {"tag", "app"},
                {"host", "127.0.0.1"},
                {"port", collector.port()},
                {"max_in_flight", 100},
                {"batch_size", 500},
                {"format", "msgpack"}},
               [&](const Agent&) { return collector.acknowledgedRecordCount() >= kLines; });
  state.counters["wire_bytes_per_record"] =
      static_cast<double>(collector.bytesReceived()) / static_cast<double>(kLines);
}
BENCHMARK(BM_AgentToCollectorBatched)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

void BM_AgentToDebugFile(benchmark::State& state) {
  const auto size = static_cast<std::int64_t>(fs::file_size(bigFile()));
  // The position is stored with every tenth record: the last one lands on
  // the file's end once every line is written.
  runOnBigFile(state, {{"type", "file"}, {"tag", "app"}, {"filename", "big.txt"}},
               [&](const Agent& agent) { return agent.storedOffset("big.log") == size; });
}
BENCHMARK(BM_AgentToDebugFile)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// GETs /metrics once a second until destroyed.
class Scraper {
 public:
  explicit Scraper(int port)
      : thread_([this, port] {
          httplib::Client client("127.0.0.1", port);
          std::unique_lock lock(mu_);
          while (!stop_) {
            lock.unlock();
            if (httplib::Result got = client.Get("/metrics"); got && got->status == 200) {
              ++scrapes_;
            }
            lock.lock();
            cv_.wait_for(lock, 1s, [&] { return stop_; });
          }
        }) {}
  ~Scraper() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  int scrapes() const { return scrapes_.load(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::atomic<int> scrapes_{0};
  std::thread thread_;  // last: it uses the fields above
};

void BM_AgentToDebugFileScraped(benchmark::State& state) {
  const auto size = static_cast<std::int64_t>(fs::file_size(bigFile()));
  const int port = pelto::testsupport::unusedLoopbackPort();
  Scraper scraper(port);
  runOnBigFile(
      state, {{"type", "file"}, {"tag", "app"}, {"filename", "big.txt"}},
      [&](const Agent& agent) { return agent.storedOffset("big.log") == size; },
      "127.0.0.1:" + std::to_string(port));
  state.counters["scrapes"] = scraper.scrapes();
}
BENCHMARK(BM_AgentToDebugFileScraped)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

void BM_IdleFollowers(benchmark::State& state) {
  pelto::testsupport::TestCollector collector;
  collector.setKeepMessages(false);
  if (pelto::Error err = collector.start()) return state.SkipWithError(err.message().c_str());
  for (auto _ : state) {
    Workspace ws("pelto-e2e-bench-");
    for (int i = 0; i < kIdleFiles; ++i) {
      // Appended, not "f" + text: GCC 12 at -O3 takes that for an
      // overlapping copy (GCC bug 105329, -Wrestrict).
      std::string name = "f";
      name += std::to_string(i);
      name += ".log";
      std::ofstream(ws.root / "logs" / name) << logLine(i);
    }
    Agent agent(ws, tailConf(ws.root / "logs", "\\.log$",
                             {{"type", "fluentd"},
                              {"tag", "app"},
                              {"host", "127.0.0.1"},
                              {"port", collector.port()}}));
    if (!agent.started()) return state.SkipWithError("the agent did not start");
    // Started: every file's line shipped.
    const auto deadline = Clock::now() + 120s;
    while (collector.acknowledgedCount() < static_cast<std::size_t>(kIdleFiles)) {
      if (Clock::now() > deadline) return state.SkipWithError("the files were not read");
      std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(2s);  // let the start-up settle
    const std::int64_t before = cpuTicks(agent.pid());
    const auto begin = Clock::now();
    std::this_thread::sleep_for(kIdleMeasure);
    const std::int64_t after = cpuTicks(agent.pid());
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    state.SetIterationTime(seconds);
    state.counters["cpu_percent"] = 100.0 * static_cast<double>(after - before) /
                                    static_cast<double>(sysconf(_SC_CLK_TCK)) / seconds;
    state.counters["rss_mb"] = residentMegabytes(agent.pid());
  }
}
BENCHMARK(BM_IdleFollowers)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
