// LogObject: the record every input builds, every filter changes and every
// output encodes. It is created and dropped once per line or event, so it is
// kept flat: fields live in one vector sorted by key in byte order, which is
// also the order the JSON writer needs, and small records cost one allocation
// for the field array plus one per long text. Filters add and remove fields
// anywhere in that order; a field moves with every such change before or
// after it, so changes shift the shorter side of the array (see head_).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace pelto {

struct Field;
struct Value;

// A point in time: nanoseconds since the Unix epoch plus the zone offset the
// time was read in, so that it prints as it was read (RFC 3339).
struct TimePoint {
  std::int64_t unix_nanos = 0;
  std::int32_t utc_offset_seconds = 0;

  friend bool operator==(const TimePoint&, const TimePoint&) = default;
};

struct Null {
  friend bool operator==(Null, Null) { return true; }
};

class LogObject {
 public:
  LogObject() = default;
  LogObject(std::initializer_list<Field> fields);
  // Special members are defined below, once Field is complete.
  LogObject(const LogObject&);
  LogObject(LogObject&&) noexcept;
  LogObject& operator=(const LogObject&);
  LogObject& operator=(LogObject&&) noexcept;
  ~LogObject();

  // Returns the value under `key`, or nullptr when there is none.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }

  // Stores `value` under `key`, replacing any value already there; returns it.
  Value& set(std::string_view key, Value value);
  // The value under `key`, added as null when there is none.
  Value& findOrAdd(std::string_view key);
  // Sets keys[i] to the text texts[i] for every i, as set() would one after
  // the other, but in one pass that moves each field already present at
  // most once. `keys` ascend in byte order with no key twice; neither keys
  // nor texts may point into the fields of this object.
  void setTexts(std::span<const std::string_view> keys, std::span<const std::string_view> texts);
  // Removes `key`; returns whether it was present.
  bool erase(std::string_view key);

  // Builds the object from fields in any order without a lookup per field.
  // Where a key repeats, the last value wins (as in JSON decoding).
  static LogObject fromUnordered(std::vector<Field> fields);

  std::size_t size() const;
  bool empty() const;
  void clear();
  void reserve(std::size_t n);
  // Makes room for `n` more fields. Grows to at least twice the size and to
  // no less than eight fields, so that a run of steps adding a few fields
  // each reallocates once between them.
  void reserveMore(std::size_t n);

  // Fields in ascending byte order of their keys.
  std::vector<Field>::const_iterator begin() const;
  std::vector<Field>::const_iterator end() const;
  std::vector<Field>::iterator begin();
  std::vector<Field>::iterator end();

  friend bool operator==(const LogObject& a, const LogObject& b);

 private:
  // Adds a field after the last one, or before `it`.
  Value& append(std::string_view key, Value value);
  Value& insert(std::vector<Field>::iterator it, std::string_view key, Value value);
  // Moves the fields into an array of `capacity` (at least size()).
  void regrow(std::size_t capacity);

  // fields_[head_, end) are the fields, sorted by key, keys unique. The
  // head_ elements before them are spent (moved from): removing or adding
  // a field in the first half of the array shifts the fields before it
  // rather than the ones after it, into or out of that room.
  std::vector<Field> fields_;
  std::size_t head_ = 0;
};

using List = std::vector<Value>;

struct Value {
  // The order of the alternatives is part of the interface: kind() is the
  // index of the alternative.
  enum class Kind { kNull, kBool, kDouble, kInt, kUint, kString, kTime, kObject, kList };

  std::variant<Null, bool, double, std::int64_t, std::uint64_t, std::string, TimePoint, LogObject,
               List>
      data;

  Value();
  Value(Null);
  Value(bool b);
  Value(double d);
  Value(std::int64_t i);
  Value(std::uint64_t u);
  Value(int i);
  Value(std::string s);
  Value(std::string_view s);
  Value(const char* s);
  Value(TimePoint t);
  Value(LogObject o);
  Value(List l);

  Kind kind() const { return static_cast<Kind>(data.index()); }
  bool isNull() const { return kind() == Kind::kNull; }

  // Typed access; nullptr when the value is of another kind.
  const std::string* asString() const { return std::get_if<std::string>(&data); }
  std::string* asString() { return std::get_if<std::string>(&data); }
  const LogObject* asObject() const { return std::get_if<LogObject>(&data); }
  LogObject* asObject() { return std::get_if<LogObject>(&data); }
  const List* asList() const { return std::get_if<List>(&data); }
  List* asList() { return std::get_if<List>(&data); }
  const double* asDouble() const { return std::get_if<double>(&data); }

  friend bool operator==(const Value& a, const Value& b) { return a.data == b.data; }
};

struct Field {
  std::string key;
  Value value;

  // Spelled out, not left to aggregate initialisation: fields are built in
  // place by emplace_back, which needs a constructor with older compilers.
  Field() = default;
  Field(std::string k, Value v) : key(std::move(k)), value(std::move(v)) {}
  // A text field built in place, without a key or a value built apart first.
  Field(std::in_place_t, std::string_view k, std::string_view text) : key(k), value(text) {}

  friend bool operator==(const Field& a, const Field& b) = default;
};

// Defined here, where Field is complete: vector's members are constexpr in
// C++20, and some compilers instantiate them where they are first named.
inline std::size_t LogObject::size() const { return fields_.size() - head_; }
inline bool LogObject::empty() const { return fields_.size() == head_; }
inline void LogObject::clear() {
  fields_.clear();
  head_ = 0;
}
inline std::vector<Field>::const_iterator LogObject::begin() const {
  return fields_.cbegin() + static_cast<std::ptrdiff_t>(head_);
}
inline std::vector<Field>::const_iterator LogObject::end() const { return fields_.cend(); }
inline std::vector<Field>::iterator LogObject::begin() {
  return fields_.begin() + static_cast<std::ptrdiff_t>(head_);
}
inline std::vector<Field>::iterator LogObject::end() { return fields_.end(); }
inline LogObject::LogObject(const LogObject& other) : fields_(other.begin(), other.end()) {}
inline LogObject::LogObject(LogObject&& other) noexcept
    : fields_(std::move(other.fields_)), head_(other.head_) {
  other.clear();
}
inline LogObject& LogObject::operator=(LogObject&& other) noexcept {
  // `other` may live inside a field that this assignment drops: everything
  // is taken from it before the old fields go.
  std::vector<Field> fields = std::move(other.fields_);
  const std::size_t head = other.head_;
  other.head_ = 0;
  fields_ = std::move(fields);
  head_ = head;
  return *this;
}
inline LogObject& LogObject::operator=(const LogObject& other) {
  LogObject copy(other);
  return *this = std::move(copy);
}
inline LogObject::~LogObject() = default;

inline Value::Value() = default;
inline Value::Value(Null) {}
inline Value::Value(bool b) : data(b) {}
inline Value::Value(double d) : data(d) {}
inline Value::Value(std::int64_t i) : data(i) {}
inline Value::Value(std::uint64_t u) : data(u) {}
inline Value::Value(int i) : data(static_cast<std::int64_t>(i)) {}
inline Value::Value(std::string s) : data(std::move(s)) {}
inline Value::Value(std::string_view s) : data(std::in_place_type<std::string>, s) {}
inline Value::Value(const char* s) : data(std::in_place_type<std::string>, s) {}
inline Value::Value(TimePoint t) : data(t) {}
inline Value::Value(LogObject o) : data(std::move(o)) {}
inline Value::Value(List l) : data(std::move(l)) {}

}  // namespace pelto
