// The directory change notifier, on real directories: what it reports, for
// which paths, and that it neither blocks nor breaks when nobody reads.
#include "platform/dir_notifier.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/paths.h"
#include "support/temp_dir.h"

namespace pelto::platform {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr auto kDeadline = std::chrono::seconds(30);

std::string utf8(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

class DirNotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "sub");
    dir_ = utf8(root_.path());
    Result<std::unique_ptr<DirNotifier>> created = DirNotifier::create(50);
    ASSERT_TRUE(created.ok()) << created.error().message();
    notifier_ = std::move(*created);
  }
  void TearDown() override {
    if (notifier_) notifier_->close();
  }

  std::string pathOf(const std::string& name) const { return joinPath(dir_, name); }

  static void write(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << text;
  }

  // Collects events until `done` holds for what came so far, or the
  // deadline passes.
  std::vector<DirEvent> collectUntil(
      const std::function<bool(const std::vector<DirEvent>&)>& done) {
    std::vector<DirEvent> seen;
    const auto deadline = Clock::now() + kDeadline;
    while (!done(seen) && Clock::now() < deadline) {
      if (auto event = notifier_->events().receiveFor(std::chrono::milliseconds(100))) {
        seen.push_back(std::move(*event));
      }
    }
    return seen;
  }

  static bool has(const std::vector<DirEvent>& events, const std::string& path, DirEventKind kind) {
    for (const DirEvent& e : events) {
      if (e.path == path && e.kind == kind) return true;
    }
    return false;
  }

  testsupport::TempDir root_{"pelto-dn"};
  std::string dir_;
  std::unique_ptr<DirNotifier> notifier_;
};

TEST_F(DirNotifierTest, ReportsCreationsInTheWatchedDirectoryOnly) {
  ASSERT_FALSE(notifier_->watch(dir_)) << dir_;

  write(root_ / "sub" / "inner.log", "not ours\n");
  write(root_ / "new.log", "one\n");
  write(root_ / "new.log", "two\n");
  fs::rename(root_ / "new.log", root_ / "renamed.log");
  fs::remove(root_ / "renamed.log");
  write(root_ / "last.log", "end\n");

  const std::vector<DirEvent> events = collectUntil([&](const std::vector<DirEvent>& seen) {
    return has(seen, pathOf("last.log"), DirEventKind::kCreate);
  });
  ASSERT_TRUE(has(events, pathOf("last.log"), DirEventKind::kCreate));

  // Creations: the new file, the name it was renamed to, and the last file;
  // nothing from the subdirectory, and what happened to the files after
  // they appeared is reported as something else.
  std::vector<std::string> created;
  for (const DirEvent& e : events) {
    if (e.kind == DirEventKind::kCreate) created.push_back(e.path);
    EXPECT_NE(e.path, utf8(root_ / "sub" / "inner.log"));
  }
  EXPECT_EQ(created, (std::vector<std::string>{pathOf("new.log"), pathOf("renamed.log"),
                                               pathOf("last.log")}));
  EXPECT_TRUE(has(events, pathOf("new.log"), DirEventKind::kWrite));
  EXPECT_TRUE(has(events, pathOf("new.log"), DirEventKind::kRename));
  EXPECT_TRUE(has(events, pathOf("renamed.log"), DirEventKind::kRemove));
}

TEST_F(DirNotifierTest, AMissingDirectoryFailsAndTheNotifierGoesOn) {
  const std::string missing = pathOf("missing");
  const Error error = notifier_->watch(missing);
  ASSERT_TRUE(error);
  EXPECT_NE(error.message().find(missing), std::string::npos) << error.message();
  // A plain file is not a directory either.
  write(root_ / "file.txt", "x");
  EXPECT_TRUE(notifier_->watch(pathOf("file.txt")));

  ASSERT_FALSE(notifier_->watch(utf8(root_ / "sub")));
  write(root_ / "sub" / "a.log", "x");
  const std::string expected = joinPath(utf8(root_ / "sub"), "a.log");
  const auto events = collectUntil([&](const std::vector<DirEvent>& seen) {
    return has(seen, expected, DirEventKind::kCreate);
  });
  EXPECT_TRUE(has(events, expected, DirEventKind::kCreate));
}

