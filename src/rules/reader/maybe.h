// Value wrappers of the rule records: `Maybe` for the rule language's
// optional keys and `Box` for owned, deeply copied sub-records.
#pragma once

#include <cassert>
#include <memory>
#include <optional>
#include <utility>

namespace pelnar::rules {

// Unset, or one value. An explicit null in a document never becomes a
// `Maybe`: the readers refuse it.
template <class T>
class Maybe {
 public:
  Maybe() = default;
  Maybe(T value) : v_(std::move(value)) {}

  bool is_set() const { return v_.has_value(); }
  explicit operator bool() const { return is_set(); }
  T& value() { assert(is_set()); return *v_; }
  const T& value() const { assert(is_set()); return *v_; }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  void set(T value) { v_ = std::move(value); }
  void reset() { v_.reset(); }
  // Moves the value out, leaving the field unset.
  std::optional<T> take() { return std::exchange(v_, std::nullopt); }

 private:
  std::optional<T> v_;
};

// An owning pointer with value semantics: copying a Box copies what it
// holds. Used for the recursive members of the rule records. A Box is never
// empty except after it was moved from.
template <class T>
class Box {
 public:
  Box() : p_(std::make_unique<T>()) {}
  Box(T value) : p_(std::make_unique<T>(std::move(value))) {}
  Box(const Box& other) : p_(std::make_unique<T>(*other.p_)) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other) {
    if (this != &other) p_ = std::make_unique<T>(*other.p_);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  T* get() { return p_.get(); }
  const T* get() const { return p_.get(); }

 private:
  std::unique_ptr<T> p_;
};

}  // namespace pelnar::rules
