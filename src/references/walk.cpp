// The reference walk's traversal and its category handlers.
#include "references/walk.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "core/children.h"
#include "core/kind_walk.h"
#include "core/preorder_walk.h"
#include "core/tree_sitter.h"
#include "references/walk_internal.h"
#include "similar/signer.h"
#include "util/unicode.h"

namespace pelnar::references {

using core::Node;

namespace {

constexpr size_t kMaxNameBytes = 64;
constexpr size_t kMaxArguments = 65536;

uint8_t u8(RefKind k) { return static_cast<uint8_t>(k); }
uint8_t u8(CallSub s) { return static_cast<uint8_t>(s); }
uint8_t u8(BindOrigin o) { return static_cast<uint8_t>(o); }

uint32_t start_of(const Node& n) { return ts_node_start_byte(n.raw()); }
uint32_t end_of(const Node& n) { return pelnar_node_end_byte(n.raw()); }

// A module specifier relative to the importing file ("./b", "../lib/x").
bool relative_specifier(std::string_view s) {
  return s == "." || s == ".." || s.starts_with("./") || s.starts_with("../");
}

// A name written as simple names joined by dots (`a.b`): its first name
// and the whole.
std::optional<std::pair<std::string_view, std::string_view>> dotted_module_name(std::string_view text) {
  if (text.empty() || text.size() > 256) return std::nullopt;
  std::string_view rest = text;
  std::string_view first;
  for (bool head = true;; head = false) {
    const size_t dot = rest.find('.');
    const std::string_view seg = rest.substr(0, dot);
    if (!typefacts::is_simple_name(seg)) return std::nullopt;
    if (head) first = seg;
    if (dot == std::string_view::npos) break;
    rest = rest.substr(dot + 1);
  }
  return std::pair{first, text};
}

bool usable_name(std::string_view t) {
  return !t.empty() && t.size() <= kMaxNameBytes && typefacts::is_simple_name(t);
}

// The enclosing types a bare call's implicit receiver lists at most.
constexpr size_t kMaxEnclosingTypes = 16;

// A declaration whose body is a type's scope.
bool is_type_body_kind(std::string_view k) {
  static constexpr std::string_view kKinds[] = {
      "class_definition", "class_declaration",     "class_specifier",  "struct_specifier", "object_declaration",
      "object_definition", "interface_declaration", "enum_declaration", "record_declaration", "struct_declaration",
      "trait_definition", "protocol_declaration",  "class",            "module"};
  for (std::string_view want : kKinds)
    if (k == want) return true;
  return false;
}

// A clause of a type's header naming its bases.
bool is_base_clause_kind(std::string_view k) {
  static constexpr std::string_view kKinds[] = {
      "superclass",   "super_interfaces",      "base_class_clause", "base_list",     "delegation_specifier",
      "delegation_specifiers", "inheritance_specifier", "extends_clause", "class_heritage", "interfaces"};
  for (std::string_view want : kKinds)
    if (k == want) return true;
  return false;
}

std::optional<RefText> cleaned_type(const Node& n) {
  auto t = typefacts::clean_type_text(std::string(n.text()));
  if (!t) return std::nullopt;
  return RefText::owned(std::move(*t));
}

// Calls `fn` for every named child of `node`, in order, until it returns
// false.
template <class Fn>
void for_named_children(const Node& node, Fn&& fn) {
  if (ts_node_named_child_count(node.raw()) == 0) return;
  core::ChildSteps kids(node.raw(), true);
  TSNode n;
  while (kids.next(n))
    if (!fn(Node(&node.doc(), n))) return;
}

// The content of a spec that was never built: no category applies, but the
// signer and the type facts still see the file.
const RefSpecData& empty_spec() {
  static const RefSpecData empty;
  return empty;
}

class Walker {
 public:
  Walker(const ResolvedRefSpec& spec, const ResolvedTypeFacts* facts, std::span<const EntitySpan> spans,
         std::span<const util::EntityIdentity> identities, RefWalk& walk, std::vector<RawBinding>& bindings,
         std::vector<RawRequest>& requests)
      : spec_(spec),
        data_(spec.data ? *spec.data : empty_spec()),
        facts_(facts),
        spans_(spans),
        identities_(identities),
        cursor_(spans),
        outer_(spans),
        walk_(walk),
        bindings_(bindings),
        requests_(requests),
        kinds_(data_) {
    // The named kinds some handler takes; process() sees no other.
    size_t n = std::max(spec.dispatch.size(), spec.type_param_flags.size());
    if (facts) n = std::max(n, facts->kind_table.size());
    for (uint16_t k : spec.route_kind_ids) n = std::max<size_t>(n, size_t{k} + 1);
    for (uint16_t k : spec.request_kind_ids) n = std::max<size_t>(n, size_t{k} + 1);
    for (uint16_t k : spec.local_bind_kind_ids) n = std::max<size_t>(n, size_t{k} + 1);
    wanted_.assign(n, 0);
    for (size_t k = 0; k < n; ++k) {
      const auto kind = static_cast<uint16_t>(k);
      wanted_[k] = (facts && facts->rule_for(kind)) || spec.is_type_param(kind) ||
                   spec.role(kind).tag != KindRole::Tag::None;
    }
    for (uint16_t k : spec.route_kind_ids)
      if (k != 0) wanted_[k] = 1;
    for (uint16_t k : spec.request_kind_ids)
      if (k != 0) wanted_[k] = 1;
    for (uint16_t k : spec.local_bind_kind_ids)
      if (k != 0) wanted_[k] = 1;
    for (const LocalBindData& b : data_.local_binds) tracks_call_sites_ = tracks_call_sites_ || b.hoisted;
  }

  void run(const Node& node, std::optional<Node> context, similar::Signer* signer, const core::NodeTable* table);

 private:
  // `kind` is the node's kind id.
  void process(const Node& n, uint16_t kind);
  void apply_typefact(const Node& n, const TypeFactRule& rule);
  void declare_type_params(const Node& n);
  void apply_route(const Node& n, const RouteSpecData& r);
  void apply_request(const Node& n, const RequestSpecData& q);
  void apply_imports(const Node& n);
  void note_rust_use(const Node& n, std::string_view list_path, size_t depth);
  static std::optional<std::string_view> module_local_name(const Node& n);
  void imported_names(const Node& list, std::string_view specifier, uint64_t entity, const Node& at);
  void apply_type(const Node& n);
  void apply_implements(const Node& n, const ImplSpecData& e);
  void apply_call(const Node& n, const CallSpecData& e);
  void record_arguments(const Node& n, std::vector<RawArg>& args);
  void method_receiver(const Node& r, uint64_t entity, RawRef& ref);
  void apply_local_bind(const Node& n, const LocalBindData& b);
  void bind_local(std::string_view name, uint32_t at, bool import,
                  std::optional<std::pair<uint32_t, uint32_t>> scope = std::nullopt, uint32_t name_at = 0);
  void bind_pattern(const Node& target, uint32_t at, size_t depth,
                    std::optional<std::pair<uint32_t, uint32_t>> scope);
  std::optional<std::pair<uint32_t, uint32_t>> binding_scope(const Node& n, const LocalBindData& b, uint32_t& at);
  uint32_t definition_at(std::string_view name, uint32_t name_at, std::pair<uint32_t, uint32_t> scope) const;
  struct LocalName;
  void bind_earlier_calls(std::string_view name, const LocalName& b);
  struct TypeBody;
  const TypeBody& type_body(const Node& n);
  void implicit_receiver(uint64_t entity, RawRef& ref);
  std::optional<std::string> reached_owners(std::optional<std::string_view>& own, bool companions);
  bool is_type_param(std::string_view name, uint32_t at);
  bool module_relative(const Node& q, RawRef& ref);
  static void drop_ended_scopes(std::vector<LocalName>& bound, uint32_t at);
  const LocalName* classify_bare(uint64_t entity, RawRef& ref);
  static void bind_to(RawRef& ref, const LocalName& b);
  std::optional<std::pair<uint32_t, uint32_t>> local_scope() const;
  std::optional<RefText> static_path(const Node& q);

  const CallSpecData* call_entry_of(const Node& n) const { return kinds_.call_entry(n.raw()); }
  bool is_implements_kind(const Node& n) const { return (kinds_.of(n.raw()) & kImplementsKind) != 0; }
  // The ancestors of the node being processed, outermost first.
  size_t ancestors() const { return ancestors_; }
  Node ancestor(size_t i) const {
    if (i < base_) return Node(doc_, context_);
    return Node(doc_, table_ != nullptr ? table_->node(path_rows_[i]) : path_[i]);
  }
  std::optional<Node> parent() const {
    if (ancestors_ == 0) return std::nullopt;
    return ancestor(ancestors_ - 1);
  }
  static constexpr uint32_t kNoRow = UINT32_MAX;
  static bool same_node(const PelnarNodeRow& r, TSNode n) {
    return r.id == n.id && r.start_byte == n.context[0] && r.alias == n.context[3];
  }
  // The table row of `node` when the walk reads a table and `node` is the
  // node being processed or one of its children; kNoRow otherwise.
  uint32_t row_of(const Node& node) const {
    if (table_ == nullptr || row_ == kNoRow) return kNoRow;
    const PelnarNodeRow* rows = table_->rows();
    const TSNode raw = node.raw();
    if (same_node(rows[row_], raw)) return row_;
    for (uint32_t c = row_ + 1; c < rows[row_].next; c = rows[c].next)
      if (same_node(rows[c], raw)) return c;
    return kNoRow;
  }
  // Whether the node being processed, `n`, and its parent `p` are of one
  // kind; over a table the rows tell, without reading the subtrees.
  bool same_kind_as_parent(const Node& n, const Node& p) const {
    if (table_ != nullptr && row_ != kNoRow && ancestors_ > base_ && same_node(table_->row(row_), n.raw()))
      return table_->row(path_rows_[ancestors_ - 1]).symbol == table_->row(row_).symbol;
    return p.kind_id() == n.kind_id();
  }
  // The end byte of `n`, from its row when it is the node being processed.
  uint32_t end_of_processed(const Node& n) const {
    if (table_ != nullptr && row_ != kNoRow && same_node(table_->row(row_), n.raw())) return table_->row(row_).end_byte;
    return end_of(n);
  }
  // ts_node_named_child_count, from the rows when `node` has one.
  uint32_t named_child_count(const Node& node) const {
    if (const uint32_t r = row_of(node); r != kNoRow) {
      const PelnarNodeRow* rows = table_->rows();
      uint32_t named = 0;
      for (uint32_t c = r + 1; c < rows[r].next; c = rows[c].next) named += rows[c].named != 0;
      return named;
    }
    return ts_node_named_child_count(node.raw());
  }
  // for_named_children, from the table's rows where it has them.
  template <class Fn>
  void each_named_child(const Node& node, Fn&& fn) {
    if (const uint32_t r = row_of(node); r != kNoRow) {
      const PelnarNodeRow* rows = table_->rows();
      for (uint32_t c = r + 1; c < rows[r].next; c = rows[c].next) {
        if (rows[c].named == 0) continue;
        pelnar_node_table_note_row(c);
        if (!fn(Node(doc_, table_->node(c)))) return;
      }
      return;
    }
    for_named_children(node, fn);
  }

