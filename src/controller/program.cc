#include "controller/program.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "base/channel.h"
#include "common/agent_log.h"
#include "common/idle_file_watch.h"
#include "common/metrics.h"
#include "common/task_pool.h"
#include "config/configuration.h"
#include "controller/config_watcher.h"
#include "controller/dir_watcher.h"
#include "controller/metrics_listener.h"
#include "controller/routine_set.h"
#include "controller/routing.h"
#include "controller/supervisor.h"
#include "input/error_message.h"
#include "output/output_metrics.h"
#include "platform/descriptor_limit.h"
#include "platform/paths.h"
#include "platform/private_directory.h"
#include "platform/process_lock.h"
#include "platform/random_id.h"
#include "version_info.h"

namespace pelto {

namespace {

struct WorkingDirectory {
  std::string_view name;
  std::string_view failure;  // fatal message when it cannot be created
};

constexpr WorkingDirectory kWorkingDirectories[] = {
    {"position", "Cannot create position file directory: {}"},
    {"bookmark", "Cannot create booking file directory: {}"},
    {"csv_directory", "Cannot create csv file directory: {}"},
    {"debug_directory", "Cannot create output file directory: {}"},
};

// Held by the running agent in its base directory.
constexpr std::string_view kLockFileName = "pelto.lock";

std::string limitText(std::uint64_t limit) {
  // RLIM_INFINITY on every Linux ABI.
  return limit == ~std::uint64_t{0} ? "unlimited" : std::to_string(limit);
}

// A base directory made before the agent made it private inherited an access
// list that lets every user read what is in it and plant files there. A
// volume's root is never locked down: it is not the agent's.
void protectBaseDirectory(const std::string& directory) {
  if (platform::parentDirectory(directory) == directory) return;
  Result<platform::DirectoryProtection> protection = platform::protectDirectory(directory);
  if (!protection.ok()) {
    agentlog::warning(fmt::format(
        "Cannot make the base directory {} private ({}): other users may read and write in "
        "it. To fix it, run as an administrator: icacls \"{}\" /inheritance:r /grant:r "
        "*S-1-5-18:(OI)(CI)F *S-1-5-32-544:(OI)(CI)F",
        directory, protection.error().message(), directory));
    return;
  }
  if (protection->changed) {
    agentlog::warning(fmt::format(
        "The base directory {} could be written by users other than SYSTEM and Administrators: "
        "its access list now gives only SYSTEM and Administrators full control, inherits "
        "nothing from above and is handed down to everything in it (it was {})",
        directory, protection->before));
  }
}

void raiseOpenFileLimit() {
  Result<platform::DescriptorLimits> limits = platform::raiseDescriptorLimit();
  if (!limits.ok()) {
    agentlog::warning(
        fmt::format("Cannot raise the open file limit: {}", limits.error().message()));
    return;
  }
  if (!limits->applies) return;
  agentlog::info(fmt::format("Open file limit: soft {} (was {}), hard {}", limitText(limits->soft),
                             limitText(limits->softBefore), limitText(limits->hard)));
}

void setLevelFrom(const std::string& debugLevel) {
  using agentlog::Level;
  static const std::map<std::string, Level, std::less<>> kLevels = {
      {"debug", Level::kDebug},     {"info", Level::kInfo},   {"warn", Level::kWarning},
      {"warning", Level::kWarning}, {"error", Level::kError}, {"fatal", Level::kFatal},
  };
  auto it = kLevels.find(debugLevel);
  if (it == kLevels.end()) {
    // Set first: the line then reports what is already true, and an earlier
    // level of "error" cannot hide it.
    agentlog::setLevel(Level::kInfo);
    agentlog::warning("Specified debug level not supported. Debug level set to default (info).");
    return;
  }
  agentlog::setLevel(it->second);
}

std::shared_ptr<metrics::Gauge> processGauge(std::string_view name, std::string_view help) {
  return metrics::registry().gauge(name, help, {}, metrics::Keep::kAlways);
}

// The usual "info" series: always 1, its labels say what runs, so that a
// dashboard can tell hosts apart by release.
std::shared_ptr<metrics::Gauge> buildInfoGauge() {
  std::shared_ptr<metrics::Gauge> gauge = metrics::registry().gauge(
      "pelto_build_info", "The agent's version and source revision, in the labels; always 1.",
      {{"version", PELTO_VERSION}, {"commit", PELTO_SHA1GITVER}}, metrics::Keep::kAlways);
  gauge->set(1);
  return gauge;
}

}  // namespace

class Program::Impl : private RoutineHost {
 public:
  Impl(ProcessPaths paths, ProgramTimings timings) : paths_(std::move(paths)), timings_(timings) {}

  ~Impl() { endMainRoutine(); }

