// Errors of the services: values, never exceptions across a component.
//
// An `Error` is a message plus an optional cause, so a failure deep inside a
// component reaches the log with the context of every layer it crossed:
//
//     Error io = Error("connection reset by peer");
//     Error e  = Error::wrap("Error sending response: %w", io);
//     e.text()  == "Error sending response: connection reset by peer"
//     e.cause() -> io
//
// Invariants:
//   1. `text()` is the message with "%w" replaced by the cause's text; a
//      message without "%w" and with a cause reads "<message>: <cause>".
//   2. A code (for example a protocol error code) travels with the error;
//      `find_code()` walks the chain and returns the first non-zero one, so
//      wrapping never hides it.
//   3. `Error::join()` makes one error of several (shutdown collects the
//      failures of every step); its text is the texts joined by "\n", and
//      `is`/`find` (invariant 4) search every joined part, in order.
//   4. An error may carry a mark (an `ErrorMark` of static storage) and a
//      subject text: `is(mark)` and `find(mark)` see through every wrapping,
//      so callers test for a known error ("not found") or find a kind of
//      error (a coded job error and its job) however deep it sits.
//
// `Result<T>` holds either a value or an `Error`, like a function returning
// (value, error).  `Status` is `Result<void>`: success or an error.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace jorvane::svc {

// Identity of a kind of error; compared by address, so define one per kind
// with static storage.
struct ErrorMark {
  const char* name;
};

class Error {
 public:
  Error() = default;  // an empty message: only for containers
  explicit Error(std::string message, int code = 0) : message_(std::move(message)), code_(code) {}

  // Wraps `cause`: `format` may hold "%w" where the cause's text goes.
  static Error wrap(std::string format, Error cause, int code = 0);
  // One error standing for several; an empty list gives an empty error.
  static Error join(const std::vector<Error>& errors);

  // The full text, causes included (invariant 1).
  std::string text() const;
  const std::string& message() const { return message_; }
  int code() const { return code_; }
  // The first non-zero code along the chain, 0 when none.
  int find_code() const;
  const Error* cause() const { return cause_.get(); }

  // Invariant 4: marks and subjects.
  Error& set_mark(const ErrorMark& mark, std::string subject = {}) {
    mark_ = &mark;
    subject_ = std::move(subject);
    return *this;
  }
  const ErrorMark* mark() const { return mark_; }
  const std::string& subject() const { return subject_; }
  // The outermost error of the chain carrying `mark`, nullptr when none.
  const Error* find(const ErrorMark& mark) const;
  bool is(const ErrorMark& mark) const { return find(mark) != nullptr; }

 private:
  std::string message_;
  int code_ = 0;
  const ErrorMark* mark_ = nullptr;
  std::string subject_;
  std::shared_ptr<const Error> cause_;
  std::vector<Error> parts_;  // of a join
};

// The printf-like "%d"/"%s" of the services' fixed texts with the value
// written in.  Kept tiny on purpose: texts are fixed, values are few.
std::string format_text(std::string_view format, std::initializer_list<std::string_view> args);

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit like a return value
  Result(Error error) : v_(std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)) {}  // NOLINT
  static Status success() { return Status(); }

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

}  // namespace jorvane::svc
