// The pelto-eventlog tool, run as an operator runs it.
#ifndef _WIN32

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/event_log_store.h"
#include "support/eventually.h"
#include "winlog/standin_support.h"
#include "winlog/winlogwatcher.h"

namespace pelto::winlog {
namespace {

using testing::StandInStore;
using testsupport::kDeadline;

// Single quotes keep everything literal in the shell; an inner quote closes the quoting, adds an
// escaped quote and reopens it, so it's becomes 'it'\''s'.
std::string shellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

struct ToolRun {
  int status = -1;
  std::string out;
};

// Runs a shell command line, standard error into standard output.
ToolRun runShell(const std::string& command) {
  ToolRun run;
  // Error output joins the same pipe, so a failing tool's message shows in out.
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, n);
  int status = ::pclose(pipe);
  // -1 stands for no command run, or a run ended by a signal; otherwise status holds the exit
  // code.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// The tool's path and every argument are quoted, so spaces and empty arguments, such as the empty
// -message, each reach the tool as one word.
ToolRun runTool(const std::vector<std::string>& args) {
  std::string command = shellQuote(PELTO_EVENTLOG_BINARY);
  for (const std::string& arg : args) command += " " + shellQuote(arg);
  return runShell(command);
}

class PeltoEventlogTest : public StandInStore {};

TEST_F(PeltoEventlogTest, WritesEventsThatTheWatcherReceivesAsWritten) {
  std::shared_ptr<WinLogWatcher> watcher = NewWinLogWatcher().value();
  ASSERT_TRUE(watcher->SubscribeFromNow("Security", "*").ok());

  // The message carries backslash-r, backslash-n and backslash-t as two characters each; the check
  // on Msg shows the tool turns them into control characters. The tool prints the new record id.
  ToolRun first =
      runTool({"write", "-channel", "Security", "-provider", "Microsoft-Windows-Security-Auditing",
               "-id", "4624", "-level", "0", "-task", "12544", "-opcode", "0", "-keywords",
               "Audit Success", "-computer", "HOST1", "-message",
               "Sample event.\\r\\n\\r\\nSubject:\\r\\n\\tUser Id:\\t\\tU-1-5"});
  EXPECT_EQ(first.status, 0) << first.out;
  EXPECT_EQ(first.out, "1\n");
  // A channel given in lower case still reaches the watcher subscribed to Security, as b shows;
  // -no-metadata leaves the provider without metadata, so opening it fails with system code 2.
  ToolRun second = runTool({"write", "-channel", "security", "-provider", "Old-App", "-id", "9",
                            "-no-metadata", "-message", ""});
  EXPECT_EQ(second.status, 0) << second.out;
  EXPECT_EQ(second.out, "2\n");

  std::optional<WinLogWatcher::EventPtr> a = watcher->Event().receiveFor(kDeadline);
  std::optional<WinLogWatcher::EventPtr> b = watcher->Event().receiveFor(kDeadline);
  ASSERT_TRUE(a && b);
  const WinLogEvent& e = **a;
  EXPECT_EQ(e.Msg, "Sample event.\r\n\r\nSubject:\r\n\tUser Id:\t\tU-1-5");
  EXPECT_EQ(e.EventId, 4624u);
  EXPECT_EQ(e.Task, 12544u);
  EXPECT_EQ(e.TaskText, "Logon");
  EXPECT_EQ(e.LevelText, "Information");
  EXPECT_EQ(e.Keywords, "Audit Success");
  EXPECT_EQ(e.ComputerName, "HOST1");
  EXPECT_EQ(e.Channel, "Security");
  EXPECT_EQ((*b)->RecordId, 2u);
  EXPECT_EQ((*b)->Level, 4u) << "information unless told otherwise";
  EXPECT_EQ((*b)->PublisherHandleErr.systemCode(), 2);
  EXPECT_NE((*b)->ComputerName, "") << "the host's name by default";
  watcher->Shutdown();
}

TEST_F(PeltoEventlogTest, ProcessesWritingAtOnceGetIdsInOrderWithoutGaps) {
  constexpr int kProcesses = 6;
  constexpr int kEach = 10;
  std::string tool = shellQuote(PELTO_EVENTLOG_BINARY);
  std::string script;
  // Six background subshells of ten writes each, all to one channel at once; a failed write ends
  // its subshell, and wait lets all of them finish before the file is read.
  for (int p = 0; p < kProcesses; ++p) {
    script += "(for i in $(seq " + std::to_string(kEach) + "); do " + tool +
              " write -channel App/Busy -provider P" + std::to_string(p) +
              " -id 1 -message m$i >/dev/null || exit 1; done) & ";
  }
  script += "wait";
  ToolRun run = runShell("sh -c " + shellQuote(script));
  ASSERT_EQ(run.status, 0) << run.out;

  std::ifstream file(platform::eventstore::channelPath(dir(), "App/Busy"));
  std::string line;
  std::uint64_t expected = 1;
  while (std::getline(file, line)) {
    Result<platform::eventstore::EventRecord> r = platform::eventstore::decodeRecord(line);
    ASSERT_TRUE(r.ok()) << line;
    EXPECT_EQ(r->recordId, expected++);
  }
  // Ending at 61 means exactly 60 records, numbered 1 to 60 with no gap or repeat.
  EXPECT_EQ(expected, std::uint64_t{kProcesses * kEach + 1});
}

TEST_F(PeltoEventlogTest, BadCommandLinesWriteNothing) {
  // One flaw each: no arguments, an unknown verb, each of channel, provider, id and message
  // missing, id 65536, a level that is not a number, an unknown flag, and a stray argument.
  const std::vector<std::string> bad[] = {
      {},
      {"read"},
      {"write", "-provider", "P", "-id", "1", "-message", "m"},
      {"write", "-channel", "C", "-id", "1", "-message", "m"},
      {"write", "-channel", "C", "-provider", "P", "-message", "m"},
      {"write", "-channel", "C", "-provider", "P", "-id", "1"},
      {"write", "-channel", "C", "-provider", "P", "-id", "65536", "-message", "m"},
      {"write", "-channel", "C", "-provider", "P", "-id", "1", "-level", "x", "-message", "m"},
      {"write", "-channel", "C", "-provider", "P", "-id", "1", "-bogus", "-message", "m"},
      {"write", "-channel", "C", "-provider", "P", "-id", "1", "-message", "m", "extra"},
  };
  for (const std::vector<std::string>& args : bad) {
    ToolRun run = runTool(args);
    EXPECT_EQ(run.status, 2) << ::testing::PrintToString(args) << "\n" << run.out;
  }
  // The runs that name a channel all name C, so no file for C shows that none of them wrote.
  std::ifstream file(platform::eventstore::channelPath(dir(), "C"));
  EXPECT_FALSE(file.is_open());
}

}  // namespace
}  // namespace pelto::winlog

#endif  // _WIN32
