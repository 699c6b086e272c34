// A followed file rotated while an application keeps writing to it, the way
// hosts rotate logs every day, and an agent stopped or killed around a
// rotation: every line arrives, and few arrive twice.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <ostream>
#include <set>

#include "e2e/agent_harness.h"

namespace pelto::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

enum class Rotation { kRenameAndCreate, kCopyAndTruncate };

// The log of an application writing numbered lines "app.log <n> xxx..." at
// a steady pace on a thread of its own, and rotating it when told to, in
// the pauses between its writes, as a logger and its rotation tool do.
class ApplicationLog {
 public:
  // Its first line is numbered `firstLine`: those before are in the file.
  ApplicationLog(fs::path file, int linesPerSecond, int firstLine = 0)
      : file_(std::move(file)),
        linesPerTick_(static_cast<int>(linesPerSecond * kTick / 1s)),
        written_(firstLine) {
    thread_ = std::thread([this] { run(); });
  }
  ~ApplicationLog() { stop(); }

  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }

  // The application stops writing for a while, and goes on at its pace.
  void pause() {
    std::lock_guard lock(mu_);
    paused_ = true;
  }
  void resume() {
    std::lock_guard lock(mu_);
    paused_ = false;
  }

  // The number of the next line: the lines before it are in the file.
  int written() const { return written_; }
  bool waitForWritten(int lines) const {
    return eventually([&] { return written_ >= lines; }, 60s);
  }

  // The older copies move up one number (app.log.1 to app.log.2 ...), then
  // the file becomes app.log.1: renamed, and a new file created in its
  // place, or copied and cut to nothing.
  // A copy and truncate `whileWriting` is done as a host's rotation tool
  // does it, without waiting for a pause: what the application writes
  // between the copy and the cut is in neither file.
  void rotate(Rotation how, bool whileWriting = false) {
    std::unique_lock lock(mu_);
    for (int k = rotations_; k >= 1; --k) fs::rename(copy(k), copy(k + 1));
    ++rotations_;
    if (how == Rotation::kRenameAndCreate) {
      out_.close();
      fs::rename(file_, copy(1));
      out_.open(file_, std::ios::binary | std::ios::app);
    } else {
      if (whileWriting) lock.unlock();
      fs::copy_file(file_, copy(1));
      fs::resize_file(file_, 0);
    }
  }

  // The numbers of the lines in the file and its copies now.
  std::set<int> linesOnDisk() const {
    std::set<int> found;
    const std::string prefix = file_.filename().string();
    for (const fs::directory_entry& entry : fs::directory_iterator(file_.parent_path())) {
      if (!entry.path().filename().string().starts_with(prefix)) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::string name;
      int number = 0;
      std::string rest;
      while (in >> name >> number && std::getline(in, rest)) {
        if (name == prefix) found.insert(number);
      }
    }
    return found;
  }

 private:
  static constexpr std::chrono::milliseconds kTick{5};

  fs::path copy(int k) const { return fs::path(file_.string() + "." + std::to_string(k)); }

  void run() {
    const std::string padding(80, 'x');
    auto next = std::chrono::steady_clock::now();
    while (!stopping_) {
      {
        std::lock_guard lock(mu_);
        if (!paused_) {
          if (!out_.is_open()) out_.open(file_, std::ios::binary | std::ios::app);
          std::string lines;
          for (int i = 0; i < linesPerTick_; ++i) {
            lines += "app.log " + std::to_string(written_ + i) + " " + padding + "\n";
          }
          // One write per tick, appended at the end even after a cut.
          out_ << lines << std::flush;
          written_ += linesPerTick_;
        }
      }
      // The pace holds from now on: no burst after a pause.
      next = std::max(next + kTick, std::chrono::steady_clock::now());
      std::this_thread::sleep_until(next);
    }
  }

  const fs::path file_;
  const int linesPerTick_;
  std::mutex mu_;      // guards out_, rotations_ and paused_
  std::ofstream out_;  // opened in append mode
  int rotations_ = 0;  // copies app.log.1 ... app.log.<rotations_> exist
  bool paused_ = false;
  std::atomic<int> written_{0};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

enum class Interruption { kNone, kStop, kKill };

