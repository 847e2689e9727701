// Compiled against the parser runtime's internal headers (the runtime is
// pinned): it reads subtrees the way the runtime's own cursor does.
//
// The walk is bound by loads of subtree records scattered over the heap, so
// it starts loads early: entering a node's children starts the loads of
// every child record (and of the word before each, the end of its own child
// list), and visiting a child starts those of the next sibling's children,
// which are needed once the child's subtree is done. Misses of siblings and
// of the next level down then overlap instead of following one another.
//
// A tree's records mostly lie in the order the parse made them (in a parse
// arena, exactly so): a node's after its children's, siblings one after
// another. A pre-order pass then reads them mostly forward through memory,
// so each record it reads also starts the loads of the lines a fixed
// distance past it. On a tree larger than the core's cache (a file of some
// thousand lines) this keeps the pass from waiting on record after record;
// a small tree is in the cache already and the loads cost little.
#include "core/kind_walk.h"

#include <stdlib.h>
#include <string.h>

#include "cache.h"
#include "language.h"
#include "subtree.h"
#include "tree.h"

// Children of one node whose records are loaded ahead; wider nodes get the
// rest when their siblings are visited.
#define PELNAR_KIND_WALK_AHEAD 8

// How far past a record read the loads start: some hundred records ahead,
// far enough to cover the parent records that sit past their children.
#define PELNAR_WALK_SWEEP_AHEAD 16384

// The address is only a hint (it may lie past the tree's memory, which a
// prefetch never faults on), so it is formed as an integer.
static inline void prefetch_ahead(const SubtreeHeapData* record) {
  const uintptr_t at = (uintptr_t)record + PELNAR_WALK_SWEEP_AHEAD;
  __builtin_prefetch((const void*)at, 0, 2);
  __builtin_prefetch((const void*)(at + 64), 0, 2);
}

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

