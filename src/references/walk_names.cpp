// Naming in the reference walk: selectors, callee names, receivers and the
// entity spans a site is attributed to.
#include <algorithm>
#include <array>

#include "core/children.h"
#include "core/kind_walk.h"
#include "core/tree_sitter.h"
#include "references/walk.h"
#include "references/walk_internal.h"
#include "util/unicode.h"

namespace pelnar::references {

using core::Node;

namespace {

// These kinds are compared whole by is_name_kind, and kind_facts_of turns a match into the
// kNameKind bit. The count in the type goes with the list: a count larger than the list would
// leave empty views at its end.
constexpr std::array<std::string_view, 16> kNameKinds = {
    "word",       "name",         "atom",            "variable",         "constant",           "module_id",
    "identifier", "value_name",   "module_name",     "command_name",     "type_identifier",    "attr_identifier",
    "field_identifier", "simple_identifier", "builtin_identifier", "property_identifier"};

// Kinds that wrap a name in a longer path. In callee_name the kNameFields are tried first, and
// this list then allows the fallback to the last named child; a kind outside it gets no such
// fallback.
constexpr std::array<std::string_view, 22> kPathKinds = {
    "dot",           "module",           "remote",           "attrpath",          "expression",
    "value_path",    "module_path",      "dotted_name",      "field_access",      "namespace_name",
    "qualified_name", "aliased_import",  "field_expression", "scope_resolution",  "constructor_path",
    "navigation_suffix", "select_expression", "scoped_identifier", "member_expression", "variable_expression",
    "navigation_expression", "member_access_expression"};

// The order is a priority: callee_name follows the first of these fields the node has. For a Rust
// `a::b`, whose node has both a name and a path, Name comes before Path, so the walk goes to `b`.
constexpr std::array<FieldKey, 10> kNameFields = {FieldKey::Name,   FieldKey::Field,       FieldKey::Attribute,
                                                  FieldKey::Property, FieldKey::Method,    FieldKey::Suffix,
                                                  FieldKey::Constructor, FieldKey::Module, FieldKey::Path,
                                                  FieldKey::Right};

// Indexed by FieldKey, so the entries must stand in the order of the enumerators. A new enumerator
// without a text here would leave a null pointer, from which fixed_field_id cannot build its
// string view.
constexpr std::array<const char*, static_cast<size_t>(FieldKey::Count)> kFieldNames = {
    "name",     "field",      "attribute", "property", "method",   "suffix",    "constructor", "module",
    "path",     "right",      "value",     "object",   "operand",  "argument",  "expression",  "scope",
    "arguments", "alias",     "body",      "left",     "type",     "definition"};

// The field ids of one grammar, in FieldKey order. A null lang means nothing has been looked up
// yet, so the first request fills the table.
struct FieldIds {
  const TSLanguage* lang = nullptr;
  std::array<TSFieldId, static_cast<size_t>(FieldKey::Count)> ids{};
};

// Tree-sitter reports a missing child as a null node; here that becomes nullopt. `like` only
// supplies the document the new Node belongs to.
std::optional<Node> wrap(const Node& like, TSNode n) {
  if (ts_node_is_null(n)) return std::nullopt;
  return Node(&like.doc(), n);
}

// Empty reference rules: what the kind-name questions read when a
// language has none.
const RefSpecData& empty_ref_rules() {
  static const RefSpecData empty;
  return empty;
}

// Tree-sitter numbers fields from 1, so 0 can stand for a field the grammar does not have. Callers
// test for it before they look up a child.
TSFieldId field_id_by_name(const Node& node, std::string_view name) {
  auto id = node.doc().lang().field_to_id(name);
  return id ? *id : 0;
}

}  // namespace

// ---- small shared helpers ----------------------------------------------------

TSFieldId fixed_field_id(const Node& node, FieldKey key) {
  // One table per thread needs no lock. It holds a single language, so a thread that alternates
  // between two grammars refills the whole table at each switch.
  thread_local FieldIds cache;
  const TSLanguage* lang = ts_node_language(node.raw());
  if (cache.lang != lang) {
    cache.lang = lang;
    for (size_t i = 0; i < kFieldNames.size(); ++i) {
      std::string_view n = kFieldNames[i];
      // A field the grammar lacks is stored as 0, which child_in reads as no child.
      cache.ids[i] = ts_language_field_id_for_name(lang, n.data(), static_cast<uint32_t>(n.size()));
    }
  }
  return cache.ids[static_cast<size_t>(key)];
}

std::optional<Node> child_in(const Node& node, FieldKey key) {
  TSFieldId id = fixed_field_id(node, key);
  if (id == 0) return std::nullopt;
  return wrap(node, pelnar_child_by_field_id(node.raw(), id));
}

// The order of `keys` decides when a node has several of the fields: the first key with a child
// wins, wherever that child stands in the source.
std::optional<Node> child_in_first(const Node& node, std::initializer_list<FieldKey> keys) {
  for (FieldKey k : keys)
    if (auto c = child_in(node, k)) return c;
  return std::nullopt;
}

std::optional<Node> named_child_at(const Node& node, size_t index) {
  uint32_t count = ts_node_named_child_count(node.raw());
  if (index >= count) return std::nullopt;
  // The first child is fetched directly; a later one is reached by a single pass that counts the
  // named children up to it.
  if (index == 0) return wrap(node, ts_node_named_child(node.raw(), 0));
  core::ChildSteps kids(node.raw(), true);
  TSNode n;
  for (size_t seen = 0; kids.next(n); ++seen)
    if (seen == index) return Node(&node.doc(), n);
  return std::nullopt;
}

std::optional<Node> last_named_child(const Node& node) {
  // One pass over the children: the active table's rows where they are the
  // node's, where counting and then indexing would walk the subtrees twice.
  core::ChildSteps kids(node.raw(), true);
  // `last` starts zeroed, which is a null node, so a node without named children falls out of the
  // loop and gives nullopt.
  TSNode n, last{};
  while (kids.next(n)) last = n;
  if (ts_node_is_null(last)) return std::nullopt;
  return Node(&node.doc(), last);
}

// The children's order decides, not that of `kinds`: the result is the earliest child matching any
// of them. Unnamed children, such as keywords and punctuation, are looked at too.
std::optional<Node> first_child_of_kinds(const Node& node, std::initializer_list<std::string_view> kinds) {
  core::ChildSteps kids(node.raw(), false);
  TSNode n;
  while (kids.next(n)) {
    std::string_view k = ts_node_type(n);
    for (std::string_view want : kinds)
      if (k == want) return Node(&node.doc(), n);
  }
  return std::nullopt;
}

bool is_name_kind(std::string_view kind) {
  return std::find(kNameKinds.begin(), kNameKinds.end(), kind) != kNameKinds.end();
}

bool is_path_kind(std::string_view kind) {
  return std::find(kPathKinds.begin(), kPathKinds.end(), kind) != kPathKinds.end();
}

bool contains_text(std::span<const std::string> list, std::string_view text) {
  for (const std::string& s : list)
    if (s == text) return true;
  return false;
}

bool has_white_space(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    // Plain char may be signed: the byte 0xC3 would then be negative and pass the ASCII test
    // below, so it is made unsigned first.
    unsigned char b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
      if (util::is_white_space(b)) return true;
      ++pos;
      continue;
    }
    // This branch has no step of its own, so the loop relies on decode_utf8 to move `pos` past the
    // character.
    if (util::is_white_space(util::decode_utf8(text, pos))) return true;
  }
  return false;
}

