// The records of one tag gathered into one Forward message.
//
// JSON with one record per message is message mode,
//   ["tag",seconds,record,{"chunk":"id"}]
// (the form a collector has always received from us); JSON with more is
// Forward mode,
//   ["tag",[[seconds,record],...],{"chunk":"id","size":n}]
// and msgpack is PackedForward: the tag, the entries [EventTime, record]
// packed one after another in a byte string, gzip-compressed with
// Compression::kGzip, and {"chunk": id, "size": n} (plus "compressed":
// "gzip").
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "common/log_object.h"
#include "output/wire_format.h"

namespace pelto::output {

class ForwardBatch {
 public:
  // `messageMode`: JSON only, one record per message.
  ForwardBatch(WireFormat format, Compression compression, bool messageMode);

  // Encodes the record into the batch. Fails, the batch unchanged, when the
  // record holds a value the form cannot carry.
  Error add(const TimePoint& time, const LogObject& record);

  std::size_t records() const { return records_; }
  bool empty() const { return records_ == 0; }
  // The encoded entries so far: about the message's size (uncompressed).
  std::size_t bytes() const { return entries_.size(); }

  // The message holding every record added, under `chunk`; the batch is
  // empty afterwards. REQUIRES: !empty(). Fails only when compressing does.
  // From kLargeEntries on, the message is made of the batch's own string
  // instead of a copy of it, and no room is kept for the next batch.
  Result<std::string> seal(std::string_view tag, std::string_view chunk);

  // Past what a batch of ordinary records grows to before it is sent (see
  // kMaxBatchBytes): only a record of megabytes makes a batch this large.
  static constexpr std::size_t kLargeEntries = 4 << 20;

 private:
  // head + body + tail; when `body` is the batch's own large entries, built
  // in place of them (the batch is left empty) rather than copied.
  std::string frame(std::string_view head, std::string_view body, std::string_view tail);
  const WireFormat format_;
  const Compression compression_;
  const bool messageMode_;
  std::string entries_;
  std::size_t records_ = 0;
};

// Appends the message-mode message of one record,
// ["tag",seconds,record,{"chunk":"id"}]. Fails, leaving `out` as it was,
// when the record holds a value JSON cannot represent.
Error appendMessage(std::string& out, std::string_view tag, const TimePoint& time,
                    const LogObject& record, std::string_view chunk);

// The message that carries no record, [tag, [], {"chunk": id}], in
// `format` (with msgpack, the whole message is short enough for the
// smallest string forms). A collector acknowledges it like any other, so its
// answer proves the connection, TLS, the handshake and the framing work.
// REQUIRES: tag and chunk shorter than 32 bytes, with no character JSON
// escapes.
std::string messageWithoutRecords(WireFormat format, std::string_view tag, std::string_view chunk);

// Gzip of `data` (a gzip member: header, deflate stream, trailer).
Result<std::string> gzipCompress(std::string_view data);

}  // namespace pelto::output
