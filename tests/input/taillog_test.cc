// The text file input run on real files, with the debug file output (read
// back from its file) or a Fluentd output on the test collector.
#include "input/taillog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/idle_file_watch.h"
#include "config/configuration.h"
#include "input/errors.h"
#include "input/position_files.h"
#include "input_test_util.h"
#include "output/file.h"
#include "output/fluentd.h"
#include "platform/file_fingerprint.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_collector.h"

namespace pelto::input {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ReadThread;
using testsupport::eventually;
using testsupport::kDeadline;
using testsupport::LogCapture;
using testsupport::TempDir;

void append(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

class TaillogTest : public ::testing::Test {
 protected:
  TaillogTest() {
    fs::create_directories(posDir());
    fs::create_directories(logDir());
    input_.Path = logFile().string();
    input_.FileName = "app.log";
    input_.PosDir = posDir().string();
    input_.ReadFromHead = true;
    input_.pollInterval = 20ms;
    input_.Common.Tag = "app";
    input_.Common.MachineId = "host-1";
    input_.Common.Output["app"] = {
        std::make_shared<output::File>("app.log", (dir_.path() / "debug").string())};
  }

  fs::path posDir() const { return dir_.path() / "position"; }
  fs::path logDir() const { return dir_.path() / "logs"; }
  fs::path logFile() const { return logDir() / "app.log"; }
  fs::path positionFile() const { return posDir() / "app.log_offset.pos"; }

  // The records the debug file output wrote, as JSON texts.
  std::vector<std::string> sent() const {
    std::vector<std::string> records;
    for (const std::string& line : testing::completeLines(dir_.path() / "debug" / "app.txt")) {
      constexpr std::string_view kPrefix = "level=info msg=";
      EXPECT_TRUE(line.starts_with(kPrefix)) << line;
      records.push_back(line.substr(kPrefix.size()));
    }
    return records;
  }
  bool sentCount(std::size_t n) {
    return eventually([&] { return sent().size() >= n; });
  }
  // The stored offset; -1 when none can be read.
  std::int64_t storedOffset() const {
    Result<PosFile> stored = readPosTail(input_.PosDir, "app.log");
    return stored.ok() ? stored->Offset : -1;
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const std::string& record : sent()) {
      out.push_back(*testing::objectFrom(record).find("message")->asString());
    }
    return out;
  }

  // Bodies of tests run both with the routine looking at its idle file
  // itself and with a watcher of idle files doing it.
  void rotationLosesNoLine();
  void silenceEndsTheRun();

  TempDir dir_{"pelto-taillog"};
  LogCapture log_;
  Taillog input_;
};

struct StartCase {
  std::string name;
  std::optional<std::int64_t> stored = {};  // a position file of this file
  std::string storedRaw = "";               // else this text, if not empty
  bool foreign = false;                     // the position is another file's
  bool replaced = false;                    // stored for an earlier file at the path
  bool fileExists = true;                   // the file holds 10 bytes
  bool readFromHead = false;
  std::optional<std::int64_t> offset = {};  // nullopt: no start position
  // "level: text"; {P} is the file's path, a final "*" makes it a prefix.
  std::vector<std::string> messages = {};
};

TEST_F(TaillogTest, StartPositionFollowsTheStoredAndCurrentPositions) {
  const std::string found =
      "info: Found a pos file for input 'app.log' (path '{P}'). Start from there.";
  const std::string noPos =
      "debug: Cannot found/read pos_file of input 'app.log' (path '{P}'). Error '*";
  const std::string fromHead =
      "warning: Cannot found/read pos_file of input 'app.log' (path '{P}'). Start from head as "
      "specified in configuration file.";
  const std::string fromEnd =
      "info: Cannot found/read pos_file of input 'app.log' (path '{P}'). Start from current "
      "position.";
  const std::string damaged = "warning: Cannot use the pos file of input 'app.log' (path '{P}'): *";
  const std::vector<StartCase> cases = {
      {.name = "stored within the file", .stored = 5, .offset = 5, .messages = {found}},
      {.name = "stored at the file's end", .stored = 10, .offset = 10, .messages = {found}},
      {.name = "stored past the file's end",
       .stored = 11,
       .offset = 0,
       .messages = {"info: Offset in the pos file for input 'app.log' (path '{P}') is in the "
                    "future. Start from the beginning"}},
      {.name = "stored, file missing",
       .stored = 7,
       .fileExists = false,
       .offset = 7,
       .messages = {"debug: Cannot calculate current file position for input 'app.log' (path "
                    "'{P}'). Error '*",
                    found}},
      {.name = "none, from head", .readFromHead = true, .offset = 0, .messages = {noPos, fromHead}},
      {.name = "none, from the end", .offset = 10, .messages = {noPos, fromEnd}},
      {.name = "none, file missing",
       .fileExists = false,
       .messages = {"error: Cannot found/read pos file and calculate current position for input "
                    "'app.log' (path '{P}')."}},
      // Another file of the same base name stored it: not ours to resume at.
      {.name = "another file's",
       .stored = 3,
       .foreign = true,
       .offset = 10,
       .messages = {noPos, fromEnd}},
      // Where a damaged file left off is not known: all is read again
      // rather than anything lost.
      {.name = "empty position file",
       .storedRaw = " ",
       .readFromHead = true,
       .offset = 0,
       .messages = {damaged}},
      {.name = "damaged position file",
       .storedRaw = "{\"input\": \"x\", \"off",
       .offset = 0,
       .messages = {damaged}},
      {.name = "negative offset",
       .storedRaw = "{\"offset\": -4}",
       .offset = 0,
       .messages = {damaged}},
      {.name = "stored for a file since replaced",
       .stored = 5,
       .replaced = true,
       .offset = 0,
       .messages = {"warning: The pos file for input 'app.log' (path '{P}') belongs to an earlier "
                    "file of that path (*"}},
  };
  const std::string path = logFile().string();
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(positionFile());
    fs::remove(logFile());
    if (c.fileExists) testing::writeFile(logFile(), "0123456789");
    if (c.stored) {
      const std::string owner = c.foreign ? (dir_.path() / "other" / "app.log").string() : path;
      std::optional<platform::FileSignature> file;
      if (c.replaced) file = platform::FileSignature{{0, 1}, {}};
      ASSERT_FALSE(writeCurPos(posDir().string(), owner, *c.stored, "app.log", file));
    } else if (!c.storedRaw.empty()) {
      testing::writeFile(positionFile(), c.storedRaw);
    }
    log_.take();

    Result<TailStart> start = getTailPosition(posDir().string(), path, c.readFromHead, "app.log");

    ASSERT_EQ(start.ok(), c.offset.has_value()) << (start.ok() ? "" : start.error().message());
    if (start.ok()) {
      EXPECT_EQ(start->position.Input, path);
      EXPECT_EQ(start->position.Offset, *c.offset);
    }
    const std::vector<std::string> logged = log_.take();
    ASSERT_EQ(logged.size(), c.messages.size()) << ::testing::PrintToString(logged);
    for (std::size_t i = 0; i < logged.size(); ++i) {
      std::string want = c.messages[i];
      want.replace(want.find("{P}"), 3, path);
      if (want.ends_with('*')) {
        want.pop_back();
        EXPECT_TRUE(logged[i].starts_with(want)) << logged[i];
      } else {
        EXPECT_EQ(logged[i], want);
      }
    }
  }
}

