#include "outline/walk.h"

#include <tree_sitter/api.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>

#include "core/cursor_pool.h"
#include "core/kind_set.h"
#include "core/kind_walk.h"
#include "core/meta_var.h"
#include "core/preorder_walk.h"
#include "core/tree_sitter.h"
#include "outline/arity.h"
#include "rules/engine/sibling_memo.h"
#include "util/unicode.h"
#include "util/utf8.h"
#include "util/utf8_lossy.h"

namespace pelnar::outline {
namespace {

using core::Node;

bool is_continuation(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

// Character columns of byte offsets. The parser gives a byte column; the
// characters are counted from the nearest of the line start and the
// offsets asked for before on the same row, so entries along one long line
// cost about what separates them, not the whole line each (on a file of
// one line, nested definitions start ever further along it and end ever
// further back).
class ColumnCounter {
 public:
  explicit ColumnCounter(std::string_view text) : text_(text) {}

  uint64_t column(size_t offset, size_t row, size_t byte_column) {
    const size_t line_start = offset - std::min(offset, byte_column);
    // Near the line start (every ordinary line) the count is cheap and
    // nothing is remembered.
    if (byte_column <= kNearLineStart) return count(line_start, offset);
    size_t from = line_start;
    uint64_t from_col = 0;
    auto consider = [&](const std::map<size_t, Known>::const_iterator& k) {
      if (k == known_.end() || k->second.row != row || k->first < line_start) return;
      if (distance(k->first, offset) < distance(from, offset)) {
        from = k->first;
        from_col = k->second.column;
      }
    };
    auto after = known_.lower_bound(offset);
    consider(after);
    if (after != known_.begin()) consider(std::prev(after));
    const uint64_t col = offset >= from ? from_col + count(from, offset) : from_col - count(offset, from);
    known_.emplace_hint(after, offset, Known{row, col});
    return col;
  }

 private:
  static constexpr size_t kNearLineStart = 256;
  struct Known {
    size_t row;
    uint64_t column;
  };
  static size_t distance(size_t a, size_t b) { return a > b ? a - b : b - a; }
  uint64_t count(size_t from, size_t to) const {
    uint64_t n = 0;
    to = std::min(to, text_.size());
    for (size_t i = from; i < to; ++i) n += !is_continuation(static_cast<unsigned char>(text_[i]));
    return n;
  }
  std::string_view text_;
  std::map<size_t, Known> known_;  // by offset
};

// The first line of `text` that is not blank, trimmed; empty when every
// line is blank.
std::string_view first_non_blank_line(std::string_view text) {
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    std::string_view trimmed = util::trim_white_space(line);
    if (!trimmed.empty()) return trimmed;
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return {};
}

// bounded_signature(first_non_blank_line(text)), reading no more of a line
// far longer than the cut than the cut keeps (on a file of one line every
// definition's first line is the rest of the file): the cut of a window of
// the line is the signature when it ends in a character that is not white
// space, as the line's own trimmed end is then past it.
std::string_view signature_line(std::string_view text) {
  constexpr size_t kWindow = 4 * kMaxSignatureBytes;
  size_t pos = 0;
  while (pos < text.size()) {
    const std::string_view rest = text.substr(pos);
    const size_t nl = rest.substr(0, kWindow).find('\n');
    if (nl == std::string_view::npos && rest.size() > kWindow) {
      const std::string_view window = rest.substr(0, kWindow);
      const size_t lead = util::white_space_prefix(window);
      if (lead + kMaxSignatureBytes < window.size()) {
        const std::string_view cut = bounded_signature(window.substr(lead));
        size_t last = cut.size();
        while (last > 0 && is_continuation(static_cast<unsigned char>(cut[last - 1]))) --last;
        if (last > 0) {
          size_t end = --last;
          if (!util::is_white_space(util::decode_utf8(cut, end)) && end == cut.size()) return cut;
        }
      }
      return bounded_signature(first_non_blank_line(text));
    }
    const std::string_view line = rest.substr(0, nl);
    const std::string_view trimmed = util::trim_white_space(line);
    if (!trimmed.empty()) return bounded_signature(trimmed);
    if (nl == std::string_view::npos) break;
    pos += nl + 1;
  }
  return {};
}

// Whether the language's grammar closes an indented block with a token of
// no width that stands after what follows the block (Scala's outdent): a
// block ends, in the tree, where the next definition begins, and holds the
// white space and the comments before it (the next definition's scaladoc).
bool closes_blocks_past_white_space(const core::StrDoc& doc) {
  return doc.lang().is_builtin() && doc.lang().builtin() == language::SupportLang::Scala;
}

// Moves an entry's end (byte and point) back to the end of the last token
// of `node`, past the comments and the tokens of no width it ends in: from
// the node down through its last child that has a width and is no extra,
// as long as only white space stands between that child's end and what the
// node ends in (text of the node no child covers, such as a string's
// closing quote, ends it there).
void end_at_last_token(std::string_view src, TSNode node, uint64_t& end, TSPoint& point) {
  const auto blank = [&](uint32_t from, uint32_t to) {
    for (uint32_t i = from; i < to && i < src.size(); ++i)
      if (!(src[i] == ' ' || src[i] == '\t' || src[i] == '\n' || src[i] == '\r' || src[i] == '\f')) return false;
    return true;
  };
  TSNode at = node;
  uint32_t limit = ts_node_end_byte(node);
  for (;;) {
    TSNode pick{};
    for (uint32_t i = ts_node_child_count(at); i-- > 0;) {
      const TSNode c = ts_node_child(at, i);
      if (ts_node_is_extra(c) || ts_node_start_byte(c) == ts_node_end_byte(c)) {
        limit = std::min(limit, ts_node_start_byte(c));
        continue;
      }
      pick = c;
      break;
    }
    if (ts_node_is_null(pick) || !blank(ts_node_end_byte(pick), limit)) break;
    at = pick;
    limit = ts_node_end_byte(pick);
  }
  if (ts_node_end_byte(at) == limit) {
    if (ts_node_eq(at, node)) return;
    end = limit;
    point = ts_node_end_point(at);
    return;
  }
  // Text of `at` that no child covers ends it: back over the white space
  // before what it ends in.
  uint32_t e = limit;
  while (e > ts_node_start_byte(at) && blank(e - 1, e)) --e;
  if (e >= end) return;
  const uint32_t nl = e == 0 ? UINT32_MAX : static_cast<uint32_t>(src.rfind('\n', e - 1));
  uint32_t rows = 0;
  for (uint32_t i = e; i < end && i < src.size(); ++i) rows += src[i] == '\n';
  point.row -= rows;
  point.column = nl == UINT32_MAX || nl == static_cast<uint32_t>(std::string_view::npos) ? e : e - nl - 1;
  end = e;
}

// What the builders of entries share within one walk or pass.
struct EntryBuilder {
  const core::StrDoc& doc;
  std::string buf;  // the render buffer, reused
  ColumnCounter start_cols;
  ColumnCounter end_cols;
  bool bad_encoding = false;
  // Entries end at their node's last token
  // (closes_blocks_past_white_space).
  const bool ends_at_last_token;

  explicit EntryBuilder(const core::StrDoc& d)
      : doc(d), start_cols(d.src()), end_cols(d.src()), ends_at_last_token(closes_blocks_past_white_space(d)) {}

  Text borrowed(std::string_view slice) {
    if (!utf8::valid(slice)) bad_encoding = true;
    return Text::borrowed(slice);
  }

  std::string render(const core::TemplateFix& fix, const core::NodeMatch& m) {
    fix.render_into(m, buf);
    return utf8::to_valid(buf);
  }

  uint64_t end_column(const Node& n) {
    TSPoint p = ts_node_end_point(n.raw());
    return end_cols.column(pelnar_node_end_byte(n.raw()), p.row, p.column);
  }

  OutlineEntry entry(const ExtractorCommon& rule, uint8_t role, const core::NodeMatch& m) {
    OutlineEntry e;
    const NameTemplate& nt = rule.name;
    bool named = false;
    if (nt.meta_var) {
      for (const auto& [var, node] : m.env.singles()) {
        if (var.view() == *nt.meta_var) {
          e.name = borrowed(node.text());
          named = true;
          break;
        }
      }
    }
    if (!named) e.name = Text::owned(render(nt.fix, m));
    if (rule.render_signature) {
      if (rule.signature) {
        std::string sig = render(*rule.signature, m);
        sig.resize(bounded_signature(sig).size());
        e.signature = Text::owned(std::move(sig));
      } else {
        e.signature = borrowed(signature_line(m.node.text()));
      }
    }
    TSNode raw = m.node.raw();
    e.kind = m.node.kind();
    e.start_byte = ts_node_start_byte(raw);
    e.end_byte = pelnar_node_end_byte(raw);
    TSPoint sp = ts_node_start_point(raw);
    TSPoint ep = ts_node_end_point(raw);
    if (ends_at_last_token) end_at_last_token(doc.src(), raw, e.end_byte, ep);
    e.start_row = sp.row;
    e.start_column = start_cols.column(e.start_byte, sp.row, sp.column);
    e.end_row = ep.row;
    e.end_column = end_cols.column(e.end_byte, ep.row, ep.column);
    e.role = role;
    e.symbol_type = rule.symbol_type;
    if (rule.symbol_type == SymbolType::Method || rule.symbol_type == SymbolType::Function ||
        rule.symbol_type == SymbolType::Constructor)
      e.arity = callable_arity(m.node, doc.lang());
    return e;
  }
};

bool eval(const OutlinePredicate& p, core::NodeMatch& m) {
  if (!p.rule) return p.value;
  return m.env.probe(*p.rule, m.node);
}

OutlineItem build_item(EntryBuilder& b, const ItemExtractor& rule, core::NodeMatch& m,
                       std::vector<OutlineMember> members) {
  OutlineItem item;
  item.entry = b.entry(rule.common, 0, m);
  item.is_import = eval(rule.is_import, m);
  item.is_exported = eval(rule.is_exported, m);
  item.members = std::move(members);
  return item;
}

// A match of one of the listed rules, the first in order that matches.
struct Hit {
  uint32_t rule;
  core::NodeMatch m;
};

// A node's row in the node table a walk read, when it read one.
struct TableRow {
  const core::NodeTable* table = nullptr;
  uint32_t row = 0;
};

// Whether `node` (at row `at` when known) passes a rule's field guards.
bool passes(const std::vector<FieldGuard>& guards, const Node& node, TableRow at = {}) {
  for (const FieldGuard& g : guards) {
    TSSymbol kind = 0;
    TSNode child;
    TableRow child_at;
    uint32_t r = 0;
    if (at.table != nullptr && pelnar_node_table_field_row(at.table->raw(), at.row, g.field, &r)) {
      if (r == UINT32_MAX) return false;
      child = at.table->node(r);
      kind = at.table->row(r).symbol;
      child_at = {at.table, r};
    } else {
      child = pelnar_child_by_field_id_kind(node.raw(), g.field, &kind);
    }
    if (ts_node_is_null(child)) return false;
    if (g.kinds && !g.kinds->contains(kind)) return false;
    if (g.texts.empty() && g.inner.empty()) continue;
    const Node c(&node.doc(), child);
    if (!g.texts.empty()) {
      // The child's text, from its row's bytes when it has one.
      std::string_view text;
      if (child_at.table != nullptr) {
        const PelnarNodeRow& row = child_at.table->row(child_at.row);
        text = node.doc().text_between(row.start_byte, row.end_byte);
      } else {
        text = c.text();
      }
      for (const core::RegexMatcher& t : g.texts)
        if (!t.matches_text(text)) return false;
    }
    if (!passes(g.inner, c, child_at)) return false;
  }
  return true;
}

template <class Rules>
std::optional<Hit> match_listed(const Rules& rules, const std::vector<uint32_t>* list, const Node& node,
                                core::MetaVarEnv& env, TableRow at = {}) {
  if (!list) return std::nullopt;
  for (uint32_t pos : *list) {
    if (!passes(rules[pos].common.guards, node, at)) continue;
    auto m = rules::match_node_reusing(*rules[pos].common.matcher, node, env);
    if (m) return Hit{pos, std::move(*m)};
  }
  return std::nullopt;
}

// Gives a match's environment back to the walk, emptied.
void give_back(core::MetaVarEnv& slot, core::NodeMatch& m) {
  slot = std::move(m.env);
  slot.reset_for_reuse();
}

// A pre-order walk that keeps the path from its start node to the current
// node, and its depth below the start. Given a kind set it stops only at
// nodes of those kinds and keeps no path (at() and verdicts() are then not
// to be used). Given a node table whose row `row` is the start, it reads
// the rows.
class PathCursor {
 public:
  explicit PathCursor(const Node& start, const core::KindSet* kinds = nullptr)
      : doc_(&start.doc()), walk_(start.raw(), kinds), keep_path_(kinds == nullptr) {
    begin(start);
  }
  PathCursor(const Node& start, const core::NodeTable& table, size_t row, const core::KindSet* kinds = nullptr)
      : doc_(&start.doc()), walk_(table, row, kinds), keep_path_(kinds == nullptr) {
    begin(start);
  }
  // A cursor over the subtree of `parent`'s current node, reading the same
  // table when `parent` does.
  static PathCursor below(const PathCursor& parent, const core::KindSet* kinds) {
    if (const core::NodeTable* t = parent.walk_.table()) return PathCursor(parent.node(), *t, parent.walk_.row_index(), kinds);
    return PathCursor(parent.node(), kinds);
  }
  // The same, owned.
  static std::unique_ptr<PathCursor> below_owned(const PathCursor& parent, const core::KindSet* kinds) {
    if (const core::NodeTable* t = parent.walk_.table())
      return std::make_unique<PathCursor>(parent.node(), *t, parent.walk_.row_index(), kinds);
    return std::make_unique<PathCursor>(parent.node(), kinds);
  }
  PathCursor(PathCursor&&) = delete;

  Node node() const { return Node(doc_, walk_.current()); }
  TSNode raw() const { return walk_.current(); }
  // The current node's row, when the walk reads a table.
  TableRow where() const { return {walk_.table(), static_cast<uint32_t>(walk_.row_index())}; }
  // The current node's kind id and end byte, as the walk read them.
  uint16_t symbol() const { return walk_.symbol(); }
  uint32_t end_byte() const { return walk_.end_byte(); }
  size_t depth() const { return walk_.depth(); }
  bool active() const { return active_; }
  // The node at depth `d` of the current path.
  TSNode at(size_t d) const { return path_[d]; }
  // One slot per path node for the walk's anchor verdicts; a slot is reset
  // to -1 whenever its path position changes.
  std::vector<int8_t>& verdicts() { return verdicts_; }

  // To the first child, or past the subtree when there is none.
  void descend() { step(); }
  // Past the current node's subtree; climbing back to the start ends.
  void advance() {
    walk_.skip_subtree();
    step();
  }

 private:
  void begin(const Node& start) {
    active_ = walk_.next();
    if (keep_path_) {
      path_.push_back(start.raw());
      verdicts_.push_back(-1);
    }
  }
  void step() {
    if (!walk_.next()) {
      active_ = false;
      return;
    }
    if (!keep_path_) return;
    // The next node in pre-order shares the path above its own depth.
    const size_t d = walk_.depth();
    path_.resize(d + 1);
    verdicts_.resize(d + 1);
    path_[d] = walk_.current();
    verdicts_[d] = -1;
  }

  const core::StrDoc* doc_;
  core::PreorderWalk walk_;
  bool keep_path_;
  bool active_ = false;
  std::vector<TSNode> path_;
  std::vector<int8_t> verdicts_;
};

// The kinds of every index of `index`.
void add_kinds(const KindIndex& index, core::KindSet& out) {
  for (size_t k = 0; k < index.size(); ++k)
    if (!index[k].empty()) out.insert(static_cast<uint16_t>(k));
}

class OutlineItemIter {
 public:
  OutlineItemIter(const CombinedExtractors& ex, const Node& start, std::vector<SwallowRecovery>& swallows,
                  const core::NodeTable* table)
      : ex_(ex),
        start_(start),
        has_swallow_(std::any_of(ex.swallow_kind_index.begin(), ex.swallow_kind_index.end(),
                                 [](const auto& l) { return !l.empty(); })),
        stops_(has_swallow_ ? core::KindSet() : candidate_kinds(ex)),
        cursor_(table ? PathCursor(start, *table, 0, has_swallow_ ? nullptr : &stops_)
                      : PathCursor(start, has_swallow_ ? nullptr : &stops_)),
        builder_(start.doc()),
        swallows_(swallows) {
    if (has_swallow_) {
      TSNode root = ts_tree_root_node(start.doc().tree());
      core::CursorLease c(root);
      if (ts_tree_cursor_goto_first_child(c.get())) {
        do {
          TSNode child = ts_tree_cursor_current_node(c.get());
          if (!ts_node_is_extra(child)) top_end_ = std::max<size_t>(top_end_, ts_node_end_byte(child));
        } while (ts_tree_cursor_goto_next_sibling(c.get()));
      }
      grammar_ = start.doc().lang().get_ts_language();
    }
  }
  ~OutlineItemIter() {
    if (grammar_) ts_language_delete(grammar_);
  }
  OutlineItemIter(const OutlineItemIter&) = delete;
  OutlineItemIter& operator=(const OutlineItemIter&) = delete;

  bool bad_encoding() const { return builder_.bad_encoding; }

  std::optional<ItemWithOwner> next() {
    while (pending_.empty() && cursor_.active() && !builder_.bad_encoding) step();
    if (pending_.empty() || builder_.bad_encoding) return std::nullopt;
    ItemWithOwner out = std::move(pending_.front());
    pending_.pop_front();
    ++emitted_;
    return out;
  }

 private:
  // An item of the group a top-level match gives: the match itself first,
  // then the items nested in it, each after the one holding it.
  struct GroupItem {
    ItemWithOwner item;
    uint32_t parent;  // a position in the group, or kNoParent: the group's own parent
  };

  // One step of the walk at the cursor: past a node, or a match and the
  // items it gives (into `pending_`).
  void step() {
    Node n = cursor_.node();
    size_t s = ts_node_start_byte(n.raw());
    size_t e = cursor_.end_byte();
    const size_t floor_at_start = floor_;
    bool recovery = false;
    // 1-2: the floor and the anchor test.
    if (floor_ != 0) {
      if (floor_ >= e) {
        cursor_.advance();
        return;
      }
      if (s < floor_) {
        cursor_.descend();
        return;
      }
      if (!anchor_test() || has_error_child(n)) {
        cursor_.descend();
        return;
      }
      recovery = true;
    }
    // 3: candidates.
    uint16_t kind = cursor_.symbol();
    std::optional<Hit> hit = match_listed(ex_.items, candidates(ex_.kind_index, kind), n, env_, cursor_.where());
    if (!hit && recovery) hit = match_listed(ex_.items, candidates(ex_.recovery_kind_index, kind), n, env_, cursor_.where());
    if (!hit) {
      cursor_.descend();
      return;
    }
    const ItemExtractor& rule = ex_.items[hit->rule];
    // An item that holds what follows it holds the rest of its parent node;
    // the one before it there (`package A; ... package B;`) ends where it
    // starts.
    size_t follows_end = 0;
    if (rule.holds_following) {
      const TSNode up = pelnar_node_parent(n.raw());
      follows_end = ts_node_is_null(up) ? e : std::max<size_t>(e, ts_node_end_byte(up));
      (void)open_parent(s);
      while (!open_.empty() && open_.back().follows && open_.back().end == follows_end) open_.pop_back();
    }
    // The transparent item (or the statement) holding the match, if any.
    // Statements that hold what follows them are peers: one in a block
    // after another (`package A; { package B; ... }`) is not held by it.
    uint32_t parent = open_parent(s);
    if (rule.holds_following) {
      parent = kNoParent;
      for (size_t i = open_.size(); i-- > 0;) {
        if (open_[i].follows) continue;
        parent = open_[i].at;
        break;
      }
    }
    // 4: the owner name.
    std::optional<std::string> owner;
    if (rule.member_of) {
      std::string o = builder_.render(*rule.member_of, hit->m);
      if (!o.empty()) owner = std::move(o);
    }
    // 5: swallow recovery.
    if (rule.swallow_recovery && top_end_ != 0 && e >= top_end_ && n.has_error()) {
      if (auto swallowed = swallow_search()) {
        OutlineItem item = lift(n, rule, hit->m, *swallowed);
        give_back(env_, hit->m);
        if (!keep_item(ex_.options, item)) return;
        item.parent = parent;
        pending_.emplace_back(std::move(item), std::move(owner));
        return;
      }
    }
    std::vector<GroupItem> group;
    group.push_back(GroupItem{ItemWithOwner(OutlineItem{}, std::move(owner)), kNoParent});
    if (rule.transparent) {
      // 6: the item, and its inside walked for items of its own.
      cursor_.descend();
    } else {
      // 7: the members, and the items nested in the item.
      auto mi = ex_.member_index.find(rule.common.id());
      if (mi == ex_.member_index.end()) {
        cursor_.advance();
      } else {
        member_walk(&mi->second, group);
      }
    }
    // 8.
    OutlineItem& item = group[0].item.first;
    item = build_item(builder_, rule, hit->m, std::move(item.members));
    give_back(env_, hit->m);
    // 9: the options; 10: items of a lifted region.
    bool keep = keep_item(ex_.options, item);
    if (keep && floor_at_start != 0 && s >= floor_at_start) {
      if (!item.entry.name.empty() && is_token_name(item.entry.name.view())) {
        keep = false;
      } else if (!swallows_.empty()) {
        ++swallows_.back().lifted;
      }
    }
    const uint32_t at = emit_group(group, parent, keep);
    if (rule.transparent) open_.push_back(Open{s, e, keep ? at : parent, false});
    if (rule.holds_following) open_.push_back(Open{s, follows_end, keep ? at : parent, true});
  }

  // Queues the kept items of `group` (the first kept by `first_kept`, the
  // others by the options), each nested item naming its nearest kept
  // holder; answers the position of the first.
  uint32_t emit_group(std::vector<GroupItem>& group, uint32_t parent, bool first_kept) {
    std::vector<uint32_t> at(group.size(), kNoParent);  // where each is, or its nearest kept holder
    size_t next = emitted_ + pending_.size();
    for (size_t i = 0; i < group.size(); ++i) {
      OutlineItem& item = group[i].item.first;
      const uint32_t holder = group[i].parent == kNoParent ? parent : at[group[i].parent];
      const bool keep = i == 0 ? first_kept : keep_item(ex_.options, item);
      if (!keep) {
        at[i] = holder;
        continue;
      }
      at[i] = static_cast<uint32_t>(std::min<size_t>(next++, kNoParent - 1));
      item.parent = holder;
      pending_.push_back(std::move(group[i].item));
    }
    return at[0];
  }

  // The innermost open transparent item (or statement holding what follows
  // it) whose span holds `start`; the items the walk has passed are closed.
  uint32_t open_parent(size_t start) {
    while (!open_.empty() && !(open_.back().start <= start && start < open_.back().end)) open_.pop_back();
    return open_.empty() ? kNoParent : open_.back().at;
  }

  static bool has_error_child(const Node& n) {
    if (!n.has_error()) return false;
    uint32_t count = ts_node_child_count(n.raw());
    if (count == 0) return false;
    core::CursorLease c(n.raw());
    ts_tree_cursor_goto_first_child(c.get());
    do {
      if (ts_node_is_error(ts_tree_cursor_current_node(c.get()))) return true;
    } while (ts_tree_cursor_goto_next_sibling(c.get()));
    return false;
  }

  bool is_anchor(TSNode x) const {
    return std::find(anchors_.begin(), anchors_.end(), x.id) != anchors_.end();
  }
  bool blocks(TSNode x) const {
    uint16_t k = ts_node_symbol(x);
    if (candidates(ex_.swallow_kind_index, k)) return true;
    return std::find(recovery_kinds_.begin(), recovery_kinds_.end(), k) != recovery_kinds_.end();
  }
  // The anchor test of an ancestor chain seen from a node whose parent is
  // `x`: 1 succeed, 0 fail, -1 not decided at `x`.
  int decide(TSNode x) const {
    if (is_anchor(x)) return 1;
    if (blocks(x)) return 0;
    return -1;
  }

  // The anchor test of the current node: climbing from its parent, success
  // at the first anchor (or past the root), failure at an earlier
  // function-shaped or body-kind ancestor. Verdicts are kept along the
  // cursor's path, so a node costs no climb of its own.
  bool anchor_test() {
    size_t d = cursor_.depth();
    if (d == 0) return above_start();
    std::vector<int8_t>& v = cursor_.verdicts();
    size_t j = d;  // verdicts from j to d - 1 are to be decided
    while (j > 0 && v[j - 1] < 0) --j;
    for (size_t i = j; i < d; ++i) {
      int r = decide(cursor_.at(i));
      if (r < 0) r = i == 0 ? (above_start() ? 1 : 0) : v[i - 1];
      v[i] = static_cast<int8_t>(r);
    }
    return v[d - 1] == 1;
  }

  // The test for the start node itself: a climb from its parent, once per
  // change of anchors and kinds.
  bool above_start() {
    if (above_start_ >= 0) return above_start_ == 1;
    int v = 1;
    TSNode x = ts_node_parent(start_.raw());
    while (!ts_node_is_null(x)) {
      int d = decide(x);
      if (d >= 0) {
        v = d;
        break;
      }
      x = ts_node_parent(x);
    }
    above_start_ = static_cast<int8_t>(v);
    return v == 1;
  }

  void forget_verdicts() {
    std::fill(cursor_.verdicts().begin(), cursor_.verdicts().end(), int8_t{-1});
    above_start_ = -1;
  }

  bool is_token_name(std::string_view name) const {
    if (!grammar_ || name.size() > UINT32_MAX) return false;
    return ts_language_symbol_for_name(grammar_, name.data(), static_cast<uint32_t>(name.size()), false) != 0;
  }

  // A named scope being walked: its cursor, its member rules (none for a
  // transparent item) and its position in the group.
  struct Scope {
    std::unique_ptr<PathCursor> cursor;
    const MemberExtractorIndex* members;
    uint32_t slot;
  };

  // The member walk: a walk of the item's subtree, passing over every
  // matched member's own subtree. Where no member rule matches, the item
  // rules are tried below the scope's children: an item found there is
  // nested in the scope, and its subtree is walked in turn for its members
  // (an item without member rules is passed over, unless transparent).
  // Scopes are kept on a stack of their own, so nesting costs no call
  // depth. The cursor then goes past the item.
  void member_walk(const MemberExtractorIndex* index, std::vector<GroupItem>& group) {
    const core::KindSet* kinds = has_swallow_ ? nullptr : &stops_;
    std::vector<Scope> scopes;
    scopes.push_back(Scope{PathCursor::below_owned(cursor_, kinds), index, 0});
    scopes.back().cursor->descend();  // the item itself is not a member
    while (!scopes.empty()) {
      PathCursor& sub = *scopes.back().cursor;
      if (!sub.active()) {
        scopes.pop_back();
        if (!scopes.empty()) scopes.back().cursor->advance();
        continue;
      }
      const uint32_t slot = scopes.back().slot;
      const MemberExtractorIndex* members = scopes.back().members;
      Node n = sub.node();
      std::optional<Hit> hit;
      if (members != nullptr) {
        auto it = members->by_kind.find(sub.symbol());
        if (it != members->by_kind.end()) hit = match_listed(ex_.members, &it->second, n, env_, sub.where());
      }
      if (hit) {
        const MemberExtractor& rule = ex_.members[hit->rule];
        OutlineMember m;
        m.entry = builder_.entry(rule.common, 1, hit->m);
        m.is_public = eval(rule.is_public, hit->m);
        give_back(env_, hit->m);
        const auto& o = ex_.options;
        bool drop = o.member_mode == 2 || (o.public_filter == 1 && !m.is_public) ||
                    (o.public_filter == 2 && m.is_public);
        if (!drop) group[slot].item.first.members.push_back(std::move(m));
        sub.advance();
        continue;
      }
      // A scope's own parts are its children (a wrapped declaration, a
      // name, a body); what it holds lies deeper.
      std::optional<Hit> item_hit;
      if (sub.depth() >= 2)
        item_hit = match_listed(ex_.items, candidates(ex_.kind_index, sub.symbol()), n, env_, sub.where());
      if (!item_hit) {
        sub.descend();
        continue;
      }
      const ItemExtractor& rule = ex_.items[item_hit->rule];
      OutlineItem item = build_item(builder_, rule, item_hit->m, {});
      give_back(env_, item_hit->m);
      item.entry.role = 1;
      const uint32_t at = static_cast<uint32_t>(group.size());
      group.push_back(GroupItem{ItemWithOwner(std::move(item), std::nullopt), slot});
      auto mi = ex_.member_index.find(rule.common.id());
      const MemberExtractorIndex* inner = mi == ex_.member_index.end() ? nullptr : &mi->second;
      if (inner == nullptr && !rule.transparent) {
        sub.advance();
        continue;
      }
      scopes.push_back(Scope{PathCursor::below_owned(sub, kinds), inner, at});
      scopes.back().cursor->descend();
    }
    cursor_.advance();
  }

  // The first definition swallowed by the current node: a descendant matched by a
  // swallow-recovery rule whose name is not a token of the grammar, not
  // inside a node an ordinary item rule matches.
  std::optional<Node> swallow_search() {
    PathCursor c = PathCursor::below(cursor_, nullptr);
    c.descend();  // the node itself is not visited
    while (c.active()) {
      Node d = c.node();
      uint16_t kind = d.kind_id();
      if (auto hit = match_listed(ex_.items, candidates(ex_.swallow_kind_index, kind), d, env_, c.where())) {
        OutlineItem probe = build_item(builder_, ex_.items[hit->rule], hit->m, {});
        give_back(env_, hit->m);
        if (!probe.entry.name.empty() && is_token_name(probe.entry.name.view())) {
          c.advance();
          continue;
        }
        return d;
      }
      if (auto hit = match_listed(ex_.items, candidates(ex_.kind_index, kind), d, env_, c.where())) {
        give_back(env_, hit->m);
        c.advance();
        continue;
      }
      c.descend();
    }
    return std::nullopt;
  }

  // Cuts the swallowing definition `n` short before the swallowed `d` and
  // makes the rest of `n` walkable as top-level text.
  OutlineItem lift(const Node& n, const ItemExtractor& rule, core::NodeMatch& m, const Node& d) {
    const size_t f = ts_node_start_byte(d.raw());
    // 1: the cut point: the complete construct ending last before f.
    std::optional<TSNode> cut;
    std::vector<TSNode> pending{n.raw()};
    while (!pending.empty()) {
      TSNode x = pending.back();
      pending.pop_back();
      core::CursorLease c(x);
      if (!ts_tree_cursor_goto_first_child(c.get())) continue;
      do {
        TSNode child = ts_tree_cursor_current_node(c.get());
        size_t cs = ts_node_start_byte(child), ce = ts_node_end_byte(child);
        if (cs >= f) break;
        if (cs < f && f < ce) {
          pending.push_back(child);
        } else if (!cut || ce > ts_node_end_byte(*cut)) {
          cut = child;
        }
      } while (ts_tree_cursor_goto_next_sibling(c.get()));
    }
    // 2: the item, without members, ending at the cut point.
    OutlineItem item = build_item(builder_, rule, m, {});
    if (cut) {
      Node cn(&n.doc(), *cut);
      item.entry.end_byte = ts_node_end_byte(*cut);
      item.entry.end_row = ts_node_end_point(*cut).row;
      item.entry.end_column = builder_.end_column(cn);
    }
    // 3: anchors and body kinds.
    anchors_.push_back(n.raw().id);
    uint32_t named = ts_node_named_child_count(n.raw());
    if (named > 0) {
      TSNode body = ts_node_named_child(n.raw(), named - 1);
      anchors_.push_back(body.id);
      uint16_t k = ts_node_symbol(body);
      if (std::find(recovery_kinds_.begin(), recovery_kinds_.end(), k) == recovery_kinds_.end())
        recovery_kinds_.push_back(k);
    }
    forget_verdicts();
    // 4-5.
    floor_ = std::max(floor_, f);
    swallows_.push_back(SwallowRecovery{static_cast<uint32_t>(ts_node_start_byte(n.raw())), 0});
    // 6.
    cursor_.descend();
    return item;
  }

  // Without swallow rules no region is ever lifted, so the walk needs no
  // anchor verdicts along its path and stops only where a rule could match.
  static core::KindSet candidate_kinds(const CombinedExtractors& ex) {
    core::KindSet kinds;
    add_kinds(ex.kind_index, kinds);
    add_kinds(ex.recovery_kind_index, kinds);
    for (const auto& [id, index] : ex.member_index)
      for (const auto& [kind, rules] : index.by_kind) kinds.insert(kind);
    return kinds;
  }

  const CombinedExtractors& ex_;
  Node start_;
  bool has_swallow_;
  core::KindSet stops_;
  PathCursor cursor_;
  EntryBuilder builder_;
  core::MetaVarEnv env_;
  std::vector<SwallowRecovery>& swallows_;
  // Items found and not yet handed out, and how many were handed out.
  std::deque<ItemWithOwner> pending_;
  size_t emitted_ = 0;
  // The transparent items the walk is inside, innermost last: their spans
  // and positions (or, when left out, the position of their own holder).
  // A statement that holds what follows it spans the rest of its parent
  // node (`follows`).
  struct Open {
    size_t start;
    size_t end;
    uint32_t at;
    bool follows;
  };
  std::vector<Open> open_;
  std::vector<const void*> anchors_;
  std::vector<uint16_t> recovery_kinds_;
  size_t top_end_ = 0;
  size_t floor_ = 0;
  const TSLanguage* grammar_ = nullptr;
  int8_t above_start_ = -1;
};

}  // namespace

std::string_view bounded_signature(std::string_view text) { return utf8::prefix(text, kMaxSignatureBytes); }

namespace {

// A scope's first line holds the items it holds when they start on it; on
// scopes nested thousands deep on one line each level's signature would be
// the cap's worth of the levels below it. A signature the cap cut ends
// instead where the first item its scope holds begins, so the signatures of
// such a file cost about its text (a signature shorter than the cap, as
// `export class A { m() {} }` gives its wrapper, is kept whole).
void end_signatures_before_children(std::vector<OutlineItem>& items, std::string_view src) {
  for (const OutlineItem& child : items) {
    if (child.parent == kNoParent || child.parent >= items.size()) continue;
    OutlineEntry& scope = items[child.parent].entry;
    if (!scope.signature.is_borrowed()) continue;
    const std::string_view sig = scope.signature.view();
    // The cap backs off to a character boundary: at most three bytes short.
    if (sig.size() + 3 < kMaxSignatureBytes) continue;
    if (sig.data() < src.data() || sig.data() + sig.size() > src.data() + src.size()) continue;
    const size_t sig_start = static_cast<size_t>(sig.data() - src.data());
    if (child.entry.start_byte <= sig_start || child.entry.start_byte >= sig_start + sig.size()) continue;
    scope.signature = Text::borrowed(
        util::trim_white_space(sig.substr(0, static_cast<size_t>(child.entry.start_byte) - sig_start)));
  }
}

}  // namespace

bool keep_item(const OutlineExtractorOptions& o, const OutlineItem& item) {
  if (o.symbol_types &&
      std::find(o.symbol_types->begin(), o.symbol_types->end(), item.entry.symbol_type) == o.symbol_types->end())
    return false;
  if (o.name_pattern) {
    std::string_view name = item.entry.name.view();
    std::string_view sig = item.entry.signature.view();
    if (!o.name_pattern->is_match(name) && !o.name_pattern->is_match(sig)) return false;
  }
  if (o.import_filter == 1 && !item.is_import) return false;
  if (o.import_filter == 2 && item.is_import) return false;
  if (o.exported_filter == 1 && !item.is_exported) return false;
  if (o.exported_filter == 2 && item.is_exported) return false;
  return true;
}

Result<std::vector<ItemWithOwner>, std::string> extract_raw_with(const CombinedExtractors& ex, const core::Node& node,
                                                                std::vector<SwallowRecovery>& swallows,
                                                                const core::NodeTable* table) {
  if (table && !table->starts_at(node.raw())) table = nullptr;
  // Member rules look at a member's parent and earlier siblings; a class
  // of thousands of members has them looked up through its remembered
  // children.
  const rules::SiblingMemoScope memo;
  OutlineItemIter it(ex, node, swallows, table);
  std::vector<ItemWithOwner> out;
  while (auto p = it.next()) out.push_back(std::move(*p));
  if (it.bad_encoding()) return Err(std::string(kInvalidSourceEncoding));
  return out;
}

namespace {

std::vector<OutlineItem> adopt(std::vector<ItemWithOwner> pairs) {
  std::vector<OutlineItem> out;
  out.reserve(pairs.size());
  bool any_owner = std::any_of(pairs.begin(), pairs.end(), [](const auto& p) { return p.second.has_value(); });
  if (!any_owner) {
    for (auto& p : pairs) out.push_back(std::move(p.first));
    return out;
  }
  // Items that hold nested items.
  std::vector<bool> holds(pairs.size(), false);
  for (const auto& [item, owner] : pairs)
    if (item.parent < pairs.size()) holds[item.parent] = true;
  // Owners: the first item of each name that names no owner and is not an
  // import. Positions refer to `pairs`.
  std::unordered_map<std::string_view, size_t> owners;
  for (size_t i = 0; i < pairs.size(); ++i) {
    const auto& [item, owner] = pairs[i];
    if (owner || item.is_import) continue;
    owners.emplace(item.entry.name.view(), i);
  }
  std::vector<size_t> owner_of(pairs.size(), SIZE_MAX);
  for (size_t i = 0; i < pairs.size(); ++i) {
    const auto& [item, owner] = pairs[i];
    if (!owner || !item.members.empty() || item.parent != kNoParent || holds[i]) continue;
    auto it = owners.find(*owner);
    if (it != owners.end()) owner_of[i] = it->second;
  }
  // Kept items in order; the position of each kept pair in `out`.
  std::vector<size_t> out_pos(pairs.size(), SIZE_MAX);
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (owner_of[i] != SIZE_MAX) continue;
    out_pos[i] = out.size();
    out.push_back(std::move(pairs[i].first));
  }
  for (OutlineItem& item : out)
    if (item.parent != kNoParent)
      item.parent = item.parent < pairs.size() && out_pos[item.parent] != SIZE_MAX
                        ? static_cast<uint32_t>(out_pos[item.parent])
                        : kNoParent;
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (owner_of[i] == SIZE_MAX) continue;
    OutlineItem& item = pairs[i].first;
    OutlineMember m;
    m.entry = std::move(item.entry);
    m.entry.role = 1;
    m.is_public = item.is_exported;
    out[out_pos[owner_of[i]]].members.push_back(std::move(m));
  }
  return out;
}

}  // namespace

