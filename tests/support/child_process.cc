/*
 * Starts a program through posix_spawn with standard output and error going to pipes and standard
 * input coming from /dev/null or a pseudo-terminal, then collects both outputs with poll until a
 * deadline. start comes first; pump reads what is ready into out_ and err_ and closes each pipe at
 * its end of file. reap records the exit status once, and waitForExit pumps until both pipes close
 * before polling for the child's end. The destructor kills and reaps a child still running and
 * closes every descriptor left open.
 */
#ifndef _WIN32

#include "support/child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

extern char** environ;

namespace pelto::testsupport {

namespace {

// Marks the descriptor -1 after closing, so repeated calls and the destructor never close it
// twice.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::string failure(std::string_view what, int code) {
  return std::string(what) + ": " + strerror(code);
}

}  // namespace

// pid_ is positive only after a successful spawn; the blocking reap after SIGKILL leaves no
// zombie.
ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !ended_) {
    ::kill(pid_, SIGKILL);
    reap(true);
  }
  closeFd(outFd_);
  closeFd(errFd_);
  closeFd(terminalFd_);
}

std::string ChildProcess::start(const std::string& program, const std::vector<std::string>& args,
                                const ChildOptions& options) {
  // The master side stays open (and is closed by the destructor) while the
  // child runs.
  int terminalSlave = -1;
  if (options.terminalInput) {
    // grantpt and unlockpt must succeed before the slave side can be opened. On failure the master
    // stays in terminalFd_ for the destructor to close.
    terminalFd_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminalFd_ < 0 || ::grantpt(terminalFd_) != 0 || ::unlockpt(terminalFd_) != 0) {
      return failure("posix_openpt", errno);
    }
    const char* slaveName = ::ptsname(terminalFd_);
    if (slaveName == nullptr) return failure("ptsname", errno);
    terminalSlave = ::open(slaveName, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminalSlave < 0) return failure(slaveName, errno);
  }

  int outPipe[2];
  int errPipe[2];
  // O_CLOEXEC keeps every pipe end out of the child except the copies the dup2 actions make onto 1
  // and 2.
  if (::pipe2(outPipe, O_CLOEXEC) != 0) {
    int code = errno;
    closeFd(terminalSlave);
    return failure("pipe", code);
  }
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    int code = errno;
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    closeFd(terminalSlave);
    return failure("pipe", code);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (terminalSlave >= 0) {
    posix_spawn_file_actions_adddup2(&actions, terminalSlave, 0);
  } else {
    // Without a terminal the child reads /dev/null, never the test runner's own input.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);

  // A test runner may block or ignore signals; the child starts clean.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  // An empty mask and default handling for every signal undo whatever the runner blocked or
  // ignored.
  posix_spawnattr_setsigmask(&attributes, &none);
  sigset_t defaults;
  sigfillset(&defaults);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    // An entry without '=' counts whole as its name, because find gives npos and substr then takes
    // all.
    std::string_view name = text.substr(0, text.find('='));
    if (std::find(options.unsetEnvironment.begin(), options.unsetEnvironment.end(), name) ==
        options.unsetEnvironment.end()) {
      environment.emplace_back(text);
    }
  }
  // argv and envp point into environment and words, which must outlive the posix_spawn call.
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  std::vector<std::string> words = {program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  // posix_spawn does not search PATH: program must be a path.
  int spawned =
      ::posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  closeFd(terminalSlave);
  outFd_ = outPipe[0];
  errFd_ = errPipe[0];
  // posix_spawn returns the error number rather than setting errno. pid_ = -1 keeps reap and the
  // destructor from acting on a child that never started.
  if (spawned != 0) {
    pid_ = -1;
    return failure(program, spawned);
  }
  return "";
}

bool ChildProcess::pump(std::chrono::steady_clock::time_point deadline) {
  if (outFd_ < 0 && errFd_ < 0) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  // A deadline already passed gives a zero timeout, so poll only checks. Closed streams are -1,
  // which poll skips.
  int ready = ::poll(fds, 2, static_cast<int>(std::max<long long>(0, left.count())));
  // A timeout or failed poll counts as still open; the caller's deadline check ends its loop.
  if (ready <= 0) return true;
  int* owners[2] = {&outFd_, &errFd_};
  std::string* sinks[2] = {&out_, &err_};
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd < 0 || fds[i].revents == 0) continue;
    char buffer[4096];
    ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
    if (n > 0) {
      sinks[i]->append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      closeFd(*owners[i]);
    }
  }
  return outFd_ >= 0 || errFd_ >= 0;
}

bool ChildProcess::reap(bool block) {
  // Repeat calls are cheap once the child is reaped, and a child never started is never waited
  // for.
  if (ended_) return true;
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t done;
  do {
    done = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (done < 0 && errno == EINTR);
  if (done != pid_) return false;
  ended_ = true;
  // exit(3) gives 3, and death by SIGKILL, signal 9, gives 137.
  exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

bool ChildProcess::waitForExit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Stops when both pipes are closed or the deadline passes, whichever is first.
    if (!pump(deadline)) break;
  }
  // Output closed: the child is ending; give it until the deadline to do so.
  // A short poll: there is no descriptor to wait on for a child's end.
  while (!reap(false)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    ::usleep(2000);
  }
  return true;
}

bool ChildProcess::waitForOutput(std::string_view text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Only standard output is searched. At the deadline or once output closes, one last check counts
  // text that the final pump brought.
  while (out_.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline || !pump(deadline)) {
      return out_.find(text) != std::string::npos;
    }
  }
  return true;
}

}  // namespace pelto::testsupport

#endif  // _WIN32
