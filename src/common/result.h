// One result type for every fallible operation: a value or an Error.
// Fast paths use FastPath<T>, which adds a third answer, "not applicable",
// on which the caller falls back to the general path.
#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/error.h"

namespace zarn {

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}
  template <class U>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
             !std::is_same_v<std::decay_t<U>, Error> && !std::is_same_v<std::decay_t<U>, Result>)
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { assert(!ok()); return std::get<1>(v_); }
  Error&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, Error> v_;
};

// Result<void>: success or an Error.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : err_(std::move(error)) {}

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const& { assert(!ok()); return *err_; }
  Error&& error() && { assert(!ok()); return std::move(*err_); }

 private:
  std::optional<Error> err_;
};

using Status = Result<void>;
inline Status ok_status() { return Status(); }

// The "not applicable" answer of fast paths; never an error.
struct NotApplicable {};
inline constexpr NotApplicable not_applicable{};

template <class T>
class [[nodiscard]] FastPath {
 public:
  FastPath(NotApplicable) : v_(std::in_place_index<0>) {}
  FastPath(T value) : v_(std::in_place_index<1>, std::move(value)) {}
  FastPath(Error error) : v_(std::in_place_index<2>, std::move(error)) {}

  bool applicable() const { return v_.index() != 0; }
  bool ok() const { return v_.index() == 1; }
  bool is_error() const { return v_.index() == 2; }

  T& value() & { assert(ok()); return std::get<1>(v_); }
  T&& value() && { assert(ok()); return std::get<1>(std::move(v_)); }
  const T& value() const& { assert(ok()); return std::get<1>(v_); }
  const Error& error() const& { assert(is_error()); return std::get<2>(v_); }
  Error&& error() && { assert(is_error()); return std::get<2>(std::move(v_)); }

  // An answer without a value (an error, or not applicable) handed on as
  // another fast path's answer.
  template <class U>
  FastPath<U> without_value() && {
    assert(!ok());
    if (is_error()) return std::get<2>(std::move(v_));
    return not_applicable;
  }

 private:
  std::variant<std::monostate, T, Error> v_;
};

}  // namespace zarn

#define ZARN_CONCAT_INNER(a, b) a##b
#define ZARN_CONCAT(a, b) ZARN_CONCAT_INNER(a, b)

// Returns the error of a Status or Result expression from the enclosing function.
#define ZARN_TRY(expr)                                   \
  do {                                                   \
    auto&& _zarn_st = (expr);                            \
    if (!_zarn_st.ok()) return std::move(_zarn_st).error(); \
  } while (0)

#define ZARN_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                               \
  if (!tmp.ok()) return std::move(tmp).error();    \
  lhs = std::move(tmp).value()

// ZARN_ASSIGN_OR_RETURN(auto x, compute());
#define ZARN_ASSIGN_OR_RETURN(lhs, expr) \
  ZARN_ASSIGN_OR_RETURN_IMPL(ZARN_CONCAT(_zarn_r_, __LINE__), lhs, expr)