std::vector<OutlineItem> adopt_members(std::vector<ItemWithOwner> pairs, std::string_view src) {
  std::vector<OutlineItem> out = adopt(std::move(pairs));
  end_signatures_before_children(out, src);
  return out;
}

void sort_items_by_position(std::vector<OutlineItem>& items) {
  std::vector<uint32_t> order(items.size());
  for (size_t i = 0; i < items.size(); ++i) order[i] = static_cast<uint32_t>(i);
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    const OutlineEntry& x = items[a].entry;
    const OutlineEntry& y = items[b].entry;
    if (x.start_byte != y.start_byte) return x.start_byte < y.start_byte;
    return x.end_byte < y.end_byte;
  });
  std::vector<uint32_t> position(items.size());
  for (size_t i = 0; i < order.size(); ++i) position[order[i]] = static_cast<uint32_t>(i);
  std::vector<OutlineItem> sorted;
  sorted.reserve(items.size());
  for (uint32_t i : order) {
    OutlineItem& item = items[i];
    if (item.parent != kNoParent) item.parent = item.parent < items.size() ? position[item.parent] : kNoParent;
    sorted.push_back(std::move(item));
  }
  items = std::move(sorted);
}

void append_items(std::vector<OutlineItem>& items, std::vector<OutlineItem> more) {
  const size_t base = items.size();
  items.reserve(base + more.size());
  for (OutlineItem& item : more) {
    if (item.parent != kNoParent)
      item.parent = item.parent < more.size() ? static_cast<uint32_t>(base + item.parent) : kNoParent;
    items.push_back(std::move(item));
  }
}

