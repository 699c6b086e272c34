// valijson reports what it cannot handle by aborting unless told to throw;
// a configuration text must never be able to end the process. This is the
// only file that includes valijson.
#define VALIJSON_USE_EXCEPTIONS 1

// GCC 12 with sanitizers reports a -Wmaybe-uninitialized false positive
// inside libstdc++'s std::regex, which valijson uses for "pattern"; the
// location is in the library headers, so only a pragma ahead of every
// include silences it.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "config/configuration.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>

#include "config/config_schema.h"
#include "config/plain_name.h"
#include "config/schema_words.h"
#include "config/unknown_keys.h"
#include "platform/files.h"

namespace pelto {

namespace {

using Json = nlohmann::json;

// Integer keys live at most three levels down ("input", 0, "max_delta").
constexpr std::size_t kIntegerKeyDepth = 3;

// JSON Pointer escaping (RFC 6901), for the literal table below.
std::string pointerSegment(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (char c : key) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

// Keys match without regard to ASCII letter case when no key matches exactly.
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

bool isIntegerKey(std::string_view key) {
  for (std::string_view name :
       {"refresh_time_in_minute", "not_received_logs_time", "event_viewer_delta", "max_delta",
        "line_to_skip", "port", "max_in_flight", "batch_size", "flush_interval_ms"}) {
    if (equalsIgnoringAsciiCase(key, name)) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Parsing

struct ParsedDocument {
  Json root;
  // The text of each non-integer number under an integer key, by JSON
  // Pointer, so that a decode error shows the number as it was written.
  std::map<std::string, std::string> numberTexts;
  // Whether the document holds integers that the validator would misjudge:
  // draft-07 counts 1.0 and 1e3 as integers, and valijson reads unsigned
  // values above 2^63-1 as negative.
  bool hasWideIntegers = false;
};

// Builds the document through nlohmann's own DOM builder while counting the
// nesting depth and keeping the texts of shallow non-integer numbers. The
// parser itself is iterative; the depth limit protects what comes after it.
class DocumentBuilder : public nlohmann::json_sax<Json> {
 public:
  explicit DocumentBuilder(ParsedDocument& document)
      : document_(document), dom_(document.root, /*allow_exceptions=*/false) {}

  bool null() override { return scalar() && dom_.null(); }
  bool boolean(bool value) override { return scalar() && dom_.boolean(value); }
  bool number_integer(number_integer_t value) override {
    return scalar() && dom_.number_integer(value);
  }
  bool number_unsigned(number_unsigned_t value) override {
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      document_.hasWideIntegers = true;
    }
    return scalar() && dom_.number_unsigned(value);
  }
  bool number_float(number_float_t value, const string_t& text) override {
    if (std::isfinite(value) && std::trunc(value) == value) document_.hasWideIntegers = true;
    const std::string segment = valueSegment();
    // Only where an integer key can be: a file full of numbers elsewhere
    // must not grow this table.
    if (frames_.size() <= kIntegerKeyDepth && !frames_.empty() && !frames_.back().array &&
        isIntegerKey(lastKey_)) {
      document_.numberTexts[pointerTo(segment)] = text;
    }
    return dom_.number_float(value, text);
  }
  bool string(string_t& value) override { return scalar() && dom_.string(value); }
  bool binary(binary_t& value) override { return scalar() && dom_.binary(value); }

  bool start_object(std::size_t size) override { return enter(false) && dom_.start_object(size); }
  bool key(string_t& key) override {
    if (frames_.size() <= kIntegerKeyDepth) lastKey_ = key;
    return dom_.key(key);
  }
  bool end_object() override {
    frames_.pop_back();
    return dom_.end_object();
  }
  bool start_array(std::size_t size) override { return enter(true) && dom_.start_array(size); }
  bool end_array() override {
    frames_.pop_back();
    return dom_.end_array();
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error_ = e.what();
    return false;
  }

  // The parser's error text, or the depth refusal; empty after a good parse.
  const std::string& error() const { return error_; }

 private:
  struct Frame {
    bool array;
    std::size_t nextIndex = 0;
    std::string segment;  // pointer segment under which this container sits
  };

  bool scalar() {
    valueSegment();
    return true;
  }

  // The pointer segment of the value that starts now; advances list indexes.
  // Only shallow segments are spelled out: nothing deeper is looked up.
  std::string valueSegment() {
    if (frames_.empty()) return {};
    Frame& parent = frames_.back();
    const bool spell = frames_.size() <= kIntegerKeyDepth;
    if (parent.array) {
      std::size_t index = parent.nextIndex++;
      return spell ? std::to_string(index) : std::string();
    }
    return spell ? pointerSegment(lastKey_) : std::string();
  }

  std::string pointerTo(const std::string& last) const {
    std::string pointer;
    for (std::size_t i = 1; i < frames_.size(); ++i) pointer += "/" + frames_[i].segment;
    if (!frames_.empty()) pointer += "/" + last;
    return pointer;
  }

  bool enter(bool array) {
    if (frames_.size() >= static_cast<std::size_t>(kMaxConfigurationDepth)) {
      error_ =
          fmt::format("config file nested too deeply: more than {} levels of objects and arrays",
                      kMaxConfigurationDepth);
      return false;
    }
    std::string segment = valueSegment();
    frames_.push_back(Frame{array, 0, std::move(segment)});
    return true;
  }

  ParsedDocument& document_;
  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  std::vector<Frame> frames_;
  std::string lastKey_;
  std::string error_;
};

Result<ParsedDocument> parseDocument(std::string_view content) {
  ParsedDocument document;
  DocumentBuilder builder(document);
  const bool ok = Json::sax_parse(content.begin(), content.end(), &builder,
                                  nlohmann::detail::input_format_t::json, /*strict=*/true);
  if (!ok || !builder.error().empty()) {
    return Error(builder.error().empty() ? std::string("config file could not be parsed")
                                         : builder.error());
  }
  return document;
}

// ---------------------------------------------------------------------------
// Validation

// Rewrites, in place, every integral number so that valijson sees what
// draft-07 means: 1.0 and 1e3 are integers, and unsigned values above 2^63-1
// keep their sign. Values outside the 64-bit range are pinned to its ends,
// which keeps every "minimum" and "maximum" of the schema answering as it
// would for the real number (the schema has no "multipleOf" and no numeric
// "enum" or "const").
void widenIntegers(Json& value) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  switch (value.type()) {
    case Json::value_t::object:
    case Json::value_t::array:
      for (Json& child : value) widenIntegers(child);
      break;
    case Json::value_t::number_unsigned:
      if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(kMax)) value = kMax;
      break;
    case Json::value_t::number_float: {
      const double d = value.get<double>();
      if (!std::isfinite(d) || std::trunc(d) != d) break;
      // 2^63 is exact as a double; every double below it converts exactly.
      if (d >= 9223372036854775808.0) {
        value = kMax;
      } else if (d < -9223372036854775808.0) {
        value = kMin;
      } else {
        value = static_cast<std::int64_t>(d);
      }
      break;
    }
    default:
      break;
  }
}

struct CompiledSchema {
  CompiledSchema() {
    const Json text = Json::parse(configSchema());
    valijson::SchemaParser parser(valijson::SchemaParser::kDraft7);
    valijson::adapters::NlohmannJsonAdapter adapter(text);
    parser.populateSchema(adapter, schema);
  }
  valijson::Schema schema;
};

const valijson::Schema& compiledSchema() {
  static const CompiledSchema compiled;
  return compiled.schema;
}

struct Violation {
  std::vector<std::string> context;  // "<root>", "[input]", "[0]", ...
  std::string description;
};

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// valijson's notes that only say that something nested failed; the nested
// violation itself is reported with its full location.
bool isPropagationNote(const std::string& d) {
  return startsWith(d, "Failed to validate item #") ||
         startsWith(d, "Failed to validate against schema associated with property name ") ||
         startsWith(d, "Failed to validate against child schema #") ||
         d == "Failed to validate against a conditional schema set by if-then-else constraints.";
}

std::optional<int> branchMarker(const Violation& v, const std::vector<std::string>& context) {
  constexpr std::string_view kMarker = "Failed to validate against child schema #";
  if (v.context != context || !startsWith(v.description, kMarker)) return std::nullopt;
  try {
    return std::stoi(v.description.substr(kMarker.size()));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool isWithin(const std::vector<std::string>& context, const std::vector<std::string>& outer) {
  return context.size() >= outer.size() && std::equal(outer.begin(), outer.end(), context.begin());
}

// A failed "oneOf" makes valijson report every branch: for a filter, eleven
// branches of which ten are for other filter types ("Missing required
// property 'rules'" for a "del_field"...). Such a list misleads more than it
// helps, so the branches whose selecting value ("type") did not match are
// left out; the branch meant for the entry and the "oneOf" failure itself
// stay. valijson lists a failed branch as its violations followed by
// "Failed to validate against child schema #<n>." and the whole group just
// before the "oneOf" failure; when the list does not have that shape it is
// kept whole.
void dropForeignBranches(const std::vector<Violation>& all, std::size_t oneOfAt,
                         std::vector<bool>& drop) {
  const std::vector<std::string>& context = all[oneOfAt].context;
  struct Branch {
    std::size_t begin, end;  // violations [begin, end), then the marker at end
  };
  std::vector<Branch> branches;
  std::size_t i = oneOfAt;
  int expected = -1;
  for (;;) {
    if (i == 0) return;
    std::optional<int> number = branchMarker(all[i - 1], context);
    if (!number || (expected >= 0 && *number != expected)) return;
    const std::size_t end = i - 1;
    std::size_t begin = end;
    while (begin > 0 && isWithin(all[begin - 1].context, context) &&
           !branchMarker(all[begin - 1], context)) {
      --begin;
    }
    branches.push_back({begin, end});
    if (*number == 0) break;
    expected = *number - 1;
    i = begin;
  }
  for (const Branch& b : branches) {
    bool foreign = false;
    for (std::size_t k = b.begin; k < b.end; ++k) {
      const std::string& d = all[k].description;
      if (d == "Failed to match expected value set by 'const' constraint." ||
          d == "Failed to match against any enum values.") {
        foreign = true;
      }
    }
    if (foreign) {
      for (std::size_t k = b.begin; k <= b.end; ++k) drop[k] = true;
    }
  }
}

std::vector<Violation> readableViolations(const std::vector<Violation>& all) {
  std::vector<bool> drop(all.size(), false);
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].description ==
        "Failed to validate against any child schemas allowed by oneOf constraint.") {
      dropForeignBranches(all, i, drop);
    }
  }
  std::vector<Violation> kept;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (!drop[i] && !isPropagationNote(all[i].description)) kept.push_back(all[i]);
  }
  // Never hide a failure completely.
  return kept.empty() ? all : kept;
}

