// A pre-order walk over the visible nodes below (and including) a start
// node that yields only nodes whose kind id is in a bit set, testing one bit
// per node. It walks the parser runtime's subtrees directly, so a node that
// is not yielded costs a few loads instead of a cursor step and a node
// handle. The order is the order of `Dfs`. The walk also tells the depth of
// the node it yielded and can pass over that node's subtree, so walks that
// keep a path of ancestors or skip matched subtrees can use it too.
#pragma once

#include <tree_sitter/api.h>

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct PelnarKindWalkFrame {
  const void* children;           // the runtime's subtrees being walked
  const uint16_t* alias_sequence; // their parent production's aliases, or null
  uint32_t child_count;
  uint32_t child_index;
  uint32_t structural_child_index;
  uint32_t bytes, row, column;    // where the next child starts
  uint32_t visible_depth;         // visible ancestors of these children, the start included
} PelnarKindWalkFrame;

typedef struct PelnarKindWalk {
  const TSTree* tree;
  const uint64_t* bits;  // null: every visible node
  size_t nbits;
  TSNode start;
  int started;
  int failed;  // a deeper level could not be allocated
  uint32_t depth;
  uint32_t capacity;
  uint32_t node_depth;  // visible depth of the last node yielded below the start (0: the start)
  uint32_t skip_to;     // the frame count that passes over that node's subtree
  // Of the last node yielded, as the runtime's node calls would tell them:
  // its kind id (ts_node_symbol), whether it is named (ts_node_is_named) and
  // has visible children (ts_node_child_count != 0), and its end byte.
  uint32_t end_byte;
  uint16_t symbol;
  uint8_t named;
  uint8_t has_children;
  PelnarKindWalkFrame* frames;  // heap block, grown by doubling
} PelnarKindWalk;

// `bits` (nbits long, bit i of word i/64 for kind id i) must outlive the
// walk; null walks every visible node.
void pelnar_kind_walk_init(PelnarKindWalk* w, TSNode start, const uint64_t* bits, size_t nbits);
// The next node whose kind is in the set; false when the walk is over, or
// when memory for a deeper level cannot be had (the walk then ends with
// `failed` set).
bool pelnar_kind_walk_next(PelnarKindWalk* w, TSNode* out);
// Right after a node was yielded: the next call goes past its subtree
// instead of into it.
void pelnar_kind_walk_skip_subtree(PelnarKindWalk* w);
void pelnar_kind_walk_free(PelnarKindWalk* w);

// The shape of the tree below (and including) `start`, as a walk of every
// visible node would see it, counted in one pass that makes no node handles:
// the visible nodes, the deepest frame count the kind walk reaches at a
// visible node (hidden levels included), and the sum over error nodes of
// their visible child count squared. False when memory for a deeper level
// could not be had; the counts are then those of the part walked.
typedef struct PelnarTreeShape {
  uint64_t nodes;
  uint32_t depth;
  uint64_t error_width_squares;
} PelnarTreeShape;
bool pelnar_tree_shape(TSNode start, PelnarTreeShape* out);

// The runtime's per-thread caches (ts_cc_thread_stats counts what they
// hold): the bytes of a block of size class `cls` (blocks there are at
// least that long), below PELNAR_CACHE_CLASSES, and the bytes the runtime
// asks for a leaf's record, the size at which the caches keep leaf records.
#define PELNAR_CACHE_CLASSES 8
size_t pelnar_cache_block_bytes(unsigned cls);
size_t pelnar_leaf_record_bytes(void);

// Every visible node below (and including) a start node, in the walk's
// order, as rows of one array, with the shape of the tree counted in the
// same pass. The rows are what the walk would tell of each node, so walks
// over the same tree can read them in order instead of walking the
// runtime's subtrees again; `next` passes over a node's subtree in one step.
//
// The pass also notes under which field each row is found from its visible
// parent, so that field lookups and child steps on a node of the table the
// thread has made active (pelnar_node_table_activate) read rows instead of
// subtrees. A node whose children's fields the rows cannot tell exactly
// (a child in two fields, a field reaching through a visible child) is
// marked, and lookups on it read the subtrees as before.
typedef struct PelnarNodeRow {
  const void* id;          // the node's subtree (TSNode.id)
  uint32_t start_byte;     // TSNode.context[0..2]
  uint32_t start_row;
  uint32_t start_column;
  uint32_t end_byte;
  uint32_t depth;          // visible ancestors up to the start (0: the start)
  uint32_t next;           // the first row after the node's subtree
  uint16_t alias;          // TSNode.context[3]
  uint16_t symbol;         // ts_node_symbol
  uint8_t named;           // ts_node_is_named
  uint8_t has_children;    // ts_node_child_count != 0
  // Bits 0-14: the field whose lookup on the visible parent gives this row
  // (0: none). Bit 15: lookups of this row's own fields go to the subtrees.
  uint16_t field;
} PelnarNodeRow;

#define PELNAR_ROW_FIELD_MASK 0x7fffu
#define PELNAR_ROW_FIELDS_UNSURE 0x8000u

