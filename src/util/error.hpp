#pragma once
// Errors are values that carry one message; an absent error means success.
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace util {

struct Error {
  std::string message;
};

// The outcome of an operation that yields nothing: std::nullopt on success. A class of its
// own only so that an ignored outcome is a compile error; it is used as the optional it is.
class [[nodiscard]] Status : public std::optional<Error> {
 public:
  using std::optional<Error>::optional;
  Status(std::optional<Error> outcome)  // NOLINT: implicit on purpose
      : std::optional<Error>(std::move(outcome)) {}
};

inline Error MakeError(std::string message) { return Error{std::move(message)}; }

// Wraps an inner error with a prefix, e.g. Wrap("Login failed ", e).
inline Error Wrap(std::string_view prefix, const Error& inner) {
  return Error{std::string(prefix) + inner.message};
}

// A value or the error that prevented it.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::move(value)) {}                // NOLINT: implicit on purpose
  Result(Error error) : state_(std::move(error)) {}            // NOLINT
  bool ok() const { return std::holds_alternative<T>(state_); }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<T>(state_); }
  const T& value() const& { return std::get<T>(state_); }
  T&& value() && { return std::get<T>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const Error& error() const { return std::get<Error>(state_); }

 private:
  std::variant<T, Error> state_;
};

}  // namespace util