// valijson matches "pattern" with std::regex, whose matcher recurses along
// the text: a multi-megabyte "host" costs seconds and, on a thread with a
// small stack, could overflow it. No address or DNS name is longer than 253
// bytes, so a longer host is validated as a short text that fails the same
// pattern.
constexpr std::size_t kLongestHost = 253;

// Calls `visit(host)` for the "host" of every output entry and of every
// server in its "servers". `JsonRoot`: Json or const Json.
template <typename JsonRoot, typename Visit>
void forEachHost(JsonRoot& root, Visit visit) {
  const auto outputs = root.find("output");
  if (outputs == root.end() || !outputs->is_array()) return;
  auto visitIn = [&](auto& object) {
    if (!object.is_object()) return;
    auto host = object.find("host");
    if (host != object.end() && host->is_string()) visit(*host);
  };
  for (auto& entry : *outputs) {
    visitIn(entry);
    if (!entry.is_object()) continue;
    auto servers = entry.find("servers");
    if (servers == entry.end() || !servers->is_array()) continue;
    for (auto& server : *servers) visitIn(server);
  }
}

bool hasOverlongHost(const Json& root) {
  bool found = false;
  forEachHost(root, [&](const Json& host) {
    found = found || host.get_ref<const std::string&>().size() > kLongestHost;
  });
  return found;
}