TEST_F(TaillogTest, LinesBecomeRecordsByTheirShape) {
  struct LineCase {
    std::string line;
    std::optional<std::string> record;  // nullopt: nothing is sent
  };
  const std::string by = R"("fileName":"app.log","machine_id":"host-1")";
  const std::vector<LineCase> cases = {
      {"plain text", R"({"fileName":"app.log","machine_id":"host-1","message":"plain text"})"},
      {"", R"({"fileName":"app.log","machine_id":"host-1","message":""})"},
      {"abc\r", R"({"fileName":"app.log","machine_id":"host-1","message":"abc"})"},
      {"abc\r\r", R"({"fileName":"app.log","machine_id":"host-1","message":"abc\r"})"},
      {"\r", std::nullopt},
      {"\r\r", R"({"fileName":"app.log","machine_id":"host-1","message":"\r"})"},
      {R"({"level":"info","n":3})",
       R"({"fileName":"app.log","level":"info","machine_id":"host-1","n":3})"},
      {R"(  {"o":{"a":[1,"x"]}})", "{" + by + R"(,"o":{"a":[1,"x"]}})"},
      {"{\"k\":\"v\"}\r", R"({"fileName":"app.log","k":"v","machine_id":"host-1"})"},
      // Other JSON values give an empty record, which is not sent.
      {"[1,2]", std::nullopt},
      {"42", std::nullopt},
      {"null", std::nullopt},
      {R"("text")", std::nullopt},
      {R"({"a":)", "{" + by + R"(,"message":"{\"a\":"})"},
      {"true story", "{" + by + R"(,"message":"true story"})"},
      {" -1.5e+3 ", std::nullopt},
      {"2024-05-01 up", "{" + by + R"(,"message":"2024-05-01 up"})"},
      {"1 2", "{" + by + R"(,"message":"1 2"})"},
      // Bytes that are not UTF-8, in text and in JSON, and binary.
      {"\xff ok", "{" + by + ",\"message\":\"\xef\xbf\xbd ok\"}"},
      {"{\"k\":\"\xfe\"}", "{" + by + ",\"message\":\"{\\\"k\\\":\\\"\xef\xbf\xbd\\\"}\"}"},
      {std::string("a\0b\x01", 4), "{" + by + R"(,"message":"a\u0000b\u0001"})"},
  };
  std::string content;
  std::vector<std::string> expected;
  for (const LineCase& c : cases) {
    content += c.line + "\n";
    if (c.record) expected.push_back(*c.record);
  }
  content += "end\n";
  expected.push_back("{" + by + R"(,"message":"end"})");
  testing::writeFile(logFile(), content);

  ReadThread read(input_);
  ASSERT_TRUE(sentCount(expected.size()));
  read.stop();
  EXPECT_EQ(sent(), expected);
  EXPECT_EQ(read.errors.size(), 0u);
}

