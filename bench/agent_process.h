// What the end-to-end benchmarks share: the real agent started as the
// service on a temporary base directory, and what /proc tells of it.
// Linux only.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/paths.h"

extern char** environ;

namespace pelto::bench {

namespace fs = std::filesystem;

// <directory of the benchmark>/../pelto, or $PELTO_AGENT.
inline std::string agentPath() {
  if (const char* path = std::getenv("PELTO_AGENT")) return path;
  return (fs::path(platform::executablePath()).parent_path().parent_path() / "pelto").string();
}

// A temporary directory with a "logs" folder, removed with the object.
struct Workspace {
  explicit Workspace(const std::string& prefix) {
    root = fs::temp_directory_path() / (prefix + std::to_string(std::random_device{}()));
    fs::create_directories(root / "logs");
  }
  ~Workspace() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;
  fs::path root;
};

// The agent as the service (standard input not a terminal) on the base
// directory <workspace>/base, killed and reaped when the object ends.
class Agent {
 public:
  Agent(const Workspace& ws, const nlohmann::json& conf) : base_(ws.root / "base") {
    const fs::path confPath = ws.root / "conf.json";
    std::ofstream(confPath) << conf.dump();
    const std::string program = agentPath();
    std::vector<std::string> args = {program, "-dir", base_.string(), "-conf", confPath.string()};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Not a systemd unit: standard input decides, and it is not a terminal.
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string_view(*e).rfind("INVOCATION_ID=", 0) != 0) env.push_back(*e);
    }
    env.push_back(nullptr);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), env.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Agent() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  bool started() const { return pid_ > 0; }
  // False once the process ended (and reaps it then).
  bool running() {
    if (pid_ <= 0) return false;
    if (::waitpid(pid_, nullptr, WNOHANG) != pid_) return true;
    pid_ = -1;
    return false;
  }
  pid_t pid() const { return pid_; }
  const fs::path& base() const { return base_; }

  // The offset stored in a position file, or -1.
  std::int64_t storedOffset(const std::string& fileName) const {
    std::ifstream in(base_ / "position" / (fileName + "_offset.pos"));
    std::stringstream text;
    text << in.rdbuf();
    auto json = nlohmann::json::parse(text.str(), nullptr, false);
    if (!json.is_object() || !json.contains("offset")) return -1;
    return json["offset"].get<std::int64_t>();
  }

 private:
  fs::path base_;
  pid_t pid_ = -1;
};

inline std::string procPath(pid_t pid, const char* entry) {
  return "/proc/" + std::to_string(pid) + "/" + entry;
}

// User and system time of the process, in clock ticks.
inline std::int64_t cpuTicks(pid_t pid) {
  std::ifstream in(procPath(pid, "stat"));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name, which may hold blanks: utime is the 14th
  // field of the line, stime the 15th.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  std::int64_t utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return utime + stime;
}

// VmRSS in MB, or -1.
inline double residentMegabytes(pid_t pid) {
  std::ifstream in(procPath(pid, "status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return -1;
}

}  // namespace pelto::bench
