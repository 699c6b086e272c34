// The shared-key handshake a collector that requires one opens each
// connection with, before any record travels on it:
//
//   collector: ["HELO", {"nonce": n, "auth": auth salt, "keepalive": bool}]
//   agent:     ["PING", self hostname, salt, hex(sha512(salt + self hostname
//               + n + key)), user name or "", hex(sha512(auth salt + user
//               name + password)) or ""]
//   collector: ["PONG", accepted, reason, its host name,
//               hex(sha512(salt + its host name + n + key))]
//
// The salt is fresh for each connection. The agent trusts the collector only
// when the PONG digest proves it holds the same key: a peer that merely
// accepts whatever it is sent gets no record, and neither does one whose PONG
// names the agent's own host name (its digest would be the PING's, which any
// peer can send back). Digests are compared in constant time. The key and
// the password never appear in an error.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/byte_stream.h"

namespace pelto::output {

struct HandshakeCredentials {
  std::string sharedKey;     // not empty
  std::string selfHostname;  // how the agent introduces itself
  std::string username;      // empty: no user authentication
  std::string password;
};

struct HandshakeLimits {
  std::chrono::milliseconds readTimeout{10'000};  // for the HELO, then for the PONG
  std::chrono::milliseconds writeTimeout{2'000};  // for the PING, without progress
  // Waits are cut into slices this long, between which `stopped` is asked
  // whether to give up (the stream's shutdown does not end a wait on every
  // system).
  std::chrono::milliseconds slice{200};
  std::function<bool()> stopped;  // may be empty
};

// The handshake's messages are a few hundred bytes; a peer that sends more
// than this for one of them is not a collector.
inline constexpr std::size_t kMaxHandshakeMessageBytes = 16 << 10;

// Runs the agent's side on `stream`, a connection just made to `endpoint`
// ("host:port", for the errors). Errors: the collector's refusal, with its
// reason ("fluentd collector <endpoint> refused the shared key: <reason>");
// an answer that does not prove the key ("fluentd collector <endpoint>: the
// collector's answer does not prove it holds the shared key", or "... names
// our own host name ..." for a PONG with our self hostname); a message that
// is not the expected one; and the stream's own errors (kTimedOut when a
// message does not come within readTimeout, kConnectionClosed, ...).
// `rejected`, when given, is set when the collector refused the credentials or
// did not prove the key, as opposed to failing to talk.
Error shakeHands(platform::ByteStream& stream, std::string_view endpoint,
                 const HandshakeCredentials& credentials, const HandshakeLimits& limits,
                 bool* rejected = nullptr);

// Lower-case hexadecimal digits of `bytes`, as the handshake's digests travel.
std::string lowerHex(std::string_view bytes);

}  // namespace pelto::output
