// Runs the agent executable as a child process for end-to-end tests:
// standard output and error captured, standard input from /dev/null or from
// a pseudo-terminal, and every wait bounded by a deadline. POSIX only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace pelto::testsupport {

struct ChildOptions {
  // Standard input is a terminal (the slave side of a fresh pseudo-terminal).
  bool terminalInput = false;
  // Removed from the inherited environment: by default the variable that
  // would make the child think systemd started it.
  std::vector<std::string> unsetEnvironment = {"INVOCATION_ID"};
};

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Kills a child that is still running and reaps it.
  ~ChildProcess();

  // Returns "" on success, else why the child could not be started.
  std::string start(const std::string& program, const std::vector<std::string>& args,
                    const ChildOptions& options = {});

  // Collects output until the child has ended (true) or `timeout` passed.
  bool waitForExit(std::chrono::milliseconds timeout);
  // Collects output until standard output contains `text` (true), the child
  // has closed its output, or `timeout` passed.
  bool waitForOutput(std::string_view text, std::chrono::milliseconds timeout);

  pid_t pid() const { return pid_; }
  // The exit status, or 128 + the signal number that ended the child.
  // REQUIRES: waitForExit returned true.
  int exitStatus() const { return exitStatus_; }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  // Reads what is ready, waiting at most until `deadline`; false once both
  // streams are closed.
  bool pump(std::chrono::steady_clock::time_point deadline);
  bool reap(bool block);

  pid_t pid_ = -1;
  bool ended_ = false;
  int exitStatus_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  int terminalFd_ = -1;
  std::string out_;
  std::string err_;
};

}  // namespace pelto::testsupport