struct RotationCase {
  const char* name = "";
  Rotation rotation = Rotation::kRenameAndCreate;
  bool newFile = false;                     // "new_file"
  Interruption then = Interruption::kNone;  // right after each rotation
  // The interruption comes first, while the application writes on; the
  // rotation happens while the agent is down.
  bool rotatedWhileDown = false;
  int rotations = 0;
  bool toCollector = false;  // else to the debug file
  // The file appears only once the agent runs, with "read_from_head" false;
  // else it is there (empty) at the start, with "read_from_head" true.
  bool createdAfterStart = false;
  // "filename" and "exclude": the README's pattern selects the rotated
  // names too, and no line may arrive twice.
  bool rotatedNamesSelected = false;
  // Rotations in each absence of the agent (rotatedWhileDown).
  int rotationsWhileDown = 1;
  // Rotated this often for kStormFor, instead of `rotations` times.
  std::chrono::milliseconds stormEvery{0};
};

std::ostream& operator<<(std::ostream& out, const RotationCase& c) { return out << c.name; }

constexpr int kLinesPerSecond = 2000;
constexpr int kLinesBetweenRotations = 1000;
// Lines written while an interrupted agent is down.
// More than before the rotation: a position of the old file would fall
// inside the new one.
constexpr int kLinesWhileDown = 1500;
// The duplicates a rotation or a stop may cost.
constexpr int kTwicePerEvent = 10;
constexpr std::chrono::seconds kStormFor{10};

class RotationTest : public ::testing::TestWithParam<RotationCase> {
 protected:
  json configuration(const fs::path& logs) const {
    const RotationCase& c = GetParam();
    const json output = c.toCollector
                            ? json{{"type", "fluentd"},
                                   {"tag", "app"},
                                   {"host", "127.0.0.1"},
                                   {"port", collector_.port()}}
                            : json{{"type", "file"}, {"tag", "app"}, {"filename", "all.txt"}};
    return {
        {"settings",
         {{"machine_id", "e2e-host"}, {"debug_level", c.createdAfterStart ? "debug" : "info"}}},
        {"input",
         {{{"type", "tail"},
           {"tag", "app"},
           {"dir", logs.string()},
           {"filename", c.rotatedNamesSelected ? "^app\\.log" : "\\.log$"},
           {"exclude", "\\.gz$"},
           {"new_file", c.newFile},
           {"read_from_head", !c.createdAfterStart}}}},
        {"output", {output}},
    };
  }

  LineCounts arrived() const {
    if (GetParam().toCollector) return countLines(collector_);
    return countLines(agent_.debugLines("all.txt").records);
  }

  // Waits until lines 0 to `lines` - 1 have arrived.
  bool waitForArrival(int lines) {
    return eventually(
        [&] {
          agent_.collectOutput();
          if (!GetParam().toCollector &&
              agent_.debugLineCount("all.txt") < static_cast<std::size_t>(lines)) {
            return false;
          }
          return allArrived(arrived(), {{"app.log", lines}});
        },
        60s);
  }

  // The directory watcher starts after the agent logged its start, at a
  // moment the test cannot see: files are created until one is announced.
  bool waitForDirectoryWatch(const fs::path& logs) {
    for (int k = 0; k < 20; ++k) {
      const fs::path probe = logs / ("probe-" + std::to_string(k) + ".log");
      std::ofstream(probe, std::ios::binary) << "probe\n";
      if (agent_.waitForLog("Received new file creation: " + probe.string(), 1, 5s)) return true;
    }
    return false;
  }

  testsupport::TestCollector collector_;
  AgentRun agent_;
};

