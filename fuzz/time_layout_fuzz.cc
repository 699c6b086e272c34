// libFuzzer target for the time-layout reader: the input is a layout, a line
// feed and a text. Whatever it reads must be a sane time: an offset under a
// day, none at all when the layout has no zone element, and the same result
// when read again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/time_layout.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\n');
  if (split == std::string_view::npos) return 0;
  const std::string_view layout = input.substr(0, split);
  const std::string_view text = input.substr(split + 1);

  pelto::Result<pelto::TimePoint> first = pelto::parseTimeLayout(layout, text);
  pelto::Result<pelto::TimePoint> second = pelto::parseTimeLayout(layout, text);
  if (first.ok() != second.ok()) std::abort();
  if (!first.ok()) {
    if (first.error().message().empty()) std::abort();
    return 0;
  }
  if (!(*first == *second)) std::abort();
  const std::int32_t offset = first->utc_offset_seconds;
  if (offset <= -24 * 3600 || offset >= 24 * 3600) std::abort();
  // Every zone element starts with '-' or 'Z' ("MST" is read as UTC).
  if (offset != 0 && layout.find_first_of("-Z") == std::string_view::npos) std::abort();
  return 0;
}