void shortenOverlongHosts(Json& root) {
  forEachHost(root, [](Json& host) {
    if (host.get_ref<const std::string&>().size() > kLongestHost) host = "not an address";
  });
}

// The names that become file names in the agent's directories, by the entry
// kind that uses them. The schema requires each of these keys under its
// exact name for its kind, which is the name the decoder takes first.
struct FileNameKey {
  std::string_view section;  // "input" or "output"
  std::string_view type;     // the entry's "type"
  std::string_view key;
  enum class Part {
    kWhole,
    kBeforeFirstSlash,
    // After the last "/" or "\": a debug file is named by the last element
    // of a Windows or Linux path, whatever directory the path gives.
    kLastElement,
  };
  Part part = Part::kWhole;
  std::string_view use;
};

constexpr FileNameKey kFileNameKeys[] = {
    {"input", "csv", "tag", FileNameKey::Part::kWhole, "it names the position file"},
    {"input", "winevt", "channel", FileNameKey::Part::kBeforeFirstSlash,
     "its part before the first \"/\" names the bookmark file"},
    {"output", "file", "filename", FileNameKey::Part::kLastElement,
     "its last element names the output file"},
};

// Calls `visit(key, index, name, value)` for each text `value` that becomes
// a file name, with `name` the part of it that does. `JsonRoot`: Json or
// const Json.
template <typename JsonRoot, typename Visit>
void forEachFileName(JsonRoot& root, Visit visit) {
  if (!root.is_object()) return;
  for (const FileNameKey& key : kFileNameKeys) {
    auto section = root.find(key.section);
    if (section == root.end() || !section->is_array()) continue;
    std::size_t index = 0;
    for (auto& entry : *section) {
      const std::size_t at = index++;
      if (!entry.is_object()) continue;
      auto type = entry.find("type");
      if (type == entry.end() || !type->is_string() ||
          type->template get_ref<const std::string&>() != key.type) {
        continue;
      }
      auto value = entry.find(key.key);
      if (value == entry.end() || !value->is_string()) continue;
      std::string_view name = value->template get_ref<const std::string&>();
      if (key.part == FileNameKey::Part::kBeforeFirstSlash) {
        name = name.substr(0, name.find('/'));
      } else if (key.part == FileNameKey::Part::kLastElement) {
        const std::size_t separator = name.find_last_of("/\\");
        if (separator != std::string_view::npos) name = name.substr(separator + 1);
      }
      visit(key, at, name, *value);
    }
  }
}