typedef struct PelnarNodeTable {
  const TSTree* tree;
  PelnarNodeRow* rows;  // heap block, kept between builds
  uint32_t count;
  uint32_t capacity;
  void* frames;         // the builder's stack, kept between builds
  uint32_t frame_capacity;
  PelnarTreeShape shape;  // as pelnar_tree_shape counts it
  // Rows by node (open addressing on TSNode.id, entries row + 1), made on
  // the first lookup through the table after a build; kept between builds.
  uint32_t* index;
  uint32_t index_capacity;  // a power of two, or 0
  uint32_t index_size;  // slots of the block in use; 0 until made
  // The row of each row's visible parent (UINT32_MAX for the first),
  // made on the first parent lookup through the table after a build; kept
  // between builds.
  uint32_t* parents;
  uint32_t parents_capacity;
  bool parents_made;
} PelnarNodeTable;

void pelnar_node_table_init(PelnarNodeTable* t);
// Rows and shape of the tree below (and including) `start`, replacing what
// the table held. False when memory could not be had or the rows would pass
// UINT32_MAX; the table is then empty and its shape not to be used.
bool pelnar_node_table_build(PelnarNodeTable* t, TSNode start);
// Gives the blocks back; the table is empty and can be built again.
void pelnar_node_table_free(PelnarNodeTable* t);
// Makes `t` (or none, given null) the table that this thread's field
// lookups and child steps read for nodes of its tree, and returns the one
// active before. The table must stay built, and its tree alive, while it is
// active; freeing or building the active table is allowed (a build replaces
// what lookups see, a free makes no table active).
const PelnarNodeTable* pelnar_node_table_activate(const PelnarNodeTable* t);

// The child of `self` in field `field_id`, the node the runtime's
// ts_node_child_by_field_id gives (null when there is none), found with the
// runtime's subtree readers inlined.
TSNode pelnar_child_by_field_id(TSNode self, TSFieldId field_id);
// The row of the child of `t`'s row `row` in field `field_id`, as
// pelnar_child_by_field_id finds it, for a caller that knows the node's row:
// true with the row, or UINT32_MAX when there is none; false when the rows
// cannot tell (the runtime's lookup is then to be asked).
bool pelnar_node_table_field_row(const PelnarNodeTable* t, uint32_t row, TSFieldId field_id, uint32_t* out);
// The same child, with its kind id (ts_node_symbol; 0 for a null node) in
// `symbol`, read from the active table's row when the child was found there.
TSNode pelnar_child_by_field_id_kind(TSNode self, TSFieldId field_id, TSSymbol* symbol);

// Whether `self` may have more than one child in field `field_id`: false
// when its production names the field once, for a visible child or a
// hidden level holding at most one and naming no fields of its own, so
// that pelnar_child_by_field_id finds every child in it.
bool pelnar_field_may_repeat(TSNode self, TSFieldId field_id);

// The visible children of a node one by one, in the order and with the
// positions and aliases the runtime's cursor gives them (hidden levels
// passed through), read from the subtrees without a cursor.
typedef struct PelnarChildFrame {
  const void* children;            // the runtime's subtrees being stepped through
  const uint16_t* alias_sequence;  // their parent production's aliases, or null
  uint32_t child_count;
  uint32_t child_index;
  uint32_t structural_child_index;
  uint32_t bytes, row, column;     // where the next child starts
} PelnarChildFrame;

#define PELNAR_CHILD_ITER_INLINE 4

typedef struct PelnarChildIter {
  const TSTree* tree;
  // Over the active node table: the rows of the children still to come
  // (`row` up to `end`), or null when the subtrees are stepped through.
  const PelnarNodeRow* rows;
  uint32_t row, end;
  uint32_t depth;
  uint32_t capacity;            // of `heap`; 0 while the inline frames serve
  int failed;                   // a deeper hidden level could not be allocated
  PelnarChildFrame* heap;       // null, or a block grown by doubling
  PelnarChildFrame inline_frames[PELNAR_CHILD_ITER_INLINE];
} PelnarChildIter;

// A parent that is a row of the active node table is stepped through by its
// rows; the table must then stay as it is until the iterator is done.
void pelnar_child_iter_init(PelnarChildIter* it, TSNode parent);
// The next visible child (every one, or only named ones); false at the end,
// or when memory for a deeper hidden level cannot be had (`failed` is then
// set).
bool pelnar_child_iter_next(PelnarChildIter* it, bool named_only, TSNode* out);
void pelnar_child_iter_free(PelnarChildIter* it);

// The kind id (ts_node_symbol) and the end byte (ts_node_end_byte) of a
// node. When the node is the row of the active table that this thread last
// found (by a field lookup, a child step or pelnar_node_table_note_row),
// they are read from that row instead of the node's subtree, which is
// seldom in cache by then.
TSSymbol pelnar_node_symbol(TSNode n);
uint32_t pelnar_node_end_byte(TSNode n);
// Tells this thread's lookups that its caller is at row `row` of the active
// table: the two calls above answer that row's node from it, and the next
// search for a row starts there. Any row number is safe; one of another
// table only makes those answers come from the subtrees.
void pelnar_node_table_note_row(uint32_t row);

// The visible parent of `n` (the node ts_node_parent gives) read from the
// active table's rows: true with the parent when `n` is one of its rows
// other than the first; false when the table cannot tell (the runtime is
// then to be asked, which climbs down from the root: a cost of the node's
// depth per step, so a climb through every ancestor costs the depth squared).
bool pelnar_node_table_parent(TSNode n, TSNode* out);
// The visible parent of `n`: from the active table's rows where they tell,
// else ts_node_parent's.
TSNode pelnar_node_parent(TSNode n);

#ifdef __cplusplus
}
#endif
