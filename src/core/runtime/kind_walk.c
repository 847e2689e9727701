// Compiled against the parser runtime's internal headers (the runtime is
// pinned): it reads subtrees the way the runtime's own cursor does.
#include "core/kind_walk.h"

#include <stdlib.h>

#include "language.h"
#include "subtree.h"
#include "tree.h"

static inline bool in_set(const PelnarKindWalk* w, TSSymbol sym) {
  if (!w->bits) return true;
  TSSymbol pub = ts_language_public_symbol(w->tree->language, sym);
  return pub < w->nbits && ((w->bits[pub >> 6] >> (pub & 63)) & 1u);
}

static bool push_children(PelnarKindWalk* w, Subtree parent, Length start) {
  if (ts_subtree_child_count(parent) == 0) return true;
  if (w->depth == w->capacity) {
    uint32_t cap = w->capacity ? w->capacity * 2 : 64;
    PelnarKindWalkFrame* grown = realloc(w->frames, sizeof(PelnarKindWalkFrame) * cap);
    if (!grown) {
      w->failed = 1;
      return false;
    }
    w->frames = grown;
    w->capacity = cap;
  }
  PelnarKindWalkFrame* f = &w->frames[w->depth++];
  f->parent = parent.ptr;
  f->alias_sequence = ts_language_alias_sequence(w->tree->language, parent.ptr->production_id);
  f->child_index = 0;
  f->structural_child_index = 0;
  // A parent starts where its first child starts.
  f->bytes = start.bytes;
  f->row = start.extent.row;
  f->column = start.extent.column;
  return true;
}

void pelnar_kind_walk_init(PelnarKindWalk* w, TSNode start, const uint64_t* bits, size_t nbits) {
  w->tree = start.tree;
  w->bits = bits;
  w->nbits = nbits;
  w->start = start;
  w->started = 0;
  w->failed = 0;
  w->depth = 0;
  w->capacity = 0;
  w->frames = NULL;
}

void pelnar_kind_walk_free(PelnarKindWalk* w) {
  free(w->frames);
  w->frames = NULL;
  w->capacity = 0;
  w->depth = 0;
  w->started = 1;
  w->start.id = NULL;
}

bool pelnar_kind_walk_next(PelnarKindWalk* w, TSNode* out) {
  if (!w->started) {
    w->started = 1;
    if (!w->start.id) return false;
    const Subtree* root = (const Subtree*)w->start.id;
    Length pos = {ts_node_start_byte(w->start), ts_node_start_point(w->start)};
    if (!push_children(w, *root, pos)) {
      w->depth = 0;
      return false;
    }
    TSSymbol alias = w->start.context[3];
    if (in_set(w, alias ? alias : ts_subtree_symbol(*root))) {
      *out = w->start;
      return true;
    }
  }
  while (w->depth > 0) {
    PelnarKindWalkFrame* f = &w->frames[w->depth - 1];
    Subtree parent = {.ptr = (const SubtreeHeapData*)f->parent};
    if (f->child_index == parent.ptr->child_count) {
      --w->depth;
      continue;
    }
    const Subtree* child = &ts_subtree_children(parent)[f->child_index];
    Length pos = {f->bytes, {f->row, f->column}};
    TSSymbol alias = 0;
    if (!ts_subtree_extra(*child)) {
      if (f->alias_sequence) alias = f->alias_sequence[f->structural_child_index];
      f->structural_child_index++;
    }
    bool visible = ts_subtree_visible(*child) || alias;
    // Step the frame past this child before descending into it.
    Length next = length_add(pos, ts_subtree_size(*child));
    f->child_index++;
    if (f->child_index < parent.ptr->child_count)
      next = length_add(next, ts_subtree_padding(ts_subtree_children(parent)[f->child_index]));
    f->bytes = next.bytes;
    f->row = next.extent.row;
    f->column = next.extent.column;
    if (!push_children(w, *child, pos)) {
      w->depth = 0;
      return false;
    }
    if (visible && in_set(w, alias ? alias : ts_subtree_symbol(*child))) {
      *out = ts_node_new(w->tree, child, pos, alias);
      return true;
    }
  }
  return false;
}
