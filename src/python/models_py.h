// The model functions of the module surface: semantic_install,
// semantic_enable and semantic_disable.
#pragma once

#include "python/py_ref.h"

namespace pelnar::py {

PyObject* make_semantic_install(PyObject* module);
PyObject* make_semantic_enable(PyObject* module);
PyObject* make_semantic_disable(PyObject* module);

}  // namespace pelnar::py
