#include "filter/regex.h"

#include <re2/re2.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>

#include "common/json_writer.h"
#include "filter/error.h"

namespace pelto::filter {
namespace {

using re2::RE2;
using re2::StringPiece;

std::string_view view(const StringPiece& piece) { return {piece.data(), piece.size()}; }

// One UTF-8 character at `pos`: its code point and its length in bytes. A
// byte that does not start a valid sequence is one character of its own,
// with the code point -1.
struct Decoded {
  std::int32_t codePoint;
  std::size_t width;
};

Decoded decodeAt(std::string_view s, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = byte(pos);
  if (c < 0x80) return {c, 1};
  std::size_t n = 0;
  unsigned char low = 0x80, high = 0xBF;  // valid range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) low = 0xA0;   // no overlong forms
    if (c == 0xED) high = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return {-1, 1};
  }
  if (pos + n > s.size()) return {-1, 1};
  if (byte(pos + 1) < low || byte(pos + 1) > high) return {-1, 1};
  std::int32_t cp = c & (0x7F >> n);
  for (std::size_t i = 1; i < n; ++i) {
    const unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, n};
}

// Unicode white space (property White_Space).
bool isSpace(std::int32_t cp) {
  return (cp >= '\t' && cp <= '\r') || cp == ' ' || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

std::string_view trimSpace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const Decoded d = decodeAt(s, begin);
    if (!isSpace(d.codePoint)) break;
    begin += d.width;
  }
  std::size_t end = begin;
  for (std::size_t pos = begin; pos < s.size();) {
    const Decoded d = decodeAt(s, pos);
    pos += d.width;
    if (!isSpace(d.codePoint)) end = pos;
  }
  return s.substr(begin, end - begin);
}

// textForm of a value that is not text, written into `scratch`.
bool writtenTextForm(const Value& v, std::string& scratch, std::string_view& text) {
  scratch.clear();
  switch (v.kind()) {
    case Value::Kind::kNull:
      return false;
    case Value::Kind::kDouble: {
      const double d = std::get<double>(v.data);
      if (std::isfinite(d)) {
        json::appendDouble(scratch, d);
      } else {
        scratch = std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf");
      }
      break;
    }
    case Value::Kind::kTime:
      json::appendTime(scratch, std::get<TimePoint>(v.data));
      scratch = scratch.substr(1, scratch.size() - 2);  // without the quotes
      break;
    default:
      if (json::appendValue(scratch, v)) return false;
      break;
  }
  text = scratch;
  return true;
}

// The text a value is matched as. Null has none: it counts as no value, as
// it does for the field operations. An object or list that cannot be written
// as JSON (a non-finite number inside) has none either. Texts, nearly every
// value matched, are taken as they are without a call.
inline bool textForm(const Value& v, std::string& scratch, std::string_view& text) {
  if (const std::string* s = v.asString()) {
    text = *s;
    return true;
  }
  return writtenTextForm(v, scratch, text);
}

// Looks up `key` and its text form; nullptr when there is no usable value.
const Value* lookUp(const LogObject& record, std::string_view key, std::string& scratch,
                    std::string_view& text) {
  const Value* v = record.find(key);
  if (v == nullptr || !textForm(*v, scratch, text)) return nullptr;
  return v;
}

// Length of the run of letters (Unicode L), decimal digits (Nd) and "_" at
// the start of `s`.
std::size_t nameRunLength(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[n]);
    if (c >= 0x80) break;
    const bool word =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!word) return n;
    ++n;
  }
  if (n == s.size()) return n;
  // Rare: a name with characters beyond ASCII. The engine has the tables.
  static const RE2 kNameRun("[\\pL\\p{Nd}_]+", RE2::Quiet);
  StringPiece run;
  if (!kNameRun.Match(StringPiece(s.data(), s.size()), n, s.size(), RE2::ANCHOR_START, &run, 1)) {
    return n;
  }
  return n + run.size();
}

