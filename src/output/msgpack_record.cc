/*
 * Encodes log records as msgpack entries appended to a caller's string. appendPackedEntry writes a
 * two-element array: an 8-byte time extension, then the record's map, with values walked
 * recursively by packValue. The other append functions each write a single header or value, which
 * callers put around entries. Every text goes through packText, which makes it valid UTF-8 first.
 * A record that cannot be encoded leaves the string as it was.
 */
#include "output/msgpack_record.h"

#include <cmath>
#include <cstdint>
#include <msgpack.hpp>

#include "common/json_writer.h"

namespace pelto::output {
namespace {

// The packer's stream: appends to the caller's string. A long piece (a
// long text's body) makes room for itself and what usually follows it
// first, so the string is not doubled, holding the old copy and the new,
// right after; spare room costs address space, not memory, until written.
struct StringSink {
  static constexpr std::size_t kLongPiece = 64 * 1024;
  std::string* out;
  void write(const char* data, std::size_t size) {
    // Reserves only for long pieces that lack room. A 100 KiB body with 10 KiB spare reserves the
    // current size plus 100 KiB, about 6 KiB more and 64 KiB.
    if (size >= kLongPiece && out->capacity() - out->size() < size) {
      out->reserve(out->size() + size + size / 16 + kLongPiece);
    }
    out->append(data, size);
  }
};

using Packer = msgpack::packer<StringSink>;

// Returns the length of the well-formed UTF-8 sequence at byte i (which must be inside s), or 0.
// The second byte's narrowed range rejects overlong forms, surrogates and values above U+10FFFF;
// E0 80 80 is refused because its second byte is below A0.
std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  if (c < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    if (c == 0xE0) low = 0xA0;   // overlong
    if (c == 0xED) high = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    if (c == 0xF0) low = 0x90;   // overlong
    if (c == 0xF4) high = 0x8F;  // beyond U+10FFFF
  } else {
    // 0x80 to 0xC1 and 0xF5 to 0xFF never start a sequence.
    return 0;
  }
  // A sequence cut off by the end of the text is invalid.
  if (i + length > s.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return length;
}

// Every byte that does not start a valid sequence becomes U+FFFD, as the
// JSON writer does it.
void packText(Packer& packer, std::string_view s) {
  // A first pass finds how far the text is valid, so valid text is packed without a copy.
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t n = utf8SequenceLength(s, i);
    if (n == 0) break;
    i += n;
  }
  if (i == s.size()) {
    packer.pack_str(static_cast<std::uint32_t>(s.size()));
    packer.pack_str_body(s.data(), static_cast<std::uint32_t>(s.size()));
    return;
  }
  // Copies the valid prefix, then repairs the rest one byte at a time. C3 28 becomes U+FFFD
  // followed by "(", because 28 is no continuation byte and scanning resumes right after C3.
  std::string fixed(s.substr(0, i));
  while (i < s.size()) {
    std::size_t n = utf8SequenceLength(s, i);
    if (n == 0) {
      fixed += "\xEF\xBF\xBD";
      ++i;
    } else {
      fixed.append(s.substr(i, n));
      i += n;
    }
  }
  packer.pack_str(static_cast<std::uint32_t>(fixed.size()));
  packer.pack_str_body(fixed.data(), static_cast<std::uint32_t>(fixed.size()));
}

bool packValue(Packer& packer, const Value& v);

bool packObject(Packer& packer, const LogObject& object) {
  // The header counts every field, so a failure midway leaves a partial map; appendPackedEntry
  // cuts the string back.
  packer.pack_map(static_cast<std::uint32_t>(object.size()));
  for (const Field& field : object) {
    packText(packer, field.key);
    if (!packValue(packer, field.value)) return false;
  }
  return true;
}

bool packValue(Packer& packer, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      packer.pack_nil();
      return true;
    case Value::Kind::kBool:
      if (std::get<bool>(v.data)) {
        packer.pack_true();
      } else {
        packer.pack_false();
      }
      return true;
    case Value::Kind::kDouble: {
      double d = std::get<double>(v.data);
      // NaN or infinity fails the whole record.
      if (!std::isfinite(d)) return false;
      // -2^63 <= d < 2^63, and no fraction: the integer the JSON text reads as.
      if (d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0 &&
          !(d == 0 && std::signbit(d))) {
        // 3.0 goes out as the integer 3 and 3.5 as a double; negative zero stays a double, keeping
        // its sign.
        packer.pack_int64(static_cast<std::int64_t>(d));
      } else {
        packer.pack_double(d);
      }
      return true;
    }
    case Value::Kind::kInt:
      packer.pack_int64(std::get<std::int64_t>(v.data));
      return true;
    case Value::Kind::kUint:
      packer.pack_uint64(std::get<std::uint64_t>(v.data));
      return true;
    case Value::Kind::kString:
      packText(packer, std::get<std::string>(v.data));
      return true;
    case Value::Kind::kTime: {
      std::string quoted;
      json::appendTime(quoted, std::get<TimePoint>(v.data));
      // appendTime writes a quoted JSON string; dropping the quotes sends the same text as a
      // msgpack string.
      packText(packer, std::string_view(quoted).substr(1, quoted.size() - 2));
      return true;
    }
    case Value::Kind::kObject:
      return packObject(packer, std::get<LogObject>(v.data));
    case Value::Kind::kList: {
      const List& list = std::get<List>(v.data);
      packer.pack_array(static_cast<std::uint32_t>(list.size()));
      for (const Value& element : list) {
        if (!packValue(packer, element)) return false;
      }
      return true;
    }
  }
  // Reached only for a kind the switch does not list.
  return false;
}

}  // namespace