Result<std::vector<OutlineItem>, std::string> extract_with(const CombinedExtractors& ex, const core::Node& node,
                                                          std::vector<SwallowRecovery>& swallows,
                                                          const core::NodeTable* table) {
  if (table && !table->starts_at(node.raw())) table = nullptr;
  PELNAR_TRY_ASSIGN(std::vector<ItemWithOwner> pairs, extract_raw_with(ex, node, swallows, table));
  std::vector<OutlineItem> out = adopt_members(std::move(pairs), node.doc().src());
  bool has_nested = std::any_of(ex.nested_kind_index.begin(), ex.nested_kind_index.end(),
                                [](const auto& l) { return !l.empty(); });
  if (!has_nested) return out;
  const rules::SiblingMemoScope memo;
  EntryBuilder builder(node.doc());
  core::MetaVarEnv env;
  core::KindSet nested;
  add_kinds(ex.nested_kind_index, nested);
  core::PreorderWalk walk = table ? core::PreorderWalk(*table, 0, &nested) : core::PreorderWalk(node.raw(), &nested);
  // A nested rule may find a definition the walk found as well (a function
  // of an object literal's method where no definition holds the literal):
  // it is reported once. The walk's items by start, made at the first find.
  const size_t walked = out.size();
  std::vector<std::pair<uint64_t, uint32_t>> walked_starts;
  auto found_by_walk = [&](const OutlineEntry& e) {
    if (walked_starts.empty() && walked != 0) {
      walked_starts.reserve(walked);
      for (size_t i = 0; i < walked; ++i) walked_starts.emplace_back(out[i].entry.start_byte, static_cast<uint32_t>(i));
      std::sort(walked_starts.begin(), walked_starts.end());
    }
    for (auto it = std::lower_bound(walked_starts.begin(), walked_starts.end(),
                                    std::pair<uint64_t, uint32_t>(e.start_byte, 0));
         it != walked_starts.end() && it->first == e.start_byte; ++it) {
      const OutlineEntry& w = out[it->second].entry;
      if (w.end_byte == e.end_byte && w.symbol_type == e.symbol_type && w.name == e.name) return true;
    }
    return false;
  };
  while (walk.next()) {
    Node n(&node.doc(), walk.current());
    if (auto hit = match_listed(ex.items, candidates(ex.nested_kind_index, walk.symbol()), n, env,
                                TableRow{walk.table(), static_cast<uint32_t>(walk.row_index())})) {
      OutlineItem item = build_item(builder, ex.items[hit->rule], hit->m, {});
      give_back(env, hit->m);
      if (keep_item(ex.options, item) && !found_by_walk(item.entry)) out.push_back(std::move(item));
    }
  }
  if (builder.bad_encoding) return Err(std::string(kInvalidSourceEncoding));
  return out;
}

}  // namespace pelnar::outline
