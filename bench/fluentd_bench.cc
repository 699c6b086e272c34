// Fluentd output over loopback, each figure against a baseline of the same
// run:
// - BM_PingPong: the bare exchange that one acknowledgement per record
//   reduces the output to (the same bytes to a peer that answers each
//   request); BM_FluentdSend, today's synchronous Send, should reach 70% of it.
// - BM_AckDelay/<ms>/<in flight>: a collector that answers each message
//   1 ms late, as over a network. With 1000 messages in flight the delay
//   should cost at most half the rate without it (target: delay 1 at >= 50%
//   of delay 0); one in flight shows what the delay costs a synchronous
//   sender.
// - BM_Ship/<form>: records/s, bytes on the wire and messages per 100,000
//   records for one JSON message per record against batches of 500 in
//   msgpack (plain and gzip) and JSON.
// Figures of one run on the shared 2-core build machine (RelWithDebInfo):
// PingPong 40.6k/s, FluentdSend 33.7k/s (83%); AckDelay 0 ms/1 30.4k/s,
// 1 ms/1 825/s, 0 ms/1000 59.6k/s, 1 ms/1000 76.2k/s (128% of no delay: late
// answers come glued, fewer reads); Ship json_1 29.3k/s (31.3 MB and 100,000
// messages per 100,000 records), json_500 382k/s (26.4 MB, 200), msgpack_500
// 579k/s (21.4 MB, 200), msgpack_500_gzip 440k/s (148 kB, 200: the same
// record over and over compresses far better than real logs).
// ShipTls on the same machine while other builds ran (5 repetitions, means):
// clear 118k/s, TLS 114k/s (97%; medians 117k and 101k/s, 86%); CPU of the
// sending thread 31 ms against 35 ms per 20,000 records.
#include <benchmark/benchmark.h>

#include <string>
#include <utility>

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "output/fluentd.h"
#include "output/forward_batch.h"
#include "output/forward_client.h"
#include "platform/tcp_socket.h"
#include "support/temp_dir.h"
#include "support/test_certificates.h"
#include "support/test_collector.h"

