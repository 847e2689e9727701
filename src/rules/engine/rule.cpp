/*
 * Compiles serialised rules into a tree of Rule values and tests syntax nodes against that tree.
 * compile turns each key present into one Rule, recursing into nested rules, and joins several
 * into an AllRule. Rule::match_node_with_env guards the nesting depth and hands over to evaluate,
 * which picks the matcher by tag; the relational finders then call back into match_node_with_env
 * on parents, children or siblings. Bindings travel in the EnvHolder passed down, while the depth
 * count and the abandoned flag are shared per thread. The remaining walks check references,
 * same-node cycles, possible kinds and defined variables without evaluating anything.
 */
#include "rules/engine/rule.h"

#include <tree_sitter/api.h>

#include <algorithm>

#include "core/kind_walk.h"
#include "rules/engine/selector.h"
#include "rules/engine/sibling_memo.h"
#include "util/unicode.h"
#include "core/tree_sitter.h"

namespace pelnar::rules {
namespace {

// Turns the runtime's null node into nullopt, so callers test an optional and never wrap a null
// TSNode in a Node.
std::optional<Node> field_child(const Node& node, uint16_t field) {
  TSNode child = pelnar_child_by_field_id(node.raw(), field);
  if (ts_node_is_null(child)) return std::nullopt;
  return Node(&node.doc(), child);
}

// Owns a tree cursor, which holds memory of its own, so that each early return of a search frees
// it.
class CursorGuard {
 public:
  explicit CursorGuard(TSNode n) : c_(ts_tree_cursor_new(n)) {}
  ~CursorGuard() { ts_tree_cursor_delete(&c_); }
  // A copy would share the cursor's memory and delete it twice.
  CursorGuard(const CursorGuard&) = delete;
  CursorGuard& operator=(const CursorGuard&) = delete;
  TSTreeCursor* get() { return &c_; }

