#include "core/node.h"

#include <algorithm>

#include "core/kind_walk.h"
#include "core/tree_sitter.h"

namespace pelnar::core {
namespace {

std::optional<Node> wrap(const StrDoc* doc, TSNode n) {
  if (ts_node_is_null(n)) return std::nullopt;
  return Node(doc, n);
}

TSFieldId field_id_of(const StrDoc& doc, std::string_view name) {
  auto id = doc.lang().field_to_id(name);
  return id ? *id : 0;
}

}  // namespace

Point Node::start_pos() const {
  TSPoint p = ts_node_start_point(node_);
  return {p.row, p.column};
}

Point Node::end_pos() const {
  TSPoint p = ts_node_end_point(node_);
  return {p.row, p.column};
}

std::string_view Node::text() const { return doc_->get_node_text(*this); }

NodeWalker Node::children() const { return NodeWalker(doc_, node_); }

std::optional<Node> Node::child(size_t index) const {
  if (index >= ts_node_child_count(node_)) return std::nullopt;
  return wrap(doc_, ts_node_child(node_, static_cast<uint32_t>(index)));
}

std::optional<Node> Node::field(std::string_view name) const { return field_by_id(field_id_of(*doc_, name)); }

std::optional<Node> Node::field_by_id(TSFieldId id) const {
  if (id == 0) return std::nullopt;
  return wrap(doc_, pelnar_child_by_field_id(node_, id));
}

FieldChildren Node::field_children(std::string_view name) const {
  return FieldChildren(doc_, node_, field_id_of(*doc_, name));
}

FieldChildren Node::field_children_by_id(TSFieldId id) const { return FieldChildren(doc_, node_, id); }

std::optional<Node> Node::parent() const { return wrap(doc_, pelnar_node_parent(node_)); }
// The first of next_all() / prev_all(): the runtime's own sibling lookups
// pass over zero-width siblings, which the cursor walks report.
std::optional<Node> Node::next() const { return next_all().next(); }
std::optional<Node> Node::prev() const { return prev_all().next(); }

Siblings Node::next_all() const { return Siblings(*this, Siblings::Direction::Next); }
Siblings Node::prev_all() const { return Siblings(*this, Siblings::Direction::Prev); }

std::vector<Node> Node::ancestors() const {
  std::vector<Node> path;
  TSNode cur = ts_tree_root_node(node_.tree);
  if (ts_node_eq(cur, node_)) return path;
  while (true) {
    path.emplace_back(doc_, cur);
    TSNode next = ts_node_child_with_descendant(cur, node_);
    if (ts_node_is_null(next) || ts_node_eq(next, node_) || ts_node_eq(next, cur)) break;
    cur = next;
  }
  std::reverse(path.begin(), path.end());
  return path;
}

Dfs Node::dfs() const { return Dfs(*this); }

// ---- iterators ---------------------------------------------------------------

NodeWalker::NodeWalker(const StrDoc* doc, TSNode parent)
    : doc_(doc), steps_(parent, false), remaining_(ts_node_child_count(parent)) {}

std::optional<Node> NodeWalker::next() {
  if (remaining_ == 0) return std::nullopt;
  TSNode n;
  if (!steps_.next(n)) {
    remaining_ = 0;
    return std::nullopt;
  }
  --remaining_;
  return Node(doc_, n);
}

FieldChildren::FieldChildren(const StrDoc* doc, TSNode parent, TSFieldId field)
    : doc_(doc), cursor_(parent), field_(field) {
  done_ = field_ == 0 || !ts_tree_cursor_goto_first_child(cursor_.get());
}

std::optional<Node> FieldChildren::next() {
  while (!done_) {
    bool hit = ts_tree_cursor_current_field_id(cursor_.get()) == field_;
    TSNode n = ts_tree_cursor_current_node(cursor_.get());
    done_ = !ts_tree_cursor_goto_next_sibling(cursor_.get());
    if (hit) return Node(doc_, n);
  }
  return std::nullopt;
}

namespace {

// Moves a cursor standing on `parent` onto its child `node`, found by
// identity so that zero-width nodes are told apart from their neighbours.
// The cursor first descends by byte offset, which passes over the siblings
// well before the node without visiting them one by one (a walk from the
// first child would make sibling searches quadratic on wide nodes), then
// steps forward. False when `node` is not a child of `parent`.
bool goto_child(TSTreeCursor* c, TSNode parent, TSNode node) {
  const uint32_t start = ts_node_start_byte(node);
  // Children ending at or after `start` are the node, the ones it follows
  // directly, zero-width ones at `start`, and everything after it.
  if (start > 0 && ts_tree_cursor_goto_first_child_for_byte(c, start - 1) >= 0) {
    do {
      TSNode cur = ts_tree_cursor_current_node(c);
      if (ts_node_eq(cur, node)) return true;
      if (ts_node_start_byte(cur) > start) break;
    } while (ts_tree_cursor_goto_next_sibling(c));
    ts_tree_cursor_reset(c, parent);
  }
  if (!ts_tree_cursor_goto_first_child(c)) return false;
  do {
    if (ts_node_eq(ts_tree_cursor_current_node(c), node)) return true;
  } while (ts_tree_cursor_goto_next_sibling(c));
  return false;
}
}  // namespace

Siblings::Siblings(const Node& node, Direction dir) : Siblings(node, dir, pelnar_node_parent(node.raw())) {}

Siblings::Siblings(const Node& node, Direction dir, TSNode parent)
    : doc_(&node.doc()), cursor_(ts_node_is_null(parent) ? node.raw() : parent), dir_(dir), done_(true) {
  if (ts_node_is_null(parent) || !goto_child(cursor_.get(), parent, node.raw())) return;
  done_ = !step();
}

bool Siblings::step() {
  return dir_ == Direction::Next ? ts_tree_cursor_goto_next_sibling(cursor_.get())
                                 : ts_tree_cursor_goto_previous_sibling(cursor_.get());
}

std::optional<Node> Siblings::next() {
  if (done_) return std::nullopt;
  Node n(doc_, ts_tree_cursor_current_node(cursor_.get()));
  done_ = !step();
  return n;
}

Dfs::Dfs(const Node& start) : doc_(&start.doc()), cursor_(start.raw()) {}

std::optional<Node> Dfs::next() {
  if (done_) return std::nullopt;
  Node n(doc_, ts_tree_cursor_current_node(cursor_.get()));
  advance();
  return n;
}

void Dfs::advance() {
  TSTreeCursor* c = cursor_.get();
  if (ts_tree_cursor_goto_first_child(c)) {
    ++depth_;
    return;
  }
  while (true) {
    if (depth_ == 0) {  // standing on the start node
      done_ = true;
      return;
    }
    if (ts_tree_cursor_goto_next_sibling(c)) return;
    if (!ts_tree_cursor_goto_parent(c)) {
      done_ = true;
      return;
    }
    --depth_;
  }
}

}  // namespace pelnar::core
