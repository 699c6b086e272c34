#include "common/idle_file_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "support/temp_dir.h"

namespace pelto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

void write(const fs::path& path, const std::string& text, std::ios::openmode mode) {
  std::ofstream out(path, std::ios::binary | mode);
  out << text;
}

platform::PathState stateOf(const fs::path& path) {
  Result<platform::PathState> state = platform::stateOf(path.string());
  EXPECT_TRUE(state.ok()) << path;
  return state.ok() ? *state : platform::PathState{};
}

// A waitForChange on its own thread, so that the test can change the file
// meanwhile and see whether the wait ended.
class Waiting {
 public:
  Waiting(IdleFileWatch& watch, const fs::path& path, QuitSignal& quit,
          Clock::duration timeout = IdleFileWatch::kLongestSleep)
      : state_(stateOf(path)), thread_([&watch, &quit, path = path.string(), timeout, this] {
          const auto start = Clock::now();
          watch.waitForChange(path, state_, quit, timeout);
          took_ = Clock::now() - start;
          done_ = true;
        }) {}
  ~Waiting() {
    if (thread_.joinable()) thread_.join();
  }

  bool done() const { return done_; }
  // How long the wait took; once done().
  Clock::duration join() {
    thread_.join();
    return took_;
  }

 private:
  const platform::PathState state_;
  std::atomic<bool> done_{false};
  Clock::duration took_{};
  std::thread thread_;
};

class IdleFileWatchTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir_{"pelto-idle"};
  QuitSignal quit_;
  IdleFileWatch watch_{10ms};
};

// Every way a followed file changes ends the wait, at the next look and not
// by the longest sleep running out.
TEST_F(IdleFileWatchTest, EveryKindOfChangeEndsTheWait) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
  };
  const Case cases[] = {
      {"grown", [](const fs::path& p) { write(p, "more\n", std::ios::app); }},
      {"cut", [](const fs::path& p) { fs::resize_file(p, 2); }},
      {"deleted", [](const fs::path& p) { fs::remove(p); }},
      {"replaced",
       [](const fs::path& p) {
         write(p.string() + ".new", "line\n", std::ios::trunc);
         fs::rename(p.string() + ".new", p);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir_ / c.name;
    write(file, "line\n", std::ios::trunc);
    Waiting waiting(watch_, file, quit_);
    c.change(file);
    EXPECT_LT(waiting.join(), IdleFileWatch::kLongestSleep);
  }
}

TEST_F(IdleFileWatchTest, OnlyTheChangedFilesWaiterWakesAndTheQuitQueueEndsTheOthers) {
  const fs::path changed = dir_ / "changed";
  const fs::path still = dir_ / "still";
  write(changed, "line\n", std::ios::trunc);
  write(still, "line\n", std::ios::trunc);
  Waiting a(watch_, changed, quit_);
  Waiting b(watch_, still, quit_);
  write(changed, "more\n", std::ios::app);
  a.join();
  // Nothing to wait for here: the watch has looked at both files about ten
  // times when this pause ends, and the still file must not have woken b.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(b.done());
  quit_.close();
  EXPECT_LT(b.join(), IdleFileWatch::kLongestSleep);

  // A closed quit queue does not let anybody wait.
  Waiting c(watch_, still, quit_);
  EXPECT_LT(c.join(), IdleFileWatch::kLongestSleep);
}

// Writes over the file's first bytes: a change that neither its size nor
// its identity shows, so that only a change notice can end a wait on it.
void overwriteHead(const fs::path& path) {
  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  out.seekp(0);
  out << "LINE";
}

// Whether a wait of `timeout` on `file` is ended by a notice: the file is
// written over until the wait ends (a write before the waiter is set up
// wakes nobody).
bool woken(IdleFileWatch& watch, const fs::path& file, QuitSignal& quit, Clock::duration timeout) {
  Waiting waiting(watch, file, quit, timeout);
  while (!waiting.done()) {
    overwriteHead(file);
    std::this_thread::sleep_for(10ms);
  }
  return waiting.join() < timeout;
}

// With looks far apart, only a change notice can end the waits before their
// time-out: a write to the file, and a write in a directory that was deleted
// and made again since the watch first watched it.
TEST_F(IdleFileWatchTest, ChangeNoticeEndsTheWait) {
  IdleFileWatch noticesOnly(std::chrono::hours(1));
  const fs::path sub = dir_ / "sub";
  fs::create_directories(sub);
  const fs::path file = sub / "file";
  write(file, "line\n", std::ios::trunc);
  EXPECT_TRUE(woken(noticesOnly, file, quit_, IdleFileWatch::kLongestSleep));

  fs::remove_all(sub);
  fs::create_directories(sub);
  write(file, "line\n", std::ios::trunc);
  // The notifier's report that the old directory went may come after the
  // first waiter in the new one: that waiter sleeps its time out, and one
  // of the next is woken.
  const auto deadline = Clock::now() + 30s;
  bool any = false;
  while (!any && Clock::now() < deadline) any = woken(noticesOnly, file, quit_, 2s);
  EXPECT_TRUE(any);
}

TEST_F(IdleFileWatchTest, AnUnchangedFileWaitsForTheTimeout) {
  const fs::path file = dir_ / "file";
  write(file, "line\n", std::ios::trunc);
  Waiting waiting(watch_, file, quit_, 200ms);
  const Clock::duration took = waiting.join();
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, IdleFileWatch::kLongestSleep);
}

}  // namespace
}  // namespace pelto
