/*
 * Checks the File output, which writes each record as a "level=info msg=<JSON>" line into a .txt
 * file in a debug directory, named from the last element of the configured path. Open must precede
 * Send, and lines are held back until they reach the file on their own, on Flush or on Close. A
 * file past five megabytes rotates into a timestamped gzip copy whose compression completes when
 * the File is destroyed. Writers are shared by path, so several objects and threads append whole
 * lines to one file, and a full disk is retried and logged once.
 */
#include "output/file.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/agent_log.h"
#include "common/json_reader.h"
#include "platform/paths.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"

namespace pelto::output {
namespace {

namespace fs = std::filesystem;
using testsupport::LogCapture;
using testsupport::TempDir;

// Fixed time for every Send. No expected line contains it, so the line format shows the time is
// not written.
const TimePoint kTime{1706544552'345'000'000, 3600};

// Whole file as bytes, or empty when it does not exist yet.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Splits on LF. A trailing piece without LF gets "<no line feed>" appended, so a half-written line
// fails comparisons: "a\nb" gives {"a", "b<no line feed>"}.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      out.push_back(text.substr(start) + "<no line feed>");
      break;
    }
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Decompresses a rotated copy. "<cannot open>" makes the following comparisons fail with a
// readable value.
std::string gunzip(const fs::path& path) {
  gzFile in = gzopen(path.string().c_str(), "rb");
  if (in == nullptr) return "<cannot open>";
  std::string out;
  char buffer[65536];
  int n;
  while ((n = gzread(in, buffer, sizeof buffer)) > 0) out.append(buffer, n);
  gzclose(in);
  return out;
}

// Only the last path element is kept, with either separator style, and its extension becomes .txt.
// ".hidden" counts wholly as an extension, and a trailing dot leaves an empty one.
TEST(BuildPathDebugDirTest, LastElementWithItsExtensionReplaced) {
  struct Case {
    std::string configured, file;
  };
  const Case cases[] = {
      {"output.txt", "output.txt"},     {"app.log", "app.txt"},
      {"C:\\logs\\a.b.csv", "a.b.txt"}, {"D:\\x\\y\\out.log", "out.txt"},
      {"/var/log/x.y/out", "out.txt"},  {".hidden", ".txt"},
      {"Security", "Security.txt"},     {"logs/app.", "app.txt"},
  };
  // Built with joinPath, so the expected paths use the platform's separator.
  const std::string dir = platform::joinPath(platform::joinPath("base.d", "x"), "debug_directory");
  for (const Case& c : cases) {
    EXPECT_EQ(buildPathDebugDir(dir, c.configured), platform::joinPath(dir, c.file))
        << c.configured;
  }
  // The directory is cleaned; its own dots are not an extension.
  EXPECT_EQ(buildPathDebugDir("base.d//./debug", "Security"),
            platform::joinPath("base.d/debug", "Security.txt"));
}

class FileTest : public ::testing::Test {
 protected:
  // Open switches caller reporting on for the whole agent log, so it is switched back off for
  // later tests.
  void TearDown() override { agentlog::setReportCaller(false); }

  std::string debugDir() const { return (dir_ / "debug_directory").string(); }
  std::string content(const std::string& name) const {
    return readFile(fs::path(debugDir()) / name);
  }