TEST_P(RotationTest, EveryLineArrivesAndFewTwice) {
  const RotationCase& c = GetParam();
  if (c.toCollector) {
    ASSERT_FALSE(collector_.start());
  }
  const fs::path logs = agent_.dir("logs");
  const fs::path file = logs / "app.log";
  if (!c.createdAfterStart) std::ofstream(file, std::ios::binary);
  agent_.writeConf(configuration(logs));
  ASSERT_EQ(agent_.start(), "");
  int firstLine = 0;
  if (c.createdAfterStart) {
    ASSERT_TRUE(waitForDirectoryWatch(logs)) << agent_.log();
    // The file appears with lines in it, so that the agent surely opens it
    // after its first line.
    firstLine = 100;
    const fs::path staged = logs / "app.staged";
    {
      std::ofstream out(staged, std::ios::binary);
      for (int i = 0; i < firstLine; ++i) out << "app.log " << i << "\n";
    }
    fs::rename(staged, file);
  }

  ApplicationLog application(file, kLinesPerSecond, firstLine);
  int events = 0;
  int writtenBeforeStart = 0;
  for (int r = 1; r <= c.rotations; ++r) {
    ASSERT_TRUE(application.waitForWritten(r * kLinesBetweenRotations));
    if (c.rotatedWhileDown) {
      // One rotation per absence: the generation found at a restart is
      // read before the next interruption.
      ASSERT_TRUE(waitForArrival(writtenBeforeStart))
          << checkDelivery(arrived(), {{"app.log", writtenBeforeStart}}, 1 << 30) << "\n"
          << agent_.log();
      if (c.then == Interruption::kStop) {
        ASSERT_EQ(agent_.stop(), "");
      } else {
        agent_.kill();
      }
      // The old file grows after the agent ended, then leaves the path.
      for (int k = 0; k < c.rotationsWhileDown; ++k) {
        ASSERT_TRUE(application.waitForWritten(application.written() + 100));
        application.rotate(c.rotation);
        ++events;
      }
      ++events;
      ASSERT_TRUE(application.waitForWritten(application.written() + kLinesWhileDown));
      writtenBeforeStart = application.written();
      ASSERT_EQ(agent_.start(), "");
      continue;
    }
    if (c.then != Interruption::kNone) {
      // Lines the agent has not read from the old file when it ends are out
      // of its reach once that file has another name: they are read first.
      application.pause();
      ASSERT_TRUE(waitForArrival(application.written()))
          << checkDelivery(arrived(), {{"app.log", application.written()}}, 1 << 30) << "\n"
          << agent_.log();
    }
    application.rotate(c.rotation);
    ++events;
    if (c.then == Interruption::kNone) continue;
    // A few lines in the new file before the agent ends, more while it is
    // down.
    application.resume();
    ASSERT_TRUE(application.waitForWritten(application.written() + 10));
    application.pause();
    if (c.then == Interruption::kStop) {
      ASSERT_EQ(agent_.stop(), "");
    } else {
      agent_.kill();
    }
    ++events;
    application.resume();
    ASSERT_TRUE(application.waitForWritten(application.written() + kLinesWhileDown));
    ASSERT_EQ(agent_.start(), "");
  }
  if (c.stormEvery > 0ms) {
    ASSERT_TRUE(application.waitForWritten(kLinesBetweenRotations));
    // The pace of the rotations is the load itself, not a wait for a
    // condition.
    const auto end = std::chrono::steady_clock::now() + kStormFor;
    for (auto next = std::chrono::steady_clock::now(); next < end; next += c.stormEvery) {
      std::this_thread::sleep_until(next);
      application.rotate(c.rotation, true);
      ++events;
    }
  }
  ASSERT_TRUE(application.waitForWritten(application.written() + kLinesBetweenRotations));
  ASSERT_TRUE(application.waitForWritten((c.rotations + 1) * kLinesBetweenRotations));
  application.stop();

  if (c.stormEvery > 0ms) {
    // Lines that a copy and truncate cut away before they were copied can
    // reach no one: every line still on disk must arrive.
    const int written = application.written();
    const std::set<int> onDisk = application.linesOnDisk();
    const auto lostAndTwice = [&] {
      agent_.collectOutput();
      const LineCounts counts = arrived();
      const auto found = counts.find("app.log");
      std::pair<int, int> result{0, 0};
      for (int line : onDisk) {
        const int times =
            found == counts.end() || !found->second.contains(line) ? 0 : found->second.at(line);
        if (times == 0) ++result.first;
        if (times > 1) ++result.second;
      }
      return result;
    };
    EXPECT_TRUE(eventually([&] { return lostAndTwice().first == 0; }, 60s))
        << lostAndTwice().first << " of the lines on disk never arrived\n"
        << checkDelivery(arrived(), {{"app.log", written}}, 1 << 30) << "\n"
        << agent_.log();
    const auto [lost, twice] = lostAndTwice();
    const int cutAway = written - static_cast<int>(onDisk.size());
    std::cout << events << " rotations, " << written << " lines written, " << cutAway
              << " cut away by the rotations before they were copied, " << lost
              << " on disk that never arrived, " << twice << " arrived twice\n";
    if (c.rotation == Rotation::kRenameAndCreate) {
      EXPECT_EQ(cutAway, 0);
    }
    EXPECT_EQ(lost, 0);
    EXPECT_LE(twice, kTwicePerEvent * events);
    return;
  }

  const int written = application.written();
  EXPECT_TRUE(waitForArrival(written))
      << checkDelivery(arrived(), {{"app.log", written}}, 1 << 30) << "\n"
      << agent_.log();
  const int maxTwice = c.rotatedNamesSelected ? 0 : kTwicePerEvent * std::max(events, 1);
  EXPECT_EQ(checkDelivery(arrived(), {{"app.log", written}}, maxTwice), "");
  if (!c.toCollector) {
    const AgentRun::DebugLines debug = agent_.debugLines("all.txt");
    EXPECT_TRUE(debug.corrupt.empty())
        << debug.corrupt.size() << " corrupt lines, the first: " << debug.corrupt.front();
    EXPECT_EQ(debug.unfinished, "");
  }
  // The agent is killed on the way out: a stop takes seconds and is
  // checked elsewhere.
}