constexpr int kNoGroup = -1;

// A replacement text split at its group references: each piece is literal
// text followed by the text of one group (or of none).
struct Piece {
  std::string_view literal;
  int group;
};

struct Template {
  std::vector<Piece> pieces;
  int highestGroup = 0;
};

Template parseTemplate(std::string_view tmpl, const RE2& re, int groupCount) {
  const auto resolve = [&](std::string_view name) {
    // A number without leading zeros names a group by position; anything
    // else, "01" included, by name.
    int number = 0;
    bool isNumber = name.size() <= 8 && (name[0] != '0' || name.size() == 1);
    for (char c : name) {
      if (c < '0' || c > '9') {
        isNumber = false;
        break;
      }
      number = number * 10 + (c - '0');
    }
    if (isNumber) return number <= groupCount ? number : kNoGroup;
    const auto& named = re.NamedCapturingGroups();
    const auto it = named.find(std::string(name));
    return it == named.end() ? kNoGroup : it->second;
  };

  Template t;
  std::size_t literalStart = 0;
  std::size_t i = 0;
  while ((i = tmpl.find('$', i)) != std::string_view::npos) {
    if (i + 1 < tmpl.size() && tmpl[i + 1] == '$') {
      t.pieces.push_back({tmpl.substr(literalStart, i + 1 - literalStart), kNoGroup});
      i += 2;
      literalStart = i;
      continue;
    }
    std::size_t p = i + 1;
    const bool brace = p < tmpl.size() && tmpl[p] == '{';
    if (brace) ++p;
    const std::size_t length = nameRunLength(tmpl.substr(p));
    if (length == 0 || (brace && (p + length >= tmpl.size() || tmpl[p + length] != '}'))) {
      ++i;  // not a reference: the "$" is literal text
      continue;
    }
    const int group = resolve(tmpl.substr(p, length));
    t.pieces.push_back({tmpl.substr(literalStart, i - literalStart), group});
    if (group > t.highestGroup) t.highestGroup = group;
    i = p + length + (brace ? 1 : 0);
    literalStart = i;
  }
  t.pieces.push_back({tmpl.substr(literalStart), kNoGroup});
  return t;
}

// A few elements on the stack, more on the heap: group texts of one match,
// the texts of one parse. The elements start uninitialized: clearing them
// would cost more than the work they are for, and each is written before it
// is read.
template <class T, std::size_t kInline>
class SmallArray {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

 public:
  explicit SmallArray(std::size_t n) : size_(n) {
    if (n > kInline) heap_.resize(n);
  }
  SmallArray(const SmallArray&) = delete;
  SmallArray& operator=(const SmallArray&) = delete;

  T* data() { return heap_.empty() ? reinterpret_cast<T*>(inline_) : heap_.data(); }
  std::size_t size() const { return size_; }
  std::span<T> span() { return {data(), size_}; }

 private:
  std::size_t size_;
  alignas(T) unsigned char inline_[kInline * sizeof(T)];
  std::vector<T> heap_;
};

class GroupBuffer : public SmallArray<StringPiece, 8> {
 public:
  explicit GroupBuffer(int wanted) : SmallArray(static_cast<std::size_t>(wanted)) {}
  int size() const { return static_cast<int>(SmallArray::size()); }
};

}  // namespace

Result<std::shared_ptr<const Regex>> RegexCompile(std::string_view pattern) {
  RE2::Options options;  // UTF-8, leftmost-first
  options.set_log_errors(false);
  auto matcher = std::make_unique<RE2>(StringPiece(pattern.data(), pattern.size()), options);
  if (!matcher->ok()) return CompileError(matcher->error());
  return std::shared_ptr<const Regex>(new Regex(std::move(matcher)));
}