// A name from the configuration that would put a file outside the agent's
// directories, or fail to name one, is refused before anything is written.
Error checkFileNames(const Json& root) {
  Error found;
  forEachFileName(root, [&](const FileNameKey& key, std::size_t index, std::string_view name,
                            const Json& value) {
    if (found) return;
    const std::string_view fault = plainNameFault(name);
    if (fault.empty()) return;
    std::string shown = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    constexpr std::size_t kShownBytes = 80;
    if (shown.size() > kShownBytes) shown = shown.substr(0, kShownBytes) + "...";
    // Worded as the schema's own violations, which it is too.
    found = Error(fmt::format(
        "config file syntax error,<root>[{}][{}][{}]: {} must be a plain file name, as {}: {} - ",
        key.section, index, key.key, shown, key.use, fault));
  });
  return found;
}

// The schema refuses a "fluentd" entry with "servers" and "host" or "port"
// too, but its words for it (a failed "not" inside a conditional) do not say
// what is wrong.
Error checkServersAlone(const Json& root) {
  if (!root.is_object()) return Error();
  const auto outputs = root.find("output");
  if (outputs == root.end() || !outputs->is_array()) return Error();
  std::size_t index = 0;
  for (const Json& entry : *outputs) {
    const std::size_t at = index++;
    if (!entry.is_object() || !entry.contains("servers")) continue;
    const auto type = entry.find("type");
    if (type == entry.end() || *type != "fluentd") continue;
    for (const char* key : {"host", "port"}) {
      if (!entry.contains(key)) continue;
      return Error(fmt::format(
          "config file syntax error,<root>[output][{}]: \"servers\" replaces \"host\" and "
          "\"port\": give the collectors in \"servers\" only, or one in \"host\" and "
          "\"port\" - ",
          at));
    }
  }
  return Error();
}

// Likewise for a "winevt" entry with both "channel" and "channels".
Error checkChannelsAlone(const Json& root) {
  if (!root.is_object()) return Error();
  const auto inputs = root.find("input");
  if (inputs == root.end() || !inputs->is_array()) return Error();
  std::size_t index = 0;
  for (const Json& entry : *inputs) {
    const std::size_t at = index++;
    if (!entry.is_object() || !entry.contains("channels") || !entry.contains("channel")) continue;
    const auto type = entry.find("type");
    if (type == entry.end() || *type != "winevt") continue;
    return Error(fmt::format(
        "config file syntax error,<root>[input][{}]: \"channels\" replaces \"channel\": give "
        "the channels in \"channels\" only, or one in \"channel\" - ",
        at));
  }
  return Error();
}

// The schema states the file name rule as a "pattern" too; like hosts, long
// names are validated as short texts with the same verdict.
constexpr std::size_t kLongFileName = 255;

bool hasLongFileName(const Json& root) {
  bool found = false;
  forEachFileName(root, [&](const FileNameKey&, std::size_t, std::string_view, const Json& value) {
    found = found || value.get_ref<const std::string&>().size() > kLongFileName;
  });
  return found;
}

void shortenLongFileNames(Json& root) {
  forEachFileName(root, [](const FileNameKey&, std::size_t, std::string_view name, Json& value) {
    if (value.get_ref<const std::string&>().size() <= kLongFileName) return;
    value = plainNameFault(name).empty() ? "x" : "/";
  });
}

