// libFuzzer entry for the configuration loader: parse, validate and decode
// any bytes without touching a file. Seeds: tests/config/data/config_corpus.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/configuration.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  pelto::Result<pelto::Configuration> result = pelto::checkConfiguration(text);
  // A failure must carry a message; anything else is a crash or a leak for
  // the sanitizers to find.
  if (!result.ok() && result.error().message().empty()) __builtin_trap();
  return 0;
}
