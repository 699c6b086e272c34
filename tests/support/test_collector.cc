/*
 * Runs a log collector on a TCP listener, optionally behind TLS. It accepts the forward-style
 * messages a client sends as JSON or MessagePack, records them, and answers with acknowledgements
 * that tests can delay, withhold, split or replace. One serving thread, started by start(), loops
 * in serveOnce: it waits for readable sockets, reads and decodes each connection's bytes, accepts
 * new connections with an optional shared-key handshake, and sends the answers that have come due.
 * Test threads set behavior and read counts and message copies through mu_, and they wait on
 * changed_, which the serving thread notifies after recording changes. PingPongPeer is a simpler
 * peer that answers each fixed number of received bytes with a fixed reply.
 */
#include "support/test_collector.h"

#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <exception>
#include <msgpack.hpp>
#include <optional>
#include <span>
#include <thread>
#include <utility>

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "platform/random_id.h"
#include "platform/sha512.h"

namespace pelto::testsupport {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The serving threads look at their stop flag at least this often.
constexpr milliseconds kTick{20};
// Bound on each send and on a TLS handshake, so a client that stops reading cannot stall the
// serving thread for longer than this.
constexpr milliseconds kWriteTimeout{2000};

// The JSON whitespace characters. A first byte among them, or '[' or '{', marks a connection as
// JSON.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Splits the top-level JSON array at the start of `text` into the texts of
// its elements. Returns the array's length, 0 while it is incomplete.
std::size_t splitArray(std::string_view text, std::vector<std::string_view>& elements) {
  elements.clear();
  int depth = 0;
  bool inString = false;
  std::size_t elementStart = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Inside a string, a backslash skips the escaped character, so an escaped quote does not end
    // the string; brackets and commas inside a string are ignored.
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        // Only depth one separates the outer array's elements; nested brackets and braces just
        // count. For [1,"a,b",{"x":2}] the elements are 1, "a,b" and {"x":2}, and 17 is returned.
        if (++depth == 1) elementStart = i + 1;
        break;
      case ',':
        if (depth == 1) {
          elements.push_back(text.substr(elementStart, i - elementStart));
          elementStart = i + 1;
        }
        break;
      case ']':
      case '}':
        // The outer closing bracket ends the last element. For [] that element is empty, which
        // callers treat as no elements.
        if (--depth == 0) {
          elements.push_back(text.substr(elementStart, i - elementStart));
          return i + 1;
        }
        break;
      default:
        break;
    }
  }
  // Running out of text while depth is still above zero means more bytes are needed.
  return 0;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<std::int64_t> jsonInteger(std::string_view text) {
  std::int64_t value = 0;
  text = trim(text);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole trimmed text must be the integer, so 12.5 stops at the dot and is refused.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Adds one record given as JSON text; false when it is not an object.
bool addJsonRecord(CollectedMessage& m, std::int64_t time, std::string_view text, bool full) {
  // Counted even when records are not kept, so counts still work with keeping turned off.
  ++m.size;
  if (!full) return true;
  text = trim(text);
  // Only the first record is fully decoded and kept as the message's record. Later records are
  // only checked to start like an object.
  if (m.records.empty()) {
    Result<Value> record = json::decodeValue(text);
    if (!record.ok() || !record->asObject()) return false;
    m.time = time;
    m.recordText = std::string(text);
    m.record = std::move(*record->asObject());
  } else if (text.empty() || text.front() != '{') {
    return false;
  }
  // A nanosecond value of -1 marks a time given in whole seconds.
  m.records.push_back({m.tag, time, -1, std::string(text)});
  return true;
}

// ["tag",time,record,{option}] or ["tag",[[time,record],...],{option}].
std::optional<CollectedMessage> decodeJson(std::string_view text, bool full) {
  std::vector<std::string_view> elements;
  // The array must span the whole text and hold at least a tag, a payload element and the options.
  if (splitArray(text, elements) != text.size() || elements.size() < 3) return std::nullopt;
  CollectedMessage m;
  m.format = "json";
  Result<Value> tag = json::decodeValue(trim(elements[0]));
  Result<Value> options = json::decodeValue(trim(elements.back()));
  if (!tag.ok() || !tag->asString() || !options.ok() || !options->asObject()) return std::nullopt;
  const Value* chunk = options->asObject()->find("chunk");
  if (chunk == nullptr || chunk->asString() == nullptr) return std::nullopt;
  m.tag = *tag->asString();
  m.chunk = *chunk->asString();
  if (full) m.text = std::string(text);
  std::string_view second = trim(elements[1]);
  // Four elements mean [tag, time, record, options]: a single record.
  if (elements.size() == 4) {
    m.mode = "message";
    std::optional<std::int64_t> time = jsonInteger(second);
    if (!time || !addJsonRecord(m, *time, elements[2], full)) return std::nullopt;
    m.time = *time;
    return m;
  }
  // Three elements mean forward mode, whose second element is an array of [time, record] pairs.
  // For example, ["t",[[1,{}],[2,{}]],{"chunk":"c"}] gives two records.
  if (elements.size() != 3 || second.empty() || second.front() != '[') return std::nullopt;
  m.mode = "forward";
  std::vector<std::string_view> entries;
  if (splitArray(second, entries) != second.size()) return std::nullopt;
  // An empty array splits into one blank element, which is dropped here so it yields no records.
  if (entries.size() == 1 && trim(entries[0]).empty()) entries.clear();
  std::vector<std::string_view> pair;
  for (std::string_view entry : entries) {
    entry = trim(entry);
    if (splitArray(entry, pair) != entry.size() || pair.size() != 2) return std::nullopt;
    std::optional<std::int64_t> time = jsonInteger(pair[0]);
    if (!time || !addJsonRecord(m, *time, pair[1], full)) return std::nullopt;
  }
  return m;
}

// Turns a MessagePack value into a Value for JSON encoding. Any element that cannot be converted,
// such as an extension type or a map with a non-string key, fails the whole value.
std::optional<Value> fromMsgpack(const msgpack::object& o) {
  switch (o.type) {
    case msgpack::type::NIL:
      return Value(Null{});
    case msgpack::type::BOOLEAN:
      return Value(o.via.boolean);
    case msgpack::type::POSITIVE_INTEGER:
      // Positive integers that fit in int64 are kept signed; only larger ones stay unsigned.
      if (o.via.u64 <= static_cast<std::uint64_t>(INT64_MAX)) {
        return Value(static_cast<std::int64_t>(o.via.u64));
      }
      return Value(o.via.u64);
    case msgpack::type::NEGATIVE_INTEGER:
      return Value(o.via.i64);
    case msgpack::type::FLOAT32:
    case msgpack::type::FLOAT64:
      return Value(o.via.f64);
    case msgpack::type::STR:
      return Value(std::string(o.via.str.ptr, o.via.str.size));
    case msgpack::type::BIN:
      // Binary data becomes a string, just as text does.
      return Value(std::string(o.via.bin.ptr, o.via.bin.size));
    case msgpack::type::ARRAY: {
      List list;
      for (const msgpack::object& element : std::span(o.via.array.ptr, o.via.array.size)) {
        std::optional<Value> v = fromMsgpack(element);
        if (!v) return std::nullopt;
        list.push_back(std::move(*v));
      }
      return Value(std::move(list));
    }
    case msgpack::type::MAP: {
      std::vector<Field> fields;
      for (const msgpack::object_kv& kv : std::span(o.via.map.ptr, o.via.map.size)) {
        std::optional<Value> v = fromMsgpack(kv.val);
        if (kv.key.type != msgpack::type::STR || !v) return std::nullopt;
        fields.emplace_back(std::string(kv.key.via.str.ptr, kv.key.via.str.size), std::move(*v));
      }
      return Value(LogObject::fromUnordered(std::move(fields)));
    }
    default:
      return std::nullopt;
  }
}

// The text of a string or binary object. Any other type gives an empty view, so a non-text option
// value reads as empty.
std::string_view textOf(const msgpack::object& o) {
  if (o.type == msgpack::type::STR) return {o.via.str.ptr, o.via.str.size};
  if (o.type == msgpack::type::BIN) return {o.via.bin.ptr, o.via.bin.size};
  return {};
}

// An integer (seconds) or an EventTime.
bool msgpackTime(const msgpack::object& o, std::int64_t& seconds, std::int64_t& nanos) {
  if (o.type == msgpack::type::POSITIVE_INTEGER) {
    seconds = static_cast<std::int64_t>(o.via.u64);
    nanos = -1;
    return true;
  }
  // An EventTime is extension type 0 with eight bytes: seconds, then nanoseconds, each a
  // big-endian 32-bit word. The bytes 00 00 00 01 00 00 00 02 give 1 second and 2 nanoseconds.
  if (o.type != msgpack::type::EXT || o.via.ext.type() != 0 || o.via.ext.size != 8) return false;
  auto word = [&](int at) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(o.via.ext.data()[at + i]);
    return v;
  };
  seconds = word(0);
  nanos = word(4);
  return true;
}