// Names first: their own message says more than the schema's.
Error validateDocument(const ParsedDocument& document) {
  if (Error e = checkFileNames(document.root)) return e;
  if (Error e = checkServersAlone(document.root)) return e;
  if (Error e = checkChannelsAlone(document.root)) return e;
  std::optional<Json> adjusted;
  const bool overlongHost = document.root.is_object() && hasOverlongHost(document.root);
  const bool longFileName = hasLongFileName(document.root);
  if (document.hasWideIntegers || overlongHost || longFileName) {
    adjusted = document.root;
    if (document.hasWideIntegers) widenIntegers(*adjusted);
    if (overlongHost) shortenOverlongHosts(*adjusted);
    if (longFileName) shortenLongFileNames(*adjusted);
  }
  const Json& target = adjusted ? *adjusted : document.root;

  valijson::Validator validator(valijson::Validator::kStrongTypes);
  valijson::ValidationResults results;
  valijson::adapters::NlohmannJsonAdapter adapter(target);
  if (validator.validate(compiledSchema(), adapter, &results)) return Error();

  std::vector<Violation> all;
  valijson::ValidationResults::Error e;
  while (results.popError(e)) all.push_back({std::move(e.context), std::move(e.description)});
  if (all.empty()) all.push_back({{"<root>"}, "The configuration does not match the schema."});

  std::vector<Violation> worded;
  for (const Violation& v : readableViolations(all)) {
    std::string words = violationInOperatorWords(document.root, v.context, v.description);
    if (!words.empty()) worded.push_back({v.context, std::move(words)});
  }
  if (worded.empty())
    worded.push_back({{"<root>"}, "The configuration does not match the schema."});
  std::string text = "config file syntax error,";
  for (const Violation& v : worded) {
    for (const std::string& part : v.context) text += part;
    text += ": ";
    text += v.description;
    text += " - ";
  }
  return Error(std::move(text));
}

// ---------------------------------------------------------------------------
// Decoding

const char* kindName(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::object:
      return "an object";
    case Json::value_t::array:
      return "an array";
    case Json::value_t::string:
      return "a string";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "a number";
    default:
      return "an unsupported value";
  }
}

// Every JSON number becomes a double, as in the records decoded from JSON.
Value toValue(const Json& json) {
  switch (json.type()) {
    case Json::value_t::boolean:
      return Value(json.get<bool>());
    case Json::value_t::number_integer:
      return Value(static_cast<double>(json.get<std::int64_t>()));
    case Json::value_t::number_unsigned:
      return Value(static_cast<double>(json.get<std::uint64_t>()));
    case Json::value_t::number_float:
      return Value(json.get<double>());
    case Json::value_t::string:
      return Value(json.get_ref<const std::string&>());
    case Json::value_t::array: {
      List list;
      list.reserve(json.size());
      for (const Json& item : json) list.push_back(toValue(item));
      return Value(std::move(list));
    }
    case Json::value_t::object: {
      std::vector<Field> fields;
      fields.reserve(json.size());
      for (const auto& [key, item] : json.items()) fields.push_back(Field{key, toValue(item)});
      return Value(LogObject::fromUnordered(std::move(fields)));
    }
    default:
      return Value();
  }
}

// Decodes a validated document. Each object is decoded over a default-filled
// copy; a key is found by its exact name, else by ASCII case-insensitive
// comparison (the first such key in byte order); a key holding null keeps the
// default; unknown keys are ignored. Errors name where the value is, with the
// keys as the file spells them: "input[0].filters[2].reserve_data".
class Decoder {
 public:
  explicit Decoder(const ParsedDocument& document) : document_(document) {}

  Error decode(Configuration& out) {
    const Json& root = document_.root;
    if (!root.is_object()) return typeError("a JSON object", root);
    Configuration fresh;
    if (Error e = object(root, "settings", fresh.Settings, &Decoder::settings)) return e;
    if (Error e = objects(root, "input", fresh.Input, &Decoder::input)) return e;
    if (Error e = objects(root, "output", fresh.Output, &Decoder::output)) return e;
    out = std::move(fresh);
    return Error();
  }

 private:
  struct Segment {
    std::string_view key;
    std::size_t index = 0;
    bool isIndex = false;
  };

  class PathGuard {
   public:
    PathGuard(std::vector<Segment>& path, Segment segment) : path_(path) {
      path_.push_back(segment);
    }
    ~PathGuard() { path_.pop_back(); }
    PathGuard(const PathGuard&) = delete;
    PathGuard& operator=(const PathGuard&) = delete;

   private:
    std::vector<Segment>& path_;
  };

