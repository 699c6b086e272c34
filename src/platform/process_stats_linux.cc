#include <dirent.h>
#include <unistd.h>

#include <cstdio>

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

}  // namespace

Result<ProcessStats> processStats() {
  Result<std::uint64_t> resident = residentBytes();
  if (!resident.ok()) return resident.error();
  Result<std::uint64_t> descriptors = openDescriptors();
  if (!descriptors.ok()) return descriptors.error();
  return ProcessStats{*resident, *descriptors};
}

}  // namespace pelto::platform