Error appendPackedEntry(std::string& out, const TimePoint& time, const LogObject& record) {
  // The string is cut back to this mark on failure, so nothing of a failed entry stays.
  std::size_t mark = out.size();
  StringSink sink{&out};
  Packer packer(sink);
  packer.pack_array(2);
  std::int64_t seconds = time.unix_nanos / 1'000'000'000;
  std::int64_t nanos = time.unix_nanos % 1'000'000'000;
  // Division truncates toward zero: -1,500,000,000 ns gives seconds -1 and nanos -500,000,000,
  // corrected to -2 and 500,000,000.
  if (nanos < 0) {
    --seconds;
    nanos += 1'000'000'000;
  }
  // Seconds, then nanoseconds, each as 4 bytes with the most significant byte first, in an
  // extension of type 0.
  char event[8];
  auto s = static_cast<std::uint32_t>(seconds);
  auto n = static_cast<std::uint32_t>(nanos);
  for (int i = 0; i < 4; ++i) {
    event[i] = static_cast<char>(s >> (24 - 8 * i));
    event[4 + i] = static_cast<char>(n >> (24 - 8 * i));
  }
  packer.pack_ext(sizeof event, 0);
  packer.pack_ext_body(event, sizeof event);
  if (!packObject(packer, record)) {
    out.resize(mark);
    return Error("record holds a number msgpack cannot carry (NaN or infinity)");
  }
  return Error();
}

// Writes the header alone; the caller must follow it with `size` elements.
void appendArrayHeader(std::string& out, std::size_t size) {
  StringSink sink{&out};
  Packer(sink).pack_array(static_cast<std::uint32_t>(size));
}

void appendMapHeader(std::string& out, std::size_t size) {
  StringSink sink{&out};
  Packer(sink).pack_map(static_cast<std::uint32_t>(size));
}

void appendText(std::string& out, std::string_view text) {
  StringSink sink{&out};
  Packer packer(sink);
  packText(packer, text);
}

void appendBinaryHeader(std::string& out, std::size_t size) {
  StringSink sink{&out};
  Packer(sink).pack_bin(static_cast<std::uint32_t>(size));
}

void appendUnsigned(std::string& out, std::uint64_t value) {
  StringSink sink{&out};
  Packer(sink).pack_uint64(value);
}

}  // namespace pelto::output
