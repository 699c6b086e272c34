// The file follower reading a large file of 200-byte lines from its head,
// against std::ifstream + std::getline over the same file in the same run:
// compare the items_per_second of BM_FollowerFromHead and BM_GetlineBaseline.
//
// BM_FollowerIdle follows a file that does not change for three seconds with
// the inputs' 300 ms poll interval; its CPU time is compared with
// BM_SleepBaseline, a thread that wakes up as often and only sleeps. Run it under
// `strace -c -e trace=pread64,fstat,newfstatat,statx` to count the checks.
//
// BM_FollowerHugeLine reads one 100 MB line in 64 KiB blocks and reports
// the process's peak resident memory: run it on its own
// (--benchmark_filter=HugeLine) for a meaningful figure.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "common/file_follower.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kLines = 500000;  // 100 MB of 200-byte lines

class TempFile {
 public:
  explicit TempFile(const std::string& name) {
    path_ = fs::temp_directory_path() /
            ("pelto-ffb-" + std::to_string(std::random_device{}()) + "-" + name);
  }
  ~TempFile() {
    std::error_code ignored;
    fs::remove(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

const fs::path& linesFile() {
  static TempFile* const file = [] {
    auto* f = new TempFile("lines.log");
    std::ofstream out(f->path(), std::ios::binary);
    std::string line(199, 'a');
    line += '\n';
    for (int i = 0; i < kLines; ++i) {
      const std::string n = std::to_string(i);
      line.replace(0, n.size(), n);
      out << line;
    }
    return f;
  }();
  return file->path();
}

void BM_FollowerFromHead(benchmark::State& state) {
  const std::string path = linesFile().string();
  std::int64_t lines = 0;
  std::int64_t bytes = 0;
  for (auto _ : state) {
    pelto::FileFollower follower(path, 0);
    while (std::optional<pelto::FollowedLine> line = follower.tryNext()) {
      ++lines;
      bytes += static_cast<std::int64_t>(line->text.size()) + 1;
      benchmark::DoNotOptimize(line->text.data());
    }
  }
  state.SetItemsProcessed(lines);
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_FollowerFromHead)->Unit(benchmark::kMillisecond);

void BM_GetlineBaseline(benchmark::State& state) {
  const fs::path& path = linesFile();
  std::int64_t lines = 0;
  std::int64_t bytes = 0;
  for (auto _ : state) {
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
      ++lines;
      bytes += static_cast<std::int64_t>(line.size()) + 1;
      benchmark::DoNotOptimize(line.data());
    }
  }
  state.SetItemsProcessed(lines);
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_GetlineBaseline)->Unit(benchmark::kMillisecond);

void BM_FollowerIdle(benchmark::State& state) {
  TempFile file("idle.log");
  { std::ofstream(file.path(), std::ios::binary) << "only line\n"; }
  pelto::FileFollower follower(file.path().string(), 0);
  if (!follower.tryNext()) state.SkipWithError("the existing line did not arrive");
  for (auto _ : state) {
    if (follower.next(3s)) state.SkipWithError("a line came from an idle file");
  }
}
BENCHMARK(BM_FollowerIdle)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_SleepBaseline(benchmark::State& state) {
  // Woken as often as the follower, so that only the look at the file differs.
  for (auto _ : state) {
    for (int i = 0; i < 10; ++i) std::this_thread::sleep_for(300ms);
  }
}
BENCHMARK(BM_SleepBaseline)->Iterations(1)->Unit(benchmark::kMillisecond);

// VmHWM from /proc (Linux, where the benchmarks run); 0 elsewhere.
long peakResidentKb() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    long kb = 0;
    if (key == "VmHWM:" && status >> kb) return kb;
  }
  return 0;
}

void BM_FollowerHugeLine(benchmark::State& state) {
  constexpr std::size_t kLineBytes = 100u << 20;
  TempFile file("huge.log");
  {
    std::ofstream out(file.path(), std::ios::binary);
    const std::string chunk(1 << 20, 'x');
    for (std::size_t written = 0; written < kLineBytes; written += chunk.size()) out << chunk;
    out << "\nnext\n";
  }
  for (auto _ : state) {
    pelto::FileFollower follower(file.path().string(), 0);
    std::optional<pelto::FollowedLine> line = follower.tryNext();
    if (!line || line->text.size() != kLineBytes) state.SkipWithError("the long line was split");
  }
  state.counters["peak_rss_MB"] = static_cast<double>(peakResidentKb()) / 1024.0;
  state.counters["line_MB"] = static_cast<double>(kLineBytes >> 20);
}
BENCHMARK(BM_FollowerHugeLine)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
