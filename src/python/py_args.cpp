/*
 * Turns a Python call's arguments into C++ values in two stages. bind_args sorts positional and
 * keyword arguments into one borrowed slot per parameter and settles every question of count and
 * name; only then do the convert_arg overloads, picked by output type, check and copy the values.
 * A failure at either stage leaves a Python exception set and returns false, or -1 or null from
 * the sequence helpers, so callers just return.
 */
#include "python/py_args.h"

#include <limits>
#include <string_view>

#include "index/ownership.h"
#include "python/py_util.h"

namespace pelnar::py {
namespace {

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'".
std::string join_names(const std::vector<const char*>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      // The comma appears only from three names up, while the last name gets "and" from two names
      // up.
      if (names.size() > 2) out += ",";
      out += " ";
      if (i + 1 == names.size()) out += "and ";
    }
    out += "'";
    out += names[i];
    out += "'";
  }
  return out;
}

}  // namespace

bool bind_args(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** slots, size_t nslots) {
  size_t nparams = 0;
  while (sig.names[nparams] != nullptr) ++nparams;
  // A mismatch here is a mistake in the calling C++ code rather than in the Python call, hence
  // SystemError. It is checked before any slot is written, since slots has room for nslots
  // entries.
  if (nparams != nslots || sig.required > nparams) {
    PyErr_Format(PyExc_SystemError, "%s: parameter list and outputs disagree", sig.display);
    return false;
  }
  for (size_t i = 0; i < nparams; ++i) slots[i] = nullptr;

  const size_t npos = args != nullptr ? static_cast<size_t>(PyTuple_Size(args)) : 0;
  if (npos > nparams) {
    const char* verb = npos == 1 ? "was" : "were";
    // Without optional parameters the message gives one number, as in "semantic_disable() takes 0
    // positional arguments but 1 was given"; otherwise it gives a range, such as "from 1 to 2" for
    // semantic_install().
    if (sig.required == nparams) {
      PyErr_Format(PyExc_TypeError, "%s takes %zu positional arguments but %zu %s given", sig.display,
                   nparams, npos, verb);
    } else {
      PyErr_Format(PyExc_TypeError, "%s takes from %zu to %zu positional arguments but %zu %s given",
                   sig.display, sig.required, nparams, npos, verb);
    }
    return false;
  }
  // Borrowed references: the slots stay valid only as long as the caller's args and kwargs do.
  for (size_t i = 0; i < npos; ++i) slots[i] = PyTuple_GetItem(args, static_cast<Py_ssize_t>(i));

  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      // nparams means "not found", and a key that is not a str keeps that value.
      size_t index = nparams;
      if (PyUnicode_Check(key)) {
        for (size_t i = 0; i < nparams; ++i) {
          if (PyUnicode_CompareWithASCIIString(key, sig.names[i]) == 0) {
            index = i;
            break;
          }
        }
      }
      if (index == nparams) {
        PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%S'", sig.display, key);
        return false;
      }
      // The first npos slots were filled by position, so a keyword for one of them is a repeat:
      // index_node("d", 5, id=6) has index 1 and npos 2. Two equal keywords cannot arrive, since
      // dict keys are unique.
      if (index < npos) {
        PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", sig.display,
                     sig.names[index]);
        return false;
      }
      slots[index] = value;
    }
  }

  std::vector<const char*> missing;
  // Runs after both kinds of argument are bound, so all missing names are reported together in
  // parameter order.
  for (size_t i = 0; i < sig.required; ++i) {
    if (slots[i] == nullptr) missing.push_back(sig.names[i]);
  }
  if (!missing.empty()) {
    const std::string names = join_names(missing);
    PyErr_Format(PyExc_TypeError, "%s missing %zu required positional %s: %s", sig.display, missing.size(),
                 missing.size() == 1 ? "argument" : "arguments", names.c_str());
    return false;
  }
  return true;
}

namespace detail {

// Must be called while the conversion's exception is still set, since it is that exception's
// message that gets the name.
void name_failed_arg(const Signature& sig, size_t i) {
  std::string head = sig.display;
  head += " argument '";
  head += sig.names[i];
  head += "'";
  name_in_message(head);
}

}  // namespace detail

