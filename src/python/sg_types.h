// The structural matching classes: SgRoot, SgNode, Range, Pos and Edit.
// Each class object is made once per process on first use and kept.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/meta_var.h"
#include "core/node.h"
#include "core/tree_sitter.h"
#include "python/positions.h"
#include "python/py_ref.h"

namespace pelnar::py {

// What an SgRoot owns: the parsed document and its position tables. Never
// changed after construction.
struct SgRootData {
  core::Root root;
  PositionTable table;
  LineIndex lines;

  TextPos pos_of(uint64_t byte) const { return text_pos(table, lines, byte); }
};

struct SgRootObject {
  PyObject ob_base;
  SgRootData* data;
};

struct SgNodeObject {
  PyObject ob_base;
  SgRootObject* root;  // strong reference
  TSNode node;
  core::MetaVarEnv* env;  // bindings of the match that produced it; null when empty

  core::Node as_node() const { return core::Node(&root->data->root.doc(), node); }
  const SgRootData& data() const { return *root->data; }
};

struct PosObject {
  PyObject ob_base;
  TextPos pos;
};

struct RangeObject {
  PyObject ob_base;
  TextPos start;
  TextPos end;
};

struct EditObject {
  PyObject ob_base;
  uint64_t start_pos;
  uint64_t end_pos;
  PyObject* inserted_text;  // a str, strong reference
};

// Class objects (borrowed; null with an exception set on failure).
PyTypeObject* sg_root_type();
PyTypeObject* sg_node_type();
PyTypeObject* range_type();
PyTypeObject* pos_type();
PyTypeObject* edit_type();

// Constructors used across the classes; each returns a new reference or
// null with an exception set.
PyObject* new_sg_node(SgRootObject* root, TSNode node, core::MetaVarEnv env);
PyObject* new_pos(const TextPos& pos);
PyObject* new_range(const TextPos& start, const TextPos& end);
PyObject* new_edit(uint64_t start, uint64_t end, PyObject* text);

// SipHash-1-3 with the zero key over little-endian words, as a Python hash.
Py_hash_t hash_words(const uint64_t* words, size_t count);

// Node methods implemented with the matching and edit code.
extern PyMethodDef kSgNodeMatchMethods[];
PyObject* sg_node_subscript(PyObject* self, PyObject* key);

}  // namespace pelnar::py
