#include "python/tune_args.h"

#include <string>

#include "python/py_args.h"
#include "python/py_util.h"

namespace pelnar::py {

bool convert_tune_queries(PyObject* o, const char* param, std::vector<search::tune::TuneQuery>* out) {
  if (PyUnicode_Check(o)) {
    PyErr_SetString(PyExc_TypeError, "a str cannot be taken as a list of (query, expected) pairs");
    add_arg_note(param);
    return false;
  }
  if (!PySequence_Check(o)) {
    raise_not_instance(o, "Sequence", param);
    return false;
  }
  const Py_ssize_t n = PySequence_Size(o);
  if (n < 0) {
    add_arg_note(param);
    return false;
  }
  std::vector<search::tune::TuneQuery> queries;
  queries.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item = Ref::steal(PySequence_GetItem(o, i));
    if (!item) {
      add_arg_note(param);
      return false;
    }
    if (!PyTuple_Check(item.get()) || PyTuple_Size(item.get()) != 2) {
      PyErr_Format(PyExc_TypeError, "item %zd is not a tuple of two items (query, expected)",
                   static_cast<Py_ssize_t>(i));
      add_arg_note(param);
      return false;
    }
    search::tune::TuneQuery q;
    if (!convert_arg(PyTuple_GetItem(item.get(), 0), param, &q.query) ||
        !convert_arg(PyTuple_GetItem(item.get(), 1), param, &q.expected)) {
      return false;
    }
    queries.push_back(std::move(q));
  }
  *out = std::move(queries);
  return true;
}

}  // namespace pelnar::py
