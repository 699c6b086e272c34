/*
 * Runs the shared-key handshake of the Forward protocol on a stream that is already open.
 * shakeHands reads the collector's HELO through an Exchange, which gathers bytes until one whole
 * msgpack value parses. It answers with a PING carrying a fresh salt and SHA-512 digests, then
 * reads the PONG and checks that its digest is the one the shared key yields. Every failure comes
 * back as an Error; `rejected`, when given, ends true only for a refusal or a failed proof, never
 * for a network, time-out or parse failure.
 */
#include "output/forward_handshake.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <msgpack.hpp>
#include <optional>
#include <span>

#include "common/constant_time.h"
#include "platform/random_id.h"
#include "platform/sha512.h"

namespace pelto::output {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// lowerHex doubles these, so the PING carries a 32-character salt.
constexpr std::size_t kSaltBytes = 16;
// The collector's reason is its own text; a longer one is cut.
constexpr std::size_t kMaxReasonBytes = 200;

// Limits what a malicious header may make the parser allocate: the
// handshake's arrays and maps are small, and no message is longer than
// kMaxHandshakeMessageBytes anyway.
const msgpack::unpack_limit kLimits(/*array=*/16, /*map=*/16,
                                    /*str=*/kMaxHandshakeMessageBytes,
                                    /*bin=*/kMaxHandshakeMessageBytes,
                                    /*ext=*/kMaxHandshakeMessageBytes, /*depth=*/4);

// Both STR and BIN count as text; any other type gives nullopt, which compares unequal to every
// string, so the shape checks below reject it.
std::optional<std::string_view> textOf(const msgpack::object& o) {
  if (o.type == msgpack::type::STR) return std::string_view(o.via.str.ptr, o.via.str.size);
  if (o.type == msgpack::type::BIN) return std::string_view(o.via.bin.ptr, o.via.bin.size);
  return std::nullopt;
}

// Peer text fit for a log line: printable ASCII, cut to `limit` bytes.
std::string printable(std::string_view text, std::size_t limit) {
  std::string out;
  // Each byte outside 0x20..0x7e becomes '?', so peer control or non-ASCII bytes never reach a log
  // raw: "ok\n" gives "ok?".
  for (char c : text.substr(0, limit)) {
    out += (c >= 0x20 && c < 0x7f) ? c : '?';
  }
  // A 250-byte text with limit 200 gives its first 200 bytes plus "...".
  if (text.size() > limit) out += "...";
  return out;
}

// Holds references to the stream, endpoint and limits, so it must not outlive the shakeHands call
// that made it.
class Exchange {
 public:
  Exchange(platform::ByteStream& stream, std::string_view endpoint, const HandshakeLimits& limits)
      : stream_(stream), endpoint_(endpoint), limits_(limits) {}

  Error fail(std::string_view what, ErrorCode code = ErrorCode::kOther) const {
    return Error(fmt::format("fluentd collector {}: handshake: {}", endpoint_, what), code);
  }

  // Reads one whole msgpack value named `name` within the read timeout.
  // Whether bytes followed it: see trailing().
  Result<msgpack::object_handle> read(std::string_view name) {
    // The buffer lives for one call: bytes past the first value are never carried into the next
    // read, only flagged through trailing_.
    std::string buffer;
    Clock::time_point deadline = Clock::now() + limits_.readTimeout;
    char chunk[4096];
    for (;;) {
      // Rounding up keeps a remainder under 1 ms from counting as expired; the time-out fires only
      // once the deadline has passed.
      auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
      // Checked before every receive, so a stop request ends the wait within one slice.
      if (limits_.stopped && limits_.stopped()) return fail("stopped");
      if (left.count() <= 0) {
        return fail(fmt::format("no {} within {} ms", name, limits_.readTimeout.count()),
                    ErrorCode::kTimedOut);
      }
      // Reading at most `room` caps the buffer at kMaxHandshakeMessageBytes. Room is never zero
      // here, because a full buffer that still fails to parse returns below.
      std::size_t room = kMaxHandshakeMessageBytes - buffer.size();
      Result<std::size_t> n =
          stream_.receive(chunk, std::min(sizeof chunk, room), std::min(left, limits_.slice));
      if (!n.ok()) {
        // An idle slice is not an error; only the overall deadline at the top ends the wait.
        if (n.error().code() == ErrorCode::kTimedOut) continue;
        return fail(fmt::format("waiting for {}: {}", name, n.error().message()), n.error().code());
      }
      // The whole buffer is parsed again on each turn; a value that is still partial throws
      // insufficient_bytes and the loop reads more.
      buffer.append(chunk, *n);
      std::size_t offset = 0;
      try {
        msgpack::object_handle value =
            msgpack::unpack(buffer.data(), buffer.size(), offset, nullptr, nullptr, kLimits);
        // `offset` now marks the end of the first value; anything after it was sent before we
        // answered.
        trailing_ = offset != buffer.size();
        return value;
      } catch (const msgpack::insufficient_bytes&) {
        // Incomplete at the cap: no valid handshake message is this long, so reading stops.
        if (buffer.size() >= kMaxHandshakeMessageBytes) {
          return fail(fmt::format("{} longer than {} bytes", name, kMaxHandshakeMessageBytes));
        }
      } catch (const std::exception&) {
        // Any other parse exception, including one raised by a value that goes past kLimits, fails
        // the handshake.
        return fail(fmt::format("{} is not a valid msgpack value", name));
      }
    }
  }

