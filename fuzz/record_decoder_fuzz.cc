// libFuzzer target for the record decoder. Every input the decoder accepts
// must also be JSON to a strict parser, must come back unchanged through
// encode -> decode, and must decode the same on the decoder's slower path.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/json_reader.h"
#include "common/json_writer.h"

namespace {

// The decoder turns an escaped surrogate without its partner into U+FFFD
// where a strict parser refuses the text.
bool hasSurrogateEscape(std::string_view s) {
  for (std::size_t i = s.find("\\u"); i != std::string_view::npos; i = s.find("\\u", i + 1)) {
    if (i + 3 < s.size() && (s[i + 2] == 'd' || s[i + 2] == 'D') &&
        std::string_view("89abcdefABCDEF").find(s[i + 3]) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static pelto::json::RecordDecoder decoder;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  pelto::Result<pelto::Value> first = decoder.decode(text);
  if (!first.ok()) return 0;
  if (!hasSurrogateEscape(text) && !nlohmann::json::accept(text)) std::abort();

  std::string encoded;
  if (pelto::json::appendValue(encoded, *first)) std::abort();
  pelto::Result<pelto::Value> second = decoder.decode(encoded);
  if (!second.ok() || !(*second == *first)) std::abort();

  // An unpaired surrogate sends a line down the decoder's slower path; added
  // to an object, it must leave the rest decoded the same.
  const std::string slowKey = "\xef\xbf\xbd slow path";
  const pelto::LogObject* object = first->asObject();
  const std::size_t brace = text.find_first_not_of(" \t\r\n");
  if (object != nullptr && !object->empty() && !object->contains(slowKey) && text[brace] == '{') {
    std::string forced(text);
    forced.insert(brace + 1, R"("\ud800 slow path":0,)");
    pelto::Result<pelto::Value> slow = decoder.decode(forced);
    pelto::LogObject want = *object;
    want.set(slowKey, 0.0);
    if (!slow.ok() || !(*slow == pelto::Value(want))) std::abort();
  }

  pelto::json::WriteOptions indented;
  indented.indent = 4;
  std::string pretty;
  if (pelto::json::appendValue(pretty, *first, indented)) std::abort();
  pelto::Result<pelto::Value> third = decoder.decode(pretty);
  if (!third.ok() || !(*third == *first)) std::abort();
  return 0;
}
