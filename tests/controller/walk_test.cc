/*
 * Checks walkDirectory on a small tree: the root is visited first and then its entries depth-first
 * in byte order, a callback returning kSkip for a directory leaves out its contents and for the
 * root ends the walk, links below the root are listed but not entered while a root that is itself
 * a link is followed, and a missing root gives a single visit with its stat error. The fixture's
 * walk helper records each visit relative to the root with "/" after directories.
 */
#include "controller/walk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace pelto {
namespace {

namespace fs = std::filesystem;

class WalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Names chosen so order is visible: "A" sorts before "a.log" in byte order, and "sub" before
    // "sub~" as its prefix.
    for (const char* f : {"b.log", "a.log", "A", "sub/c.log", "sub/a/z", "sub~/y"}) {
      fs::create_directories((root_ / f).parent_path());
      std::ofstream(root_ / f) << "x";
    }
  }

  // The visited paths relative to the root ("." for the root itself), with
  // "/" after directories; `skip` names the relative paths to skip.
  std::vector<std::string> walk(const std::vector<std::string>& skip = {}) {
    std::vector<std::string> seen;
    walkDirectory(
        root_.str(), [&](const std::string& path, const WalkEntry& entry, const Error& error) {
          EXPECT_FALSE(error) << error.message();
          // The root itself becomes ".", recorded as "./".
          std::string relative = fs::path(path).lexically_relative(root_.path()).generic_string();
          // The root's entry carries the root directory's own name.
          EXPECT_EQ(entry.name, relative == "." ? root_.path().filename().string()
                                                : fs::path(path).filename().string());
          if (entry.isDirectory) relative += "/";
          seen.push_back(relative);
          for (const std::string& s : skip) {
            // Skipping a file still records it; for a directory its contents are not visited.
            if (s == relative) return WalkAction::kSkip;
          }
          return WalkAction::kContinue;
        });
    return seen;
  }

  testsupport::TempDir root_{"pelto-walk"};
};

TEST_F(WalkTest, DirectoryFirstThenDepthFirstInByteOrder) {
  EXPECT_EQ(walk(), (std::vector<std::string>{"./", "A", "a.log", "b.log", "sub/", "sub/a/",
                                              "sub/a/z", "sub/c.log", "sub~/", "sub~/y"}));
}

TEST_F(WalkTest, SkippingADirectoryLeavesItsContentsAndSkippingTheRootEndsTheWalk) {
  EXPECT_EQ(walk({"sub/", "a.log"}),
            (std::vector<std::string>{"./", "A", "a.log", "b.log", "sub/", "sub~/", "sub~/y"}));
  // Skipping the root ends the walk after its own visit.
  EXPECT_EQ(walk({"./"}), (std::vector<std::string>{"./"}));
}

TEST_F(WalkTest, LinksBelowTheDirectoryAreNotFollowedButTheDirectoryItselfIs) {
#ifdef _WIN32
  GTEST_SKIP() << "directory links need privileges on Windows";
#endif
  // A link inside the root pointing back at the root.
  fs::create_directory_symlink(root_, root_ / "loop");
  // A link outside the root to "sub"; its walk reports paths under the link's name, not the
  // target's.
  const fs::path link = root_.str() + "-link";
  fs::create_directory_symlink(root_ / "sub", link);
  std::vector<std::string> below;
  walkDirectory(link.string(), [&](const std::string& path, const WalkEntry& entry, const Error&) {
    below.push_back(path + (entry.isDirectory ? "/" : ""));
    return WalkAction::kContinue;
  });
  fs::remove(link);
  const std::string l = link.string();
  EXPECT_EQ(below, (std::vector<std::string>{l + "/", l + "/a/", l + "/a/z", l + "/c.log"}));
  // The link to the root is an entry, not a way back into it.
  const std::vector<std::string> seen = walk();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "loop"), 1);
  // The ten entries of the tree plus "loop", which is listed once and not entered.
  EXPECT_EQ(seen.size(), 11u);
}

TEST_F(WalkTest, MissingDirectoryIsOneVisitWithTheError) {
  const std::string missing = (root_ / "missing").string();
  int visits = 0;
  walkDirectory(missing, [&](const std::string& path, const WalkEntry& entry, const Error& error) {
    ++visits;
    EXPECT_EQ(path, missing);
    EXPECT_EQ(entry.name, "missing");
    // The error message starts with "stat", the path and ": ".
    EXPECT_EQ(error.message().rfind("stat " + missing + ": ", 0), 0u) << error.message();
    return WalkAction::kContinue;
  });
  EXPECT_EQ(visits, 1);
}

}  // namespace
}  // namespace pelto
