/*
 * Matches a pattern tree against a syntax tree and records what the meta-variables capture.
 * Pattern::match_node_with_env starts at match_node_impl, which settles terminals and variables
 * directly and sends inner nodes to match_nodes_impl_recursive; that one walks pattern children
 * and candidate children side by side and calls match_node_impl on the pairs. The verdict on a
 * pair says which side moves on, and the strictness decides what may be skipped. Bindings made
 * before a mismatch stay in the environment, so a caller that wants to go on must take a
 * checkpoint first and roll back.
 */
#include "core/match_tree.h"

#include <algorithm>

namespace pelnar::core {
namespace {

using S = Strictness;
using V = NodeVerdict;

// Extras are nodes the grammar allows anywhere, such as comments. Cst and Ast are left out, so a
// variable can bind one there.
bool extra_skippable(S s) {
  return s == S::Smart || s == S::Relaxed || s == S::Signature || s == S::Template;
}

// Rule S: a named candidate mismatches, an anonymous one is skipped.
V rule_s(const Node& c) { return c.is_named() ? V::Mismatch : V::SkipCandidate; }

// Rule A: as rule S for a named terminal; an anonymous terminal gives way.
V rule_a(const PatternNode& t, const Node& c) {
  if (t.named) return c.is_named() ? V::Mismatch : V::SkipCandidate;
  return c.is_named() ? V::SkipPattern : V::SkipBoth;
}

V match_terminal(const PatternNode& t, const Node& c, S s) {
  // An error kind in the pattern accepts a candidate of any kind. An anonymous terminal is settled
  // by kind alone, while a named one also needs equal text.
  const bool kind_ok = c.kind_id() == t.kind_id || t.kind_id == kErrorKindId;
  if (kind_ok && !t.named) return V::Matched;
  if (kind_ok && c.text() == t.text) return V::Matched;
  switch (s) {
    case S::Cst: return V::Mismatch;
    case S::Smart: return c.is_extra() ? V::SkipCandidate : rule_s(c);
    case S::Ast: return rule_a(t, c);
    case S::Relaxed: return c.is_extra() ? V::SkipCandidate : rule_a(t, c);
    case S::Signature:
      if (c.is_extra()) return V::SkipCandidate;
      // The text already differed, so here an identifier `foo` accepts `bar`.
      if (kind_ok) return V::Matched;
      return rule_a(t, c);
    case S::Template:
      if (c.is_extra()) return V::SkipCandidate;
      if (c.text() == t.text) return V::Matched;
      return rule_s(c);
  }
  return V::Mismatch;
}

V match_variable(const MetaVariable& v, const Node& c, EnvHolder& env, S s) {
  if (extra_skippable(s) && c.is_extra()) return V::SkipCandidate;
  switch (v.kind) {
    case MetaVariable::Kind::Capture:
      if (v.named && !c.is_named()) return V::Mismatch;
      return env.to_mut().insert(*v.name, c) ? V::Matched : V::Mismatch;
    case MetaVariable::Kind::Dropped:
      return v.named && !c.is_named() ? V::Mismatch : V::Matched;
    case MetaVariable::Kind::Ellipsis: return V::Matched;
    // Reached when a multi capture is matched as a single node instead of through the run
    // handling; it then binds a list of one.
    case MetaVariable::Kind::MultiCapture:
      return env.to_mut().insert_multi(*v.name, std::vector<Node>{c}) ? V::Matched : V::Mismatch;
  }
  return V::Mismatch;
}

// Pattern children that may remain when the candidates are used up.
V exhausted(const std::vector<PatternNode>& pats, size_t from, S s) {
  // Everything from `from` on must be allowed to stay unmatched. With `;` and `$$$` left, Ast
  // accepts and Smart refuses because of the `;`. No binding is made for an ellipsis left here.
  for (size_t i = from; i < pats.size(); ++i) {
    const PatternNode& p = pats[i];
    bool ok = false;
    switch (s) {
      case S::Cst: ok = false; break;
      case S::Smart:
      case S::Template: ok = p.is_ellipsis(); break;
      case S::Ast:
      case S::Relaxed:
      case S::Signature:
        ok = p.is_ellipsis() || p.is_anonymous_terminal() ||
             (p.tag == PatternNode::Tag::Variable &&
              (p.var.kind == MetaVariable::Kind::Capture ||
               p.var.kind == MetaVariable::Kind::Dropped) &&
              !p.var.named);
        break;
    }
    if (!ok) return V::Mismatch;
  }
  return V::Matched;
}

// Candidates left over once every pattern child is done.
bool trailing_fails(const Node& c, S s) {
  switch (s) {
    case S::Cst: return true;
    case S::Smart: return false;
    case S::Ast: return c.is_named();
    case S::Relaxed:
    case S::Signature: return c.is_named() && !c.is_extra();
    case S::Template: return !c.is_extra();
  }
  return true;
}

// Reads a node's children in order with a one-node look-ahead.
class Candidates {
 public:
  // A pooled cursor is held for the life of the object, so each level of recursion has its own.
  // current() may be called only while has() is true.
  explicit Candidates(const Node& parent) : doc_(&parent.doc()), cursor_(parent.raw()) {
    has_ = ts_tree_cursor_goto_first_child(cursor_.get());
  }
  bool has() const { return has_; }
  Node current() const { return Node(doc_, ts_tree_cursor_current_node(cursor_.get())); }
  // Consumes the current candidate; false when none remains.
  bool advance() {
    has_ = has_ && ts_tree_cursor_goto_next_sibling(cursor_.get());
    return has_;
  }