 private:
  TSTreeCursor c_;
};

}  // namespace

// ---- nthChild --------------------------------------------------------------

Result<NthChild, NthChildError> NthChild::try_parse(std::string_view text, bool reverse) {
  auto pos = parse_nth_position(text);
  if (!pos.ok()) return Err(std::move(pos).error());
  NthChild out;
  out.position = pos.value();
  out.reverse = reverse;
  return out;
}

// Takes an rvalue because NthChild holds a unique_ptr and can only be moved; the object it is
// called on is left moved-from.
NthChild NthChild::with_of_rule(Rule rule) && {
  of_rule = std::make_unique<Rule>(std::move(rule));
  return std::move(*this);
}

namespace {

// Lists the parent's named children that pass the ofRule, finds the node in that list and tests
// its position counted from 1. With named children a, b, c the node b is at 2, and c is at 3, or
// at 1 when reverse is set.
std::optional<Node> match_nth_child(const NthChild& nth, const Node& node, EnvHolder& env) {
  std::optional<Node> parent = node.parent();
  // The root has no siblings to be counted among, so it does not match, whatever the position
  // formula.
  if (!parent) return std::nullopt;
  std::vector<Node> counted;
  for (const Node& child : parent->children()) {
    // Unnamed tokens take no position. An unnamed node under test is therefore missing from the
    // list and fails at the lookup below.
    if (!child.is_named()) continue;
    if (nth.of_rule) {
      // Already bound variables constrain the test; its own bindings are
      // dropped with the borrowing holder.
      EnvHolder probe = EnvHolder::borrowed(env.get());
      if (!nth.of_rule->match_node_with_env(child, probe)) continue;
    }
    counted.push_back(child);
  }
  // Reversing the filtered list makes positions count from the last counted sibling, with the same
  // formula and the same lookup.
  if (nth.reverse) std::reverse(counted.begin(), counted.end());
  auto it = std::find(counted.begin(), counted.end(), node);
  // The node is absent when it is unnamed or fails the ofRule itself.
  if (it == counted.end()) return std::nullopt;
  uint64_t position = static_cast<uint64_t>(it - counted.begin()) + 1;
  // The ofRule's bindings for the node itself are kept only when the
  // position matches: a failed test must not constrain later candidates.
  auto mark = env.checkpoint();
  // The node already passed this rule in the counting loop, but against a probe whose bindings
  // were dropped. Running it again on the real environment is what keeps them, so the result can
  // be ignored.
  if (nth.of_rule) (void)nth.of_rule->match_node_with_env(node, env);
  if (!nth.position.matches(position)) {
    env.rollback(mark);
    return std::nullopt;
  }
  env.commit(mark);
  return node;
}

}  // namespace

// ---- range -----------------------------------------------------------------

Result<RangeMatcher, RangeMatcherError> RangeMatcher::try_new(RangePosition start, RangePosition end) {
  bool valid = start.line < end.line ||
               (start.line == end.line &&
                (!start.column || (end.column && *start.column <= *end.column)));
  if (!valid) return Err(RangeMatcherError{});
  return RangeMatcher{start, end};
}

// Finds the start of the line, then counts the bytes that begin a character. In "a\nbé" the offset
// 5 is the end of the text: the line starts at byte 2, and of bytes 2, 3 and 4 the last is a
// continuation byte, so the column is 2.
uint64_t char_column(std::string_view text, size_t offset) {
  // An offset past the end is treated as the end, which keeps the loop below inside the text.
  offset = std::min(offset, text.size());
  // The search begins one byte before the offset, so a line feed exactly at the offset belongs to
  // the line it ends: in "ab\ncd" offset 2 gives column 2. Offset 0 has no byte before it and is
  // handled apart, since subtracting 1 would wrap around.
  size_t line_start = text.rfind('\n', offset == 0 ? std::string_view::npos : offset - 1);
  line_start = (line_start == std::string_view::npos || offset == 0) ? 0 : line_start + 1;
  if (offset == 0) line_start = 0;
  uint64_t col = 0;
  for (size_t i = line_start; i < offset; ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++col;
  return col;
}

bool RangeMatcher::matches(const Node& node) const {
  // Rows are compared first because a column costs a scan of the source back to the start of the
  // line. A missing column leaves that end bound by its line alone.
  if (node.start_pos().row != start.line || node.end_pos().row != end.line) return false;
  const std::string& src = node.doc().src();
  core::ByteRange r = node.range();
  if (start.column && char_column(src, r.start) != *start.column) return false;
  if (end.column && char_column(src, r.end) != *end.column) return false;
  return true;
}

// ---- relational rules --------------------------------------------------------

StopBy StopBy::until(Rule r) { return {Kind::Rule, std::make_unique<Rule>(std::move(r))}; }

// The kind is tested first because rule is null for Neighbor and End. Those two kinds answer false
// here, so their limits have to be applied by the searches themselves.
bool StopBy::stops_at(const Node& candidate) const {
  return kind == Kind::Rule && core::match_node(*rule, candidate).has_value();
}

namespace {

// Whether a rule's verdict depends on its node alone (its kind and text):
// such a rule binds no meta-variable and looks at no other node.
bool node_local(const Rule& r) {
  switch (r.tag()) {
    case Rule::Tag::Kind:
    case Rule::Tag::Regex: return true;
    case Rule::Tag::All:
      // Each member has to be local, since a single one that binds a variable or looks elsewhere
      // makes the whole verdict depend on more than the node. An empty list counts as local.
      for (const Rule& m : r.get_if<Rule::AllRule>()->members())
        if (!node_local(m)) return false;
      return true;
    case Rule::Tag::Any:
      for (const Rule& m : r.get_if<Rule::AnyRule>()->members())
        if (!node_local(m)) return false;
      return true;
    case Rule::Tag::Not: return node_local(*r.get_if<Not>()->rule);
    // Patterns can bind variables, nthChild and the relations look at other nodes, and a reference
    // is resolved only when used, so none of these may have an answer remembered by node.
    default: return false;
  }
}

// A search through every earlier (or later) sibling for a rule that
// depends on the node alone, through the remembered children of a wide
// parent; none when they are not remembered (the caller then walks the
// siblings).
std::optional<std::optional<Node>> remembered_sibling(const CompiledRelation& rel, const Node& node, bool later,
                                                      EnvHolder& env, TSNode* parent) {
  // The result has two layers. An empty outer optional means the memo cannot answer and the caller
  // must walk; a filled outer one with an empty inner one means the search is done and no sibling
  // matches. A stop rule or a Neighbor limit rules the memo out because the search must then end
  // early.
  if (rel.stop_by.kind != StopBy::Kind::End || !node_local(*rel.rule)) return std::nullopt;
  auto place = sibling_memo::place_of(node.raw(), parent);
  if (!place) return std::nullopt;
  const core::StrDoc* doc = &node.doc();
  // The predicate may use the current environment although answers are remembered, because
  // node_local has established that the rule neither reads nor adds bindings.
  auto k = sibling_memo::nearest(*place, &rel, later, [&](TSNode n) {
    return rel.rule->match_node_with_env(Node(doc, n), env).has_value();
  });
  if (!k) return std::optional<Node>();
  return std::optional<Node>(Node(doc, sibling_memo::child(*place, *k)));
}

}  // namespace

// Climbs from the node towards the root and returns what the sub-rule yields for the nearest
// ancestor that qualifies. The result therefore comes from the ancestor, not from the node under
// test.
std::optional<Node> Inside::find(Node node, EnvHolder& env) const {
  // With no field only the parent matters, so this case skips the climb. Neighbor with a field
  // goes through the general path, which checks how the parent is entered.
  if (!field && stop_by.kind == StopBy::Kind::Neighbor) {
    TSNode looked{};
    if (auto place = sibling_memo::place_of(node.raw(), &looked))
      return rule->match_node_with_env(Node(&node.doc(), sibling_memo::parent(*place)), env);
    // A filled id means the memo found the parent without having a place for the node, so the
    // parent need not be looked up again.
    std::optional<Node> parent = looked.id ? std::optional<Node>(Node(&node.doc(), looked)) : node.parent();
    if (!parent) return std::nullopt;
    return rule->match_node_with_env(*parent, env);
  }
  // The child of the next ancestor on the path being climbed. The field test compares against it,
  // so a node deep inside a function body still counts as entering the function through its body
  // field.
  Node below = node;
  // Each ancestor, nearest first: whether the climb ends there (with what
  // it found, or nothing).
  std::optional<Node> found;
  auto ends_at = [&](const Node& ancestor) {
    // The stopping ancestor is itself still tested below: the limit is inclusive, and only what
    // lies above it is out of reach.
    bool stop = stop_by.stops_at(ancestor);
    bool enters_by_field = true;
    if (field) {
      std::optional<Node> c = field_child(ancestor, *field);
      enters_by_field = c && *c == below;
    }
    if (enters_by_field && (found = rule->match_node_with_env(ancestor, env))) return true;
    // When a stop ends the climb, found is still empty, since a match at any earlier ancestor
    // would have ended it there.
    if (stop || stop_by.kind == StopBy::Kind::Neighbor) return true;
    below = ancestor;
    return false;
  };
  // Through the active node table's rows the climb costs a step per
  // ancestor it passes, however deep the node; without them the runtime
  // finds a parent by descending from the root, so the whole path is found
  // in one descent. A climb to the end for a rule of the node alone, while
  // the sibling memo lasts, remembers each ancestor's answer (the nearest of
  // it and those above it that the rule matches), so the climbs from the
  // nodes under one path thousands of levels deep pass each ancestor once.
  TSNode up;
  if (pelnar_node_table_parent(node.raw(), &up)) {
    // A field would make the answer depend on the child the climb came from, and a stop rule could
    // cut it short, so only plain climbs to the end are remembered.
    const bool memo =
        !field && stop_by.kind == StopBy::Kind::End && sibling_memo::active() && node_local(*rule);
    std::vector<TSNode> passed;
    // Gives each ancestor passed without a match the same final answer, with a null node standing
    // for none. On a path A > B > C > D where only B matches, a climb from below D records B for D
    // and C, and the next climb through D ends there at once.
    auto settle = [&](std::optional<Node> answer) {
      for (TSNode a : passed) sibling_memo::remember_above(this, a, answer ? answer->raw() : TSNode{});
      return answer;
    };
    for (Node ancestor(&node.doc(), up);;) {
      TSNode known;
      // True with a null node is a remembered failure, which ends the climb just as a remembered
      // match does.
      if (memo && sibling_memo::nearest_above(this, ancestor.raw(), &known))
        return settle(ts_node_is_null(known) ? std::nullopt : std::optional<Node>(Node(&node.doc(), known)));
      if (ends_at(ancestor)) return settle(found);
      // Added only after the ancestor has failed the rule, so the answer settled for it lies
      // strictly above it.
      if (memo) passed.push_back(ancestor.raw());
      up = pelnar_node_parent(ancestor.raw());
      if (ts_node_is_null(up)) break;
      ancestor = Node(&node.doc(), up);
    }
    return settle(std::nullopt);
  }
  for (const Node& ancestor : node.ancestors())
    if (ends_at(ancestor)) return found;
  return std::nullopt;
}

// Searches below the node and returns the first match in document order. With a field, the child
// in that field becomes the start of the search and is tested too; without one, the node itself is
// left out.
std::optional<Node> Has::find(Node node, EnvHolder& env) const {
  if (field) {
    std::optional<Node> child = field_child(node, *field);
    if (!child) return std::nullopt;
    switch (stop_by.kind) {
      case StopBy::Kind::Neighbor: return rule->match_node_with_env(*child, env);
      case StopBy::Kind::End: {
        // This walk begins with the field's child and tests it, unlike the walk without a field,
        // which discards its first node.
        core::Dfs walk = child->dfs();
        while (auto n = walk.next())
          if (auto found = rule->match_node_with_env(*n, env)) return found;
        return std::nullopt;
      }
      case StopBy::Kind::Rule: {
        if (auto found = rule->match_node_with_env(*child, env)) return found;
        if (stop_by.stops_at(*child)) return std::nullopt;
        for (const Node& grandchild : child->children())
          if (auto found = rule->match_node_with_env(grandchild, env)) return found;
        return std::nullopt;
      }
    }
    return std::nullopt;
  }
  switch (stop_by.kind) {
    case StopBy::Kind::Neighbor:
      for (const Node& child : node.children())
        if (auto found = rule->match_node_with_env(child, env)) return found;
      return std::nullopt;
    case StopBy::Kind::End: {
      core::Dfs walk = node.dfs();
      walk.next();  // the node itself is not tested
      while (auto n = walk.next())
        if (auto found = rule->match_node_with_env(*n, env)) return found;
      return std::nullopt;
    }
    case StopBy::Kind::Rule: {
      // Pre-order without descending below a node that matches the stop
      // rule; iterative, so deep trees cannot exhaust the stack.
      CursorGuard cursor(node.raw());
      TSTreeCursor* c = cursor.get();
      if (!ts_tree_cursor_goto_first_child(c)) return std::nullopt;
      // Levels below the starting node; the cursor now stands on a first child, so the count
      // begins at 1.
      size_t depth = 1;
      while (true) {
        Node cur(&node.doc(), ts_tree_cursor_current_node(c));
        if (auto found = rule->match_node_with_env(cur, env)) return found;
        // The node is tested before the stop rule is asked, so a stopping node can match. Stopping
        // only closes its own subtree; its siblings are still visited.
        if (!stop_by.stops_at(cur) && ts_tree_cursor_goto_first_child(c)) {
          ++depth;
          continue;
        }
        // Climbs until some level has a next sibling. Reaching depth 0 means the cursor is back on
        // the starting node: from a lone grandchild the depth goes 2, 1, 0 and the search ends
        // without a match.
        while (!ts_tree_cursor_goto_next_sibling(c)) {
          if (!ts_tree_cursor_goto_parent(c) || --depth == 0) return std::nullopt;
        }
      }
    }
  }
  return std::nullopt;
}

namespace {

// Tests siblings in the order the walk yields them and asks the stop rule only after a candidate
// has failed, so the stopping sibling can itself match. It is a template so that both directions
// and both ways of building the walk share it.
template <class Walk>
std::optional<Node> find_sibling(const CompiledRelation& rel, Walk walk, EnvHolder& env) {
  while (auto n = walk.next()) {
    if (auto found = rel.rule->match_node_with_env(*n, env)) return found;
    if (rel.stop_by.stops_at(*n)) break;
  }
  return std::nullopt;
}

}  // namespace

// The node precedes a match, so the search looks at later siblings and returns the result for the
// sibling, not the node.
std::optional<Node> Precedes::find(Node node, EnvHolder& env) const {
  // Siblings are found through the parent's children by node identity: the
  // position-based sibling lookup of the parser runtime passes over
  // zero-width neighbours (tokens the parser inserted).
  if (stop_by.kind == StopBy::Kind::Neighbor) {
    std::optional<Node> next = node.next_all().next();
    return next ? rule->match_node_with_env(*next, env) : std::nullopt;
  }
  TSNode parent{};
  // A filled result is final even when it holds no node; falling through would walk the siblings
  // again for nothing.
  if (auto found = remembered_sibling(*this, node, true, env, &parent)) return *found;
  // The memo lookup may have found the parent even when it had no remembered place. Handing it to
  // the walk avoids finding it a second time.
  if (parent.id) return find_sibling(*this, core::Siblings(node, core::Siblings::Direction::Next, parent), env);
  return find_sibling(*this, node.next_all(), env);
}

// The mirror of Precedes: it goes through earlier siblings starting with the nearest, so the
// closest match wins.
std::optional<Node> Follows::find(Node node, EnvHolder& env) const {
  if (stop_by.kind == StopBy::Kind::Neighbor) {
    std::optional<Node> prev = node.prev_all().next();
    return prev ? rule->match_node_with_env(*prev, env) : std::nullopt;
  }
  TSNode parent{};
  if (auto found = remembered_sibling(*this, node, false, env, &parent)) return *found;
  if (parent.id) return find_sibling(*this, core::Siblings(node, core::Siblings::Direction::Prev, parent), env);
  return find_sibling(*this, node.prev_all(), env);
}

// ---- evaluation ------------------------------------------------------------

namespace {

// Nesting of rule evaluations on this thread, and whether the outermost one
// was given up. Cleared when the outermost evaluation returns.
thread_local size_t t_eval_depth = 0;
thread_local bool t_abandoned = false;

class EvalDepthGuard {
 public:
  EvalDepthGuard() {
    // The check comes before the increment: evaluation 2048 sees a depth of 2047 and runs, while
    // evaluation 2049 sees 2048 and sets the flag. The count is raised even then, so that the
    // destructor's decrement balances it.
    if (t_eval_depth >= kMaxEvalDepth) t_abandoned = true;
    ++t_eval_depth;
  }
  ~EvalDepthGuard() {
    // Only the outermost evaluation clears the flag. Clearing it sooner would let an enclosing
    // rule treat the abandoned result as an ordinary mismatch.
    if (--t_eval_depth == 0) t_abandoned = false;
  }
  EvalDepthGuard(const EvalDepthGuard&) = delete;
  EvalDepthGuard& operator=(const EvalDepthGuard&) = delete;
};

}  // namespace

void abandon_evaluation() {
  // Outside an evaluation there is no guard to clear the flag, and setting it would make the next,
  // unrelated evaluation fail.
  if (t_eval_depth > 0) t_abandoned = true;
}

std::optional<Node> Rule::match_node_with_env(Node node, EnvHolder& env) const {
  EvalDepthGuard depth;
  // Refuses before evaluate is entered, which is what keeps the recursion from growing further.
  if (t_abandoned) return std::nullopt;
  std::optional<Node> out = evaluate(node, env);
  // The flag may have been set further down. A `not` there sees an empty inner result and returns
  // its node, so the outcome has to be discarded here, at each level on the way out.
  if (t_abandoned) return std::nullopt;
  return out;
}

std::optional<Node> Rule::evaluate(Node node, EnvHolder& env) const {
  // The tag is the variant's index, so each std::get is valid only while the enumerators of Tag
  // and the alternatives of Storage stay in the same order.
  switch (tag()) {
    case Tag::Pattern: return std::get<core::Pattern>(v_).match_node_with_env(node, env);
    case Tag::Kind:
      if (std::get<core::KindMatcher>(v_).matches(node)) return node;
      return std::nullopt;
    case Tag::Regex:
      if (std::get<core::RegexMatcher>(v_).matches(node)) return node;
      return std::nullopt;
    case Tag::NthChild: return match_nth_child(std::get<NthChild>(v_), node, env);
    case Tag::Range:
      if (std::get<RangeMatcher>(v_).matches(node)) return node;
      return std::nullopt;
    case Tag::Inside: return std::get<Inside>(v_).find(node, env);
    case Tag::Has: return std::get<Has>(v_).find(node, env);
    case Tag::Precedes: return std::get<Precedes>(v_).find(node, env);
    case Tag::Follows: return std::get<Follows>(v_).find(node, env);
    case Tag::All: return std::get<AllRule>(v_).match_node_with_env(node, env);
    case Tag::Any: return std::get<AnyRule>(v_).match_node_with_env(node, env);
    case Tag::Not: {
      // The rollback runs on both outcomes: a negated rule passes no bindings on, whether it
      // matched or failed halfway.
      auto mark = env.checkpoint();
      bool inner = std::get<Not>(v_).rule->match_node_with_env(node, env).has_value();
      env.rollback(mark);
      if (inner) return std::nullopt;
      return node;
    }
    case Tag::Matches: return std::get<ReferentRule>(v_).match_node_with_env(node, env);
  }
  return std::nullopt;
}

// An empty optional means the rule sets no bound on the kind of node it can match, which differs
// from an empty set of kinds.
std::optional<KindSet> Rule::potential_kinds() const {
  switch (tag()) {
    case Tag::Pattern: return std::get<core::Pattern>(v_).potential_kinds();
    case Tag::Kind: return std::get<core::KindMatcher>(v_).potential_kinds();
    case Tag::NthChild: {
      // The ofRule is tested on the node itself, so its kinds bound the nthChild as well. Nested
      // nthChild rules are unwrapped in a loop; one without an ofRule leaves the kind open.
      const Rule* cur = this;
      while (const NthChild* nth = cur->get_if<NthChild>()) {
        if (!nth->of_rule) return std::nullopt;
        cur = nth->of_rule.get();
      }
      return cur->potential_kinds();
    }
    case Tag::All: return std::get<AllRule>(v_).kinds();
    case Tag::Any: return std::get<AnyRule>(v_).kinds();
    case Tag::Matches: return std::get<ReferentRule>(v_).potential_kinds();
    // A regex or a range looks at text or position, and the relations constrain other nodes, so
    // they say nothing of this node's kind. A `not` gives no bound either.
    default: return std::nullopt;
  }
}

// ---- checks over a compiled rule ----------------------------------------------

Result<Unit, RuleSerializeError> Rule::verify_util() const {
  // The sub-rule is checked before the stop rule, so when both hold an undefined reference the
  // sub-rule's error is the one reported.
  auto verify_rel = [](const CompiledRelation& r) -> Result<Unit, RuleSerializeError> {
    auto sub = r.rule->verify_util();
    if (!sub.ok()) return sub;
    if (r.stop_by.kind == StopBy::Kind::Rule) return r.stop_by.rule->verify_util();
    return Unit{};
  };
  switch (tag()) {
    case Tag::NthChild: {
      const NthChild& nth = std::get<NthChild>(v_);
      if (nth.of_rule) return nth.of_rule->verify_util();
      return Unit{};
    }
    case Tag::Inside: return verify_rel(std::get<Inside>(v_));
    case Tag::Has: return verify_rel(std::get<Has>(v_));
    case Tag::Precedes: return verify_rel(std::get<Precedes>(v_));
    case Tag::Follows: return verify_rel(std::get<Follows>(v_));
    case Tag::All:
    case Tag::Any: {
      const auto& members = tag() == Tag::All ? std::get<AllRule>(v_).members() : std::get<AnyRule>(v_).members();
      for (const Rule& m : members) {
        auto r = m.verify_util();
        if (!r.ok()) return r;
      }
      return Unit{};
    }
    case Tag::Not: return std::get<Not>(v_).rule->verify_util();
    case Tag::Matches: {
      const ReferentRule& ref = std::get<ReferentRule>(v_);
      // Compiling a reference accepts an unknown id, so this is where it is caught. The
      // registration must still be alive, as an expired handle stops the program instead of
      // returning an error.
      if (ref.registration().get_local()->count(ref.id())) return Unit{};
      if (ref.registration().get_global()->count(ref.id())) return Unit{};
      return Err(RuleSerializeError::matches_reference(
          ReferentRuleError(ReferentRuleError::Kind::UndefinedUtil, ref.id())));
    }
    default: return Unit{};
  }
}

bool Rule::check_cyclic(std::string_view id) const {
  switch (tag()) {
    case Tag::Not: return std::get<Not>(v_).rule->check_cyclic(id);
    case Tag::All:
      for (const Rule& m : std::get<AllRule>(v_).members())
        if (m.check_cyclic(id)) return true;
      return false;
    case Tag::Any:
      for (const Rule& m : std::get<AnyRule>(v_).members())
        if (m.check_cyclic(id)) return true;
      return false;
    case Tag::NthChild: {
      // The ofRule is evaluated on the tested node itself.
      const NthChild& nth = std::get<NthChild>(v_);
      return nth.of_rule && nth.of_rule->check_cyclic(id);
    }
    // The id is compared and the reference is not followed, so no registration is needed and the
    // walk cannot loop.
    case Tag::Matches: return std::get<ReferentRule>(v_).id() == id;
    // The relations land here: they move to another node before testing their sub-rule, so a
    // reference below them is not a same-node cycle.
    default: return false;
  }
}

void Rule::defined_vars(VarSet& out) const {
  // Names from the stop rule are added too, although its bindings stay in the fresh environment it
  // is evaluated with.
  auto rel_vars = [&out](const CompiledRelation& r) {
    r.rule->defined_vars(out);
    if (r.stop_by.kind == StopBy::Kind::Rule) r.stop_by.rule->defined_vars(out);
  };
  switch (tag()) {
    case Tag::Pattern: core::collect_vars(std::get<core::Pattern>(v_).node(), out); break;
    case Tag::NthChild: {
      const NthChild& nth = std::get<NthChild>(v_);
      if (nth.of_rule) nth.of_rule->defined_vars(out);
      break;
    }
    case Tag::Inside: rel_vars(std::get<Inside>(v_)); break;
    case Tag::Has: rel_vars(std::get<Has>(v_)); break;
    case Tag::Precedes: rel_vars(std::get<Precedes>(v_)); break;
    case Tag::Follows: rel_vars(std::get<Follows>(v_)); break;
    case Tag::All:
      for (const Rule& m : std::get<AllRule>(v_).members()) m.defined_vars(out);
      break;
    case Tag::Any:
      for (const Rule& m : std::get<AnyRule>(v_).members()) m.defined_vars(out);
      break;
    case Tag::Not: std::get<Not>(v_).rule->defined_vars(out); break;
    // A reference adds nothing here; the variables of local utilities are gathered by
    // RuleRegistration::get_local_util_vars.
    default: break;
  }
}

// ---- compilation -------------------------------------------------------------

namespace {

using CompileResult = Result<Rule, RuleSerializeError>;

// Declared ahead because the helpers below compile nested rules through it while it calls them.
CompileResult compile(SerializableRule rule, const DeserializeEnv& env, size_t depth);

Result<core::Pattern, core::PatternError> compile_pattern(const PatternStyle& style, Lang lang) {
  if (const auto* text = std::get_if<std::string>(&style)) return core::Pattern::try_new(*text, lang);
  const ContextualPattern& ctx = std::get<ContextualPattern>(style);
  Result<core::Pattern, core::PatternError> built =
      ctx.selector ? [&]() {
        // PatternSource only views the text, so the processed copy has to stay alive in this scope
        // while the pattern is built.
        core::CowStr pre = core::pre_process_pattern(lang, ctx.context);
        return core::build_pattern(lang, core::PatternSource{pre.view(), std::string_view(*ctx.selector)});
      }()
                   : core::Pattern::try_new(ctx.context, lang);
  // The strictness is converted by its number, so both enums must give their enumerators the same
  // values.
  if (built.ok() && ctx.strictness)
    built.value().set_strictness(static_cast<core::Strictness>(static_cast<uint8_t>(*ctx.strictness)));
  return built;
}

Result<StopBy, RuleSerializeError> compile_stop_by(SerializableStopBy stop, const DeserializeEnv& env,
                                                   size_t depth) {
  switch (stop.kind()) {
    case SerializableStopBy::Kind::Neighbor: return StopBy::neighbor();
    case SerializableStopBy::Kind::End: return StopBy::end();
    case SerializableStopBy::Kind::Rule: {
      auto r = compile(std::move(stop.stop_rule()), env, depth + 1);
      if (!r.ok()) return Err(std::move(r).error());
      return StopBy::until(std::move(r).value());
    }
  }
  return StopBy::neighbor();
}

Result<std::optional<uint16_t>, RuleSerializeError> resolve_field(const std::optional<std::string>& field,
                                                                  Lang lang) {
  // An absent field is a success with an empty id, while a name the grammar does not know is an
  // error, so a misspelt field is not silently ignored.
  if (!field) return std::optional<uint16_t>();
  std::optional<uint16_t> id = lang.field_to_id(*field);
  if (!id) return Err(RuleSerializeError::invalid_field(*field));
  return id;
}

// Keeps the members in their given order and stops at the first one that fails. Members sit one
// level deeper than the list's owner; an empty list compiles to an empty result without an error.
Result<std::vector<Rule>, RuleSerializeError> compile_list(std::vector<SerializableRule> list,
                                                          const DeserializeEnv& env, size_t depth) {
  std::vector<Rule> out;
  out.reserve(list.size());
  for (SerializableRule& member : list) {
    auto r = compile(std::move(member), env, depth + 1);
    if (!r.ok()) return Err(std::move(r).error());
    out.push_back(std::move(r).value());
  }
  return out;
}

Result<NthChild, NthChildError> compile_nth_child(SerializableNthChild nth, const DeserializeEnv& env,
                                                  size_t depth) {
  // The short form has only a position, so it counts each named sibling from the front.
  if (auto* simple = std::get_if<NthChildSimple>(&nth)) {
    auto pos = nth_position_from(*simple);
    if (!pos.ok()) return Err(std::move(pos).error());
    NthChild out;
    out.position = pos.value();
    return out;
  }
  NthChildComplex& complex = std::get<NthChildComplex>(nth);
  auto pos = nth_position_from(complex.position);
  if (!pos.ok()) return Err(std::move(pos).error());
  NthChild out;
  out.position = pos.value();
  out.reverse = complex.reverse;
  if (complex.of_rule) {
    // The ofRule is a nested rule and adds a level to the depth. Its error is wrapped, so the
    // caller still receives an NthChildError.
    auto r = compile(std::move(**complex.of_rule), env, depth + 1);
    if (!r.ok()) return Err(NthChildError::invalid_rule(std::move(r).error()));
    out.of_rule = std::make_unique<Rule>(std::move(r).value());
  }
  return out;
}

// A call with arguments under `matches` is refused in each case; this only picks the error. No
// callee is an invalid call, a known utility was given arguments it does not take, and an unknown
// one is undefined.
RuleSerializeError deserialize_utility_call_matches(SerializableUtilityCall call, const DeserializeEnv& env) {
  if (call.calls.empty())
    return RuleSerializeError::invalid_utils(
        ParameterizedUtilError(ParameterizedUtilError::Kind::InvalidUtilityCall));
  // Only the first entry of the map is looked at, so a call naming several utilities is reported
  // by that one.
  const std::string& callee = call.calls.begin()->first;
  if (env.registration.has_util(callee))
    return RuleSerializeError::invalid_utils(
        ParameterizedUtilError(ParameterizedUtilError::Kind::UnexpectedUtilityArguments, callee));
  return RuleSerializeError::matches_reference(
      ReferentRuleError(ReferentRuleError::Kind::UndefinedUtil, callee));
}

CompileResult compile(SerializableRule rule, const DeserializeEnv& env, size_t depth) {
  // The outermost rule has depth 0, so depth 512 is still compiled and 513 is refused. Each helper
  // that enters a nested rule must pass depth + 1 for this limit to hold.
  if (depth > kMaxRuleDepth) return Err(RuleSerializeError::too_deep());
  std::vector<Rule> rules;
  rules.reserve(1);
  // Keys are handled in a fixed order, which sets both the order of members in the joined AllRule
  // and which error is returned when several keys are bad.
  if (rule.pattern) {
    auto p = compile_pattern(*rule.pattern, env.lang);
    if (!p.ok()) return Err(RuleSerializeError::invalid_pattern(std::move(p).error()));
    rules.push_back(Rule(std::move(p).value()));
  }
  if (rule.kind) {
    auto k = parse_kind_selector(*rule.kind, env.lang);
    if (!k.ok()) return Err(RuleSerializeError::invalid_kind(std::move(k).error()));
    // The selector parser already returns a Rule, so it is pushed without being wrapped in a
    // matcher alternative.
    rules.push_back(std::move(k).value());
  }
  if (rule.regex) {
    auto r = core::RegexMatcher::try_new(*rule.regex);
    if (!r.ok()) return Err(RuleSerializeError::wrong_regex(std::move(r).error()));
    rules.push_back(Rule(std::move(r).value()));
  }
  if (rule.nth_child) {
    // The depth is passed unchanged because compile_nth_child adds the level itself when there is
    // an ofRule; compile_list and compile_stop_by do the same.
    auto n = compile_nth_child(std::move(*rule.nth_child), env, depth);
    if (!n.ok()) return Err(RuleSerializeError::nth_child(std::move(n).error()));
    rules.push_back(Rule(std::move(n).value()));
  }
  if (rule.range) {
    const SerializableRange& sr = *rule.range;
    auto r = RangeMatcher::try_new({sr.start.line, sr.start.column}, {sr.end.line, sr.end.column});
    if (!r.ok()) return Err(RuleSerializeError::invalid_range(std::move(r).error()));
    rules.push_back(Rule(std::move(r).value()));
  }
  if (rule.all) {
    auto list = compile_list(std::move(*rule.all), env, depth);
    if (!list.ok()) return Err(std::move(list).error());
    rules.push_back(Rule(Rule::AllRule(std::move(list).value())));
  }
  if (rule.any) {
    auto list = compile_list(std::move(*rule.any), env, depth);
    if (!list.ok()) return Err(std::move(list).error());
    rules.push_back(Rule(Rule::AnyRule(std::move(list).value())));
  }
  if (rule.not_) {
    auto inner = compile(std::move(**rule.not_), env, depth + 1);
    if (!inner.ok()) return inner;
    rules.push_back(Rule(Not{std::make_unique<Rule>(std::move(inner).value())}));
  }
  if (rule.matches) {
    if (auto* id = std::get_if<std::string>(&*rule.matches)) {
      auto ref = ReferentRule::try_new(std::move(*id), env.registration);
      if (!ref.ok()) return Err(RuleSerializeError::matches_reference(std::move(ref).error()));
      rules.push_back(Rule(std::move(ref).value()));
    } else {
      return Err(deserialize_utility_call_matches(std::move(std::get<SerializableUtilityCall>(*rule.matches)), env));
    }
  }
  // Relational keys, in the order inside, has, precedes, follows.
  if (rule.inside) {
    Relation& rel = **rule.inside;
    auto stop = compile_stop_by(std::move(rel.stop_by), env, depth);
    if (!stop.ok()) return Err(std::move(stop).error());
    auto field = resolve_field(rel.field, env.lang);
    if (!field.ok()) return Err(std::move(field).error());
    auto sub = compile(std::move(rel.rule), env, depth + 1);
    if (!sub.ok()) return sub;
    rules.push_back(Rule(Inside{{std::make_unique<Rule>(std::move(sub).value()), std::move(stop).value(),
                                 field.value()}}));
  }
  if (rule.has) {
    Relation& rel = **rule.has;
    auto stop = compile_stop_by(std::move(rel.stop_by), env, depth);
    if (!stop.ok()) return Err(std::move(stop).error());
    auto sub = compile(std::move(rel.rule), env, depth + 1);
    if (!sub.ok()) return sub;
    // The field is resolved after the sub-rule here but before it for `inside`, so with both wrong
    // `has` reports the sub-rule's error and `inside` the unknown field.
    auto field = resolve_field(rel.field, env.lang);
    if (!field.ok()) return Err(std::move(field).error());
    rules.push_back(Rule(Has{{std::make_unique<Rule>(std::move(sub).value()), std::move(stop).value(),
                              field.value()}}));
  }
  // The two sibling relations differ only in the type built at the end. The first pass handles
  // precedes, which keeps it ahead of follows in the joined rule.
  for (int which = 0; which < 2; ++which) {
    Maybe<Box<rules::Relation>>& slot = which == 0 ? rule.precedes : rule.follows;
    if (!slot) continue;
    rules::Relation& rel = **slot;
    // A field names a child of a parent node and has no use in a sibling search, so it is refused
    // rather than ignored.
    if (rel.field) return Err(RuleSerializeError::field_not_supported());
    auto stop = compile_stop_by(std::move(rel.stop_by), env, depth);
    if (!stop.ok()) return Err(std::move(stop).error());
    auto sub = compile(std::move(rel.rule), env, depth + 1);
    if (!sub.ok()) return sub;
    CompiledRelation compiled{std::make_unique<Rule>(std::move(sub).value()), std::move(stop).value(),
                              std::nullopt};
    if (which == 0) rules.push_back(Rule(Precedes{std::move(compiled)}));
    else rules.push_back(Rule(Follows{std::move(compiled)}));
  }
  // Only a rule without any key ends up here; a lone `not` has already added a member and is
  // accepted.
  if (rules.empty()) return Err(RuleSerializeError::miss_positive_matcher());
  // A single key is returned bare, so its tag is that of the key itself, for example Kind, and not
  // All.
  if (rules.size() == 1) return std::move(rules.front());
  return Rule(Rule::AllRule(std::move(rules)));
}

}  // namespace

// Starts the nesting count at 0. References are not resolved by this call, so a successful result
// can still name an undefined utility until verify_util is run.
Result<Rule, RuleSerializeError> deserialize_rule(SerializableRule rule, const DeserializeEnv& env) {
  return compile(std::move(rule), env, 0);
}

}  // namespace pelnar::rules
