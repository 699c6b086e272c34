#include "common/json_reader.h"

#include <simdjson.h>

#include <charconv>
#include <cstring>
#include <deque>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/thread_slot.h"

namespace pelto::json {

namespace {

namespace od = simdjson::ondemand;
using simdjson::error_code;

// Containers nested deeper than this are refused. The walks below recurse,
// and the on-demand parser has no limit of its own, so a hostile line could
// otherwise exhaust the stack.
constexpr int kMaxDepth = static_cast<int>(simdjson::DEFAULT_MAX_DEPTH);

Error decodeError(error_code code) {
  return Error(std::string("json: ") + simdjson::error_message(code));
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads the four hex digits after "\u"; -1 when they are not all hex. Stops
// at the first non-hex byte, so it never reads past the closing quote.
int hex4(const char* p) {
  int v = 0;
  for (int i = 0; i < 4; ++i) {
    const int d = hexDigit(p[i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

void appendUtf8(std::string& out, int cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

// The slow path for strings the fast unescaper refuses: escaped surrogates
// that do not form a pair become U+FFFD, as other JSON decoders do, instead
// of failing the whole line. `p` points just past the opening quote; the
// parser has already checked that the string is closed and valid UTF-8.
// Returns false for a malformed escape.
bool unescapeLenient(const char* p, std::string& out) {
  out.clear();
  for (;;) {
    const char* q = p;
    while (*q != '"' && *q != '\\') ++q;
    out.append(p, q);
    if (*q == '"') return true;
    ++q;  // past the backslash
    char c = *q++;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        break;
      case 'b':
        c = '\b';
        break;
      case 'f':
        c = '\f';
        break;
      case 'n':
        c = '\n';
        break;
      case 'r':
        c = '\r';
        break;
      case 't':
        c = '\t';
        break;
      case 'u': {
        int cp = hex4(q);
        if (cp < 0) return false;
        q += 4;
        if (cp >= 0xd800 && cp < 0xe000) {
          const int low = (cp < 0xdc00 && q[0] == '\\' && q[1] == 'u') ? hex4(q + 2) : -1;
          if (low >= 0xdc00 && low < 0xe000) {
            cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
            q += 6;
          } else {
            cp = 0xfffd;
          }
        }
        appendUtf8(out, cp);
        p = q;
        continue;
      }
      default:
        return false;
    }
    out.push_back(c);
    p = q;
  }
}

// The on-demand number reader of simdjson 3.0.1 misreads a fraction written
// as "0." and more than 19 digits (0.12345678901234567890123 comes out as
// 4.8e-05), and refuses exponents of more than 19 digits that the document
// parser takes. Such tokens are read again with readNumber().
bool misreadBySimdjson(std::string_view token) {
  std::size_t i = (!token.empty() && token[0] == '-') ? 1 : 0;
  if (token.size() < i + 2 || token[i] != '0' || token[i + 1] != '.') return false;
  std::size_t digits = 0;
  for (i += 2; i < token.size() && token[i] >= '0' && token[i] <= '9'; ++i) ++digits;
  return digits > 19;
}

// The correctly rounded value of a JSON number token; NUMBER_ERROR when the
// token is not a JSON number or is beyond the double range. A number too
// small for a double is zero.
error_code readNumber(std::string_view token, double& out) {
  // The token may run on over blanks up to the next structural character.
  token = token.substr(0, token.find_last_not_of(" \t\r\n") + 1);
  const auto digitsFrom = [&token](std::size_t i) {
    while (i < token.size() && token[i] >= '0' && token[i] <= '9') ++i;
    return i;
  };
  const bool negative = !token.empty() && token[0] == '-';
  const std::size_t intBegin = negative ? 1 : 0;
  const std::size_t intEnd = digitsFrom(intBegin);
  if (intEnd == intBegin || (token[intBegin] == '0' && intEnd - intBegin > 1)) {
    return simdjson::NUMBER_ERROR;
  }
  std::size_t i = intEnd;
  std::size_t fracBegin = i;
  std::size_t fracEnd = i;
  if (i < token.size() && token[i] == '.') {
    fracBegin = i + 1;
    fracEnd = digitsFrom(fracBegin);
    if (fracEnd == fracBegin) return simdjson::NUMBER_ERROR;
    i = fracEnd;
  }
  long long exponent = 0;
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    const bool expNegative = i < token.size() && token[i] == '-';
    if (i < token.size() && (token[i] == '-' || token[i] == '+')) ++i;
    const std::size_t expEnd = digitsFrom(i);
    if (expEnd == i) return simdjson::NUMBER_ERROR;
    for (; i < expEnd; ++i) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (token[i] - '0');
    }
    if (expNegative) exponent = -exponent;
  }
  if (i != token.size()) return simdjson::NUMBER_ERROR;

  const auto r = std::from_chars(token.data(), token.data() + token.size(), out);
  if (r.ec == std::errc() && r.ptr == token.data() + token.size()) return simdjson::SUCCESS;
  if (r.ec != std::errc::result_out_of_range) return simdjson::NUMBER_ERROR;
  // Out of range: too large is an error, too small is zero. The first
  // significant digit sits at 10^lead.
  long long lead;
  if (token[intBegin] != '0') {
    lead = static_cast<long long>(intEnd - intBegin) - 1 + exponent;
  } else {
    std::size_t k = fracBegin;
    while (k < fracEnd && token[k] == '0') ++k;
    lead = k == fracEnd ? -1 : -static_cast<long long>(k - fracBegin) - 1 + exponent;
  }
  if (lead >= 0) return simdjson::NUMBER_ERROR;
  out = negative ? -0.0 : 0.0;
  return simdjson::SUCCESS;
}

// Byte order; keys mostly differ in their first byte, which spares a call.
bool keyLess(std::string_view a, std::string_view b) {
  if (!a.empty() && !b.empty() && a[0] != b[0]) {
    return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
  }
  return a < b;
}

// Whether the text may hold the number -0: "-0" followed by what ends a number.
// Also true for such text inside a string, which only costs a slower decode.
bool hasNegativeZero(std::string_view text) {
  for (std::size_t i = text.find("-0"); i != std::string_view::npos; i = text.find("-0", i + 2)) {
    if (i + 2 == text.size() ||
        std::string_view(",}] \t\r\n").find(text[i + 2]) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

std::string_view rawToken(od::value& v) { return v.raw_json_token(); }
std::string_view rawToken(od::document& doc) {
  std::string_view token;
  if (doc.raw_json_token().get(token) != simdjson::SUCCESS) return {};
  return token;
}

}  // namespace

struct RecordDecoder::Impl {
  od::parser parser;
  // The input copied with the zeroed padding the parser reads past its end.
  std::unique_ptr<char[]> input;
  std::size_t inputCapacity = 0;
  std::size_t inputSize = 0;
  // Strings with escapes are unescaped here, one after the other; no string
  // gets longer by unescaping, so the input's size is enough for them all.
  std::unique_ptr<std::uint8_t[]> scratch;
  std::uint8_t* scratchEnd = nullptr;
  std::string lenient;

  void load(std::string_view text) {
    const std::size_t need = text.size() + simdjson::SIMDJSON_PADDING;
    if (need > inputCapacity) {
      std::size_t cap = inputCapacity == 0 ? 1024 : inputCapacity;
      while (cap < need) cap *= 2;
      // Not zeroed: only the bytes a text fills become memory.
      input = std::make_unique_for_overwrite<char[]>(cap);
      scratch = std::make_unique_for_overwrite<std::uint8_t[]>(cap);
      inputCapacity = cap;
    }
    if (!text.empty()) std::memcpy(input.get(), text.data(), text.size());
    std::memset(input.get() + text.size(), 0, simdjson::SIMDJSON_PADDING);
    inputSize = text.size();
    scratchEnd = scratch.get();
  }

  // The fast path: the whole text is parsed and checked up front, then the
  // record is built in key order straight from the parsed document. The
  // fields of an object are gathered per nesting level and sorted first, so
  // that LogObject::set() always appends instead of shifting. The levels are
  // reused from line to line; a deque keeps them in place while deeper ones
  // are added.
  simdjson::dom::parser domParser;
  struct DomLevel {
    std::vector<std::pair<std::string_view, simdjson::dom::element>> fields;
  };
  std::deque<DomLevel> domLevels;
  // The document parser reads "-0" as the integer 0, which loses the sign.
  bool sawIntegerZero = false;

  // False when the nesting goes deeper than the limit.
  bool domValue(simdjson::dom::element e, Value& out, int depth) {
    using simdjson::dom::element_type;
    switch (e.type()) {
      case element_type::OBJECT: {
        if (depth >= kMaxDepth) return false;
        const simdjson::dom::object obj(e);
        return domObject(obj, out.data.emplace<LogObject>(), depth + 1);
      }
      case element_type::ARRAY: {
        if (depth >= kMaxDepth) return false;
        const simdjson::dom::array arr(e);
        List& l = out.data.emplace<List>();
        for (simdjson::dom::element x : arr) {
          if (!domValue(x, l.emplace_back(), depth + 1)) return false;
        }
        return true;
      }
      case element_type::INT64: {
        const std::int64_t i = e.get_int64().value_unsafe();
        sawIntegerZero |= i == 0;
        out.data.emplace<double>(static_cast<double>(i));
        return true;
      }
      case element_type::UINT64:
        out.data.emplace<double>(static_cast<double>(e.get_uint64().value_unsafe()));
        return true;
      case element_type::DOUBLE:
        out.data.emplace<double>(e.get_double().value_unsafe());
        return true;
      case element_type::STRING:
        out.data.emplace<std::string>(e.get_string().value_unsafe());
        return true;
      case element_type::BOOL:
        out.data.emplace<bool>(e.get_bool().value_unsafe());
        return true;
      case element_type::NULL_VALUE:
        out.data.emplace<Null>();
        return true;
    }
    return true;
  }

  bool domObject(simdjson::dom::object obj, LogObject& out, int depth) {
    if (domLevels.size() <= static_cast<std::size_t>(depth)) domLevels.resize(depth + 1);
    auto& fields = domLevels[static_cast<std::size_t>(depth)].fields;
    fields.clear();
    for (simdjson::dom::key_value_pair kv : obj) fields.emplace_back(kv.key, kv.value);
    // A stable insertion sort, as records have few fields. set() then always
    // appends, and of repeated keys the last one is set last and wins.
    for (std::size_t i = 1; i < fields.size(); ++i) {
      const auto field = fields[i];
      std::size_t j = i;
      for (; j > 0 && keyLess(field.first, fields[j - 1].first); --j) fields[j] = fields[j - 1];
      fields[j] = field;
    }
    out.reserve(fields.size());
    for (const auto& [key, element] : fields) {
      if (!domValue(element, out.set(key, Value()), depth)) return false;
    }
    return true;
  }

  // The on-demand path, for what the document parser refuses. It cannot go
  // back to a value, so the values of an object are decoded into the level
  // and moved into the record in key order.
  struct Level {
    std::vector<std::string_view> keys;
    std::vector<Value> values;
    std::vector<std::uint32_t> order;
  };
  std::deque<Level> levels;

  // The unescaped text of a string, valid until the next load().
  error_code string(od::raw_json_string raw, std::string_view& out) {
    // Most strings hold no escape: their bytes run up to the next quote. The
    // parser has checked that every string is closed, so the scan stops.
    const char* begin = raw.raw();
    const char* q = begin;
    while (*q != '"' && *q != '\\') ++q;
    if (*q == '"') {
      out = std::string_view(begin, static_cast<std::size_t>(q - begin));
      return simdjson::SUCCESS;
    }
    std::uint8_t* dst = scratchEnd;
    if (parser.unescape(raw, dst).get(out) == simdjson::SUCCESS) {
      scratchEnd = dst;
      return simdjson::SUCCESS;
    }
    if (!unescapeLenient(begin, lenient)) return simdjson::STRING_ERROR;
    std::memcpy(scratchEnd, lenient.data(), lenient.size());
    out = std::string_view(reinterpret_cast<const char*>(scratchEnd), lenient.size());
    scratchEnd += lenient.size();
    return simdjson::SUCCESS;
  }

  error_code object(od::object obj, LogObject& out, int depth) {
    if (levels.size() <= static_cast<std::size_t>(depth)) levels.resize(depth + 1);
    Level& level = levels[static_cast<std::size_t>(depth)];
    std::size_t n = 0;
    for (auto item : obj) {
      od::field field;
      if (auto e = std::move(item).get(field)) return e;
      if (n == level.keys.size()) {
        level.keys.emplace_back();
        level.values.emplace_back();
      }
      if (auto e = string(field.key(), level.keys[n])) return e;
      if (auto e = value(field.value(), level.values[n], depth)) return e;
      ++n;
    }
    // A stable insertion sort, as records have few fields; repeated keys keep
    // their order, so the last one is set last and wins.
    const std::vector<std::string_view>& keys = level.keys;
    std::vector<std::uint32_t>& order = level.order;
    order.resize(n);
    for (std::uint32_t i = 0; i < n; ++i) {
      std::uint32_t j = i;
      while (j > 0 && keyLess(keys[i], keys[order[j - 1]])) {
        order[j] = order[j - 1];
        --j;
      }
      order[j] = i;
    }
    out.reserve(n);
    for (std::uint32_t i : order) out.set(keys[i], std::move(level.values[i]));
    return simdjson::SUCCESS;
  }

  error_code list(od::array arr, List& out, int depth) {
    for (auto item : arr) {
      od::value element;
      if (auto e = std::move(item).get(element)) return e;
      if (auto e = value(element, out.emplace_back(), depth)) return e;
    }
    return simdjson::SUCCESS;
  }

  // Works for a value inside a container and for the document itself.
  template <class V>
  error_code value(V&& v, Value& out, int depth) {
    od::json_type type;
    if (auto e = v.type().get(type)) return e;
    switch (type) {
      case od::json_type::object: {
        if (depth >= kMaxDepth) return simdjson::DEPTH_ERROR;
        od::object obj;
        if (auto e = v.get_object().get(obj)) return e;
        return object(obj, out.data.template emplace<LogObject>(), depth + 1);
      }
      case od::json_type::array: {
        if (depth >= kMaxDepth) return simdjson::DEPTH_ERROR;
        od::array arr;
        if (auto e = v.get_array().get(arr)) return e;
        return list(arr, out.data.template emplace<List>(), depth + 1);
      }
      case od::json_type::number: {
        const std::string_view token = rawToken(v);
        double& d = out.data.template emplace<double>();
        const error_code e = v.get_double().get(d);
        if (e == simdjson::SUCCESS) return misreadBySimdjson(token) ? readNumber(token, d) : e;
        // A refused number inside a container is skipped by the iteration;
        // at the top level nothing follows that could mend it.
        if (e != simdjson::NUMBER_ERROR || std::is_same_v<std::decay_t<V>, od::document>) return e;
        return readNumber(token, d);
      }
      case od::json_type::string: {
        od::raw_json_string raw;
        if (auto e = v.get_raw_json_string().get(raw)) return e;
        std::string_view text;
        if (auto e = string(raw, text)) return e;
        out.data.template emplace<std::string>(text);
        return simdjson::SUCCESS;
      }
      case od::json_type::boolean:
        return v.get_bool().get(out.data.template emplace<bool>());
      case od::json_type::null: {
        bool isNull;
        if (auto e = v.is_null().get(isNull)) return e;
        out.data.template emplace<Null>();
        return isNull ? simdjson::SUCCESS : simdjson::N_ATOM_ERROR;
      }
    }
    return simdjson::INCORRECT_TYPE;
  }

  error_code decode(std::string_view text, Value& out, bool objectOnly, bool* notAnObject) {
    load(text);
    simdjson::dom::element root;
    const error_code e = domParser.parse(input.get(), inputSize, false).get(root);
    if (e == simdjson::SUCCESS) {
      if (objectOnly && root.type() != simdjson::dom::element_type::OBJECT) {
        *notAnObject = true;
        return simdjson::INCORRECT_TYPE;
      }
      sawIntegerZero = false;
      if (!domValue(root, out, 0)) return simdjson::DEPTH_ERROR;
      if (!sawIntegerZero || !hasNegativeZero(text)) return simdjson::SUCCESS;
      out = Value();  // it may have read -0 as 0: read the line again
    }
    // The document parser refuses integers beyond 64 bits and escaped
    // surrogates without their partner; the on-demand path takes those.
    if (e != simdjson::SUCCESS && e != simdjson::NUMBER_ERROR && e != simdjson::STRING_ERROR) {
      return e;
    }
    return decodeOnDemand(out, objectOnly, notAnObject);
  }

  error_code decodeOnDemand(Value& out, bool objectOnly, bool* notAnObject) {
    od::document doc;
    if (auto e = parser.iterate(input.get(), inputSize, inputCapacity).get(doc)) return e;
    if (objectOnly) {
      od::json_type type;
      if (auto e = doc.type().get(type)) return e;
      if (type != od::json_type::object) {
        *notAnObject = true;
        return simdjson::INCORRECT_TYPE;
      }
    }
    if (auto e = value(doc, out, 0)) return e;
    // Past the last token the location is out of bounds; anything else is
    // trailing content.
    if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS) {
      return simdjson::TRAILING_CONTENT;
    }
    return simdjson::SUCCESS;
  }
};

RecordDecoder::RecordDecoder() : impl_(std::make_unique<Impl>()) {
  // The parser counts one level more than the walk for a scalar inside the
  // deepest object: the walk enforces the limit, the parser only what is
  // deeper still. Should this fail, the parser allocates with its default
  // depth on first use, which only makes that limit a level lower.
  const error_code e = impl_->domParser.allocate(4096, simdjson::DEFAULT_MAX_DEPTH + 1);
  static_cast<void>(e);
}
RecordDecoder::~RecordDecoder() = default;
RecordDecoder::RecordDecoder(RecordDecoder&&) noexcept = default;
RecordDecoder& RecordDecoder::operator=(RecordDecoder&&) noexcept = default;

void RecordDecoder::releaseIfLarge() {
  // A decoder lives as long as its thread: after one huge text its buffers
  // (several times the text's size, in the parsers) would stay held.
  if (impl_->inputCapacity > kKeptCapacity) *this = RecordDecoder();
}

Result<Value> RecordDecoder::decode(std::string_view text) {
  Value out;
  auto e = impl_->decode(text, out, false, nullptr);
  releaseIfLarge();
  if (e) return decodeError(e);
  return out;
}

Result<LogObject> RecordDecoder::decodeObject(std::string_view text) {
  Value out;
  bool notAnObject = false;
  auto e = impl_->decode(text, out, true, &notAnObject);
  releaseIfLarge();
  if (e) {
    if (notAnObject) return Error("json: the text is not a JSON object");
    return decodeError(e);
  }
  return std::move(*out.asObject());
}

Result<Value> decodeValue(std::string_view text) {
  return platform::perThread<RecordDecoder>().decode(text);
}

}  // namespace pelto::json