 private:
  const StrDoc* doc_;
  CursorLease cursor_;
  bool has_;
};

V trailing(Candidates& cands, S s) {
  if (s == S::Smart) return V::Matched;
  for (; cands.has(); cands.advance())
    if (trailing_fails(cands.current(), s)) return V::Mismatch;
  return V::Matched;
}

std::optional<VarName> ellipsis_name(const PatternNode& p) {
  return p.var.kind == MetaVariable::Kind::MultiCapture ? p.var.name : std::nullopt;
}

// Whether the pattern tree holds the multi capture `name`.
bool binds_multi(const PatternNode& p, VarName name) {
  switch (p.tag) {
    case PatternNode::Tag::Variable:
      return p.var.kind == MetaVariable::Kind::MultiCapture && *p.var.name == name;
    case PatternNode::Tag::Terminal: return false;
    case PatternNode::Tag::Internal:
      for (const PatternNode& c : p.children)
        if (binds_multi(c, name)) return true;
      return false;
  }
  return false;
}

V match_nodes_impl_recursive(const PatternNode& goal, const Node& candidate, EnvHolder& env, S s) {
  const std::vector<PatternNode>& pats = goal.children;
  Candidates cands(candidate);
  size_t pi = 0;
  bool at_top = true;  // whether p enters through the ellipsis handling
  // Each pass needs a pattern child at pi and a candidate in hand. match_node_impl ensures both at
  // entry by refusing childless candidates and settling empty patterns, and each branch that
  // continues keeps it so.
  while (true) {
    const PatternNode& p = pats[pi];
    if (at_top && p.is_ellipsis()) {
      // k counts the anonymous terminals, such as commas, between the ellipsis and the next other
      // pattern child. They are not matched one by one; match_ellipsis drops as many nodes from
      // the end of the run.
      size_t k = 0;
      size_t j = pi + 1;
      while (j < pats.size() && pats[j].is_anonymous_terminal()) {
        ++k;
        ++j;
      }
      std::vector<Node> run;
      if (j == pats.size()) {
        // Nothing but separators follows: the ellipsis takes the rest.
        for (; cands.has(); cands.advance()) run.push_back(cands.current());
        // For `( $$$A )` over `( a , b )`, the run is `a , b )` and k is 1, so A binds `a , b`.
        return match_ellipsis(env, ellipsis_name(p), std::move(run), k) ? V::Matched : V::Mismatch;
      }
      const PatternNode& q = pats[j];
      if (q.is_ellipsis()) {
        run.push_back(cands.current());
        if (!cands.advance()) return V::Mismatch;
        if (!match_ellipsis(env, ellipsis_name(p), std::move(run), k)) return V::Mismatch;
        pi = j;
        continue;
      }
      // Shortest run first: stop at the first candidate q accepts. When q
      // cannot bind the ellipsis' own name, the run's binding cannot change
      // how q matches, so the trial's bindings are kept and q is matched
      // once; matching it again would double the work at every nested
      // ellipsis of the pattern.
      const std::optional<VarName> name = ellipsis_name(p);
      const bool keep_trial = !name || !binds_multi(q, *name);
      bool q_matched = false;
      while (true) {
        Node c = cands.current();
        // The trial may bind variables inside q before it fails, so each try starts from a
        // checkpoint.
        auto mark = env.checkpoint();
        V trial = match_node_impl(q, c, env, s);
        if (trial == V::Matched && keep_trial) {
          if (!match_ellipsis(env, name, std::move(run), k)) {
            env.rollback(mark);
            return V::Mismatch;
          }
          env.commit(mark);
          q_matched = true;
          break;
        }
        env.rollback(mark);
        if (trial == V::Matched) break;
        run.push_back(c);
        if (!cands.advance()) return V::Mismatch;
      }
      if (q_matched) {
        // As for any pattern child that matched.
        if (j + 1 == pats.size()) {
          cands.advance();
          return trailing(cands, s);
        }
        if (!cands.advance()) return V::Mismatch;
        pi = j + 1;
        at_top = true;
        continue;
      }
      // The ellipsis is bound before q is matched for good, so a q holding the same multi capture
      // meets this run's binding.
      if (!match_ellipsis(env, name, std::move(run), k)) return V::Mismatch;
      pi = j;
      at_top = false;
      continue;
    }

    V v = match_node_impl(p, cands.current(), env, s);
    switch (v) {
      case V::SkipCandidate:
        if (!cands.advance()) return exhausted(pats, pi, s);
        at_top = false;
        continue;
      case V::Matched:
        if (pi + 1 == pats.size()) {
          cands.advance();
          return trailing(cands, s);
        }
        // Running out of candidates right after a match fails; exhausted is asked only after a
        // skip.
        if (!cands.advance()) return V::Mismatch;
        ++pi;
        at_top = true;
        continue;
      case V::SkipBoth:
      case V::SkipPattern:
        if (v == V::SkipBoth) cands.advance();
        if (pi + 1 == pats.size()) return trailing(cands, s);
        ++pi;
        if (!cands.has()) return exhausted(pats, pi, s);
        // With at_top false, an ellipsis reached by a skip goes to match_variable and takes one
        // candidate, not a run.
        at_top = false;
        continue;
      case V::Mismatch: return V::Mismatch;
    }
  }
}

}  // namespace

bool match_ellipsis(EnvHolder& env, const std::optional<VarName>& name, std::vector<Node> run,
                    size_t skipped) {
  if (!name) return true;
  // The run may be shorter than `skipped`: for `f($$$A, x)` over `f(x)` it is empty, and min keeps
  // the erase in range.
  run.erase(run.end() - static_cast<std::ptrdiff_t>(std::min(skipped, run.size())), run.end());
  return env.to_mut().insert_multi(*name, std::move(run));
}

NodeVerdict match_node_impl(const PatternNode& goal, const Node& candidate, EnvHolder& env,
                            Strictness s) {
  switch (goal.tag) {
    case PatternNode::Tag::Terminal: return match_terminal(goal, candidate, s);
    case PatternNode::Tag::Variable: return match_variable(goal.var, candidate, env, s);
    case PatternNode::Tag::Internal:
      if (s != S::Template && candidate.kind_id() != goal.kind_id && goal.kind_id != kErrorKindId)
        return V::Mismatch;
      // An inner pattern needs a candidate with children, even when it has none itself; the child
      // matcher relies on this.
      if (candidate.child_count() == 0) return V::Mismatch;
      if (goal.children.empty()) return V::Matched;
      return match_nodes_impl_recursive(goal, candidate, env, s);
  }
  return V::Mismatch;
}

std::optional<Node> Pattern::match_node_with_env(Node node, EnvHolder& env) const {
  if (root_kind_ && node.kind_id() != *root_kind_) return std::nullopt;
  auto mark = env.checkpoint();
  if (match_node_impl(node_, node, env, strictness_) == V::Matched) {
    env.commit(mark);
    return node;
  }
  env.rollback(mark);
  return std::nullopt;
}

}  // namespace pelnar::core
