/*
 * Checks RotatingWriter, which appends entries to one file. When the next entry would pass
 * maxBytes, it renames the file to a copy named after the file and the writer's clock, then starts
 * the file fresh. Copies can be gzipped in the background, and they are pruned by count
 * (maxBackups) or by the age in their name (maxAgeDays). The fixture drives the writer's clock
 * through an atomic time point, so every copy name is known in advance. The tests cover the size
 * rule, sequence numbers within one millisecond, permissions, compression, pruning, concurrent
 * writers, and a small mounted disk that fills up, using write() as well as held append() plus
 * flush().
 */
#include "common/rotating_writer.h"

#include <gtest/gtest.h>
#include <zlib.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"

namespace pelto {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;
using namespace std::chrono_literals;

// 2024-01-29T17:09:12.345Z
const system_clock::time_point kT0 =
    std::chrono::sys_days{std::chrono::year{2024} / 1 / 29} + 17h + 9min + 12s + 345ms;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Returns a readable marker instead of failing when the file cannot be opened, so the following
// comparison fails with a clear message. gzread returns 0 at the end and a negative number on
// error; both end the loop.
std::string gunzip(const fs::path& path) {
  gzFile f = gzopen(path.string().c_str(), "rb");
  if (f == nullptr) return "<cannot open " + path.string() + ">";
  std::string out;
  char buffer[4096];
  int n;
  while ((n = gzread(f, buffer, sizeof buffer)) > 0) out.append(buffer, n);
  gzclose(f);
  return out;
}

// File names in `dir`, sorted.
std::vector<std::string> listDir(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Each test gets its own temporary directory. The clock starts at kT0 and tests move it by
// assigning to now_.
class RotatingWriterTest : public ::testing::Test {
 protected:
  // A writer whose clock reads `now_`, so rotated names are known in advance.
  std::unique_ptr<RotatingWriter> makeWriter(const fs::path& path,
                                             RotatingWriter::Options options) {
    // The lambda loads now_ atomically, because write() may run on several threads while the test
    // changes the time.
    return std::make_unique<RotatingWriter>(path.string(), options, [this] { return now_.load(); });
  }

  testsupport::TempDir dir_{"pelto-rw"};
  std::atomic<system_clock::time_point> now_{kT0};
};

// With maxBackups and maxAgeDays at zero, every copy is kept, as the tests using these options
// expect (for example, three same-millisecond copies all survive). Compression is off, so copies
// stay readable as plain text.
RotatingWriter::Options plainOptions(std::uint64_t maxBytes) {
  RotatingWriter::Options o;
  o.maxBytes = maxBytes;
  o.maxBackups = 0;
  o.maxAgeDays = 0;
  o.compress = false;
  return o;
}

// The time goes before the last dot of the file name, and a name without a dot gets no extension.
// A name that is only ".txt" gets an empty stem. "a.b.txt" splits at its final dot.
TEST(RotatedCopyPathTest, NamesTheCopyAfterTheFileAndTheUtcTime) {
  struct Case {
    std::string path, want;
  } cases[] = {
      {"logs.txt", "logs-2024-01-29T17-09-12.345.txt"},
      {"/var/x/output.txt", "/var/x/output-2024-01-29T17-09-12.345.txt"},
      {"dir/Security", "dir/Security-2024-01-29T17-09-12.345"},
      {"dir/.txt", "dir/-2024-01-29T17-09-12.345.txt"},
      {"dir/a.b.txt", "dir/a.b-2024-01-29T17-09-12.345.txt"},
  };
  for (const Case& c : cases) EXPECT_EQ(rotatedCopyPath(c.path, kT0), c.want);
  // A time at midnight prints every time field as zero digits.
  EXPECT_EQ(rotatedCopyPath("logs.txt", std::chrono::sys_days{std::chrono::year{2024} / 3 / 5}),
            "logs-2024-03-05T00-00-00.000.txt");
}

TEST_F(RotatingWriterTest, EntryThatWouldExceedTheLimitGoesToAFreshFile) {
  fs::path path = dir_ / "logs.txt";
  auto w = makeWriter(path, plainOptions(100));
  const std::string a(60, 'a'), b(40, 'b'), c(1, 'c');
  // write() returns an Error that tests as false on success.
  ASSERT_FALSE(w->write(a));
  // 60+40 = 100 equals maxBytes, so no rotation yet. One more byte would make 101 and forces
  // rotation before 'c' is written.
  ASSERT_FALSE(w->write(b));  // exactly at the limit: still the same file
  EXPECT_EQ(listDir(dir_), std::vector<std::string>{"logs.txt"});
  ASSERT_FALSE(w->write(c));
  // Destroying the writer first closes the file, so listing and reading see the finished state.
  w.reset();
  EXPECT_EQ(listDir(dir_),
            (std::vector<std::string>{"logs-2024-01-29T17-09-12.345.txt", "logs.txt"}));
  EXPECT_EQ(readFile(dir_ / "logs-2024-01-29T17-09-12.345.txt"), a + b);
  EXPECT_EQ(readFile(path), c);
}

TEST_F(RotatingWriterTest, EntryLargerThanTheLimitIsWrittenWholeIntoAFileOfItsOwn) {
  const std::string huge(101, 'x');
  struct Case {
    std::string name;
    std::vector<std::string> before;  // entries written first
    // The files afterwards, oldest copy first and the file itself last.
    std::vector<std::string> files;
  } cases[] = {
      {"between others", {"kept"}, {"kept", huge, "y"}},
      {"into an empty file", {}, {huge, "y"}},
      {"after a full file", {std::string(100, 'f')}, {std::string(100, 'f'), huge, "y"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = dir_ / c.name;
    fs::create_directories(dir);
    auto w = makeWriter(dir / "logs.txt", plainOptions(100));
    for (const std::string& entry : c.before) ASSERT_FALSE(w->write(entry));
    ASSERT_FALSE(w->write(huge));
    ASSERT_FALSE(w->write("y"));
    w.reset();
    // Copies rotated in one millisecond: the first without a sequence.
    std::vector<std::string> names;
    // One copy per file except the last. The first copy has no sequence number; later ones get -1,
    // -2 and so on.
    for (std::size_t i = 0; i + 1 < c.files.size(); ++i) {
      names.push_back("logs-2024-01-29T17-09-12.345" + (i == 0 ? "" : "-" + std::to_string(i)) +
                      ".txt");
    }
    names.push_back("logs.txt");
    // The expected listing is sorted separately. '-' sorts before '.', so the "-1" copy lists
    // ahead of the copy without a sequence number, unlike its order in names.
    std::vector<std::string> sorted = names;
    std::sort(sorted.begin(), sorted.end());
    ASSERT_EQ(listDir(dir), sorted);
    std::vector<std::string> files;
    for (const std::string& name : names) files.push_back(readFile(dir / name));
    EXPECT_EQ(files, c.files);
  }
}

TEST_F(RotatingWriterTest, AppendsToAnExistingFileAndCountsItsSize) {
  fs::path path = dir_ / "logs.txt";
  { std::ofstream(path, std::ios::binary) << std::string(80, 'o'); }
  auto w = makeWriter(path, plainOptions(100));
  ASSERT_FALSE(w->write(std::string(20, 'n')));
  EXPECT_EQ(readFile(path), std::string(80, 'o') + std::string(20, 'n'));
  ASSERT_FALSE(w->write("z"));
  w.reset();
  EXPECT_EQ(readFile(dir_ / "logs-2024-01-29T17-09-12.345.txt"),
            std::string(80, 'o') + std::string(20, 'n'));
  EXPECT_EQ(readFile(path), "z");
}

TEST_F(RotatingWriterTest, ExistingFileAlreadyFullIsRotatedBeforeTheFirstEntry) {
  fs::path path = dir_ / "logs.txt";
  { std::ofstream(path, std::ios::binary) << std::string(95, 'o'); }
  auto w = makeWriter(path, plainOptions(100));
  // 95+10 = 105 exceeds 100, so the existing content is rotated out before the new entry goes in.
  ASSERT_FALSE(w->write(std::string(10, 'n')));
  w.reset();
  EXPECT_EQ(readFile(dir_ / "logs-2024-01-29T17-09-12.345.txt"), std::string(95, 'o'));
  EXPECT_EQ(readFile(path), std::string(10, 'n'));
}

TEST_F(RotatingWriterTest, WriteAfterCloseReopensAndAppends) {
  fs::path path = dir_ / "logs.txt";
  auto w = makeWriter(path, plainOptions(100));
  ASSERT_FALSE(w->write("one\n"));
  w->close();
  // The second close() must do nothing. The following write() reopens the file in append mode, so
  // "one" is kept.
  w->close();  // twice is harmless
  ASSERT_FALSE(w->write("two\n"));
  EXPECT_EQ(readFile(path), "one\ntwo\n");
}

TEST_F(RotatingWriterTest, FilesDirectoriesAndCopiesAreClosedToOthers) {
  // Two directory levels that do not exist yet: the writer must create them, and both are checked
  // for permissions.
  fs::path path = dir_ / "debug_directory" / "deeper" / "out.txt";
  fs::path older = dir_ / "older.txt";
  std::ofstream(older) << "left by an older version\n";
#ifndef _WIN32
  // The older file starts with every permission bit set. The check below expects the writer to
  // narrow it when opening.
  fs::permissions(older, fs::perms::all);
  // Even a umask that lets everything through gives others nothing.
  const mode_t umaskBefore = ::umask(0);
#endif
  RotatingWriter::Options o = plainOptions(100);
  o.compress = true;
  auto w = makeWriter(path, o);
  ASSERT_FALSE(w->write(std::string(60, 'a')));
  // The next rotation is stamped one second after kT0, which fixes the .gz name below.
  now_ = kT0 + 1s;
  ASSERT_FALSE(w->write(std::string(60, 'b')));  // rotates the first
  auto olderWriter = makeWriter(older, plainOptions(100));
  ASSERT_FALSE(olderWriter->write("x\n"));
  fs::path gz = path.parent_path() / "out-2024-01-29T17-09-13.345.txt.gz";
  // Waits until compression has replaced the uncompressed copy, leaving only out.txt and its .gz
  // in the directory.
  testsupport::eventually(
      [&] { return fs::exists(gz) && listDir(path.parent_path()).size() == 2; });
  w.reset();
  olderWriter.reset();
#ifndef _WIN32
  ::umask(umaskBefore);
#endif
  EXPECT_EQ(readFile(path), std::string(60, 'b'));
  EXPECT_EQ(gunzip(gz), std::string(60, 'a'));
#ifndef _WIN32
  // Owner read/write and group read for files; owner all plus group read and search for
  // directories. Others get nothing, despite umask 0.
  const fs::perms file = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
  const fs::perms directory = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec;
  for (const auto& [where, want] :
       {std::pair{path, file}, std::pair{gz, file}, std::pair{older, file},
        std::pair{path.parent_path(), directory},
        std::pair{path.parent_path().parent_path(), directory}}) {
    SCOPED_TRACE(where.string());
    EXPECT_EQ(fs::status(where).permissions() & fs::perms::all, want);
  }
#endif
}

TEST_F(RotatingWriterTest, SameMillisecondRotationsGetDistinctNames) {
  fs::path path = dir_ / "logs.txt";
  auto w = makeWriter(path, plainOptions(10));
  // Each 10-byte entry fills the file. Each write after the first rotates, so four entries give
  // three copies within the same millisecond.
  for (char c : std::string("abcd")) ASSERT_FALSE(w->write(std::string(10, c)));
  w.reset();
  EXPECT_EQ(listDir(dir_), (std::vector<std::string>{
                               "logs-2024-01-29T17-09-12.345-1.txt",
                               "logs-2024-01-29T17-09-12.345-2.txt",
                               "logs-2024-01-29T17-09-12.345.txt",
                               "logs.txt",
                           }));
  EXPECT_EQ(readFile(dir_ / "logs-2024-01-29T17-09-12.345.txt"), std::string(10, 'a'));
  // The copy with sequence number 2 is the third rotation, holding the third entry, 'c'.
  EXPECT_EQ(readFile(dir_ / "logs-2024-01-29T17-09-12.345-2.txt"), std::string(10, 'c'));
}

TEST_F(RotatingWriterTest, CompressesTheRotatedCopyInTheBackground) {
  fs::path path = dir_ / "logs.txt";
  RotatingWriter::Options o = plainOptions(4096);
  o.compress = true;
  auto w = makeWriter(path, o);
  std::string first;
  // Writes short numbered lines until the file is within 40 bytes of 4096 bytes. The 100-byte
  // entry after them cannot fit, so it triggers the one rotation.
  for (int i = 0; first.size() + 40 < 4096; ++i) {
    std::string line = "entry number " + std::to_string(i) + " <some text>\n";
    first += line;
    ASSERT_FALSE(w->write(line));
  }
  ASSERT_FALSE(w->write(std::string(100, 'n')));
  // The writer stays open: compression must finish without its destruction.
  fs::path gz = dir_ / "logs-2024-01-29T17-09-12.345.txt.gz";
  testsupport::eventually([&] { return !fs::exists(dir_ / "logs-2024-01-29T17-09-12.345.txt"); });
  EXPECT_EQ(listDir(dir_),
            (std::vector<std::string>{"logs-2024-01-29T17-09-12.345.txt.gz", "logs.txt"}));
  EXPECT_EQ(gunzip(gz), first);
  // The repetitive text must compress, so the gzip file has to be smaller than the original.
  EXPECT_LT(fs::file_size(gz), first.size());
  EXPECT_EQ(readFile(path), std::string(100, 'n'));
}

TEST_F(RotatingWriterTest, KeepsOnlyTheNewestCopies) {
  fs::path path = dir_ / "logs.txt";
  RotatingWriter::Options o = plainOptions(10);
  o.maxBackups = 3;
  o.compress = true;
  auto w = makeWriter(path, o);
  // Entry i is written at kT0+i seconds. From the second entry on, each write rotates the previous
  // one, so rotation i is stamped +i s and holds letter i-1.
  for (int i = 0; i < 6; ++i) {
    now_ = kT0 + std::chrono::seconds(i);
    ASSERT_FALSE(w->write(std::string(10, static_cast<char>('a' + i))));
  }
  w.reset();  // finishes the pending clean-up
  // Rotations happened at +1s .. +5s holding 'a' .. 'e'; the newest three remain.
  EXPECT_EQ(listDir(dir_), (std::vector<std::string>{
                               "logs-2024-01-29T17-09-15.345.txt.gz",
                               "logs-2024-01-29T17-09-16.345.txt.gz",
                               "logs-2024-01-29T17-09-17.345.txt.gz",
                               "logs.txt",
                           }));
  // The oldest surviving copy, at +3 s, holds the third entry, 'c'. The copies at +1 s and +2 s
  // were pruned.
  EXPECT_EQ(gunzip(dir_ / "logs-2024-01-29T17-09-15.345.txt.gz"), std::string(10, 'c'));
  EXPECT_EQ(gunzip(dir_ / "logs-2024-01-29T17-09-17.345.txt.gz"), std::string(10, 'e'));
  EXPECT_EQ(readFile(path), std::string(10, 'f'));
}

TEST_F(RotatingWriterTest, DeletesCopiesOlderThanTheMaximumAge) {
  fs::path path = dir_ / "logs.txt";
  // Copies of another file and names that only look similar stay untouched.
  const std::vector<std::string> strangers = {
      "other-2020-01-01T00-00-00.000.txt", "logs-notatime.txt", "logs-2020-13-01T00-00-00.000.txt"};
  for (const auto& name : strangers) std::ofstream(dir_ / name) << "x";
  RotatingWriter::Options o = plainOptions(10);
  o.maxAgeDays = 72;
  auto w = makeWriter(path, o);
  ASSERT_FALSE(w->write(std::string(10, 'a')));
  now_ = kT0 + 1h;
  ASSERT_FALSE(w->write(std::string(10, 'b')));  // copy at +1h holds 'a'
  now_ = kT0 + 2h;
  ASSERT_FALSE(w->write(std::string(10, 'c')));  // copy at +2h holds 'b'
  // Just past the age of the first copy, not of the second.
  now_ = kT0 + 1h + 72 * 24h + 1min;
  ASSERT_FALSE(w->write(std::string(10, 'd')));  // copy holds 'c'
  w.reset();
  std::vector<std::string> want = strangers;
  // What remains: the +2h copy holding 'b', the copy made at the last step holding 'c', and the
  // live file holding 'd'.
  want.insert(want.end(),
              {"logs-2024-01-29T19-09-12.345.txt", "logs-2024-04-10T18-10-12.345.txt", "logs.txt"});
  std::sort(want.begin(), want.end());
  EXPECT_EQ(listDir(dir_), want);
}

TEST_F(RotatingWriterTest, ConcurrentEntriesStayWholeAndWithinTheLimit) {
  fs::path path = dir_ / "logs.txt";
  const std::uint64_t kMax = 2000;
  auto w = makeWriter(path, plainOptions(kMax));
  constexpr int kThreads = 6, kPerThread = 500;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          // Lengths vary so that rotation points fall everywhere.
          std::string line = "t" + std::to_string(t) + " i" + std::to_string(i) + " " +
                             std::string(static_cast<std::size_t>(i % 37), '.') + "end\n";
          ASSERT_FALSE(w->write(line));
        }
      });
    }
  }
  w.reset();
  int lines = 0;
  for (const auto& name : listDir(dir_)) {
    std::string content = readFile(dir_ / name);
    // Every file, copy or live, must stay within kMax. Each line must start with its thread tag
    // and end with "end", which shows entries were neither split across files nor interleaved.
    EXPECT_LE(content.size(), kMax) << name;
    std::istringstream in(content);
    std::string line;
    while (std::getline(in, line)) {
      ++lines;
      ASSERT_EQ(line.rfind('t', 0), 0u) << name << ": " << line;
      ASSERT_TRUE(line.ends_with("end")) << name << ": " << line;
    }
    EXPECT_TRUE(content.ends_with("\n")) << name;
  }
  // 6 threads times 500 entries gives 3000 lines in total, so no entry was lost or duplicated.
  EXPECT_EQ(lines, kThreads * kPerThread);
}

