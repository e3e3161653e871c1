#pragma once
// A value or the reason there is none: the one error shape between the layers. The reason is a
// text by default; a caller that acts on which failure happened gets a typed reason `E`.
#include <cassert>
#include <optional>
#include <string>
#include <utility>

namespace marzipan {

template <class T, class E = std::string>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design, like std::optional
  static Result failure(E error) { return Result(std::move(error), 0); }

  bool ok() const noexcept { return value_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
  // Only on success: the checked build stops on a value read from a failure.
  const T& value() const& {
    assert(value_);
    return *value_;
  }
  T& value() & {
    assert(value_);
    return *value_;
  }
  T&& value() && {
    assert(value_);
    return std::move(*value_);
  }
  // The value, or `fallback` when the step failed.
  T value_or(T fallback) const& { return value_ ? *value_ : std::move(fallback); }
  const E& error() const noexcept { return error_; }

 private:
  Result(E error, int) : error_(std::move(error)) {}
  std::optional<T> value_;
  E error_{};
};

// A step that yields nothing but may fail.
struct Done {};
using Outcome = Result<Done>;

}  // namespace marzipan