Regex::Regex(std::unique_ptr<re2::RE2> matcher)
    : matcher_(std::move(matcher)), groupCount_(matcher_->NumberOfCapturingGroups()) {
  groupNames_.resize(static_cast<std::size_t>(groupCount_) + 1);
  for (const auto& [index, name] : matcher_->CapturingGroupNames()) {
    groupNames_[static_cast<std::size_t>(index)] = name;
  }
  // The engine's map of names is in byte order, and a name appears once.
  for (const auto& [name, index] : matcher_->NamedCapturingGroups()) {
    namedByName_.push_back(index);
  }
  for (int index : namedByName_) {
    sortedNames_.push_back(groupNames_[static_cast<std::size_t>(index)]);
  }
}

Regex::~Regex() = default;

const std::string& Regex::pattern() const { return matcher_->pattern(); }

template <class OnMatch>
void Regex::forEachMatch(std::string_view text, int wanted, OnMatch&& onMatch) const {
  GroupBuffer groups(wanted);
  const StringPiece whole(text.data(), text.size());
  std::size_t pos = 0;
  std::size_t previousEnd = std::string_view::npos;
  while (pos <= text.size()) {
    if (!matcher_->Match(whole, pos, text.size(), RE2::UNANCHORED, groups.data(), wanted)) return;
    const std::size_t start = static_cast<std::size_t>(groups.data()[0].data() - text.data());
    const std::size_t end = start + groups.data()[0].size();
    bool accept = true;
    if (end == pos) {
      // An empty match: the next search starts one character further, and
      // one right where the previous match ended does not count.
      accept = start != previousEnd;
      pos += pos < text.size() ? decodeAt(text, pos).width : 1;
    } else {
      pos = end;
    }
    previousEnd = end;
    if (accept && !onMatch(groups.data())) return;
  }
}

bool Regex::GrepString(std::string_view text) const {
  return matcher_->Match(StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED,
                         nullptr, 0);
}

GrepOutcome Regex::GrepMap(const LogObject& record, std::string_view key) const {
  const std::optional<bool> matches = matchesField(record, key);
  if (!matches) return {false, KeyNotFound()};
  return {*matches, Error()};
}

std::optional<bool> Regex::matchesField(const LogObject& record, std::string_view key) const {
  std::string scratch;
  std::string_view text;
  if (lookUp(record, key, scratch, text) == nullptr) return std::nullopt;
  return GrepString(text);
}

Error Regex::Groups(LogObject& record, std::string_view key, bool reserveData,
                    bool maintainKeyField, bool namedGroups) const {
  Value* slot = record.find(key);
  std::string scratch;
  std::string_view text;
  if (slot == nullptr || !textForm(*slot, scratch, text)) return KeyNotFound();
  if (namedGroups) return namedGroupsInto(record, *slot, text, key, reserveData, maintainKeyField);

  // Adding fields moves the source field around, and the pair texts point
  // into it: the source value waits outside the record until the fields are
  // set (cheaper than copying the text, which is usually the whole line).
  Value source = std::move(*slot);
  if (const std::string* s = source.asString()) text = *s;

  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  bool matched = false;
  if (groupCount_ == 2) {
    forEachMatch(text, 3, [&](const StringPiece* groups) {
      pairs.emplace_back(trimSpace(view(groups[1])), trimSpace(view(groups[2])));
      return true;
    });
    matched = !pairs.empty();
  } else {
    // Pairs need exactly two groups; a match still decides the outcome.
    matched = GrepString(text);
  }

  if (!matched) {
    *slot = std::move(source);
    record.set("parser_status", Value("failed"));
    return NoMatchFoundError();
  }
  if (!reserveData) {
    record.clear();
    record.set(key, Value());  // the source's place
  }
  bool sourceReplaced = false;
  record.reserveMore(pairs.size());
  for (const auto& [name, value] : pairs) {
    record.set(name, Value(value));
    if (name == key) sourceReplaced = true;
  }
  if (!maintainKeyField) {
    record.erase(key);
  } else if (!sourceReplaced) {
    *record.find(key) = std::move(source);
  }
  return Error();
}

