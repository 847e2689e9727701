// The awaitable module functions and the `_async` methods of Index: each
// converts its arguments at the call, then hands the work of its
// synchronous twin to the worker pool and returns an asyncio future
// (async_dispatch). Argument values that the work checks fail the future,
// not the call.
#pragma once

#include "python/py_ref.h"

namespace pelnar::py {

// Module functions (SurfaceEntry makers), in their order of registration.
PyObject* make_build(PyObject* module);
PyObject* make_build_report(PyObject* module);
PyObject* make_search(PyObject* module);
PyObject* make_search_many(PyObject* module);
PyObject* make_node(PyObject* module);
PyObject* make_graph(PyObject* module);
PyObject* make_search_ranked(PyObject* module);
PyObject* make_tune(PyObject* module);
PyObject* make_install(PyObject* module);
PyObject* make_enable(PyObject* module);

// Index methods (`self` is an Index).
PyObject* index_node_async(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* index_nodes_async(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* index_related_async(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* index_reachable_async(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* index_why_async(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* index_search_async(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace pelnar::py