  std::string where() const {
    std::string out;
    for (const Segment& s : path_) {
      if (s.isIndex) {
        out += "[" + std::to_string(s.index) + "]";
      } else {
        if (!out.empty()) out += ".";
        out += s.key;
      }
    }
    return out;
  }

  std::string pointer() const {
    std::string out;
    for (const Segment& s : path_) {
      out += "/";
      out += s.isIndex ? std::to_string(s.index) : pointerSegment(s.key);
    }
    return out;
  }

  Error failure(std::string_view why) const {
    return Error(fmt::format("cannot decode \"{}\": {}", where(), why));
  }

  Error typeError(std::string_view expected, const Json& found) const {
    return failure(fmt::format("expected {}, found {}", expected, kindName(found)));
  }

  // The member holding `name`, or nullptr; `found` gets the key as written.
  static const Json* member(const Json& object, std::string_view name, std::string_view& found) {
    auto exact = object.find(name);
    if (exact != object.end()) {
      found = exact.key();
      return &exact.value();
    }
    for (auto it = object.begin(); it != object.end(); ++it) {
      if (equalsIgnoringAsciiCase(it.key(), name)) {
        found = it.key();
        return &it.value();
      }
    }
    return nullptr;
  }

  // Runs `decodeValue` on the member `name` when present and not null.
  template <class F>
  Error field(const Json& object, std::string_view name, F decodeValue) {
    std::string_view key;
    const Json* value = member(object, name, key);
    if (value == nullptr || value->is_null()) return Error();
    PathGuard guard(path_, Segment{key});
    return decodeValue(*value);
  }

  Error text(const Json& object, std::string_view name, std::string& out) {
    return field(object, name, [&](const Json& v) {
      if (!v.is_string()) return typeError("a string", v);
      out = v.get_ref<const std::string&>();
      return Error();
    });
  }

  Error boolean(const Json& object, std::string_view name, bool& out) {
    return field(object, name, [&](const Json& v) {
      if (!v.is_boolean()) return typeError("a boolean", v);
      out = v.get<bool>();
      return Error();
    });
  }

  Error integer(const Json& object, std::string_view name, std::int64_t& out) {
    return field(object, name, [&](const Json& v) { return integerValue(v, out); });
  }

