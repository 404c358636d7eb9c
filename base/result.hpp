// Errors as values. Every operation that can fail returns a Status or a Result<T>;
// nothing is thrown across components.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace lumaro {

/** A failure: a message meant for the user or the log, plus an optional kind tag so that
 *  callers can tell a few special failures apart (cancellation, a relay's own answer). */
struct Error {
  std::string message;
  /** Empty for ordinary failures; "canceled" and "deadline" for ended contexts. */
  std::string kind;

  Error() = default;
  explicit Error(std::string text, std::string tag = {})
      : message(std::move(text)), kind(std::move(tag)) {}
};

/** Success, or an Error. */
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  static Status success() { return Status(); }
  static Status failure(std::string message) { return Status(Error(std::move(message))); }

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const {
    assert(error_);
    return *error_;
  }
  /** The message, or the empty text on success. */
  const std::string& message() const {
    static const std::string empty;
    return error_ ? error_->message : empty;
  }

 private:
  std::optional<Error> error_;
};

/** A value of type T, or an Error. */
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : state_(std::move(error)) {}  // NOLINT: implicit by design
  Result(Status status) : state_(status.error()) {}  // only for failed statuses

  bool ok() const { return std::holds_alternative<T>(state_); }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<T>(state_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<T>(state_);
  }
  T&& value() && {
    assert(ok());
    return std::get<T>(std::move(state_));
  }
  const Error& error() const {
    assert(!ok());
    return std::get<Error>(state_);
  }
  Status status() const { return ok() ? Status() : Status(error()); }

 private:
  std::variant<T, Error> state_;
};

}  // namespace lumaro
