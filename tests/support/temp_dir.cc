#include "support/temp_dir.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <system_error>

namespace pelto::testsupport {
namespace {

namespace fs = std::filesystem;

// Separators would make the prefix a path of several levels (parameterized
// tests' names carry a "/").
std::string plainName(std::string_view prefix) {
  std::string name(prefix);
  for (char& c : name) {
    if (c == '/' || c == '\\' || c == ':') c = '_';
  }
  return name;
}

// Unique among the directories of this process by the counter, and among
// processes by the random part; a name already taken is retried.
std::string uniqueSuffix() {
  static std::atomic<unsigned> counter{0};
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%u-%08x", counter.fetch_add(1),
                static_cast<unsigned>(std::random_device{}()));
  return buffer;
}

}  // namespace

TempDir::TempDir(std::string_view prefix) {
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (!ec) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      fs::path candidate = base / (plainName(prefix) + "-" + uniqueSuffix());
      if (fs::create_directory(candidate, ec)) {
        path_ = std::move(candidate);
        return;
      }
      if (ec) break;
    }
  }
  // Every test that asks for a directory writes into it; there is no sense
  // in running on without one.
  std::fprintf(stderr, "no temporary directory for %.*s: %s\n", static_cast<int>(prefix.size()),
               prefix.data(), ec ? ec.message().c_str() : "every name taken");
  std::abort();
}

TempDir::~TempDir() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

}  // namespace pelto::testsupport
