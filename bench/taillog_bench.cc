// One text file routine (Taillog) reading a file of 200-byte lines from its
// head into the debug file output, against two baselines in the same run:
// the file follower alone over the same file (BM_FollowerBaseline) and the
// debug file output alone taking the same records from one thread
// (BM_DebugFileBaseline, the limit the output sets). Compare lines_per_s at
// the same line count.
//
// peak_rss_MB is the process's peak resident memory during the routine's
// run alone (the peak is reset before it, Linux only); it should not grow
// with the file, so compare the 100,000- and 1,000,000-line runs.
//
// BM_TaillogShapes/<shape> reads 200,000 lines of the same text into the
// debug file output as plain UTF-8 lines (0, the baseline), as UTF-16LE with
// its mark (1; target: at least 0.7 of the baseline's lines_per_s), and as
// UTF-8 records of five lines joined by a start pattern (2; target: at
// least 0.8 of the baseline's lines_per_s).
//
// BM_TaillogIdle follows a file that does not change for three seconds; its
// process CPU time is compared with BM_SleepBaseline, which wakes as often
// as the reader's 300 ms look at the file and only sleeps.
#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "common/agent_log.h"
#include "common/file_follower.h"
#include "input/position_files.h"
#include "input/taillog.h"
#include "output/file.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TempDir {
 public:
  TempDir() {
    path_ = fs::temp_directory_path() / ("pelto-tlb-" + std::to_string(std::random_device{}()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TempDir& scratch() {
  static TempDir* const dir = new TempDir();
  return *dir;
}

// A file of `lines` lines of 199 characters and a line feed, made once.
const fs::path& linesFile(std::int64_t lines) {
  static auto* const files = new std::map<std::int64_t, fs::path>();
  auto [it, added] = files->try_emplace(lines);
  if (added) {
    it->second = scratch().path() / ("lines-" + std::to_string(lines) + ".log");
    std::ofstream out(it->second, std::ios::binary);
    std::string line(199, 'a');
    line += '\n';
    for (std::int64_t i = 0; i < lines; ++i) {
      const std::string n = std::to_string(i);
      line.replace(0, n.size(), n);
      out << line;
    }
  }
  return it->second;
}

long statusKb(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string word;
  while (status >> word) {
    long kb = 0;
    if (word == key && status >> kb) return kb;
  }
  return 0;
}

// Makes the peak resident memory start again from what is resident now.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_FollowerBaseline(benchmark::State& state) {
  const std::string path = linesFile(state.range(0)).string();
  std::int64_t lines = 0;
  for (auto _ : state) {
    pelto::FileFollower follower(path, 0);
    while (std::optional<pelto::FollowedLine> line = follower.tryNext()) {
      ++lines;
      benchmark::DoNotOptimize(line->text.data());
    }
  }
  state.counters["lines_per_s"] =
      benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FollowerBaseline)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DebugFileBaseline(benchmark::State& state) {
  const std::int64_t lines = state.range(0);
  std::int64_t sent = 0;
  for (auto _ : state) {
    state.PauseTiming();
    TempDir run;
    pelto::output::File output("app.log", (run.path() / "debug").string());
    if (pelto::Error err = output.Open()) return state.SkipWithError(err.message().c_str());
    std::string line(199, 'a');
    state.ResumeTiming();
    for (std::int64_t i = 0; i < lines; ++i) {
      const std::string n = std::to_string(i);
      line.replace(0, n.size(), n);
      pelto::LogObject record;
      record.set("message", pelto::Value(line));
      if (output.Send(record, pelto::TimePoint{}, "app", "bench-host", "lines.log")) {
        state.SkipWithError("the output failed");
        break;
      }
    }
    sent += lines;
    output.Close();
  }
  state.counters["lines_per_s"] =
      benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DebugFileBaseline)
    ->Arg(1000000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Runs one Read of `input` until its position file says it has finished
// with every line, then ends it through the quit queue.
void readToTheEnd(pelto::input::Taillog& input, benchmark::State& state) {
  const auto done = static_cast<std::int64_t>(fs::file_size(input.Path));
  auto quit = std::make_shared<pelto::QuitSignal>();
  pelto::Channel<pelto::ErrorMessagePtr> errors(16);
  pelto::Channel<std::string> success(16);
  std::thread routine([&] { input.Read("bench", quit, errors, success, false); });
  for (;;) {
    pelto::Result<pelto::input::PosFile> stored =
        pelto::input::readPosTail(input.PosDir, input.FileName);
    if (stored.ok() && stored->Offset == done) break;
    if (errors.size() > 0) {
      state.SkipWithError("the routine failed");
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  quit->close();
  routine.join();
}

// Sets `input` up to read `file` from its head into the debug file output,
// its position and debug directories in `run`.
void followInto(pelto::input::Taillog& input, const fs::path& file, const TempDir& run) {
  fs::create_directories(run.path() / "position");
  input.Path = file.string();
  input.FileName = file.filename().string();
  input.PosDir = (run.path() / "position").string();
  input.ReadFromHead = true;
  input.Common.Tag = "app";
  input.Common.MachineId = "bench-host";
  input.Common.Output["app"] = {
      std::make_shared<pelto::output::File>("app.log", (run.path() / "debug").string())};
}

void BM_TaillogToDebugFile(benchmark::State& state) {
  const std::int64_t lines = state.range(0);
  const fs::path& file = linesFile(lines);
  std::int64_t sent = 0;
  long peakKb = 0;
  for (auto _ : state) {
    state.PauseTiming();
    TempDir run;
    pelto::input::Taillog input;
    followInto(input, file, run);
    resetPeak();
    state.ResumeTiming();

    readToTheEnd(input, state);
    sent += lines;

    state.PauseTiming();
    peakKb = std::max(peakKb, statusKb("VmHWM:"));
    state.ResumeTiming();
  }
  state.counters["lines_per_s"] =
      benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kIsRate);
  state.counters["peak_rss_MB"] = static_cast<double>(peakKb) / 1024.0;
}
BENCHMARK(BM_TaillogToDebugFile)
    ->Arg(100000)
    ->Arg(1000000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

enum Shape { kPlain, kUtf16, kMultiline };

// 200,000 lines of 199 characters, in the shape's form, made once.
const fs::path& shapedFile(Shape shape) {
  constexpr int kShapeLines = 200000;
  static auto* const files = new std::map<Shape, fs::path>();
  auto [it, added] = files->try_emplace(shape);
  if (added) {
    it->second = scratch().path() / ("shape-" + std::to_string(shape) + ".log");
    std::ofstream out(it->second, std::ios::binary);
    if (shape == kUtf16) out << "\xFF\xFE";
    for (int i = 0; i < kShapeLines; ++i) {
      std::string line = (i % 5 == 0 ? "2024-05-01 10:00:00 " : "  at ") + std::to_string(i);
      line.resize(199, 'a');
      line += '\n';
      if (shape != kUtf16) {
        out << line;
        continue;
      }
      std::string wide;
      for (char c : line) {
        wide += c;
        wide += '\0';
      }
      out << wide;
    }
  }
  return it->second;
}

void BM_TaillogShapes(benchmark::State& state) {
  const auto shape = static_cast<Shape>(state.range(0));
  const fs::path& file = shapedFile(shape);
  for (auto _ : state) {
    state.PauseTiming();
    TempDir run;
    pelto::input::Taillog input;
    followInto(input, file, run);
    input.Encoding = pelto::TextEncoding::kAuto;
    if (shape == kMultiline) {
      input.MultilineStart = std::make_shared<const re2::RE2>(R"(^\d{4}-\d\d-\d\d )");
      input.MultilineFlush = 20ms;  // the last record waits this long
    }
    state.ResumeTiming();
    readToTheEnd(input, state);
  }
  state.counters["lines_per_s"] = benchmark::Counter(
      200000.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TaillogShapes)
    ->Arg(kPlain)
    ->Arg(kUtf16)
    ->Arg(kMultiline)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_TaillogIdle(benchmark::State& state) {
  TempDir run;
  fs::create_directories(run.path() / "position");
  const fs::path file = run.path() / "idle.log";
  std::ofstream(file, std::ios::binary) << "only line\n";
  pelto::input::Taillog input;
  input.Path = file.string();
  input.FileName = "idle.log";
  input.PosDir = (run.path() / "position").string();
  input.Common.Tag = "app";
  for (auto _ : state) {
    auto quit = std::make_shared<pelto::QuitSignal>();
    pelto::Channel<pelto::ErrorMessagePtr> errors(16);
    pelto::Channel<std::string> success(16);
    std::thread routine([&] { input.Read("bench", quit, errors, success, false); });
    std::this_thread::sleep_for(3s);
    quit->close();
    routine.join();
  }
}
BENCHMARK(BM_TaillogIdle)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

void BM_SleepBaseline(benchmark::State& state) {
  for (auto _ : state) {
    std::thread sleeper([] {
      for (int i = 0; i < 10; ++i) std::this_thread::sleep_for(300ms);
    });
    sleeper.join();
  }
}
BENCHMARK(BM_SleepBaseline)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

}  // namespace

int main(int argc, char** argv) {
  pelto::agentlog::setLevel(pelto::agentlog::Level::kWarning);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(scratch().path());
  return 0;
}
