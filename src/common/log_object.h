// LogObject: the record every input builds, every filter changes and every
// output encodes. It is created and dropped once per line or event, so it is
// kept flat: fields live in one vector sorted by key in byte order, which is
// also the order the JSON writer needs, and small records cost one allocation
// for the field array plus one per long text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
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
  // Removes `key`; returns whether it was present.
  bool erase(std::string_view key);

  // Builds the object from fields in any order without a lookup per field.
  // Where a key repeats, the last value wins (as in JSON decoding).
  static LogObject fromUnordered(std::vector<Field> fields);

  std::size_t size() const;
  bool empty() const;
  void clear();
  void reserve(std::size_t n);

  // Fields in ascending byte order of their keys.
  std::vector<Field>::const_iterator begin() const;
  std::vector<Field>::const_iterator end() const;
  std::vector<Field>::iterator begin();
  std::vector<Field>::iterator end();

  friend bool operator==(const LogObject& a, const LogObject& b);

 private:
  std::vector<Field>::iterator lowerBound(std::string_view key);
  std::vector<Field> fields_;  // sorted by key, keys unique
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

  friend bool operator==(const Field& a, const Field& b) = default;
};

// Defined here, where Field is complete: vector's members are constexpr in
// C++20, and some compilers instantiate them where they are first named.
inline std::size_t LogObject::size() const { return fields_.size(); }
inline bool LogObject::empty() const { return fields_.empty(); }
inline void LogObject::clear() { fields_.clear(); }
inline void LogObject::reserve(std::size_t n) { fields_.reserve(n); }
inline std::vector<Field>::const_iterator LogObject::begin() const { return fields_.cbegin(); }
inline std::vector<Field>::const_iterator LogObject::end() const { return fields_.cend(); }
inline std::vector<Field>::iterator LogObject::begin() { return fields_.begin(); }
inline std::vector<Field>::iterator LogObject::end() { return fields_.end(); }
inline LogObject::LogObject(const LogObject&) = default;
inline LogObject::LogObject(LogObject&&) noexcept = default;
inline LogObject& LogObject::operator=(const LogObject&) = default;
inline LogObject& LogObject::operator=(LogObject&&) noexcept = default;
inline LogObject::~LogObject() = default;

inline Value::Value() = default;
inline Value::Value(Null) {}
inline Value::Value(bool b) : data(b) {}
inline Value::Value(double d) : data(d) {}
inline Value::Value(std::int64_t i) : data(i) {}
inline Value::Value(std::uint64_t u) : data(u) {}
inline Value::Value(int i) : data(static_cast<std::int64_t>(i)) {}
inline Value::Value(std::string s) : data(std::move(s)) {}
inline Value::Value(std::string_view s) : data(std::string(s)) {}
inline Value::Value(const char* s) : data(std::string(s)) {}
inline Value::Value(TimePoint t) : data(t) {}
inline Value::Value(LogObject o) : data(std::move(o)) {}
inline Value::Value(List l) : data(std::move(l)) {}

}  // namespace pelto
