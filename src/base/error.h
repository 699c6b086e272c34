// Errors are values: an Error is empty on success and carries a message
// otherwise. Callers that must tell failures apart test kind(), never the text.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace pelto {

class Error {
 public:
  Error() = default;  // no error
  explicit Error(std::string message, int kind = 0) : message_(std::move(message)), kind_(kind) {
    if (message_.empty()) message_ = "unknown error";
  }

  explicit operator bool() const { return !message_.empty(); }
  bool ok() const { return message_.empty(); }
  const std::string& message() const { return message_; }
  int kind() const { return kind_; }

 private:
  std::string message_;
  int kind_ = 0;
};

// A value or the error that prevented it.
template <class T>
class Result {
 public:
  Result(T value) : data_(std::move(value)) {}
  Result(Error error) : data_(std::move(error)) {}

  bool ok() const { return data_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(data_); }
  const T& value() const { return std::get<0>(data_); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  // REQUIRES: !ok()
  const Error& error() const { return std::get<1>(data_); }

 private:
  std::variant<T, Error> data_;
};

}  // namespace pelto