bool addMsgpackEntry(CollectedMessage& m, const msgpack::object& time,
                     const msgpack::object& record, bool full) {
  std::int64_t seconds = 0, nanos = -1;
  if (!msgpackTime(time, seconds, nanos) || record.type != msgpack::type::MAP) return false;
  // Counted before decoding, as in the JSON path, so sizes hold when records are not kept.
  ++m.size;
  if (!full) return true;
  std::optional<Value> decoded = fromMsgpack(record);
  if (!decoded) return false;
  // Each record is stored as JSON text, so tests compare records the same way whichever format
  // carried them.
  Result<std::string> text = json::encode(*decoded);
  if (!text.ok()) return false;
  // The first record also supplies the message's own time and record.
  if (m.records.empty()) {
    m.time = seconds;
    m.recordText = *text;
    m.record = std::move(*decoded->asObject());
  }
  m.records.push_back({m.tag, seconds, nanos, std::move(*text)});
  return true;
}

// Inflates gzip or zlib data and continues through concatenated gzip members. Returns nullopt
// unless the data ends exactly at the end of a stream.
std::optional<std::string> gunzip(std::string_view data) {
  std::string out;
  z_stream stream{};
  // 32: a gzip or zlib header, told apart by its first bytes.
  if (inflateInit2(&stream, 15 + 32) != Z_OK) return std::nullopt;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  char buffer[64 * 1024];
  int status = Z_OK;
  for (;;) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    status = inflate(&stream, Z_NO_FLUSH);
    // Whatever inflate wrote into the buffer this round is appended before the status is examined.
    out.append(buffer, sizeof buffer - stream.avail_out);
    if (status == Z_STREAM_END && stream.avail_in > 0) {
      status = inflateReset(&stream);  // another gzip member follows
      if (status != Z_OK) break;
      continue;
    }
    // Z_OK means there is more to do. An error, or input that runs out before the stream ends,
    // leaves the loop without Z_STREAM_END.
    if (status != Z_OK) break;
  }
  inflateEnd(&stream);
  if (status != Z_STREAM_END) return std::nullopt;
  return out;
}