std::string numberedLines(int from, int to) {
  std::string text;
  for (int i = from; i <= to; ++i)
    text += "line " + std::string(i < 10 ? "0" : "") + std::to_string(i) + "\n";
  return text;
}

// Every line is 8 bytes: the position after line n is 8 * n.
TEST_F(TaillogTest, PositionIsWrittenAfterEveryTenthSentRecordAndWhenTheRunStops) {
  testing::writeFile(logFile(), numberedLines(1, 15));
  {
    ReadThread read(input_);
    ASSERT_TRUE(sentCount(15));
    // The reader had all 15 lines at once; the position is still the one
    // after the tenth record, not after what was read.
    EXPECT_TRUE(eventually([&] { return storedOffset() == 80; })) << storedOffset();
    append(logFile(), numberedLines(16, 25));
    ASSERT_TRUE(sentCount(25));
    EXPECT_TRUE(eventually([&] { return storedOffset() == 160; })) << storedOffset();
  }
  // Stopping stores the last finished record: the restart sends nothing twice.
  EXPECT_EQ(storedOffset(), 200);
  Result<PosFile> stored = readPosTail(input_.PosDir, "app.log");
  ASSERT_TRUE(stored.ok() && stored->File) << testing::readFile(positionFile());
  EXPECT_EQ(stored->File->head.bytes, 200);
  append(logFile(), numberedLines(26, 45));
  ReadThread restart(input_, true);
  ASSERT_TRUE(sentCount(45));
  // Recovered once a position is stored, not at its first record.
  std::optional<std::string> recovered = restart.success.receiveFor(kDeadline);
  // Stored after lines 35 and 45, the tenth and twentieth of the run.
  EXPECT_TRUE(eventually([&] { return storedOffset() == 8 * 45; })) << storedOffset();
  restart.stop();
  const std::vector<std::string> lines = messages();
  ASSERT_EQ(lines.size(), 45u);
  for (int i = 1; i <= 45; ++i) {
    EXPECT_EQ(lines[static_cast<std::size_t>(i - 1)], numberedLines(i, i).substr(0, 7));
  }
  EXPECT_EQ(recovered, "routine-1");
  EXPECT_EQ(restart.success.size(), 0u);
  EXPECT_EQ(storedOffset(), 8 * 45);
}