// Entries of ~1000 bytes, numbered, each ending in "end".
std::string numberedEntry(int n) {
  // Total length is the digits plus 996 bytes, so about 64 entries fill the 64 KiB disk. The
  // number leads the line so that entryNumbers can read it back.
  return std::to_string(n) + " " + std::string(990, 'x') + " end\n";
}

// Every line of `content` whole (ending in "end"), and their numbers.
std::vector<int> entryNumbers(const std::string& content) {
  std::vector<int> numbers;
  std::istringstream in(content);
  std::string line;
  while (std::getline(in, line)) {
    EXPECT_TRUE(line.ends_with(" end")) << "cut line: " << line.substr(0, 40);
    // stoi reads the leading number and stops at the following space.
    numbers.push_back(std::stoi(line));
  }
  EXPECT_TRUE(content.empty() || content.ends_with("\n"));
  return numbers;
}

class FullDiskTest : public RotatingWriterTest {
 protected:
  void SetUp() override {
    RotatingWriterTest::SetUp();
    std::string why;
    // Mounts a 64 KiB file system over the test directory. Where that is impossible, the test is
    // skipped with the reason given by mount.
    disk_ = testsupport::SmallDisk::mount(dir_.str(), 64 * 1024, why);
    if (disk_ == nullptr) GTEST_SKIP() << why;
    // Room is made later by deleting this.
    std::ofstream(dir_ / "filler", std::ios::binary) << std::string(32 * 1024, 'f');
  }
  void TearDown() override {
    disk_.reset();
    RotatingWriterTest::TearDown();
  }