std::optional<CollectedMessage> decodeMsgpack(const msgpack::object& o, bool full) {
  // Requires three or four elements, with a string tag first and an options map last, as in the
  // JSON form.
  if (o.type != msgpack::type::ARRAY || o.via.array.size < 3 || o.via.array.size > 4) {
    return std::nullopt;
  }
  std::span<const msgpack::object> elements(o.via.array.ptr, o.via.array.size);
  const msgpack::object& options = elements.back();
  if (elements[0].type != msgpack::type::STR || options.type != msgpack::type::MAP) {
    return std::nullopt;
  }
  CollectedMessage m;
  m.format = "msgpack";
  m.tag = std::string(textOf(elements[0]));
  std::string compressed;
  for (const msgpack::object_kv& kv : std::span(options.via.map.ptr, options.via.map.size)) {
    if (textOf(kv.key) == "chunk") m.chunk = std::string(textOf(kv.val));
    if (textOf(kv.key) == "compressed") compressed = std::string(textOf(kv.val));
  }
  // A message without a chunk option cannot be acknowledged, so it counts as malformed.
  if (m.chunk.empty()) return std::nullopt;
  const msgpack::object& second = elements[1];
  if (elements.size() == 4) {
    m.mode = "message";
    if (!addMsgpackEntry(m, second, elements[2], full)) return std::nullopt;
    return m;
  }
  if (second.type == msgpack::type::ARRAY) {
    m.mode = "forward";
    for (const msgpack::object& entry : std::span(second.via.array.ptr, second.via.array.size)) {
      if (entry.type != msgpack::type::ARRAY || entry.via.array.size != 2 ||
          !addMsgpackEntry(m, entry.via.array.ptr[0], entry.via.array.ptr[1], full)) {
        return std::nullopt;
      }
    }
    return m;
  }
  // A string or binary second element is a packed stream of [time, record] entries. It is
  // gzip-compressed when the compressed option says so; any other compression name is refused.
  if (second.type != msgpack::type::STR && second.type != msgpack::type::BIN) return std::nullopt;
  std::string_view packed = textOf(second);
  std::optional<std::string> inflated;
  if (compressed == "gzip") {
    m.mode = "compressed";
    inflated = gunzip(packed);
    if (!inflated) return std::nullopt;
    packed = *inflated;
  } else if (!compressed.empty()) {
    return std::nullopt;
  } else {
    m.mode = "packed";
  }
  try {
    std::size_t offset = 0;
    while (offset < packed.size()) {
      // unpack advances offset past each entry and throws on truncated or invalid bytes, which the
      // catch turns into a malformed message.
      msgpack::object_handle entry = msgpack::unpack(packed.data(), packed.size(), offset);
      const msgpack::object& e = entry.get();
      if (e.type != msgpack::type::ARRAY || e.via.array.size != 2 ||
          !addMsgpackEntry(m, e.via.array.ptr[0], e.via.array.ptr[1], full)) {
        return std::nullopt;
      }
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return m;
}

// The acknowledgement as a one-entry MessagePack map from ack to the chunk.
std::string msgpackAckFor(std::string_view chunk) {
  msgpack::sbuffer buffer;
  msgpack::packer<msgpack::sbuffer> packer(buffer);
  packer.pack_map(1);
  packer.pack(std::string("ack"));
  packer.pack(std::string(chunk));
  return std::string(buffer.data(), buffer.size());
}

// The same acknowledgement as JSON text, for connections that speak JSON.
std::string ackFor(std::string_view chunk) { return "{\"ack\":\"" + std::string(chunk) + "\"}"; }

// Lower-case hex of the SHA-512 digest, two digits per byte, so 0xab gives ab. Returns an empty
// string when hashing fails, which then matches no digest a client sends.
std::string hexSha512(const std::string& input) {
  static constexpr char kDigits[] = "0123456789abcdef";
  Result<std::string> digest = platform::sha512(input);
  if (!digest.ok()) return "";
  std::string out;
  for (unsigned char c : *digest) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// A PONG reply laid out as ["PONG", accepted, reason, hostname, digest].
std::string packPong(bool accepted, std::string_view reason, std::string_view hostname,
                     std::string_view digest) {
  msgpack::sbuffer buffer;
  msgpack::packer<msgpack::sbuffer> packer(buffer);
  packer.pack_array(5);
  packer.pack(std::string_view("PONG"));
  packer.pack(accepted);
  packer.pack(reason);
  packer.pack(hostname);
  packer.pack(digest);
  return std::string(buffer.data(), buffer.size());
}

}  // namespace

// One accepted client: its socket, an optional TLS session, the bytes not yet decoded, and the
// state of its handshake.
struct TestCollector::Connection {
  platform::TcpSocket socket;
#ifndef _WIN32
  std::unique_ptr<TlsServerSession> tls;  // set: every byte goes through it
#endif
  std::string buffer;
  bool msgpack = false;  // told by the first byte
  // Set once the format has been chosen, either by the first byte read or by the handshake.
  bool started = false;
  // Collects MessagePack bytes across reads and hands out each complete object.
  msgpack::unpacker unpacker;
  // The handshake: the security it was accepted under, and what HELO sent.
  Security security;
  bool awaitingPing = false;
  std::string nonce;
  std::string authSalt;

  // Reads and writes go through the TLS session when there is one, otherwise straight to the
  // socket.
  platform::ByteStream& stream() {
#ifndef _WIN32
    if (tls) return *tls;
#endif
    return socket;
  }
  bool buffered() const {
#ifndef _WIN32
    return tls && tls->buffered();
#else
    return false;
#endif
  }

  // An acknowledgement in the connection's own format.
  std::string ack(std::string_view chunk) const {
    return msgpack ? msgpackAckFor(chunk) : ackFor(chunk);
  }
};

// An answer waiting for its due time. The connection pointer refers into connections_, so answers
// for closed connections are dropped before those connections are.
struct TestCollector::PendingAnswer {
  Connection* connection;
  std::string bytes;
  Clock::time_point due;
  std::optional<CollectedMessage> acknowledges;  // recorded once sent
};

TestCollector::TestCollector() = default;
// Stopping joins the serving thread before the members it uses are destroyed.
TestCollector::~TestCollector() { stop(); }

// Read only by start, so a new host takes effect at the next start.
void TestCollector::setListenHost(std::string host) { listenHost_ = std::move(host); }

// Copied into each connection as it is accepted, so a change applies only to later connections.
void TestCollector::setSecurity(Security security) {
  std::lock_guard lock(mu_);
  security_ = std::move(security);
}

std::size_t TestCollector::acceptedHandshakeCount() const {
  std::lock_guard lock(mu_);
  return acceptedHandshakes_;
}

std::size_t TestCollector::refusedHandshakeCount() const {
  std::lock_guard lock(mu_);
  return refusedHandshakes_;
}
#ifndef _WIN32
// Once set, every connection accepted afterwards must complete a TLS handshake before anything
// else happens on it.
Error TestCollector::useTls(const TlsServerSettings& settings) {
  Result<std::unique_ptr<TlsServer>> server = TlsServer::create(settings);
  if (!server.ok()) return server.error();
  tls_ = std::move(*server);
  return Error();
}
#endif

Error TestCollector::start() {
  // Already serving, so there is nothing to do. After stop the thread has been joined, so start
  // works again.
  if (thread_.joinable()) return Error();
  Result<platform::TcpSocket> listener = platform::TcpSocket::listen(listenHost_, port_, true);
  if (!listener.ok()) return listener.error();
  listener_ = std::move(*listener);
  // The port actually bound is kept, and a later start listens on that same port again.
  port_ = listener_.localPort();
  {
    std::lock_guard lock(mu_);
    // Cleared under the lock before the thread starts, so a stop from an earlier run does not end
    // the new one at once.
    stopping_ = false;
  }
  thread_ = std::thread([this] { serve(); });
  return Error();
}

void TestCollector::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  // The serving thread checks the flag at least every kTick, so the join waits about that long.
  if (thread_.joinable()) thread_.join();
}

// The first skip messages are answered normally, the next count messages get mode, and then normal
// answering resumes. A count of zero or less keeps mode until it is set again. For example,
// setMode(kSilent, 2, 1) answers the first message, stays silent for the next two, and answers the
// rest.
void TestCollector::setMode(Mode mode, int count, int skip) {
  std::lock_guard lock(mu_);
  mode_ = mode;
  modeCount_ = count;
  modeSkip_ = skip;
}

// Takes effect when the serving thread next sends due answers, which it does at least every kTick.
void TestCollector::releaseHeld() {
  std::lock_guard lock(mu_);
  releaseHeld_ = true;
}

void TestCollector::setAnswerDelay(milliseconds delay) {
  std::lock_guard lock(mu_);
  answerDelay_ = delay;
}

void TestCollector::setRawAnswer(std::string bytes) {
  std::lock_guard lock(mu_);
  rawAnswer_ = std::move(bytes);
}

// With a positive pause, each read takes at most bytes (clamped to 1 to 64 KiB) and is followed by
// pause without reads. setReadPace(100, 50ms) lets about 100 bytes through every 50 ms.
void TestCollector::setReadPace(std::size_t bytes, milliseconds pause) {
  std::lock_guard lock(mu_);
  paceBytes_ = bytes;
  pacePause_ = pause;
}

// Appended after the ack in every answer sent in the answering, slow, held and split modes.
void TestCollector::setAnswerTrailer(std::string trailer) {
  std::lock_guard lock(mu_);
  trailer_ = std::move(trailer);
}

// With keeping off, only counts are updated: messages are decoded without their records and no
// copies are stored.
void TestCollector::setKeepMessages(bool keep) {
  std::lock_guard lock(mu_);
  keep_ = keep;
}

std::vector<CollectedMessage> TestCollector::acknowledged() const {
  std::lock_guard lock(mu_);
  return acknowledged_;
}

std::vector<CollectedMessage> TestCollector::received() const {
  std::lock_guard lock(mu_);
  return received_;
}

// The records of all kept acknowledged messages, in the order they were acknowledged; empty when
// messages are not kept.
std::vector<CollectedRecord> TestCollector::acknowledgedRecords() const {
  std::lock_guard lock(mu_);
  std::vector<CollectedRecord> records;
  for (const CollectedMessage& m : acknowledged_) {
    records.insert(records.end(), m.records.begin(), m.records.end());
  }
  return records;
}

std::size_t TestCollector::acknowledgedRecordCount() const {
  std::lock_guard lock(mu_);
  return acknowledgedRecordCount_;
}

std::size_t TestCollector::bytesReceived() const {
  std::lock_guard lock(mu_);
  return bytesReceived_;
}

// Counts records, not messages, and the count is kept whether or not messages are kept.
bool TestCollector::waitForAcknowledgedRecords(std::size_t n, milliseconds timeout) {
  return waitFor([&] { return acknowledgedRecordCount_ >= n; }, timeout);
}

std::size_t TestCollector::acknowledgedCount() const {
  std::lock_guard lock(mu_);
  return acknowledgedCount_;
}

std::size_t TestCollector::tlsFailureCount() const {
  std::lock_guard lock(mu_);
  return tlsFailureCount_;
}

bool TestCollector::waitForTlsFailures(std::size_t n, milliseconds timeout) {
  return waitFor([&] { return tlsFailureCount_ >= n; }, timeout);
}

std::size_t TestCollector::receivedCount() const {
  std::lock_guard lock(mu_);
  return receivedCount_;
}

std::size_t TestCollector::connectionCount() const {
  std::lock_guard lock(mu_);
  return connectionCount_;
}

std::size_t TestCollector::malformedCount() const {
  std::lock_guard lock(mu_);
  return malformedCount_;
}

bool TestCollector::waitForAcknowledged(std::size_t n, milliseconds timeout) {
  return waitFor([&] { return acknowledgedCount_ >= n; }, timeout);
}

bool TestCollector::waitForReceived(std::size_t n, milliseconds timeout) {
  return waitFor([&] { return receivedCount_ >= n; }, timeout);
}

// Waits on changed_ with the predicate checked under mu_, and returns whether it held when the
// wait ended. Predicates read the counters directly because the lock is held.
bool TestCollector::waitFor(const std::function<bool()>& done, milliseconds timeout) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, done);
}