#ifndef _WIN32
// A watched directory deleted or moved away ends its watch before the
// failure is reported, so that its reader may watch a new one by that name.
// (Windows keeps a directory with an open watch handle pending deletion;
// that case is left to the agent's end-to-end runs.)
TEST_F(DirNotifierTest, ADirectoryGoneEndsItsWatchAndOneMadeAgainCanBeWatched) {
  const fs::path sub = root_ / "sub";
  const std::string subPath = utf8(sub);
  EXPECT_FALSE(notifier_->watches(subPath));
  for (const bool moved : {false, true}) {
    SCOPED_TRACE(moved);
    ASSERT_FALSE(notifier_->watch(subPath));
    EXPECT_TRUE(notifier_->watches(subPath));
    if (moved) {
      fs::rename(sub, root_ / "elsewhere");
    } else {
      fs::remove_all(sub);
    }
    const std::optional<std::string> failure =
        notifier_->errors().receiveFor(std::chrono::seconds(30));
    ASSERT_TRUE(failure.has_value());
    EXPECT_NE(failure->find(subPath), std::string::npos) << *failure;
    EXPECT_FALSE(notifier_->watches(subPath));
    fs::create_directories(sub);
  }
  // The moved directory is not watched where it went.
  write(root_ / "elsewhere" / "stray.log", "x");
  ASSERT_FALSE(notifier_->watch(subPath));
  write(sub / "again.log", "x");
  const std::string expected = joinPath(subPath, "again.log");
  const auto events = collectUntil([&](const std::vector<DirEvent>& seen) {
    return has(seen, expected, DirEventKind::kCreate);
  });
  EXPECT_TRUE(has(events, expected, DirEventKind::kCreate));
  for (const DirEvent& e : events) EXPECT_EQ(e.path.find("stray"), std::string::npos) << e.path;
}
#endif

// Nobody reads for a while: repeated notices about one file take no room,
// new ones past the capacity are replaced by one kLost notice for their
// directory (not a failure), and the notifier delivers again once there is
// room.
TEST_F(DirNotifierTest, AFullQueueReportsItsDirectoryLostAndKeepsTheNotifier) {
  Result<std::unique_ptr<DirNotifier>> small = DirNotifier::create(2);
  ASSERT_TRUE(small.ok()) << small.error().message();
  notifier_->close();
  notifier_ = std::move(*small);
  ASSERT_FALSE(notifier_->watch(dir_));

  for (int i = 0; i < 20; ++i) write(root_ / "same.log", "x");
  for (int i = 0; i < 20; ++i) write(root_ / ("f" + std::to_string(i) + ".log"), "x");
  const auto deadline = Clock::now() + kDeadline;
  while (notifier_->events().size() < 3 && Clock::now() < deadline) {
    std::this_thread::yield();
  }
  // The first three only: as soon as one is taken there is room again, and
  // the notifier may already deliver a later notice of the burst.
  std::vector<DirEvent> events;
  while (events.size() < 3) {
    std::optional<DirEvent> event = notifier_->events().tryReceive();
    if (!event) break;
    events.push_back(*event);
  }
  EXPECT_EQ(events, (std::vector<DirEvent>{{pathOf("same.log"), DirEventKind::kCreate},
                                           {pathOf("same.log"), DirEventKind::kWrite},
                                           {dir_, DirEventKind::kLost}}));
  EXPECT_FALSE(notifier_->errors().tryReceive().has_value());

  // Events of the burst may still be on their way and fill the queue again:
  // each round empties it and creates one more file, until one arrives.
  bool delivered = false;
  for (int round = 0; !delivered && Clock::now() < deadline; ++round) {
    while (notifier_->events().tryReceive()) {
    }
    const std::string name = "after" + std::to_string(round) + ".log";
    write(root_ / name, "x");
    const auto roundEnd = std::min(deadline, Clock::now() + std::chrono::seconds(2));
    while (!delivered && Clock::now() < roundEnd) {
      if (auto event = notifier_->events().receiveFor(std::chrono::milliseconds(100))) {
        delivered = event->path == pathOf(name) && event->kind == DirEventKind::kCreate;
      }
    }
  }
  EXPECT_TRUE(delivered);
}

TEST_F(DirNotifierTest, CloseEndsTheQueuesAndKeepsWhatTheyHold) {
  ASSERT_FALSE(notifier_->watch(dir_));
  write(root_ / "kept.log", "x");
  const auto deadline = Clock::now() + kDeadline;
  while (notifier_->events().size() == 0 && Clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_GT(notifier_->events().size(), 0u);

  notifier_->close();
  notifier_->close();  // again: nothing more happens
  EXPECT_TRUE(notifier_->events().isClosed());
  EXPECT_TRUE(notifier_->errors().isClosed());
  std::optional<DirEvent> first = notifier_->events().tryReceive();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->path, pathOf("kept.log"));
  EXPECT_TRUE(notifier_->watch(dir_));  // closed: refused, not stuck

  // Destroyed without close(): the destructor closes and joins.
  Result<std::unique_ptr<DirNotifier>> other = DirNotifier::create(50);
  ASSERT_TRUE(other.ok());
  ASSERT_FALSE((*other)->watch(dir_));
  other->reset();
}

}  // namespace
}  // namespace pelto::platform
