// Local bindings in the reference walk: the names a function scope binds
// (parameters, declarations, assignments, loops, patterns, nested
// functions, imports), where each holds, and the calls they take over.
#include "core/kind_walk.h"
#include "references/walker.h"

#include <utility>

namespace pelnar::references {

namespace {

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

// Whether the names a binding of kind `kind` holds are values': a
// parameter list's, a declaration's, a pattern's; not the name of a
// function or type declared there (a nested `def`, a local class, a Go
// `type` or a Rust item), which names that definition.
bool binds_values(std::string_view kind, const LocalBindData& b) {
  if (b.inner) return !(b.target.kind == SelData::Case::Field && b.target.field == "name");
  return !(is_type_body_kind(kind) || kind.find("function") != std::string_view::npos ||
           kind.find("class") != std::string_view::npos || kind == "struct_item" || kind == "enum_item" ||
           kind == "union_item" || kind == "type_spec" || kind == "type_alias");
}

}  // namespace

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
    if (!import && module_imported_.count(name)) module_rebound_.try_emplace(name, at);
    return;
  }
  std::vector<LocalName>& bound = local_names_[name];
  drop_ended_scopes(bound, at);
  LocalName b{binds_hoisted_ ? scope->first : at, scope->first, scope->second, import};
  b.type_item = binds_type_item_;
  b.value = binds_value_ && !import;
  b.name_at = name_at;
  // Where the language has type facts, a value's name is declared in its
  // scope: a namesake's type outside the scope is none of its own.
  if (b.value && facts_ != nullptr && usable_name(name) && name != "_")
    bindings_.push_back({RefText::slice(name), std::nullopt, at, u8(BindOrigin::Declared), name_at, scope->first,
                         scope->second});
  if (import) b.statement = binds_import_ ? import_at_ : at;
  if (binds_definitions_) b.definition = definition_at(name, name_at, *scope);
  if (b.definition != kNoDefinition) nested_definitions_.insert(name);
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
  // Ruby's `a, (b, *c) = ...` and `|(x, y)|`: every name of the list.
  if (kind == "left_assignment_list" || kind == "destructured_left_assignment" || kind == "rest_assignment" ||
      kind == "destructured_parameter") {
    for_named_children(target, each);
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
      const auto id = target.doc().lang().field_to_id(f);
      if (!id) continue;
      if (!pelnar_field_may_repeat(target.raw(), *id)) {
        if (auto c = target.field_by_id(*id)) {
          each(*c);
          return;
        }
        continue;
      }
      bool any = false;
      for (const Node& c : target.field_children_by_id(*id)) {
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

void Walker::apply_local_bind(const Node& n, const LocalBindData& b) {
  const std::string_view kind = n.kind();
  if (!b.inner && !module_imported_.empty()) {
    // A binding at the top level, outside every function and type body,
    // after an import of the name rebinds what the import bound. (A class
    // or function defined under the name is one of the file's own
    // definitions, which a call through the name finds as it is.)
    bool top = top_level() && kind != "class_definition" && kind != "function_definition";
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
  if (!scope && b.hoisted && !b.inner) note_top_definitions(n, b);
  if (scope) {
    // A declaration may be one of the file's definitions (a function
    // declared in the caller's function); a parameter never is.
    binds_definitions_ = !b.inner;
    binds_type_item_ = kind == "struct_item" || kind == "enum_item" || kind == "union_item";
    binds_value_ = binds_values(kind, b);
    // `const { h } = require("./m")` in a function binds h to the import.
    binds_import_ = false;
    if (kind == "variable_declarator")
      if (auto value = n.field("value"); value && value->kind() == "call_expression")
        if (auto f = value->field("function"); f && f->text() == "require") {
          binds_import_ = true;
          import_at_ = start_of(*value);
        }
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
  binds_type_item_ = false;
  binds_value_ = false;
}

// Whether the calling function binds `name` at `at` by anything but an
// import (a local class, a local of any value), not counting the names
// written in the byte range `except` (a declaration's own: the type of `var
// conn conn` or of a parameter `conn conn` is read outside its names).
bool Walker::bound_locally(std::string_view name, uint32_t at, std::pair<uint32_t, uint32_t> except) const {
  auto it = local_names_.find(name);
  if (it == local_names_.end()) return false;
  for (const LocalName& b : it->second)
    if (!b.import && b.at <= at && b.scope_start <= at && at < b.scope_end &&
        !(except.first <= b.name_at && b.name_at < except.second))
      return true;
  return false;
}

// Whether a name the calling function binds to a value (not an import, not
// a function or type it declares) holds `name` at `at`.
bool Walker::binds_value(std::string_view name, uint32_t at) const {
  auto it = local_names_.find(name);
  if (it == local_names_.end()) return false;
  const std::vector<LocalName>& bound = it->second;
  for (auto b = bound.rbegin(); b != bound.rend(); ++b)
    if (b->at < at && b->scope_start <= at && at < b->scope_end) return b->value;
  return false;
}

// A hoisted declaration outside every function, type and namespace body
// that is one of the file's definitions.
void Walker::note_top_definitions(const Node& n, const LocalBindData& b) {
  if (!tracks_call_sites_ || !top_level() || innermost(mod_slot_) != kNoScope) return;
  for (const Node& t : binding_targets(n, b.target)) {
    if (!(kinds_.of(t.raw()) & kNameKind) || ts_node_named_child_count(t.raw()) != 0) continue;
    const uint32_t start = definition_at(t.text(), start_of(t), {0, UINT32_MAX});
    if (start != kNoDefinition) top_definitions_.try_emplace(t.text(), start);
  }
}

// The bare calls no scope's binding took whose name both a top-level
// definition and a definition inside a function scope declare: the
// top-level one's (Local, with its start), so the nested namesake is never
// a candidate of theirs. A call inside a namespace (its qualifier) keeps
// the namespace's own members first.
void Walker::settle_top_definitions() {
  for (const std::string_view name : nested_definitions_) {
    const auto top = top_definitions_.find(name);
    const auto sites = call_sites_.find(name);
    if (top == top_definitions_.end() || sites == call_sites_.end()) continue;
    LocalName b;
    b.definition = top->second;
    for (CallSite& s : sites->second) {
      if (s.bound) continue;
      auto* ref = std::get_if<RawRef>(&walk_.pending[s.pending]);
      if (ref == nullptr || ref->sub != u8(CallSub::Bare) || ref->qualifier || ref->alias) continue;
      bind_to(*ref, b);
      s.bound = true;
    }
  }
}

}  // namespace pelnar::references