// The serving thread's loop: one round of waiting and work, then a check of the stop flag, so stop
// ends it within about one tick.
void TestCollector::serve() {
  try {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (stopping_) break;
      }
      serveOnce();
    }
  } catch (const std::exception& e) {
    // An exception ends serving; it is reported, and the cleanup below still runs.
    std::fprintf(stderr, "test collector: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "test collector: unknown exception\n");
  }
  // Pending answers are cleared first because they point at connections.
  pending_.clear();
  connections_.clear();
  listener_.close();
}

void TestCollector::serveOnce() {
  milliseconds wait = kTick;
  Clock::time_point now = Clock::now();
  // While paced, sockets are not read, but answers that come due are still sent.
  if (now < readsResume_) {
    // Paced: the data waits in the socket buffers, and the writer with it.
    std::this_thread::sleep_for(std::min<Clock::duration>(readsResume_ - now, kTick));
    answerDue();
    return;
  }
  // The wait is cut to the nearest pending answer's due time, rounded up so the wake-up is never
  // early; an overdue answer makes the wait zero.
  for (const PendingAnswer& answer : pending_) {
    wait = std::min(
        wait, std::chrono::ceil<milliseconds>(std::max(answer.due - now, Clock::duration{0})));
  }
  // Index 0 of the readiness list is the listener, and index i+1 is connections_[i].
  std::vector<const platform::TcpSocket*> sockets{&listener_};
  for (const auto& connection : connections_) sockets.push_back(&connection->socket);
  // Bytes a TLS session decrypted already do not show on its socket.
  std::vector<std::size_t> buffered;
  for (std::size_t i = 0; i < connections_.size(); ++i) {
    if (connections_[i]->buffered()) buffered.push_back(i + 1);
  }
  // When decrypted bytes are already waiting, the poll only checks without blocking, and those
  // connections are added to the ready list below.
  Result<std::vector<std::size_t>> ready =
      platform::waitAnyReadable(sockets, buffered.empty() ? wait : milliseconds{0});
  if (ready.ok()) {
    for (std::size_t index : buffered) {
      if (std::find(ready->begin(), ready->end(), index) == ready->end()) {
        ready->push_back(index);
      }
    }
    // Connections are read before new ones are added: the indexes refer to
    // the list as it was.
    std::vector<Connection*> readable;
    bool listenerReady = false;
    for (std::size_t index : *ready) {
      if (index == 0) {
        listenerReady = true;
      } else {
        readable.push_back(connections_[index - 1].get());
      }
    }
    for (Connection* connection : readable) readFrom(*connection);
    if (listenerReady) acceptAll();
  }
  // Runs after every round, so delayed answers go out even when nothing was read.
  answerDue();
  // Drop the connections that ended, and whatever was still due on them.
  std::erase_if(pending_, [](const PendingAnswer& a) { return !a.connection->socket.isOpen(); });
  // pending_ is pruned first because its predicate dereferences connection pointers that erasing
  // connections_ would destroy.
  std::erase_if(connections_, [](const auto& c) { return !c->socket.isOpen(); });
}

