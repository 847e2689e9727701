// Index: a pinned view of one index generation. `Index.open` resolves the
// live generation once and loads its graph once; every query of the object
// answers from that generation, whatever later builds publish. The
// synchronous methods hold the interpreter lock for their whole run.

#include <string>

#include "python/index_py.h"
#include "python/awaitables.h"
#include "python/py_args.h"
#include "python/py_records.h"
#include "python/py_util.h"

namespace pelnar::py {
namespace {

// Relies on `pinned` being set: index_open stores it before handing the object out, and Python
// code cannot instantiate the type itself. The reference is good only while `self` is alive.
const ops::Pinned& pinned_of(PyObject* self) { return *reinterpret_cast<IndexObject*>(self)->pinned; }

// Loads everything before making the Python object, so a failed load leaves no half-built Index
// behind.
PyObject* index_open(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const kNames[] = {"index_dir", nullptr};
  static const Signature kSig{"Index.open()", kNames, 1};
  PathArg index_dir;
  if (!parse_args(kSig, args, kwargs, &index_dir)) return nullptr;
  return guarded([&]() -> PyObject* {
    auto pinned = ops::open_pinned(index_dir);
    if (!pinned) return raise_failure(pinned.error());
    // Fetched before `state` is allocated, so that a failure here has nothing to free.
    PyTypeObject* type = index_type();
    if (type == nullptr) return nullptr;
    // Held by a raw pointer because PyType_GenericAlloc only zero-fills the memory and runs no C++
    // constructors.
    auto* state = new ops::Pinned(std::move(pinned).value());
    PyObject* self = PyType_GenericAlloc(type, 0);
    if (self == nullptr) {
      // No object owns the state yet, so it is freed by hand. Once it is stored in `self`,
      // index_dealloc is responsible for it.
      delete state;
      return nullptr;
    }
    reinterpret_cast<IndexObject*>(self)->pinned = state;
    return self;
  });
}

// The state goes first, as `self` must not be read after free_instance. This drops one share of
// the graph; a copy of the shared pointer held elsewhere keeps the graph alive.
void index_dealloc(PyObject* self) {
  delete reinterpret_cast<IndexObject*>(self)->pinned;
  free_instance(self);
}

// May be an empty string, since generation_name returns one for a directory without a plain UTF-8
// name.
PyObject* index_generation(PyObject* self, void*) { return to_str(pinned_of(self).generation); }

PyObject* index_node(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const kNames[] = {"id", nullptr};
  static const Signature kSig{"Index.node()", kNames, 1};
  uint64_t id = 0;
  if (!parse_args(kSig, args, kwargs, &id)) return nullptr;
  return guarded([&]() -> PyObject* {
    auto record = ops::node(*pinned_of(self).kg, id);
    // An unknown id is an ordinary answer here, not an error.
    if (!record) Py_RETURN_NONE;
    return record_to_py(*record).release();
  });
}

// The order must match the pointers that index_nodes passes to parse_args. Only `name` is
// required; the others keep the defaults of ops::Selector, which are unset or false.
const char* const kSelectorNames[] = {"name", "path", "kind", "id", "all", nullptr};

PyObject* index_nodes(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature kSig{"Index.nodes()", kSelectorNames, 1};
  ops::Selector s;
  if (!parse_args(kSig, args, kwargs, &s.name, &s.path, &s.kind, &s.id, &s.all)) return nullptr;
  return guarded([&]() -> PyObject* {
    auto records = ops::nodes(*pinned_of(self).kg, s);
    if (!records) return raise_failure(records.error());
    return record_to_py(records.value()).release();
  });
}

PyObject* index_related(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const kNames[] = {"verb", "name", "path", "kind", "id", "all", nullptr};
  static const Signature kSig{"Index.related()", kNames, 2};
  std::string verb;
  ops::Selector s;
  if (!parse_args(kSig, args, kwargs, &verb, &s.name, &s.path, &s.kind, &s.id, &s.all)) return nullptr;
  return guarded([&]() -> PyObject* {
    // There is no error branch because a failure travels inside the SelectorAnswer, and
    // answer_to_py receives it like any other answer.
    return answer_to_py(ops::related(*pinned_of(self).kg, verb, s)).release();
  });
}

PyObject* index_reachable(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const kNames[] = {"name", "direction", "relations", "max_depth", "min_grade", "path",
                                       "kind", "id", "all", nullptr};
  static const Signature kSig{"Index.reachable()", kNames, 2};
  ops::Reach q;
  // An alias, so that parsing fills the selector inside `q` directly. Python's order puts `name`
  // first and the other selector arguments last, which is why `s` and `q` pointers alternate in
  // the call below.
  ops::Selector& s = q.selector;
  if (!parse_args(kSig, args, kwargs, &s.name, &q.direction, &q.relations, &q.max_depth, &q.min_grade, &s.path,
                  &s.kind, &s.id, &s.all)) {
    return nullptr;
  }
  // Values are checked by ops::reachable, not by the parser. With the direction "up", parsing
  // succeeds and the answer is a Failed saying that direction must be "in" or "out", got 'up'.
  return guarded([&]() -> PyObject* { return answer_to_py(ops::reachable(*pinned_of(self).kg, q)).release(); });
}

// Only `from_id` is required by the signature. Leaving out both `to_id` and `name` gets through
// parsing, and ops::why then refuses it with a text that is raised here.
PyObject* index_why(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const kNames[] = {"from_id", "to_id", "name", nullptr};
  static const Signature kSig{"Index.why()", kNames, 1};
  uint64_t from_id = 0;
  std::optional<uint64_t> to_id;
  std::optional<std::string> name;
  if (!parse_args(kSig, args, kwargs, &from_id, &to_id, &name)) return nullptr;
  return guarded([&]() -> PyObject* {
    auto records = ops::why(*pinned_of(self).kg, from_id, to_id, name);
    if (!records) return raise_failure(records.error());
    return record_to_py(records.value()).release();
  });
}

PyObject* index_search(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const kNames[] = {"query", "k", "path", "prefix", "kind", "lang", "exported", "exclude_tests",
                                       nullptr};
  static const Signature kSig{"Index.search()", kNames, 1};
  std::string query;
  uint64_t k = 10;
  // Parsed into field by field, so an omitted filter argument keeps the default of SearchFilter.
  // These fields must follow the order of kNames.
  search::SearchFilter filter;
  if (!parse_args(kSig, args, kwargs, &query, &k, &filter.path, &filter.prefix, &filter.kind, &filter.lang,
                  &filter.exported, &filter.exclude_tests)) {
    return nullptr;
  }
  return guarded([&]() -> PyObject* {
    // The pinned generation directory, not the index root: per-index
    // switches at the root do not apply here.
    auto hits = ops::search(pinned_of(self).dir, query, k, filter);
    if (!hits) return raise_failure(hits.error());
    return record_to_py(hits.value()).release();
  });
}

// The members in their order of presentation; the class dict is put in
// this order once the class is made.
const char* const kMemberOrder[] = {"open", "generation", "node", "nodes", "related", "reachable", "why",
                                    "search", "node_async", "nodes_async", "related_async",
                                    "reachable_async", "why_async", "search_async", nullptr};

// `open` is static: CPython passes it a null self, so index_open ignores its first parameter.
// `$self` in the other signatures marks the bound argument, which `inspect.signature` hides on an
// instance. A new member belongs in kMemberOrder too, or it stays ahead of the ordered ones.
PyMethodDef kIndexMethods[] = {
    {"open", cf(index_open), kArgs | METH_STATIC,
     "open(index_dir)\n--\n\nOpen the live generation of an index directory and pin it."},
    {"node", cf(index_node), kArgs, "node($self, id)\n--\n\nOne node's record, or None."},
    {"nodes", cf(index_nodes), kArgs,
     "nodes($self, name, path=None, kind=None, id=None, all=False)\n--\n\n"
     "Every node the selector matches, with its degrees."},
    {"related", cf(index_related), kArgs,
     "related($self, verb, name, path=None, kind=None, id=None, all=False)\n--\n\n"
     "The nodes related to the selected symbol by a graph verb."},
    {"reachable", cf(index_reachable), kArgs,
     "reachable($self, name, direction, relations=None, max_depth=None, min_grade=None, path=None, kind=None, "
     "id=None, all=False)\n--\n\n"
     "Every node reachable from the selected symbol along the given relations (calls by default)."},
    {"why", cf(index_why), kArgs,
     "why($self, from_id, to_id=None, name=None)\n--\n\n"
     "Evidence rows of a node: of its edge to `to_id`, or of its references to `name`."},
    {"search", cf(index_search), kArgs,
     "search($self, query, k=10, path=None, prefix=None, kind=None, lang=None, exported=False, "
     "exclude_tests=False)\n--\n\n"
     "Hybrid search of the pinned generation, filtered inside every channel."},
    {"node_async", cf(index_node_async), kArgs,
     "node_async($self, id)\n--\n\nAwaitable `node`: a future of the record (keys sorted, span a list), or None."},
    {"nodes_async", cf(index_nodes_async), kArgs,
     "nodes_async($self, name, path=None, kind=None, id=None, all=False)\n--\n\nAwaitable `nodes`."},
    {"related_async", cf(index_related_async), kArgs,
     "related_async($self, verb, name, path=None, kind=None, id=None, all=False)\n--\n\nAwaitable `related`."},
    {"reachable_async", cf(index_reachable_async), kArgs,
     "reachable_async($self, name, direction, relations=None, max_depth=None, min_grade=None, path=None, "
     "kind=None, id=None, all=False)\n--\n\nAwaitable `reachable`; its argument checks fail the future."},
    {"why_async", cf(index_why_async), kArgs,
     "why_async($self, from_id, to_id=None, name=None)\n--\n\nAwaitable `why`."},
    {"search_async", cf(index_search_async), kArgs,
     "search_async($self, query, k=10, path=None, prefix=None, kind=None, lang=None, exported=False, "
     "exclude_tests=False)\n--\n\nAwaitable `search` on the pinned generation."},
    {nullptr, nullptr, 0, nullptr},
};

// The null setter makes `generation` read-only; assigning to it raises AttributeError.
PyGetSetDef kIndexGetSet[] = {
    {"generation", index_generation, nullptr, "The name of the pinned generation.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kIndexSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(index_dealloc)},
    {Py_tp_methods, kIndexMethods},
    {Py_tp_getset, kIndexGetSet},
    {Py_tp_doc, const_cast<char*>("A pinned view of one index generation; made by `Index.open`.")},
    {0, nullptr},
};

// Not marked immutable, because order_members deletes and sets attributes on the finished type,
// which CPython refuses for an immutable one. Disallowing instantiation keeps out objects whose
// `pinned` was never set.
PyType_Spec kIndexSpec = {"pelnar_py.Index", sizeof(IndexObject), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, kIndexSlots};

// Moves the members to the end of the class dict in kMemberOrder, so the
// class lists them in that order (the interpreter adds properties after
// methods).
bool order_members(PyObject* type) {
  // For a type this is a read-only view that follows later changes. It serves for reading only,
  // and changes go through the attribute calls below.
  Ref dict = Ref::steal(PyObject_GetAttrString(type, "__dict__"));
  if (!dict) return false;
  for (const char* const* name = kMemberOrder; *name != nullptr; ++name) {
    // Reads the stored descriptor itself. Ordinary attribute access would unwrap the static method
    // of `open`, and putting that result back would replace the staticmethod object.
    Ref member = Ref::steal(PyMapping_GetItemString(dict.get(), *name));
    if (!member) {
      // A listed name that the class lacks is skipped, and its KeyError must be cleared before the
      // next API call. Any other error ends the ordering.
      if (!PyErr_ExceptionMatches(PyExc_KeyError)) return false;
      PyErr_Clear();
      continue;
    }
    // Setting an existing key would keep its old place in the dict, so it is deleted first, while
    // `member` keeps the descriptor alive. For example, open, node, generation becomes node,
    // generation, open, then node, open, generation, and finally open, generation, node.
    if (PyObject_DelAttrString(type, *name) < 0 || PyObject_SetAttrString(type, *name, member.get()) < 0) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Makes the type on first use and returns the same one afterwards. The pointer is borrowed: the
// static keeps the only reference created here, so callers must not release it. The interpreter
// lock must be held.
PyTypeObject* index_type() {
  static PyTypeObject* t = nullptr;
  if (t == nullptr) {
    PyObject* made = PyType_FromSpec(&kIndexSpec);
    if (made == nullptr) return nullptr;
    if (!order_members(made)) {
      Py_DECREF(made);
      return nullptr;
    }
    // Stored only once the members are in order, so a failure above leaves `t` null and the next
    // call starts again with a new type.
    t = reinterpret_cast<PyTypeObject*>(made);
  }
  return t;
}

}  // namespace pelnar::py
