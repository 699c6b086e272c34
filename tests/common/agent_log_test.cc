/*
 * Tests the process-wide agent log, which writes each entry as one line. Once set up with a file,
 * entries are JSON with members in name order and a local RFC 1123 time taken from a clock the
 * tests can replace; before any set-up, entries go to standard error as plain text. Other tests
 * cover level filtering, caller reporting, concurrent writers, fatal, nested LogCaptures and
 * rotation to a gzip copy. The fixture points the log at a fresh temporary file with a fixed
 * clock. TearDown then restores the level, caller switch, fatal hook and clock, because all four
 * are global and would otherwise carry into later tests.
 */
#include "common/agent_log.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/local_time.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace pelto::agentlog {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;
using namespace std::chrono_literals;

// 2024-01-29T16:09:12.345Z, 17:09:12 in Central Europe.
constexpr system_clock::time_point kT0{std::chrono::sys_days{std::chrono::year{2024} / 1 / 29} +
                                       16h + 9min + 12s + 345ms};
// With time fixed at kT0, every entry's time field is predictable and entry() can format the same
// instant.
system_clock::time_point fixedClock() { return kT0; }

const std::string kVersion = "1.2.0-b1";

// Binary mode keeps any "\r" the log writes inside the line, where the exact comparisons would
// catch it.
std::vector<std::string> readLines(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

class AgentLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ / "logs.txt";
    setClockForTests(fixedClock);
    setLevel(Level::kInfo);
    // setup returns an Error that is false on success.
    ASSERT_FALSE(setup(path_.string(), kVersion));
  }
  void TearDown() override {
    setLevel(Level::kInfo);
    setReportCaller(false);
    setFatalHookForTests(nullptr);
    setClockForTests(nullptr);
  }

  // Builds the expected line with members in the log's order: level, msg, pelto_version, time. For
  // example, entry("info", "x") is
  // {"level":"info","msg":"x","pelto_version":"1.2.0-b1","time":"..."}.
  std::string entry(std::string_view level, std::string_view msg) {
    return R"({"level":")" + std::string(level) + R"(","msg":")" + std::string(msg) +
           R"(","pelto_version":")" + kVersion + R"(","time":")" +
           platform::formatRfc1123Local(kT0) + R"("})";
  }

  testsupport::TempDir dir_{"pelto-log"};
  fs::path path_;
};

TEST_F(AgentLogTest, EntryIsOneJsonLineWithMembersInNameOrder) {
  info("a <b> & \"c\"\n\\ \x01 caf\xc3\xa9 \xff end");
  warning("second");
  EXPECT_EQ(readLines(path_), (std::vector<std::string>{
                                  entry("info", R"(a \u003cb\u003e \u0026 \"c\"\n\\ \u0001 caf)"
                                                "\xc3\xa9"
                                                " \xef\xbf\xbd end"),
                                  entry("warning", "second"),
                              }));
}

TEST_F(AgentLogTest, SetupReportsAnUnusablePathAndKeepsThePreviousFile) {
  std::ofstream(dir_ / "plain-file") << "x";
  // A path below a regular file cannot be created, so setup fails and entries keep going to the
  // fixture's file.
  Error err = setup((dir_ / "plain-file" / "logs.txt").string(), kVersion);
  EXPECT_TRUE(err);
  info("still here");
  EXPECT_EQ(readLines(path_), std::vector<std::string>{entry("info", "still here")});
}

TEST_F(AgentLogTest, MinimumLevelFiltersEntries) {
  struct Case {
    Level minimum;
    std::vector<std::string> written;
  } cases[] = {
      {Level::kError, {"error"}},
      {Level::kWarning, {"error", "warning"}},
      {Level::kInfo, {"error", "warning", "info"}},
      {Level::kDebug, {"error", "warning", "info", "debug"}},
  };
  for (const Case& c : cases) {
    fs::path path = dir_ / (std::string(levelName(c.minimum)) + ".txt");
    ASSERT_FALSE(setup(path.string(), kVersion));
    setLevel(c.minimum);
    EXPECT_EQ(level(), c.minimum);
    error("error");
    warning("warning");
    info("info");
    debug("debug");
    std::vector<std::string> want;
    for (const auto& name : c.written) want.push_back(entry(name, name));
    EXPECT_EQ(readLines(path), want) << "minimum " << levelName(c.minimum);
    // Only a debug minimum lets debug entries through.
    EXPECT_EQ(enabled(Level::kDebug), c.minimum == Level::kDebug);
  }
}