// Takes connections until accept reports an error. Any TLS handshake and the greeting happen
// before a connection joins the list.
void TestCollector::acceptAll() {
  for (;;) {
    Result<platform::TcpSocket> accepted = listener_.accept();
    if (!accepted.ok()) return;
    auto connection = std::make_unique<Connection>();
    connection->socket = std::move(*accepted);
    {
      std::lock_guard lock(mu_);
      ++connectionCount_;
    }
#ifndef _WIN32
    if (tls_ != nullptr) {
      // In line: a test collector serves few clients, and a client waits
      // for its handshake anyway.
      Result<std::unique_ptr<TlsServerSession>> session =
          tls_->accept(connection->socket, kWriteTimeout);
      if (!session.ok()) {
        {
          std::lock_guard lock(mu_);
          ++tlsFailureCount_;
        }
        changed_.notify_all();
        // A failed handshake drops the connection; it is counted but never joins connections_.
        continue;
      }
      connection->tls = std::move(*session);
    }
#endif
    // The greeting is sent before the connection is listed, so its handshake state is set before
    // any read.
    greet(*connection);
    connections_.push_back(std::move(connection));
    changed_.notify_all();
  }
}

// Reads at most one buffer from a readable connection, then decodes every complete message that
// has arrived, leaving a partial one for the next read.
void TestCollector::readFrom(Connection& connection) {
  char buffer[64 * 1024];
  std::size_t capacity = sizeof buffer;
  milliseconds pause{0};
  bool keep;
  {
    std::lock_guard lock(mu_);
    if (pacePause_.count() > 0) {
      capacity = std::clamp<std::size_t>(paceBytes_, 1, capacity);
      pause = pacePause_;
    }
    keep = keep_;
  }
  // Zero timeout, because the connection was reported readable. A timeout error means nothing
  // could be read yet and leaves the connection open; any other error closes it.
  Result<std::size_t> n = connection.stream().receive(buffer, capacity, milliseconds{0});
  if (!n.ok()) {
    if (n.error().code() != ErrorCode::kTimedOut) connection.socket.close();
    return;
  }
  // Pacing sets the time before which serveOnce reads nothing.
  if (pause.count() > 0) readsResume_ = Clock::now() + pause;
  {
    std::lock_guard lock(mu_);
    bytesReceived_ += *n;
  }
  if (!connection.started) {
    connection.started = true;
    // JSON messages start with [, { or a blank. Any other first byte, such as a MessagePack array
    // header, selects MessagePack for the whole connection.
    connection.msgpack = buffer[0] != '[' && buffer[0] != '{' && !isBlank(buffer[0]);
  }
  // A malformed message closes the connection, and the loops below stop at the closed socket.
  auto malformed = [&] {
    {
      std::lock_guard lock(mu_);
      ++malformedCount_;
    }
    connection.socket.close();
    changed_.notify_all();
  };
  if (connection.msgpack) {
    connection.unpacker.reserve_buffer(*n);
    std::copy(buffer, buffer + *n, connection.unpacker.buffer());
    connection.unpacker.buffer_consumed(*n);
    try {
      // With a handshake pending, the first object must be the PING. Nothing else is decoded until
      // it is complete, or at all if it is refused.
      if (connection.awaitingPing && !takePing(connection)) return;
      msgpack::object_handle message;
      // Stops at a closed socket, since handle may close it while answering.
      while (connection.socket.isOpen() && connection.unpacker.next(message)) {
        std::optional<CollectedMessage> decoded = decodeMsgpack(message.get(), keep);
        if (!decoded) {
          malformed();
          return;
        }
        handle(connection, std::move(decoded));
      }
    } catch (const std::exception&) {
      malformed();
    }
    return;
  }
  // JSON bytes pile up in buffer; used counts what has been consumed, which is erased once at the
  // end.
  connection.buffer.append(buffer, *n);
  std::size_t used = 0;
  std::vector<std::string_view> elements;
  while (connection.socket.isOpen()) {
    std::string_view rest = std::string_view(connection.buffer).substr(used);
    std::size_t blanks = 0;
    while (blanks < rest.size() && isBlank(rest[blanks])) ++blanks;
    rest.remove_prefix(blanks);
    used += blanks;
    if (rest.empty()) break;
    // After optional blanks, each message must start with an array.
    if (rest.front() != '[') {
      malformed();
      break;
    }
    std::size_t length = splitArray(rest, elements);
    // An incomplete array waits for more bytes.
    if (length == 0) break;
    used += length;
    std::optional<CollectedMessage> decoded = decodeJson(rest.substr(0, length), keep);
    if (!decoded) {
      malformed();
      break;
    }
    handle(connection, std::move(decoded));
  }
  connection.buffer.erase(0, used);
}

