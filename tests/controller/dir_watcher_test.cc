#include "controller/dir_watcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "controller/supervisor_fixture.h"
#include "support/eventually.h"

namespace pelto::testing {
namespace {

using namespace std::chrono_literals;

class DirWatcherTest : public SupervisorTest {
 protected:
  void TearDown() override {
    quit_->close();
    for (std::thread& t : watchers_) t.join();
    SupervisorTest::TearDown();
  }
  void watch(const std::string& dir) {
    watchers_.emplace_back([this, dir] { watchDir(dir, newFiles_, quit_, 20ms); });
  }
  // Creates files in `dir` until a notice arrives: the watcher's first watch
  // cannot be observed from outside, and files made before it are not new.
  std::string createUntilAnnounced(const fs::path& dir) {
    for (int i = 0; i < 300; ++i) {
      const fs::path path = dir / ("probe-" + std::to_string(i) + ".log");
      std::ofstream(path) << "x";
      if (auto notice = newFiles_.receiveFor(100ms)) return *notice;
    }
    return "";
  }

  Channel<std::string> newFiles_;
  Quit quit_ = std::make_shared<QuitSignal>();
  std::vector<std::thread> watchers_;
};

TEST_F(DirWatcherTest, OnlyFilesCreatedDirectlyInTheDirectoryAreAnnounced) {
  const fs::path d = dir_ / "watched";
  fs::create_directories(d / "sub");
  std::ofstream(d / "old.log") << "x";
  watch(d.string());
  const std::string first = createUntilAnnounced(d);
  ASSERT_NE(first, "");
  EXPECT_EQ(fs::path(first).parent_path(), d);
  std::ofstream(d / "sub" / "deeper.log") << "x";
  std::ofstream(d / "old.log", std::ios::app) << "written";
  // Made again after a deletion, a path is announced again: the supervisor
  // decides whether a routine follows it already.
  fs::remove(first);
  std::ofstream(first) << "again";
  std::ofstream(d / "new.log") << "x";
  std::vector<std::string> notices;
  while (auto notice = newFiles_.receiveFor(2s)) notices.push_back(*notice);
  // Probes made while the watcher was starting may be announced late.
  std::erase_if(notices, [&](const std::string& p) {
    return p.find("probe-") != std::string::npos && p != first;
  });
  EXPECT_EQ(notices, (std::vector<std::string>{first, (d / "new.log").string()}));
  const std::vector<LogEntry> entries = log();
  EXPECT_EQ(
      std::count(entries.begin(), entries.end(),
                 LogEntry{"debug", "New file creation in path: " + d.string() + ". File: new.log"}),
      1);
}

TEST_F(DirWatcherTest, MissingDirectoryIsLoggedAndTheWatcherWaitsForTheQuitQueue) {
  const std::string missing = (dir_ / "missing").string();
  watch(missing);
  std::vector<LogEntry> entries;
  testsupport::eventually([&] {
    entries = logAtLeast(agentlog::Level::kError);
    return !entries.empty();
  });
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].msg.rfind("Unable to watch path: " + missing + ". Error: ", 0), 0u)
      << entries[0].msg;
  const auto closed = std::chrono::steady_clock::now();
  quit_->close();
  watchers_.back().join();
  watchers_.pop_back();
  EXPECT_LT(std::chrono::steady_clock::now() - closed, 10s) << "not the 60-second idle wait";
}

// A watched directory deleted and made again is watched again: the files in
// it when the watch resumes and those created later are announced.
TEST_F(DirWatcherTest, ADirectoryThatComesBackIsWatchedAgain) {
#ifdef _WIN32
  // Windows keeps a directory with an open watch handle pending deletion:
  // under Wine no failure reached the watcher, so it never started looking
  // for the directory to come back.
  GTEST_SKIP() << "a deleted directory does not end its watch under Wine";
#endif
  const fs::path d = dir_ / "watched";
  fs::create_directories(d);
  watch(d.string());
  ASSERT_NE(createUntilAnnounced(d), "");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    fs::remove_all(d);
    // The watcher learns of the deletion, then polls for the directory.
    const LogEntry waiting{"info",
                           "Waiting for the watched directory " + d.string() + " to come back"};
    ASSERT_TRUE(testsupport::eventually([&] {
      const std::vector<LogEntry> entries = log();
      return std::find(entries.begin(), entries.end(), waiting) != entries.end();
    }));
    fs::create_directories(d);
    const std::string early = (d / ("early-" + std::to_string(round) + ".log")).string();
    std::ofstream(early) << "x";
    std::vector<std::string> notices;
    for (auto notice = newFiles_.receiveFor(30s); notice; notice = newFiles_.receiveFor(30s)) {
      notices.push_back(*notice);
      if (*notice == early) break;
    }
    EXPECT_EQ(notices.back(), early);
    // Later files come by notification, without a look at the directory.
    EXPECT_NE(createUntilAnnounced(d), "");
  }
  quit_->close();
  watchers_.back().join();
  watchers_.pop_back();
}

