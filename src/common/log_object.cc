#include "common/log_object.h"

#include <algorithm>

namespace pelto {

namespace {
bool keyLess(const Field& f, std::string_view key) { return std::string_view(f.key) < key; }
}  // namespace

LogObject::LogObject(std::initializer_list<Field> fields)
    : LogObject(fromUnordered(std::vector<Field>(fields))) {}

std::vector<Field>::iterator LogObject::lowerBound(std::string_view key) {
  return std::lower_bound(fields_.begin(), fields_.end(), key, keyLess);
}

const Value* LogObject::find(std::string_view key) const {
  return const_cast<LogObject*>(this)->find(key);
}

Value* LogObject::find(std::string_view key) {
  auto it = lowerBound(key);
  if (it == fields_.end() || it->key != key) return nullptr;
  return &it->value;
}

Value& LogObject::set(std::string_view key, Value value) {
  // Decoders and builders mostly add keys in order: append without a search.
  if (fields_.empty() || std::string_view(fields_.back().key) < key) {
    return fields_.emplace_back(Field{std::string(key), std::move(value)}).value;
  }
  auto it = lowerBound(key);
  if (it != fields_.end() && it->key == key) {
    it->value = std::move(value);
    return it->value;
  }
  return fields_.insert(it, Field{std::string(key), std::move(value)})->value;
}

bool LogObject::erase(std::string_view key) {
  auto it = lowerBound(key);
  if (it == fields_.end() || it->key != key) return false;
  fields_.erase(it);
  return true;
}

LogObject LogObject::fromUnordered(std::vector<Field> fields) {
  LogObject obj;
  std::stable_sort(fields.begin(), fields.end(),
                   [](const Field& a, const Field& b) { return a.key < b.key; });
  // Keep the last of each run of equal keys.
  auto out = fields.begin();
  for (auto it = fields.begin(); it != fields.end(); ++it) {
    auto next = it + 1;
    if (next != fields.end() && next->key == it->key) continue;
    if (out != it) *out = std::move(*it);
    ++out;
  }
  fields.erase(out, fields.end());
  obj.fields_ = std::move(fields);
  return obj;
}

bool operator==(const LogObject& a, const LogObject& b) { return a.fields_ == b.fields_; }

}  // namespace pelto