  std::unique_ptr<testsupport::SmallDisk> disk_;
};

TEST_F(FullDiskTest, FailedWriteLeavesNoPartOfTheEntryAndTheNextOneFitsOnceThereIsRoom) {
  fs::path path = dir_ / "logs.txt";
  // A 1 MiB limit keeps rotation out of the way, so every entry lands in logs.txt until the disk
  // fills.
  auto w = makeWriter(path, plainOptions(1 << 20));
  int written = 0;
  Error failure;
  while (written < 1000 && !(failure = w->write(numberedEntry(written)))) ++written;
  ASSERT_TRUE(failure) << "the disk never filled up";
  std::vector<int> want(static_cast<std::size_t>(written));
  for (int i = 0; i < written; ++i) want[static_cast<std::size_t>(i)] = i;
  // The file must hold exactly entries 0 through written-1. The failed entry leaves no partial
  // bytes.
  EXPECT_EQ(entryNumbers(readFile(path)), want);

  fs::remove(dir_ / "filler");
  // Deleting the 32 KiB filler makes room, and the next numbered entry must follow directly after
  // the others.
  ASSERT_FALSE(w->write(numberedEntry(written)));
  want.push_back(written);
  EXPECT_EQ(entryNumbers(readFile(path)), want);
}

TEST_F(FullDiskTest, HeldEntriesThatCannotBeWrittenStayHeldUntilThereIsRoom) {
  fs::path path = dir_ / "logs.txt";
  auto w = makeWriter(path, plainOptions(1 << 20));
  int appended = 0;
  Error failure;
  // Held entries reach the disk in blocks; a flush now and then finds the
  // disk full long before memory does.
  while (appended < 1000) {
    // append() holds the entry, and flush() writes what is held. Flushing every 10 entries hits
    // the full disk long before 1000 entries are held.
    if ((failure = w->append(numberedEntry(appended)))) break;
    ++appended;
    if (appended % 10 == 0 && (failure = w->flush())) break;
  }
  ASSERT_TRUE(failure) << "the disk never filled up";
  std::vector<int> inFile = entryNumbers(readFile(path));
  // Some appended entries are still held rather than in the file, and the disk is still full, so
  // flush() must keep failing.
  ASSERT_LT(inFile.size(), static_cast<std::size_t>(appended));
  EXPECT_TRUE(w->flush()) << "still no room";

  fs::remove(dir_ / "filler");
  // Once there is room, one flush() writes every held entry, and the file then has all of them in
  // order with none lost or repeated.
  ASSERT_FALSE(w->flush());
  std::vector<int> want(static_cast<std::size_t>(appended));
  for (int i = 0; i < appended; ++i) want[static_cast<std::size_t>(i)] = i;
  EXPECT_EQ(entryNumbers(readFile(path)), want);
}

}  // namespace
}  // namespace pelto
