// Compiled against the parser runtime's internal headers (the runtime is
// pinned): it reads subtrees the way the runtime's own cursor does.
//
// The walk is bound by loads of subtree records scattered over the heap, so
// it starts loads early: entering a node's children starts the loads of
// every child record (and of the word before each, the end of its own child
// list), and visiting a child starts those of the next sibling's children,
// which are needed once the child's subtree is done. Misses of siblings and
// of the next level down then overlap instead of following one another.
#include "core/kind_walk.h"

#include <stdlib.h>

#include "language.h"
#include "subtree.h"
#include "tree.h"

// Children of one node whose records are loaded ahead; wider nodes get the
// rest when their siblings are visited.
#define PELNAR_KIND_WALK_AHEAD 8

static inline void prefetch_record(Subtree t) {
  if (t.data.is_inline) return;
  __builtin_prefetch(t.ptr);
  __builtin_prefetch((const char*)t.ptr + 63);
  __builtin_prefetch((const char*)t.ptr - 8);
}

// The records of `parent`'s first children; its own record must be loaded.
static inline void prefetch_children(Subtree parent) {
  if (parent.data.is_inline) return;
  uint32_t count = parent.ptr->child_count;
  const Subtree* kids = (const Subtree*)parent.ptr - count;
  if (count > PELNAR_KIND_WALK_AHEAD) count = PELNAR_KIND_WALK_AHEAD;
  for (uint32_t i = 0; i < count; ++i) prefetch_record(kids[i]);
}

static inline bool in_set(const PelnarKindWalk* w, TSSymbol sym) {
  if (!w->bits) return true;
  // The runtime's public symbol of an internal one, without the call.
  TSSymbol pub = sym == ts_builtin_sym_error ? sym : w->tree->language->public_symbol_map[sym];
  return pub < w->nbits && ((w->bits[pub >> 6] >> (pub & 63)) & 1u);
}

// Enters the children of `parent`, a subtree with at least one child that
// starts at `start`; `visible_depth` counts its visible ancestors and itself
// when visible. False when the frame stack cannot grow.
static inline bool push_children(PelnarKindWalk* w, Subtree parent, Length start, uint32_t visible_depth) {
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
  uint32_t count = parent.ptr->child_count;
  const Subtree* kids = ts_subtree_children(parent);
  uint32_t ahead = count < PELNAR_KIND_WALK_AHEAD ? count : PELNAR_KIND_WALK_AHEAD;
  for (uint32_t i = 0; i < ahead; ++i) prefetch_record(kids[i]);
  f->children = kids;
  f->child_count = count;
  f->alias_sequence = ts_language_alias_sequence(w->tree->language, parent.ptr->production_id);
  f->child_index = 0;
  f->structural_child_index = 0;
  f->visible_depth = visible_depth;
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
  w->node_depth = 0;
  w->skip_to = 0;
  w->frames = NULL;
}

void pelnar_kind_walk_free(PelnarKindWalk* w) {
  free(w->frames);
  w->frames = NULL;
  w->capacity = 0;
  w->depth = 0;
  w->skip_to = 0;
  w->started = 1;
  w->start.id = NULL;
}

void pelnar_kind_walk_skip_subtree(PelnarKindWalk* w) {
  if (w->skip_to < w->depth) w->depth = w->skip_to;
}

bool pelnar_kind_walk_next(PelnarKindWalk* w, TSNode* out) {
  if (!w->started) {
    w->started = 1;
    if (!w->start.id) return false;
    const Subtree* root = (const Subtree*)w->start.id;
    Length pos = {ts_node_start_byte(w->start), ts_node_start_point(w->start)};
    if (ts_subtree_child_count(*root) > 0 && !push_children(w, *root, pos, 1)) {
      w->depth = 0;
      return false;
    }
    TSSymbol alias = w->start.context[3];
    if (in_set(w, alias ? alias : ts_subtree_symbol(*root))) {
      w->node_depth = 0;
      w->skip_to = 0;
      *out = w->start;
      return true;
    }
  }
  if (w->depth == 0) return false;
  // The innermost frame is worked on in locals and stored back before the
  // walk descends, yields or ends.
  PelnarKindWalkFrame* f = &w->frames[w->depth - 1];
  const Subtree* kids;
  const TSSymbol* aliases;
  uint32_t count, i, structural;
  Length pos;
#define LOAD_FRAME()                           \
  do {                                         \
    kids = (const Subtree*)f->children;        \
    aliases = f->alias_sequence;               \
    count = f->child_count;                    \
    i = f->child_index;                        \
    structural = f->structural_child_index;    \
    pos.bytes = f->bytes;                      \
    pos.extent.row = f->row;                   \
    pos.extent.column = f->column;             \
  } while (0)
#define STORE_FRAME()                          \
  do {                                         \
    f->child_index = i;                        \
    f->structural_child_index = structural;    \
    f->bytes = pos.bytes;                      \
    f->row = pos.extent.row;                   \
    f->column = pos.extent.column;             \
  } while (0)
  LOAD_FRAME();
  for (;;) {
    if (i == count) {
      if (--w->depth == 0) return false;
      f = &w->frames[w->depth - 1];
      LOAD_FRAME();
      continue;
    }
    const Subtree* at = &kids[i];
    const Subtree child = *at;
    const Length here = pos;
    ++i;
    TSSymbol alias = 0;
    if (!ts_subtree_extra(child)) {
      if (aliases) alias = aliases[structural];
      ++structural;
    }
    // Step past this child before descending into it.
    pos = length_add(here, ts_subtree_size(child));
    if (i < count) {
      pos = length_add(pos, ts_subtree_padding(kids[i]));
      prefetch_children(kids[i]);
      if (i - 1 + PELNAR_KIND_WALK_AHEAD < count) prefetch_record(kids[i - 1 + PELNAR_KIND_WALK_AHEAD]);
    }
    const bool visible = ts_subtree_visible(child) || alias;
    const bool hit = visible && in_set(w, alias ? alias : ts_subtree_symbol(child));
    const uint32_t depth_here = f->visible_depth;
    const uint32_t frames_here = w->depth;
    if (ts_subtree_child_count(child) > 0) {
      STORE_FRAME();
      if (!push_children(w, child, here, depth_here + (visible ? 1 : 0))) {
        w->depth = 0;
        return false;
      }
      f = &w->frames[w->depth - 1];
      LOAD_FRAME();
    }
    if (hit) {
      STORE_FRAME();
      w->node_depth = depth_here;
      w->skip_to = frames_here;
      *out = ts_node_new(w->tree, at, here, alias);
      return true;
    }
  }
#undef LOAD_FRAME
#undef STORE_FRAME
}