TEST_F(AgentLogTest, CallerReportingAddsFileAndFunc) {
  setReportCaller(true);
  EXPECT_TRUE(reportCaller());
  // Records the line of the info call below, so the expected file:line matches the call site.
  const int line = __LINE__ + 1;
  info("with caller");
  setReportCaller(false);
  info("without");
  setReportCaller(true);
  ASSERT_FALSE(setup(path_.string(), kVersion));  // set-up switches it off again
  EXPECT_FALSE(reportCaller());
  info("after setup");

  std::vector<std::string> lines = readLines(path_);
  ASSERT_EQ(lines.size(), 3u);
  std::string file = std::string(__FILE__) + ":" + std::to_string(line);
  std::string head = R"({"file":")" + file + R"(","func":")";
  // rfind(head, 0) == 0 means the line starts with head. Only part of func is checked, since the
  // function's spelled name depends on the compiler.
  ASSERT_EQ(lines[0].rfind(head, 0), 0u) << lines[0];
  std::string rest = lines[0].substr(head.size());
  std::size_t funcEnd = rest.find('"');
  EXPECT_NE(rest.substr(0, funcEnd).find("CallerReportingAddsFileAndFunc"), std::string::npos)
      << rest;
  // funcEnd + 2 skips the closing quote and comma after func. Adding "{" back leaves exactly a
  // caller-free entry.
  EXPECT_EQ("{" + rest.substr(funcEnd + 2), entry("info", "with caller"));
  EXPECT_EQ(lines[1], entry("info", "without"));
  EXPECT_EQ(lines[2], entry("info", "after setup"));
}

// 8 threads times 1000 entries gives 8000 lines. The flipper only switches between kDebug and
// kInfo, and both let info through, so every entry must appear despite the flipping.
TEST_F(AgentLogTest, ConcurrentEntriesNeverInterleave) {
  constexpr int kThreads = 8, kPerThread = 1000;
  std::atomic<bool> done{false};
  {
    // Flips the process-wide switches while the others log.
    std::jthread flipper([&] {
      for (int i = 0; !done.load(); ++i) {
        setReportCaller(i % 2 == 0);
        setLevel(i % 3 == 0 ? Level::kDebug : Level::kInfo);
        std::this_thread::yield();
      }
    });
    {
      // The jthreads join when this block ends, so all 8000 entries are written before done stops
      // the flipper.
      std::vector<std::jthread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
          for (int i = 0; i < kPerThread; ++i) {
            info("thread " + std::to_string(t) + " entry " + std::to_string(i) + " " +
                 std::string(static_cast<std::size_t>(i % 200), 'x'));
          }
        });
      }
    }
    done = true;
  }
  std::set<std::pair<int, int>> seen;
  for (const std::string& line : readLines(path_)) {
    std::string_view rest = line;
    // Entries logged while caller reporting was on start with "file" and "func".
    if (rest.starts_with(R"({"file":")")) {
      // Dropping up to funcEnd + 2 leaves the line starting at "level", the same place the else
      // branch reaches by dropping only "{".
      std::size_t funcEnd = rest.find(R"(","level":")");
      ASSERT_NE(rest.find(R"(","func":")"), std::string_view::npos) << line;
      ASSERT_NE(funcEnd, std::string_view::npos) << line;
      rest.remove_prefix(funcEnd + 2);
    } else {
      rest.remove_prefix(1);
    }
    // 7 is the length of "msg":" , so msgStart points at the message's first character.
    std::size_t msgStart = rest.find(R"("msg":")") + 7;
    std::size_t msgEnd = rest.find(R"(","pelto_version")");
    ASSERT_LT(msgStart, msgEnd) << line;
    std::string msg(rest.substr(msgStart, msgEnd - msgStart));
    // Rebuilding the whole line from its own message catches any bytes from another entry mixed
    // in.
    ASSERT_EQ("{" + std::string(rest), entry("info", msg)) << line;
    int thread = -1, index = -1;
    ASSERT_EQ(std::sscanf(msg.c_str(), "thread %d entry %d", &thread, &index), 2) << line;
    // The padding length must equal index % 200, so a truncated or spliced message fails.
    EXPECT_EQ(msg, "thread " + std::to_string(thread) + " entry " + std::to_string(index) + " " +
                       std::string(static_cast<std::size_t>(index % 200), 'x'));
    seen.emplace(thread, index);
  }
  // 8000 distinct (thread, index) pairs means no entry was lost.
  EXPECT_EQ(seen.size(), std::size_t{kThreads * kPerThread});
}

