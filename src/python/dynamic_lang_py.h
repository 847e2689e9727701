// The module function `register_dynamic_language(dict)`.
#pragma once

#include "python/py_ref.h"

namespace pelnar::py {

// A surface entry: the built-in function bound to `module` (new reference).
PyObject* make_register_dynamic_language(PyObject* module);

}  // namespace pelnar::py
