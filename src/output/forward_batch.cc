/*
 * Encodes records into Forward messages. add() appends each record's encoded entry to one string,
 * JSON with its own brackets and commas, msgpack through appendPackedEntry. seal() wraps that
 * string in a head holding the tag and a tail holding the chunk option, building in place when the
 * string is large, and then resets the batch. appendMessage encodes a single record through a
 * one-off batch, and messageWithoutRecords builds the record-free message byte by byte.
 */
#include "output/forward_batch.h"

#include <zlib.h>

#include <climits>
#include <string>
#include <utility>

#include "common/json_writer.h"
#include "output/msgpack_record.h"

namespace pelto::output {
namespace {

// Rounds toward negative infinity, not toward zero. For unix_nanos -1'500'000'000 the division
// gives -1 and the remainder -500'000'000 is negative, so the result is -2, the second the instant
// falls in.
std::int64_t wholeSeconds(const TimePoint& time) {
  std::int64_t seconds = time.unix_nanos / 1'000'000'000;
  if (time.unix_nanos % 1'000'000'000 < 0) --seconds;
  return seconds;
}

}  // namespace

// Compression is kept only for msgpack and message mode only for JSON, so later code tests a
// single field; a JSON batch asked for gzip goes out uncompressed.
ForwardBatch::ForwardBatch(WireFormat format, Compression compression, bool messageMode)
    : format_(format),
      compression_(format == WireFormat::kMsgpack ? compression : Compression::kNone),
      messageMode_(messageMode && format == WireFormat::kJson) {}

Error ForwardBatch::add(const TimePoint& time, const LogObject& record) {
  if (format_ == WireFormat::kMsgpack) {
    if (Error err = appendPackedEntry(entries_, time, record)) return err;
    ++records_;
    return Error();
  }
  // The length before this record, so a record JSON cannot encode is cut back off and the batch
  // stays as it was.
  std::size_t mark = entries_.size();
  if (messageMode_) {
    // One record: the message's middle, "seconds,record".
    if (records_ > 0) return Error("a message-mode batch holds one record");
    entries_ += std::to_string(wholeSeconds(time));
    entries_ += ',';
  } else {
    if (records_ > 0) entries_ += ',';
    entries_ += '[';
    entries_ += std::to_string(wholeSeconds(time));
    entries_ += ',';
  }
  if (Error err = json::appendObject(entries_, record)) {
    entries_.resize(mark);
    return err;
  }
  if (!messageMode_) entries_ += ']';
  ++records_;
  return Error();
}

std::string ForwardBatch::frame(std::string_view head, std::string_view body,
                                std::string_view tail) {
  // Only a body that is the entries string itself takes this path; a gzip body is a separate
  // string and is always copied. std::exchange leaves entries_ empty and without capacity.
  if (body.data() == entries_.data() && entries_.size() >= kLargeEntries) {
    // The message is built where the entries are: a copy of a huge record
    // would double what the batch holds. The encoder left room for the
    // frame; should there be too little, inserting copies once.
    entries_.insert(0, head);
    entries_ += tail;
    return std::exchange(entries_, std::string());
  }
  std::string message;
  message.reserve(head.size() + body.size() + tail.size());
  message += head;
  message += body;
  message += tail;
  return message;
}

// The JSON message-mode result reads ["tag",seconds,record,{"chunk":"id"}] because add() wrote
// "seconds,record" without brackets. The msgpack head declares the body's byte length, so gzip
// runs before the head is built.
Result<std::string> ForwardBatch::seal(std::string_view tag, std::string_view chunk) {
  std::string message;
  if (format_ == WireFormat::kJson) {
    std::string head = "[";
    json::appendString(head, tag);
    head += messageMode_ ? "," : ",[";
    std::string tail = messageMode_ ? ",{\"chunk\":" : "],{\"chunk\":";
    json::appendString(tail, chunk);
    if (!messageMode_) {
      tail += ",\"size\":";
      tail += std::to_string(records_);
    }
    tail += "}]";
    message = frame(head, entries_, tail);
  } else {
    std::string packed;
    std::string_view body = entries_;
    if (compression_ == Compression::kGzip) {
      Result<std::string> compressed = gzipCompress(entries_);
      if (!compressed.ok()) return compressed.error();
      packed = std::move(*compressed);
      body = packed;
    }
    std::string head;
    appendArrayHeader(head, 3);
    appendText(head, tag);
    appendBinaryHeader(head, body.size());
    std::string tail;
    // The map holds chunk and size, plus compressed with gzip, hence a declared count of 3 or 2.
    appendMapHeader(tail, compression_ == Compression::kGzip ? 3 : 2);
    appendText(tail, "chunk");
    appendText(tail, chunk);
    appendText(tail, "size");
    appendUnsigned(tail, records_);
    if (compression_ == Compression::kGzip) {
      appendText(tail, "compressed");
      appendText(tail, "gzip");
    }
    message = frame(head, body, tail);
  }
  // After an in-place frame, entries_ is already empty; after a copy, it keeps its capacity unless
  // that reached kLargeEntries.
  entries_.clear();
  // A batch that once held a huge record does not keep its room.
  if (entries_.capacity() >= kLargeEntries) entries_.shrink_to_fit();
  records_ = 0;
  return message;
}

std::string messageWithoutRecords(WireFormat format, std::string_view tag, std::string_view chunk) {
  if (format == WireFormat::kJson) {
    return std::string(R"([")")
        .append(tag)
        .append(R"(",[],{"chunk":")")
        .append(chunk)
        .append(R"("}])");
  }
  // An array of 3: the tag, an empty array, a map of 1.
  std::string bytes;
  // Each string takes msgpack's short form, with its length ORed into the type byte, which is why
  // tag and chunk must be under 32 bytes.
  const auto appendText = [&bytes](std::string_view text) {
    bytes.push_back(static_cast<char>(0xa0 | text.size()));
    bytes.append(text.data(), text.size());
  };
  bytes.push_back('\x93');
  appendText(tag);
  bytes.push_back('\x90');
  bytes.push_back('\x81');
  appendText("chunk");
  appendText(chunk);
  return bytes;
}

Error appendMessage(std::string& out, std::string_view tag, const TimePoint& time,
                    const LogObject& record, std::string_view chunk) {
  // A throwaway message-mode batch: `out` is appended to only after both add and seal succeed.
  ForwardBatch batch(WireFormat::kJson, Compression::kNone, true);
  if (Error err = batch.add(time, record)) return err;
  Result<std::string> message = batch.seal(tag, chunk);
  if (!message.ok()) return message.error();
  out += *message;
  return Error();
}

Result<std::string> gzipCompress(std::string_view data) {
  z_stream stream{};
  // 15 window bits, plus 16: a gzip header and trailer around the stream.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return Error("gzip: cannot start compressing");
  }
  // Room for the whole output at once, so one deflate call with Z_FINISH must end the stream; any
  // other status reports failure instead of returning a truncated member.
  std::string out(deflateBound(&stream, static_cast<uLong>(data.size())) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  int status = deflate(&stream, Z_FINISH);
  std::size_t produced = out.size() - stream.avail_out;
  deflateEnd(&stream);
  if (status != Z_STREAM_END) return Error("gzip: compressing failed");
  out.resize(produced);
  return out;
}

}  // namespace pelto::output
