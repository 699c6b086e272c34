/*
 * Implements the service wrapper on systemd. Each action first checks that systemd runs, by the
 * presence of its runtime directory, and, except for install, that the unit file exists. Actions
 * then call systemctl through runCommand, which spawns it without a shell and captures its output.
 * install writes the text from systemdUnitText and reloads systemd; uninstall disables the unit,
 * removes the file and reloads. run blocks SIGTERM and SIGINT, starts the service object, and
 * stops it after one of those signals arrives.
 */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "platform/paths.h"
#include "platform/service_wrapper.h"
#include "platform/service_wrapper_systemd.h"

// Handed to posix_spawnp so that the child inherits the agent's own environment.
extern char** environ;

namespace pelto::platform {

namespace {

struct CommandOutput {
  int exitStatus = 0;  // -1 when the command was killed by a signal
  std::string out;
  std::string err;
};

// Strips spaces, tabs, CR and LF at both ends, so "active\n" becomes "active"; empty or all-blank
// text gives "".
std::string trimmed(std::string_view text) {
  const char* blanks = " \t\r\n";
  size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return "";
  size_t last = text.find_last_not_of(blanks);
  return std::string(text.substr(first, last - first + 1));
}

// Resets fd to -1, so a later call on the same variable does nothing.
void closeIfOpen(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Runs `argv` directly (no shell), stdin from /dev/null, and collects what it
// writes. The child gets default signal handling and an empty signal mask: the
// service's blocked SIGTERM must not leak into it.
Result<CommandOutput> runCommand(const std::vector<std::string>& argv) {
  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  // O_CLOEXEC keeps these ends out of other programs; the child still receives its copies as 1 and
  // 2, because dup2 clears the flag on the new descriptor.
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return Error(std::string("pipe: ") + strerror(errno));
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    int code = errno;
    closeIfOpen(outPipe[0]);
    closeIfOpen(outPipe[1]);
    return Error(std::string("pipe: ") + strerror(code));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's stdin, so a command that prompts reads end of file instead of waiting.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  int spawned = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The parent must close its write ends, or the reads below would never see end of file while a
  // writable end stays open.
  closeIfOpen(outPipe[1]);
  closeIfOpen(errPipe[1]);
  // posix_spawnp returns the error number rather than setting errno.
  if (spawned != 0) {
    closeIfOpen(outPipe[0]);
    closeIfOpen(errPipe[0]);
    return Error("cannot run " + argv[0] + ": " + strerror(spawned));
  }

  CommandOutput result;
  // Both pipes are drained together, because a child that fills one pipe's buffer blocks while the
  // other is being read to its end.
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // Entries already closed hold fd -1, which poll ignores.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      // A hang-up without data makes read return 0, which closes that side and decrements open.
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (pollfd& fd : fds) closeIfOpen(fd.fd);

  int status = 0;
  // The child is reaped only after its output is closed, retrying when a signal interrupts
  // waitpid.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error("waitpid: " + std::string(strerror(errno)));
  }
  // For example, exit(3) gives 3, and a child killed by a signal gives -1.
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// stat follows symbolic links, so a link to a directory counts as a directory.
bool isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// lstat does not follow links, so even a dangling link at the path counts as present.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

class SystemdServiceWrapper : public ServiceWrapper {
 public:
  // unitName_ and unitPath_ read definition_ and host_ after those have been moved in, which
  // depends on the member order below: those two fields must stay declared first. A name "x" gives
  // "x.service" inside host_.unitDirectory.
  SystemdServiceWrapper(ServiceObject& object, ServiceDefinition definition, SystemdHost host)
      : object_(object),
        definition_(std::move(definition)),
        host_(std::move(host)),
        unitName_(definition_.name + ".service"),
        unitPath_(joinPath(host_.unitDirectory, unitName_)) {}

  Result<ServiceStatus> status() override {
    if (Error error = checkInstalled()) return error;
    Result<CommandOutput> output = runCommand({host_.systemctl, "is-active", unitName_});
    if (!output) return output.error();
    // is-active answers on stdout with a non-zero status for anything but
    // "active", so the status code alone tells us nothing more.
    std::string state = trimmed(output->out);
    if (state == "active") return ServiceStatus::kRunning;
    // Transitional answers such as "activating" or "deactivating" fall through to unknown.
    if (state == "inactive" || state == "failed") return ServiceStatus::kStopped;
    return ServiceStatus::kUnknown;
  }

  // Unknown words are refused before anything runs. Start, stop and restart are passed to
  // systemctl unchanged as the verb, but only for an installed unit.
  Error control(std::string_view action) override {
    const std::vector<std::string>& known = controlActions();
    if (std::find(known.begin(), known.end(), action) == known.end()) {
      return Error("Unknown action " + std::string(action));
    }
    Error cause;
    if (action == "install") {
      cause = install();
    } else if (action == "uninstall") {
      cause = uninstall();
    } else {
      cause = checkInstalled();
      if (!cause) cause = systemctl({std::string(action), unitName_});
    }
    if (!cause) return Error();
    // Causes are wrapped only here, so the helpers return bare causes.
    return actionFailure(action, definition_.displayName, cause.message());
  }

  Error run() override {
    // Blocked before start() so that every thread the service starts inherits
    // the mask and the signals can only arrive here, at sigwait. They stay
    // blocked afterwards: a second request while stop() runs must not kill
    // the process before it ends on its own.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    // pthread_sigmask returns the error number rather than setting errno.
    if (int code = pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr); code != 0) {
      return actionFailure("run", definition_.displayName, strerror(code));
    }
    // When start() fails, stop() is not called and the signals stay blocked.
    if (Error error = object_.start()) return error;
    int received = 0;
    // sigwait returns non-zero only on error, so the loop repeats until a signal is actually
    // taken; which signal arrived does not matter.
    while (sigwait(&stopSignals, &received) != 0) {
    }
    return object_.stop();
  }

 private:
  Error checkSystemd() const {
    if (!isDirectory(host_.runtimeDirectory)) return Error("systemd is not running on this host");
    return Error();
  }

  Error checkInstalled() const {
    if (Error error = checkSystemd()) return error;
    if (!exists(unitPath_)) return Error("service " + definition_.name + " is not installed");
    return Error();
  }

  // words[0] becomes the program and words[1] the verb. For the message, stderr is preferred, then
  // stdout, and otherwise "systemctl enable ended with status 1".
  Error systemctl(std::vector<std::string> words) const {
    words.insert(words.begin(), host_.systemctl);
    Result<CommandOutput> output = runCommand(words);
    if (!output) return output.error();
    if (output->exitStatus == 0) return Error();
    std::string why = trimmed(output->err);
    if (why.empty()) why = trimmed(output->out);
    if (why.empty()) {
      why = "systemctl " + words[1] + " ended with status " + std::to_string(output->exitStatus);
    }
    return Error(why);
  }

  Error install() {
    if (Error error = checkSystemd()) return error;
    // An empty host executable means the running one.
    std::string executable = host_.executable.empty() ? executablePath() : host_.executable;
    if (executable.empty()) return Error("cannot find the path of this executable");

    // O_EXCL makes "already installed" and "we wrote it" one atomic decision.
    int fd = ::open(unitPath_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST) return Error("service " + definition_.name + " already exists");
      return Error("create " + unitPath_ + ": " + strerror(errno));
    }
    std::string text = systemdUnitText(definition_, executable);
    size_t written = 0;
    while (written < text.size()) {
      ssize_t n = ::write(fd, text.data() + written, text.size() - written);
      if (n < 0 && errno == EINTR) continue;
      // A write of 0 sets no errno, so EIO stands in for the reason; a partly written file is
      // removed so that the next install does not report that it exists.
      if (n <= 0) {
        int code = n < 0 ? errno : EIO;
        ::close(fd);
        ::unlink(unitPath_.c_str());
        return Error("write " + unitPath_ + ": " + strerror(code));
      }
      written += static_cast<size_t>(n);
    }
    // close can report a delayed write error, so a failed close is treated like a failed write.
    if (::close(fd) != 0) {
      int code = errno;
      ::unlink(unitPath_.c_str());
      return Error("write " + unitPath_ + ": " + strerror(code));
    }

    // daemon-reload must come first so that systemd knows the new unit before enable. Enabling
    // happens only with startAutomatic, the same condition under which the unit text gets its
    // [Install] section.
    Error error = systemctl({"daemon-reload"});
    if (!error && definition_.startAutomatic) error = systemctl({"enable", unitName_});
    if (error) {
      // Half an installation would only make the next attempt say it exists.
      ::unlink(unitPath_.c_str());
      // Best effort: the first failure is the one the caller must hear of.
      (void)systemctl({"daemon-reload"});
    }
    return error;
  }

