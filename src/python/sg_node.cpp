// SgNode: one node of an SgRoot's tree, with the match bindings that
// produced it. Navigation and inspection live here; matching and edits in
// sg_node_match.cpp.

#include <string>
#include <vector>

#include "core/tree_sitter.h"
#include "python/py_util.h"
#include "python/sg_types.h"

namespace pelnar::py {
namespace {

// Exposes a syntax tree node to Python as an immutable wrapper that holds a raw tree-sitter node,
// a counted reference to its root and optional match bindings. Each navigation method rebuilds a
// core::Node from the wrapper, calls an accessor and wraps the outcome as a new object, None or a
// list. New wrappers are made by new_sg_node, which takes the reference on the root that
// sg_node_dealloc later drops. A TSNode does not own its tree, so that reference must last as long
// as the wrapper. Text, equality and hashing are computed from the node and its root, not from the
// bindings.
SgNodeObject* node_of(PyObject* self) { return reinterpret_cast<SgNodeObject*>(self); }

// The environment belongs to this object alone and is null when there were no bindings, which
// delete accepts. The root is shared, so just one reference is dropped.
void sg_node_dealloc(PyObject* self) {
  SgNodeObject* n = node_of(self);
  delete n->env;
  Py_XDECREF(reinterpret_cast<PyObject*>(n->root));
  free_instance(self);
}

// A new node of the same root with an empty environment.
PyObject* sibling_object(PyObject* self, const core::Node& node) {
  return new_sg_node(node_of(self)->root, node.raw(), core::MetaVarEnv());
}

// An absent node becomes None without an exception set, whereas nullptr from sibling_object means
// a real failure.
PyObject* maybe_node(PyObject* self, const std::optional<core::Node>& node) {
  if (!node) Py_RETURN_NONE;
  return sibling_object(self, *node);
}

// No nodes give an empty list, not None.
template <class Nodes>
PyObject* node_list(PyObject* self, Nodes&& nodes) {
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const core::Node& n : nodes) {
    // PyList_Append takes its own reference, so Ref must still drop the one held here. An early
    // return likewise frees the partly filled list.
    Ref item = Ref::steal(sibling_object(self, n));
    if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
  }
  return list.release();
}

PyObject* m_kind(PyObject* self, PyObject*) {
  return guarded([&] { return to_str(node_of(self)->as_node().kind()); });
}

PyObject* m_text(PyObject* self, PyObject*) {
  return guarded([&] { return to_str(node_of(self)->as_node().text()); });
}

// The node knows its extent as byte offsets; the root's data turns both ends into positions before
// the Python range is built.
PyObject* m_range(PyObject* self, PyObject*) {
  return guarded([&] {
    const SgNodeObject* n = node_of(self);
    const core::ByteRange r = n->as_node().range();
    return new_range(n->data().pos_of(r.start), n->data().pos_of(r.end));
  });
}

PyObject* m_is_leaf(PyObject* self, PyObject*) { return PyBool_FromLong(node_of(self)->as_node().is_leaf()); }
PyObject* m_is_named(PyObject* self, PyObject*) { return PyBool_FromLong(node_of(self)->as_node().is_named()); }
PyObject* m_is_named_leaf(PyObject* self, PyObject*) {
  return PyBool_FromLong(node_of(self)->as_node().is_named_leaf());
}

// Returns the same root object on each call, with a new reference for the caller.
PyObject* m_get_root(PyObject* self, PyObject*) {
  PyObject* root = reinterpret_cast<PyObject*>(node_of(self)->root);
  Py_INCREF(root);
  return root;
}

PyObject* m_child(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"nth", nullptr};
  PyObject* nth_obj = nullptr;
  if (!parse_args(args, kwargs, "O:child", kwlist, &nth_obj)) {
    return nullptr;
  }
  // Accepts ints and objects with __index__; a float or a string fails here instead of being
  // rounded or parsed.
  Ref index = Ref::steal(PyNumber_Index(nth_obj));
  if (!index) {
    name_arg("child()", "nth");
    return nullptr;
  }
  unsigned long long nth = PyLong_AsUnsignedLongLong(index.get());
  // The largest 64-bit value is also the error marker, so the pending exception tells them apart.
  // A negative index such as -1 raises OverflowError and does not count from the end.
  if (nth == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    name_arg("child()", "nth");
    return nullptr;
  }
  return guarded([&] { return maybe_node(self, node_of(self)->as_node().child(nth)); });
}