// The error nodes' share of the shape: a visible error node (not aliased)
// adds its visible child count squared.
static inline uint64_t error_width_square(Subtree t, TSSymbol alias) {
  if (alias || ts_subtree_child_count(t) == 0 || ts_subtree_symbol(t) != ts_builtin_sym_error) return 0;
  const uint64_t v = t.ptr->visible_child_count;
  return v * v;
}

typedef struct ShapeFrame {
  const Subtree* children;
  const TSSymbol* alias_sequence;
  uint32_t child_count;
  uint32_t child_index;
  uint32_t structural_child_index;
} ShapeFrame;

bool pelnar_tree_shape(TSNode start, PelnarTreeShape* out) {
  out->nodes = 0;
  out->depth = 0;
  out->error_width_squares = 0;
  if (!start.id) return true;
  const TSLanguage* language = start.tree->language;
  const Subtree root = *(const Subtree*)start.id;
  out->nodes = 1;
  out->error_width_squares = error_width_square(root, start.context[3]);
  if (ts_subtree_child_count(root) == 0) return true;
  out->depth = 1;
  uint32_t depth = 0, capacity = 64;
  ShapeFrame* frames = malloc(sizeof(ShapeFrame) * capacity);
  if (!frames) return false;
  bool ok = true;
  Subtree parent = root;
  for (;;) {
    if (parent.ptr) {
      // Enter `parent`'s children.
      if (depth == capacity) {
        ShapeFrame* grown = realloc(frames, sizeof(ShapeFrame) * capacity * 2);
        if (!grown) {
          ok = false;
          break;
        }
        frames = grown;
        capacity *= 2;
      }
      ShapeFrame* f = &frames[depth++];
      f->children = ts_subtree_children(parent);
      f->child_count = parent.ptr->child_count;
      f->alias_sequence = ts_language_alias_sequence(language, parent.ptr->production_id);
      f->child_index = 0;
      f->structural_child_index = 0;
      const uint32_t ahead = f->child_count < PELNAR_KIND_WALK_AHEAD ? f->child_count : PELNAR_KIND_WALK_AHEAD;
      for (uint32_t i = 0; i < ahead; ++i) prefetch_record(f->children[i]);
      parent.ptr = NULL;
    }
    if (depth == 0) break;
    ShapeFrame* f = &frames[depth - 1];
    if (f->child_index == f->child_count) {
      --depth;
      continue;
    }
    const uint32_t i = f->child_index++;
    const Subtree child = f->children[i];
    if (i + 1 < f->child_count) {
      prefetch_children(f->children[i + 1]);
      if (i + PELNAR_KIND_WALK_AHEAD < f->child_count) prefetch_record(f->children[i + PELNAR_KIND_WALK_AHEAD]);
    }
    TSSymbol alias = 0;
    if (!ts_subtree_extra(child)) {
      if (f->alias_sequence) alias = f->alias_sequence[f->structural_child_index];
      ++f->structural_child_index;
    }
    const bool has_children = ts_subtree_child_count(child) > 0;
    if (ts_subtree_visible(child) || alias) {
      ++out->nodes;
      const uint32_t d = depth + (has_children ? 1 : 0);
      if (d > out->depth) out->depth = d;
      out->error_width_squares += error_width_square(child, alias);
    }
    if (has_children) parent = child;
  }
  free(frames);
  return ok;
}
