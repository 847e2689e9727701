// The reference walk's traversal: one pre-order pass that hands each node
// to the handlers of its kind, and the settling of the pending list.
#include "references/walker.h"

#include <unordered_map>
#include <unordered_set>

#include "core/preorder_walk.h"
#include "similar/signer.h"

namespace pelnar::references {

namespace {

// Key for keeping one reference per name and entity. It holds a view, so the text it was made from
// must outlive the set.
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

// Fields not set here keep their defaults: no arguments, no qualifier, sub-kind 0 and an unknown
// arity.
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

// Walks either the table's rows or the tree itself, taking the same steps for each node in the
// same order: signer, handlers, then path and scope slots. A change to one loop has to be mirrored
// in the other.
void Walker::run(const Node& node, std::optional<Node> context, similar::Signer* signer,
                 const core::NodeTable* table) {
  // A context takes slot 0, which moves the start node to slot 1 and its children to slot 2.
  base_ = context ? 1 : 0;
  doc_ = &node.doc();
  src_ = doc_->src();
  language_ = ts_node_language(node.raw());
  kinds_ = KindFacts(spec_, data_, language_);
  // Language traits are read off the grammar: a symbol lookup gives 0 when the grammar has no such
  // named node. The number passed is the length of the name.
  nested_classes_static_ =
      language_ != nullptr && ts_language_symbol_for_name(language_, "companion_object", 16, true) != 0;
  modules_are_mixins_ =
      language_ != nullptr && ts_language_symbol_for_name(language_, "singleton_method", 16, true) != 0;
  has_declarations_ = language_ != nullptr && ts_language_symbol_for_name(language_, "declaration", 11, true) != 0;
  if (context) context_ = context->raw();
  if (context) set_scope_slot(0, context->kind_id());
  // A table that begins at another node describes a different sub-tree, so it is dropped and the
  // tree is walked instead.
  if (table && !table->starts_at(node.raw())) table = nullptr;
  table_ = table;
  if (table != nullptr) {
    // The start's subtree is rows 0 .. next of row 0, in the walk's order.
    const PelnarNodeRow* rows = table->rows();
    const uint32_t end = rows[0].next, base_depth = rows[0].depth;
    for (uint32_t i = 0; i < end; ++i) {
      const PelnarNodeRow& r = rows[i];
      // Row depths count from the table's own root. With a start depth of 5 and a context, a row
      // at depth 7 lands in slot 3.
      const size_t at = r.depth - base_depth + base_;
      ancestors_ = at;
      // The signer is fed before the kind filter, so it also sees unnamed nodes and kinds no
      // handler wants.
      if (signer != nullptr)
        feed_signer(*signer, r.symbol, r.start_byte, r.end_byte, r.has_children != 0, r.named != 0,
                    [&] { return table->node(i); });
      if (r.named != 0 && r.symbol < wanted_.size() && wanted_[r.symbol]) {
        row_ = i;
        process(Node(doc_, table->node(i)), r.symbol);
      }
      if (path_rows_.size() <= at) path_rows_.resize(at + 1);
      // Written after the handlers ran, so during `process` the slots below `at` hold the node's
      // ancestors, while this slot may still hold an earlier node of the same depth. Deeper slots
      // can be left over from finished branches, which is why `ancestors_` marks how far the path
      // is current.
      path_rows_[at] = i;
      set_scope_slot(at, r.symbol);
    }
    settle_rebound_modules();
    settle_top_definitions();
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
  // Both settling steps wait until every node has been visited, and run in the same order as on
  // the table path.
  settle_rebound_modules();
  settle_top_definitions();
}

// The slot lists grow together, so one depth index is valid in each of them, and new entries start
// as "no scope".
void Walker::grow_scope_slots(size_t size) {
  for (std::vector<size_t>* slots : {&scope_slot_, &outer_of_comprehension_slot_, &past_let_chain_slot_, &type_slot_,
                                     &type_or_impl_slot_, &mod_slot_, &anon_slot_, &fun_slot_})
    slots->resize(size, kNoScope);
}

// Flags are worked out from the kind's name once and then cached. `kKindKnown` is set in every
// result, so a kind with no other flag still differs from the 0 of an entry not yet learnt.
uint16_t Walker::learn_kind_flags(uint16_t kind) {
  if (kind_flags_.size() <= kind) kind_flags_.resize(size_t{kind} + 1, 0);
  const char* name = language_ != nullptr ? ts_language_symbol_name(language_, kind) : nullptr;
  const std::string_view k = name != nullptr ? std::string_view(name) : std::string_view();
  const uint16_t t = kKindKnown | (is_type_body_kind(k) ? kTypeDeclaration : 0) |
                     (k == "impl_item" || k == "trait_item" ? kImplOrTrait : 0) |
                     (k == "mod_item" || k == "internal_module" ? kModItem : 0) |
                     (k.ends_with("comprehension") || k == "generator_expression" ? kComprehension : 0) |
                     (k == "let_chain" ? kLetChain : 0) | (spec_.is_local_scope(kind) ? kLocalScope : 0) |
                     (k == "object_creation_expression" || k == "object_literal" ? kAnonymousType : 0) |
                     (k == "function_declaration" ? kFunctionDeclaration : 0);
  kind_flags_[kind] = t;
  return t;
}

// One node can trigger several handlers: type facts come first, then type parameters, bindings,
// routes, requests, packages and word calls, and last the kind's single role.
void Walker::process(const Node& n, uint16_t kind) {
  selected_.clear();
  if (facts_ != nullptr)
    if (const TypeFactRule* rule = facts_->rule_for(kind)) apply_typefact(n, *rule);
  if (spec_.is_type_param(kind)) declare_type_params(n);
  // The id list runs parallel to `data_.local_binds`, so an index found in one selects the entry
  // in the other. Every matching entry is applied, and id 0 never matches.
  for (size_t i = 0; i < spec_.local_bind_kind_ids.size(); ++i)
    if (spec_.local_bind_kind_ids[i] == kind && kind != 0) apply_local_bind(n, data_.local_binds[i]);
  for (size_t i = 0; i < spec_.route_kind_ids.size(); ++i)
    if (spec_.route_kind_ids[i] == kind && kind != 0) apply_route(n, data_.routes[i]);
  for (size_t i = 0; i < spec_.request_kind_ids.size(); ++i)
    if (spec_.request_kind_ids[i] == kind && kind != 0) apply_request(n, data_.requests[i]);
  for (uint16_t k : spec_.package_scope_kind_ids)
    if (k == kind && kind != 0) apply_package(n);
  for (uint16_t k : spec_.word_call_kind_ids)
    if (k == kind && kind != 0) apply_word_call(n);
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
      // The index is checked before use, so a role pointing past its list does nothing.
      if (role.index < data_.implements.size()) apply_implements(n, data_.implements[role.index]);
      break;
    case KindRole::Tag::Calls:
      if (role.index < data_.calls.size()) apply_call(n, data_.calls[role.index]);
      break;
  }
}

void walk_reference_tree(const Node& node, std::optional<Node> context, const ResolvedRefSpec& spec,
                         const ResolvedTypeFacts* typefacts, std::span<const EntitySpan> spans,
                         std::span<const util::EntityIdentity> identities, RefWalk& walk,
                         std::vector<RawBinding>& bindings, std::vector<RawRequest>& requests,
                         similar::Signer* signer, const core::NodeTable* table) {
  // The walker lives for one call only; what outlasts it is appended to the caller's containers,
  // so several sub-trees of a file can add to the same `walk`.
  Walker w(spec, typefacts, spans, identities, walk, bindings, requests);
  w.run(node, context, signer, table);
}

void finalize_references(RefWalk&& walk, std::vector<RawRef>& out) {
  // The state is held here until the end, because the scope map and both sets keep views into its
  // names.
  RefWalk state = std::move(walk);
  out.reserve(out.size() + state.pending.size());
  std::unordered_map<std::string_view, std::vector<std::pair<uint32_t, uint32_t>>> scopes;
  // A name may be declared by several type parameters, so each name keeps a list of ranges.
  for (const LocalDecl& d : state.locals) scopes[d.name.view()].push_back({d.start, d.end});
  std::unordered_set<EntityName, EntityNameHash> types, supers;
  for (Pending& p : state.pending) {
    if (auto* ref = std::get_if<RawRef>(&p)) {
      out.push_back(std::move(*ref));
    } else if (auto* t = std::get_if<TypeName>(&p)) {
      if (auto it = scopes.find(t->name.view()); it != scopes.end()) {
        bool masked = false;
        // The end is exclusive: with T declared over 10 to 50, a use at 49 is dropped and one at
        // 50 is kept.
        for (auto [s, e] : it->second)
          if (s <= t->start && t->start < e) {
            masked = true;
            break;
          }
        if (masked) continue;
      }
      // Masked uses have already been skipped, so they do not mark the name as seen: a later use
      // outside the range still becomes the entity's reference.
      if (!types.insert({t->entity, t->name.view()}).second) continue;
      out.push_back(settled(*t, RefKind::Type));
    } else if (auto* s = std::get_if<SuperName>(&p)) {
      // Supertypes have their own set and are not masked, so one name can give an entity both a
      // type and a supertype reference.
      if (!supers.insert({s->entity, s->name.view()}).second) continue;
      out.push_back(settled(*s, RefKind::Supertype));
    }
  }
}

}  // namespace pelnar::references