// A notifier fed by the test, so that what reaches the watcher, and when,
// is the test's choice: bursts and losses land while the watcher is held up
// announcing an earlier file.
class FedNotifier final : public platform::DirNotifier {
 public:
  Error watch(const std::string&) override { return Error(); }
  bool reportsEveryWrite() const override { return true; }
  bool watches(const std::string&) override { return true; }
  platform::DirEventQueue& events() override { return events_; }
  Channel<std::string>& errors() override { return errors_; }
  void close() override {
    events_.close();
    errors_.close();
  }
  void feed(const std::string& path, platform::DirEventKind kind) { events_.push({path, kind}); }

 private:
  platform::DirEventQueue events_{1000};
  Channel<std::string> errors_{16};
};

class HeldDirWatcherTest : public DirWatcherTest {
 protected:
  void SetUp() override {
    DirWatcherTest::SetUp();
    fs::create_directories(watched_);
    watchers_.emplace_back(
        [this] { watchDirWith(watched_.string(), notifier_, newFiles_, quit_, 20ms); });
  }
  void TearDown() override {
    quit_->close();
    newFiles_.close();
    DirWatcherTest::TearDown();
    notifier_.close();
  }
  std::string at(const std::string& name) const { return (watched_ / name).string(); }
  // The watcher announces `first`, and, until `second` is taken, is held up
  // announcing it: whatever is fed meanwhile waits in the queues.
  void holdWith(const std::string& first, const std::string& second) {
    notifier_.feed(first, platform::DirEventKind::kCreate);
    notifier_.feed(second, platform::DirEventKind::kCreate);
    ASSERT_EQ(newFiles_.receiveFor(30s), first);
  }
  std::vector<std::string> announcedUntilQuiet() {
    std::vector<std::string> notices;
    while (auto notice = newFiles_.receiveFor(1s)) notices.push_back(*notice);
    return notices;
  }

  const fs::path watched_ = dir_ / "watched";
  FedNotifier notifier_;
};

// However often a path is noticed in a burst, it is announced once, in the
// order first noticed; what is not a creation announces nothing.
TEST_F(HeldDirWatcherTest, ABurstAnnouncesEachPathOnce) {
  holdWith(at("first.log"), at("held.log"));
  for (int round = 0; round < 50; ++round) {
    for (const char* name : {"a.log", "b.log"}) {
      notifier_.feed(at(name), platform::DirEventKind::kCreate);
      notifier_.feed(at(name), platform::DirEventKind::kWrite);
      notifier_.feed(at(name), platform::DirEventKind::kRemove);
    }
  }
  notifier_.feed(at("written.log"), platform::DirEventKind::kWrite);
  EXPECT_EQ(announcedUntilQuiet(),
            (std::vector<std::string>{at("held.log"), at("a.log"), at("b.log")}));
}

// Notices lost: the directory is walked, every file in it announced once
// (with those noticed before the loss), one info line for the episode and
// no error.
TEST_F(HeldDirWatcherTest, LostNoticesAnnounceEveryFileInTheDirectoryOnce) {
  fs::create_directories(watched_ / "sub");
  std::vector<std::string> expected;
  for (int i = 0; i < 30; ++i) {
    const std::string name = "burst-" + std::to_string(i) + ".log";
    std::ofstream(watched_ / name) << "x";
    expected.push_back(at(name));
  }
  // held.log is not in the directory: it was noticed, then removed.
  holdWith(at("first.log"), at("held.log"));
  notifier_.feed(at("burst-1.log"), platform::DirEventKind::kCreate);
  notifier_.feed(watched_.string(), platform::DirEventKind::kLost);
  std::vector<std::string> notices = announcedUntilQuiet();
  expected.push_back(at("held.log"));
  std::sort(notices.begin(), notices.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(notices, expected);

  const std::vector<LogEntry> entries = log();
  EXPECT_EQ(std::count(entries.begin(), entries.end(),
                       LogEntry{"info", "Changes in path " + watched_.string() +
                                            " were missed: looking at every file in it again"}),
            1);
  EXPECT_TRUE(logAtLeast(agentlog::Level::kWarning).empty());

  // A later loss is another episode: the files are announced again (the
  // supervisor starts nothing for those it follows).
  notifier_.feed(watched_.string(), platform::DirEventKind::kLost);
  EXPECT_EQ(announcedUntilQuiet().size(), expected.size() - 1);
}

}  // namespace
}  // namespace pelto::testing