TEST_F(TaillogTest, RecordsTheFiltersDropNeitherCountNorMoveThePosition) {
  Filter grep;
  grep.Type = "grep";
  grep.Include = false;
  grep.Rules = {{"message", "^drop"}};
  input_.Common.Filters = std::make_shared<const std::vector<Filter>>(std::vector<Filter>{grep});
  std::string content;
  for (int i = 0; i < 25; ++i) content += "drop " + std::to_string(i) + "\n";
  testing::writeFile(logFile(), content + "keep\n");

  ReadThread read(input_);
  ASSERT_TRUE(sentCount(1));
  EXPECT_FALSE(fs::exists(positionFile()));
  // The stop stores the end: the dropped records are finished too.
  read.stop();
  EXPECT_EQ(sent().size(), 1u);
  EXPECT_EQ(storedOffset(), static_cast<std::int64_t>(content.size() + 5));
}

// The file at the path is rotated while a run reads it, or while no run
// does; either way the next run reads the new file from where that file
// was left, its head included, and the old file's offset is never applied
// to it.
TEST_F(TaillogTest, ARotationAroundAStopLosesNoLineOfEitherFile) {
  enum class While { kRunning, kStoppedRenamed, kStoppedCopiedAndCut };
  struct Case {
    std::string name;
    While rotated;
  };
  const std::vector<Case> cases = {{"rotated, then stopped", While::kRunning},
                                   {"stopped, then renamed", While::kStoppedRenamed},
                                   {"stopped, then copied and cut", While::kStoppedCopiedAndCut}};
  input_.ReadFromHead = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(positionFile());
    fs::remove(dir_.path() / "debug" / "app.txt");
    fs::remove(logDir() / "app.log.1");
    fs::remove(logFile());
    testing::writeFile(logFile(), "");
    {
      ReadThread read(input_);
      ASSERT_TRUE(eventually([&] {
        for (const std::string& entry : log_.take()) {
          if (entry.ends_with("Start from current position.")) return true;
        }
        return false;
      }));
      append(logFile(), numberedLines(1, 10));
      ASSERT_TRUE(sentCount(10));
      if (c.rotated == While::kRunning) {
        fs::rename(logFile(), logDir() / "app.log.1");
        // Longer than the old file: its offset would fall inside this one.
        testing::writeFile(logFile(), numberedLines(11, 25));
        ASSERT_TRUE(sentCount(25));
      }
    }
    if (c.rotated != While::kRunning) {
      // The application wrote on while no routine read, then the file was
      // rotated: those lines are only in the rotated file.
      append(logFile(), numberedLines(11, 15));
      if (c.rotated == While::kStoppedRenamed) {
        fs::rename(logFile(), logDir() / "app.log.1");
      } else {
        fs::copy_file(logFile(), logDir() / "app.log.1");
        fs::resize_file(logFile(), 0);
      }
      append(logFile(), numberedLines(16, 25));
    }
    append(logFile(), numberedLines(26, 30));
    log_.take();
    ReadThread restart(input_);
    ASSERT_TRUE(sentCount(30));
    restart.stop();
    const std::vector<std::string> lines = messages();
    ASSERT_EQ(lines.size(), 30u);
    for (int i = 1; i <= 30; ++i) {
      EXPECT_EQ(lines[static_cast<std::size_t>(i - 1)], numberedLines(i, i).substr(0, 7));
    }
    for (const std::string& entry : log_.take())
      EXPECT_FALSE(entry.starts_with("warning")) << entry;
  }
}

