// Fluentd output over loopback: Fluentd::Send of a 250-byte record to the
// test collector, against the bare exchange it cannot beat: the same bytes
// written to a peer that answers each request with an acknowledgement of the
// same size. Compare the items_per_second of the two (target: Send at least
// 70% of PingPong).
#include <benchmark/benchmark.h>

#include <string>

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "output/fluentd.h"
#include "output/forward_client.h"
#include "platform/tcp_socket.h"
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
  std::string request;
  (void)pelto::output::appendMessage(request, kTag, kTime, record(state), chunk);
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

}  // namespace

BENCHMARK_MAIN();