  Error integerValue(const Json& v, std::int64_t& out) {
    if (v.is_number_integer() && !v.is_number_unsigned()) {
      out = v.get<std::int64_t>();
      return Error();
    }
    if (v.is_number_unsigned()) {
      const auto u = v.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        out = static_cast<std::int64_t>(u);
        return Error();
      }
      return failure(fmt::format("number {} is not a 64-bit integer", u));
    }
    if (v.is_number_float()) {
      auto written = document_.numberTexts.find(pointer());
      const std::string shown = written != document_.numberTexts.end()
                                    ? written->second
                                    : fmt::format("{}", v.get<double>());
      return failure(fmt::format("number {} is not a 64-bit integer", shown));
    }
    return typeError("an integer", v);
  }

  Error any(const Json& object, std::string_view name, Value& out) {
    std::string_view key;
    const Json* value = member(object, name, key);
    if (value != nullptr) out = toValue(*value);
    return Error();
  }

  Error textList(const Json& object, std::string_view name, std::vector<std::string>& out) {
    return field(object, name, [&](const Json& v) {
      if (!v.is_array()) return typeError("an array of strings", v);
      std::vector<std::string> fresh;
      fresh.reserve(v.size());
      for (std::size_t i = 0; i < v.size(); ++i) {
        PathGuard guard(path_, Segment{{}, i, true});
        const Json& item = v[i];
        if (item.is_null()) {
          fresh.emplace_back();
        } else if (!item.is_string()) {
          return typeError("a string", item);
        } else {
          fresh.push_back(item.get_ref<const std::string&>());
        }
      }
      out = std::move(fresh);
      return Error();
    });
  }

  template <class T>
  using ObjectDecoder = Error (Decoder::*)(const Json&, T&);

  template <class T>
  Error objectValue(const Json& v, T& out, ObjectDecoder<T> decodeObject) {
    T fresh{};
    if (!v.is_null()) {
      if (!v.is_object()) return typeError("an object", v);
      if (Error e = (this->*decodeObject)(v, fresh)) return e;
    }
    out = std::move(fresh);
    return Error();
  }

  template <class T>
  Error object(const Json& parent, std::string_view name, T& out, ObjectDecoder<T> decodeObject) {
    return field(parent, name, [&](const Json& v) { return objectValue(v, out, decodeObject); });
  }

  template <class T>
  Error objects(const Json& parent, std::string_view name, std::vector<T>& out,
                ObjectDecoder<T> decodeObject) {
    return field(parent, name, [&](const Json& v) {
      if (!v.is_array()) return typeError("an array", v);
      std::vector<T> fresh(v.size());
      for (std::size_t i = 0; i < v.size(); ++i) {
        PathGuard guard(path_, Segment{{}, i, true});
        if (Error e = objectValue(v[i], fresh[i], decodeObject)) return e;
      }
      out = std::move(fresh);
      return Error();
    });
  }

  Error settings(const Json& o, settingConf& s) {
    if (Error e = text(o, "machine_id", s.MachineId)) return e;
    if (Error e = text(o, "debug_level", s.DebugLevel)) return e;
    if (Error e = integer(o, "refresh_time_in_minute", s.RefreshIntervalMinute)) return e;
    if (Error e = integer(o, "not_received_logs_time", s.NotReceivedLogsTime)) return e;
    if (Error e = integer(o, "event_viewer_delta", s.EventViewerDelta)) return e;
    return text(o, "metrics_address", s.MetricsAddress);
  }

  Error input(const Json& o, inputConf& in) {
    if (Error e = text(o, "type", in.Type)) return e;
    if (Error e = text(o, "tag", in.Tag)) return e;
    if (Error e = integer(o, "max_delta", in.MaxDeltaHLastEdit)) return e;
    if (Error e = boolean(o, "new_file", in.WatchForNewFile)) return e;
    if (Error e = text(o, "channel", in.Channel)) return e;
    if (Error e = text(o, "query", in.Query)) return e;
    if (Error e = integer(o, "channel_check_seconds", in.ChannelCheckSeconds)) return e;
    if (Error e = textList(o, "channels", in.Channels)) return e;
    if (Error e = text(o, "render", in.Render)) return e;
    if (Error e = boolean(o, "resolve_sids", in.ResolveSids)) return e;
    if (Error e = text(o, "dir", in.Directory)) return e;
    if (Error e = text(o, "filename", in.RegexFilename)) return e;
    if (Error e = text(o, "exclude", in.RegexExclude)) return e;
    if (Error e = text(o, "multiline_start", in.MultilineStart)) return e;
    if (Error e = text(o, "encoding", in.Encoding)) return e;
    if (Error e = integer(o, "max_line_bytes", in.MaxLineBytes)) return e;
    if (Error e = integer(o, "rotate_wait", in.RotateWaitSeconds)) return e;
    if (Error e = integer(o, "multiline_flush_ms", in.MultilineFlushMs)) return e;
    if (Error e = boolean(o, "recursive", in.Recursive)) return e;
    if (Error e = boolean(o, "read_from_head", in.ReadFromHead)) return e;
    if (Error e = text(o, "separator", in.Separator)) return e;
    if (Error e = textList(o, "keys", in.Keys)) return e;
    if (Error e = integer(o, "line_to_skip", in.LineToSkip)) return e;
    if (Error e = text(o, "time_key", in.TimeKey)) return e;
    if (Error e = text(o, "time_format", in.TimeFormat)) return e;
    if (Error e = objects(o, "filters", in.Filters, &Decoder::filter)) return e;
    if (Error e = text(o, "parsing_mode", in.ParsingMode)) return e;
    return boolean(o, "override", in.Override);
  }

  Error output(const Json& o, outputConf& out) {
    if (Error e = text(o, "tag", out.RegexTag)) return e;
    if (Error e = text(o, "type", out.Type)) return e;
    if (Error e = text(o, "host", out.Host)) return e;
    if (Error e = integer(o, "port", out.Port)) return e;
    if (Error e = objects(o, "servers", out.Servers, &Decoder::server)) return e;
    if (Error e = integer(o, "max_in_flight", out.MaxInFlight)) return e;
    if (Error e = integer(o, "batch_size", out.BatchSize)) return e;
    if (Error e = integer(o, "flush_interval_ms", out.FlushIntervalMs)) return e;
    if (Error e = text(o, "format", out.Format)) return e;
    if (Error e = text(o, "compress", out.Compress)) return e;
    if (Error e = text(o, "shared_key", out.SharedKey)) return e;
    if (Error e = text(o, "self_hostname", out.SelfHostname)) return e;
    if (Error e = text(o, "username", out.Username)) return e;
    if (Error e = text(o, "password", out.Password)) return e;
    if (Error e = field(o, "tls", [&](const Json& v) {
          tlsConf tls;
          if (Error e = objectValue(v, tls, &Decoder::tls)) return e;
          out.Tls = std::move(tls);
          return Error();
        })) {
      return e;
    }
    return text(o, "filename", out.Filename);
  }

  Error server(const Json& o, serverConf& s) {
    if (Error e = text(o, "host", s.Host)) return e;
    if (Error e = integer(o, "port", s.Port)) return e;
    return boolean(o, "standby", s.Standby);
  }

  Error tls(const Json& o, tlsConf& t) {
    if (Error e = text(o, "ca_file", t.CaFile)) return e;
    if (Error e = boolean(o, "verify", t.Verify)) return e;
    if (Error e = text(o, "server_name", t.ServerName)) return e;
    if (Error e = text(o, "cert_file", t.CertFile)) return e;
    if (Error e = text(o, "key_file", t.KeyFile)) return e;
    return text(o, "min_version", t.MinVersion);
  }

  Error filter(const Json& o, Filter& f) {
    if (Error e = text(o, "type", f.Type)) return e;
    if (Error e = text(o, "key", f.Key)) return e;
    if (Error e = textList(o, "keys", f.Keys)) return e;
    if (Error e = any(o, "value", f.Value)) return e;
    if (Error e = objects(o, "values", f.Values, &Decoder::fieldConf)) return e;
    if (Error e = text(o, "regex", f.Regex)) return e;
    if (Error e = text(o, "to_replace", f.ToReplace)) return e;
    if (Error e = boolean(o, "reserve_data", f.ReserveData)) return e;
    if (Error e = boolean(o, "mantain_key_field", f.MantainKeyField)) return e;
    if (Error e = text(o, "condition", f.Condition)) return e;
    if (Error e = objects(o, "rules", f.Rules, &Decoder::rule)) return e;
    if (Error e = boolean(o, "include", f.Include)) return e;
    if (Error e = text(o, "new_tag", f.NewTag)) return e;
    if (Error e = boolean(o, "exit", f.Exit)) return e;
    return text(o, "tag", f.Tag);
  }

  Error rule(const Json& o, Rule& r) {
    if (Error e = text(o, "key", r.Key)) return e;
    return text(o, "regex", r.Regex);
  }

  Error fieldConf(const Json& o, FieldConf& f) {
    if (Error e = text(o, "key", f.Key)) return e;
    return any(o, "value", f.Value);
  }

  const ParsedDocument& document_;
  std::vector<Segment> path_;
};