  Error start() {
    agentlog::setReportCaller(false);
    if (platform::runsInteractively()) {
      agentlog::fatal("Someone try to run Pelto in terminal. Error!");
    }
    // Two agents on one base directory would both ship every line and
    // fight over the position files: the second ends here, before it
    // writes anything there.
    Result<std::unique_ptr<platform::ProcessLock>> lock =
        platform::ProcessLock::acquire(platform::joinPath(paths_.baseDirectory, kLockFileName));
    if (!lock.ok()) {
      agentlog::fatal(fmt::format("Cannot run Pelto on the base directory {}: {}",
                                  paths_.baseDirectory, lock.error().message()));
    }
    baseDirectoryLock_ = std::move(*lock);
    agentlog::info("Running under service manager.");
    agentlog::info("[+] Pelto correctly started.");
    agentlog::info(fmt::format("[+] Pelto's base directory set to: {}", paths_.baseDirectory));
    agentlog::info(
        fmt::format("[+] Pelto's configuration file set to: {}", paths_.configurationPath));
    protectBaseDirectory(paths_.baseDirectory);
    raiseOpenFileLimit();
    {
      std::lock_guard lock(mu_);
      if (stopping_) return Error();
      quitCanal_ = std::make_shared<QuitSignal>();
      quitCanal_->attach(wakeup_);
    }
    mainRoutine_ = std::thread([this] { run(); });
    return Error();
  }

  Error stop() {
    agentlog::info("Sending stop message to channels... this will take 10s");
    signalStop();
    std::this_thread::sleep_for(timings_.stopPause);
    agentlog::info("[+] Pelto correctly stopped.");
    std::this_thread::sleep_for(timings_.stopTail);
    endMainRoutine();
    return Error();
  }

