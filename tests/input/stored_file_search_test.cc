// Finding the file a stored position belongs to after it left its path.
#include "input/stored_file_search.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace pelto::input {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The position a routine stored after reading `offset` bytes of `path`.
PosFile storedFor(const fs::path& path, std::int64_t offset) {
  Result<platform::SharedFile> file = platform::SharedFile::open(path.string());
  EXPECT_TRUE(file.ok());
  Result<platform::FileState> state = file->state();
  Result<platform::Fingerprint> head = platform::fingerprintOf(*file, offset);
  EXPECT_TRUE(state.ok() && head.ok());
  return PosFile{path.string(), offset, platform::FileSignature{state->identity, *head}};
}

TEST(StoredFileSearchTest, FindsTheStoredFileByIdentityOrItsCopyByItsHead) {
  struct Case {
    std::string name;
    // Turns the followed app.log (holding "one\ntwo\n", 4 bytes read) into
    // the directory searched.
    std::function<void(const fs::path& dir)> rotate;
    std::optional<std::string> found;  // base name; nullopt: none
    bool copy = false;
  };
  const std::vector<Case> cases = {
      {"renamed, another file at the path",
       [](const fs::path& d) {
         fs::rename(d / "app.log", d / "app.log.1");
         write(d / "app.log", "new\n");
       },
       "app.log.1"},
      {"renamed, nothing at the path",
       [](const fs::path& d) { fs::rename(d / "app.log", d / "app.log.2"); }, "app.log.2"},
      {"renamed to a name left out",
       [](const fs::path& d) { fs::rename(d / "app.log", d / "app.log.gz"); }, std::nullopt},
      {"deleted", [](const fs::path& d) { fs::remove(d / "app.log"); }, std::nullopt},
      {"copied and cut",
       [](const fs::path& d) {
         fs::copy_file(d / "app.log", d / "app.log.1");
         fs::resize_file(d / "app.log", 0);
       },
       "app.log.1", true},
      {"copied and cut, the copy shorter than the offset",
       [](const fs::path& d) {
         write(d / "app.log.1", "one");
         fs::resize_file(d / "app.log", 0);
       },
       std::nullopt},
  };
  const FileNameSkip skip = [](std::string_view name) { return name.ends_with(".gz"); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir("pelto-search");
    const fs::path path = dir.path() / "app.log";
    write(path, "one\ntwo\n");
    write(dir.path() / "unrelated.log", "zzzzzzzzzzzz\n");
    const PosFile stored = storedFor(path, 4);
    c.rotate(dir.path());

    std::optional<StoredFileFound> found = findStoredFile(path.string(), stored, skip);

    ASSERT_EQ(found.has_value(), c.found.has_value());
    if (!found) continue;
    EXPECT_EQ(found->path, (dir.path() / *c.found).string());
    EXPECT_EQ(found->copy, c.copy);
    EXPECT_TRUE(found->file.isOpen());
  }
}

// Two rotations while nobody read: the generation between the stored file
// and the one at the path is found, and only it; several come oldest first.
TEST(StoredFileSearchTest, LaterFilesAreTheRotatedNamesWrittenAfterTheStoredOne) {
  testsupport::TempDir dir("pelto-search");
  const fs::path d = dir.path();
  const auto at = fs::file_time_type::clock::now() - std::chrono::hours(1);
  const auto writeAt = [&](const std::string& name, int minutes) {
    write(d / name, name + "\n");
    fs::last_write_time(d / name, at + std::chrono::minutes(minutes));
  };
  writeAt("app.log.9", 0);          // older than the stored file
  writeAt("app.log.2", 10);         // the stored file, renamed twice
  writeAt("app.log.1", 20);         // the next generation, renamed once
  writeAt("app.log-20240102", 15);  // another naming, between them
  writeAt("app.log.1.gz", 30);      // left out by the input
  writeAt("other.log", 40);         // not a name of the path's
  writeAt("app.log", 50);           // at the path
  Result<platform::SharedFile> stored = platform::SharedFile::open((d / "app.log.2").string());
  ASSERT_TRUE(stored.ok());
  const StoredFileFound found{(d / "app.log.2").string(), std::move(*stored), false};
  const FileNameSkip skip = [](std::string_view name) { return name.ends_with(".gz"); };

  const std::vector<StoredFileFound> later = findLaterFiles((d / "app.log").string(), found, skip);

  std::vector<std::string> names;
  for (const StoredFileFound& file : later) {
    names.push_back(fs::path(file.path).filename().string());
    EXPECT_TRUE(file.file.isOpen());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"app.log-20240102", "app.log.1"}));
}

// An inode freed by a deleted file goes to the next file created: the same
// identity with other first bytes is not the stored file.
TEST(StoredFileSearchTest, AReusedIdentityWithAnotherHeadIsNotTheStoredFile) {
  testsupport::TempDir dir("pelto-search");
  const fs::path path = dir.path() / "app.log";
  write(dir.path() / "app.log.1", "other\nlines\n");
  PosFile stored = storedFor(dir.path() / "app.log.1", 4);
  stored.Input = path.string();
  stored.File->head.hash ^= 1;  // the stored file's head was another

  EXPECT_FALSE(findStoredFile(path.string(), stored).has_value());
}

}  // namespace
}  // namespace pelto::input