// Sends HELO when a shared key is configured. Without one the connection gets no handshake, and
// its first byte tells its format.
void TestCollector::greet(Connection& connection) {
  {
    std::lock_guard lock(mu_);
    connection.security = security_;
  }
  if (connection.security.sharedKey.empty()) return;
  Result<std::string> nonce = platform::randomBytes(16);
  Result<std::string> authSalt = platform::randomBytes(16);
  if (!nonce.ok() || !authSalt.ok()) {
    connection.socket.close();
    return;
  }
  connection.nonce = *nonce;
  connection.authSalt = *authSalt;
  // The handshake is MessagePack, so the format is fixed here instead of by the first byte.
  connection.started = true;
  connection.msgpack = true;
  connection.awaitingPing = true;
  msgpack::sbuffer buffer;
  msgpack::packer<msgpack::sbuffer> packer(buffer);
  // HELO is ["HELO", {nonce, auth, keepalive}], with the nonce and the auth salt each 16 random
  // bytes in binary form.
  packer.pack_array(2);
  packer.pack(std::string_view("HELO"));
  packer.pack_map(3);
  packer.pack(std::string_view("nonce"));
  packer.pack_bin(static_cast<std::uint32_t>(connection.nonce.size()));
  packer.pack_bin_body(connection.nonce.data(),
                       static_cast<std::uint32_t>(connection.nonce.size()));
  packer.pack(std::string_view("auth"));
  packer.pack_bin(static_cast<std::uint32_t>(connection.authSalt.size()));
  packer.pack_bin_body(connection.authSalt.data(),
                       static_cast<std::uint32_t>(connection.authSalt.size()));
  packer.pack(std::string_view("keepalive"));
  packer.pack(true);
  // A send that returns an error closes the connection.
  if (connection.stream().sendAll(std::string_view(buffer.data(), buffer.size()), kWriteTimeout)) {
    connection.socket.close();
  }
}

