// The event channel input end to end on the Linux stand-in: events in the
// store, delivered, converted with all eight texts formatted, parsed, run
// through the record stage and written by the debug file output. The
// figures to compare, items per second from the same run:
//   BM_StandInWrite       appending the events to the channel file
//   BM_StandInDeliver     a subscription handing them to a callback that
//                         does nothing: the stand-in's own delivery share
//   BM_ShipStored         events already stored, shipped by one run of the
//                         input: delivery plus the agent's whole path; the
//                         second argument is the entry's "render" (0
//                         "full", 1 "no_message", 2 "xml"), so that the
//                         modes compare with each other in one run
//   BM_WriteWhileShipping a writer appending while the input ships: the
//                         end-to-end rate
//   BM_CallbackReader     events stored, each delivered to a callback,
//                         converted with its bookmark and queued by the
//                         watcher, taken by a reader thread
//   BM_BatchedReader      the same events pulled in batches by the reader
//                         the input uses: the two readers compare in one run
// The agent's share is BM_ShipStored's time per event less
// BM_StandInDeliver's. Each also reports cpu_us_per_event, the process CPU
// time (all threads) per event: on a shared machine it says more than the
// wall clock.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "common/agent_log.h"
#include "input/bookmark_file.h"
#include "input/winevtlog.h"
#include "output/file.h"
#include "platform/event_log.h"
#include "platform/event_log_store.h"
#include "winlog/event_reader.h"
#include "winlog/winevt.h"
#include "winlog/winlogwatcher.h"