PyObject* m_field(PyObject* self, PyObject* args, PyObject* kwargs) {
  std::string_view name;
  if (!one_str_arg(args, kwargs, "O:field", "name", &name)) return nullptr;
  return guarded([&] { return maybe_node(self, node_of(self)->as_node().field(name)); });
}

PyObject* m_field_children(PyObject* self, PyObject* args, PyObject* kwargs) {
  std::string_view name;
  if (!one_str_arg(args, kwargs, "O:field_children", "name", &name)) return nullptr;
  return guarded([&] { return node_list(self, node_of(self)->as_node().field_children(name)); });
}

// Methods that return the node (or None) or the list of nodes that a Node
// accessor gives.
template <auto Get>
PyObject* m_one(PyObject* self, PyObject*) {
  return guarded([&] { return maybe_node(self, (node_of(self)->as_node().*Get)()); });
}

// The accessor is a template argument, not a captured value, so each instantiation is a plain
// function that fits the method table.
template <auto Get>
PyObject* m_all(PyObject* self, PyObject*) {
  return guarded([&] { return node_list(self, (node_of(self)->as_node().*Get)()); });
}

// The call inside goes to the overload taking two positions, not back to this function.
std::string range_text(const SgNodeObject* n) {
  const core::ByteRange r = n->as_node().range();
  return range_text(n->data().pos_of(r.start), n->data().pos_of(r.end));
}

PyObject* sg_node_str(PyObject* self) {
  return guarded([&] {
    const SgNodeObject* n = node_of(self);
    std::string s(n->as_node().kind());
    s += "@";
    s += range_text(n);
    return to_str(s);
  });
}

// At most 9 characters are shown whole; longer texts show 5 and "...".
std::string shown_text(std::string_view text) {
  size_t chars = 0;
  size_t cut = 0;  // byte length of the first five characters
  for (size_t i = 0; i < text.size() && chars < 10; ++i) {
    // UTF-8 continuation bytes have the form 10xxxxxx; skipping them counts code points and keeps
    // the cut from splitting one.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // Reached at the first byte of the sixth character: "identifier" has 10 characters, so cut is
    // 5 and the result is "ident...". If the first character took two bytes, cut would be 6.
    // Counting stops at ten, so a long text is not scanned to its end.
    if (chars == 5) cut = i;
    ++chars;
  }
  if (chars < 10) return std::string(text);
  return std::string(text.substr(0, cut)) + "...";
}

PyObject* sg_node_repr(PyObject* self) {
  return guarded([&] {
    const SgNodeObject* n = node_of(self);
    const core::Node node = n->as_node();
    std::string s = "SgNode(`" + shown_text(node.text()) + "`, kind=" + std::string(node.kind()) +
                    ", range=" + range_text(n) + ")";
    return to_str(s);
  });
}

uint64_t node_id(const SgNodeObject* n) {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(n->node.id));
}

// Hashes the same id that equality compares, so equal nodes land in the same bucket of a set or
// dict. Change both together.
Py_hash_t sg_node_hash(PyObject* self) {
  const uint64_t id = node_id(node_of(self));
  return hash_words(&id, 1);
}

// Two wrappers made separately for one tree node are equal, even if one carries match bindings and
// the other does not. Ordering operators are not implemented, so Python raises TypeError for them.
PyObject* sg_node_richcompare(PyObject* self, PyObject* other, int op) {
  if (op == Py_NE) {
    // Asking Python for equality and negating it covers foreign types too: their == may answer
    // first, and if neither side does, identity decides. A negative result is an exception and
    // must not be read as true.
    int r = PyObject_RichCompareBool(self, other, Py_EQ);
    if (r < 0) return nullptr;
    return PyBool_FromLong(!r);
  }
  if (op != Py_EQ || !PyObject_TypeCheck(other, sg_node_type())) Py_RETURN_NOTIMPLEMENTED;
  return PyBool_FromLong(node_id(node_of(self)) == node_id(node_of(other)));
}