// Strips every quote character at either end without pairing them, so `"""a"""` gives `a`. A
// string prefix stops the front loop: `f"x"` becomes `f"x`, losing just the closing quote.
std::string_view quote_trim(std::string_view text) {
  auto quote = [](char c) { return c == '"' || c == '\'' || c == '`'; };
  while (!text.empty() && quote(text.front())) text.remove_prefix(1);
  while (!text.empty() && quote(text.back())) text.remove_suffix(1);
  return text;
}

bool is_string_node(const Node& node) {
  std::string_view k = node.kind();
  return k == "string" || k.ends_with("string_literal");
}

// `accept` sees the text without its quotes, but the node returned still has them, so a caller
// wanting the bare text trims again. A string that is refused does not end the search.
std::optional<Node> first_string_where(const Node& root, bool (*accept)(std::string_view)) {
  for (Node n : root.dfs())
    if (is_string_node(n) && accept(quote_trim(n.text()))) return n;
  return std::nullopt;
}

namespace {

// The owner an entity's identity names: a member's owning item whole (an
// Elixir module `MyApp.Util` is one name, as its definition's), else the
// owner part of the name.
std::optional<std::string_view> owner_name(const util::EntityIdentity& id) {
  if (id.owner && !id.owner->empty()) return *id.owner;
  return id.owner_segment();
}

}  // namespace