// ---------------------------------------------------------------------------
// Loading

Result<ParsedDocument> validateAndKeep(std::string_view content, const std::string& backupPath) {
  Result<ParsedDocument> document = parseDocument(content);
  if (!document.ok()) return document.error();
  if (Error e = validateDocument(*document)) return e;
  // Owner-only: the backup is what the agent falls back to, so whoever can
  // write it chooses what the agent reads and ships. Replaced, not written
  // through: the agent often runs as root, and a link planted at the
  // backup's name must not make it overwrite another file.
  if (Error e = platform::replaceFile(backupPath, content, 0600)) return e;
  return document;
}

Result<Configuration> decodeDocument(const ParsedDocument& document) {
  Configuration configuration;
  if (Error e = Decoder(document).decode(configuration)) return e;
  configuration.Warnings = unknownKeyWarnings(document.root);
  return configuration;
}

Error unexpected(const std::exception& e) {
  return Error(std::string("config file could not be loaded: ") + e.what());
}

}  // namespace

Error validateConfigFile(std::string_view content, const std::string& backupPath) {
  try {
    Result<ParsedDocument> document = validateAndKeep(content, backupPath);
    return document.ok() ? Error() : document.error();
  } catch (const std::exception& e) {
    return unexpected(e);
  }
}

Result<Configuration> parseConf(const std::string& path, const std::string& backupPath) {
  try {
    Result<std::string> content = platform::readWholeFile(path, kMaxConfigurationBytes);
    if (!content.ok()) return content.error();
    Result<ParsedDocument> document = validateAndKeep(*content, backupPath);
    if (!document.ok()) return document.error();
    return decodeDocument(*document);
  } catch (const std::exception& e) {
    return unexpected(e);
  }
}

Result<Configuration> checkConfiguration(std::string_view content) {
  try {
    Result<ParsedDocument> document = parseDocument(content);
    if (!document.ok()) return document.error();
    if (Error e = validateDocument(*document)) return e;
    return decodeDocument(*document);
  } catch (const std::exception& e) {
    return unexpected(e);
  }
}

}  // namespace pelto
