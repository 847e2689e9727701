// The walker of the reference walk: its state over one file and the
// handlers of each concern, defined apart (traversal in walk.cpp, then
// walk_types, walk_routes, walk_imports, walk_calls, walk_receivers and
// walk_locals). Not for other folders.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/children.h"
#include "core/node.h"
#include "core/node_table.h"
#include "core/tree_sitter.h"
#include "references/ref_spec.h"
#include "references/typefacts.h"
#include "references/walk.h"
#include "references/walk_internal.h"
#include "similar/signer.h"
#include "util/entity_identity.h"

namespace pelnar::references {

using core::Node;

constexpr size_t kMaxNameBytes = 64;

inline uint8_t u8(RefKind k) { return static_cast<uint8_t>(k); }
inline uint8_t u8(CallSub s) { return static_cast<uint8_t>(s); }
inline uint8_t u8(BindOrigin o) { return static_cast<uint8_t>(o); }

inline uint32_t start_of(const Node& n) { return ts_node_start_byte(n.raw()); }
inline uint32_t end_of(const Node& n) { return pelnar_node_end_byte(n.raw()); }

// A module specifier relative to the importing file ("./b", "../lib/x").
inline bool relative_specifier(std::string_view s) {
  return s == "." || s == ".." || s.starts_with("./") || s.starts_with("../");
}

inline bool usable_name(std::string_view t) {
  return !t.empty() && t.size() <= kMaxNameBytes && typefacts::is_simple_name(t);
}

// The head of a dotted module text (`a` of `a.b`).
inline std::string_view module_head(std::string_view text) {
  return text.substr(0, std::min(text.find('.'), text.size()));
}

// A declaration whose body is a type's scope.
inline bool is_type_body_kind(std::string_view k) {
  static constexpr std::string_view kKinds[] = {
      "class_definition", "class_declaration",     "class_specifier",  "struct_specifier", "object_declaration",
      "object_definition", "interface_declaration", "enum_declaration", "record_declaration", "struct_declaration",
      "trait_definition", "protocol_declaration",  "class",            "module"};
  for (std::string_view want : kKinds)
    if (k == want) return true;
  return false;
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
inline const RefSpecData& empty_spec() {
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
    for (uint16_t k : spec.package_scope_kind_ids) n = std::max<size_t>(n, size_t{k} + 1);
    for (uint16_t k : spec.word_call_kind_ids) n = std::max<size_t>(n, size_t{k} + 1);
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
    for (uint16_t k : spec.package_scope_kind_ids)
      if (k != 0) wanted_[k] = 1;
    for (uint16_t k : spec.word_call_kind_ids)
      if (k != 0) wanted_[k] = 1;
    for (const LocalBindData& b : data_.local_binds) tracks_call_sites_ = tracks_call_sites_ || b.hoisted;
  }

  void run(const Node& node, std::optional<Node> context, similar::Signer* signer, const core::NodeTable* table);

 private:
  // `kind` is the node's kind id.
  void process(const Node& n, uint16_t kind);
  void apply_typefact(const Node& n, const TypeFactRule& rule);
  void enter_return(const Node& n, const Node& name);
  void add_binding(const Node& name, RefText text, std::optional<RefText> type, uint32_t position,
                   BindOrigin origin, bool field);
  void declare_type_params(const Node& n);
  void apply_route(const Node& n, const RouteSpecData& r);
  void apply_request(const Node& n, const RequestSpecData& q);
  void apply_imports(const Node& n);
  void note_static_import(const Node& n);
  void note_star_import(const Node& n, uint64_t entity);
  void note_rust_use(const Node& n, std::string_view list_path, size_t depth);
  static std::optional<std::string_view> module_local_name(const Node& n);
  void imported_names(const Node& list, std::string_view specifier, uint64_t entity, const Node& at,
                      bool local = false);
  void apply_type(const Node& n);
  void apply_implements(const Node& n, const ImplSpecData& e);
  void apply_call(const Node& n, const CallSpecData& e);
  void apply_word_call(const Node& n);
  void record_arguments(const Node& n, std::vector<RawArg>& args);
  std::optional<Node> argument_list(const Node& n) const;
  mutable TSNode arguments_of_{};
  mutable std::optional<Node> arguments_;
  uint8_t argument_count(const Node& n) const;
  // What a child of an argument list of kind `kind` is to the count,
  // learnt once a kind.
  static constexpr uint8_t kArgumentCounted = 1, kArgumentSkipped = 2, kArgumentList = 3, kArgumentSpread = 4;
  uint8_t argument_kind(uint16_t kind) const;
  mutable std::vector<uint8_t> argument_kinds_;
  uint8_t trailing_lambda_count(const Node& outer, const Node& inner) const;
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
  void implicit_receiver(uint64_t entity, RawRef& ref, bool own_type_only = false);
  std::optional<std::string> reached_owners(std::optional<std::string_view>& own, bool companions,
                                            std::optional<std::string>* own_path = nullptr,
                                            size_t max_types = SIZE_MAX,
                                            std::optional<std::string_view> class_call = std::nullopt);
  std::optional<std::string_view> type_name(const Node& n) const;
  void includes_in(const Node& call, TypeBody& t);
  std::optional<std::string> nested_type_path(std::string_view name);
  std::optional<RefText> nested_type_or(std::optional<RefText> type);
  void super_receiver(RawRef& ref);
  struct InnerReceiver;
  const InnerReceiver* inner_receiver(uint32_t at);
  void inner_receiver_reach(uint64_t entity, RawRef& ref, const InnerReceiver& inner);
  void apply_package(const Node& n);
  std::optional<std::string_view> package_at(uint32_t at);
  std::optional<std::string_view> namespace_path(const Node& callee);
  bool split_declaration(std::string_view name) const;
  void apply_php_use(const Node& n);
  void perl_super(RawRef& ref);
  static std::unordered_map<std::string, std::vector<std::string>> read_perl_bases(std::string_view src);
  // The bases of each package of a Perl file, read on its first SUPER call.
  std::optional<std::unordered_map<std::string, std::vector<std::string>>> perl_bases_;
  bool is_type_param(std::string_view name, uint32_t at);
  bool module_relative(const Node& q, RawRef& ref);
  static void drop_ended_scopes(std::vector<LocalName>& bound, uint32_t at);
  const LocalName* classify_bare(uint64_t entity, RawRef& ref, bool word = false);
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
  // impl or trait item, for the innermost inline module (a Rust `mod_item`, a
  // TypeScript namespace), for the innermost
  // function scope that is no Python comprehension (where a `:=` inside
  // comprehensions binds) and for the innermost node that is no Rust
  // `let_chain` (what a `let` condition guards lies just past the chain it
  // stands in): the climbs that look for them cost a step, not a step per
  // level above.
  std::vector<size_t> type_slot_;
  std::vector<size_t> type_or_impl_slot_;
  std::vector<size_t> mod_slot_;
  // By slot, the same for the innermost expression that may declare an
  // anonymous class (Java's `new T() { ... }`, Kotlin's `object : T { ...
  // }`) and for the innermost function declaration (a Kotlin extension
  // function's receiver).
  std::vector<size_t> anon_slot_;
  std::vector<size_t> fun_slot_;
  std::vector<size_t> outer_of_comprehension_slot_;
  std::vector<size_t> past_let_chain_slot_;
  void set_scope_slot(size_t at, uint16_t kind) {
    if (scope_slot_.size() <= at) grow_scope_slots(at + 1);
    const uint16_t t = kind_flags(kind);
    const bool above = at > 0;
    const bool local = (t & kLocalScope) != 0;
    scope_slot_[at] = local ? at : above ? scope_slot_[at - 1] : kNoScope;
    outer_of_comprehension_slot_[at] = local && (t & kComprehension) == 0 ? at
                                       : above ? outer_of_comprehension_slot_[at - 1]
                                               : kNoScope;
    past_let_chain_slot_[at] = (t & kLetChain) == 0 ? at : above ? past_let_chain_slot_[at - 1] : kNoScope;
    type_slot_[at] = (t & kTypeDeclaration) != 0 ? at : above ? type_slot_[at - 1] : kNoScope;
    type_or_impl_slot_[at] = (t & (kTypeDeclaration | kImplOrTrait)) != 0 ? at
                             : above ? type_or_impl_slot_[at - 1]
                                     : kNoScope;
    mod_slot_[at] = (t & kModItem) != 0 ? at : above ? mod_slot_[at - 1] : kNoScope;
    anon_slot_[at] = (t & kAnonymousType) != 0 ? at : above ? anon_slot_[at - 1] : kNoScope;
    fun_slot_[at] = (t & kFunctionDeclaration) != 0 ? at : above ? fun_slot_[at - 1] : kNoScope;
  }
  void grow_scope_slots(size_t size);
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
  // kModItem for `mod_item` and `internal_module`, kComprehension for a Python comprehension or
  // generator expression, kLetChain for Rust's `let_chain`, kLocalScope for a
  // kind the language's reference rules make a local scope, kAnonymousType for Java's
  // `object_creation_expression` and Kotlin's `object_literal`,
  // kFunctionDeclaration for `function_declaration`. Read for every node the
  // walk passes: a kind seen before costs one load.
  static constexpr uint16_t kTypeDeclaration = 1, kImplOrTrait = 2, kModItem = 4, kComprehension = 8,
                            kLetChain = 16, kLocalScope = 32, kAnonymousType = 64, kFunctionDeclaration = 128,
                            kKindKnown = 0x100;
  std::vector<uint16_t> kind_flags_;
  const TSLanguage* language_ = nullptr;
  uint16_t kind_flags(uint16_t kind) {
    if (kind < kind_flags_.size())
      if (const uint16_t t = kind_flags_[kind]; t != 0) return t;
    return learn_kind_flags(kind);
  }
  uint16_t learn_kind_flags(uint16_t kind);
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
    // An import's: the start of its statement, which the resolver keys
    // what the statement binds by.
    uint32_t statement = 0;
    // Declared by a type item (Rust `struct`, `enum`, `union`): a name in
    // the type namespace, which a path's first segment reads.
    bool type_item = false;
    // A value's name (a parameter, a receiver, a local), not an import's
    // nor a function's or type's declared in the scope.
    bool value = false;
    uint32_t name_at = 0;  // where the name is written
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
  // Hoisted declarations at the top level that are definitions of the
  // file (the first of each name, its start), and the names declared by a
  // definition inside a function scope too (a function in an IIFE): a call
  // outside every scope binding the name is the top-level one's, never the
  // nested namesake's.
  std::unordered_map<std::string_view, uint32_t> top_definitions_;
  std::unordered_set<std::string_view> nested_definitions_;
  void note_top_definitions(const Node& n, const LocalBindData& b);
  void settle_top_definitions();
  // While a binding's names are bound: whether they hold over the whole
  // scope, and whether the declaration may be one of the file's definitions.
  bool binds_hoisted_ = false;
  bool binds_definitions_ = false;
  bool binds_type_item_ = false;
  bool binds_value_ = false;
  // A type's body among the ancestors of a call: the type's name and the
  // names of the bases its header lists, by the body's start byte and kind.
  struct TypeBody {
    std::string_view name;
    std::vector<std::string_view> bases;
    bool partial = false;  // a C# partial type: declared in other files too
    // A Kotlin class's companion objects: their members are reached bare
    // from the class's body.
    std::vector<std::string_view> companions;
    // The types the body declares (a nested class's name).
    std::vector<std::string_view> nested;
    // Ruby: the `ClassMethods` of the modules the body includes.
    std::vector<std::string> class_methods;
    // Ruby: the modules the body prepends (among the bases), whose methods
    // come before the type's own.
    std::vector<std::string_view> prepended;
    // Ruby: a module, whose methods run on whatever includes it (which
    // may have any method).
    bool mixin = false;
    // Kotlin: a nested class that is not `inner`, or an object: no instance
    // of the types around it is at hand in its body.
    bool no_outer_instance = false;
    // Python: the class its header names by `metaclass=`, as written (a
    // name or a dotted path); never among the bases.
    std::string_view metaclass;
  };
  // Whether the language's nested classes hold no instance of the class
  // around them unless declared `inner` (Kotlin).
  bool nested_classes_static_ = false;
  // Whether the language's modules are mixins (Ruby).
  bool modules_are_mixins_ = false;
  // Whether the grammar has declarations a macro may split from their
  // statement (C and its kin).
  bool has_declarations_ = false;
  std::unordered_map<uint64_t, TypeBody> type_bodies_;
  // What a call's implicit receiver is in place of the type around it: in
  // the body of an anonymous class, the class (its base `type` and the
  // methods it declares, which are no definitions of the index); in a
  // Kotlin extension function, the receiver's type (or a type parameter's
  // bound). Read once per declaration, by its start and kind.
  struct InnerReceiver {
    std::string_view type;  // simple name, empty when unknown
    std::string_view written;  // as written (`p.Base`), type arguments left out
    std::vector<std::string_view> declared;
    uint32_t body_start = 0, body_end = 0;  // where the receiver holds
    bool extension = false;                 // a Kotlin extension function's
  };
  std::unordered_map<uint64_t, InnerReceiver> inner_receivers_;
  // While a binding's names are bound: whether its value is a require (the
  // names are the import's).
  bool binds_import_ = false;
  // While binds_import_: where the require its names come from starts (the
  // import reference's start, which a call it binds names as its statement).
  uint32_t import_at_ = 0;
  // Rust: the names the file's `use` declarations write, and whether one
  // brings in all of a type's names (`use Kind::*`, an enum's variants).
  std::unordered_set<std::string_view> rust_used_;
  bool rust_glob_type_ = false;
  // The names top-level imports bind to modules (`import a`, `import * as
  // ns`, a Go package's name), and those of them a later top-level binding
  // rebinds (`a = b`).
  std::unordered_set<std::string_view> module_imported_;
  // By name, where the first such rebinding is.
  std::unordered_map<std::string_view, uint32_t> module_rebound_;
  // The calls through a module's name an import bound when the call was
  // walked (by their place in walk_.pending) that a later top-level
  // rebinding leaves as they are: one at the top level (which runs before
  // the rebinding does, when it lies before it), or one in a function
  // whose own import binds the name.
  struct ModuleCallPlace {
    size_t pending = 0;
    uint32_t start = 0;
    bool top_level = false;
    bool imported_locally = false;
  };
  std::vector<ModuleCallPlace> module_call_places_;  // in walk order
  bool top_level() const;
  bool imported_locally(std::string_view head, uint32_t at) const;
  bool type_declared_locally(std::string_view name, uint32_t at) const;
  void note_module_import(const Node& n, std::string_view name, const std::optional<RefText>& alias,
                          bool string_target);
  // Elixir's `alias` and `import` directives: the whole module name each
  // alias gives a local name, and the modules imported, each with the span
  // of the block it holds over.
  struct ModuleAlias {
    std::string full;
    uint32_t start = 0;
    uint32_t end = 0;
  };
  std::unordered_map<std::string_view, std::vector<ModuleAlias>> module_aliases_;
  std::vector<ModuleAlias> module_imports_;
  // The types whose static members an import brings in, as paths
  // (`p::Util`, `P::Util`).
  std::vector<std::string> static_imports_;
  void note_module_directive(bool import, const Node& target, const Node& arguments);
  std::optional<std::string> module_alias_at(std::string_view name, uint32_t at) const;
  std::optional<std::string> imported_modules_at(uint32_t at) const;
  bool shadows_module(std::string_view head, uint32_t at) const;
  bool binds_value(std::string_view name, uint32_t at) const;
  bool bound_locally(std::string_view name, uint32_t at, std::pair<uint32_t, uint32_t> except) const;
  void settle_rebound_modules();
  // The type parameters declared so far whose scope is still open, innermost
  // last.
  std::vector<LocalDecl> open_type_params_;
  // The packages or namespaces declared so far whose scope is still open,
  // innermost last: the name (empty for PHP's global namespace), where the
  // declaration starts and where its scope ends, and whether it is the
  // statement form (whose scope the next statement of its block ends).
  struct OpenPackage {
    std::string_view name;
    uint32_t start = 0;
    uint32_t end = 0;
    bool statement = false;
  };
  std::vector<OpenPackage> packages_;
};

}  // namespace pelnar::references