// An entity number past the end of the list stands for no entity and gives nullopt, so callers
// need no range check of their own.
std::optional<std::string_view> owner_of(uint64_t entity, std::span<const util::EntityIdentity> identities) {
  if (entity >= identities.size()) return std::nullopt;
  return owner_name(identities[entity]);
}

std::optional<std::string_view> enclosing_type(uint64_t entity, std::span<const util::EntityIdentity> identities) {
  if (entity >= identities.size()) return std::nullopt;
  const util::EntityIdentity& id = identities[entity];
  std::string_view name = id.name.substr(0, id.name.find('\x1f'));
  // With an owner recorded or a dot in the name, the shared owner rule answers. What is left are
  // names joined by `::` and names with no scope at all.
  if (id.owner || name.find('.') != std::string_view::npos) return owner_name(id);
  // For `a::b<T>::f` the last `::` leaves `a::b<T>`, the one before it leaves `b<T>`, and the cut
  // at `<` gives `b`. A plain `f` has no `::` and so no enclosing type.
  const size_t cut = name.rfind("::");
  if (cut == std::string_view::npos) return std::nullopt;
  std::string_view scope = name.substr(0, cut);
  if (const size_t prev = scope.rfind("::"); prev != std::string_view::npos) scope.remove_prefix(prev + 2);
  scope = scope.substr(0, scope.find('<'));
  if (scope.empty()) return std::nullopt;
  return scope;
}

// ---- spans -------------------------------------------------------------------

namespace {

// The entity of the top of `heap` (the spans begun that contain
// `position`, as positions into `spans`), once the spans from `next` on
// that begin by `position` are pushed and those that have ended popped.
// `less` orders the heap as std::push_heap reads it, its greatest on top.
// A heap, so that spans nested thousands deep cost no scan of all of them
// at each position.
template <class Less>
std::optional<uint64_t> advance_open_spans(std::span<const EntitySpan> spans, size_t& next,
                                           std::vector<uint32_t>& heap, uint32_t position, Less less) {
  // `next` and `heap` live in the caller and carry over between calls, so each span is pushed at
  // most once. This needs spans sorted by start and positions that do not go back.
  for (; next < spans.size() && spans[next].start <= position; ++next) {
    if (position >= spans[next].end) continue;  // over before any later position
    heap.push_back(static_cast<uint32_t>(next));
    std::push_heap(heap.begin(), heap.end(), less);
  }
  // A span that has ended is over for every later position too.
  while (!heap.empty() && spans[heap.front()].end <= position) {
    // pop_heap moves the top to the end of the vector, where pop_back can drop it.
    std::pop_heap(heap.begin(), heap.end(), less);
    heap.pop_back();
  }
  if (heap.empty()) return std::nullopt;
  // Just the top has been checked against `position`. Ended spans may still lie deeper in the
  // heap; they are dropped when they reach the top, before they could be an answer.
  return spans[heap.front()].entity;
}

}  // namespace

// Positions must come in non-decreasing order, since spans that were popped or skipped are not
// looked at again. With spans [0,100) and [10,50), position 20 gives the second; at 60 that one
// has ended and the first answers.
std::optional<uint64_t> SpanCursor::enclosing(uint32_t position) {
  // Shortest first; of equally long spans the earlier in the list.
  auto later = [this](uint32_t a, uint32_t b) {
    const uint32_t la = spans_[a].end - spans_[a].start, lb = spans_[b].end - spans_[b].start;
    // std::push_heap keeps the greatest element on top, so the test is reversed: a longer span
    // counts as less, which brings the shortest to the top.
    return la != lb ? la > lb : a > b;
  };
  return advance_open_spans(spans_, next_, open_, position, later);
}

std::optional<uint64_t> outermost(std::span<const EntitySpan> spans, uint32_t position) {
  const EntitySpan* best = nullptr;
  for (const EntitySpan& s : spans) {
    if (s.start > position || position >= s.end) continue;
    // The `>=` lets the later of two equally long spans win, the same tie rule as in
    // OutermostCursor::at. Both must agree, because the cursor falls back to this scan.
    if (best == nullptr || s.end - s.start >= best->end - best->start) best = &s;
  }
  if (best == nullptr) return std::nullopt;
  return best->entity;
}