 private:
  void signalStop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      // During the pause of a configuration change this queue is already
      // closed; closing is idempotent, and the main routine sees stopping_
      // before it would launch another generation.
      if (quitCanal_) quitCanal_->close();
    }
    // Routines sleeping in a back-off end now instead of reading again.
    processStop_->close();
    wakeup_->notify();
  }

  void endMainRoutine() {
    signalStop();
    if (mainRoutine_.joinable()) mainRoutine_.join();
  }

  bool isStopping() {
    std::lock_guard lock(mu_);
    return stopping_;
  }

  Quit currentQuit() {
    std::lock_guard lock(mu_);
    return quitCanal_;
  }

  void run() {
    for (const WorkingDirectory& dir : kWorkingDirectories) {
      std::string path = platform::joinPath(paths_.baseDirectory, dir.name);
      Error err = platform::makePrivateDirectory(path);
      if (err && err.code() != ErrorCode::kAlreadyExists) {
        agentlog::fatal(fmt::format(fmt::runtime(dir.failure), err.message()));
      }
      workingDirectories_.emplace(dir.name, std::move(path));
    }
    supervisor_.emplace(
        WorkingDirectories{workingDirectories_["position"], workingDirectories_["bookmark"],
                           workingDirectories_["csv_directory"],
                           workingDirectories_["debug_directory"]},
        static_cast<RoutineHost&>(*this), platform::randomUuid, &idleFiles_);
    newFileCanal_.attach(wakeup_);
    refreshCanal_.attach(wakeup_);
    successCanal_.attach(wakeup_);
    errCanal_.attach(wakeup_);

    runRoutines();
    startConfigWatcher({});
    serve();

    // Routines and watchers blocked on a report must see the end, not wait
    // for a main loop that is gone.
    newFileCanal_.close();
    refreshCanal_.close();
    successCanal_.close();
    errCanal_.close();
    if (watcher_.joinable()) watcher_.join();
    // Routines see the closed quit queue within their poll interval. One
    // held up in a send to a collector that does not answer would wait until
    // the send gives up, minutes later; closing its outputs ends the send,
    // and the record is sent again after the next start.
    if (!routines_.waitIdleFor(timings_.stopPause / 2)) {
      supervisor_->closeOutputs(supervisor_->generation());
    }
    routines_.joinAll();
    // Its answers read the fields below, which end with the main routine.
    listener_.reset();
  }

  void serve() {
    auto nextReap = std::chrono::steady_clock::now() + kReapInterval;
    while (!isStopping()) {
      const std::uint64_t seen = wakeup_->generation();
      if (std::chrono::steady_clock::now() >= nextReap) {
        routines_.reap();
        nextReap = std::chrono::steady_clock::now() + kReapInterval;
      }
      if (auto path = newFileCanal_.tryReceive()) {
        supervisor_->newFile(*path);
      } else if (auto changed = refreshCanal_.tryReceive()) {
        if (*changed) {
          if (!reload()) return;
        } else {
          startConfigWatcher(timings_.missingConfigRetry);
        }
      } else if (auto id = successCanal_.tryReceive()) {
        supervisor_->manageRecover(*id);
        noteRestarting();
      } else if (auto report = errCanal_.tryReceive()) {
        if (*report) supervisor_->manageError(**report);
        noteRestarting();
      } else {
        routinesRunning_->set(static_cast<std::int64_t>(routines_.running()));
        const auto now = std::chrono::steady_clock::now();
        supervisor_->lookForChannels(now);
        std::chrono::steady_clock::duration wait = kReapInterval;
        if (auto look = supervisor_->nextChannelLook()) {
          wait = std::clamp<std::chrono::steady_clock::duration>(
              *look - now, std::chrono::milliseconds(10), kReapInterval);
        }
        wakeup_->waitChange(seen, wait);
      }
    }
  }

  // The configuration changed: end this generation, pause, start the next.
  // Returns false when the agent is stopping and no generation follows.
  bool reload() {
    agentlog::info("The configuration file was modified. Restarting all the routines...");
    Quit old = currentQuit();
    old->close();
    if (watcher_.joinable()) watcher_.join();
    // A stop during the pause ends the wait and the generation change.
    const auto pauseEnd = std::chrono::steady_clock::now() + timings_.reloadPause;
    for (auto now = std::chrono::steady_clock::now(); now < pauseEnd && !isStopping();
         now = std::chrono::steady_clock::now()) {
      wakeup_->waitChange(wakeup_->generation(), pauseEnd - now);
    }
    {
      std::lock_guard lock(mu_);
      if (stopping_) return false;
      quitCanal_ = std::make_shared<QuitSignal>();
      quitCanal_->attach(wakeup_);
    }
    // Routines of the ended generation that are still held up in a send
    // would read beside the next generation's: end their sends.
    supervisor_->closeOutputs(supervisor_->generation());
    runRoutines();
    startConfigWatcher({});
    return true;
  }

  void runRoutines() {
    const std::string backup = paths_.configurationPath + ".backup";
    Result<Configuration> loaded = parseConf(paths_.configurationPath, backup);
    const bool usedBackup = !loaded;
    if (!loaded) {
      agentlog::warning(
          fmt::format("Cannot correctly parse configuration file: {}", loaded.error().message()));
      agentlog::info("Trying backup configuration file...");
      loaded = parseConf(backup, backup);
      if (!loaded) {
        agentlog::fatal(fmt::format("Cannot correctly parse configuration .backup file: {}",
                                    loaded.error().message()));
      }
      agentlog::warning(
          "Running with backup configuration file, check the main configuration file!");
    }
    for (const std::string& warning : loaded->Warnings) agentlog::warning(warning);
    backupInUse_->set(usedBackup ? 1 : 0);
    supervisor_->setConfiguration(std::move(loaded.value()));
    setLevelFrom(supervisor_->configuration().Settings.DebugLevel);
    warnAboutUncheckedCertificates(supervisor_->configuration().Output);
    listenForMetrics(supervisor_->configuration().Settings.MetricsAddress);
    supervisor_->compileInputOutputRegex();
    supervisor_->launchAll();
    generation_->set(static_cast<std::int64_t>(supervisor_->generation()));
    noteRestarting();
  }

  // Starts, moves or ends the listener as the configuration's address
  // says. An address that cannot be bound is logged, and the agent runs on
  // without metrics.
  void listenForMetrics(const std::string& address) {
    if (listener_ != nullptr && listener_->address() == address) return;
    listener_.reset();
    if (address.empty()) return;
    Result<std::unique_ptr<MetricsListener>> started =
        MetricsListener::start(address, metrics::registry(), [this] { return unwell(); });
    if (!started.ok()) {
      agentlog::error(fmt::format("Cannot serve metrics on {}: {}. Running without metrics.",
                                  address, started.error().message()));
      return;
    }
    listener_ = std::move(*started);
    agentlog::info(fmt::format("Serving metrics and health on {}", address));
  }

  // The routines of this generation that failed and have not recovered,
  // for the figures and /health. Main routine only.
  void noteRestarting() {
    std::vector<std::string> restarting;
    for (const auto& [id, entry] : supervisor_->attemptsMap()) {
      if (entry.retry > 0 && entry.generation == supervisor_->generation()) {
        restarting.push_back("routine restarting: " + entry.source);
      }
    }
    routinesRestarting_->set(static_cast<std::int64_t>(restarting.size()));
    routinesRunning_->set(static_cast<std::int64_t>(routines_.running()));
    std::lock_guard lock(healthMu_);
    restarting_ = std::move(restarting);
  }

  // What /health reports: the routines restarting, and the collectors that
  // stopped answering or have kept records waiting for healthInterval.
  std::vector<std::string> unwell() {
    std::vector<std::string> failing;
    {
      std::lock_guard lock(healthMu_);
      failing = restarting_;
    }
    const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    const std::int64_t interval =
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(timings_.healthInterval)
            .count();
    for (const std::shared_ptr<output::OutputMetrics>& out : output::OutputMetrics::all()) {
      if (out->stalled->value() > 0) {
        failing.push_back("collector stalled: " + out->name);
      } else if (out->inFlight->value() > 0 &&
                 now - out->lastProgress.load(std::memory_order_relaxed) > interval) {
        failing.push_back("collector not acknowledging: " + out->name);
      }
    }
    return failing;
  }

  void startConfigWatcher(std::chrono::milliseconds startDelay) {
    if (watcher_.joinable()) watcher_.join();
    const auto period =
        timings_.refreshUnit * supervisor_->configuration().Settings.RefreshIntervalMinute;
    watcher_ = std::thread([this, period, startDelay, quit = currentQuit()] {
      watchFile(paths_.configurationPath, period, refreshCanal_, quit, startDelay);
    });
  }

  // RoutineHost: every routine gets the quit queue current when it starts.
  void startInput(const std::string& id, std::shared_ptr<input::Input> input) override {
    input::RoutineCall call{id, currentQuit(), &errCanal_, &successCanal_, false};
    routines_.start([&](RoutineEnded ended) {
      return input::startRoutine(std::move(input), pool_, std::move(call), std::move(ended));
    });
  }
  void restartInput(const std::string& id, std::shared_ptr<input::Input> input,
                    std::chrono::seconds delay) override {
    input::RoutineCall call{id, currentQuit(), &errCanal_, &successCanal_, true};
    routines_.start([&](RoutineEnded ended) {
      return input::startAfterBackOff(std::move(input), pool_, delay, processStop_, std::move(call),
                                      std::move(ended));
    });
  }
  void watchDirectory(const std::string& dir) override {
    routines_.spawn([this, dir, quit = currentQuit()] { watchDir(dir, newFileCanal_, quit); });
  }

  // How often the main routine joins the routines that have ended.
  static constexpr std::chrono::seconds kReapInterval{5};
  static constexpr std::size_t kPoolThreads = 4;
  static constexpr std::size_t kMostPoolThreads = 32;

  const ProcessPaths paths_;
  const ProgramTimings timings_;
  // Taken by start(), released when the program ends.
  std::unique_ptr<platform::ProcessLock> baseDirectoryLock_;
  const std::shared_ptr<Wakeup> wakeup_ = std::make_shared<Wakeup>();
  // Closed once, when the agent stops: ends back-off sleeps, which a
  // configuration change leaves running.
  const Quit processStop_ = std::make_shared<QuitSignal>();

  std::mutex mu_;
  // Shared with stop(), guarded by mu_.
  bool stopping_ = false;
  Quit quitCanal_;

  // Owned by the main routine.
  std::thread mainRoutine_;
  std::thread watcher_;
  Channel<std::string> newFileCanal_;
  Channel<bool> refreshCanal_;
  Channel<std::string> successCanal_;
  Channel<ErrorMessagePtr> errCanal_;
  std::map<std::string, std::string, std::less<>> workingDirectories_;
  // Declared before the routines, which wait on it until they are joined.
  IdleFileWatch idleFiles_;
  // The threads the input routines run on: a few, more while routines are
  // held up in a send to a collector that does not answer. Declared before
  // the routines, whose tasks it runs until they have ended.
  TaskPool pool_{kPoolThreads, kMostPoolThreads};
  // Declared after the queues: its routines use them until they are joined.
  RoutineSet routines_;
  std::optional<Supervisor> supervisor_;

  // The process's figures, set by the main routine.
  const std::shared_ptr<metrics::Gauge> routinesRunning_ =
      processGauge("pelto_routines_running", "Input routines and directory watchers running.");
  const std::shared_ptr<metrics::Gauge> routinesRestarting_ = processGauge(
      "pelto_routines_restarting", "Input routines that failed and have not recovered yet.");
  const std::shared_ptr<metrics::Gauge> generation_ =
      processGauge("pelto_configuration_generation", "Configurations loaded since the start.");
  const std::shared_ptr<metrics::Gauge> buildInfo_ = buildInfoGauge();
  const std::shared_ptr<metrics::Gauge> backupInUse_ = processGauge(
      "pelto_configuration_backup_in_use",
      "1 while the agent runs on the backup configuration, the main one being invalid.");
  std::mutex healthMu_;
  std::vector<std::string> restarting_;  // guarded by healthMu_
  // Last: its answers read the fields above. Ended by the main routine.
  std::unique_ptr<MetricsListener> listener_;
};

Program::Program(ProcessPaths paths, ProgramTimings timings)
    : impl_(std::make_unique<Impl>(std::move(paths), timings)) {}

Program::~Program() = default;

Error Program::start() { return impl_->start(); }

Error Program::stop() { return impl_->stop(); }

}  // namespace pelto