  // What a selector path gives from the node being processed, and that
  // node's callee name: the routes, requests and calls of one kind mostly
  // ask the same path, so each path is followed once per node.
  struct Selected {
    std::span<const SelData> path;
    std::optional<Node> node;
    std::optional<std::string_view> name;  // callee_name(*node)
  };
  Selected selected(const Node& n, std::span<const SelData> path) {
    for (const Selected& s : selected_)
      if (std::equal(s.path.begin(), s.path.end(), path.begin(), path.end())) return s;
    Selected s{path, select_path(n, path), std::nullopt};
    if (s.node) s.name = callee_name(*s.node, kinds_);
    selected_.push_back(s);
    return s;
  }

  const ResolvedRefSpec& spec_;
  const RefSpecData& data_;
  const ResolvedTypeFacts* facts_;
  std::span<const EntitySpan> spans_;
  std::span<const util::EntityIdentity> identities_;
  SpanCursor cursor_;
  OutermostCursor outer_;
  RefWalk& walk_;
  std::vector<RawBinding>& bindings_;
  std::vector<RawRequest>& requests_;
  KindFacts kinds_;
  // Feeds the signer the facts of one step; `raw` makes the node, asked
  // only for the kind name of a new symbol.
  template <class Raw>
  [[gnu::always_inline]] void feed_signer(similar::Signer& signer, uint16_t symbol, uint32_t start, uint32_t end,
                                          bool has_children, bool named, Raw&& raw) {
    if (signer.passes_over(symbol, start, has_children)) return;
    // The facts the walk read in its step; names and texts only as needed.
    similar::NodeFacts facts;
    facts.symbol = symbol;
    facts.start = start;
    facts.end = end;
    facts.has_children = has_children;
    facts.named = named;
    if (signer.needs_kind(symbol)) facts.kind = ts_node_type(raw());
    if (named && !has_children) {
      // The node's text from the bytes the walk already read.
      const size_t s = std::min<size_t>(start, src_.size());
      facts.text = src_.substr(s, std::clamp<size_t>(end, s, src_.size()) - s);
    }
    signer.visit_folding(facts);
  }
  // The context node (when given), then the walk's path by depth: a node of
  // depth d is written at slot base_ + d, over whatever that slot held, so
  // the first `ancestors_` slots are its ancestors. Over a table the slots
  // hold row numbers (path_rows_), otherwise the nodes (path_).
  const core::StrDoc* doc_ = nullptr;
  std::string_view src_;
  const core::NodeTable* table_ = nullptr;
  TSNode context_{};
  size_t base_ = 0;
  std::vector<TSNode> path_;
  std::vector<uint32_t> path_rows_;
  // By slot: the slot of the innermost function scope at or above it
  // (kNoScope: none), kept with the path so a binding finds its scope in
  // one step however deep it is.
  static constexpr size_t kNoScope = SIZE_MAX;
  std::vector<size_t> scope_slot_;
  // By slot, the same for the innermost type's declaration (a kind
  // is_type_body_kind names), for the innermost type's declaration or Rust
  // impl or trait item, for the innermost Rust `mod_item`, for the innermost
  // function scope that is no Python comprehension (where a `:=` inside
  // comprehensions binds) and for the innermost node that is no Rust
  // `let_chain` (what a `let` condition guards lies just past the chain it
  // stands in): the climbs that look for them cost a step, not a step per
  // level above.
  std::vector<size_t> type_slot_;
  std::vector<size_t> type_or_impl_slot_;
  std::vector<size_t> mod_slot_;
  std::vector<size_t> outer_of_comprehension_slot_;
  std::vector<size_t> past_let_chain_slot_;
  void set_scope_slot(size_t at, uint16_t kind) {
    if (scope_slot_.size() <= at) {
      scope_slot_.resize(at + 1, kNoScope);
      outer_of_comprehension_slot_.resize(at + 1, kNoScope);
      past_let_chain_slot_.resize(at + 1, kNoScope);
      type_slot_.resize(at + 1, kNoScope);
      type_or_impl_slot_.resize(at + 1, kNoScope);
      mod_slot_.resize(at + 1, kNoScope);
    }
    scope_slot_[at] = spec_.is_local_scope(kind) ? at : at > 0 ? scope_slot_[at - 1] : kNoScope;
    const uint8_t t = type_kind(kind);
    outer_of_comprehension_slot_[at] = spec_.is_local_scope(kind) && (t & kComprehension) == 0 ? at
                                       : at > 0 ? outer_of_comprehension_slot_[at - 1]
                                                : kNoScope;
    past_let_chain_slot_[at] = (t & kLetChain) == 0 ? at : at > 0 ? past_let_chain_slot_[at - 1] : kNoScope;
    type_slot_[at] = (t & kTypeDeclaration) != 0 ? at : at > 0 ? type_slot_[at - 1] : kNoScope;
    type_or_impl_slot_[at] = (t & (kTypeDeclaration | kImplOrTrait)) != 0 ? at : at > 0 ? type_or_impl_slot_[at - 1] : kNoScope;
    mod_slot_[at] = (t & kModItem) != 0 ? at : at > 0 ? mod_slot_[at - 1] : kNoScope;
  }
  // The slot above `slot` in a chain of innermost slots.
  static size_t outer(const std::vector<size_t>& slots, size_t slot) { return slot > 0 ? slots[slot - 1] : kNoScope; }
  // The innermost slot of `slots` among the ancestors of the node being
  // processed, or kNoScope.
  size_t innermost(const std::vector<size_t>& slots) const {
    if (ancestors() == 0 || slots.size() < ancestors()) return kNoScope;
    return slots[ancestors() - 1];
  }
  // By kind id, learned on first sight: kTypeDeclaration for a kind
  // is_type_body_kind names, kImplOrTrait for `impl_item` and `trait_item`,
  // kModItem for `mod_item`, kComprehension for a Python comprehension or
  // generator expression, kLetChain for Rust's `let_chain`.
  static constexpr uint8_t kTypeDeclaration = 1, kImplOrTrait = 2, kModItem = 4, kComprehension = 8,
                           kLetChain = 16, kTypeKindKnown = 0x80;
  std::vector<uint8_t> type_kinds_;
  const TSLanguage* language_ = nullptr;
  uint8_t type_kind(uint16_t kind) {
    if (type_kinds_.size() <= kind) type_kinds_.resize(size_t{kind} + 1, 0);
    uint8_t& t = type_kinds_[kind];
    if (t == 0) {
      const char* name = language_ != nullptr ? ts_language_symbol_name(language_, kind) : nullptr;
      const std::string_view k = name != nullptr ? std::string_view(name) : std::string_view();
      t = kTypeKindKnown | (is_type_body_kind(k) ? kTypeDeclaration : 0) |
          (k == "impl_item" || k == "trait_item" ? kImplOrTrait : 0) | (k == "mod_item" ? kModItem : 0) |
          (k.ends_with("comprehension") || k == "generator_expression" ? kComprehension : 0) |
          (k == "let_chain" ? kLetChain : 0);
    }
    return t & ~kTypeKindKnown;
  }
  size_t ancestors_ = 0;
  uint32_t row_ = kNoRow;  // over a table: the row of the node being processed
  // The field ids of each type-fact rule's name, type and value fields, as
  // Node::field would look them up, found once per walk.
  struct RuleFields {
    TSFieldId name = 0, type = 0, value = 0;
    bool known = false;
  };
  const RuleFields& fields_of(const TypeFactRule& rule) {
    const size_t i = static_cast<size_t>(&rule - facts_->rules.data());
    if (rule_fields_.size() <= i) rule_fields_.resize(i + 1);
    RuleFields& f = rule_fields_[i];
    if (!f.known) {
      auto id = [&](std::string_view name) -> TSFieldId {
        auto found = doc_->lang().field_to_id(name);
        return found ? *found : 0;
      };
      f.name = id(rule.name_field);
      if (rule.type_field) f.type = id(*rule.type_field);
      if (rule.value_field) f.value = id(*rule.value_field);
      f.known = true;
    }
    return f;
  }
  std::vector<RuleFields> rule_fields_;
  std::unordered_set<const void*> skip_;
  std::vector<Selected> selected_;  // of the node being processed
  std::vector<uint8_t> wanted_;     // by kind id: 1 when some handler takes the kind
  // The names bound inside function scopes so far: where the binding is,
  // the byte range of the innermost function scope holding it, and where
  // the definition it binds starts when that is one of the file's
  // definitions (a function declared inside the caller's scope).
  static constexpr uint32_t kNoDefinition = UINT32_MAX;
  struct LocalName {
    uint32_t at = 0;
    uint32_t scope_start = 0;
    uint32_t scope_end = 0;
    bool import = false;
    uint32_t definition = kNoDefinition;
  };
  std::unordered_map<std::string_view, std::vector<LocalName>> local_names_;
  // Where the language hoists bindings: each bare call so far by name, with
  // the scope of the binding it was read as (if any), so that a binding
  // later in a scope holding the call takes it over. A name's first hoisted
  // binding in a scope does that once; later ones find the calls bound.
  struct CallSite {
    size_t pending = 0;  // in walk_.pending
    uint32_t start = 0;
    uint32_t scope_start = 0;
    uint32_t scope_end = 0;
    bool bound = false;
  };
  bool tracks_call_sites_ = false;
  std::unordered_map<std::string_view, std::vector<CallSite>> call_sites_;
  // There too: each call through a module's name so far (`a.f()` after
  // `import a`) by the name, with its start, so that a binding of the name
  // later in a scope holding the call makes its receiver unknown.
  std::unordered_map<std::string_view, std::vector<std::pair<size_t, uint32_t>>> module_call_sites_;
  void unbind_earlier_module_calls(std::string_view name, uint32_t scope_start);
  struct NameScope {
    std::string_view name;
    uint64_t scope;
    bool operator==(const NameScope&) const = default;
  };
  struct NameScopeHash {
    size_t operator()(const NameScope& k) const {
      return std::hash<std::string_view>()(k.name) ^ (k.scope * 0x9E3779B97F4A7C15ull);
    }
  };
  std::unordered_set<NameScope, NameScopeHash> hoisted_scopes_;
  // While a binding's names are bound: whether they hold over the whole
  // scope, and whether the declaration may be one of the file's definitions.
  bool binds_hoisted_ = false;
  bool binds_definitions_ = false;
  // A type's body among the ancestors of a call: the type's name and the
  // names of the bases its header lists, by the body's start byte.
  struct TypeBody {
    std::string_view name;
    std::vector<std::string_view> bases;
    bool partial = false;  // a C# partial type: declared in other files too
    // A Kotlin class's companion objects: their members are reached bare
    // from the class's body.
    std::vector<std::string_view> companions;
  };
  std::unordered_map<uint32_t, TypeBody> type_bodies_;
  // While a binding's names are bound: whether its value is a require (the
  // names are the import's).
  bool binds_import_ = false;
  // Rust: the names the file's `use` declarations write, and whether one
  // brings in all of a type's names (`use Kind::*`, an enum's variants).
  std::unordered_set<std::string_view> rust_used_;
  bool rust_glob_type_ = false;
  // The names top-level imports bind to modules (`import a`, `import * as
  // ns`, a Go package's name), and those of them a later top-level binding
  // rebinds (`a = b`).
  std::unordered_set<std::string_view> module_imported_;
  std::unordered_set<std::string_view> module_rebound_;
  void note_module_import(const Node& n, std::string_view name, const std::optional<RefText>& alias,
                          bool string_target);
  bool shadows_module(std::string_view head, uint32_t at) const;
  void settle_rebound_modules();
  // The type parameters declared so far whose scope is still open, innermost
  // last.
  std::vector<LocalDecl> open_type_params_;
};

void Walker::run(const Node& node, std::optional<Node> context, similar::Signer* signer,
                 const core::NodeTable* table) {
  base_ = context ? 1 : 0;
  doc_ = &node.doc();
  src_ = doc_->src();
  language_ = ts_node_language(node.raw());
  kinds_ = KindFacts(spec_, data_, language_);
  if (context) context_ = context->raw();
  if (context) set_scope_slot(0, context->kind_id());
  if (table && !table->starts_at(node.raw())) table = nullptr;
  table_ = table;
  if (table != nullptr) {
    // The start's subtree is rows 0 .. next of row 0, in the walk's order.
    const PelnarNodeRow* rows = table->rows();
    const uint32_t end = rows[0].next, base_depth = rows[0].depth;
    for (uint32_t i = 0; i < end; ++i) {
      const PelnarNodeRow& r = rows[i];
      const size_t at = r.depth - base_depth + base_;
      ancestors_ = at;
      if (signer != nullptr)
        feed_signer(*signer, r.symbol, r.start_byte, r.end_byte, r.has_children != 0, r.named != 0,
                    [&] { return table->node(i); });
      if (r.named != 0 && r.symbol < wanted_.size() && wanted_[r.symbol]) {
        row_ = i;
        process(Node(doc_, table->node(i)), r.symbol);
      }
      if (path_rows_.size() <= at) path_rows_.resize(at + 1);
      path_rows_[at] = i;
      set_scope_slot(at, r.symbol);
    }
    settle_rebound_modules();
    return;
  }
  core::PreorderWalk walk(node.raw());
  while (walk.next()) {
    const size_t at = walk.depth() + base_;
    ancestors_ = at;
    if (signer != nullptr)
      feed_signer(*signer, walk.symbol(), walk.start_byte(), walk.end_byte(), walk.has_children(), walk.named(),
                  [&] { return walk.current(); });
    if (walk.named()) {
      const uint16_t kind = walk.symbol();
      if (kind < wanted_.size() && wanted_[kind]) process(Node(doc_, walk.current()), kind);
    }
    if (path_.size() <= at) path_.resize(at + 1);
    path_[at] = walk.current();
    set_scope_slot(at, walk.symbol());
  }
  settle_rebound_modules();
}

void Walker::process(const Node& n, uint16_t kind) {
  selected_.clear();
  if (facts_ != nullptr)
    if (const TypeFactRule* rule = facts_->rule_for(kind)) apply_typefact(n, *rule);
  if (spec_.is_type_param(kind)) declare_type_params(n);
  for (size_t i = 0; i < spec_.local_bind_kind_ids.size(); ++i)
    if (spec_.local_bind_kind_ids[i] == kind && kind != 0) apply_local_bind(n, data_.local_binds[i]);
  for (size_t i = 0; i < spec_.route_kind_ids.size(); ++i)
    if (spec_.route_kind_ids[i] == kind && kind != 0) apply_route(n, data_.routes[i]);
  for (size_t i = 0; i < spec_.request_kind_ids.size(); ++i)
    if (spec_.request_kind_ids[i] == kind && kind != 0) apply_request(n, data_.requests[i]);
  KindRole role = spec_.role(kind);
  switch (role.tag) {
    case KindRole::Tag::None:
      break;
    case KindRole::Tag::Imports:
      apply_imports(n);
      break;
    case KindRole::Tag::Types:
      apply_type(n);
      break;
    case KindRole::Tag::Implements:
      if (role.index < data_.implements.size()) apply_implements(n, data_.implements[role.index]);
      break;
    case KindRole::Tag::Calls:
      if (role.index < data_.calls.size()) apply_call(n, data_.calls[role.index]);
      break;
  }
}

// ---- type bindings ---------------------------------------------------------------

void Walker::apply_typefact(const Node& n, const TypeFactRule& rule) {
  const RuleFields& f = fields_of(rule);
  switch (rule.rule_type) {
    case TypeFactRuleType::Declaration: {
      std::optional<Node> name = rule.name_field.empty() ? named_child_at(n, 0) : n.field_by_id(f.name);
      if (!name || !usable_name(name->text())) return;
      std::optional<RefText> type;
      uint8_t origin = u8(rule.origin);
      if (rule.type_field)
        if (auto t = n.field_by_id(f.type)) type = cleaned_type(*t);
      if (!type && rule.value_field)
        if (auto v = n.field_by_id(f.value)) {
          type = typefacts::constructor_name_at(*v, 0);
          origin = u8(BindOrigin::Constructed);
        }
      if (!type) {
        if (rule.origin != BindOrigin::Parameter) return;
        origin = u8(BindOrigin::Parameter);
      }
      bindings_.push_back({RefText::slice(name->text()), std::move(type), start_of(n), origin});
      return;
    }
    case TypeFactRuleType::ParameterList: {
      each_named_child(n, [&](const Node& c) {
        const uint32_t kind = kinds_.of(c.raw());
        std::optional<std::string_view> name;
        std::optional<RefText> type;
        if (kind & kPlainParameter) {
          name = c.text();
        } else if (kind & kTypedParameter) {
          if (auto first = named_child_at(c, 0)) name = first->text();
          if (name)
            if (auto t = child_in(c, FieldKey::Type)) type = cleaned_type(*t);
        } else if (kind & (kDefaultParameter | kTypedDefaultParameter)) {
          if (auto nm = child_in(c, FieldKey::Name)) name = nm->text();
          if (name && (kind & kTypedDefaultParameter))
            if (auto t = child_in(c, FieldKey::Type)) type = cleaned_type(*t);
        }
        if (!name) return true;
        std::string_view bare = *name;
        if (bare.starts_with("**")) bare.remove_prefix(2);
        else if (bare.starts_with("*")) bare.remove_prefix(1);
        if (bare.empty() || name->size() > kMaxNameBytes || !typefacts::is_simple_name(bare)) return true;
        bindings_.push_back({RefText::slice(*name), std::move(type), start_of(c), u8(BindOrigin::Parameter)});
        return true;
      });
      return;
    }
    case TypeFactRuleType::DeclaratorList: {
      std::optional<RefText> declared;
      if (rule.type_field)
        if (auto t = n.field_by_id(f.type)) declared = cleaned_type(*t);
      if (declared && declared->view() == "var") declared.reset();
      each_named_child(n, [&](const Node& d) {
        if (!(kinds_.of(d.raw()) & kVariableDeclarator)) return true;
        auto name = child_in(d, FieldKey::Name);
        if (!name || !usable_name(name->text())) return true;
        if (declared) {
          bindings_.push_back({RefText::slice(name->text()), *declared, start_of(d), u8(rule.origin)});
        } else if (auto v = child_in(d, FieldKey::Value)) {
          if (auto t = typefacts::constructor_name_at(*v, 0))
            bindings_.push_back({RefText::slice(name->text()), std::move(*t), start_of(d),
                                 u8(BindOrigin::Constructed)});
        }
        return true;
      });
      return;
    }
    case TypeFactRuleType::ReturnType: {
      auto name = n.field_by_id(f.name);
      if (!name || !usable_name(name->text()) || !rule.type_field) return;
      auto t = n.field_by_id(f.type);
      if (!t) return;
      auto type = cleaned_type(*t);
      if (!type) return;
      std::string_view tv = type->view();
      if (tv == "void" || tv == "None" || !typefacts::is_simple_name(tv)) return;
      bindings_.push_back({RefText::slice(name->text()), std::move(type), start_of(n), u8(BindOrigin::Return)});
      return;
    }
  }
}

// ---- type parameters -------------------------------------------------------------

void Walker::declare_type_params(const Node& n) {
  auto p = parent();
  const Node& scope = p ? *p : n;
  const uint32_t s = start_of(scope), e = end_of(scope);
  auto plain = [](std::string_view k) {
    return k == "identifier" || k == "simple_identifier" || k == "type_identifier";
  };
  each_named_child(n, [&](const Node& c) {
    std::optional<Node> name;
    if (plain(c.kind())) {
      name = c;
    } else if (auto nm = child_in(c, FieldKey::Name)) {
      name = nm;
    } else if (auto left = child_in(c, FieldKey::Left); left && plain(left->kind())) {
      name = left;
    }
    if (name) {
      walk_.locals.push_back({s, e, RefText::slice(util::trim_white_space(name->text()))});
      open_type_params_.push_back(walk_.locals.back());
    }
    return true;
  });
}

// Whether `name` is a type parameter whose scope holds `at`.
bool Walker::is_type_param(std::string_view name, uint32_t at) {
  while (!open_type_params_.empty() && open_type_params_.back().end <= at) open_type_params_.pop_back();
  for (const LocalDecl& d : open_type_params_)
    if (d.start <= at && at < d.end && d.name.view() == name) return true;
  return false;
}

// ---- routes and requests ---------------------------------------------------------

bool route_path_ok(std::string_view path) {
  if (path.starts_with('/')) return true;
  size_t space = path.find(' ');
  if (space == std::string_view::npos || space == 0) return false;
  for (size_t i = 0; i < space; ++i)
    if (path[i] < 'A' || path[i] > 'Z') return false;
  return space + 1 < path.size() && path[space + 1] == '/';
}

void Walker::apply_route(const Node& n, const RouteSpecData& r) {
  const Selected sf = selected(n, r.name);
  if (!sf.node) return;
  auto fname = sf.name;
  if (!fname) return;
  if (!r.names.empty() && !contains_text(r.names, *fname)) return;
  auto a = select_path(n, r.args);
  if (!a) return;
  std::optional<Node> s;
  for (Node x : a->dfs())
    if (is_string_node(x)) {
      s = x;
      break;
    }
  if (!s) return;
  std::string_view path = quote_trim(s->text());
  if (path.empty()) return;
  if (!r.path_any && !route_path_ok(path)) return;

  std::optional<Node> h;
  const HandlerAtData& at = r.handler;
  switch (at.kind) {
    case HandlerAtData::Case::LastArgument:
      each_named_child(*a, [&](const Node& c) {
        if (kinds_.of(c.raw()) & (kNameKind | kStaticCallee | kMethodCallee)) h = c;
        return true;
      });
      break;
    case HandlerAtData::Case::UnwrappedArgument:
      h = named_child_at(*a, at.index);
      if (h && h->kind().ends_with("call_expression")) {
        auto args = child_in(*h, FieldKey::Arguments);
        h = args ? named_child_at(*args, 0) : std::nullopt;
      }
      break;
    case HandlerAtData::Case::DecoratedDefinition: {
      std::optional<Node> anc;
      for (size_t i = ancestors(); i-- > 0;)
        if (contains_text(at.kinds, ancestor(i).kind())) {
          anc = ancestor(i);
          break;
        }
      if (!anc) return;
      if (at.via) {
        anc = anc->field(*at.via);
        if (!anc) return;
      }
      h = child_in(*anc, FieldKey::Name);
      break;
    }
    case HandlerAtData::Case::NextSibling: {
      for (Node sib : n.next_all())
        if (sib.is_named() && contains_text(at.kinds, sib.kind())) {
          h = child_in(sib, FieldKey::Name);
          break;
        }
      break;
    }
  }
  if (!h) return;
  auto hname = callee_name(*h, kinds_);
  if (!hname) return;
  auto entity = cursor_.enclosing(start_of(n));
  if (!entity) return;
  std::optional<RefText> owner;
  if (auto o = child_in_first(*h, {FieldKey::Object, FieldKey::Operand, FieldKey::Value, FieldKey::Scope,
                                   FieldKey::Path})) {
    std::string_view t = util::trim_white_space(o->text());
    if (!has_white_space(t)) owner = RefText::slice(t);
  }
  RawRef ref;
  ref.name = RefText::slice(*hname);
  ref.sub = owner ? u8(CallSub::NamedReceiver) : u8(CallSub::Plain);
  ref.qualifier = std::move(owner);
  ref.entity = *entity;
  ref.start = start_of(*h);
  ref.end = end_of(*h);
  ref.kind = u8(RefKind::Call);
  walk_.pending.emplace_back(std::move(ref));
}

void Walker::apply_request(const Node& n, const RequestSpecData& q) {
  const Selected sf = selected(n, q.name);
  const std::optional<Node> f = sf.node;
  if (!f) return;
  auto fname = sf.name;
  if (!fname) return;
  const bool is_event = contains_text(q.event_names, *fname);
  std::string method;
  if (contains_text(q.verb_names, *fname)) {
    method.assign(*fname);
    for (char& ch : method)
      if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  } else if (contains_text(q.get_names, *fname)) {
    method = "GET";
  } else if (is_event) {
    method = "EVENT";
  } else {
    return;
  }
  if (!q.receivers.empty()) {
    auto r = child_in_first(*f, {FieldKey::Object, FieldKey::Operand, FieldKey::Value, FieldKey::Scope,
                                 FieldKey::Path});
    if (!r) return;
    std::string_view t = util::trim_white_space(r->text());
    if (has_white_space(t) || !contains_text(q.receivers, t)) return;
  }
  auto a = select_path(n, q.args);
  if (!a) return;
  if (q.method_from_arg) {
    auto m = named_child_at(*a, *q.method_from_arg);
    if (!m) return;
    std::string_view t = quote_trim(m->text());
    if (t.empty()) return;
    for (char ch : t)
      if (ch < 'A' || ch > 'Z') return;
    method.assign(t);
  }
  std::optional<std::string_view> target;
  if (is_event) {
    target = event_topic_literal(*a);
  } else if (auto s = first_string_where(*a, [](std::string_view t) {
               return !t.empty() && (t.starts_with('/') || t.starts_with("http://") || t.starts_with("https://"));
             })) {
    target = quote_trim(s->text());
  }
  if (!target) return;
  auto entity = cursor_.enclosing(start_of(n));
  if (!entity) return;
  requests_.push_back({std::move(method), RefText::slice(*target), *entity, start_of(n), end_of(n)});
}

// ---- imports, types, implements ----------------------------------------------------

void Walker::apply_imports(const Node& n) {
  const uint16_t kind = n.kind_id();
  if (data_.file_modules && n.kind() == "use_declaration")
    if (auto argument = n.field("argument")) note_rust_use(*argument, {}, 0);
  for (size_t i = 0; i < data_.imports.size(); ++i) {
    if (i >= spec_.import_kind_ids.size() || spec_.import_kind_ids[i] != kind) continue;
    const ImportSpecData& e = data_.imports[i];
    auto entity = outer_.at(start_of(n));
    if (!entity) continue;
    const bool local = !spec_.local_scope_flags.empty() && local_scope();
    for (const Node& t : select_all(n, e.target)) {
      auto name = e.string_target ? literal_import_name(t) : callee_name(t, kinds_);
      if (!name) continue;
      std::optional<RefText> qualifier;
      switch (e.qualifier.kind) {
        case QualSource::Case::None:
          break;
        case QualSource::Case::NodeField:
          if (auto c = n.field(e.qualifier.field)) {
            std::string_view text = util::trim_white_space(c->text());
            if (n.kind() == "import_from_statement") {
              // Python's `from ..a.b import c`: the module as written, its
              // leading dots included, so the file it names is found from
              // the importing file (`.` alone is the importing package).
              if (!text.empty() && !has_white_space(text)) qualifier = RefText::slice(text);
              break;
            }
            size_t dot = text.rfind('.');
            std::string_view seg =
                util::trim_white_space(dot == std::string_view::npos ? text : text.substr(dot + 1));
            if (!seg.empty() && !has_white_space(seg)) qualifier = RefText::slice(seg);
          }
          break;
        case QualSource::Case::TargetPath: {
          std::optional<Node> q = child_in(t, FieldKey::Name) ? std::optional<Node>(t) : child_in(t, FieldKey::Path);
          if (!q) break;
          auto p = child_in_first(*q, {FieldKey::Path, FieldKey::Scope});
          if (!p) break;
          auto pname = callee_name(*p, kinds_);
          if (pname && *pname != "self" && *pname != "super" && *pname != "crate") qualifier = RefText::slice(*pname);
          break;
        }
      }
      std::optional<RefText> alias;
      if (auto al = child_in(t, FieldKey::Alias)) {
        std::string_view text = util::trim_white_space(al->text());
        if (!has_white_space(text)) alias = RefText::slice(text);
      }
      if (!qualifier && n.kind() == "import_statement") {
        // `import a.b` binds the dotted name a.b, `import a.b as ab` the
        // alias, to the module b of the package a.
        std::optional<Node> dotted;
        if (t.kind() == "dotted_name") dotted = t;
        else if (t.kind() == "aliased_import") dotted = t.field("name");
        const std::string_view text = dotted ? util::trim_white_space(dotted->text()) : std::string_view{};
        if (const size_t cut = text.rfind('.'); cut != std::string_view::npos && !has_white_space(text)) {
          qualifier = RefText::slice(text.substr(0, cut));
          if (!alias) alias = RefText::slice(text);
        }
      }
      if (!alias && e.string_target && (n.kind() == "import_spec" || relative_specifier(*name)))
        if (auto m = module_local_name(n)) alias = RefText::slice(*m);
      if (local) bind_local(alias ? alias->view() : *name, start_of(n), true);
      else note_module_import(n, *name, alias, e.string_target);
      RawRef ref;
      ref.name = RefText::slice(*name);
      ref.sub = qualifier ? 1 : 0;
      ref.qualifier = std::move(qualifier);
      ref.alias = std::move(alias);
      ref.entity = *entity;
      ref.start = start_of(n);
      ref.end = end_of(n);
      ref.kind = u8(RefKind::Import);
      walk_.pending.emplace_back(std::move(ref));
      if (e.string_target && n.kind() == "import_statement") {
        if (auto clause = first_child_of_kinds(n, {"import_clause"})) {
          if (auto named = first_child_of_kinds(*clause, {"named_imports"})) imported_names(*named, *name, *entity, n);
          // `import d from "./m"` is `import { default as d } from "./m"`:
          // d is m's default export, whatever m names it.
          if (auto d = first_child_of_kinds(*clause, {"identifier"})) {
            const std::string_view local = util::trim_white_space(d->text());
            if (!local.empty() && !has_white_space(local)) {
              RawRef def;
              def.name = RefText::owned(std::string("default"));
              def.sub = 1;
              def.qualifier = RefText::slice(*name);
              def.alias = RefText::slice(local);
              def.entity = *entity;
              def.start = start_of(n);
              def.end = end_of(n);
              def.kind = u8(RefKind::Import);
              walk_.pending.emplace_back(std::move(def));
            }
          }
        }
      }
    }
  }
}

// What a Rust `use` brings in scope, as far as a bare call needs it: every
// name it writes (`use a::E::{V, W as X}`), and whether it brings in all
// of a type's names (a glob after a capitalized segment: `use self::E::*`,
// `use E::{self, *}`), so that an enum's variants may be called bare.
void Walker::note_rust_use(const Node& n, std::string_view list_path, size_t depth) {
  const std::string_view kind = n.kind();
  if (kind == "identifier") {
    rust_used_.insert(n.text());
    return;
  }
  if (kind == "use_wildcard") {
    std::string_view path = util::trim_white_space(n.text());
    path = util::trim_white_space(path.substr(0, path.size() - (path.ends_with("*") ? 1 : 0)));
    if (path.ends_with("::")) path = util::trim_white_space(path.substr(0, path.size() - 2));
    if (path.empty()) path = list_path;
    const size_t cut = path.rfind("::");
    const std::string_view last = cut == std::string_view::npos ? path : path.substr(cut + 2);
    if (!last.empty() && last.front() >= 'A' && last.front() <= 'Z') rust_glob_type_ = true;
    return;
  }
  constexpr size_t kMaxUseDepth = 16;
  if (depth >= kMaxUseDepth) return;
  if (kind == "scoped_use_list")
    if (auto path = n.field("path")) list_path = util::trim_white_space(path->text());
  for_named_children(n, [&](const Node& c) {
    note_rust_use(c, list_path, depth + 1);
    return true;
  });
}

// The name an import gives the whole module it names, where the import
// says it: `import * as ns from "./m"` (a namespace import) and Go's
// `import u "example.com/m/util"`. Go's blank and dot imports bind none.
std::optional<std::string_view> Walker::module_local_name(const Node& n) {
  std::optional<Node> named;
  if (n.kind() == "import_spec") {
    named = n.field("name");
  } else if (auto clause = first_child_of_kinds(n, {"import_clause"})) {
    if (auto ns = first_child_of_kinds(*clause, {"namespace_import"}))
      named = first_child_of_kinds(*ns, {"identifier"});
  }
  if (!named) return std::nullopt;
  const std::string_view text = util::trim_white_space(named->text());
  if (text.empty() || text == "_" || text == "." || has_white_space(text)) return std::nullopt;
  return text;
}

// One import reference per name a module import binds (`{ h, g as k }` of
// an import statement, `{ h, g: k }` of a destructured require), qualified
// by the module's specifier, so each resolves to its definition in the
// file a relative specifier names, and a name a package outside the tree
// binds is known as such.
void Walker::imported_names(const Node& list, std::string_view specifier, uint64_t entity, const Node& at) {
  auto emit = [&](std::string_view name, std::optional<std::string_view> alias) {
    name = util::trim_white_space(name);
    if (name.empty() || has_white_space(name)) return;
    RawRef ref;
    ref.name = RefText::slice(name);
    ref.sub = 1;
    ref.qualifier = RefText::slice(specifier);
    if (alias) {
      const std::string_view a = util::trim_white_space(*alias);
      if (!a.empty() && !has_white_space(a) && a != name) ref.alias = RefText::slice(a);
    }
    ref.entity = entity;
    ref.start = start_of(at);
    ref.end = end_of(at);
    ref.kind = u8(RefKind::Import);
    walk_.pending.emplace_back(std::move(ref));
  };
  // One pass over the children: stepping to each by its index would walk
  // the list once per name.
  core::ChildSteps kids(list.raw(), true);
  TSNode raw;
  while (kids.next(raw)) {
    const Node c(&list.doc(), raw);
    const std::string_view kind = c.kind();
    if (kind == "import_specifier") {
      auto name = c.field("name");
      if (!name) continue;
      auto alias = c.field("alias");
      emit(name->text(), alias ? std::optional<std::string_view>(alias->text()) : std::nullopt);
    } else if (kind == "shorthand_property_identifier_pattern") {
      emit(c.text(), std::nullopt);
    } else if (kind == "pair_pattern") {
      auto key = c.field("key");
      auto value = c.field("value");
      if (!key || !value || value->kind() != "identifier") continue;
      emit(key->text(), value->text());
    }
  }
}

void Walker::apply_type(const Node& n) {
  auto p = parent();
  if (!p) return;
  if (auto declared = child_in(*p, FieldKey::Name); declared && *declared == n) {
    if (!(kinds_.of(p->raw()) & kTypeRefWrapper) || child_in(*p, FieldKey::Body)) return;
  }
  if (is_implements_kind(*p)) return;
  if (ancestors() >= 2 && is_implements_kind(ancestor(ancestors() - 2))) return;
  auto name = callee_name(n, kinds_);
  if (!name) return;
  auto entity = cursor_.enclosing(start_of(n));
  if (!entity) return;
  if (contains_text(data_.type_placeholders, *name)) return;
  walk_.pending.emplace_back(TypeName{{RefText::slice(*name), *entity, start_of(n), end_of(n)}});
}

void Walker::apply_implements(const Node& n, const ImplSpecData& e) {
  auto entity = cursor_.enclosing(start_of(n));
  if (!entity) return;
  std::vector<Node> targets;
  if (e.target) targets = select_all(n, *e.target);
  else targets.push_back(n);
  static const std::string kSuperKinds[] = {"type_identifier", "identifier", "constant", "alias"};
  auto add = [&](std::string_view name) {
    if (contains_text(data_.type_placeholders, name)) return;
    walk_.pending.emplace_back(SuperName{{RefText::slice(name), *entity, start_of(n), end_of(n)}});
  };
  for (const Node& t : targets) {
    if (auto name = callee_name(t, kinds_)) {
      add(*name);
      continue;
    }
    for (const Node& d : first_descendants_of_kinds(t, kSuperKinds))
      if (auto name = callee_name(d, kinds_)) add(*name);
  }
}

// ---- calls -------------------------------------------------------------------------

void Walker::method_receiver(const Node& r, uint64_t entity, RawRef& ref) {
  auto [cls, text] = classify_receiver(r, data_.self_receivers, entity, identities_);
  if (!text && r.kind() == "attribute")
    if (auto dotted = dotted_module_name(r.text()); dotted && !contains_text(data_.self_receivers, dotted->first)) {
      // `a.b.f()`: the dotted name may be a module an import names.
      cls = u8(CallSub::NamedReceiver);
      text = RefText::slice(dotted->second);
    }
  // A module's name bound anew in the calling function (`json = load()`,
  // a parameter `path`) names no module there: the receiver is unknown.
  if (cls == u8(CallSub::NamedReceiver) && text && shadows_module(text->view(), start_of(r))) {
    cls = u8(CallSub::SelfOrUnknown);
    text.reset();
  }
  ref.sub = cls;
  ref.qualifier = std::move(text);
  // `this.m()`: the caller's type, then the bases its header names and the
  // enclosing types, as for an implicit receiver, but no companion object
  // (whose members are no members of the instance).
  if (cls == u8(CallSub::SelfOrUnknown) && ref.qualifier &&
      contains_text(data_.self_receivers, util::trim_white_space(r.text()))) {
    std::optional<std::string_view> own = ref.qualifier->view();
    if (auto reach = reached_owners(own, false)) ref.alias = RefText::owned(std::move(*reach));
  }
  if (facts_ != nullptr)
    if (auto simple = simple_receiver_text(r, kinds_)) ref.receiver_name = RefText::slice(*simple);
}

// The head of a dotted module text (`a` of `a.b`).
std::string_view module_head(std::string_view text) {
  return text.substr(0, std::min(text.find('.'), text.size()));
}

void Walker::note_module_import(const Node& n, std::string_view name, const std::optional<RefText>& alias,
                                bool string_target) {
  if (alias) {
    module_imported_.insert(module_head(alias->view()));
  } else if (!string_target) {
    module_imported_.insert(module_head(name));
  } else if (n.kind() == "import_spec") {
    // Go: the package's name, its path's last element (past a major
    // version suffix).
    std::string_view last = name.substr(name.rfind('/') + 1);
    const bool version = last.size() >= 2 && last[0] == 'v' &&
                         last.substr(1).find_first_not_of("0123456789") == std::string_view::npos;
    if (version && last.size() < name.size()) {
      const std::string_view before = name.substr(0, name.size() - last.size() - 1);
      last = before.substr(before.rfind('/') + 1);
    }
    module_imported_.insert(module_head(last));
  }
}

// Whether the module name `qualifier` leads with is bound anew, not by an
// import, before `at` in a function scope holding `at`.
bool Walker::shadows_module(std::string_view qualifier, uint32_t at) const {
  if (module_imported_.empty() || local_names_.empty()) return false;
  const std::string_view head = module_head(qualifier);
  if (!module_imported_.count(head)) return false;
  auto it = local_names_.find(head);
  if (it == local_names_.end()) return false;
  for (const LocalName& b : it->second)
    if (!b.import && b.at < at && b.scope_start <= at && at < b.scope_end) return true;
  return false;
}

// After the walk: a call through a module's name that a top-level binding
// rebinds after its import (`import a; a = b`) has a receiver of unknown
// type, wherever it runs.
void Walker::settle_rebound_modules() {
  if (module_rebound_.empty()) return;
  for (Pending& p : walk_.pending) {
    auto* ref = std::get_if<RawRef>(&p);
    if (ref == nullptr || ref->kind != u8(RefKind::Call) || ref->sub != u8(CallSub::NamedReceiver) || !ref->qualifier)
      continue;
    if (!module_rebound_.count(module_head(ref->qualifier->view()))) continue;
    ref->sub = u8(CallSub::SelfOrUnknown);
    ref->qualifier.reset();
  }
}

void Walker::apply_call(const Node& n, const CallSpecData& e) {
  if (!skip_.empty()) {
    if (auto it = skip_.find(n.raw().id); it != skip_.end()) {
      skip_.erase(it);
      return;
    }
  }
  if (auto p = parent(); p && same_kind_as_parent(n, *p)) {
    if (const CallSpecData* outer = call_entry_of(*p))
      if (auto inner = select(*p, outer->callee); inner && *inner == n) return;
  }
  const Selected sc = selected(n, std::span<const SelData>(&e.callee, 1));
  std::optional<Node> c = sc.node;
  if (!c) return;
  bool deeper_callee = false;
  while (const CallSpecData* entry = call_entry_of(*c)) {
    auto deeper = select(*c, entry->callee);
    if (!deeper) break;
    c = deeper;
    deeper_callee = true;
  }
  auto name = deeper_callee ? callee_name(*c, kinds_) : sc.name;
  if (!name) return;

  for (const TextRuleData& rule : data_.text_rules) {
    if (rule.callee != *name) continue;
    if (rule.action == TextAction::ImportFirstArg) {
      std::optional<Node> container = child_in(n, FieldKey::Arguments);
      if (!container) container = first_child_of_kinds(n, {"argument_list", "call_suffix", "arguments"});
      std::optional<Node> a;
      if (container) a = named_child_at(*container, 0);
      if (!a) a = child_in(n, FieldKey::Argument);
      auto entity = outer_.at(start_of(n));
      if (!entity || !a) return;
      auto target = callee_name(*a, kinds_);
      if (!target) target = literal_import_name(*a);
      if (!target) return;
      RawRef ref;
      ref.name = RefText::slice(*target);
      ref.entity = *entity;
      ref.start = start_of(n);
      ref.end = end_of_processed(n);
      ref.kind = u8(RefKind::Import);
      // `const m = require("./m")` names the module m; `const { h } =
      // require("./m")` binds its names.
      std::optional<Node> pattern;
      if (auto decl = n.parent(); decl && decl->kind() == "variable_declarator")
        if (auto value = decl->field("value"); value && *value == n) pattern = decl->field("name");
      if (pattern && pattern->kind() == "identifier" && relative_specifier(*target)) {
        const std::string_view local = util::trim_white_space(pattern->text());
        if (!local.empty() && !has_white_space(local)) ref.alias = RefText::slice(local);
      }
      walk_.pending.emplace_back(std::move(ref));
      if (pattern && pattern->kind() == "object_pattern")
        imported_names(*pattern, *target, *entity, n);
      return;
    }
    if (auto args = first_child_of_kinds(n, {"arguments"}))
      if (auto d = named_child_at(*args, 0); d && call_entry_of(*d)) skip_.insert(d->raw().id);
    return;
  }

  auto entity = cursor_.enclosing(start_of(n));
  if (!entity) return;
  RawRef ref;
  ref.name = RefText::slice(*name);
  ref.entity = *entity;
  ref.start = start_of(n);
  ref.end = end_of_processed(n);
  ref.kind = u8(RefKind::Call);
  ref.sub = u8(CallSub::Plain);
  std::optional<Node> scope = e.scope_field ? n.field(*e.scope_field) : std::nullopt;
  if (scope) {
    ref.qualifier = qualifier_name(*scope, data_.self_receivers, *entity, identities_);
    ref.sub = u8(CallSub::Qualified);
  } else if (!e.receiver_field) {
    const uint32_t ck = kinds_.of(c->raw());
    if (ck & kStaticCallee) {
      ref.sub = u8(CallSub::Qualified);
      if (auto q = child_in_first(*c, {FieldKey::Path, FieldKey::Scope})) {
        if (data_.file_modules && module_relative(*q, ref)) {
        } else {
          if (data_.file_modules) ref.qualifier = static_path(*q);
          if (!ref.qualifier) ref.qualifier = qualifier_name(*q, data_.self_receivers, *entity, identities_);
        }
      }
    } else if (ck & kMethodCallee) {
      auto r = child_in_first(*c, {FieldKey::Value, FieldKey::Object, FieldKey::Operand, FieldKey::Argument,
                                   FieldKey::Expression});
      // A member access whose grammar names no receiver field: its first
      // child is the receiver.
      if (!r)
        if (auto first = named_child_at(*c, 0); first && callee_name(*first, kinds_) != name) r = first;
      if (r) method_receiver(*r, *entity, ref);
      else ref.sub = u8(CallSub::SelfOrUnknown);
    } else if (data_.bare_calls != BareCalls::Unscoped) {
      // A member access or path the rules do not read as one (`Mod.f()`
      // read whole): its receiver or first segment qualifies it, and it is
      // never a bare name.
      std::optional<Node> r = child_in_first(*c, {FieldKey::Value, FieldKey::Object, FieldKey::Operand});
      if (!r && (ck & kPathKind))
        if (auto first = named_child_at(*c, 0); first && callee_name(*first, kinds_) != name) r = first;
      if (r) method_receiver(*r, *entity, ref);
      else if (ck & kPathKind) ref.sub = u8(CallSub::SelfOrUnknown);
    }
  } else if (auto r = n.field(*e.receiver_field)) {
    method_receiver(*r, *entity, ref);
  }
  // A type parameter as the qualifier (`P::f(x)` with `P: Trait`) names no
  // type of the tree: the member is matched by name alone.
  if (ref.sub == u8(CallSub::Qualified) && ref.qualifier && is_type_param(ref.qualifier->view(), ref.start)) {
    ref.qualifier.reset();
    ref.sub = u8(CallSub::SelfOrUnknown);
  }
  if (tracks_call_sites_ && ref.sub == u8(CallSub::NamedReceiver) && ref.qualifier && !module_imported_.empty())
    if (auto m = module_imported_.find(module_head(ref.qualifier->view())); m != module_imported_.end())
      module_call_sites_[*m].emplace_back(walk_.pending.size(), ref.start);
  if (ref.sub == u8(CallSub::Plain)) {
    const LocalName* bound = classify_bare(*entity, ref);
    if (tracks_call_sites_) {
      CallSite site{walk_.pending.size(), ref.start, 0, 0, bound != nullptr};
      if (bound) {
        site.scope_start = bound->scope_start;
        site.scope_end = bound->scope_end;
      }
      call_sites_[ref.name.view()].push_back(site);
    }
  }
  if (facts_ != nullptr) record_arguments(n, ref.args);
  walk_.pending.emplace_back(std::move(ref));
}

// A call of a name a binding of the calling function holds: Local (with
// the start of the definition it binds, when it binds one of the file's),
// or LocalImport.
void Walker::bind_to(RawRef& ref, const LocalName& b) {
  ref.sub = u8(b.import ? CallSub::LocalImport : CallSub::Local);
  ref.qualifier.reset();
  ref.alias.reset();
  if (b.definition != kNoDefinition) ref.alias = RefText::owned(std::to_string(b.definition));
}

// A bare call: of a name bound earlier in a function scope holding it, or
// else, where the language scopes bare calls, of a module's name or (with
// an implicit receiver) a member of the caller's type. Returns the binding
// the call was read as, if any.
const Walker::LocalName* Walker::classify_bare(uint64_t entity, RawRef& ref) {
  if (auto it = local_names_.empty() ? local_names_.end() : local_names_.find(ref.name.view());
      it != local_names_.end()) {
    std::vector<LocalName>& bound = it->second;
    drop_ended_scopes(bound, ref.start);
    // The latest binding before the call whose scope holds it.
    for (auto b = bound.rbegin(); b != bound.rend(); ++b)
      if (b->at < ref.start && b->scope_start <= ref.start && ref.start < b->scope_end) {
        bind_to(ref, *b);
        return &*b;
      }
  }
  if (data_.bare_calls == BareCalls::Unscoped) return nullptr;
  ref.sub = u8(CallSub::Bare);
  if (data_.bare_calls == BareCalls::ImplicitReceiver) {
    implicit_receiver(entity, ref);
    return nullptr;
  }
  if (data_.file_modules) {
    // Rust: an enum's variant is in scope only where a `use` brings it in;
    // such a call gets a reach list of nothing more (the '!' mark), which
    // lets it reach a variant.
    if (rust_glob_type_ || rust_used_.count(ref.name.view())) ref.alias = RefText::owned(std::string("!"));
    return nullptr;
  }
  // A Python class body is a scope of its own: a bare call there names the
  // body's definitions first (the type's members), then the module's, never
  // a base's (the '!' list: nothing else reached). (A JavaScript class
  // field's value sees the module's names only.)
  const size_t scope = innermost(scope_slot_), type = innermost(type_slot_);
  if (type == kNoScope || (scope != kNoScope && scope >= type)) return nullptr;
  const Node a = ancestor(type);
  if (a.kind() != "class_definition") return nullptr;
  const TypeBody& t = type_body(a);
  if (t.name.empty()) return nullptr;
  ref.qualifier = RefText::owned(std::string(t.name));
  ref.alias = RefText::owned(std::string("!"));
  return nullptr;
}

// A bare call with an implicit receiver: the caller's type is the
// qualifier, and `alias` lists what else the receiver reaches, in the order
// the language looks: the bases the type's header names (and a Kotlin
// class's companion objects), then each enclosing type and its bases. The
// list starts with '?' when some type there names a base (which may
// inherit from one this file does not show), else with '!'; a '~' follows
// when the caller's type is partial (its members in other files are its
// own). A call in no type body the walk sees (an out-of-line `T::f`, whose
// `T` may as well be a namespace) has no such list. The list names the
// innermost kMaxEnclosingTypes types only (then starting with '?', as more
// may be reached): real code nests a few, and a list of every enclosing
// type on each call would make a file of types nested thousands deep cost
// its depth squared.
void Walker::implicit_receiver(uint64_t entity, RawRef& ref) {
  std::optional<std::string_view> own = enclosing_type(entity, identities_);
  std::optional<std::string> reach = reached_owners(own, true);
  if (!own) return;
  ref.qualifier = RefText::owned(std::string(*own));
  if (reach) ref.alias = RefText::owned(std::move(*reach));
}

// What a receiver that is the caller's own object reaches past the caller's
// type `own` (set here from the innermost type body when unknown): the
// list an implicit receiver's alias holds (with Kotlin's companion objects
// when `companions`), or none outside every type body.
std::optional<std::string> Walker::reached_owners(std::optional<std::string_view>& own, bool companions) {
  std::string owners;
  bool open = false;
  bool any_body = false;
  bool partial = false;
  auto add = [&](std::string_view name) {
    if (name.empty() || (own && name == *own)) return;
    owners.push_back('\x1e');
    owners.append(name);
  };
  size_t named = 0;
  for (size_t i = innermost(type_slot_); i != kNoScope; i = outer(type_slot_, i)) {
    const Node a = ancestor(i);
    const TypeBody& t = type_body(a);
    if (t.name.empty()) continue;
    if (named++ == kMaxEnclosingTypes) {
      open = true;
      break;
    }
    if (!own) own = t.name;
    if (!any_body && t.name == *own) partial = t.partial;
    any_body = true;
    add(t.name);
    for (std::string_view b : t.bases) add(b);
    if (companions)
      for (std::string_view c : t.companions) add(c);
    open = open || !t.bases.empty();
  }
  if (!any_body) return std::nullopt;
  return (open ? "?" : "!") + std::string(partial ? "~" : "") + owners;
}

// The name and bases of the type whose declaration is `n`, read once.
const Walker::TypeBody& Walker::type_body(const Node& n) {
  auto [it, fresh] = type_bodies_.try_emplace(start_of(n));
  if (!fresh) return it->second;
  TypeBody& t = it->second;
  std::optional<Node> name = child_in(n, FieldKey::Name);
  if (!name)
    for_named_children(n, [&](const Node& c) {
      if (kinds_.of(c.raw()) & kNameKind) name = c;
      return !name;
    });
  if (name)
    if (auto text = callee_name(*name, kinds_)) t.name = *text;
  static const std::string kBaseNames[] = {"type_identifier", "identifier", "constant", "simple_identifier"};
  auto bases_in = [&](const Node& clause) {
    for (const Node& d : first_descendants_of_kinds(clause, kBaseNames)) {
      const std::string_view b = d.text();
      if (usable_name(b) && b != t.name) t.bases.push_back(b);
    }
  };
  if (auto sc = n.field("superclasses")) bases_in(*sc);
  for_named_children(n, [&](const Node& c) {
    if (is_base_clause_kind(c.kind())) bases_in(c);
    else if (c.kind() == "modifier" && c.text() == "partial") t.partial = true;
    if (c.kind() == "class_body")
      for_named_children(c, [&](const Node& m) {
        if (m.kind() != "companion_object") return true;
        std::string_view companion = "Companion";
        for_named_children(m, [&](const Node& k) {
          if (k.kind() != "type_identifier") return true;
          companion = k.text();
          return false;
        });
        t.companions.push_back(companion);
        return true;
      });
    return true;
  });
  return t;
}

// The byte range of the innermost function scope among the ancestors of the
// node being processed.
std::optional<std::pair<uint32_t, uint32_t>> Walker::local_scope() const {
  if (ancestors() == 0 || scope_slot_.size() < ancestors()) return std::nullopt;
  const size_t slot = scope_slot_[ancestors() - 1];
  if (slot == kNoScope) return std::nullopt;
  const Node a = ancestor(slot);
  return std::pair{start_of(a), end_of(a)};
}

void Walker::bind_local(std::string_view name, uint32_t at, bool import,
                        std::optional<std::pair<uint32_t, uint32_t>> scope, uint32_t name_at) {
  if (name.empty()) return;
  if (!scope) scope = local_scope();
  if (!scope) {
    // A top-level binding after an import of the name rebinds the module.
    if (!import && module_imported_.count(name)) module_rebound_.insert(name);
    return;
  }
  std::vector<LocalName>& bound = local_names_[name];
  drop_ended_scopes(bound, at);
  LocalName b{binds_hoisted_ ? scope->first : at, scope->first, scope->second, import};
  if (binds_definitions_) b.definition = definition_at(name, name_at, *scope);
  bound.push_back(b);
  if (binds_hoisted_) bind_earlier_calls(name, b);
  if (binds_hoisted_ && !import) unbind_earlier_module_calls(name, b.scope_start);
}

// A binding that holds over its whole scope names no module there, before
// it too (`x = a.f(); a = 3` in a Python function): the calls through the
// name made earlier in the scope get an unknown receiver. The calls so far
// all lie before the binding, so those inside the scope are the last ones.
void Walker::unbind_earlier_module_calls(std::string_view name, uint32_t scope_start) {
  auto it = module_call_sites_.find(name);
  if (it == module_call_sites_.end()) return;
  std::vector<std::pair<size_t, uint32_t>>& sites = it->second;
  for (; !sites.empty() && sites.back().second >= scope_start; sites.pop_back())
    if (auto* ref = std::get_if<RawRef>(&walk_.pending[sites.back().first])) {
      ref->sub = u8(CallSub::SelfOrUnknown);
      ref->qualifier.reset();
    }
}

// The definition of the file a declaration inside `scope` binds: the
// entity whose span is the innermost holding the declared name, when it
// carries that name and lies inside the scope (not the scope's own
// function); its start, or kNoDefinition. A declaration's entity starts at
// or just before it, so only the last few spans starting before the name
// are looked at.
uint32_t Walker::definition_at(std::string_view name, uint32_t name_at,
                               std::pair<uint32_t, uint32_t> scope) const {
  auto it = std::upper_bound(spans_.begin(), spans_.end(), name_at,
                             [](uint32_t p, const EntitySpan& s) { return p < s.start; });
  for (int steps = 0; it != spans_.begin() && steps < 4; ++steps) {
    --it;
    if (it->start < scope.first) return kNoDefinition;
    if (it->end <= name_at) continue;
    if (it->end > scope.second || (it->start == scope.first && it->end == scope.second)) return kNoDefinition;
    if (it->entity >= identities_.size()) return kNoDefinition;
    std::string_view own = identities_[it->entity].name;
    own = own.substr(0, own.find('\x1f'));
    if (const size_t dot = own.find_last_of(".:"); dot != std::string_view::npos) own.remove_prefix(dot + 1);
    return own == name ? it->start : kNoDefinition;
  }
  return kNoDefinition;
}

// A binding that holds over its whole scope takes over the calls of its
// name made earlier in that scope, unless a binding of a scope inside it
// (or an earlier one of the same scope) already holds them.
void Walker::bind_earlier_calls(std::string_view name, const LocalName& b) {
  auto it = call_sites_.find(name);
  if (it == call_sites_.end()) return;
  if (!hoisted_scopes_.insert({name, (uint64_t{b.scope_start} << 32) | b.scope_end}).second) return;
  const uint32_t width = b.scope_end - b.scope_start;
  std::vector<CallSite>& sites = it->second;
  for (auto s = sites.rbegin(); s != sites.rend() && s->start >= b.scope_start; ++s) {
    if (s->start >= b.scope_end) continue;
    if (s->bound && s->scope_end - s->scope_start <= width) continue;
    if (auto* ref = std::get_if<RawRef>(&walk_.pending[s->pending])) bind_to(*ref, b);
    s->bound = true;
    s->scope_start = b.scope_start;
    s->scope_end = b.scope_end;
  }
}

// The walk goes in document order, and the scopes on one name's list nest,
// innermost last: those that ended before `at` are at its end, and no later
// call lies in them. Dropping them keeps the list to the scopes open at
// `at`, so a file of many functions binding the same name costs no more per
// call than a file of one.
void Walker::drop_ended_scopes(std::vector<LocalName>& bound, uint32_t at) {
  while (!bound.empty() && bound.back().scope_end <= at) bound.pop_back();
}

// The names a binding target holds: a name, or the names of a pattern or
// tuple (a, b = ...; for k, v in ...; with x as (f, g)), of a parameter
// list, or of a declaration or clause that binds one (its name, pattern or
// left side); never an attribute, a subscript, a type or a default value.
void Walker::bind_pattern(const Node& target, uint32_t at, size_t depth,
                          std::optional<std::pair<uint32_t, uint32_t>> scope) {
  const uint32_t facts = kinds_.of(target.raw());
  const std::string_view kind = target.kind();
  if ((facts & kNameKind) || kind.ends_with("identifier_pattern") || kind == "implicit_parameter" ||
      kind == "shorthand_field_identifier") {
    if (ts_node_named_child_count(target.raw()) == 0)
      bind_local(target.text(), at, binds_import_, scope, start_of(target));
    return;
  }
  constexpr size_t kMaxPatternDepth = 8;
  if (depth >= kMaxPatternDepth) return;
  auto each = [&](const Node& c) {
    bind_pattern(c, at, depth + 1, scope);
    return true;
  };
  // A match statement's capture (`case f:`, written as a one-name dotted
  // name; a dotted one is a value), a keyword pattern's value (not its
  // keyword), a Rust field pattern's binding (`Foo { a: f }` or `Foo { f }`),
  // a match arm's pattern without its guard, a C# catch declaration's or
  // declaration pattern's name (not its type) with its sub-patterns.
  if (kind == "dotted_name") {
    if (ts_node_named_child_count(target.raw()) == 1)
      if (auto p = target.parent(); p && (p->kind() == "case_pattern" || p->kind() == "keyword_pattern"))
        if (auto only = named_child_at(target, 0)) each(*only);
    return;
  }
  if (kind == "keyword_pattern") {
    bool first = true;
    for_named_children(target, [&](const Node& c) { return std::exchange(first, false) || each(c); });
    return;
  }
  if (kind == "field_pattern") {
    if (auto p = target.field("pattern")) each(*p);
    else if (auto n = target.field("name")) each(*n);
    return;
  }
  if (kind == "match_pattern") {
    const std::optional<Node> guard = target.field("condition");
    for_named_children(target, [&](const Node& c) { return (guard && c == *guard) || each(c); });
    return;
  }
  if (kind == "declaration_pattern" || kind == "recursive_pattern" || kind == "declaration_expression" ||
      kind == "catch_declaration" || kind == "list_pattern" || kind == "subpattern") {
    const std::optional<Node> name = target.field("name");
    for_named_children(target, [&](const Node& c) {
      const std::string_view k = c.kind();
      if (name && c == *name) each(c);
      else if (k.ends_with("_pattern") || k.ends_with("_designation") || k.ends_with("_clause")) each(c);
      return true;
    });
    return;
  }
  // One binder: its named part only.
  if (kind == "pair_pattern" || kind == "assignment_pattern" || kind == "object_assignment_pattern" ||
      kind == "for_in_clause" || kind == "variable_declarator" || kind == "var_spec" || kind == "let_declaration" ||
      kind == "short_var_declaration" ||
      (kind.find("parameter") != std::string_view::npos && !kind.ends_with("parameters") &&
       !kind.ends_with("parameter_list"))) {
    static constexpr std::string_view kBinderFields[] = {"name", "pattern", "left"};
    static constexpr std::string_view kPairFields[] = {"value"};
    for (std::string_view f : kind == "pair_pattern" ? std::span<const std::string_view>(kPairFields)
                                                     : std::span<const std::string_view>(kBinderFields)) {
      if (!target.doc().lang().field_to_id(f)) continue;
      bool any = false;
      for (const Node& c : target.field_children(f)) {
        any = true;
        each(c);
      }
      if (any) return;
    }
    // A parameter without such fields (`x: int`, Kotlin's parameter): its
    // first named child, unless that is its type (Go's unnamed `(int, error)`).
    if (auto first = named_child_at(target, 0))
      if (auto type = target.field("type"); !type || *type != *first) each(*first);
    return;
  }
  // A struct pattern's type (`Some` of `Some(x)`) binds nothing, nor does a
  // pattern naming a value or a type.
  std::optional<Node> type;
  if (kind == "tuple_struct_pattern" || kind == "struct_pattern") type = target.field("type");
  if (kind == "constant_pattern" || kind == "type_pattern" || kind == "relational_pattern" ||
      kind == "generic_pattern")
    return;
  const bool holds_names = kind.find("pattern") != std::string_view::npos || kind == "tuple" || kind == "list" ||
                           kind == "parenthesized_expression" || kind == "expression_list" ||
                           kind.ends_with("parameters") || kind.ends_with("parameter_list") ||
                           kind.ends_with("_designation") || kind == "variable_declaration" ||
                           kind == "multi_variable_declaration" || kind == "lexical_declaration" ||
                           kind == "local_variable_declaration" || kind == "var_declaration";
  if (!holds_names) return;
  for_named_children(target, [&](const Node& c) { return (type && c == *type) || each(c); });
}

// The scope a binding of `n` holds over and, in `at`, where it starts
// holding; none when `n` binds nothing there. Bindings of the scope `n`
// opens hold from its start; a declaration's or an assignment's from its
// end (its value still sees the outer name: `let byte = byte(v, 0);`); a
// loop's, a nested function's and an alias's from the start, over the body
// that follows; a hoisted one over its whole scope.
std::optional<std::pair<uint32_t, uint32_t>> Walker::binding_scope(const Node& n, const LocalBindData& b,
                                                                   uint32_t& at) {
  const std::string_view kind = n.kind();
  // Go's `range` and `case v := <-ch` declare only with `:=`.
  if (kind == "range_clause" || kind == "receive_statement") {
    bool declares = false;
    core::ChildSteps kids(n.raw(), false);
    TSNode c;
    while (!declares && kids.next(c)) declares = !ts_node_is_named(c) && std::string_view(ts_node_type(c)) == ":=";
    if (!declares) return std::nullopt;
  }
  // Rust's `if let` and `while let` bind over the body they guard, Kotlin's
  // `when (val f = x)` over the entries. The guarded body is the nearest
  // ancestor past the chain of conditions the binding stands in.
  if (kind == "let_condition" || kind == "when_subject") {
    at = end_of_processed(n);
    const size_t i = innermost(past_let_chain_slot_);
    if (i == kNoScope) return std::nullopt;
    const Node a = ancestor(i);
    const std::string_view k = a.kind();
    std::optional<Node> body;
    if (k == "if_expression") body = a.field("consequence");
    else if (k == "while_expression") body = a.field("body");
    else if (k == "match_arm" || k == "when_expression") body = a;
    if (!body) return std::nullopt;
    return std::pair{at, end_of(*body)};
  }
  if (b.inner) {
    // `for (x of xs)` assigns; `for (var x of xs)` binds in the function.
    if (kind == "for_in_statement") {
      const std::optional<Node> declared = n.field("kind");
      if (!declared) return std::nullopt;
      if (declared->text() == "var") {
        binds_hoisted_ = true;
        at = start_of(n);
        return local_scope();
      }
    }
    at = start_of(n);
    return std::pair{start_of(n), end_of_processed(n)};
  }
  // A type's body between the node and its function binds nothing there
  // (a method of a local `impl`, a local class's attribute).
  // Python's `:=` in a comprehension binds in the function around it.
  const size_t slot = innermost(kind == "named_expression" ? outer_of_comprehension_slot_ : scope_slot_);
  if (slot == kNoScope) return std::nullopt;
  if (const size_t type = innermost(type_or_impl_slot_); type != kNoScope && type > slot) return std::nullopt;
  const Node a = ancestor(slot);
  const std::pair<uint32_t, uint32_t> scope{start_of(a), end_of(a)};
  const bool after = kind.find("function") == std::string_view::npos &&
                     (kind.find("assignment") != std::string_view::npos ||
                      kind.find("declaration") != std::string_view::npos || kind == "var_spec" ||
                      kind == "variable_declarator" || kind == "named_expression");
  at = after ? end_of_processed(n) : start_of(n);
  return scope;
}

// Kinds a binding's target names as direct children: a declaration's own
// parts, never those of its value.
std::vector<Node> binding_targets(const Node& n, const SelData& target) {
  if (target.kind != SelData::Case::ChildOfKind) return select_all(n, target);
  std::vector<Node> out;
  for_named_children(n, [&](const Node& c) {
    if (contains_text(target.kinds, c.kind())) out.push_back(c);
    return true;
  });
  return out;
}

void Walker::apply_local_bind(const Node& n, const LocalBindData& b) {
  if (!b.inner && !module_imported_.empty()) {
    // A binding at the top level, outside every function and type body,
    // after an import of the name rebinds what the import bound.
    const size_t scope = innermost(scope_slot_), type = innermost(type_slot_);
    bool top = (scope == kNoScope || scope == 0) && (type == kNoScope || type == 0);
    // A literal (`json = None` where the import failed) binds no other
    // module: a call through the name still reaches only the import's.
    if (top)
      if (auto value = n.field("right"))
        top = !(value->kind() == "none" || value->kind() == "true" || value->kind() == "false" ||
                value->kind() == "null" || value->kind() == "undefined" || value->kind() == "nil");
    if (top)
      for (const Node& t : binding_targets(n, b.target)) bind_pattern(t, start_of(n), 0, std::nullopt);
  }
  binds_hoisted_ = b.hoisted;
  uint32_t at = 0;
  const std::optional<std::pair<uint32_t, uint32_t>> scope = binding_scope(n, b, at);
  if (scope) {
    // A declaration may be one of the file's definitions (a function
    // declared in the caller's function); a parameter never is.
    binds_definitions_ = !b.inner;
    // `const { h } = require("./m")` in a function binds h to the import.
    binds_import_ = false;
    if (n.kind() == "variable_declarator")
      if (auto value = n.field("value"); value && value->kind() == "call_expression")
        if (auto f = value->field("function"); f && f->text() == "require") binds_import_ = true;
    for (const Node& t : binding_targets(n, b.target)) {
      // Go's results bind names only as a list (`(f func(), err error)`);
      // a bare result is a type.
      if (b.target.kind == SelData::Case::Field && b.target.field == "result" && t.kind() != "parameter_list")
        continue;
      bind_pattern(t, at, 0, scope);
    }
  }
  binds_import_ = false;
  binds_hoisted_ = false;
  binds_definitions_ = false;
}

// A static call whose path is `self` or `super` alone names a module
// relative to the caller's: an inline `mod` around it (the qualifier), the
// file's own top level (OwnModule), or, for `super` at a file's top level,
// the parent module's file, left to a guess that never picks the caller.
bool Walker::module_relative(const Node& q, RawRef& ref) {
  const std::string_view root = util::trim_white_space(q.text());
  if (root != "self" && root != "super") return false;
  const size_t up = root == "super" ? 1 : 0;
  // The names of the innermost enclosing modules, innermost first: up to
  // one more than `up` tells all that follows.
  std::vector<std::string_view> mods;
  for (size_t i = innermost(mod_slot_); i != kNoScope && mods.size() <= up; i = outer(mod_slot_, i))
    if (auto name = child_in(ancestor(i), FieldKey::Name)) mods.push_back(name->text());
  if (mods.size() > up) {
    ref.qualifier = RefText::slice(mods[up]);
    ref.sub = u8(CallSub::Qualified);
  } else if (mods.size() == up) {
    ref.sub = u8(CallSub::OwnModule);
  } else {
    ref.sub = u8(CallSub::SelfOrUnknown);
  }
  return true;
}

// `a::b::T` of a static call `a::b::T::f()` as the written path, for
// languages whose path segments name modules laid out as files; none for a
// path of one segment (or with anything but plain names in it), which the
// qualifier rule names.
std::optional<RefText> Walker::static_path(const Node& q) {
  std::vector<std::string_view> segments;
  std::optional<Node> at = q;
  while (at && (kinds_.of(at->raw()) & kStaticCallee)) {
    auto name = child_in(*at, FieldKey::Name);
    if (!name || !(kinds_.of(name->raw()) & kNameKind)) return std::nullopt;
    segments.push_back(name->text());
    at = child_in_first(*at, {FieldKey::Path, FieldKey::Scope});
  }
  if (!at) return std::nullopt;
  const std::string_view root = at->text();
  if (!(kinds_.of(at->raw()) & kNameKind) && root != "crate" && root != "self" && root != "super")
    return std::nullopt;
  segments.push_back(root);
  std::reverse(segments.begin(), segments.end());
  size_t first = 0;
  while (first < segments.size() &&
         (segments[first] == "crate" || segments[first] == "self" || segments[first] == "super"))
    ++first;
  if (segments.size() - first < 2) return std::nullopt;
  std::string path;
  for (size_t i = first; i < segments.size(); ++i) {
    if (i > first) path += "::";
    path += segments[i];
  }
  return RefText::owned(std::move(path));
}

void Walker::record_arguments(const Node& n, std::vector<RawArg>& args) {
  std::optional<Node> a = child_in(n, FieldKey::Arguments);
  if (!a) a = first_child_of_kinds(n, {"argument_list", "call_suffix", "arguments"});
  if (!a) return;
  args.reserve(std::min<size_t>(named_child_count(*a), kMaxArguments));
  size_t index = 0;
  each_named_child(*a, [&](const Node& x) {
    if (index >= kMaxArguments) return false;
    std::optional<RefText> keyword;
    Node v = x;
    if (kinds_.of(x.raw()) & kKeywordArgument) {
      auto value = child_in(x, FieldKey::Value);
      if (value) {
        if (auto kw = child_in(x, FieldKey::Name)) keyword = RefText::slice(kw->text());
        v = *value;
      }
    }
    ArgClass cls = arg_class_of(kinds_.of(v.raw()));
    std::optional<RefText> text;
    if (cls == ArgClass::Name || cls == ArgClass::PathOrMember) {
      std::string_view t = v.text();
      if (t.size() <= kMaxNameBytes) text = RefText::slice(t);
    }
    args.push_back({std::move(keyword), std::move(text), static_cast<uint16_t>(index), static_cast<uint8_t>(cls)});
    ++index;
    return true;
  });
}

// ---- settling ------------------------------------------------------------------------

struct EntityName {
  uint64_t entity;
  std::string_view name;
  bool operator==(const EntityName&) const = default;
};
struct EntityNameHash {
  size_t operator()(const EntityName& k) const {
    return std::hash<std::string_view>()(k.name) ^ (k.entity * 0x9E3779B97F4A7C15ull);
  }
};

RawRef settled(const PendingName& p, RefKind kind) {
  RawRef ref;
  ref.name = p.name;
  ref.entity = p.entity;
  ref.start = p.start;
  ref.end = p.end;
  ref.kind = u8(kind);
  return ref;
}

}  // namespace

void walk_reference_tree(const Node& node, std::optional<Node> context, const ResolvedRefSpec& spec,
                         const ResolvedTypeFacts* typefacts, std::span<const EntitySpan> spans,
                         std::span<const util::EntityIdentity> identities, RefWalk& walk,
                         std::vector<RawBinding>& bindings, std::vector<RawRequest>& requests,
                         similar::Signer* signer, const core::NodeTable* table) {
  Walker w(spec, typefacts, spans, identities, walk, bindings, requests);
  w.run(node, context, signer, table);
}

void finalize_references(RefWalk&& walk, std::vector<RawRef>& out) {
  RefWalk state = std::move(walk);
  out.reserve(out.size() + state.pending.size());
  std::unordered_map<std::string_view, std::vector<std::pair<uint32_t, uint32_t>>> scopes;
  for (const LocalDecl& d : state.locals) scopes[d.name.view()].push_back({d.start, d.end});
  std::unordered_set<EntityName, EntityNameHash> types, supers;
  for (Pending& p : state.pending) {
    if (auto* ref = std::get_if<RawRef>(&p)) {
      out.push_back(std::move(*ref));
    } else if (auto* t = std::get_if<TypeName>(&p)) {
      if (auto it = scopes.find(t->name.view()); it != scopes.end()) {
        bool masked = false;
        for (auto [s, e] : it->second)
          if (s <= t->start && t->start < e) {
            masked = true;
            break;
          }
        if (masked) continue;
      }
      if (!types.insert({t->entity, t->name.view()}).second) continue;
      out.push_back(settled(*t, RefKind::Type));
    } else if (auto* s = std::get_if<SuperName>(&p)) {
      if (!supers.insert({s->entity, s->name.view()}).second) continue;
      out.push_back(settled(*s, RefKind::Supertype));
    }
  }
}

}  // namespace pelnar::references