bool convert_arg(PyObject* o, const char* param, std::string* out) {
  if (!PyUnicode_Check(o)) {
    raise_not_instance(o, "str", param);
    return false;
  }
  Py_ssize_t len = 0;
  const char* p = PyUnicode_AsUTF8AndSize(o, &len);
  if (p == nullptr) {  // lone surrogates
    add_arg_note(param);
    return false;
  }
  // The explicit length keeps any NUL characters inside the text.
  out->assign(p, static_cast<size_t>(len));
  return true;
}

bool convert_arg(PyObject* o, const char* param, PathArg* out) {
  // The cast selects the std::string overload; without it this function would call itself. The
  // text is already in the output when the path check refuses it, so the output must not be used
  // after false.
  if (!convert_arg(o, param, static_cast<std::string*>(out))) return false;
  if (auto complaint = index::path_argument_error(param, *out)) {
    PyErr_SetString(PyExc_ValueError, complaint->c_str());
    return false;
  }
  return true;
}

bool convert_arg(PyObject* o, const char* param, uint64_t* out) {
  Ref index = Ref::steal(PyNumber_Index(o));
  if (!index) {
    add_arg_note(param);
    return false;
  }
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  // The error value equals 2^64-1, which is also a valid argument, so only a pending exception
  // tells the two apart.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    add_arg_note(param);
    return false;
  }
  *out = v;
  return true;
}

bool convert_arg(PyObject* o, const char* param, uint32_t* out) {
  uint64_t wide = 0;
  if (!convert_arg(o, param, &wide)) return false;
  // Checked before narrowing, because the cast would wrap: 5000000000 would become 705032704.
  if (wide > std::numeric_limits<uint32_t>::max()) {
    PyErr_SetString(PyExc_OverflowError, "int too big to convert to an unsigned 32-bit integer");
    add_arg_note(param);
    return false;
  }
  *out = static_cast<uint32_t>(wide);
  return true;
}

bool convert_arg(PyObject* o, const char* param, bool* out) {
  if (PyBool_Check(o)) {
    *out = o == Py_True;
    return true;
  }
  // A NumPy boolean, recognised by its type's name so NumPy is never
  // imported here: numpy.bool_ (numpy.bool from NumPy 2).
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(o));
  Ref module = Ref::steal(PyObject_GetAttrString(type, "__module__"));
  Ref name = module ? Ref::steal(PyObject_GetAttrString(type, "__name__")) : Ref();
  // A failed lookup only means the type is not recognised, so its exception is dropped and the
  // ordinary "bool" refusal below is raised instead.
  if (!name) PyErr_Clear();
  if (name && PyUnicode_Check(module.get()) && PyUnicode_Check(name.get()) &&
      PyUnicode_CompareWithASCIIString(module.get(), "numpy") == 0 &&
      (PyUnicode_CompareWithASCIIString(name.get(), "bool_") == 0 ||
       PyUnicode_CompareWithASCIIString(name.get(), "bool") == 0)) {
    const int truth = PyObject_IsTrue(o);
    if (truth < 0) {
      add_arg_note(param);
      return false;
    }
    *out = truth != 0;
    return true;
  }
  raise_not_instance(o, "bool", param);
  return false;
}

Py_ssize_t sequence_length(PyObject* o, const char* param, const char* str_message) {
  // A str is itself a sequence, so without this check "abc" would be taken as the items "a", "b"
  // and "c".
  if (PyUnicode_Check(o)) {
    PyErr_SetString(PyExc_TypeError, str_message);
    add_arg_note(param);
    return -1;
  }
  if (!PySequence_Check(o)) {
    raise_not_instance(o, "Sequence", param);
    return -1;
  }
  const Py_ssize_t n = PySequence_Size(o);
  if (n < 0) add_arg_note(param);
  return n;
}

PyObject* sequence_item(PyObject* o, Py_ssize_t i, const char* param) {
  // Can fail even for an index below the reported length, for example when a class's __getitem__
  // raises.
  PyObject* item = PySequence_GetItem(o, i);
  if (item == nullptr) add_arg_note(param);
  return item;
}

bool convert_arg(PyObject* o, const char* param, std::vector<std::string>* out) {
  // The same param is passed for each item, so a bad item is reported under the name of the whole
  // list argument.
  return convert_items(o, param, "a str cannot be taken as a list of str", out,
                       [param](PyObject* item, Py_ssize_t, std::string* text) {
                         return convert_arg(item, param, text);
                       });
}

}  // namespace pelnar::py
