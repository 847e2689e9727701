// The synchronous index functions: each converts its arguments, releases
// the interpreter lock for the whole operation, and builds the Python
// result (or raises RuntimeError with the failure text) once it holds the
// lock again.

#include <string>

#include "python/index_functions.h"
#include "python/index_py.h"
#include "python/py_args.h"
#include "python/py_util.h"
#include "search/graph_query.h"

namespace pelnar::py {
namespace {

PyObject* fn_index_node(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const kNames[] = {"index_dir", "id", nullptr};
  static const Signature kSig{"index_node()", kNames, 2};
  std::string index_dir;
  uint64_t id = 0;
  if (!parse_args(kSig, args, kwargs, &index_dir, &id)) return nullptr;
  return guarded([&]() -> PyObject* {
    auto fields = without_lock([&] { return ops::node_fields(index_dir, id); });
    if (!fields) return raise_failure(fields.error());
    return new_node_info(fields.value());
  });
}

PyObject* fn_index_graph(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const kNames[] = {"index_dir", "verb", "name", "path", "kind", "id", "all", "ids", nullptr};
  static const Signature kSig{"index_graph()", kNames, 3};
  std::string index_dir, verb;
  index::GraphTarget target;
  if (!parse_args(kSig, args, kwargs, &index_dir, &verb, &target.name, &target.path, &target.kind, &target.id,
                  &target.all, &target.ids)) {
    return nullptr;
  }
  return guarded([&]() -> PyObject* {
    auto text = without_lock([&] { return search::graph_query_selected(index_dir, verb, target); });
    if (!text) return raise_error(text.error());
    return to_str(text.value());
  });
}

PyMethodDef kIndexNode = {
    "index_node", cf(fn_index_node), kArgs, "index_node(index_dir, id)\n--\n\nFetch one node by id."};
PyMethodDef kIndexGraph = {
    "index_graph", cf(fn_index_graph), kArgs,
    "index_graph(index_dir, verb, name, path=None, kind=None, id=None, all=False, ids=False)\n--\n\n"
    "Graph query with the shared symbol-selector contract: ambiguous names return candidate\n"
    "listings; refine with `path`/`kind`/`id`, or `all=True` to merge namesakes."};

}  // namespace

PyObject* make_index_node(PyObject* module) { return module_function(&kIndexNode, module); }
PyObject* make_index_graph(PyObject* module) { return module_function(&kIndexGraph, module); }

}  // namespace pelnar::py