  // The collector says nothing more until the agent answers: bytes after
  // the message read last are an error.
  Error trailing(std::string_view name) const {
    if (!trailing_) return Error();
    return fail(fmt::format("unexpected bytes after {}", name));
  }

  Error write(const msgpack::sbuffer& message, std::string_view name) {
    if (Error err = stream_.sendAll(std::string_view(message.data(), message.size()),
                                    limits_.writeTimeout)) {
      // The stream's error code is kept, so a write time-out stays kTimedOut for the caller.
      return fail(fmt::format("sending {}: {}", name, err.message()), err.code());
    }
    return Error();
  }

 private:
  platform::ByteStream& stream_;
  const std::string_view endpoint_;
  const HandshakeLimits& limits_;
  bool trailing_ = false;
};

// Joins the four parts without separators and hashes them, so the order of the arguments matters.
// The password digest passes "" as the fourth part.
Result<std::string> hexDigest(std::string_view a, std::string_view b, std::string_view c,
                              std::string_view d) {
  std::string input;
  input.reserve(a.size() + b.size() + c.size() + d.size());
  input.append(a).append(b).append(c).append(d);
  Result<std::string> digest = platform::sha512(input);
  if (!digest.ok()) return digest.error();
  return lowerHex(*digest);
}

struct Helo {
  std::string nonce;
  std::string authSalt;
};

// Needs exactly ["HELO", map]. Non-text values are ignored, a repeated key keeps its last value,
// and an absent "auth" leaves the salt empty.
Result<Helo> parseHelo(const msgpack::object& o, const Exchange& exchange) {
  if (o.type != msgpack::type::ARRAY || o.via.array.size != 2 ||
      textOf(o.via.array.ptr[0]) != "HELO" || o.via.array.ptr[1].type != msgpack::type::MAP) {
    return exchange.fail("the collector's first message is not a HELO");
  }
  const msgpack::object& options = o.via.array.ptr[1];
  Helo helo;
  bool hasNonce = false;
  for (const msgpack::object_kv& kv : std::span(options.via.map.ptr, options.via.map.size)) {
    std::optional<std::string_view> key = textOf(kv.key);
    std::optional<std::string_view> value = textOf(kv.val);
    if (key == "nonce" && value) {
      helo.nonce = std::string(*value);
      hasNonce = true;
    } else if (key == "auth" && value) {
      helo.authSalt = std::string(*value);
    }
  }
  if (!hasNonce) return exchange.fail("HELO without a nonce");
  return helo;
}

}  // namespace

// High nibble first: byte 0xA7 gives "a7". The unsigned char keeps bytes of 0x80 and above from
// shifting as negative values.
std::string lowerHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