OutermostCursor::OutermostCursor(std::span<const EntitySpan> spans) : spans_(spans) {
  // The heap walk is valid just for spans sorted by start. One inversion settles the matter, so
  // the loop stops there and at() then scans the whole list each time.
  for (size_t i = 1; i < spans.size() && ordered_; ++i) ordered_ = spans[i - 1].start <= spans[i].start;
}

std::optional<uint64_t> OutermostCursor::at(uint32_t position) {
  // A position before the last one may lie in spans already popped, so it gets the full scan. The
  // cursor's state stays as it was, and later positions can go on from it.
  if (!ordered_ || position < last_) return outermost(spans_, position);
  last_ = position;
  // Longer first; of equally long spans the later in the list.
  auto less = [this](uint32_t a, uint32_t b) {
    const uint32_t la = spans_[a].end - spans_[a].start, lb = spans_[b].end - spans_[b].start;
    return la != lb ? la < lb : a < b;
  };
  return advance_open_spans(spans_, next_, heap_, position, less);
}

// ---- selectors -----------------------------------------------------------------

namespace {

// The breadth-first search below `node`; stops at the first result when
// `first_only`.
std::vector<Node> bfs_kinds(const Node& node, std::span<const std::string> kinds, bool first_only) {
  // `node` itself is not tested, just what lies below it. The queue is a vector read through
  // `head`, so nodes come out level by level, those nearest to `node` first.
  std::vector<Node> out;
  std::vector<TSNode> queue;
  size_t head = 0;
  auto push_children = [&](TSNode parent) {
    core::ChildSteps kids(parent, false);
    TSNode n;
    while (kids.next(n)) queue.push_back(n);
  };
  push_children(node.raw());
  while (head < queue.size()) {
    // Taken by value: push_children below may grow the vector and move its elements, which would
    // leave a reference dangling.
    TSNode n = queue[head++];
    if (contains_text(kinds, ts_node_type(n))) {
      out.emplace_back(&node.doc(), n);
      if (first_only) break;
      // A match is not searched further, so a node of a wanted kind nested inside another match is
      // not reported.
      continue;
    }
    push_children(n);
  }
  return out;
}

std::optional<Node> last_in_field(const Node& node, std::string_view field) {
  TSFieldId id = field_id_by_name(node, field);
  if (id == 0) return std::nullopt;
  // A field that cannot repeat has its one child as its last, so the pass over the children is
  // saved.
  if (!pelnar_field_may_repeat(node.raw(), id)) return node.field_by_id(id);
  std::optional<Node> last;
  for (Node c : node.field_children_by_id(id)) last = c;
  return last;
}

}  // namespace

std::vector<Node> first_descendants_of_kinds(const Node& node, std::span<const std::string> kinds) {
  return bfs_kinds(node, kinds, false);
}

std::optional<Node> select(const Node& node, const SelData& sel) {
  switch (sel.kind) {
    case SelData::Case::Field:
      return node.field(sel.field);
    case SelData::Case::FieldLast:
      return last_in_field(node, sel.field);
    case SelData::Case::FirstNamedChild:
      return named_child_at(node, 0);
    // Despite its name this case looks through the whole subtree, nearest level first.
    // binding_targets keeps to direct children by handling the case itself.
    case SelData::Case::ChildOfKind: {
      std::vector<Node> found = bfs_kinds(node, sel.kinds, true);
      if (found.empty()) return std::nullopt;
      return found.front();
    }
  }
  return std::nullopt;
}

std::vector<Node> select_all(const Node& node, const SelData& sel) {
  if (sel.kind == SelData::Case::ChildOfKind) return bfs_kinds(node, sel.kinds, false);
  if (sel.kind == SelData::Case::Field) {
    std::vector<Node> out;
    const TSFieldId id = field_id_by_name(node, sel.field);
    if (id == 0) return out;
    // A field named once holds the child its lookup finds, and only it.
    if (pelnar_field_may_repeat(node.raw(), id)) {
      for (Node c : node.field_children_by_id(id)) out.push_back(c);
      // If the pass over a repeatable field finds nothing, the single lookup below still gets its
      // turn.
      if (!out.empty()) return out;
    }
    if (auto c = node.field_by_id(id)) out.push_back(*c);
    return out;
  }
  // FieldLast and FirstNamedChild pick one node by definition, so the result has at most one
  // element.
  std::vector<Node> out;
  if (auto n = select(node, sel)) out.push_back(*n);
  return out;
}

