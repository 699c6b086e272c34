#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/process_stats.h"

namespace pelto::platform {

namespace {

Result<std::uint64_t> residentBytes() {
  std::FILE* statm = std::fopen("/proc/self/statm", "re");
  if (statm == nullptr) return Error("cannot open /proc/self/statm");
  unsigned long long size = 0;
  unsigned long long resident = 0;
  const int read = std::fscanf(statm, "%llu %llu", &size, &resident);
  std::fclose(statm);
  if (read != 2) return Error("cannot read /proc/self/statm");
  const long page = sysconf(_SC_PAGESIZE);
  return static_cast<std::uint64_t>(resident) * static_cast<std::uint64_t>(page > 0 ? page : 4096);
}

Result<std::uint64_t> openDescriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return Error("cannot open /proc/self/fd");
  std::uint64_t count = 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  // The directory's own descriptor, open while it was listed.
  return count > 0 ? count - 1 : 0;
}

Result<double> cpuSeconds() {
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return Error("getrusage failed");
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The 22nd field of /proc/self/stat is the start in clock ticks after boot;
// /proc/stat's "btime" is the boot in seconds since the epoch. The name in
// field 2 may hold blanks and parentheses, so fields are counted after its
// closing parenthesis.
Result<double> startTimeSeconds() {
  std::ifstream self("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(self)), std::istreambuf_iterator<char>());
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return Error("cannot read /proc/self/stat");
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  unsigned long long ticks = 0;
  // Fields 3 to 21 come before the start time.
  for (int i = 3; i <= 22 && fields >> field; ++i) {
    if (i == 22) ticks = std::strtoull(field.c_str(), nullptr, 10);
  }
  if (ticks == 0) return Error("cannot read the start time in /proc/self/stat");
  std::ifstream all("/proc/stat");
  std::string line;
  unsigned long long boot = 0;
  while (std::getline(all, line)) {
    if (line.rfind("btime ", 0) == 0) boot = std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  if (boot == 0) return Error("cannot read btime in /proc/stat");
  const long hertz = sysconf(_SC_CLK_TCK);
  return static_cast<double>(boot) +
         static_cast<double>(ticks) / static_cast<double>(hertz > 0 ? hertz : 100);
}

}  // namespace

Result<ProcessStats> processStats() {
  Result<std::uint64_t> resident = residentBytes();
  if (!resident.ok()) return resident.error();
  Result<std::uint64_t> descriptors = openDescriptors();
  if (!descriptors.ok()) return descriptors.error();
  Result<double> cpu = cpuSeconds();
  if (!cpu.ok()) return cpu.error();
  Result<double> start = startTimeSeconds();
  if (!start.ok()) return start.error();
  return ProcessStats{*resident, *descriptors, *cpu, *start};
}

}  // namespace pelto::platform
