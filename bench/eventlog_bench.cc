// Events through the Linux stand-in event log and the watcher: written to
// the store, delivered by a subscription, converted with all eight texts
// formatted and turned into records. The figures to compare, items per
// second and process CPU time per event from the same run:
//   BM_StandInWrite           appending events to a channel file (baseline)
//   BM_StandInDeliver         a subscription delivering them to a callback
//                             that does nothing (the stand-in's own share)
//   BM_WatcherReceive         the same events through the watcher, texts
//                             formatted, bookmark moved, record built
//   BM_WatcherReceiveNoTexts  as above without the eight texts
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/event_log.h"
#include "platform/event_log_store.h"
#include "winlog/winevt.h"
#include "winlog/winlogwatcher.h"

namespace {

namespace evstore = pelto::platform::eventstore;

const std::string kMessage =
    "An account was successfully logged on.\r\n\r\nSubject:\r\n\tSecurity ID:\t\tS-1-5-18\r\n"
    "\tAccount Name:\t\tHOST1$\r\n\tAccount Domain:\t\tWORKGROUP\r\n\tLogon ID:\t\t0x3E7\r\n"
    "\r\nLogon Information:\r\n\tLogon Type:\t\t5\r\n\tRestricted Admin Mode:\t-\r\n"
    "\tVirtual Account:\t\tNo\r\n\tElevated Token:\t\tYes\r\n\r\nNew Logon:\r\n"
    "\tSecurity ID:\t\tS-1-5-18\r\n\tAccount Name:\t\tSYSTEM\r\n\tAccount Domain:\t\tNT "
    "AUTHORITY\r\n\tLogon ID:\t\t0x3E7\r\n\tLogon GUID:\t\t{00000000-0000-0000-0000-000000000000}";

// One store directory for the whole run, removed at exit.
class Store {
 public:
  Store() {
    dir_ =
        std::filesystem::temp_directory_path() / ("pelto-evt-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    ::setenv("PELTO_EVENTLOG_DIR", dir_.c_str(), 1);
  }
  ~Store() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::string dir() const { return dir_.string(); }
  // A channel nobody used yet in this run.
  std::string freshChannel() { return "Bench/Channel" + std::to_string(next_++); }

 private:
  std::filesystem::path dir_;
  int next_ = 0;
};

Store& benchStore() {
  static Store s;
  return s;
}

// CPU time of the whole process (every thread: the delivering one does
// most of the work) while it is alive; on a shared machine this says more
// than the wall clock.
class CpuSpan {
 public:
  explicit CpuSpan(double& total) : total_(total), start_(std::clock()) {}
  ~CpuSpan() { total_ += static_cast<double>(std::clock() - start_) / CLOCKS_PER_SEC; }

 private:
  double& total_;
  std::clock_t start_;
};

void perEvent(benchmark::State& state, double cpuSeconds) {
  state.counters["cpu_us_per_event"] =
      cpuSeconds * 1e6 / static_cast<double>(state.iterations() * state.range(0));
}

evstore::EventRecord sampleEvent() {
  evstore::EventRecord r;
  r.provider = "Microsoft-Windows-Security-Auditing";
  r.eventId = 4624;
  r.level = 0;
  r.task = 12544;
  r.keywords = "Audit Success";
  r.computer = "HOST1";
  r.version = 2;
  r.message = kMessage;
  return r;
}

// Writes `n` events to a fresh channel and returns its name.
std::string filledChannel(std::int64_t n) {
  std::string channel = benchStore().freshChannel();
  evstore::ChannelWriter writer(benchStore().dir(), channel);
  for (std::int64_t i = 0; i < n; ++i) {
    evstore::EventRecord r = sampleEvent();
    if (!writer.append(r).ok()) std::abort();
  }
  return channel;
}

void BM_StandInWrite(benchmark::State& state) {
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string channel = benchStore().freshChannel();
    state.ResumeTiming();
    CpuSpan span(cpu);
    evstore::ChannelWriter writer(benchStore().dir(), channel);
    for (std::int64_t i = 0; i < state.range(0); ++i) {
      evstore::EventRecord r = sampleEvent();
      benchmark::DoNotOptimize(writer.append(r).ok());
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  perEvent(state, cpu);
}
BENCHMARK(BM_StandInWrite)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

std::atomic<std::int64_t> gDelivered{0};
pelto::platform::evt::Dword PELTO_EVT_CALL countingCallback(pelto::platform::evt::Dword, void*,
                                                            pelto::platform::evt::Handle) {
  gDelivered.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

void BM_StandInDeliver(benchmark::State& state) {
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string channel = filledChannel(state.range(0));
    std::u16string units = pelto::winlog::UTF16FromString(channel).value();
    gDelivered = 0;
    state.ResumeTiming();
    CpuSpan span(cpu);
    pelto::Result<pelto::winlog::ListenerHandle> subscription =
        pelto::winlog::EvtSubscribe(0, 0, units.c_str(), u"*", 0, nullptr, countingCallback,
                                    pelto::winlog::kEvtSubscribeStartAtOldestRecord);
    if (!subscription) {
      state.SkipWithError(subscription.error().message().c_str());
      break;
    }
    while (gDelivered.load(std::memory_order_relaxed) < state.range(0)) {
      std::this_thread::yield();
    }
    (void)pelto::winlog::CloseEventHandle(subscription.value());  // the measurement is over
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  perEvent(state, cpu);
}
BENCHMARK(BM_StandInDeliver)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

void receiveThroughWatcher(benchmark::State& state, bool texts) {
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string channel = filledChannel(state.range(0));
    state.ResumeTiming();
    CpuSpan span(cpu);
    auto watcher = pelto::winlog::NewWinLogWatcher().value();
    if (!texts) {
      watcher->RenderKeywords = watcher->RenderMessage = watcher->RenderLevel =
          watcher->RenderTask = watcher->RenderProvider = watcher->RenderOpcode =
              watcher->RenderChannel = watcher->RenderId = false;
    }
    if (pelto::Error err = watcher->SubscribeFromBeginning(channel, "*")) {
      state.SkipWithError(err.message().c_str());
      break;
    }
    // As the event input's reader takes them: everything waiting, then a
    // short nap when the queue is empty.
    std::int64_t received = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (received < state.range(0)) {
      bool any = false;
      while (auto event = watcher->Event().tryReceive()) {
        pelto::LogObject record = (*event)->CreateMap();
        benchmark::DoNotOptimize(record.size());
        ++received;
        any = true;
      }
      if (any) continue;
      if (std::chrono::steady_clock::now() > deadline) {
        state.SkipWithError("events missing");
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    watcher->Shutdown();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  perEvent(state, cpu);
}

void BM_WatcherReceive(benchmark::State& state) { receiveThroughWatcher(state, true); }
BENCHMARK(BM_WatcherReceive)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WatcherReceiveNoTexts(benchmark::State& state) { receiveThroughWatcher(state, false); }
BENCHMARK(BM_WatcherReceiveNoTexts)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
