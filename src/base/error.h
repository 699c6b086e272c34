// Errors are values: an Error is empty on success and carries a message
// otherwise. Callers that must tell failures apart test code(), never the
// text; systemCode() is the operating system's own number, kept for
// messages and diagnosis only (errno and Win32 numbers overlap).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace pelto {

// The conditions callers tell apart. One list for every layer, so that two
// layers' conditions can never be mistaken for each other.
enum class ErrorCode {
  kNone,   // no error
  kOther,  // a failure no caller tells apart from the rest

  // Files, directories and locks.
  kNotFound,       // the file or a directory on its path does not exist
  kAlreadyExists,  // makeDirectory: the path exists
  kFileTooLarge,   // larger than the limit the reader set
  kLockHeld,       // another process holds the lock

  // Sockets.
  kTimedOut,
  kConnectionRefused,
  kConnectionReset,
  kConnectionClosed,  // the peer ended the stream in order
  kTlsFailed,         // a TLS handshake, certificate check or record failed
  kUnaskedGreeting,   // a collector opened with its shared-key greeting (HELO)

  // The event log API: the buffer given was too small for the answer; a
  // query it cannot read; a channel the host does not have.
  kInsufficientBuffer,
  kInvalidQuery,
  kChannelNotFound,
  // No account is known for a security identifier.
  kUnknownAccount,

  // Command-line options.
  kOptionHelpRequested,  // -h or -help: show the usage, not a real fault
  kOptionInvalid,        // unknown option, missing or bad value

  // Inputs.
  kTailingError,
  kNoEventsError,
  kDamagedFile,      // a position or header file that exists but cannot be used
  kForeignPosition,  // a position file that holds another file's offset
  kHeadersNotFound,  // a CSV position with no column names to go with it
  kNoPositionFile,   // no position file is stored (yet)
  kOtherFile,        // a position stored for a file the path no longer names

  // Filters.
  kKeyNotFound,
  kNoMatchFound,
  kCompileError,
};

// The enumerator's name without its "k", for test failures and diagnosis.
std::string_view errorCodeName(ErrorCode code);

class [[nodiscard]] Error {
 public:
  Error() = default;  // no error
  // `systemCode` is the operating system's number behind the failure, 0
  // when there is none.
  explicit Error(std::string message, ErrorCode code = ErrorCode::kOther, int systemCode = 0)
      : message_(std::move(message)), code_(code), systemCode_(systemCode) {
    if (message_.empty()) message_ = "unknown error";
    if (code_ == ErrorCode::kNone) code_ = ErrorCode::kOther;
  }

  explicit operator bool() const { return !message_.empty(); }
  bool ok() const { return message_.empty(); }
  const std::string& message() const { return message_; }
  ErrorCode code() const { return code_; }
  int systemCode() const { return systemCode_; }

 private:
  std::string message_;
  ErrorCode code_ = ErrorCode::kNone;
  int systemCode_ = 0;
};

// A value or the error that prevented it.
template <class T>
class [[nodiscard]] Result {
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

inline std::string_view errorCodeName(ErrorCode code) {
  switch (code) {
    case ErrorCode::kNone:
      return "None";
    case ErrorCode::kOther:
      return "Other";
    case ErrorCode::kNotFound:
      return "NotFound";
    case ErrorCode::kAlreadyExists:
      return "AlreadyExists";
    case ErrorCode::kFileTooLarge:
      return "FileTooLarge";
    case ErrorCode::kLockHeld:
      return "LockHeld";
    case ErrorCode::kTimedOut:
      return "TimedOut";
    case ErrorCode::kConnectionRefused:
      return "ConnectionRefused";
    case ErrorCode::kConnectionReset:
      return "ConnectionReset";
    case ErrorCode::kConnectionClosed:
      return "ConnectionClosed";
    case ErrorCode::kTlsFailed:
      return "TlsFailed";
    case ErrorCode::kUnaskedGreeting:
      return "UnaskedGreeting";
    case ErrorCode::kInsufficientBuffer:
      return "InsufficientBuffer";
    case ErrorCode::kUnknownAccount:
      return "UnknownAccount";
    case ErrorCode::kInvalidQuery:
      return "InvalidQuery";
    case ErrorCode::kChannelNotFound:
      return "ChannelNotFound";
    case ErrorCode::kOptionHelpRequested:
      return "OptionHelpRequested";
    case ErrorCode::kOptionInvalid:
      return "OptionInvalid";
    case ErrorCode::kTailingError:
      return "TailingError";
    case ErrorCode::kNoEventsError:
      return "NoEventsError";
    case ErrorCode::kDamagedFile:
      return "DamagedFile";
    case ErrorCode::kForeignPosition:
      return "ForeignPosition";
    case ErrorCode::kHeadersNotFound:
      return "HeadersNotFound";
    case ErrorCode::kNoPositionFile:
      return "NoPositionFile";
    case ErrorCode::kOtherFile:
      return "OtherFile";
    case ErrorCode::kKeyNotFound:
      return "KeyNotFound";
    case ErrorCode::kNoMatchFound:
      return "NoMatchFound";
    case ErrorCode::kCompileError:
      return "CompileError";
  }
  return "?";
}

// Test failures and diagnostics print the name rather than the number. A
// template, so that this header need not pull in the streams.
template <class Stream>
auto operator<<(Stream& out, ErrorCode code) -> decltype(out << errorCodeName(code)) {
  return out << errorCodeName(code);
}

}  // namespace pelto