std::optional<Node> select_path(const Node& node, std::span<const SelData> path) {
  // Each selector starts from the node the one before it found. An empty path gives `node` itself,
  // and the first step without a result ends the search.
  std::optional<Node> cur = node;
  for (const SelData& sel : path) {
    cur = select(*cur, sel);
    if (!cur) return std::nullopt;
  }
  return cur;
}

// ---- names ---------------------------------------------------------------------

std::optional<std::string_view> callee_name(const Node& start, const KindFacts& kinds) {
  Node node = start;
  // Each round moves to a child, so the loop ends. For a JavaScript `a.b.c` the outer member
  // expression has no name field, its property leads to `c`, and `c`, a name without named
  // children, is the answer.
  while (true) {
    const uint32_t facts = kinds.of(node.raw());
    if (facts & kNameKind) {
      auto last = last_named_child(node);
      if (!last) return node.text();
      // A name node may itself be built of parts; the last named one is followed, as the name
      // proper ends the path.
      node = *last;
      continue;
    }
    // Tested before the fields, so an alias is taken with its whole text and not cut to its last
    // part.
    if (facts & kAliasKind) return node.text();
    std::optional<Node> next;
    for (FieldKey f : kNameFields)
      if ((next = child_in(node, f))) break;
    if (!next && (facts & kPathKind)) {
      next = last_named_child(node);
      if (!next) return std::nullopt;
    }
    // Neither a name nor a path and without a name field, such as the callee of `f()()` in
    // JavaScript, which is itself a call: there is no name to report.
    if (!next) return std::nullopt;
    node = *next;
  }
}

std::optional<std::string_view> callee_name(const Node& start) {
  // The walk reads just the name, alias and path bits, which kind_facts_of derives from the kind's
  // name alone, so empty rules are enough here.
  return callee_name(start, KindFacts(empty_ref_rules()));
}

std::optional<std::string_view> literal_import_name(const Node& node) {
  std::string_view t = util::trim_white_space(node.text());
  // The angle brackets cover C includes: `<stdio.h>` gives `stdio.h`. White space inside the
  // delimiters is not trimmed, so `"my file.h"` is refused by the test below.
  auto strip = [](char c) { return c == '"' || c == '\'' || c == '<' || c == '>' || c == '`'; };
  while (!t.empty() && strip(t.front())) t.remove_prefix(1);
  while (!t.empty() && strip(t.back())) t.remove_suffix(1);
  if (t.empty() || has_white_space(t)) return std::nullopt;
  return t;
}

RefText trim_cow(RefText text) {
  std::string_view v = text.view();
  std::string_view t = util::trim_white_space(v);
  // Borrowed text can be narrowed in place, since the bytes belong to someone else. Owned text
  // dies with this parameter, so a shortened view of it has to be copied; if nothing was trimmed,
  // the text is handed on as it is.
  if (!text.is_owned()) return RefText::slice(t);
  if (t.size() == v.size()) return text;
  return RefText::owned(std::string(t));
}

std::optional<RefText> qualifier_name(const Node& q, std::span<const std::string> self_receivers, uint64_t entity,
                                      std::span<const util::EntityIdentity> identities) {
  std::optional<std::string_view> name = callee_name(q);
  if (!name) {
    // Without a callee name the whole text may still serve, provided it is one word; an expression
    // with spaces in it names no qualifier.
    std::string_view t = util::trim_white_space(q.text());
    if (t.empty() || has_white_space(t)) return std::nullopt;
    name = t;
  }
  if (*name == "Self" || contains_text(self_receivers, *name)) {
    auto owner = owner_of(entity, identities);
    if (!owner) return std::nullopt;
    // The owner comes from the identity list and not from the node's text, so it is kept as a
    // copy, while the names below are slices.
    return RefText::owned(*owner);
  }
  // These two give a position in the module tree and no name of their own, so no qualifier is
  // reported.
  if (*name == "crate" || *name == "super") return std::nullopt;
  return RefText::slice(*name);
}

