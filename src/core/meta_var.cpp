/*
 * Interns variable names, parses their syntax, compares subtrees and keeps the bindings of a match
 * so that they can be undone. A capture name met again is accepted only if its new value agrees
 * with the bound one, as decided by does_node_match_exactly. New names are appended and replaced
 * values go to an undo log, so a checkpoint is just four sizes. Checkpoints are closed innermost
 * first, by a rollback or a commit. EnvHolder puts the same protocol over an environment copied at
 * the first write.
 */
#include "core/meta_var.h"

#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

#include "core/matcher.h"
#include "core/text.h"
#include "core/tree_sitter.h"

namespace pelnar::core {

// ---- interning ------------------------------------------------------------------

namespace {

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};

// Interned names live in a deque: its elements never move, so views into
// them stay valid for the life of the process.
struct GlobalNames {
  std::shared_mutex lock;
  std::deque<std::string> storage;
  std::unordered_set<std::string_view, TextHash, std::equal_to<>> set;
};

GlobalNames& global_names() {
  static GlobalNames* names = new GlobalNames();  // never destroyed
  return *names;
}

using ThreadCache = std::unordered_map<std::string, std::string_view, TextHash, std::equal_to<>>;

}  // namespace

// Looks in the thread's own cache first, which takes no lock, then in the shared set under a read
// lock, and takes the write lock only after both miss.
VarName intern_var(std::string_view name) {
  thread_local ThreadCache cache;
  if (auto it = cache.find(name); it != cache.end()) return VarName(it->second);
  GlobalNames& g = global_names();
  std::string_view stored;
  {
    std::shared_lock read(g.lock);
    if (auto it = g.set.find(name); it != g.set.end()) stored = *it;
  }
  // A stored name never has a null data pointer, even an empty one, so null here means the lookup
  // missed.
  if (stored.data() == nullptr) {
    std::unique_lock write(g.lock);
    // Another thread may have added the name between the two locks; without this second lookup it
    // would be stored twice.
    if (auto it = g.set.find(name); it != g.set.end()) {
      stored = *it;
    } else {
      // The set must be given the view of the deque's copy, not name, whose characters belong to
      // the caller.
      stored = g.storage.emplace_back(name);
      g.set.insert(stored);
    }
  }
  cache.insert_or_assign(std::string(name), stored);
  return VarName(stored);
}

// ---- syntax ---------------------------------------------------------------------