Error Regex::namedGroupsInto(LogObject& record, Value& source, std::string_view text,
                             std::string_view key, bool reserveData, bool maintainKeyField) const {
  // Only the first match counts.
  GroupBuffer groups(groupCount_ + 1);
  if (!matcher_->Match(StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED,
                       groups.data(), groups.size())) {
    record.set("parser_status", Value("failed"));
    return NoMatchFoundError();
  }
  // The group texts point into the source, which moves or goes as fields
  // are set: they are copied out first, as the one stretch of the source
  // that holds them all (usually a few dozen bytes, onto the stack).
  const std::size_t count = namedByName_.size();
  std::size_t from = text.size(), to = 0;
  for (int index : namedByName_) {
    const StringPiece group = groups.data()[index];
    if (group.data() == nullptr) continue;  // took no part
    const auto start = static_cast<std::size_t>(group.data() - text.data());
    from = std::min(from, start);
    to = std::max(to, start + group.size());
  }
  SmallArray<char, 256> stretch(from < to ? to - from : 0);
  if (from < to) std::memcpy(stretch.data(), text.data() + from, to - from);
  SmallArray<std::string_view, 8> texts(count);
  for (std::size_t i = 0; i < count; ++i) {
    const StringPiece group = groups.data()[namedByName_[i]];
    std::string_view copied;  // empty also for a group that took no part
    if (!group.empty()) {
      copied = std::string_view(
          stretch.data() + (static_cast<std::size_t>(group.data() - text.data()) - from),
          group.size());
    }
    std::construct_at(texts.data() + i, copied);
  }

  if (!reserveData) {
    Value kept = std::move(source);
    record.clear();
    if (maintainKeyField) record.set(key, std::move(kept));
  }
  // All at once, the names being in byte order. A group named like the
  // source replaces it.
  record.setTexts(sortedNames_, texts.span());
  if (!maintainKeyField) record.erase(key);
  return Error();
}

std::string Regex::replaceAllText(std::string_view text, std::string_view replacement) const {
  const Template tmpl = parseTemplate(replacement, *matcher_, groupCount_);
  GroupBuffer groups(tmpl.highestGroup + 1);
  const StringPiece whole(text.data(), text.size());

  std::string out;
  std::size_t lastEnd = 0;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    if (!matcher_->Match(whole, pos, text.size(), RE2::UNANCHORED, groups.data(), groups.size())) {
      break;
    }
    const StringPiece* g = groups.data();
    const std::size_t start = static_cast<std::size_t>(g[0].data() - text.data());
    const std::size_t end = start + g[0].size();
    out.append(text.substr(lastEnd, start - lastEnd));
    // An empty match right after the previous match is left alone, so that
    // a pattern matching both "" and longer texts replaces once per place.
    if (end > lastEnd || start == 0) {
      for (const Piece& piece : tmpl.pieces) {
        out.append(piece.literal);
        if (piece.group != kNoGroup) out.append(view(g[piece.group]));
      }
    }
    lastEnd = end;
    // Go on after the match, and at least one character further.
    const std::size_t width = pos < text.size() ? decodeAt(text, pos).width : 1;
    if (pos + width > end) {
      pos += width;
    } else {
      pos = end;
    }
  }
  out.append(text.substr(lastEnd));
  return out;
}

Error Regex::ReplaceAll(LogObject& record, std::string_view key,
                        std::string_view replacement) const {
  std::string scratch;
  std::string_view text;
  Value* value = record.find(key);
  if (value == nullptr || !textForm(*value, scratch, text)) return KeyNotFound();
  std::string replaced = replaceAllText(text, replacement);
  if (replaced == text) {
    record.set("parser_status", Value("nothing replaced"));
    return NoMatchFoundError();
  }
  *value = Value(std::move(replaced));
  return Error();
}

}  // namespace pelto::filter
