// The synchronous index functions of the module surface; each maker builds
// the function bound to the module (a SurfaceEntry).
#pragma once

#include "python/py_ref.h"

namespace pelnar::py {

PyObject* make_index_build(PyObject* module);
PyObject* make_index_build_report(PyObject* module);
PyObject* make_index_search(PyObject* module);
PyObject* make_index_search_ranked(PyObject* module);
PyObject* make_index_tune(PyObject* module);
PyObject* make_index_node(PyObject* module);
PyObject* make_index_graph(PyObject* module);

}  // namespace pelnar::py