// A directory where the position file should be: nothing can be stored,
// and the run ships every line once all the same, says so once, and says
// once when storing works again.
TEST_F(TaillogTest, APositionThatCannotBeStoredNeitherStopsNorRepeatsTheShipping) {
  fs::create_directories(positionFile());
  testing::writeFile(logFile(), numberedLines(1, 25));
  ReadThread read(input_, true);
  ASSERT_TRUE(sentCount(25));
  append(logFile(), numberedLines(26, 45));
  ASSERT_TRUE(sentCount(45));
  // Not recovered: nothing stored yet, and only a moment of shipping.
  EXPECT_EQ(read.success.size(), 0u);
  fs::remove(positionFile());
  append(logFile(), numberedLines(46, 55));
  // Stored again at the next tenth record, and at the stop.
  ASSERT_TRUE(eventually([&] { return storedOffset() == 8 * 50; })) << storedOffset();
  EXPECT_EQ(read.success.receiveFor(kDeadline), "routine-1");
  // A stop ends the run between two records: all must be sent before it.
  ASSERT_TRUE(sentCount(55));
  read.stop();
  EXPECT_EQ(storedOffset(), 8 * 55);

  EXPECT_EQ(read.errors.size(), 0u);
  const std::vector<std::string> lines = messages();
  ASSERT_EQ(lines.size(), 55u);
  for (int i = 1; i <= 55; ++i) {
    EXPECT_EQ(lines[static_cast<std::size_t>(i - 1)], numberedLines(i, i).substr(0, 7));
  }
  std::vector<std::string> failing;
  std::vector<std::string> working;
  for (const std::string& entry : log_.take()) {
    if (entry.starts_with("warning: Cannot store the position of file " + input_.Path)) {
      failing.push_back(entry);
    }
    if (entry == "info: The position of file " + input_.Path + " is stored again.") {
      working.push_back(entry);
    }
  }
  ASSERT_EQ(failing.size(), 1u);
  EXPECT_NE(failing[0].find(buildPathPosDir(input_.PosDir, "app.log")), std::string::npos)
      << failing[0];
  EXPECT_EQ(working.size(), 1u);
}

// Where no line is read yet: only what is written after the start is sent.
TEST_F(TaillogTest, ReadingStartsWhereTheStartPositionSays) {
  struct Case {
    std::string name;
    bool fileAtStart;
    std::optional<std::int64_t> stored;
    std::string startMessage;  // logged once the start position is chosen
  };
  const std::vector<Case> cases = {
      {"no position, not from head", true, std::nullopt, "Start from current position."},
      // The follower waits for the file and starts it at the stored offset.
      {"position, file missing", false, 4, "Start from there."},
  };
  input_.ReadFromHead = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(positionFile());
    fs::remove(logFile());
    fs::remove(dir_.path() / "debug" / "app.txt");
    if (c.fileAtStart) testing::writeFile(logFile(), "old\n");
    if (c.stored) {
      ASSERT_FALSE(writeCurPos(input_.PosDir, input_.Path, *c.stored, "app.log"));
    }
    log_.take();

    ReadThread read(input_);
    ASSERT_TRUE(eventually([&] {
      for (const std::string& entry : log_.take()) {
        if (entry.ends_with(c.startMessage)) return true;
      }
      return false;
    }));
    append(logFile(), c.fileAtStart ? "new\n" : "old\nnew\n");
    ASSERT_TRUE(sentCount(1));
    read.stop();
    const std::vector<std::string> records = sent();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(records[0].find(R"("message":"new")"), std::string::npos) << records[0];
  }
}

void TaillogTest::rotationLosesNoLine() {
  testing::writeFile(logFile(), "a1\na2\n");
  ReadThread read(input_);
  ASSERT_TRUE(sentCount(2));

  // Rename and re-create: the writer's last line lands in the old file.
  fs::rename(logFile(), logDir() / "app.log.1");
  append(logDir() / "app.log.1", "a3\n");
  testing::writeFile(logFile(), "b1\nb2\n");
  ASSERT_TRUE(sentCount(5));

  // Copy and truncate: what was written before the copy is all read first;
  // the file then starts again, shorter than the offset reached.
  append(logFile(), "b3-long-line\n");
  ASSERT_TRUE(sentCount(6));
  fs::copy_file(logFile(), logDir() / "app.log.2");
  fs::resize_file(logFile(), 0);
  append(logFile(), "c1\nc2\n");
  ASSERT_TRUE(sentCount(8));
  read.stop();

  std::vector<std::string> messages;
  for (const std::string& record : sent()) {
    messages.push_back(testing::objectFrom(record).find("message")->asString()->c_str());
  }
  EXPECT_EQ(messages,
            (std::vector<std::string>{"a1", "a2", "a3", "b1", "b2", "b3-long-line", "c1", "c2"}));
}

