#include "filter/key_path.h"

#include <charconv>

namespace pelto::filter {

namespace {

// Splits off the first segment of `rest`; returns false at the last one,
// which is left in `segment` with `rest` emptied. Keys are short: a plain
// loop, not a call into the C library.
inline bool nextSegment(std::string_view& rest, std::string_view& segment) {
  std::size_t dot = 0;
  while (dot < rest.size() && rest[dot] != '.') ++dot;
  if (dot == rest.size()) {
    segment = rest;
    rest = {};
    return false;
  }
  segment = rest.substr(0, dot);
  rest.remove_prefix(dot + 1);
  return true;
}

// Runs for every field step of every record: a few compares, inlined.
inline bool isMode(std::string_view mode, std::string_view name) {
  if (mode.size() != name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (mode[i] != name[i]) return false;
  }
  return true;
}

}  // namespace

bool holdsValue(const LogObject& object, std::string_view name) {
  const Value* value = object.find(name);
  return value != nullptr && !value->isNull();
}

std::optional<FieldSlot> getObjByPath(LogObject& record, std::string_view keyPath,
                                      std::string_view mode, bool override) {
  // A key without "." names a top-level field in every mode (only the
  // empty key, a last segment without a name, fails in the nested mode).
  std::string_view rest = keyPath;
  std::string_view segment;
  if (!keyPath.empty() && !nextSegment(rest, segment)) return FieldSlot{&record, keyPath};
  if (!isMode(mode, kNestedMode)) {
    if (isMode(mode, kLeafFlatMode)) {
      std::size_t dot = keyPath.rfind('.');
      return FieldSlot{&record, dot == std::string_view::npos ? keyPath : keyPath.substr(dot + 1)};
    }
    return FieldSlot{&record, keyPath};
  }

  LogObject* current = &record;
  rest = keyPath;
  while (nextSegment(rest, segment)) {
    Value* value = current->find(segment);
    if (value == nullptr || value->isNull()) return std::nullopt;
    LogObject* object = value->asObject();
    if (object == nullptr) {
      if (!override) return std::nullopt;
      value->data = LogObject();
      object = value->asObject();
    }
    current = object;
  }
  if (segment.empty()) return std::nullopt;
  return FieldSlot{current, segment};
}

std::optional<FieldSlot> createObjPath(LogObject& object, std::string_view keyPath) {
  LogObject* current = &object;
  std::string_view rest = keyPath;
  std::string_view segment;
  while (nextSegment(rest, segment)) {
    Value* value = current->find(segment);
    if (value == nullptr || value->isNull()) {
      value = &current->set(segment, Value(LogObject()));
    }
    LogObject* next = value->asObject();
    if (next == nullptr) return std::nullopt;
    current = next;
  }
  return FieldSlot{current, segment};
}

std::optional<std::string_view> getFatherPath(std::string_view keyPath, std::string_view mode) {
  if (!isMode(mode, kNestedMode)) return std::nullopt;
  std::size_t dot = keyPath.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  return keyPath.substr(0, dot);
}

std::string duplicateField(std::string_view name, const LogObject& object) {
  std::string candidate(name);
  if (!holdsValue(object, candidate)) return candidate;
  candidate.push_back('_');
  const std::size_t stem = candidate.size();
  for (std::uint64_t counter = 1;; ++counter) {
    char digits[24];
    char* end = std::to_chars(digits, digits + sizeof digits, counter).ptr;
    candidate.resize(stem);
    candidate.append(digits, end);
    if (!holdsValue(object, candidate)) return candidate;
  }
}

}  // namespace pelto::filter