struct FatalCalled {
  std::string message;
};
// Throwing instead of exiting brings control back to the test, carrying the message fatal passed
// to the hook.
void throwingHook(std::string_view message) { throw FatalCalled{std::string(message)}; }

TEST_F(AgentLogTest, FatalWritesTheEntryThenCallsTheHook) {
  setFatalHookForTests(throwingHook);
  try {
    fatal("cannot go on");
    ADD_FAILURE() << "fatal returned";
  } catch (const FatalCalled& f) {
    EXPECT_EQ(f.message, "cannot go on");
  }
  EXPECT_EQ(readLines(path_), std::vector<std::string>{entry("fatal", "cannot go on")});
}

// A capture takes what the level lets through from every thread, the
// innermost capture alone, and leaves the file its entries; the level and
// the outer capture come back when it ends.
TEST_F(AgentLogTest, CapturesSeeEntriesBesideTheFileAndNest) {
  constexpr int kThreads = 4, kPerThread = 100;
  {
    // Setting the capture's level to kWarning sets the process level too. So "below the level" is
    // neither captured nor written to the file.
    testsupport::LogCapture outer(Level::kWarning);
    info("below the level");
    warning("outer sees this");
    {
      testsupport::LogCapture inner;
      // A capture made without a level lowers the level to kDebug while it lasts.
      EXPECT_EQ(level(), Level::kDebug);
      {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
          threads.emplace_back([t] {
            for (int i = 0; i < kPerThread; ++i) {
              debug("thread " + std::to_string(t) + " entry " + std::to_string(i));
            }
          });
        }
      }
      // 4 threads times 100 gives 400 debug entries, all held by the innermost capture alone.
      EXPECT_EQ(inner.entries().size(), std::size_t{kThreads * kPerThread});
      EXPECT_TRUE(inner.contains("thread 3 entry 99"));
      EXPECT_FALSE(inner.contains("outer sees this"));
    }
    EXPECT_EQ(level(), Level::kWarning);
    error("outer again");
    setFatalHookForTests(throwingHook);
    try {
      fatal("cannot go on");
    } catch (const FatalCalled&) {
    }
    EXPECT_EQ(outer.lines(),
              (std::vector<std::string>{"warning: outer sees this", "error: outer again",
                                        "fatal: cannot go on"}));
    // take(kError) returns the entries at error or above. The empty take() after it shows the
    // first take emptied the capture, the warning included.
    EXPECT_EQ(outer.take(Level::kError),
              (std::vector<std::string>{"error: outer again", "fatal: cannot go on"}));
    EXPECT_TRUE(outer.take().empty());
  }
  EXPECT_EQ(level(), Level::kInfo);
  // The file holds 1 warning, 400 debug entries, and the error and fatal: 403 lines.
  EXPECT_EQ(readLines(path_).size(), std::size_t{1 + kThreads * kPerThread + 2});
}

#ifndef _WIN32
TEST_F(AgentLogTest, FatalEndsTheProcessWithStatusOne) {
  // The forked child inherits the set-up made by SetUp and writes to the same
  // file. (Windows re-runs the whole test in a new process, with a new
  // directory, so the parent could not read the child's entry there.)
  EXPECT_EXIT(fatal("no usable configuration"), ::testing::ExitedWithCode(1), "");
  // The entry fatal wrote before exiting is in the file the parent reads.
  EXPECT_EQ(readLines(path_), std::vector<std::string>{entry("fatal", "no usable configuration")});
}
#endif

