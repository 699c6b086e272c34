#include "output/ack_reader.h"

#include <fmt/format.h>

#include <exception>
#include <msgpack.hpp>
#include <span>

#include "common/json_reader.h"

namespace pelto::output {
namespace {

// msgpack reserves an array or map from its header, before its elements
// arrive: without limits five bytes ask for gigabytes, and nested headers
// multiply that. An acknowledgement is a map of one or two short strings;
// these leave room for a collector that adds a few members of its own.
const msgpack::unpack_limit kAckLimits(/*array=*/16, /*map=*/16, /*str=*/kMaxAckBytes,
                                       /*bin=*/kMaxAckBytes, /*ext=*/kMaxAckBytes, /*depth=*/4);

// A collector that asks for a shared key opens every connection with
// ["HELO", {...}] in msgpack, whatever it is sent: these are its first bytes.
constexpr std::string_view kGreetingHead = "\x92\xa4HELO";

Error unaskedGreeting() {
  return Error("the collector greeted with a shared-key handshake (HELO) instead of answering",
               ErrorCode::kUnaskedGreeting);
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The end (one past the closing brace) of the object starting at `begin`, or
// npos while it is incomplete.
std::size_t objectEnd(std::string_view text, std::size_t begin) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = begin; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return std::string_view::npos;
}

// The id of an answer in the form every collector writes, {"ack":"id"},
// without a full decode; nullopt for any other form.
std::optional<std::string_view> plainAck(std::string_view object) {
  constexpr std::string_view kHead = "{\"ack\":\"";
  constexpr std::string_view kTail = "\"}";
  if (object.size() < kHead.size() + kTail.size() || !object.starts_with(kHead) ||
      !object.ends_with(kTail)) {
    return std::nullopt;
  }
  std::string_view id = object.substr(kHead.size(), object.size() - kHead.size() - kTail.size());
  for (char c : id) {
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20 ||
        static_cast<unsigned char>(c) >= 0x80) {
      return std::nullopt;
    }
  }
  return id;
}

std::string excerpt(std::string_view text) {
  constexpr std::size_t kMax = 64;
  if (text.size() <= kMax) return std::string(text);
  return std::string(text.substr(0, kMax)) + "...";
}

}  // namespace

Error AckReader::feed(std::string_view bytes) {
  if (bytes.size() > room()) {
    return Error(fmt::format("acknowledgement longer than {} bytes", kMaxAckBytes));
  }
  if (start_ > 0) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(bytes);
  return Error();
}

Result<std::optional<std::string>> AckReader::next() {
  return format_ == WireFormat::kJson ? nextJson() : nextMsgpack();
}

Result<std::optional<std::string>> AckReader::nextJson() {
  std::string_view text(buffer_);
  while (start_ < text.size() && isBlank(text[start_])) ++start_;
  if (start_ == text.size()) {
    clear();
    return std::optional<std::string>();
  }
  if (text[start_] != '{') {
    std::string_view rest = text.substr(start_);
    if (rest.starts_with(kGreetingHead)) return unaskedGreeting();
    if (kGreetingHead.starts_with(rest)) return std::optional<std::string>();
    return Error("unexpected answer from collector: " + excerpt(rest));
  }
  std::size_t end = objectEnd(text, start_);
  if (end == std::string_view::npos) return std::optional<std::string>();
  std::string_view object = text.substr(start_, end - start_);
  start_ = end;
  if (auto id = plainAck(object)) return std::optional<std::string>(std::string(*id));
  Result<Value> decoded = json::decodeValue(object);
  if (!decoded.ok()) {
    return Error("unexpected answer from collector: " + decoded.error().message());
  }
  const LogObject* fields = decoded->asObject();
  const Value* ack = fields != nullptr ? fields->find("ack") : nullptr;
  const std::string* id = ack != nullptr ? ack->asString() : nullptr;
  if (id == nullptr) return Error("answer from collector without ack: " + excerpt(object));
  return std::optional<std::string>(*id);
}

Result<std::optional<std::string>> AckReader::nextMsgpack() {
  if (start_ == buffer_.size()) {
    clear();
    return std::optional<std::string>();
  }
  std::size_t offset = start_;
  msgpack::object_handle handle;
  try {
    handle = msgpack::unpack(buffer_.data(), buffer_.size(), offset, nullptr, nullptr, kAckLimits);
  } catch (const msgpack::insufficient_bytes&) {
    return std::optional<std::string>();
  } catch (const std::exception& e) {
    return Error(std::string("unexpected answer from collector: ") + e.what());
  }
  start_ = offset;
  const msgpack::object& answer = handle.get();
  if (answer.type == msgpack::type::MAP) {
    for (const msgpack::object_kv& kv : std::span(answer.via.map.ptr, answer.via.map.size)) {
      if (kv.key.type != msgpack::type::STR ||
          std::string_view(kv.key.via.str.ptr, kv.key.via.str.size) != "ack") {
        continue;
      }
      if (kv.val.type == msgpack::type::STR) {
        return std::optional<std::string>(std::string(kv.val.via.str.ptr, kv.val.via.str.size));
      }
      if (kv.val.type == msgpack::type::BIN) {
        return std::optional<std::string>(std::string(kv.val.via.bin.ptr, kv.val.via.bin.size));
      }
    }
  }
  if (answer.type == msgpack::type::ARRAY && answer.via.array.size > 0 &&
      answer.via.array.ptr[0].type == msgpack::type::STR &&
      std::string_view(answer.via.array.ptr[0].via.str.ptr, answer.via.array.ptr[0].via.str.size) ==
          "HELO") {
    return unaskedGreeting();
  }
  return Error("answer from collector without ack (msgpack type " +
               std::to_string(static_cast<int>(answer.type)) + ")");
}

bool AckReader::pending() const {
  if (format_ == WireFormat::kMsgpack) return start_ < buffer_.size();
  for (std::size_t i = start_; i < buffer_.size(); ++i) {
    if (!isBlank(buffer_[i])) return true;
  }
  return false;
}

void AckReader::clear() {
  buffer_.clear();
  start_ = 0;
}

}  // namespace pelto::output
