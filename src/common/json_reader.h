// The record decoder: JSON text to Value/LogObject, for every JSON line an
// input reads.
//
// Every number becomes a double, integers and integers too long for 64 bits
// included; a number beyond the double range is an error, never an infinity.
// Objects keep the last of repeated keys. Strings must be valid UTF-8; an
// escaped surrogate that is not part of a pair decodes to U+FFFD. Nesting
// deeper than 1024 levels, trailing text after the value and anything that is
// not strict JSON are errors.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "common/log_object.h"

namespace pelto::json {

// Reuses one parser and one input buffer across calls: keep one per routine.
// Not safe for concurrent use.
class RecordDecoder {
 public:
  RecordDecoder();
  ~RecordDecoder();
  RecordDecoder(RecordDecoder&&) noexcept;
  RecordDecoder& operator=(RecordDecoder&&) noexcept;

  Result<Value> decode(std::string_view text);
  // Fails also when `text` is JSON but not an object.
  Result<LogObject> decodeObject(std::string_view text);

 private:
  // Buffers grown past this for one text are let go once it is decoded.
  static constexpr std::size_t kKeptCapacity = 1 << 20;
  void releaseIfLarge();

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// decode() on a decoder private to the calling thread.
Result<Value> decodeValue(std::string_view text);

}  // namespace pelto::json
