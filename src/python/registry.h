// The module's surface: what the exec step registers, in order.
#pragma once

#include "python/py_ref.h"

namespace pelnar::py {

// One entry of the module surface. A class entry returns its (process-wide)
// class object; a function entry builds a built-in function bound to the
// module. Both return a new reference, or null with an exception set.
struct SurfaceEntry {
  PyObject* (*make)(PyObject* module);
};

}  // namespace pelnar::py