std::pair<uint8_t, std::optional<RefText>> classify_receiver(const Node& r,
                                                              std::span<const std::string> self_receivers,
                                                              uint64_t entity,
                                                              std::span<const util::EntityIdentity> identities) {
  constexpr uint8_t kSelf = static_cast<uint8_t>(CallSub::SelfOrUnknown);
  std::string_view t = util::trim_white_space(r.text());
  // The whole trimmed text is compared, not its last part as in qualifier_name, so `self.x` does
  // not count as `self`.
  if (t == "Self" || contains_text(self_receivers, t)) {
    auto owner = owner_of(entity, identities);
    if (!owner) return {kSelf, std::nullopt};
    // Self and unknown receivers share one sub value; the qualifier tells them apart. A self
    // receiver outside any owner therefore looks the same as an unknown one.
    return {kSelf, RefText::owned(*owner)};
  }
  if (typefacts::is_simple_name(t)) return {static_cast<uint8_t>(CallSub::NamedReceiver), RefText::slice(t)};
  return {kSelf, std::nullopt};
}

std::optional<std::string_view> simple_receiver_text(const Node& r, const KindFacts& kinds) {
  if (!(kinds.of(r.raw()) & kNameKind)) return std::nullopt;
  std::string_view t = r.text();
  // The limit is in bytes, not characters.
  if (t.empty() || t.size() > 64 || has_white_space(t)) return std::nullopt;
  return t;
}

std::optional<std::string_view> simple_receiver_text(const Node& r) {
  return simple_receiver_text(r, KindFacts(empty_ref_rules()));
}

std::optional<std::string_view> event_topic_literal(const Node& args) {
  // An unfit string is passed over, not taken as the answer: for the arguments `("",
  // "order.paid")` the topic is `order.paid`. Strings nested deeper in an argument are searched as
  // well.
  auto n = first_string_where(args, [](std::string_view t) {
    return !t.empty() && t.size() <= 256 && !has_white_space(t);
  });
  if (!n) return std::nullopt;
  return quote_trim(n->text());
}

// The order of the tests matters, as several can match one kind. `field_identifier` contains
// "field" but is a Name by the first test, and `member_call_expression` is PathOrMember because
// "member" is looked for before "call".
ArgClass argument_class(std::string_view kind) {
  if (is_name_kind(kind)) return ArgClass::Name;
  if (is_path_kind(kind) || kind.find("field") != std::string_view::npos ||
      kind.find("member") != std::string_view::npos || kind == "attribute")
    return ArgClass::PathOrMember;
  if (kind.find("call") != std::string_view::npos || kind == "invocation" || kind == "application_expression")
    return ArgClass::Call;
  if (kind.find("literal") != std::string_view::npos || kind.find("string") != std::string_view::npos ||
      kind.find("number") != std::string_view::npos || kind == "nil" || kind == "true" || kind == "none" ||
      kind == "float" || kind == "false" || kind == "integer")
    return ArgClass::Literal;
  return ArgClass::Other;
}

uint32_t kind_facts_of(std::string_view kind, const RefSpecData& data) {
  // The argument class is a number, not a flag, and sits in the bits from kArgClassShift up. The
  // flags added below must stay clear of those bits, or they would change the class.
  uint32_t f = static_cast<uint32_t>(argument_class(kind)) << kArgClassShift;
  if (is_name_kind(kind)) f |= kNameKind;
  if (is_path_kind(kind)) f |= kPathKind;
  if (kind == "alias") f |= kAliasKind;
  if (kind == "named_argument" || kind == "keyword_argument") f |= kKeywordArgument;
  if (contains_text(data.static_callee_kinds, kind)) f |= kStaticCallee;
  if (contains_text(data.method_callee_kinds, kind)) f |= kMethodCallee;
  // Several rules may share one kind; the bit just says that at least one exists, so the first
  // match is enough.
  for (const ImplSpecData& e : data.implements)
    if (e.kind == kind) {
      f |= kImplementsKind;
      break;
    }
  if (contains_text(data.type_ref_wrappers, kind)) f |= kTypeRefWrapper;
  if (kind == "variable_declarator") f |= kVariableDeclarator;
  // The bits are not exclusive: `identifier` gets both kNameKind and kPlainParameter, besides the
  // class Name.
  if (kind == "identifier" || kind == "list_splat_pattern" || kind == "dictionary_splat_pattern") f |= kPlainParameter;
  if (kind == "typed_parameter") f |= kTypedParameter;
  if (kind == "default_parameter") f |= kDefaultParameter;
  if (kind == "typed_default_parameter") f |= kTypedDefaultParameter;
  return f;
}

}  // namespace pelnar::references