// Writes entries until the next would push the file past 5 MiB (5,242,880 bytes); the + 1 counts
// the newline. before keeps the file size at that point, so the compressed copy must hold exactly
// that many bytes and end with entry i - 1.
TEST_F(AgentLogTest, RotatesAtFiveMebibytesIntoACompressedCopy) {
  const std::string padding(1000, 'p');
  const std::uint64_t kLimit = 5 * 1048576;
  int i = 0;
  std::string overflowing;
  std::uint64_t before = 0;
  for (;; ++i) {
    std::string message = std::to_string(i) + padding;
    before = fs::file_size(path_);
    if (before + entry("info", message).size() + 1 > kLimit) {
      overflowing = message;
      break;
    }
    info(message);
  }
  // This entry would overflow the limit, so it starts a new file and ends up alone in it.
  info(overflowing);

  EXPECT_EQ(readLines(path_), std::vector<std::string>{entry("info", overflowing)});
  // Rotation time in UTC, from the log's clock.
  fs::path plain = dir_ / "logs-2024-01-29T16-09-12.345.txt";
  fs::path gz = dir_ / "logs-2024-01-29T16-09-12.345.txt.gz";
  // The gzip copy may appear later than the info call, so the test polls for up to 60 seconds.
  testsupport::eventually([&] { return !fs::exists(plain) && fs::exists(gz); }, 60s);
  ASSERT_TRUE(fs::exists(gz));
  ASSERT_FALSE(fs::exists(plain));

  gzFile f = gzopen(gz.string().c_str(), "rb");
  ASSERT_NE(f, nullptr);
  std::string content;
  char buffer[65536];
  int n;
  while ((n = gzread(f, buffer, sizeof buffer)) > 0) content.append(buffer, n);
  gzclose(f);
  EXPECT_EQ(content.size(), before);
  EXPECT_LE(content.size(), kLimit);
  EXPECT_TRUE(content.ends_with(entry("info", std::to_string(i - 1) + padding) + "\n"));
}

#ifndef _WIN32
// Sets TZ for the scope of a test; the C library rereads it on tzset().
class ScopedZone {
 public:
  explicit ScopedZone(const char* zone) {
    // The previous TZ is kept so the destructor can restore it, or unset it if there was none.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

// The cases cover standard and summer time in one zone and a date change. 03:00 UTC on 1 January
// 2024 is 22:00 on 31 December 2023 under EST (UTC-5).
TEST(LocalTimeTest, FormatsRfc1123WithTheZoneAbbreviation) {
  using std::chrono::sys_days;
  using std::chrono::year;
  struct Case {
    const char* zone;
    system_clock::time_point utc;
    std::string want;
  } cases[] = {
      {"CET-1CEST,M3.5.0,M10.5.0/3", kT0, "Mon, 29 Jan 2024 17:09:12 CET"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", sys_days{year{2024} / 7 / 5} + 6h + 7min + 8s,
       "Fri, 05 Jul 2024 08:07:08 CEST"},
      {"UTC0", sys_days{year{2024} / 2 / 29} + 23h + 59min + 59s + 999ms,
       "Thu, 29 Feb 2024 23:59:59 UTC"},
      {"EST5EDT,M3.2.0,M11.1.0", sys_days{year{2024} / 1 / 1} + 3h,
       "Sun, 31 Dec 2023 22:00:00 EST"},
  };
  for (const Case& c : cases) {
    ScopedZone zone(c.zone);
    EXPECT_EQ(platform::formatRfc1123Local(c.utc), c.want) << c.zone;
  }
}
#endif

// No set-up in this process: entries go to standard error as plain text.
TEST(AgentLogBeforeSetupTest, WritesPlainTextToStandardError) {
  // Re-executes the binary for this test alone, so that no earlier test's
  // set-up is inherited.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
#ifdef _WIN32
  // GoogleTest's own expressions there have no brackets and no counts. The
  // C runtime ends lines with "\r\n", which GoogleTest may read back as "\n".
  constexpr char kExpected[] =
      R"(^time="\w\w\w, \d\d \w\w\w \d\d\d\d \d\d:\d\d:\d\d .*" level=info msg="starting"\r?\n)"
      R"(time=".*" level=fatal msg="cannot enter <dir>"\r?\n$)";
#else
  // debug("not shown") must not appear, since the default level lets info through but not debug.
  // fatal then ends the child with status 1.
  constexpr char kExpected[] =
      R"(^time="[A-Z][a-z][a-z], [0-9][0-9] [A-Z][a-z][a-z] [0-9]{4} [0-9:]{8} [^"]*" level=info msg="starting")"
      "\n"
      R"(time="[^"]*" level=fatal msg="cannot enter <dir>")"
      "\n$";
#endif
  EXPECT_EXIT(
      {
        debug("not shown");
        info("starting");
        fatal("cannot enter <dir>");
      },
      ::testing::ExitedWithCode(1), kExpected);
  // Restores the default style so later death tests run as before.
  GTEST_FLAG_SET(death_test_style, "fast");
}

}  // namespace
}  // namespace pelto::agentlog