// Reads the PING from the unpacker and answers it with a PONG. Returns false when no complete
// object has arrived yet, when the client was refused, or when the send failed. Returns true once
// the client is accepted and messages may follow.
bool TestCollector::takePing(Connection& connection) {
  msgpack::object_handle handle;
  if (!connection.unpacker.next(handle)) return false;
  const Security& security = connection.security;
  const msgpack::object& ping = handle.get();
  std::string reason;
  std::string salt;
  std::string reflected;
  // A PING has six elements: PING, the client's hostname, a salt, the shared-key digest, the
  // username, and the password digest.
  if (ping.type != msgpack::type::ARRAY || ping.via.array.size != 6 ||
      textOf(ping.via.array.ptr[0]) != "PING") {
    reason = "not a PING";
  } else {
    std::span<const msgpack::object> f(ping.via.array.ptr, ping.via.array.size);
    std::string hostname(textOf(f[1]));
    salt = std::string(textOf(f[2]));
    // reflectPing accepts without checking and sends the client's own hostname and digest back.
    if (security.reflectPing) {
      reflected = packPong(true, "", hostname, textOf(f[3]));
    } else if (textOf(f[3]) != hexSha512(salt + hostname + connection.nonce + security.sharedKey)) {
      reason = "shared_key mismatch";
    } else if (!security.username.empty() &&
               (textOf(f[4]) != security.username ||
                textOf(f[5]) !=
                    hexSha512(connection.authSalt + security.username + security.password))) {
      // Username and password are checked only when a username is configured; the password digest
      // covers the auth salt, the username and the password.
      reason = "username/password mismatch";
    }
  }
  bool accepted = reason.empty();
  // The PONG digest uses the configured hostname in place of the client's. wrongPongDigest puts
  // not- before the key, so the digest differs from the one computed with the key alone.
  std::string pong =
      !reflected.empty() ? reflected
      : accepted
          ? packPong(true, "", security.hostname,
                     hexSha512(salt + security.hostname + connection.nonce +
                               (security.wrongPongDigest ? "not-" : "") + security.sharedKey))
          : packPong(false, reason, "", "");
  {
    std::lock_guard lock(mu_);
    ++(accepted ? acceptedHandshakes_ : refusedHandshakes_);
  }
  changed_.notify_all();
  // A refused client still receives its PONG before the connection closes.
  if (connection.stream().sendAll(pong, kWriteTimeout) || !accepted) {
    connection.socket.close();
    return false;
  }
  connection.awaitingPing = false;
  return true;
}

// Picks the mode for this message under the lock, then records the message and answers, delays,
// withholds or alters the acknowledgement.
void TestCollector::handle(Connection& connection, std::optional<CollectedMessage> message) {
  Mode mode;
  milliseconds delay;
  std::string trailer;
  std::string raw;
  {
    std::lock_guard lock(mu_);
    trailer = trailer_;
    raw = rawAnswer_;
    delay = answerDelay_;
    // Skipped messages get a normal answer without using up the mode's count. When the count runs
    // out, the mode returns to answering, and -1 keeps it there.
    if (modeSkip_ > 0) {
      --modeSkip_;
      mode = Mode::kAnswer;
    } else {
      mode = mode_;
      if (modeCount_ > 0 && --modeCount_ == 0) {
        mode_ = Mode::kAnswer;
        modeCount_ = -1;
      }
    }
  }
  // What the collector keeps is settled before the client hears anything,
  // so a client that got its answer finds its message recorded.
  std::string answer = connection.ack(message->chunk) + trailer;
  Clock::time_point now = Clock::now();
  switch (mode) {
    // Only this mode records the message as acknowledged at once; the delayed modes count it when
    // their answer is actually sent.
    case Mode::kAnswer:
      record(*message, true);
      if (connection.stream().sendAll(answer, kWriteTimeout)) connection.socket.close();
      return;
    case Mode::kWrongChunk:
      record(*message, false);
      // The ack names wrong- plus the chunk, and the message is never counted as acknowledged.
      if (connection.stream().sendAll(connection.ack("wrong-" + message->chunk), kWriteTimeout)) {
        connection.socket.close();
      }
      return;
    case Mode::kCloseBeforeAnswer:
      record(*message, false);
      connection.socket.close();
      return;
    case Mode::kResetBeforeAnswer:
      record(*message, false);
      connection.socket.abort();
      return;
    case Mode::kSlow:
      record(*message, false);
      // answerDue sends this answer after the configured delay and counts the message as
      // acknowledged at that point.
      pending_.push_back({&connection, answer, now + delay, std::move(*message)});
      return;
    case Mode::kHold:
      record(*message, false);
      // Due at the largest time point, so it waits until releaseHeld moves it to now.
      pending_.push_back({&connection, answer, Clock::time_point::max(), std::move(*message)});
      return;
    case Mode::kSplitAnswer: {
      record(*message, false);
      // The first half goes out now and the rest after the delay, so the acknowledgement arrives
      // in two pieces; a 27-byte answer is sent as 13 bytes, then 14.
      std::size_t half = answer.size() / 2;
      if (connection.stream().sendAll(answer.substr(0, half), kWriteTimeout)) {
        connection.socket.close();
      }
      pending_.push_back({&connection, answer.substr(half), now + delay, std::move(*message)});
      return;
    }
    case Mode::kSilent:
      record(*message, false);
      return;
    case Mode::kRawAnswer:
      record(*message, false);
      // The configured raw bytes are sent instead of any acknowledgement.
      if (connection.stream().sendAll(raw, kWriteTimeout)) connection.socket.close();
      return;
  }
}