INSTANTIATE_TEST_SUITE_P(
    Rotation, RotationTest,
    ::testing::Values(RotationCase{.name = "RenameAndCreateWithNewFileWatch",
                                   .rotation = Rotation::kRenameAndCreate,
                                   .newFile = true,
                                   .rotations = 3},
                      RotationCase{.name = "RenameAndCreateWithoutNewFileWatch",
                                   .rotation = Rotation::kRenameAndCreate,
                                   .rotations = 3},
                      RotationCase{.name = "CopyAndTruncateWithTheCopyBeside",
                                   .rotation = Rotation::kCopyAndTruncate,
                                   .rotations = 3},
                      RotationCase{.name = "RenameAndCreateThenStop",
                                   .rotation = Rotation::kRenameAndCreate,
                                   .then = Interruption::kStop,
                                   .rotations = 2},
                      RotationCase{.name = "RenameAndCreateThenKillToCollector",
                                   .rotation = Rotation::kRenameAndCreate,
                                   .then = Interruption::kKill,
                                   .rotations = 2,
                                   .toCollector = true},
                      RotationCase{.name = "RenamedWhileStoppedToCollector",
                                   .rotation = Rotation::kRenameAndCreate,
                                   .then = Interruption::kStop,
                                   .rotatedWhileDown = true,
                                   .rotations = 1,
                                   .toCollector = true},
                      RotationCase{.name = "CopiedAndTruncatedWhileStoppedToCollector",
                                   .rotation = Rotation::kCopyAndTruncate,
                                   .then = Interruption::kStop,
                                   .rotatedWhileDown = true,
                                   .rotations = 1,
                                   .toCollector = true},
                      RotationCase{.name = "RenamedWhileKilledToCollector",
                                   .rotation = Rotation::kRenameAndCreate,
                                   .then = Interruption::kKill,
                                   .rotatedWhileDown = true,
                                   .rotations = 3,
                                   .toCollector = true},
                      RotationCase{.name = "CopiedAndTruncatedWhileKilledToCollector",
                                   .rotation = Rotation::kCopyAndTruncate,
                                   .then = Interruption::kKill,
                                   .rotatedWhileDown = true,
                                   .rotations = 3,
                                   .toCollector = true},
                      RotationCase{.name = "RenamedTwiceWhileKilledToCollector",
                                   .rotation = Rotation::kRenameAndCreate,
                                   .then = Interruption::kKill,
                                   .rotatedWhileDown = true,
                                   .rotations = 2,
                                   .toCollector = true,
                                   .rotationsWhileDown = 2},
                      RotationCase{.name = "RotatedNamesSelectedByThePattern",
                                   .rotation = Rotation::kRenameAndCreate,
                                   .newFile = true,
                                   .rotations = 3,
                                   .rotatedNamesSelected = true},
                      RotationCase{.name = "RenameAndCreateStorm",
                                   .rotation = Rotation::kRenameAndCreate,
                                   .stormEvery = 100ms},
                      RotationCase{.name = "CopyAndTruncateStorm",
                                   .rotation = Rotation::kCopyAndTruncate,
                                   .stormEvery = 100ms},
                      RotationCase{.name = "NewFileAfterStartFromItsHead",
                                   .newFile = true,
                                   .rotations = 0,
                                   .createdAfterStart = true}),
    [](const ::testing::TestParamInfo<RotationCase>& info) {
      return std::string(info.param.name);
    });

}  // namespace
}  // namespace pelto::e2e
