// The `queries` argument of index_tune and tune: a sequence (a str is
// refused) of tuples of exactly two items, the query (str) and the expected
// text (str or None), in order.
#pragma once

#include <vector>

#include "python/py_ref.h"
#include "search/tune.h"

namespace pelnar::py {

// False with TypeError (noting `param`) on the first element that is not
// such a tuple, before anything is searched.
bool convert_tune_queries(PyObject* o, const char* param, std::vector<search::tune::TuneQuery>* out);

}  // namespace pelnar::py