namespace {

bool is_name_char(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

bool all_name_chars(std::string_view s) {
  for (char c : s)
    if (!is_name_char(c)) return false;
  return true;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

// With c as '$', "$$$ARGS" gives a multi capture ARGS, "$$A" an unnamed capture A, "$_X" a named
// dropped variable, and "$a" or "$1" none. The three-character prefix is tested first, since such
// a text also begins with the shorter ones.
std::optional<MetaVariable> extract_meta_var(std::string_view text, char32_t c) {
  const std::string one = utf8_of(c);
  const std::string three = one + one + one;
  if (text == three) return MetaVariable::ellipsis();
  if (starts_with(text, three)) {
    std::string_view rest = text.substr(three.size());
    if (!all_name_chars(rest)) return std::nullopt;
    if (rest.front() == '_') return MetaVariable::ellipsis();
    return MetaVariable::multi(intern_var(rest));
  }
  if (!starts_with(text, one)) return std::nullopt;
  std::string_view rest = text.substr(one.size());
  std::string_view name;
  bool named;
  if (starts_with(rest, one)) {
    if (rest.size() == one.size()) return std::nullopt;  // "$$"
    name = rest.substr(one.size());
    named = false;
  } else {
    if (rest.empty()) return std::nullopt;  // "$"
    name = rest;
    named = true;
  }
  char first = name.front();
  if (!((first >= 'A' && first <= 'Z') || first == '_') || !all_name_chars(name)) return std::nullopt;
  if (first == '_') return MetaVariable::dropped(named);
  return MetaVariable::capture(intern_var(name), named);
}

// ---- exact comparison -----------------------------------------------------------

bool does_node_match_exactly(const Node& a, const Node& b) {
  // Walks both subtrees in lockstep with one cursor each. A pair that is
  // the same node or a pair of leaves (by named children) is settled by
  // identity or text and not descended into; any other pair must agree on
  // kind and child count, and then their children are compared in order.
  // Equal child counts keep the two cursors aligned.
  auto settle = [](TSNode x, TSNode y, const StrDoc& dx, const StrDoc& dy, bool& descend) {
    descend = false;
    if (ts_node_eq(x, y)) return true;
    // One side without named children is enough to compare by text, and kinds are not looked at:
    // two leaves of different kinds with the same text match.
    if (ts_node_named_child_count(x) == 0 || ts_node_named_child_count(y) == 0)
      return dx.get_node_text(Node(&dx, x)) == dy.get_node_text(Node(&dy, y));
    if (ts_node_symbol(x) != ts_node_symbol(y)) return false;
    if (ts_node_child_count(x) != ts_node_child_count(y)) return false;
    descend = true;
    return true;
  };
  const StrDoc& da = a.doc();
  const StrDoc& db = b.doc();
  bool descend = false;
  if (!settle(a.raw(), b.raw(), da, db, descend)) return false;
  if (!descend) return true;

  CursorLease ca(a.raw());
  CursorLease cb(b.raw());
  size_t depth = 0;
  while (true) {
    if (descend) {
      ts_tree_cursor_goto_first_child(ca.get());
      ts_tree_cursor_goto_first_child(cb.get());
      ++depth;
    } else {
      // Move both to the next pair: a next sibling, else up and onwards.
      while (true) {
        if (depth == 0) return true;
        bool na = ts_tree_cursor_goto_next_sibling(ca.get());
        bool nb = ts_tree_cursor_goto_next_sibling(cb.get());
        if (na != nb) return false;  // cannot happen with equal child counts
        if (na) break;
        ts_tree_cursor_goto_parent(ca.get());
        ts_tree_cursor_goto_parent(cb.get());
        --depth;
      }
    }
    if (!settle(ts_tree_cursor_current_node(ca.get()), ts_tree_cursor_current_node(cb.get()), da,
                db, descend))
      return false;
  }
}

// ---- environment ----------------------------------------------------------------

bool MetaVarEnv::insert(VarName name, Node node) {
  for (size_t i = 0; i < singles_.size(); ++i) {
    if (!(singles_[i].first == name)) continue;
    Node& bound = singles_[i].second;
    if (!does_node_match_exactly(bound, node)) return false;
    if (depth_ > 0) undo_.emplace_back(UndoSingle{i, bound});
    bound = node;
    return true;
  }
  singles_.emplace_back(name, node);
  return true;
}

namespace {

// Compares two node lists on their named nodes only.
bool named_nodes_match(const std::vector<Node>& m, const std::vector<Node>& l) {
  size_t i = 0, j = 0;
  while (true) {
    while (i < m.size() && !m[i].is_named()) ++i;
    while (j < l.size() && !l[j].is_named()) ++j;
    // Once one list runs out, the other must have no named node left either: "a , b" agrees with
    // "a b" when the comma is unnamed, but "a b" does not agree with "a".
    if (i == m.size() || j == l.size()) return i == m.size() && j == l.size();
    if (!does_node_match_exactly(m[i], l[j])) return false;
    ++i;
    ++j;
  }
}

}  // namespace

bool MetaVarEnv::insert_multi(VarName name, std::vector<Node> nodes) {
  for (size_t i = 0; i < multis_.size(); ++i) {
    if (!(multis_[i].first == name)) continue;
    std::vector<Node>& bound = multis_[i].second;
    if (!named_nodes_match(bound, nodes)) return false;
    if (depth_ > 0) undo_.emplace_back(UndoMulti{i, std::move(bound)});
    bound = std::move(nodes);
    return true;
  }
  multis_.emplace_back(name, std::move(nodes));
  return true;
}

// Takes the indentation from the line where the source variable's node, or the first node of its
// list, starts. A text without a newline, or whose source has no bound node, is stored unchanged.
// Unlike a capture, a name stored before is replaced without comparing.
void MetaVarEnv::insert_transformation(const MetaVariable& source, VarName name, std::string text) {
  std::optional<Node> anchor;
  if (source.kind == MetaVariable::Kind::Capture) {
    anchor = get_match(source.name->view());
  } else if (source.kind == MetaVariable::Kind::MultiCapture) {
    if (auto* list = get_multiple_matches(source.name->view()); list && !list->empty())
      anchor = list->front();
  }
  if (anchor && text.find('\n') != std::string::npos) {
    size_t indent = line_indentation(anchor->doc().src(), anchor->range().start);
    if (indent > 0) text = dedent_lines(text, indent);
  }
  for (size_t i = 0; i < transformed_.size(); ++i) {
    if (!(transformed_[i].first == name)) continue;
    if (depth_ > 0) undo_.emplace_back(UndoTransformed{i, std::move(transformed_[i].second)});
    transformed_[i].second = std::move(text);
    return;
  }
  transformed_.emplace_back(name, std::move(text));
}

// The result holds sizes only, so the lists must not shrink below them while it is open; depth_
// counts the open checkpoints and turns on undo logging.
Checkpoint MetaVarEnv::checkpoint() {
  ++depth_;
  return {singles_.size(), multis_.size(), transformed_.size(), undo_.size()};
}

void MetaVarEnv::rollback_to(const Checkpoint& cp) {
  // Newest first, so a value replaced twice ends at its oldest: A replaced by B and then by C logs
  // A, B, and undoing B, then A leaves A. This runs before the lists are cut, while the logged
  // indexes still exist.
  while (undo_.size() > cp.undo) {
    Undo entry = std::move(undo_.back());
    undo_.pop_back();
    std::visit(
        [&](auto& e) {
          using T = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<T, UndoSingle>) {
            if (e.index < singles_.size()) singles_[e.index].second = e.previous;
          } else if constexpr (std::is_same_v<T, UndoMulti>) {
            if (e.index < multis_.size()) multis_[e.index].second = std::move(e.previous);
          } else {
            if (e.index < transformed_.size()) transformed_[e.index].second = std::move(e.previous);
          }
        },
        entry);
  }
  // Uses erase rather than resize, because resize needs a default constructor and VarName has
  // none.
  if (singles_.size() > cp.singles) singles_.erase(singles_.begin() + cp.singles, singles_.end());
  if (multis_.size() > cp.multis) multis_.erase(multis_.begin() + cp.multis, multis_.end());
  if (transformed_.size() > cp.transformed)
    transformed_.erase(transformed_.begin() + cp.transformed, transformed_.end());
  if (depth_ > 0) --depth_;
}

// An inner commit keeps the undo entries, because a rollback to an outer checkpoint still needs
// them: at depth 2 only the count drops, while at depth 1 the log is cleared as well.
void MetaVarEnv::commit_to(const Checkpoint&) {
  uint32_t before = depth_;
  if (depth_ > 0) --depth_;
  if (before <= 1) undo_.clear();
}

// Moves the bindings into a local environment, so the rule can write to them without a clone, and
// rolls back whether or not it matched. This object is empty while the rule runs.
bool MetaVarEnv::probe(const Matcher& rule, Node node) {
  MetaVarEnv work = std::move(*this);
  *this = MetaVarEnv();
  Checkpoint cp = work.checkpoint();
  bool matched;
  {
    EnvHolder holder = EnvHolder::owned(work);
    matched = rule.match_node_with_env(node, holder).has_value();
  }
  work.rollback_to(cp);
  *this = std::move(work);
  return matched;
}

void MetaVarEnv::reset_for_reuse() {
  singles_.clear();
  multis_.clear();
  transformed_.clear();
  undo_.clear();
  depth_ = 0;
}

MetaVarEnv MetaVarEnv::clone() const {
  MetaVarEnv c;
  c.singles_.reserve(singles_.capacity());
  c.singles_ = singles_;
  c.multis_.reserve(multis_.capacity());
  for (const auto& m : multis_) c.multis_.push_back(m);
  c.transformed_.reserve(transformed_.capacity());
  for (const auto& t : transformed_) c.transformed_.push_back(t);
  // Checkpoints hold counts, not pointers, so with the log and depth copied, one opened on the
  // original can be rolled back on the clone too.
  c.undo_ = undo_;
  c.depth_ = depth_;
  return c;
}

std::optional<Node> MetaVarEnv::get_match(std::string_view name) const {
  for (const auto& [n, node] : singles_)
    if (n == name) return node;
  return std::nullopt;
}

const std::vector<Node>* MetaVarEnv::get_multiple_matches(std::string_view name) const {
  for (const auto& [n, nodes] : multis_)
    if (n == name) return &nodes;
  return nullptr;
}

std::optional<std::string_view> MetaVarEnv::get_transformed(std::string_view name) const {
  for (const auto& [n, text] : transformed_)
    if (n == name) return std::string_view(text);
  return std::nullopt;
}

std::optional<std::string_view> MetaVarEnv::get_var_bytes_impl(const MetaVariable& var) const {
  switch (var.kind) {
    case MetaVariable::Kind::Capture:
      if (auto node = get_match(var.name->view())) return node->text();
      return get_transformed(var.name->view());
    case MetaVariable::Kind::MultiCapture: {
      const auto* list = get_multiple_matches(var.name->view());
      if (!list || list->empty()) return std::nullopt;
      const std::string& src = list->front().doc().src();
      size_t start = list->front().range().start;
      // Keeps the length from wrapping: a start of 40 with an end of 38 gives an empty view, not
      // one running to the end of the source.
      size_t end = std::max(start, list->back().range().end);
      return std::string_view(src).substr(start, end - start);
    }
    default:
      return std::nullopt;
  }
}

// ---- copy-on-write holder -------------------------------------------------------

MetaVarEnv& EnvHolder::to_mut() {
  if (!mut_) {
    copy_ = std::make_unique<MetaVarEnv>(read_->clone());
    mut_ = copy_.get();
    // Reads must move to the copy as well, or get() would not show what was written; base_ keeps
    // the caller's environment for rollback.
    read_ = mut_;
  }
  return *mut_;
}

EnvHolder::Mark EnvHolder::checkpoint() {
  if (mut_) return {true, mut_->checkpoint()};
  return {false, {}};
}

void EnvHolder::rollback(const Mark& mark) {
  if (mark.was_owned) {
    if (mut_) mut_->rollback_to(mark.cp);
    return;
  }
  // The mark was taken while borrowed, so whatever the private copy adds to the base was written
  // later, and dropping the copy undoes it. References got from to_mut() dangle after this.
  copy_.reset();
  mut_ = nullptr;
  read_ = base_;
}

void EnvHolder::commit(const Mark& mark) {
  if (mark.was_owned && mut_) mut_->commit_to(mark.cp);
}

MetaVarEnv EnvHolder::take_copy() && {
  // Moving the copy out leaves the holder with an emptied environment, so it must not be read
  // afterwards.
  if (copy_) return std::move(*copy_);
  return read_->clone();
}

}  // namespace pelnar::core