namespace {

using namespace std::chrono_literals;

// The shape of an application's JSON log line; 250 bytes as JSON.
const char kLine[] =
    R"({"time":"2024-05-01T10:20:30.123456Z","level":"info",)"
    R"("msg":"request completed in 12.5 ms for user bo","host":"web-frontend-01.corp.intra",)"
    R"("http":{"method":"GET","path":"/api/v1/orders?page=2&sort=date","status":200},)"
    R"("bytes":51234,"cached":false})";
const char kTag[] = "app.orders";
const pelto::TimePoint kTime{1714558830'123'456'000, 0};

pelto::LogObject record(benchmark::State& state) {
  auto decoded = pelto::json::RecordDecoder().decodeObject(kLine);
  if (!decoded.ok()) state.SkipWithError(decoded.error().message().c_str());
  auto text = pelto::json::encode(*decoded);
  state.counters["record_bytes"] = static_cast<double>(text->size());
  return *decoded;
}

void BM_PingPong(benchmark::State& state) {
  std::string chunk = pelto::output::ChunkIds().next();
  pelto::output::ForwardBatch batch(pelto::output::WireFormat::kJson,
                                    pelto::output::Compression::kNone, true);
  (void)batch.add(kTime, record(state));
  std::string request = *batch.seal(kTag, chunk);
  std::string answer = R"({"ack":")" + chunk + R"("})";
  pelto::testsupport::PingPongPeer peer(request.size(), answer);
  if (pelto::Error err = peer.start()) return state.SkipWithError(err.message().c_str());
  auto socket = pelto::platform::TcpSocket::connect("127.0.0.1", peer.port(), 3s, true);
  if (!socket.ok()) return state.SkipWithError(socket.error().message().c_str());
  char buffer[256];
  for (auto _ : state) {
    if (pelto::Error err = socket->sendAll(request, 2s)) {
      return state.SkipWithError(err.message().c_str());
    }
    for (std::size_t got = 0; got < answer.size();) {
      auto n = socket->receive(buffer, sizeof buffer, 10s);
      if (!n.ok()) return state.SkipWithError(n.error().message().c_str());
      got += *n;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["message_bytes"] = static_cast<double>(request.size());
}
BENCHMARK(BM_PingPong)->UseRealTime();

void BM_FluentdSend(benchmark::State& state) {
  pelto::LogObject line = record(state);
  pelto::testsupport::TestCollector collector;
  collector.setKeepMessages(false);
  if (pelto::Error err = collector.start()) return state.SkipWithError(err.message().c_str());
  pelto::output::Fluentd fluentd("127.0.0.1", collector.port());
  if (pelto::Error err = fluentd.Open()) return state.SkipWithError(err.message().c_str());
  const std::string tag = kTag, none;
  for (auto _ : state) {
    if (pelto::Error err = fluentd.Send(line, kTime, tag, none, none)) {
      return state.SkipWithError(err.message().c_str());
    }
  }
  fluentd.Close();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FluentdSend)->UseRealTime();

// Sends `records` records through a Fluentd output shipping as `shipping`
// asks and drains it; false (with the benchmark told why) on a failure.
bool shipAll(benchmark::State& state, pelto::output::Fluentd& fluentd, const pelto::LogObject& line,
             int records) {
  const std::string tag = kTag, none;
  for (int i = 0; i < records; ++i) {
    pelto::LogObject copy = line;
    if (pelto::Error err = fluentd.Send(copy, kTime, tag, none, none)) {
      state.SkipWithError(err.message().c_str());
      return false;
    }
  }
  if (pelto::Error err = fluentd.Drain()) {
    state.SkipWithError(err.message().c_str());
    return false;
  }
  return true;
}

// Each iteration ships a round of records and waits for the last
// acknowledgement, so that no record counts before its collector has it.
void BM_AckDelay(benchmark::State& state) {
  const auto delay = std::chrono::milliseconds{state.range(0)};
  const int inFlight = static_cast<int>(state.range(1));
  const int round = inFlight == 1 && delay.count() > 0 ? 1000 : 20000;
  pelto::LogObject line = record(state);
  pelto::testsupport::TestCollector collector;
  collector.setKeepMessages(false);
  if (delay.count() > 0) {
    collector.setAnswerDelay(delay);
    collector.setMode(pelto::testsupport::TestCollector::Mode::kSlow);
  }
  if (pelto::Error err = collector.start()) return state.SkipWithError(err.message().c_str());
  pelto::output::Shipping shipping;
  shipping.maxInFlight = inFlight;
  pelto::output::Fluentd fluentd("127.0.0.1", collector.port(), shipping);
  if (pelto::Error err = fluentd.Open()) return state.SkipWithError(err.message().c_str());
  for (auto _ : state) {
    if (!shipAll(state, fluentd, line, round)) break;
  }
  fluentd.Close();
  state.SetItemsProcessed(state.iterations() * round);
}
BENCHMARK(BM_AckDelay)
    ->ArgNames({"delay_ms", "in_flight"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 1000})
    ->Args({1, 1000})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

struct Form {
  const char* name;
  pelto::output::Shipping shipping;
};

// Batches of 500 records in `format`, compressed or not.
pelto::output::Shipping batched(pelto::output::WireFormat format,
                                pelto::output::Compression compression) {
  pelto::output::Shipping shipping;
  shipping.batchSize = 500;
  shipping.format = format;
  shipping.compression = compression;
  return shipping;
}

const Form kForms[] = {
    {"json_1", {}},
    {"json_500", batched(pelto::output::WireFormat::kJson, pelto::output::Compression::kNone)},
    {"msgpack_500",
     batched(pelto::output::WireFormat::kMsgpack, pelto::output::Compression::kNone)},
    {"msgpack_500_gzip",
     batched(pelto::output::WireFormat::kMsgpack, pelto::output::Compression::kGzip)},
};

void BM_Ship(benchmark::State& state) {
  const Form& form = kForms[state.range(0)];
  state.SetLabel(form.name);
  constexpr int kRound = 20000;
  pelto::LogObject line = record(state);
  pelto::testsupport::TestCollector collector;
  collector.setKeepMessages(false);
  if (pelto::Error err = collector.start()) return state.SkipWithError(err.message().c_str());
  pelto::output::Fluentd fluentd("127.0.0.1", collector.port(), form.shipping);
  if (pelto::Error err = fluentd.Open()) return state.SkipWithError(err.message().c_str());
  for (auto _ : state) {
    if (!shipAll(state, fluentd, line, kRound)) break;
  }
  fluentd.Close();
  const double records = static_cast<double>(state.iterations()) * kRound;
  state.SetItemsProcessed(static_cast<std::int64_t>(records));
  state.counters["wire_bytes_per_100k"] =
      static_cast<double>(collector.bytesReceived()) * 100000 / records;
  state.counters["messages_per_100k"] =
      static_cast<double>(collector.acknowledgedCount()) * 100000 / records;
}
BENCHMARK(BM_Ship)->DenseRange(0, 3)->UseRealTime()->Unit(benchmark::kMillisecond);

#ifndef _WIN32
void BM_ShipTls(benchmark::State& state) {
  const bool tls = state.range(0) != 0;
  state.SetLabel(tls ? "tls" : "clear");
  constexpr int kRound = 20000;
  pelto::LogObject line = record(state);
  pelto::testsupport::TempDir dir("pelto-bench-tls");
  auto certs = pelto::testsupport::makeTestCertificates(dir.str());
  if (!certs.ok()) return state.SkipWithError(certs.error().message().c_str());
  pelto::testsupport::TestCollector collector;
  collector.setKeepMessages(false);
  pelto::output::Shipping shipping;
  shipping.maxInFlight = 100;
  shipping.batchSize = 500;
  shipping.format = pelto::output::WireFormat::kMsgpack;
  if (tls) {
    if (pelto::Error err =
            collector.useTls({certs->serverCertFile, certs->serverKeyFile, "", false})) {
      return state.SkipWithError(err.message().c_str());
    }
    shipping.tls.emplace();
    shipping.tls->caFile = certs->caFile;
    shipping.serverName = "localhost";
  }
  if (pelto::Error err = collector.start()) return state.SkipWithError(err.message().c_str());
  pelto::output::Fluentd fluentd("127.0.0.1", collector.port(), shipping);
  if (pelto::Error err = fluentd.Open()) return state.SkipWithError(err.message().c_str());
  for (auto _ : state) {
    if (!shipAll(state, fluentd, line, kRound)) break;
  }
  fluentd.Close();
  state.SetItemsProcessed(state.iterations() * kRound);
}
BENCHMARK(BM_ShipTls)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
#endif

}  // namespace

BENCHMARK_MAIN();
