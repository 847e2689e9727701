// Result<T, E>: a value or an error value. Failures of input and environment
// travel as values through the whole system; exceptions never cross a module
// boundary.
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace pelnar {

template <class E>
struct Err {
  E error;
  explicit Err(E e) : error(std::move(e)) {}
};

template <class E>
Err(E) -> Err<E>;

template <class T, class E>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class F, class = std::enable_if_t<std::is_constructible_v<E, F>>>
  Result(Err<F> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { assert(!ok()); return std::get<1>(v_); }
  const E& error() const& { assert(!ok()); return std::get<1>(v_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

// Result of an operation that yields nothing on success.
struct Unit {};

}  // namespace pelnar

// Early return on failure. PELNAR_TRY(expr) evaluates a Result (or anything
// with `explicit operator bool` and `error() &&`) and returns its error from
// the enclosing function; PELNAR_TRY_ASSIGN(decl, expr) also binds the value:
//   PELNAR_TRY_ASSIGN(auto rows, read_rows(file));
#define PELNAR_TRY(expr)                                         \
  do {                                                           \
    auto&& pelnar_try_r_ = (expr);                               \
    if (!pelnar_try_r_)                                          \
      return ::pelnar::Err(std::move(pelnar_try_r_).error());    \
  } while (0)

#define PELNAR_TRY_CAT_(a, b) a##b
#define PELNAR_TRY_CAT(a, b) PELNAR_TRY_CAT_(a, b)
#define PELNAR_TRY_ASSIGN(decl, expr) \
  PELNAR_TRY_ASSIGN_(PELNAR_TRY_CAT(pelnar_try_v_, __LINE__), decl, expr)
#define PELNAR_TRY_ASSIGN_(tmp, decl, expr)                      \
  auto&& tmp = (expr);                                           \
  if (!tmp) return ::pelnar::Err(std::move(tmp).error());        \
  decl = std::move(tmp).value()