PyMethodDef kNavMethods[] = {
    {"kind", m_kind, METH_NOARGS, "kind($self)\n--\n\n"},
    {"text", m_text, METH_NOARGS, "text($self)\n--\n\n"},
    {"range", m_range, METH_NOARGS, "range($self)\n--\n\n"},
    {"is_leaf", m_is_leaf, METH_NOARGS, "is_leaf($self)\n--\n\n"},
    {"is_named", m_is_named, METH_NOARGS, "is_named($self)\n--\n\n"},
    {"is_named_leaf", m_is_named_leaf, METH_NOARGS, "is_named_leaf($self)\n--\n\n"},
    {"get_root", m_get_root, METH_NOARGS, "get_root($self)\n--\n\n"},
    {"parent", m_one<&core::Node::parent>, METH_NOARGS, "parent($self)\n--\n\n"},
    {"child", cf(m_child), kArgs, "child($self, nth)\n--\n\n"},
    {"field", cf(m_field), kArgs, "field($self, name)\n--\n\n"},
    {"field_children", cf(m_field_children), kArgs, "field_children($self, name)\n--\n\n"},
    {"children", m_all<&core::Node::children>, METH_NOARGS, "children($self)\n--\n\n"},
    {"next", m_one<&core::Node::next>, METH_NOARGS, "next($self)\n--\n\n"},
    {"prev", m_one<&core::Node::prev>, METH_NOARGS, "prev($self)\n--\n\n"},
    {"next_all", m_all<&core::Node::next_all>, METH_NOARGS, "next_all($self)\n--\n\n"},
    {"prev_all", m_all<&core::Node::prev_all>, METH_NOARGS, "prev_all($self)\n--\n\n"},
    {"ancestors", m_all<&core::Node::ancestors>, METH_NOARGS, "ancestors($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Navigation methods followed by the matching and edit methods.
PyMethodDef* all_methods() {
  // The type's method descriptors keep pointers into this array, so it is static and must not grow
  // after it is built. Both copy loops stop before their table's end marker, hence the single one
  // added last.
  static std::vector<PyMethodDef> all = [] {
    std::vector<PyMethodDef> v;
    for (PyMethodDef* m = kNavMethods; m->ml_name != nullptr; ++m) v.push_back(*m);
    for (PyMethodDef* m = kSgNodeMatchMethods; m->ml_name != nullptr; ++m) v.push_back(*m);
    v.push_back({nullptr, nullptr, 0, nullptr});
    return v;
  }();
  return all.data();
}

}  // namespace

// The type is created on first use and kept for the life of the process; callers get a borrowed
// pointer. If creation fails, t stays null and the next call tries again.
PyTypeObject* sg_node_type() {
  static PyTypeObject* t = nullptr;
  if (t != nullptr) return t;
  PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(sg_node_dealloc)},
      {Py_tp_methods, all_methods()},
      {Py_tp_str, reinterpret_cast<void*>(sg_node_str)},
      {Py_tp_repr, reinterpret_cast<void*>(sg_node_repr)},
      {Py_tp_hash, reinterpret_cast<void*>(sg_node_hash)},
      {Py_tp_richcompare, reinterpret_cast<void*>(sg_node_richcompare)},
      {Py_mp_subscript, reinterpret_cast<void*>(sg_node_subscript)},
      {0, nullptr},
  };
  PyType_Spec spec = {"pelnar_py.SgNode", sizeof(SgNodeObject), 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
                      slots};
  t = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
  return t;
}

// Returns a new reference, or nullptr on failure. The root must not be null, as its count is
// raised unconditionally.
PyObject* new_sg_node(SgRootObject* root, TSNode node, core::MetaVarEnv env) {
  PyTypeObject* tp = sg_node_type();
  if (tp == nullptr) return nullptr;
  // Nodes without bindings, such as those reached by navigation, store null and save an
  // allocation, so readers of env must allow for it. Allocating before the Python object means
  // that a throwing new leaves no half-built object behind.
  core::MetaVarEnv* held = env.empty() ? nullptr : new core::MetaVarEnv(std::move(env));
  PyObject* o = PyType_GenericAlloc(tp, 0);
  if (o == nullptr) {
    // No object exists yet to own the environment, so it is freed by hand.
    delete held;
    return nullptr;
  }
  SgNodeObject* n = node_of(o);
  Py_INCREF(reinterpret_cast<PyObject*>(root));
  n->root = root;
  n->node = node;
  n->env = held;
  return o;
}

}  // namespace pelnar::py