namespace {

namespace evstore = pelto::platform::eventstore;
namespace fs = std::filesystem;

const std::string kMessage =
    "An account was successfully logged on.\r\n\r\nSubject:\r\n\tSecurity ID:\t\tS-1-5-18\r\n"
    "\tAccount Name:\t\tHOST1$\r\n\tAccount Domain:\t\tWORKGROUP\r\n\tLogon ID:\t\t0x3E7\r\n"
    "\r\nLogon Information:\r\n\tLogon Type:\t\t5\r\n\tRestricted Admin Mode:\t-\r\n"
    "\tVirtual Account:\t\tNo\r\n\tElevated Token:\t\tYes\r\n\r\nNew Logon:\r\n"
    "\tSecurity ID:\t\tS-1-5-18\r\n\tAccount Name:\t\tSYSTEM\r\n\tAccount Domain:\t\tNT "
    "AUTHORITY\r\n\tLogon ID:\t\t0x3E7\r\n\tLogon GUID:\t\t{00000000-0000-0000-0000-000000000000}";

// One directory for the run's store, bookmarks and debug files.
class Workspace {
 public:
  Workspace() {
    dir_ = fs::temp_directory_path() / ("pelto-wevt-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "store");
    fs::create_directories(dir_ / "bookmark");
    ::setenv("PELTO_EVENTLOG_DIR", (dir_ / "store").c_str(), 1);
  }
  ~Workspace() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  std::string store() const { return (dir_ / "store").string(); }
  std::string bookDir() const { return (dir_ / "bookmark").string(); }
  std::string debugDir() const { return (dir_ / "debug").string(); }
  // A channel nobody used yet in this run; its own bookmark file too.
  std::string freshChannel() { return "Bench" + std::to_string(next_++) + "/Operational"; }

 private:
  fs::path dir_;
  int next_ = 0;
};

Workspace& workspace() {
  static Workspace w;
  return w;
}

// Adds the CPU time of the whole process (every thread) while it is alive.
class CpuSpan {
 public:
  explicit CpuSpan(double& total) : total_(total), start_(std::clock()) {}
  ~CpuSpan() { total_ += static_cast<double>(std::clock() - start_) / CLOCKS_PER_SEC; }
  CpuSpan(const CpuSpan&) = delete;
  CpuSpan& operator=(const CpuSpan&) = delete;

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
  // The data a logon event carries beside its message, as "no_message"
  // ships it.
  r.data = {{"SubjectUserSid", "S-1-5-18"},
            {"SubjectUserName", "HOST1$"},
            {"SubjectDomainName", "WORKGROUP"},
            {"SubjectLogonId", "0x3e7"},
            {"TargetUserSid", "S-1-5-18"},
            {"TargetUserName", "SYSTEM"},
            {"TargetDomainName", "NT AUTHORITY"},
            {"TargetLogonId", "0x3e7"},
            {"LogonType", "5"},
            {"LogonProcessName", "Advapi  "},
            {"AuthenticationPackageName", "Negotiate"},
            {"ElevatedToken", "%%1842"}};
  return r;
}

void writeEvents(const std::string& channel, std::int64_t n) {
  evstore::ChannelWriter writer(workspace().store(), channel);
  for (std::int64_t i = 0; i < n; ++i) {
    evstore::EventRecord r = sampleEvent();
    if (!writer.append(r).ok()) std::abort();
  }
}

std::string bookmarkXml(const std::string& channel, std::uint64_t id) {
  return "<BookmarkList>\r\n  <Bookmark Channel='" + channel + "' RecordId='" + std::to_string(id) +
         "' IsCurrent='true'/>\r\n</BookmarkList>";
}

// One run of the input on `channel`, from its first record, shipping to a
// debug file; ends when the bookmark file holds record `lastId` (written
// with every tenth shipped record, so `lastId` is a multiple of ten).
class Shipping {
 public:
  Shipping(const std::string& channel, std::uint64_t lastId,
           pelto::winlog::RenderMode render = pelto::winlog::RenderMode::kFull)
      : channel_(channel), lastId_(lastId) {
    input_.Channel = channel;
    input_.Render = render;
    input_.BookDir = workspace().bookDir();
    input_.Common.Tag = "bench";
    input_.Common.MachineId = "bench-host";
    input_.Common.EventViewerDelta = 12;
    input_.Common.Output["bench"] = {
        std::make_shared<pelto::output::File>("bench", workspace().debugDir())};
    if (pelto::input::writeCurBookmark(input_.BookDir, channel, bookmarkXml(channel, 0))) {
      std::abort();
    }
    thread_ = std::thread([this] { input_.Read("bench-1", quit_, errors_, success_, false); });
  }
  ~Shipping() {
    quit_->close();
    thread_.join();
  }
  bool waitDone() {
    const std::string want = "RecordId='" + std::to_string(lastId_) + "'";
    const std::string path = pelto::input::buildPathBookDir(workspace().bookDir(), channel_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(path, std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      if (text.str().find(want) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

 private:
  std::string channel_;
  std::uint64_t lastId_;
  pelto::input::Winevtlog input_;
  pelto::Quit quit_ = std::make_shared<pelto::QuitSignal>();
  pelto::Channel<pelto::ErrorMessagePtr> errors_{16};
  pelto::Channel<std::string> success_{16};
  std::thread thread_;
};

void BM_StandInWrite(benchmark::State& state) {
  double cpu = 0;
  for (auto _ : state) {
    CpuSpan span(cpu);
    writeEvents(workspace().freshChannel(), state.range(0));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  perEvent(state, cpu);
}
BENCHMARK(BM_StandInWrite)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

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
    const std::string channel = workspace().freshChannel();
    writeEvents(channel, state.range(0));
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
    while (gDelivered.load(std::memory_order_relaxed) < state.range(0)) std::this_thread::yield();
    (void)pelto::winlog::CloseEventHandle(subscription.value());  // the measurement is over
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  perEvent(state, cpu);
}
BENCHMARK(BM_StandInDeliver)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ShipStored(benchmark::State& state) {
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string channel = workspace().freshChannel();
    writeEvents(channel, state.range(0));
    state.ResumeTiming();
    CpuSpan span(cpu);
    Shipping shipping(channel, static_cast<std::uint64_t>(state.range(0)),
                      static_cast<pelto::winlog::RenderMode>(state.range(1)));
    if (!shipping.waitDone()) {
      state.SkipWithError("events not shipped");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  perEvent(state, cpu);
}
BENCHMARK(BM_ShipStored)
    ->ArgNames({"events", "render"})
    ->Args({20000, static_cast<int>(pelto::winlog::RenderMode::kFull)})
    ->Args({20000, static_cast<int>(pelto::winlog::RenderMode::kNoMessage)})
    ->Args({20000, static_cast<int>(pelto::winlog::RenderMode::kXml)})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_WriteWhileShipping(benchmark::State& state) {
  double cpu = 0;
  for (auto _ : state) {
    CpuSpan span(cpu);
    const std::string channel = workspace().freshChannel();
    // The channel exists before the input subscribes, as on Windows: a
    // subscription to a channel nobody wrote to yet fails, and the run
    // would wait for events that never come.
    std::ofstream(evstore::channelPath(workspace().store(), channel), std::ios::app);
    Shipping shipping(channel, static_cast<std::uint64_t>(state.range(0)));
    writeEvents(channel, state.range(0));
    if (!shipping.waitDone()) {
      state.SkipWithError("events not shipped");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  perEvent(state, cpu);
}
BENCHMARK(BM_WriteWhileShipping)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CallbackReader(benchmark::State& state) {
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string channel = workspace().freshChannel();
    writeEvents(channel, state.range(0));
    state.ResumeTiming();
    CpuSpan span(cpu);
    std::shared_ptr<pelto::winlog::WinLogWatcher> watcher =
        pelto::winlog::NewWinLogWatcher().value();
    if (pelto::Error error = watcher->SubscribeFromBeginning(channel, "*")) {
      state.SkipWithError(error.message().c_str());
      break;
    }
    for (std::int64_t taken = 0; taken < state.range(0); ++taken) {
      if (!watcher->Event().receiveFor(std::chrono::seconds(60))) {
        state.SkipWithError("events not delivered");
        break;
      }
    }
    watcher->Shutdown();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  perEvent(state, cpu);
}
BENCHMARK(BM_CallbackReader)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BatchedReader(benchmark::State& state) {
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string channel = workspace().freshChannel();
    writeEvents(channel, state.range(0));
    state.ResumeTiming();
    CpuSpan span(cpu);
    pelto::Result<std::unique_ptr<pelto::winlog::EventReader>> created =
        pelto::winlog::EventReader::Create(channel, "*", {}, [] {});
    std::unique_ptr<pelto::winlog::EventReader> reader = std::move(created.value());
    if (pelto::Error error = reader->SubscribeFromBeginning()) {
      state.SkipWithError(error.message().c_str());
      break;
    }
    std::int64_t taken = 0;
    while (taken < state.range(0)) {
      pelto::Result<std::vector<pelto::winlog::EventReader::EventPtr>> batch =
          reader->Next(pelto::winlog::EventReader::kLargestBatch);
      if (!batch.ok()) {
        state.SkipWithError(batch.error().message().c_str());
        break;
      }
      taken += static_cast<std::int64_t>(batch->size());
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  perEvent(state, cpu);
}
BENCHMARK(BM_BatchedReader)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The input's info lines (start, timing) are not what is measured.
  pelto::agentlog::setLevel(pelto::agentlog::Level::kError);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