Error shakeHands(platform::ByteStream& stream, std::string_view endpoint,
                 const HandshakeCredentials& credentials, const HandshakeLimits& limits,
                 bool* rejected) {
  // Reset first, so a flag reused across attempts never carries an earlier refusal into a plain
  // failure.
  if (rejected != nullptr) *rejected = false;
  Exchange exchange(stream, endpoint, limits);
  try {
    Result<msgpack::object_handle> heloMessage = exchange.read("HELO");
    if (!heloMessage.ok()) return heloMessage.error();
    Result<Helo> helo = parseHelo(heloMessage->get(), exchange);
    if (!helo.ok()) return helo.error();
    // The collector must wait for our PING; extra bytes after the HELO fail the handshake.
    if (Error err = exchange.trailing("HELO")) return err;

    Result<std::string> saltBytes = platform::randomBytes(kSaltBytes);
    if (!saltBytes.ok()) return saltBytes.error();
    // The same hex salt goes into the PING and into the digest the PONG is checked against.
    const std::string salt = lowerHex(*saltBytes);
    Result<std::string> keyDigest =
        hexDigest(salt, credentials.selfHostname, helo->nonce, credentials.sharedKey);
    if (!keyDigest.ok()) return keyDigest.error();
    std::string passwordDigest;
    // Without a username, the PING carries an empty username and an empty password digest.
    if (!credentials.username.empty()) {
      Result<std::string> digest =
          hexDigest(helo->authSalt, credentials.username, credentials.password, "");
      if (!digest.ok()) return digest.error();
      passwordDigest = std::move(*digest);
    }
    msgpack::sbuffer ping;
    msgpack::packer<msgpack::sbuffer> packer(ping);
    // PING layout: tag, our host name, salt, key digest, username, password digest.
    packer.pack_array(6);
    packer.pack(std::string_view("PING"));
    packer.pack(std::string_view(credentials.selfHostname));
    packer.pack(std::string_view(salt));
    packer.pack(std::string_view(*keyDigest));
    packer.pack(std::string_view(credentials.username));
    packer.pack(std::string_view(passwordDigest));
    if (Error err = exchange.write(ping, "PING")) return err;

    Result<msgpack::object_handle> pongMessage = exchange.read("PONG");
    if (!pongMessage.ok()) return pongMessage.error();
    const msgpack::object& pong = pongMessage->get();
    // Only the tag and the boolean are typed here; fields 2 to 4 go through textOf, which yields
    // nullopt for any non-text value.
    if (pong.type != msgpack::type::ARRAY || pong.via.array.size != 5 ||
        textOf(pong.via.array.ptr[0]) != "PONG" ||
        pong.via.array.ptr[1].type != msgpack::type::BOOLEAN) {
      return exchange.fail("the collector's answer to PING is not a PONG");
    }
    if (Error err = exchange.trailing("PONG")) return err;
    std::span<const msgpack::object> fields(pong.via.array.ptr, pong.via.array.size);
    // When fields[2] is not text, the reason is empty and the error says no reason was given.
    if (!fields[1].via.boolean) {
      if (rejected != nullptr) *rejected = true;
      std::string reason = printable(textOf(fields[2]).value_or(""), kMaxReasonBytes);
      return Error(fmt::format("fluentd collector {} refused the shared key: {}", endpoint,
                               reason.empty() ? "no reason given" : reason));
    }
    std::optional<std::string_view> serverHostname = textOf(fields[3]);
    std::optional<std::string_view> serverDigest = textOf(fields[4]);
    // With our own host name the digest a PONG must carry is the one our
    // PING carried: a peer without the key passes by sending it back.
    if (serverHostname == credentials.selfHostname) {
      if (rejected != nullptr) *rejected = true;
      return Error(fmt::format(
          "fluentd collector {}: the collector's answer names our own host name \"{}\", which "
          "proves nothing: a peer that does not hold the shared key can repeat our digest",
          endpoint, printable(credentials.selfHostname, kMaxReasonBytes)));
    }
    // The collector's own host name stands where ours stood in the PING digest; a missing one
    // hashes as "" but is rejected just below anyway.
    Result<std::string> expected =
        hexDigest(salt, serverHostname.value_or(""), helo->nonce, credentials.sharedKey);
    if (!expected.ok()) return expected.error();
    // The comparison takes the same time wherever the digests first differ.
    if (!serverHostname || !serverDigest || !equalInConstantTime(*serverDigest, *expected)) {
      if (rejected != nullptr) *rejected = true;
      return Error(fmt::format(
          "fluentd collector {}: the collector's answer does not prove it holds the shared key",
          endpoint));
    }
    return Error();
  } catch (const std::exception&) {
    // msgpack's packer and parser throw; nothing of theirs leaves here.
    return exchange.fail("could not encode or decode a message");
  }
}

}  // namespace pelto::output
