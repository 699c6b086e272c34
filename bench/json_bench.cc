// Record JSON round trip: decode a typical log line into a LogObject and
// encode it back, against the same work done with nlohmann::json as the
// baseline in the same run. Compare the two *RoundTrip figures.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "common/json_reader.h"
#include "common/json_writer.h"

namespace {

// About 250 bytes: the shape of an application's JSON log line.
const std::string kLine =
    R"({"time":"2024-05-01T10:20:30.123456Z","level":"info",)"
    R"("msg":"request completed in 12.5 ms for user bob","host":"web-frontend-01.corp.internal",)"
    R"("http":{"method":"GET","path":"/api/v1/orders?page=2","status":200},)"
    R"("bytes":51234,"cached":false})";

void BM_PeltoRoundTrip(benchmark::State& state) {
  pelto::json::RecordDecoder decoder;
  std::string out;
  for (auto _ : state) {
    pelto::Result<pelto::LogObject> record = decoder.decodeObject(kLine);
    if (!record.ok()) state.SkipWithError(record.error().message().c_str());
    out.clear();
    pelto::Error e = pelto::json::appendObject(out, *record);
    benchmark::DoNotOptimize(e);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLine.size()));
}
BENCHMARK(BM_PeltoRoundTrip);

void BM_NlohmannRoundTrip(benchmark::State& state) {
  for (auto _ : state) {
    nlohmann::json j = nlohmann::json::parse(kLine);
    std::string out = j.dump();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLine.size()));
}
BENCHMARK(BM_NlohmannRoundTrip);

// The two halves on their own, to see where the time goes.
void BM_PeltoDecode(benchmark::State& state) {
  pelto::json::RecordDecoder decoder;
  for (auto _ : state) {
    pelto::Result<pelto::LogObject> record = decoder.decodeObject(kLine);
    benchmark::DoNotOptimize(record.ok());
  }
}
BENCHMARK(BM_PeltoDecode);

void BM_PeltoEncode(benchmark::State& state) {
  pelto::json::RecordDecoder decoder;
  const pelto::LogObject record = *decoder.decodeObject(kLine);
  std::string out;
  for (auto _ : state) {
    out.clear();
    pelto::Error e = pelto::json::appendObject(out, record);
    benchmark::DoNotOptimize(e);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_PeltoEncode);

}  // namespace

BENCHMARK_MAIN();
