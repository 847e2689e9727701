// The index classes of the module: Index (a pinned view of one generation),
// NodeInfo and BuildReport (read-only typed answers). Each class object is
// made once per process on first use.
#pragma once

#include "index/driver/build.h"
#include "python/index_ops.h"
#include "python/py_ref.h"

namespace pelnar::py {

struct IndexObject {
  PyObject ob_base;
  ops::Pinned* pinned;  // set once by Index.open, never changed
};

// Class objects (borrowed; null with an exception set on failure).
PyTypeObject* index_type();
PyTypeObject* node_info_type();
PyTypeObject* build_report_type();

// New instances (null with an exception set on failure).
PyObject* new_node_info(const ops::NodeFields& fields);
PyObject* new_build_report(const index::IndexReport& report);

}  // namespace pelnar::py