// Sends every pending answer that is due on an open connection. Its message is counted as
// acknowledged before sending, so a client that got its answer finds the message recorded.
void TestCollector::answerDue() {
  Clock::time_point now = Clock::now();
  {
    std::lock_guard lock(mu_);
    // Releasing held answers makes them due now, and they go out in the loop below.
    if (releaseHeld_) {
      for (PendingAnswer& answer : pending_) {
        if (answer.due == Clock::time_point::max()) answer.due = now;
      }
      releaseHeld_ = false;
    }
  }
  // Answers sent are dropped in one pass afterwards: erasing each one from
  // the middle would move all behind it, a thousand times per thousand
  // answers with a full window waiting.
  bool sent = false;
  for (PendingAnswer& answer : pending_) {
    if (answer.due > now || !answer.connection->socket.isOpen()) continue;
    if (answer.acknowledges) {
      // Counted as received when it arrived.
      {
        std::lock_guard lock(mu_);
        ++acknowledgedCount_;
        acknowledgedRecordCount_ += answer.acknowledges->size;
        if (keep_) acknowledged_.push_back(std::move(*answer.acknowledges));
      }
      changed_.notify_all();
    }
    if (answer.connection->stream().sendAll(answer.bytes, kWriteTimeout)) {
      answer.connection->socket.close();
    }
    // The minimum time point marks an answer as sent, for the removal below.
    answer.due = Clock::time_point::min();
    sent = true;
  }
  if (sent) {
    std::erase_if(pending_,
                  [](const PendingAnswer& a) { return a.due == Clock::time_point::min(); });
  }
}

// Every message counts as received; acknowledged ones also add their record count.
void TestCollector::record(const CollectedMessage& message, bool acknowledged) {
  {
    std::lock_guard lock(mu_);
    ++receivedCount_;
    if (acknowledged) {
      ++acknowledgedCount_;
      acknowledgedRecordCount_ += message.size;
    }
    if (keep_) {
      if (acknowledged) acknowledged_.push_back(message);
      received_.push_back(message);
    }
  }
  changed_.notify_all();
}

// Answers with answer each time requestBytes more bytes have arrived on its one connection.
PingPongPeer::PingPongPeer(std::size_t requestBytes, std::string answer)
    : requestBytes_(requestBytes), answer_(std::move(answer)) {}

PingPongPeer::~PingPongPeer() { stop(); }

Error PingPongPeer::start() {
  if (thread_.joinable()) return Error();
  // Listens on the IPv4 loopback address, and port_ keeps the bound port for later starts.
  Result<platform::TcpSocket> listener = platform::TcpSocket::listen("127.0.0.1", port_, true);
  if (!listener.ok()) return listener.error();
  listener_ = std::move(*listener);
  port_ = listener_.localPort();
  {
    std::lock_guard lock(mu_);
    stopping_ = false;
  }
  thread_ = std::thread([this] { serve(); });
  return Error();
}

void PingPongPeer::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  if (thread_.joinable()) thread_.join();
}

void PingPongPeer::serve() {
  try {
    platform::TcpSocket connection;
    std::size_t received = 0;
    std::vector<char> buffer(64 * 1024);
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (stopping_) break;
      }
      // Index 0 is the listener and index 1 the current connection.
      const platform::TcpSocket* sockets[] = {&listener_, &connection};
      Result<std::vector<std::size_t>> ready = platform::waitAnyReadable(sockets, kTick);
      if (!ready.ok()) continue;
      for (std::size_t index : *ready) {
        if (index == 0) {
          Result<platform::TcpSocket> accepted = listener_.accept();
          if (accepted.ok()) {
            // A newly accepted connection replaces the previous one and starts counting from zero.
            connection = std::move(*accepted);
            received = 0;
          }
          continue;
        }
        Result<std::size_t> n = connection.receive(buffer.data(), buffer.size(), milliseconds{0});
        if (!n.ok()) {
          if (n.error().code() != ErrorCode::kTimedOut) connection.close();
          continue;
        }
        received += *n;
        // Sends one answer per full request size received, and the remainder carries over. With
        // requestBytes 100, receiving 250 bytes sends two answers and leaves 50 counted.
        while (received >= requestBytes_) {
          received -= requestBytes_;
          if (connection.sendAll(answer_, kWriteTimeout)) connection.close();
        }
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ping-pong peer: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "ping-pong peer: unknown exception\n");
  }
  listener_.close();
}

// The port a collector's listener was bound to, which is released again once the collector has
// stopped; 0 when the collector could not start.
int unusedLoopbackPort() {
  TestCollector collector;
  if (collector.start()) return 0;
  const int port = collector.port();
  collector.stop();
  return port;
}

}  // namespace pelto::testsupport