void TaillogTest::silenceEndsTheRun() {
  input_.Common.NotReceivedLogsTime = 2;
  input_.hourUnit = 50ms;
  testing::writeFile(logFile(), "one\n");
  ReadThread read(input_);
  ASSERT_TRUE(read.endsByItself());
  std::optional<ErrorMessagePtr> report = read.errors.tryReceive();
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)->Id, "routine-1");
  EXPECT_EQ((*report)->Err.code(), ErrorCode::kNoEventsError);
  EXPECT_EQ((*report)->Err.message(), "not received events for '2' hours");
  EXPECT_EQ(read.errors.size(), 0u);
  EXPECT_EQ(sent().size(), 1u);
}

class TaillogWatchedTest : public TaillogTest {
 protected:
  TaillogWatchedTest() { input_.idleFiles = &watch_; }
  IdleFileWatch watch_{20ms};
};

TEST_F(TaillogTest, RotationByRenameAndByCopyAndTruncateLosesNoLine) { rotationLosesNoLine(); }
TEST_F(TaillogWatchedTest, RotationByRenameAndByCopyAndTruncateLosesNoLine) {
  rotationLosesNoLine();
}
TEST_F(TaillogTest, NoRecordForTheConfiguredHoursEndsTheRun) { silenceEndsTheRun(); }
TEST_F(TaillogWatchedTest, NoRecordForTheConfiguredHoursEndsTheRun) { silenceEndsTheRun(); }

TEST_F(TaillogTest, AFileThatCannotBeReadEndsTheRunWithATailingError) {
#ifdef _WIN32
  GTEST_SKIP() << "a directory does not open as a file on Windows: the follower waits for one";
#else
  fs::create_directories(logFile());
  ReadThread read(input_);
  ASSERT_TRUE(read.endsByItself());
  std::optional<ErrorMessagePtr> report = read.errors.tryReceive();
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)->Err.code(), ErrorCode::kTailingError);
  EXPECT_EQ((*report)->Err.message(), TailingError("app", input_.Path).message());
#endif
}

class TaillogFluentdTest : public TaillogTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(collector_.start());
    input_.Common.Output["app"] = {
        std::make_shared<output::Fluentd>("", 0, [this](output::ForwardSettings& s) {
          s.port = collector_.port();
          s.maxRetries = 0;
          s.ackTimeout = 300ms;
        })};
  }
  testsupport::TestCollector collector_;
};

TEST_F(TaillogFluentdTest, AFailedSendEndsTheRunWhileTheReaderWaitsToHandOver) {
  collector_.setMode(testsupport::TestCollector::Mode::kCloseBeforeAnswer);
  testing::writeFile(logFile(), numberedLines(1, 3 * InputRun::kBatchLines));
  ReadThread read(input_);
  ASSERT_TRUE(read.endsByItself());
  std::optional<ErrorMessagePtr> report = read.errors.tryReceive();
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)->Id, "routine-1");
  EXPECT_TRUE((*report)->Err);
  EXPECT_EQ(read.errors.size(), 0u);
  EXPECT_EQ(collector_.receivedCount(), 1u);
  EXPECT_FALSE(fs::exists(positionFile()));
}

// The worker has a batch of lines to send, one slow answer after the other,
// and the reader waits to hand over the next batch: the quit queue ends the
// run after the record being sent.
TEST_F(TaillogFluentdTest, TheQuitQueueEndsTheRunBetweenTwoSends) {
  collector_.setAnswerDelay(100ms);
  collector_.setMode(testsupport::TestCollector::Mode::kSlow);
  testing::writeFile(logFile(), numberedLines(1, 3 * InputRun::kBatchLines));
  ReadThread read(input_);
  ASSERT_TRUE(collector_.waitForReceived(1));
  read.stop();
  EXPECT_LE(collector_.receivedCount(), 2u);
  EXPECT_EQ(read.errors.size(), 0u);
}

// The run ends on the quit queue while its worker waits for an answer that
// never comes: the worker's failure after that is still reported, and its
// signal, with no reader left to take it, is dropped.
TEST_F(TaillogFluentdTest, AWorkerFailingAfterTheQuitEndsQuietly) {
  collector_.setMode(testsupport::TestCollector::Mode::kSilent);
  testing::writeFile(logFile(), numberedLines(1, 1));
  ReadThread read(input_);
  ASSERT_TRUE(collector_.waitForReceived(1));
  read.stop();
  EXPECT_EQ(read.errors.size(), 1u);
  EXPECT_EQ(collector_.receivedCount(), 1u);
}

}  // namespace
}  // namespace pelto::input