  TempDir dir_{"pelto-output"};
};

// A non-empty machineId replaces the record's own machine_id, and a non-empty fileName adds a
// fileName field. The keys come out sorted.
TEST_F(FileTest, OneLinePerRecordWithTheFieldsGiven) {
  struct Case {
    std::string machineId, fileName, line;
  };
  const Case cases[] = {
      {"", "", R"(level=info msg={"machine_id":"old","msg":"a <b> & c"})"},
      {"m1", "", R"(level=info msg={"machine_id":"m1","msg":"a <b> & c"})"},
      {"", "app.log",
       R"(level=info msg={"fileName":"app.log","machine_id":"old","msg":"a <b> & c"})"},
      {"m1", "app.log",
       R"(level=info msg={"fileName":"app.log","machine_id":"m1","msg":"a <b> & c"})"},
  };
  // The configured app.log becomes app.txt in the debug directory.
  File file("C:\\logs\\app.log", debugDir());
  ASSERT_FALSE(file.Open());
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    LogObject record{{"msg", "a <b> & c"}, {"machine_id", "old"}};
    // Send returns a falsy Error on success. It adds fileName to the caller's record, as the next
    // check shows.
    ASSERT_FALSE(file.Send(record, kTime, "tag", c.machineId, c.fileName));
    EXPECT_EQ(record.contains("fileName"), !c.fileName.empty());
    // The message is never quoted; the JSON escapes the HTML characters.
    std::string line = c.line;
    for (auto [from, to] : {std::pair{"<", "\\u003c"}, {">", "\\u003e"}, {"&", "\\u0026"}}) {
      for (std::size_t at; (at = line.find(from)) != std::string::npos;) line.replace(at, 1, to);
    }
    expected.push_back(line);
  }
  // Held back lines reach the file on their own, soon.
  testsupport::eventually([&] { return lines(content("app.txt")) == expected; },
                          std::chrono::seconds(10));
  // Repeated after the wait, so a timeout still reports the actual lines.
  EXPECT_EQ(lines(content("app.txt")), expected);
}

TEST_F(FileTest, UnencodableRecordIsAnErrorAndWritesNothing) {
  File file("out.log", debugDir());
  ASSERT_FALSE(file.Open());
  // NaN has no JSON encoding: Send reports an error and no file is created.
  LogObject record{{"x", std::nan("")}};
  EXPECT_TRUE(file.Send(record, kTime, "tag", "", ""));
  EXPECT_FALSE(fs::exists(fs::path(debugDir()) / "out.txt"));
  // Never opened, so even an encodable record fails.
  File unprepared("out.log", debugDir());
  LogObject fine{{"x", 1}};
  EXPECT_TRUE(unprepared.Send(fine, kTime, "tag", "", ""));
}

TEST_F(FileTest, RecordLongerThanTheFileLimitIsWrittenWholeIntoAFileOfItsOwn) {
  LogCapture log(agentlog::Level::kInfo);
  // Five mebibytes of text plus the line frame is more than one file may hold.
  const std::string text(5 * 1048576, 'x');
  {
    File file("out.log", debugDir());
    ASSERT_FALSE(file.Open());
    for (const std::string& msg : {std::string("before"), text, std::string("after")}) {
      LogObject record{{"msg", msg}};
      ASSERT_FALSE(file.Send(record, kTime, "tag", "", ""));
    }
    ASSERT_FALSE(file.Flush());
    file.Close();
  }  // the writer finishes compressing when it goes
  // Two copies: the file before the long line, and the long line alone
  // (told apart by their sizes, as both may carry the same millisecond).
  std::vector<fs::path> copies;
  // Every entry other than out.txt is a rotated copy.
  for (const auto& entry : fs::directory_iterator(debugDir())) {
    if (entry.path().filename() != "out.txt") copies.push_back(entry.path());
  }
  ASSERT_EQ(copies.size(), 2u);
  std::vector<std::string> files;
  for (const fs::path& copy : copies) files.push_back(gunzip(copy));
  // Sorting by size puts "before" first and the long line second.
  std::sort(files.begin(), files.end(),
            [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
  EXPECT_EQ(files[0], "level=info msg={\"msg\":\"before\"}\n");
  EXPECT_EQ(files[1], "level=info msg={\"msg\":\"" + text + "\"}\n");
  EXPECT_EQ(content("out.txt"), "level=info msg={\"msg\":\"after\"}\n");
  // Rotation writes nothing to the agent log.
  EXPECT_TRUE(log.entries().empty());
}

TEST_F(FileTest, FullDiskFailsTheSendersAndIsLoggedOnceUntilWritingWorksAgain) {
  LogCapture log(agentlog::Level::kInfo);
  fs::create_directories(debugDir());
  std::string why;
  // A 64 KB filesystem mounted on the debug directory. The test is skipped where one cannot be
  // made.
  auto disk = testsupport::SmallDisk::mount(debugDir(), 64 * 1024, why);
  if (disk == nullptr) GTEST_SKIP() << why;
  // The filler takes half the space, so out.txt runs out quickly.
  std::ofstream(fs::path(debugDir()) / "filler", std::ios::binary) << std::string(32 * 1024, 'f');

  File file("out.log", debugDir());
  ASSERT_FALSE(file.Open());
  const std::string text(500, 'x');
  int sent = 0;
  int failures = 0;
  // Send and Flush as an input does: the input stores no position past a
  // failure, and sends the same lines again when it runs anew.
  while (failures < 5 && sent < 1000) {
    LogObject record{{"n", sent}, {"msg", text}};
    Error err = file.Send(record, kTime, "tag", "", "");
    // A Flush after every tenth record, where held-back lines can fail too.
    if (!err && sent % 10 == 9) err = file.Flush();
    if (err) {
      ++failures;
      continue;
    }
    ++sent;
  }
  ASSERT_EQ(failures, 5) << "the disk never filled up";
  // Freeing the filler's space must let the next Send and Flush succeed.
  fs::remove(fs::path(debugDir()) / "filler");
  LogObject last{{"n", sent}, {"msg", text}};
  EXPECT_FALSE(file.Send(last, kTime, "tag", "", ""));
  EXPECT_FALSE(file.Flush());

  // Every line whole, each number once at least and in order.
  std::vector<std::string> got = lines(content("out.txt"));
  int expected = 0;
  for (const std::string& line : got) {
    ASSERT_TRUE(line.starts_with("level=info msg={\"msg\":\"x") && line.ends_with("}"))
        << line.substr(0, 60);
    // The value after "n": is parsed up to the next comma.
    const int n = std::stoi(line.substr(line.find("\"n\":") + 4));
    ASSERT_LE(n, expected) << "line " << expected << " is missing";
    if (n == expected) ++expected;
  }
  // Every number from 0 to sent, counting the last record, arrived.
  EXPECT_EQ(expected, sent + 1);

  auto entries = log.entries();
  // Five failures produce one error line and the recovery one info line, not one per failure.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].level, "error");
  EXPECT_NE(entries[0].msg.find("writing failed"), std::string::npos) << entries[0].msg;
  EXPECT_EQ(entries[1].level, "info");
  EXPECT_NE(entries[1].msg.find("writing works again"), std::string::npos) << entries[1].msg;
}

TEST_F(FileTest, RotatesPastFiveMegabytesIntoCompressedCopies) {
  // About 250 bytes a line, so the file rotates exactly once.
  constexpr int kRecords = 25000;  // about 6 MB of lines
  {
    File file("out.log", debugDir());
    ASSERT_FALSE(file.Open());
    for (int i = 0; i < kRecords; ++i) {
      LogObject record{{"i", i}, {"pad", std::string(200, 'p')}};
      ASSERT_FALSE(file.Send(record, kTime, "tag", "", ""));
    }
    file.Close();
  }  // the writer finishes compressing when it goes
  std::vector<fs::path> copies;
  for (const auto& entry : fs::directory_iterator(debugDir())) {
    if (entry.path().filename() != "out.txt") copies.push_back(entry.path());
  }
  ASSERT_EQ(copies.size(), 1u);
  // out-2024-01-29T17-09-12.000.txt.gz
  const std::string name = copies[0].filename().string();
  // Each 'd' in the shape stands for one digit in the copy's name.
  const std::string shape = "out-dddd-dd-ddTdd-dd-dd.ddd.txt.gz";
  ASSERT_EQ(name.size(), shape.size()) << name;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    EXPECT_TRUE(shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(name[i])) != 0
                                : name[i] == shape[i])
        << name;
  }
  std::string rotated = gunzip(copies[0]);
  std::string current = content("out.txt");
  // A rotated copy never exceeds five mebibytes.
  EXPECT_LE(rotated.size(), 5u * 1048576);
  // Filled before it rotated, but for at most one block of held back lines.
  EXPECT_GT(rotated.size() + RotatingWriter::kHoldBytes, 5u * 1048576);
  std::vector<std::string> all = lines(rotated);
  for (std::string& line : lines(current)) all.push_back(std::move(line));
  // Together the copy and the current file hold every record once, in order: spot-checked at the
  // first, a middle and the last.
  ASSERT_EQ(all.size(), std::size_t{kRecords});
  for (int i : {0, 12345, kRecords - 1}) {
    EXPECT_EQ(all[i], "level=info msg={\"i\":" + std::to_string(i) + ",\"pad\":\"" +
                          std::string(200, 'p') + "\"}");
  }
}

// Send after Close reopens and appends. A second object whose path differs but whose last element
// is also "out" writes into the same out.txt, and a second Open keeps its lines: four in all.
TEST_F(FileTest, AppendsAfterCloseAndAcrossObjects) {
  LogObject record{{"n", 1}};
  {
    File file("out.log", debugDir());
    ASSERT_FALSE(file.Open());
    ASSERT_FALSE(file.Send(record, kTime, "tag", "", ""));
    file.Close();
    ASSERT_FALSE(file.Send(record, kTime, "tag", "", ""));
    file.Close();
  }
  File again("elsewhere/out.csv", debugDir());
  ASSERT_FALSE(again.Open());
  ASSERT_FALSE(again.Send(record, kTime, "tag", "", ""));
  ASSERT_FALSE(again.Open());  // a second opening replaces the writer, still appending
  ASSERT_FALSE(again.Send(record, kTime, "tag", "", ""));
  EXPECT_FALSE(again.Flush());
  EXPECT_EQ(lines(content("out.txt")), std::vector<std::string>(4, "level=info msg={\"n\":1}"));
}

// Opening switches caller reporting on for the whole agent log.
TEST_F(FileTest, OpeningSwitchesTheAgentLogToReportingCallers) {
  agentlog::setReportCaller(false);
  File file("out.log", debugDir());
  ASSERT_FALSE(file.Open());
  EXPECT_TRUE(agentlog::reportCaller());
}

// Routines sharing one object, another object on the same path, and the
// writer replaced under them: every line arrives whole.
TEST_F(FileTest, ConcurrentSendersOnOnePathWriteWholeLines) {
  // app.log and app.txt both map to app.txt, so the two objects share one file.
  File shared("app.log", debugDir());
  File other("app.txt", debugDir());
  ASSERT_FALSE(shared.Open());
  ASSERT_FALSE(other.Open());
  constexpr int kThreads = 4;
  constexpr int kRecords = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRecords; ++i) {
        LogObject record{{"t", t}, {"i", i}, {"pad", std::string(100, 'a' + t)}};
        // Even records go through shared and odd through other, both on one file.
        EXPECT_FALSE((i % 2 == 0 ? shared : other).Send(record, kTime, "tag", "", ""));
      }
    });
  }
  threads.emplace_back([&] {
    // Opens shared again fifty times while the senders run, replacing its writer under them.
    for (int i = 0; i < 50; ++i) EXPECT_FALSE(shared.Open());
  });
  for (auto& t : threads) t.join();
  shared.Close();
  other.Close();

  std::set<std::string> seen;
  for (const std::string& line : lines(content("app.txt"))) {
    ASSERT_EQ(line.rfind("level=info msg={", 0), 0u) << line;
    // "level=info msg=" is 15 characters, so decoding starts at the JSON object and fails on a
    // torn or interleaved line.
    auto v = json::decodeValue(line.substr(15));
    ASSERT_TRUE(v.ok()) << line;
    seen.insert(line);
  }
  // Each (t, i) pair makes a distinct line, so 2000 distinct lines means none was lost or merged.
  EXPECT_EQ(seen.size(), std::size_t{kThreads * kRecords});
}

}  // namespace
}  // namespace pelto::output