// Records what the node calls would tell of the node about to be yielded.
static inline void note_yielded(PelnarKindWalk* w, Subtree t, TSSymbol alias, uint32_t start_byte) {
  const TSLanguage* language = w->tree->language;
  const TSSymbol sym = alias ? alias : ts_subtree_symbol(t);
  w->symbol = sym == ts_builtin_sym_error ? sym : language->public_symbol_map[sym];
  w->named = alias ? ts_language_symbol_metadata(language, alias).named : ts_subtree_named(t);
  w->has_children = ts_subtree_child_count(t) > 0 && t.ptr->visible_child_count > 0;
  w->end_byte = start_byte + ts_subtree_size(t).bytes;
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
  w->end_byte = 0;
  w->symbol = 0;
  w->named = 0;
  w->has_children = 0;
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
      note_yielded(w, *root, alias, pos.bytes);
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
    if (!child.data.is_inline) prefetch_ahead(child.ptr);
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
      note_yielded(w, child, alias, here.bytes);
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
    if (!child.data.is_inline) prefetch_ahead(child.ptr);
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

_Static_assert(TS_CC_CLASS_COUNT == PELNAR_CACHE_CLASSES, "the runtime's cache classes changed");

size_t pelnar_cache_block_bytes(unsigned cls) { return (size_t)TS_CC_MIN_BLOCK << cls; }

size_t pelnar_leaf_record_bytes(void) { return sizeof(SubtreeHeapData); }

// ---- node tables -------------------------------------------------------------
//
// One pass in the kind walk's order that writes a row per visible node and
// counts the shape as pelnar_tree_shape does.

#define PELNAR_NO_ROW UINT32_MAX

typedef struct TableFrame {
  const Subtree* children;
  const TSSymbol* alias_sequence;
  uint32_t child_count;
  uint32_t child_index;
  uint32_t structural_child_index;
  uint32_t visible_depth;  // depth of the rows of these children
  uint32_t owner;          // the row whose subtree ends with these children, or PELNAR_NO_ROW
  uint32_t parent_row;     // the row of these children's visible parent
  // The parent production's field entries, when a lookup on the visible
  // parent reaches these children: for every field (FIELDS_ALL, the parent
  // is visible) or for one field inherited through hidden levels.
  const TSFieldMapEntry* fields;
  uint64_t field_children;  // bit k: an entry names structural child k (bit 63: k >= 63)
  uint16_t field_entries;
  uint16_t active_field;
  Length pos;              // where the next child starts
} TableFrame;

#define FIELDS_ALL 0xffffu

static _Thread_local const PelnarNodeTable* active_table = NULL;

void pelnar_node_table_init(PelnarNodeTable* t) {
  t->index = NULL;
  t->index_capacity = 0;
  t->index_size = 0;
  t->tree = NULL;
  t->rows = NULL;
  t->count = 0;
  t->capacity = 0;
  t->frames = NULL;
  t->frame_capacity = 0;
  t->shape.nodes = 0;
  t->shape.depth = 0;
  t->shape.error_width_squares = 0;
  t->parents = NULL;
  t->parents_capacity = 0;
  t->parents_made = false;
}

void pelnar_node_table_free(PelnarNodeTable* t) {
  if (active_table == t) active_table = NULL;
  free(t->rows);
  free(t->frames);
  free(t->index);
  free(t->parents);
  pelnar_node_table_init(t);
}

const PelnarNodeTable* pelnar_node_table_activate(const PelnarNodeTable* t) {
  const PelnarNodeTable* before = active_table;
  active_table = t;
  return before;
}

static bool table_grow_rows(PelnarNodeTable* t, uint64_t want) {
  if (want <= t->capacity) return true;
  uint64_t cap = t->capacity ? (uint64_t)t->capacity * 2 : 1024;
  if (cap < want) cap = want;
  if (cap > PELNAR_NO_ROW - 1) cap = PELNAR_NO_ROW - 1;
  if (cap < want) return false;
  PelnarNodeRow* grown = realloc(t->rows, sizeof(PelnarNodeRow) * cap);
  if (!grown) return false;
  t->rows = grown;
  t->capacity = (uint32_t)cap;
  return true;
}

// The field entries of a frame's parent production that a lookup reaching
// the frame reads, and which structural children they name.
static inline void frame_fields(TableFrame* f, const TSLanguage* language, uint16_t production_id) {
  const TSMapSlice slice = language->field_map_slices[production_id];
  if (slice.length == 0) return;
  f->fields = &language->field_map_entries[slice.index];
  f->field_entries = slice.length;
  for (uint32_t e = 0; e < slice.length; ++e) {
    const TSFieldMapEntry* entry = &f->fields[e];
    if (f->active_field != FIELDS_ALL && entry->field_id != f->active_field) continue;
    f->field_children |= (uint64_t)1 << (entry->child_index < 63 ? entry->child_index : 63);
  }
}

static bool table_fail(PelnarNodeTable* t) {
  t->count = 0;
  return false;
}

// The fields a lookup on a frame's visible parent finds at its structural
// child `structural`, packed: bits 0-14 the child's own field, bits 16-30 a
// field looked for inside it, bit 31 set when either is named twice. Field
// ids fit in 15 bits wherever a frame has field entries.
#define FIELD_INHERITED_SHIFT 16
#define FIELD_UNSURE_BIT 0x80000000u
static inline uint32_t child_fields(const TableFrame* f, uint32_t structural) {
  uint32_t field = 0, inherited = 0, unsure = 0;
  for (uint32_t e = 0; e < f->field_entries; ++e) {
    const TSFieldMapEntry* entry = &f->fields[e];
    if (entry->child_index != structural) continue;
    if (f->active_field != FIELDS_ALL && entry->field_id != f->active_field) continue;
    if (entry->inherited) {
      if (inherited) unsure = FIELD_UNSURE_BIT;
      inherited = entry->field_id;
    } else {
      if (field) unsure = FIELD_UNSURE_BIT;
      field = entry->field_id;
    }
  }
  return field | inherited << FIELD_INHERITED_SHIFT | unsure;
}

// Fills the row of the visible child at `at`, which starts at `here` and
// ends at `end_byte`; `symbol` and `named` are the child's own (public)
// kind and namedness, which an alias replaces.
static inline void put_row(PelnarNodeRow* r, const Subtree* at, Length here, uint32_t end_byte, uint32_t depth,
                           uint32_t next, TSSymbol alias, const TSLanguage* language, TSSymbol symbol, bool named,
                           bool has_children, uint16_t field) {
  r->id = at;
  r->start_byte = here.bytes;
  r->start_row = here.extent.row;
  r->start_column = here.extent.column;
  r->end_byte = end_byte;
  r->depth = depth;
  r->next = next;
  r->alias = alias;
  if (alias) {
    r->symbol = alias == ts_builtin_sym_error ? alias : language->public_symbol_map[alias];
    r->named = ts_language_symbol_metadata(language, alias).named;
  } else {
    r->symbol = symbol;
    r->named = named;
  }
  r->has_children = has_children;
  r->field = field;
}

bool pelnar_node_table_build(PelnarNodeTable* t, TSNode start) {
  t->tree = start.tree;
  t->count = 0;
  t->index_size = 0;
  t->parents_made = false;
  t->shape.nodes = 0;
  t->shape.depth = 0;
  t->shape.error_width_squares = 0;
  if (!start.id) return true;
  const TSLanguage* language = start.tree->language;
  const Subtree* root_at = (const Subtree*)start.id;
  const Subtree root = *root_at;
  const TSSymbol root_alias = start.context[3];
  const Length root_pos = {ts_node_start_byte(start), ts_node_start_point(start)};
  // The runtime counts the visible nodes below each node; the count only
  // sizes the block.
  const uint64_t expected = 1 + (ts_subtree_child_count(root) > 0 ? root.ptr->visible_descendant_count : 0);
  if (!table_grow_rows(t, expected)) return table_fail(t);
  {
    const TSSymbol sym = ts_subtree_symbol(root);
    put_row(&t->rows[0], root_at, root_pos, root_pos.bytes + ts_subtree_size(root).bytes, 0, 1, root_alias, language,
            sym == ts_builtin_sym_error ? sym : language->public_symbol_map[sym], ts_subtree_named(root),
            ts_subtree_child_count(root) > 0 && root.ptr->visible_child_count > 0, 0);
    t->count = 1;
  }
  t->shape.nodes = 1;
  t->shape.error_width_squares = error_width_square(root, root_alias);
  if (ts_subtree_child_count(root) == 0) return true;
  t->shape.depth = 1;
  if (t->frame_capacity == 0) {
    t->frames = malloc(sizeof(TableFrame) * 64);
    if (!t->frames) return table_fail(t);
    t->frame_capacity = 64;
  }
  TableFrame* frames = (TableFrame*)t->frames;
  uint32_t depth = 0;
  // Field ids must leave bit 15 of a row's field free.
  const uint16_t visible_fields =
      language->field_count > 0 && language->field_count <= PELNAR_ROW_FIELD_MASK ? FIELDS_ALL : 0;
  const TSSymbol* const public_map = language->public_symbol_map;
  // The rows and the shape are counted in locals and stored at the end.
  PelnarNodeRow* rows = t->rows;
  uint32_t count = t->count;
  uint32_t capacity = t->capacity;
  uint64_t error_squares = t->shape.error_width_squares;
  uint32_t max_depth = 1;
  // The field of the first row still to come, for a hidden child in a field
  // (a lookup gives its first visible descendant).
  uint16_t pending_field = 0;
  // The innermost frame: what changes per child is worked on in locals and
  // stored back before the pass descends.
  TableFrame* f;
  const Subtree* kids;
  uint32_t n, i, structural;
  Length pos;
#define LOAD_FRAME()                       \
  do {                                     \
    kids = f->children;                    \
    n = f->child_count;                    \
    i = f->child_index;                    \
    structural = f->structural_child_index; \
    pos = f->pos;                          \
  } while (0)
#define STORE_FRAME()                      \
  do {                                     \
    f->child_index = i;                    \
    f->structural_child_index = structural; \
    f->pos = pos;                          \
  } while (0)
  // Enter `parent`'s children (`parent` has at least one). Entering loads
  // their records ahead, unless that was done already (`prefetch`): the
  // children of every child but the first were loaded ahead while its
  // previous sibling was visited.
#define PUSH_FRAME(parent, start_pos, vdepth, owner_row, parent_row_, active, prefetch)       \
  do {                                                                                       \
    if (depth == t->frame_capacity) {                                                        \
      TableFrame* grown = realloc(frames, sizeof(TableFrame) * t->frame_capacity * 2);       \
      if (!grown) return table_fail(t);                                                      \
      frames = grown;                                                                        \
      t->frames = grown;                                                                     \
      t->frame_capacity *= 2;                                                                \
    }                                                                                        \
    f = &frames[depth++];                                                                    \
    pos = (start_pos);                                                                       \
    kids = ts_subtree_children(parent);                                                      \
    n = (parent).ptr->child_count;                                                           \
    i = 0;                                                                                   \
    structural = 0;                                                                          \
    f->children = kids;                                                                      \
    f->child_count = n;                                                                      \
    f->alias_sequence = ts_language_alias_sequence(language, (parent).ptr->production_id);   \
    f->visible_depth = (vdepth);                                                             \
    f->owner = (owner_row);                                                                  \
    f->parent_row = (parent_row_);                                                           \
    f->active_field = (active);                                                              \
    f->field_entries = 0;                                                                    \
    f->field_children = 0;                                                                   \
    if (f->active_field) frame_fields(f, language, (parent).ptr->production_id);              \
    if (prefetch) {                                                                          \
      const uint32_t ahead = n < PELNAR_KIND_WALK_AHEAD ? n : PELNAR_KIND_WALK_AHEAD;        \
      for (uint32_t k = 0; k < ahead; ++k) prefetch_record(kids[k]);                         \
    }                                                                                        \
  } while (0)
  PUSH_FRAME(root, root_pos, 1, 0, 0, visible_fields, true);
  for (;;) {
    if (i == n) {
      if (f->owner != PELNAR_NO_ROW) rows[f->owner].next = count;
      if (--depth == 0) break;
      f = &frames[depth - 1];
      LOAD_FRAME();
      continue;
    }
    const Subtree* at = &kids[i];
    const Subtree child = *at;
    const Length here = pos;
    ++i;
    if (i < n) {
      prefetch_children(kids[i]);
      if (i - 1 + PELNAR_KIND_WALK_AHEAD < n) prefetch_record(kids[i - 1 + PELNAR_KIND_WALK_AHEAD]);
    }
    TSSymbol alias = 0;
    // The fields a lookup on the visible parent finds at this child (see
    // child_fields).
    uint32_t fields = 0;
    if (child.data.is_inline) {
      // A leaf held in the child's own word.
      if (!child.data.extra) {
        if (f->alias_sequence) alias = f->alias_sequence[structural];
        if (f->field_children && (f->field_children & ((uint64_t)1 << (structural < 63 ? structural : 63))))
          fields = child_fields(f, structural);
        ++structural;
      }
      // Step past this child.
      pos.bytes = here.bytes + child.data.size_bytes;
      pos.extent.column = here.extent.column + child.data.size_bytes;
      if (i < n) pos = length_add(pos, ts_subtree_padding(kids[i]));
      uint32_t unsure = fields & FIELD_UNSURE_BIT;
      if (child.data.visible || alias) {
        if (count == capacity) {
          t->count = count;
          if (!table_grow_rows(t, (uint64_t)count + 1)) return table_fail(t);
          rows = t->rows;
          capacity = t->capacity;
        }
        uint16_t field = (uint16_t)fields;
        // A field looked for inside a visible child would be a row further down.
        unsure = fields & ~(uint32_t)0xffff;
        if (pending_field) {
          unsure |= field;
          field = pending_field;
          pending_field = 0;
        }
        put_row(&rows[count], at, here, here.bytes + child.data.size_bytes, f->visible_depth, count + 1, alias,
                language, public_map[child.data.symbol], child.data.named, false, field);
        ++count;
        if (depth > max_depth) max_depth = depth;
      }
      if (unsure) rows[f->parent_row].field |= PELNAR_ROW_FIELDS_UNSURE;
      continue;
    }
    const SubtreeHeapData* p = child.ptr;
    prefetch_ahead(p);
    if (!p->extra) {
      if (f->alias_sequence) alias = f->alias_sequence[structural];
      if (f->field_children && (f->field_children & ((uint64_t)1 << (structural < 63 ? structural : 63))))
        fields = child_fields(f, structural);
      ++structural;
    }
    // Step past this child before descending into it.
    pos = length_add(here, p->size);
    if (i < n) pos = length_add(pos, ts_subtree_padding(kids[i]));
    const bool has_children = p->child_count > 0;
    const bool visible = p->visible || alias;
    const uint32_t vdepth = f->visible_depth;
    const uint32_t parent_row = f->parent_row;
    uint32_t row = PELNAR_NO_ROW;
    uint16_t field = (uint16_t)fields;
    const uint16_t inherited = (uint16_t)(fields >> FIELD_INHERITED_SHIFT) & PELNAR_ROW_FIELD_MASK;
    uint32_t unsure = fields & FIELD_UNSURE_BIT;
    if (visible) {
      if (count == capacity) {
        t->count = count;
        if (!table_grow_rows(t, (uint64_t)count + 1)) return table_fail(t);
        rows = t->rows;
        capacity = t->capacity;
      }
      row = count;
      if (pending_field) {
        unsure |= field;
        field = pending_field;
        pending_field = 0;
      }
      // A field looked for inside a visible child would be a row further down.
      unsure |= inherited;
      const bool opens = has_children && p->visible_child_count > 0;
      const bool error = p->symbol == ts_builtin_sym_error;
      put_row(&rows[count], at, here, here.bytes + p->size.bytes, vdepth, count + 1, alias, language,
              error ? p->symbol : public_map[p->symbol], p->named, opens, field);
      error_squares += error_width_square(child, alias);
      ++count;
      const uint32_t d = depth + (has_children ? 1 : 0);
      if (d > max_depth) max_depth = d;
    } else if (field && has_children && p->visible_child_count > 0) {
      unsure |= pending_field;
      pending_field = field;
    }
    if (unsure) rows[parent_row].field |= PELNAR_ROW_FIELDS_UNSURE;
    if (has_children) {
      STORE_FRAME();
      if (visible) {
        PUSH_FRAME(child, here, vdepth + 1, row, row, visible_fields, i == 1);
      } else {
        PUSH_FRAME(child, here, vdepth, row, parent_row, inherited, i == 1);
      }
    }
  }
#undef PUSH_FRAME
#undef LOAD_FRAME
#undef STORE_FRAME
  t->count = count;
  t->shape.nodes = count;
  t->shape.depth = max_depth;
  t->shape.error_width_squares = error_squares;
  return true;
}

// ---- rows by node ------------------------------------------------------------

static inline uint32_t index_slot(const void* id, uint32_t mask) {
  return (uint32_t)(((uint64_t)(uintptr_t)id * 0x9E3779B97F4A7C15ull) >> 32) & mask;
}

// Fills the index of the table's rows; false when memory could not be had.
static bool table_index(PelnarNodeTable* t) {
  uint64_t want = 64;
  while (want < (uint64_t)t->count * 2) want *= 2;
  if (want > ((uint64_t)1 << 31)) return false;
  if (t->index_capacity < want) {
    uint32_t* grown = malloc(sizeof(uint32_t) * want);
    if (!grown) return false;
    free(t->index);
    t->index = grown;
    t->index_capacity = (uint32_t)want;
  }
  // A smaller table uses the front of the block.
  uint32_t cap = t->index_capacity;
  while (cap / 2 >= want) cap /= 2;
  const uint32_t mask = cap - 1;
  memset(t->index, 0, sizeof(uint32_t) * cap);
  for (uint32_t r = 0; r < t->count; ++r) {
    uint32_t k = index_slot(t->rows[r].id, mask);
    while (t->index[k]) k = (k + 1) & mask;
    t->index[k] = r + 1;
  }
  t->index_size = cap;
  return true;
}

// The row this thread last found in the active table: where its last
// search ended, the field child or child a lookup gave, or the row a walk
// noted. Lookups come mostly in the order of the rows, so the next one is
// searched from there.
static _Thread_local uint32_t last_row = 0;

// The rows this thread found last, newest at `recent_next - 1`. A lookup
// on the node of one of them starts from its row, and node facts (kind,
// end) asked of it are read from its row (recent_row): a call's callee,
// say, is asked for its kind after its name was read.
#define PELNAR_RECENT_ROWS 4
static _Thread_local uint32_t recent_rows[PELNAR_RECENT_ROWS];
static _Thread_local uint32_t recent_next = 0;

static inline void found_row(uint32_t row) {
  last_row = row;
  recent_rows[recent_next++ & (PELNAR_RECENT_ROWS - 1)] = row;
}

// The row of `n` in `t` when it is one of the rows found last, else
// PELNAR_NO_ROW.
static inline uint32_t recent_index(const PelnarNodeTable* t, TSNode n) {
  for (uint32_t k = 1; k <= PELNAR_RECENT_ROWS; ++k) {
    const uint32_t r = recent_rows[(recent_next - k) & (PELNAR_RECENT_ROWS - 1)];
    if (r >= t->count) continue;
    const PelnarNodeRow* row = &t->rows[r];
    if (row->id == n.id && row->alias == n.context[3] && row->start_byte == n.context[0]) return r;
  }
  return PELNAR_NO_ROW;
}

// Rows of one start byte looked at before the index is asked instead.
#define PELNAR_SAME_START_SCAN 32

// The row of `n` in the table, or PELNAR_NO_ROW. Rows start in
// nondecreasing byte order, so the first row at `n`'s start byte is
// galloped to from the last row found and the rows there are compared;
// the index (made on first need) answers when that finds nothing in a few
// rows.
static uint32_t table_row_of(PelnarNodeTable* t, TSNode n) {
  const PelnarNodeRow* rows = t->rows;
  const uint32_t count = t->count;
  const uint32_t s = n.context[0];
  uint32_t from = last_row < count ? last_row : 0;
  // [lo, hi]: lo's row starts before `s` (or lo is -1), hi's at or after it
  // (or hi is count).
  int64_t lo, hi;
  if (rows[from].start_byte < s) {
    lo = from;
    uint64_t step = 1;
    for (;;) {
      hi = (int64_t)from + (int64_t)step;
      if (hi >= count) {
        hi = count;
        break;
      }
      if (rows[hi].start_byte >= s) break;
      lo = hi;
      step *= 2;
    }
  } else {
    hi = from;
    uint64_t step = 1;
    for (;;) {
      lo = (int64_t)from - (int64_t)step;
      if (lo < 0) {
        lo = -1;
        break;
      }
      if (rows[lo].start_byte < s) break;
      hi = lo;
      step *= 2;
    }
  }
  while (hi - lo > 1) {
    const int64_t mid = lo + (hi - lo) / 2;
    if (rows[mid].start_byte < s) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  for (uint32_t i = (uint32_t)hi, seen = 0; i < count && rows[i].start_byte == s && seen < PELNAR_SAME_START_SCAN;
       ++i, ++seen) {
    if (rows[i].id == n.id && rows[i].alias == n.context[3]) {
      found_row(i);
      return i;
    }
  }
  if (!t->index_size && !table_index(t)) return PELNAR_NO_ROW;
  const uint32_t mask = t->index_size - 1;
  for (uint32_t k = index_slot(n.id, mask);; k = (k + 1) & mask) {
    const uint32_t e = t->index[k];
    if (!e) return PELNAR_NO_ROW;
    const PelnarNodeRow* r = &rows[e - 1];
    if (r->id == n.id && r->alias == n.context[3] && r->start_byte == s) {
      found_row(e - 1);
      return e - 1;
    }
  }
}

// The row of `n` in the active table, or PELNAR_NO_ROW.
static inline uint32_t active_row_of(TSNode n) {
  const PelnarNodeTable* t = active_table;
  if (!t || t->tree != n.tree || !n.id || t->count == 0) return PELNAR_NO_ROW;
  const uint32_t recent = recent_index(t, n);
  if (recent != PELNAR_NO_ROW) {
    last_row = recent;
    return recent;
  }
  // The index is a cache of the rows, made by the thread that reads them.
  return table_row_of((PelnarNodeTable*)t, n);
}

static inline TSNode row_node(const PelnarNodeTable* t, uint32_t i) {
  const PelnarNodeRow* r = &t->rows[i];
  TSNode n = {{r->start_byte, r->start_row, r->start_column, r->alias}, r->id, t->tree};
  return n;
}

// ---- field children --------------------------------------------------------
//
// The runtime's own field lookup, in one unit with the subtree readers so
// its child steps need no calls. The result is the node the runtime's
// ts_node_child_by_field_id gives, position and alias included.

static inline TSNode field_null(void) {
  TSNode n = {{0, 0, 0, 0}, NULL, NULL};
  return n;
}

static inline TSNode field_node(const TSTree* tree, const Subtree* at, Length pos, TSSymbol alias) {
  TSNode n = {{pos.bytes, pos.extent.row, pos.extent.column, alias}, at, tree};
  return n;
}

static inline uint32_t field_visible_children(Subtree t) {
  return ts_subtree_child_count(t) > 0 ? t.ptr->visible_child_count : 0;
}

// The children of `self` one by one, as the runtime's child iterator gives
// them.
typedef struct FieldKids {
  const TSTree* tree;
  Subtree parent;
  const Subtree* kids;
  const TSSymbol* aliases;
  Length pos;
  uint32_t count, index, structural;
} FieldKids;

static inline void field_kids_begin(FieldKids* it, TSNode self) {
  it->tree = self.tree;
  it->parent = *(const Subtree*)self.id;
  it->index = 0;
  it->structural = 0;
  it->pos.bytes = self.context[0];
  it->pos.extent.row = self.context[1];
  it->pos.extent.column = self.context[2];
  if (ts_subtree_child_count(it->parent) == 0) {
    it->count = 0;
    it->kids = NULL;
    it->aliases = NULL;
    return;
  }
  it->count = it->parent.ptr->child_count;
  it->kids = ts_subtree_children(it->parent);
  it->aliases = ts_language_alias_sequence(self.tree->language, it->parent.ptr->production_id);
}

// The next child, and whether it is an extra.
static inline bool field_kids_next(FieldKids* it, TSNode* out, bool* extra) {
  if (it->index == it->count) return false;
  const Subtree* child = &it->kids[it->index];
  TSSymbol alias = 0;
  *extra = ts_subtree_extra(*child);
  if (!*extra) {
    if (it->aliases) alias = it->aliases[it->structural];
    it->structural++;
  }
  if (it->index > 0) it->pos = length_add(it->pos, ts_subtree_padding(*child));
  *out = field_node(it->tree, child, it->pos, alias);
  it->pos = length_add(it->pos, ts_subtree_size(*child));
  it->index++;
  return true;
}

static inline bool field_relevant(TSNode n) {
  return ts_subtree_visible(*(const Subtree*)n.id) || n.context[3];
}

// The first visible child (hidden levels passed through), as
// ts_node_child(self, 0) gives it.
static TSNode field_first_visible(TSNode self) {
  TSNode result = self;
  uint32_t child_index = 0;
  bool did_descend = true;
  while (did_descend) {
    did_descend = false;
    FieldKids it;
    field_kids_begin(&it, result);
    TSNode child;
    bool extra;
    uint32_t index = 0;
    while (field_kids_next(&it, &child, &extra)) {
      if (field_relevant(child)) {
        if (index == child_index) return child;
        index++;
      } else {
        uint32_t grandchild_index = child_index - index;
        uint32_t grandchild_count = field_visible_children(*(const Subtree*)child.id);
        if (grandchild_index < grandchild_count) {
          did_descend = true;
          result = child;
          child_index = grandchild_index;
          break;
        }
        index += grandchild_count;
      }
    }
  }
  return field_null();
}

bool pelnar_node_table_field_row(const PelnarNodeTable* t, uint32_t row, TSFieldId field_id, uint32_t* out) {
  if (!field_id || field_id > PELNAR_ROW_FIELD_MASK || row >= t->count) return false;
  const PelnarNodeRow* rows = t->rows;
  if (rows[row].field & PELNAR_ROW_FIELDS_UNSURE) return false;
  // The first of the node's child rows found under the field.
  for (uint32_t i = row + 1, end = rows[row].next; i < end; i = rows[i].next) {
    if ((rows[i].field & PELNAR_ROW_FIELD_MASK) == field_id) {
      *out = i;
      return true;
    }
  }
  *out = PELNAR_NO_ROW;
  return true;
}

// The field child of `self` from the active table's rows: its row, or
// PELNAR_NO_ROW when the node has none (true), or nothing when the rows
// cannot tell (false: the subtrees are to be read).
static inline bool table_field_child(TSNode self, TSFieldId field_id, uint32_t* out) {
  if (!active_table || !field_id || field_id > PELNAR_ROW_FIELD_MASK) return false;
  const uint32_t r = active_row_of(self);
  if (r == PELNAR_NO_ROW) return false;
  if (!pelnar_node_table_field_row(active_table, r, field_id, out)) return false;
  if (*out != PELNAR_NO_ROW) found_row(*out);
  return true;
}

static TSNode subtree_field_child(TSNode self, TSFieldId field_id);

TSNode pelnar_child_by_field_id(TSNode self, TSFieldId field_id) {
  uint32_t row;
  if (table_field_child(self, field_id, &row)) return row == PELNAR_NO_ROW ? field_null() : row_node(active_table, row);
  return subtree_field_child(self, field_id);
}

TSNode pelnar_child_by_field_id_kind(TSNode self, TSFieldId field_id, TSSymbol* symbol) {
  uint32_t row;
  if (table_field_child(self, field_id, &row)) {
    if (row == PELNAR_NO_ROW) {
      *symbol = 0;
      return field_null();
    }
    *symbol = active_table->rows[row].symbol;
    return row_node(active_table, row);
  }
  const TSNode n = subtree_field_child(self, field_id);
  *symbol = n.id ? ts_node_symbol(n) : 0;
  return n;
}

// The lookup through the subtrees, as the runtime makes it.
static TSNode subtree_field_child(TSNode self, TSFieldId field_id) {
recur:
  if (!field_id || field_visible_children(*(const Subtree*)self.id) == 0) return field_null();
  const TSLanguage* language = self.tree->language;
  if (language->field_count == 0) return field_null();
  const TSMapSlice slice = language->field_map_slices[(*(const Subtree*)self.id).ptr->production_id];
  const TSFieldMapEntry* field_map = &language->field_map_entries[slice.index];
  const TSFieldMapEntry* field_map_end = field_map + slice.length;
  if (field_map == field_map_end) return field_null();
  // The entries are sorted by field id: narrow them to `field_id`'s.
  while (field_map->field_id < field_id) {
    field_map++;
    if (field_map == field_map_end) return field_null();
  }
  while (field_map_end[-1].field_id > field_id) {
    field_map_end--;
    if (field_map == field_map_end) return field_null();
  }
  FieldKids it;
  field_kids_begin(&it, self);
  TSNode child;
  bool extra;
  while (field_kids_next(&it, &child, &extra)) {
    if (extra) continue;
    const uint32_t index = it.structural - 1;
    if (index < field_map->child_index) continue;
    if (field_map->inherited) {
      // A hidden child's fields belong to its visible parent.
      if (field_map + 1 == field_map_end) {
        self = child;
        goto recur;
      }
      TSNode result = pelnar_child_by_field_id(child, field_id);
      if (result.id) return result;
      field_map++;
      if (field_map == field_map_end) return field_null();
    } else if (field_relevant(child)) {
      return child;
    } else if (field_visible_children(*(const Subtree*)child.id) > 0) {
      return field_first_visible(child);
    } else {
      field_map++;
      if (field_map == field_map_end) return field_null();
    }
  }
  return field_null();
}

bool pelnar_field_may_repeat(TSNode self, TSFieldId field_id) {
  const Subtree parent = *(const Subtree*)self.id;
  if (!field_id || ts_subtree_child_count(parent) == 0) return false;
  const TSLanguage* language = self.tree->language;
  if (language->field_count == 0) return false;
  const TSMapSlice slice = language->field_map_slices[parent.ptr->production_id];
  const TSFieldMapEntry* map = &language->field_map_entries[slice.index];
  const TSFieldMapEntry* map_end = map + slice.length;
  const TSFieldMapEntry* hit = NULL;
  for (; map < map_end; ++map) {
    if (map->field_id != field_id) continue;
    // Named twice, or by a hidden child whose own children may hold it.
    if (hit || map->inherited) return true;
    hit = map;
  }
  if (!hit) return false;
  // Named once: one child. A hidden level there (a supertype, say) puts
  // each of its visible children in the field, but for those it names a
  // field of its own.
  const Subtree* kids = ts_subtree_children(parent);
  const TSSymbol* aliases = ts_language_alias_sequence(language, parent.ptr->production_id);
  uint32_t structural = 0;
  for (uint32_t i = 0; i < parent.ptr->child_count; ++i) {
    const Subtree kid = kids[i];
    if (ts_subtree_extra(kid)) continue;
    if (structural == hit->child_index) {
      if (ts_subtree_visible(kid) || (aliases && aliases[structural]) || ts_subtree_child_count(kid) == 0) return false;
      return kid.ptr->visible_child_count > 1 || language->field_map_slices[kid.ptr->production_id].length != 0;
    }
    ++structural;
  }
  return false;
}

// ---- child iteration -------------------------------------------------------
//
// The cursor's first-child and next-sibling steps: a visible (or aliased)
// child is yielded, a hidden one with visible children is entered, any
// other is passed over. The frames are addressed by index so that the
// iterator can be copied while it uses its inline ones.

static inline PelnarChildFrame* child_frames(PelnarChildIter* it) {
  return it->heap ? it->heap : it->inline_frames;
}

static bool child_iter_push(PelnarChildIter* it, Subtree parent, Length pos) {
  if (it->depth == (it->heap ? it->capacity : PELNAR_CHILD_ITER_INLINE)) {
    const uint32_t cap = it->depth * 2;
    PelnarChildFrame* grown;
    if (it->heap) {
      grown = realloc(it->heap, sizeof(PelnarChildFrame) * cap);
    } else {
      grown = malloc(sizeof(PelnarChildFrame) * cap);
      if (grown) memcpy(grown, it->inline_frames, sizeof(PelnarChildFrame) * it->depth);
    }
    if (!grown) {
      it->failed = 1;
      return false;
    }
    it->heap = grown;
    it->capacity = cap;
  }
  PelnarChildFrame* f = &child_frames(it)[it->depth++];
  f->children = ts_subtree_children(parent);
  f->child_count = parent.ptr->child_count;
  f->alias_sequence = ts_language_alias_sequence(it->tree->language, parent.ptr->production_id);
  f->child_index = 0;
  f->structural_child_index = 0;
  f->bytes = pos.bytes;
  f->row = pos.extent.row;
  f->column = pos.extent.column;
  return true;
}

void pelnar_child_iter_init(PelnarChildIter* it, TSNode parent) {
  it->tree = parent.tree;
  it->rows = NULL;
  it->row = 0;
  it->end = 0;
  it->depth = 0;
  it->capacity = 0;
  it->failed = 0;
  it->heap = NULL;
  if (!parent.id) return;
  if (active_table) {
    const uint32_t r = active_row_of(parent);
    if (r != PELNAR_NO_ROW) {
      it->rows = active_table->rows;
      it->row = r + 1;
      it->end = it->rows[r].next;
      return;
    }
  }
  const Subtree self = *(const Subtree*)parent.id;
  if (ts_subtree_child_count(self) == 0) return;
  Length pos = {parent.context[0], {parent.context[1], parent.context[2]}};
  child_iter_push(it, self, pos);
}

bool pelnar_child_iter_next(PelnarChildIter* it, bool named_only, TSNode* out) {
  if (it->rows) {
    while (it->row < it->end) {
      const PelnarNodeRow* r = &it->rows[it->row];
      it->row = r->next;
      if (named_only && !r->named) continue;
      TSNode n = {{r->start_byte, r->start_row, r->start_column, r->alias}, r->id, it->tree};
      found_row((uint32_t)(r - it->rows));
      *out = n;
      return true;
    }
    return false;
  }
  while (it->depth > 0) {
    PelnarChildFrame* f = &child_frames(it)[it->depth - 1];
    if (f->child_index == f->child_count) {
      --it->depth;
      continue;
    }
    const Subtree* kids = (const Subtree*)f->children;
    const uint32_t i = f->child_index++;
    const Subtree* at = &kids[i];
    const Subtree child = *at;
    const Length here = {f->bytes, {f->row, f->column}};
    TSSymbol alias = 0;
    if (!ts_subtree_extra(child)) {
      if (f->alias_sequence) alias = f->alias_sequence[f->structural_child_index];
      ++f->structural_child_index;
    }
    Length next = length_add(here, ts_subtree_size(child));
    if (i + 1 < f->child_count) next = length_add(next, ts_subtree_padding(kids[i + 1]));
    f->bytes = next.bytes;
    f->row = next.extent.row;
    f->column = next.extent.column;
    if (ts_subtree_visible(child) || alias) {
      if (named_only && !(alias ? ts_language_symbol_metadata(it->tree->language, alias).named : ts_subtree_named(child)))
        continue;
      *out = ts_node_new(it->tree, at, here, alias);
      return true;
    }
    if (ts_subtree_child_count(child) > 0 && child.ptr->visible_child_count > 0 && !child_iter_push(it, child, here)) {
      it->depth = 0;
      return false;
    }
  }
  return false;
}

void pelnar_child_iter_free(PelnarChildIter* it) {
  free(it->heap);
  it->heap = NULL;
  it->capacity = 0;
  it->depth = 0;
}

// ---- node facts from the recent row ----------------------------------------

// The active table's row of `n` when it is one of the rows found last,
// else null.
static inline const PelnarNodeRow* recent_row(TSNode n) {
  const PelnarNodeTable* t = active_table;
  if (!t || t->tree != n.tree) return NULL;
  const uint32_t r = recent_index(t, n);
  return r == PELNAR_NO_ROW ? NULL : &t->rows[r];
}

TSSymbol pelnar_node_symbol(TSNode n) {
  const PelnarNodeRow* row = recent_row(n);
  if (row) return row->symbol;
  return ts_node_symbol(n);
}

uint32_t pelnar_node_end_byte(TSNode n) {
  const PelnarNodeRow* row = recent_row(n);
  if (row) return row->end_byte;
  return ts_node_end_byte(n);
}

void pelnar_node_table_note_row(uint32_t row) { found_row(row); }

// ---- parents -----------------------------------------------------------------

// Fills the parent of every row; false when memory could not be had. The
// parent of a row is the nearest row before it one level up: climbing the
// parents from the row before it, every row climbed past is left for good
// (its subtree is done), so the pass costs the rows once each.
static bool table_parents(PelnarNodeTable* t) {
  if (t->parents_capacity < t->count) {
    uint32_t* grown = malloc(sizeof(uint32_t) * t->count);
    if (!grown) return false;
    free(t->parents);
    t->parents = grown;
    t->parents_capacity = t->count;
  }
  const PelnarNodeRow* rows = t->rows;
  uint32_t* parents = t->parents;
  if (t->count > 0) parents[0] = PELNAR_NO_ROW;
  for (uint32_t r = 1; r < t->count; ++r) {
    uint32_t q = r - 1;
    while (q != PELNAR_NO_ROW && rows[q].depth >= rows[r].depth) q = parents[q];
    parents[r] = q;
  }
  t->parents_made = true;
  return true;
}

bool pelnar_node_table_parent(TSNode n, TSNode* out) {
  const PelnarNodeTable* t = active_table;
  if (!t || t->tree != n.tree || !n.id || t->count == 0) return false;
  const uint32_t r = active_row_of(n);
  // The runtime finds the parent of an empty node by where it ends, which
  // can pick a neighbour: those are left to it.
  if (r == PELNAR_NO_ROW || r == 0 || t->rows[r].end_byte == t->rows[r].start_byte) return false;
  // The parents are a cache of the rows, made by the thread that reads them.
  if (!t->parents_made && !table_parents((PelnarNodeTable*)t)) return false;
  const uint32_t p = t->parents[r];
  if (p == PELNAR_NO_ROW) return false;
  found_row(p);
  *out = row_node(t, p);
  return true;
}

TSNode pelnar_node_parent(TSNode n) {
  TSNode p;
  if (pelnar_node_table_parent(n, &p)) return p;
  return ts_node_parent(n);
}