  Error uninstall() {
    if (Error error = checkInstalled()) return error;
    // Disabling happens while the file still exists; if it fails, the file and links are left as
    // they were.
    if (Error error = systemctl({"disable", unitName_})) return error;
    if (::unlink(unitPath_.c_str()) != 0) {
      return Error("remove " + unitPath_ + ": " + strerror(errno));
    }
    return systemctl({"daemon-reload"});
  }

  // A reference: the object must outlive this wrapper.
  ServiceObject& object_;
  ServiceDefinition definition_;
  SystemdHost host_;
  std::string unitName_;
  std::string unitPath_;
};

// Unit file values are subject to specifier expansion and end at a line feed.
std::string unitValue(std::string_view text) {
  std::string out;
  for (char c : text) {
    // For example, "50% load\nnow" becomes "50%% load now".
    if (c == '%') out += '%';
    if (c == '\n') {
      out += ' ';
      continue;
    }
    out += c;
  }
  return out;
}

}  // namespace

// For example, a"b becomes "a\"b", $HOME becomes "$$HOME", and byte 0x01 becomes \x01.
std::string systemdQuote(std::string_view word) {
  std::string out = "\"";
  for (char c : word) {
    unsigned char u = static_cast<unsigned char>(c);
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '%':
        out += "%%";
        break;
      case '$':
        out += "$$";
        break;
      default:
        // Remaining control bytes and DEL are written as \x plus two hex digits; escaped holds
        // those four characters and the null.
        if (u < 0x20 || u == 0x7f) {
          char escaped[5];
          std::snprintf(escaped, sizeof escaped, "\\x%02x", u);
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string systemdUnitText(const ServiceDefinition& definition, std::string_view executable) {
  // Each word is quoted on its own and words are separated by single spaces, so arguments
  // containing blanks stay whole.
  std::string execStart = systemdQuote(executable);
  for (const std::string& argument : definition.arguments) {
    // Two appends, not " " + text: GCC 12 at -O3 takes that for an
    // overlapping copy (GCC bug 105329, -Wrestrict).
    execStart += ' ';
    execStart += systemdQuote(argument);
  }

  std::string text = "[Unit]\n";
  text += "Description=" + unitValue(definition.description) + "\n";
  // Counterpart of the failure-count reset period: systemd forgets earlier
  // starts after this interval.
  text += "StartLimitIntervalSec=" + std::to_string(definition.onFailureResetPeriodSeconds) + "\n";
  text += "\n[Service]\n";
  text += "Type=simple\n";
  text += "ExecStart=" + execStart + "\n";
  text += std::string("Restart=") + (definition.restartOnFailure ? "on-failure" : "no") + "\n";
  text += "RestartSec=" + std::to_string(definition.onFailureDelaySeconds) + "\n";
  // One descriptor per followed file: the common default of 1,024 runs out
  // on hosts with many logs.
  text += "LimitNOFILE=" + std::to_string(kServiceOpenFileLimit) + "\n";
  // Without this section, enable would have no target to link the unit into.
  if (definition.startAutomatic) text += "\n[Install]\nWantedBy=multi-user.target\n";
  return text;
}

// Takes an explicit host, so the directories and the systemctl program can be chosen by the
// caller.
std::unique_ptr<ServiceWrapper> newSystemdServiceWrapper(ServiceObject& object,
                                                         ServiceDefinition definition,
                                                         SystemdHost host) {
  return std::make_unique<SystemdServiceWrapper>(object, std::move(definition), std::move(host));
}

Result<std::unique_ptr<ServiceWrapper>> newServiceWrapper(ServiceObject& object,
                                                          ServiceDefinition definition) {
  // The default SystemdHost uses the standard system locations and the systemctl found on PATH.
  return std::unique_ptr<ServiceWrapper>(
      newSystemdServiceWrapper(object, std::move(definition), SystemdHost{}));
}

// Both conditions must hold, so a process that systemd did not start but whose stdin is not a
// terminal, such as one in a container, still runs as the service.
bool runsInteractively() {
  // systemd sets INVOCATION_ID for every process it starts.
  return std::getenv("INVOCATION_ID") == nullptr && ::isatty(0) == 1;
}

}  // namespace pelto::platform
