/*
 * Reads the `queries` argument item by item into TuneQuery values, checking the shape of each
 * tuple before its two parts are converted.
 */
#include "python/tune_args.h"

#include <string>

#include "python/py_args.h"
#include "python/py_util.h"

namespace pelnar::py {

bool convert_tune_queries(PyObject* o, const char* param, std::vector<search::tune::TuneQuery>* out) {
  return convert_items(o, param, "a str cannot be taken as a list of (query, expected) pairs", out,
                       [param](PyObject* item, Py_ssize_t i, search::tune::TuneQuery* q) {
                         // The size is tested before the items are fetched below. A list of two
                         // items is refused as well.
                         if (!PyTuple_Check(item) || PyTuple_Size(item) != 2) {
                           PyErr_Format(PyExc_TypeError, "item %zd is not a tuple of two items (query, expected)",
                                        i);
                           add_arg_note(param);
                           return false;
                         }
                         // If the query fails, the expected text is not converted, so the first
                         // exception stands.
                         return convert_arg(PyTuple_GetItem(item, 0), param, &q->query) &&
                                convert_arg(PyTuple_GetItem(item, 1), param, &q->expected);
                       });
}

}  // namespace pelnar::py
