// A thin owning handle over PyObject* for the stable ABI.
#pragma once

#ifndef Py_LIMITED_API
#error "the module is built against the stable ABI"
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace pelnar::py {

// Owns one strong reference (or none).
class Ref {
 public:
  Ref() = default;
  // Takes ownership of a new reference.
  static Ref steal(PyObject* o) { return Ref(o); }
  // Adds a reference to a borrowed object.
  static Ref borrow(PyObject* o) {
    Py_XINCREF(o);
    return Ref(o);
  }
  Ref(const Ref& other) : o_(other.o_) { Py_XINCREF(o_); }
  Ref(Ref&& other) noexcept : o_(std::exchange(other.o_, nullptr)) {}
  Ref& operator=(Ref other) noexcept {
    std::swap(o_, other.o_);
    return *this;
  }
  ~Ref() { Py_XDECREF(o_); }

  PyObject* get() const { return o_; }
  // Gives up ownership; the caller owns the reference.
  PyObject* release() { return std::exchange(o_, nullptr); }
  explicit operator bool() const { return o_ != nullptr; }

 private:
  explicit Ref(PyObject* o) : o_(o) {}
  PyObject* o_ = nullptr;
};

}  // namespace pelnar::py
