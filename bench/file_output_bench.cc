// Debug file output: records per second written by File::Send (250-byte
// records, so the file rotates and compresses about every 19,000 records),
// with a Flush after every tenth record as a file input makes before it
// stores its position, against the bare append of the same lines to a file,
// one write each. Target: at least 300,000 records per second.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "output/file.h"

namespace {

namespace fs = std::filesystem;

const char kLine[] =
    R"({"time":"2024-05-01T10:20:30.123456Z","level":"info",)"
    R"("msg":"request completed in 12.5 ms for user bo","host":"web-frontend-01.corp.intra",)"
    R"("http":{"method":"GET","path":"/api/v1/orders?page=2&sort=date","status":200},)"
    R"("bytes":51234,"cached":false})";
const pelto::TimePoint kTime{1714558830'123'456'000, 0};

class TempDir {
 public:
  TempDir()
      : path_(fs::temp_directory_path() /
              ("pelto-file-bench-" + std::to_string(std::random_device{}()))) {
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void BM_FileSend(benchmark::State& state) {
  auto decoded = pelto::json::RecordDecoder().decodeObject(kLine);
  if (!decoded.ok()) return state.SkipWithError(decoded.error().message().c_str());
  TempDir dir;
  {
    pelto::output::File file("app.log", dir.path().string());
    if (pelto::Error err = file.Open()) return state.SkipWithError(err.message().c_str());
    const std::string tag = "app", none;
    int sinceFlush = 0;
    for (auto _ : state) {
      if (pelto::Error err = file.Send(*decoded, kTime, tag, none, none)) {
        return state.SkipWithError(err.message().c_str());
      }
      if (++sinceFlush == 10) {
        if (pelto::Error err = file.Flush()) return state.SkipWithError(err.message().c_str());
        sinceFlush = 0;
      }
    }
    file.Close();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FileSend)->UseRealTime();

void BM_BareAppend(benchmark::State& state) {
  auto decoded = pelto::json::RecordDecoder().decodeObject(kLine);
  if (!decoded.ok()) return state.SkipWithError(decoded.error().message().c_str());
  std::string line = "level=info msg=" + *pelto::json::encode(*decoded) + "\n";
  TempDir dir;
  std::ofstream out;
  out.rdbuf()->pubsetbuf(nullptr, 0);
  out.open(dir.path() / "bare.txt", std::ios::binary | std::ios::app);
  std::size_t written = 0;
  for (auto _ : state) {
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
    // Start over at the debug file's size limit, as the rotation does.
    if ((written += line.size()) > 5 * 1048576) {
      out.close();
      fs::remove(dir.path() / "bare.txt");
      out.open(dir.path() / "bare.txt", std::ios::binary | std::ios::app);
      written = 0;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareAppend)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
