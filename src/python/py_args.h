// The one argument parser of the index entry points (functions, Index
// methods, awaitables, model functions). Every parameter may be passed by
// position or by keyword. Binding checks come first and raise TypeError with
// the interpreter's wording ("index_node() missing 1 required positional
// argument: 'id'"); then the values are converted in parameter order, and the
// first failure raises its own TypeError or OverflowError with the note
// "while processing '<parameter>'", its message naming the parameter:
// "index_node() argument 'id': can't convert negative int to unsigned".
//
//   static const char* const kNames[] = {"index_dir", "id", nullptr};
//   static const Signature kSig{"index_node()", kNames, 2};
//   std::string dir; uint64_t id = 0;
//   if (!parse_args(kSig, args, kwargs, &dir, &id)) return nullptr;
//
// What each output type accepts:
//   std::string                       a str (bytes and path objects refused)
//   PathArg                           a str naming a file or directory: an
//                                     empty one or one holding NUL raises
//                                     ValueError naming the parameter
//   uint64_t                          an int 0..2^64-1, or an object with __index__
//   uint32_t                          an int 0..2^32-1
//   bool                              a bool or a NumPy bool (an int is refused)
//   std::vector<std::string>          a sequence of str other than a str itself
//   std::optional<T>                  None, or what T accepts
//   PyObject*                         anything, borrowed (the caller converts it)
//   Converted<T>                      what its own conversion function accepts
// An output keeps its initial value (the default) when the argument is
// omitted; a required parameter is never omitted past the binding checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "python/py_ref.h"

namespace pelnar::py {

struct Signature {
  const char* display;       // "index_node()" or, for a method, "Index.why()"
  const char* const* names;  // parameter names, null-terminated
  size_t required;           // the first `required` parameters have no default
};

// Binds positional and keyword arguments to `slots` (`nslots`, one per
// parameter, borrowed, null when omitted). False with TypeError set on a
// surplus, repeated, unknown or missing argument (SystemError when the
// signature does not have `nslots` parameters).
bool bind_args(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** slots, size_t nslots);

// The length of `o`, a sequence that is not a str (refused with TypeError
// `str_message`); -1 with the exception and the note naming `param` set.
Py_ssize_t sequence_length(PyObject* o, const char* param, const char* str_message);
// Item `i` of the sequence `o` (new reference); null with the exception and
// the note naming `param` set.
PyObject* sequence_item(PyObject* o, Py_ssize_t i, const char* param);

// Converts such a sequence item by item with `convert(item, i, &value)`,
// which sets the exception when it returns false.
template <class T, class Convert>
bool convert_items(PyObject* o, const char* param, const char* str_message, std::vector<T>* out,
                   Convert convert) {
  const Py_ssize_t n = sequence_length(o, param, str_message);
  if (n < 0) return false;
  std::vector<T> items;
  items.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item = Ref::steal(sequence_item(o, i, param));
    if (!item) return false;
    T value;
    if (!convert(item.get(), i, &value)) return false;
    items.push_back(std::move(value));
  }
  *out = std::move(items);
  return true;
}

// The text of a path argument (src, out, index_dir, a model root); used
// as the string it is.
struct PathArg : std::string {
  using std::string::string;
};

// The conversions; each false with the exception (and the note naming
// `param`) set.
bool convert_arg(PyObject* o, const char* param, std::string* out);
bool convert_arg(PyObject* o, const char* param, PathArg* out);
bool convert_arg(PyObject* o, const char* param, uint64_t* out);
bool convert_arg(PyObject* o, const char* param, uint32_t* out);
bool convert_arg(PyObject* o, const char* param, bool* out);
bool convert_arg(PyObject* o, const char* param, std::vector<std::string>* out);
inline bool convert_arg(PyObject* o, const char*, PyObject** out) {
  *out = o;
  return true;
}
template <class T>
bool convert_arg(PyObject* o, const char* param, std::optional<T>* out) {
  if (o == Py_None) {
    out->reset();
    return true;
  }
  T value{};
  if (!convert_arg(o, param, &value)) return false;
  *out = std::move(value);
  return true;
}

// A parameter with a conversion of its own, run in parameter order like
// the others; `convert` sets the exception and the note on failure.
template <class T>
struct Converted {
  bool (*convert)(PyObject* o, const char* param, T* out);
  T value{};
};
template <class T>
bool convert_arg(PyObject* o, const char* param, Converted<T>* out) {
  return out->convert(o, param, &out->value);
}

namespace detail {
// Names parameter `i` of `sig` in the message of the conversion failure
// being raised.
void name_failed_arg(const Signature& sig, size_t i);

template <size_t N>
bool convert_each(const Signature&, PyObject* const*) {
  return true;
}
template <size_t N, class T, class... Rest>
bool convert_each(const Signature& sig, PyObject* const* slots, T* out, Rest*... rest) {
  if (slots[N] != nullptr && !convert_arg(slots[N], sig.names[N], out)) {
    name_failed_arg(sig, N);
    return false;
  }
  return convert_each<N + 1>(sig, slots, rest...);
}
}  // namespace detail

// Binds, then converts every given argument into its output, in parameter
// order. The outputs must match the signature's parameters one for one.
template <class... Outs>
bool parse_args(const Signature& sig, PyObject* args, PyObject* kwargs, Outs*... outs) {
  PyObject* slots[sizeof...(Outs) + 1] = {};
  if (!bind_args(sig, args, kwargs, slots, sizeof...(Outs))) return false;
  return detail::convert_each<0>(sig, slots, outs...);
}

}  // namespace pelnar::py
