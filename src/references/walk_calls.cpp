// Calls in the reference walk: the callee and how it is qualified (a path,
// a receiver, a bare name and what binds it), and the arguments.
#include "references/walker.h"

#include <algorithm>
#include <cctype>

#include "util/arity.h"
#include "util/unicode.h"

namespace pelnar::references {

namespace {

constexpr size_t kMaxArguments = 65536;

// The namespaces around a bare call it lists at most.
constexpr size_t kMaxEnclosingModules = 16;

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

// A receiver written as a path of simple names (`Outer.Inner`,
// `B.Companion`, `Outer::Mid::Inner`, a leading `::` dropped): its
// segments joined by "::", the path a qualifier is matched by scope by
// scope. None for one segment, for anything but simple names, and for a
// path led by the caller's own object or its base's.
std::optional<std::string> written_path(std::string_view text, std::span<const std::string> self_receivers) {
  if (text.starts_with("::")) text.remove_prefix(2);
  if (text.empty() || text.size() > 256) return std::nullopt;
  std::string path;
  size_t segments = 0;
  while (true) {
    const size_t dot = text.find('.'), colons = text.find("::");
    const size_t cut = std::min(dot, colons);
    const std::string_view seg = text.substr(0, cut);
    if (!usable_name(seg)) return std::nullopt;
    if (segments == 0 && (seg == "super" || contains_text(self_receivers, seg))) return std::nullopt;
    if (segments++ != 0) path += "::";
    path += seg;
    if (cut == std::string_view::npos) break;
    text.remove_prefix(cut + (cut == dot ? 1 : 2));
  }
  if (segments < 2) return std::nullopt;
  return path;
}

// The receiver kinds a path of scopes is written as: a Kotlin or Swift
// navigation, a script's member access, a Ruby scope resolution, a Perl
// package name.
bool is_scope_path_kind(std::string_view k) {
  return k == "navigation_expression" || k == "member_expression" || k == "scope_resolution" || k == "package_name";
}

}  // namespace

void Walker::apply_call(const Node& n, const CallSpecData& e) {
  if (!skip_.empty()) {
    if (auto it = skip_.find(n.raw().id); it != skip_.end()) {
      skip_.erase(it);
      return;
    }
  }
  // A call that is another call's callee is read with that call: one of
  // the same kind (`f()()`), or one without arguments of its own (Perl's
  // bareword inside the call that holds its arguments).
  if (auto p = parent())
    if (const CallSpecData* outer = call_entry_of(*p); outer && (same_kind_as_parent(n, *p) || !argument_list(n)))
      if (auto inner = select(*p, outer->callee); inner && *inner == n) return;
  const Selected sc = selected(n, std::span<const SelData>(&e.callee, 1));
  std::optional<Node> c = sc.node;
  if (!c) return;
  bool deeper_callee = false;
  Node holder = n;  // the call whose callee `c` is
  while (const CallSpecData* entry = call_entry_of(*c)) {
    auto deeper = select(*c, entry->callee);
    if (!deeper) break;
    holder = *c;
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
      if (a && container && (rule.callee == "alias" || rule.callee == "import") &&
          (a->kind() == "alias" || a->kind() == "dot"))
        note_module_directive(rule.callee == "import", *a, *container);
      auto entity = outer_.at(start_of(n));
      if (!entity || !a) return;
      auto target = callee_name(*a, kinds_);
      if (!target) target = literal_import_name(*a);
      if (!target) return;
      // A require inside a function binds only there.
      const bool local = !spec_.local_scope_flags.empty() && local_scope();
      RawRef ref;
      ref.name = RefText::slice(*target);
      if (local) ref.sub = u8(CallSub::LocalImport);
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
        imported_names(*pattern, *target, *entity, n, local);
      return;
    }
    if (auto args = first_child_of_kinds(n, {"arguments"}))
      if (auto d = named_child_at(*args, 0); d && call_entry_of(*d)) skip_.insert(d->raw().id);
    return;
  }

  auto entity = cursor_.enclosing(start_of(n));
  if (!entity) return;
  if (split_declaration(*name)) return;
  RawRef ref;
  ref.name = RefText::slice(*name);
  ref.entity = *entity;
  ref.start = start_of(n);
  ref.end = end_of_processed(n);
  ref.kind = u8(RefKind::Call);
  ref.sub = u8(CallSub::Plain);
  // The arguments of the call whose callee is named, with a Kotlin
  // trailing lambda the call around it passes (`g(1) { }`); none known for
  // a call of what another call returns (`f()()`).
  if (!deeper_callee) ref.call_arity = argument_count(n);
  else if (holder != n) ref.call_arity = trailing_lambda_count(n, holder);
  std::optional<Node> scope = e.scope_field ? n.field(*e.scope_field) : std::nullopt;
  std::optional<Node> package;
  if (!scope && !e.receiver_field && !spec_.package_scope_kind_ids.empty())
    package = first_child_of_kinds(holder, {"package_name"});
  if (package) {
    // `A::B::helper()`: the sub of package A::B.
    ref.qualifier = RefText::slice(util::trim_white_space(package->text()));
    ref.sub = u8(CallSub::Qualified);
  } else if (auto ns = spec_.package_scope_kind_ids.empty() ? std::nullopt : namespace_path(*c)) {
    // `\App\Other\fmt()`, `namespace\fmt()`: the function of that
    // namespace (of none: a function outside every namespace).
    ref.sub = u8(ns->empty() ? CallSub::Bare : CallSub::Qualified);
    if (!ns->empty()) ref.qualifier = RefText::slice(*ns);
  } else if (scope) {
    ref.qualifier = qualifier_name(*scope, data_.self_receivers, *entity, identities_);
    ref.sub = u8(CallSub::Qualified);
    // A class a PHP `use` names (`use A\Util as U; U::make()`): that class,
    // as a path.
    if (ref.qualifier && !module_aliases_.empty())
      if (std::optional<std::string> full = module_alias_at(ref.qualifier->view(), start_of(n)))
        ref.qualifier = RefText::owned(*full);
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
  } else if (auto first = named_child_at(n, 0); first && start_of(*first) < start_of(*c)) {
    // A grammar that names no receiver field (Perl's `$o->m()`,
    // `Pkg->m()`): the child before the callee is the receiver.
    method_receiver(*first, *entity, ref);
    // Perl's `$self->SUPER::m()`: the method of the package's base.
    if (first_child_of_kinds(n, {"super"})) perl_super(ref);
  }
  // A type the body of a type around the call declares is named by its
  // simple name there: the qualifier is its path (`App::Config`).
  if ((ref.sub == u8(CallSub::Qualified) || ref.sub == u8(CallSub::NamedReceiver)) && ref.qualifier &&
      data_.bare_calls == BareCalls::ImplicitReceiver && typefacts::is_simple_name(ref.qualifier->view()))
    if (auto path = nested_type_path(ref.qualifier->view())) ref.qualifier = RefText::owned(std::move(*path));
  // Rust: a path led by a type the calling function declares itself
  // (`struct Point; impl Point { .. }` in its body, then `Point::new()`)
  // names that local item, never a namesake outside the function.
  if (data_.file_modules && ref.sub == u8(CallSub::Qualified) && ref.qualifier)
    if (type_declared_locally(ref.qualifier->view().substr(0, ref.qualifier->view().find("::")), ref.start)) {
      ref.sub = u8(CallSub::Local);
      ref.qualifier.reset();
      ref.alias.reset();
    }
  // A type parameter as the qualifier (`P::f(x)` with `P: Trait`) names no
  // type of the tree: the member is matched by name alone.
  if (ref.sub == u8(CallSub::Qualified) && ref.qualifier && is_type_param(ref.qualifier->view(), ref.start)) {
    ref.qualifier.reset();
    ref.sub = u8(CallSub::SelfOrUnknown);
  }
  if (ref.sub == u8(CallSub::NamedReceiver) && ref.qualifier && !module_imported_.empty())
    if (auto m = module_imported_.find(module_head(ref.qualifier->view())); m != module_imported_.end()) {
      if (tracks_call_sites_) module_call_sites_[*m].emplace_back(walk_.pending.size(), ref.start);
      module_call_places_.push_back({walk_.pending.size(), ref.start, top_level(), imported_locally(*m, ref.start)});
    }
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
  // (Kotlin's type facts type receivers only: its argument lists are read
  // for their count, not recorded.)
  if (facts_ != nullptr && !(doc_->lang().is_builtin() && doc_->lang().builtin() == language::SupportLang::Kotlin))
    record_arguments(n, ref.args);
  walk_.pending.emplace_back(std::move(ref));
}

void Walker::method_receiver(const Node& r, uint64_t entity, RawRef& ref) {
  if (contains_text(data_.self_receivers, "this") && util::trim_white_space(r.text()) == "super") {
    super_receiver(ref);
    return;
  }
  if (r.kind() == "atom") {
    // An Erlang module called from Elixir (`:util.helper()`): the module
    // is its file (`util.erl`, `-module(util)`).
    const std::string_view text = util::trim_white_space(r.text());
    if (text.starts_with(':') && usable_name(text.substr(1))) {
      ref.sub = u8(CallSub::Qualified);
      ref.qualifier = RefText::slice(text.substr(1));
      return;
    }
  }
  if (r.kind() == "alias") {
    // An Elixir module's name (`MyApp.Util`), or an alias of one: the
    // module's whole name.
    const std::string_view text = util::trim_white_space(r.text());
    if (!text.empty() && text.size() <= 256 && !has_white_space(text)) {
      ref.sub = u8(CallSub::NamedReceiver);
      std::optional<std::string> full = module_alias_at(text, start_of(r));
      ref.qualifier = full ? RefText::owned(std::move(*full)) : RefText::slice(text);
      return;
    }
  }
  auto [cls, text] = classify_receiver(r, data_.self_receivers, entity, identities_);
  if (!text && is_scope_path_kind(r.kind()))
    if (auto path = written_path(util::trim_white_space(r.text()), data_.self_receivers)) {
      // `Outer.Inner.h()`: the scopes the path names.
      cls = u8(CallSub::NamedReceiver);
      text = RefText::owned(std::move(*path));
    }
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
  // A name the calling function binds to a value (a parameter, a receiver,
  // a local) is that value, never a type or module of the name (`conn` of
  // `func Dial(conn net.Conn)` beside a `type conn`): what the value's type
  // is decides, where the type facts read it.
  if (cls == u8(CallSub::NamedReceiver) && text) {
    const std::string_view path = text->view();
    if (binds_value(path.substr(0, std::min(path.find('.'), path.find("::"))), start_of(r))) {
      cls = u8(CallSub::SelfOrUnknown);
      text.reset();
    }
  }
  ref.sub = cls;
  ref.qualifier = std::move(text);
  const bool self = cls == u8(CallSub::SelfOrUnknown) &&
                    contains_text(data_.self_receivers, util::trim_white_space(r.text()));
  // `this.m()` in an anonymous class's body or an extension function: the
  // class's own method (no definition of the index), or the member of its
  // base or the extension's receiver type, which may hold any name.
  const InnerReceiver* inner = self ? inner_receiver(ref.start) : nullptr;
  if (inner != nullptr &&
      std::find(inner->declared.begin(), inner->declared.end(), ref.name.view()) != inner->declared.end()) {
    ref.sub = u8(CallSub::Local);
    ref.qualifier.reset();
    return;
  }
  if (inner != nullptr && !inner->type.empty()) {
    ref.qualifier = RefText::slice(inner->type);
    ref.alias = RefText::owned("?\x1e" + std::string(inner->written));
  } else if (self && ref.qualifier) {
    // `this.m()`: the caller's type, then the bases its header names and
    // the enclosing types, as for an implicit receiver, but no companion
    // object (whose members are no members of the instance).
    std::optional<std::string_view> own = ref.qualifier->view();
    std::optional<std::string> own_path;
    if (auto reach = reached_owners(own, false, &own_path)) ref.alias = RefText::owned(std::move(*reach));
    if (own_path) ref.qualifier = RefText::owned(std::move(*own_path));
  }
  if (facts_ != nullptr)
    if (auto simple = simple_receiver_text(r, kinds_)) ref.receiver_name = RefText::slice(*simple);
}

// Whether the call being walked is the rest of a declaration a macro before its type
// made the grammar split in two (`API T* f(void);` read as a declaration
// `API T` missing its ';', then a statement `*f(void);`): a declaration,
// no call. The statement holds the call through `*`s alone and follows the
// declaration at once (a name's last character before it), so the
// declaration is looked for only there. A name written in capitals alone
// is a macro a declaration ends with (`Mutex* mu_ GUARDED_BY(lock_);`),
// which is used there.
bool Walker::split_declaration(std::string_view name) const {
  if (!has_declarations_) return false;
  if (std::none_of(name.begin(), name.end(), [](char ch) { return ch >= 'a' && ch <= 'z'; })) return false;
  size_t i = ancestors();
  if (i == 0) return false;
  --i;
  while (i > 0 && ancestor(i).kind() == "pointer_expression") --i;
  const Node statement = ancestor(i);
  if (statement.kind() != "expression_statement" || !statement.text().ends_with(';')) return false;
  const std::string_view before = doc_->text_between(0, start_of(statement));
  const size_t last = before.find_last_not_of(" \t\r\n");
  if (last == std::string_view::npos) return false;
  const unsigned char ch = static_cast<unsigned char>(before[last]);
  if (!(std::isalnum(ch) || ch == '_')) return false;
  const std::optional<Node> prev = statement.prev();
  if (!prev || prev->kind() != "declaration" || prev->child_count() == 0) return false;
  const std::optional<Node> end = prev->child(prev->child_count() - 1);
  return end && end->kind() == ";" && end->is_missing();
}

// Perl's `$self->SUPER::m()` in a package whose bases the file names
// (`our @ISA = ('Base')`, `use parent -norequire, 'Base'`, `use base
// 'Base'`): `super.m()` of the first, the others reached after it; in a
// package whose bases are not named, a call of an unknown receiver's
// method, matched by name alone and never the caller.
void Walker::perl_super(RawRef& ref) {
  if (!perl_bases_) perl_bases_ = read_perl_bases(doc_->src());
  const std::optional<std::string_view> package = package_at(ref.start);
  auto it = perl_bases_->find(package ? std::string(*package) : std::string("main"));
  ref.receiver_name.reset();
  ref.sub = u8(CallSub::SelfOrUnknown);
  ref.qualifier.reset();
  ref.alias.reset();
  if (it == perl_bases_->end() || it->second.empty()) return;
  ref.qualifier = RefText::owned(it->second.front());
  std::string reach("^");
  for (size_t b = 1; b < it->second.size(); ++b) {
    reach.push_back('\x1e');
    reach.append(it->second[b]);
  }
  ref.alias = RefText::owned(std::move(reach));
}

// The namespace a PHP name written from the global namespace
// (`\App\Other\fmt`) or from the current one (`namespace\fmt`) names:
// empty for the global namespace, none for any other name (a relative
// one may start with an alias a `use` declares).
std::optional<std::string_view> Walker::namespace_path(const Node& callee) {
  const std::string_view kind = callee.kind();
  const std::string_view text = util::trim_white_space(callee.text());
  const size_t last = text.rfind('\\');
  if (last == std::string_view::npos) return std::nullopt;
  if (kind == "relative_name" && text.starts_with("namespace")) {
    const std::optional<std::string_view> current = package_at(start_of(callee));
    return current ? *current : std::string_view{};
  }
  if (kind != "qualified_name" || !text.starts_with('\\')) return std::nullopt;
  return text.substr(1, last == 0 ? 0 : last - 1);
}

namespace {

// Whether a bare word whose parent is `p` stands where Ruby reads an
// expression: a statement, an argument, an operand, a receiver, a value
// assigned, a condition, an element; not a name being declared, assigned,
// called as a method or written as a key.
bool word_is_expression(const Node& word, const Node& p) {
  static constexpr std::string_view kHolders[] = {
      "body_statement", "block_body",  "then",  "else",   "ensure",      "do",          "begin",
      "program",        "argument_list", "interpolation", "array", "binary", "unary", "right_assignment_list",
      "parenthesized_statements", "conditional", "splat_argument", "hash_splat_argument", "block_argument",
      "range",          "return",      "if_modifier", "unless_modifier", "while_modifier", "until_modifier"};
  const std::string_view k = p.kind();
  for (std::string_view h : kHolders)
    if (k == h) return true;
  auto is_field = [&](const char* field) {
    const std::optional<Node> f = p.field(field);
    return f && *f == word;
  };
  if (k == "call") return is_field("receiver");
  if (k == "assignment" || k == "operator_assignment") return is_field("right");
  if (k == "pair") return is_field("value");
  if (k == "element_reference") return is_field("object");
  if (k == "if" || k == "unless" || k == "while" || k == "until" || k == "case" || k == "when")
    return is_field("condition") || is_field("value") || is_field("pattern");
  return false;
}

}  // namespace

// A bare word no local variable holds, inside a method: a call of the
// receiver's method, read as a bare call (Ruby's `helper` for
// `self.helper()`).
void Walker::apply_word_call(const Node& n) {
  const std::optional<Node> p = parent();
  if (!p || !word_is_expression(n, *p)) return;
  if (innermost(scope_slot_) == kNoScope) return;
  const std::string_view name = n.text();
  if (!usable_name(name)) return;
  auto entity = cursor_.enclosing(start_of(n));
  if (!entity) return;
  RawRef ref;
  ref.name = RefText::slice(name);
  ref.entity = *entity;
  ref.start = start_of(n);
  ref.end = end_of_processed(n);
  ref.kind = u8(RefKind::Call);
  ref.sub = u8(CallSub::Plain);
  // A local variable's word is no call at all.
  if (classify_bare(*entity, ref, true) != nullptr) return;
  // A word reaches the receiver's types as a call does, but what else
  // bears the name only as a guess: a word is as often an accessor an
  // `attr_reader` declares, or a method of a module an include brings in,
  // neither of which the index holds (the '?' mark).
  if (ref.qualifier) {
    std::string reach = ref.alias ? std::string(ref.alias->view()) : std::string("!");
    reach[0] = '?';
    ref.alias = RefText::owned(std::move(reach));
  }
  walk_.pending.emplace_back(std::move(ref));
}

// A call of a name a binding of the calling function holds: Local (with
// the start of the definition it binds, when it binds one of the file's),
// or LocalImport (with the start of the import statement).
void Walker::bind_to(RawRef& ref, const LocalName& b) {
  ref.sub = u8(b.import ? CallSub::LocalImport : CallSub::Local);
  ref.qualifier.reset();
  ref.alias.reset();
  if (b.import) ref.alias = RefText::owned(std::to_string(b.statement));
  else if (b.definition != kNoDefinition) ref.alias = RefText::owned(std::to_string(b.definition));
}

// A bare call: of a name bound earlier in a function scope holding it, or
// else, where the language scopes bare calls, of a module's name or (with
// an implicit receiver) a member of the caller's type. Returns the binding
// the call was read as, if any.
const Walker::LocalName* Walker::classify_bare(uint64_t entity, RawRef& ref, bool word) {
  // Where bare words are calls, a local variable masks only a word: a call
  // written as one (`helper()`) is the method's whatever the locals are.
  const bool masks = word || spec_.word_call_kind_ids.empty();
  if (auto it = !masks || local_names_.empty() ? local_names_.end() : local_names_.find(ref.name.view());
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
  if (!packages_.empty() && data_.bare_calls != BareCalls::ImplicitReceiver)
    if (auto package = package_at(ref.start)) {
      // Perl's and PHP's bare names are looked up in the package or
      // namespace the call is declared in first.
      ref.sub = u8(CallSub::Bare);
      ref.qualifier = RefText::slice(*package);
      return nullptr;
    }
  if (data_.bare_calls == BareCalls::Unscoped) return nullptr;
  ref.sub = u8(CallSub::Bare);
  if (data_.bare_calls == BareCalls::ImplicitReceiver) {
    // A Ruby word reaches the caller's type and its bases, never an
    // enclosing module's methods (Ruby looks a method up by the receiver's
    // class, not by where the code stands).
    implicit_receiver(entity, ref, word);
    return nullptr;
  }
  if (data_.file_modules) {
    // Rust: an enum's variant is in scope only where a `use` brings it in;
    // such a call gets a reach list of nothing more (the '!' mark), which
    // lets it reach a variant.
    if (rust_glob_type_ || rust_used_.count(ref.name.view())) ref.alias = RefText::owned(std::string("!"));
    return nullptr;
  }
  // A TypeScript namespace's body: a bare call names the namespace's own
  // members first (and those its declarations in other files export), then
  // those of the namespaces around it, then the module's ('!': no type's
  // member besides).
  if (const size_t m = innermost(mod_slot_); m != kNoScope) {
    std::optional<std::string_view> inner;
    std::string around = "!";
    size_t count = 0;
    for (size_t i = m; i != kNoScope && count < kMaxEnclosingModules; i = outer(mod_slot_, i), ++count) {
      const std::optional<Node> name = child_in(ancestor(i), FieldKey::Name);
      const std::string_view text = name ? util::trim_white_space(name->text()) : std::string_view{};
      if (text.empty() || has_white_space(text)) continue;
      if (!inner) {
        inner = text;
      } else {
        around.push_back('\x1e');
        around.append(text);
      }
    }
    if (inner) {
      ref.qualifier = RefText::slice(*inner);
      ref.alias = RefText::owned(std::move(around));
    }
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

namespace {

bool is_comment_kind(std::string_view k) {
  return k == "comment" || k == "line_comment" || k == "block_comment" || k == "multiline_comment";
}

// An argument that passes a collection's elements as several arguments.
bool is_spread_kind(std::string_view k) {
  return k == "spread_element" || k == "list_splat" || k == "dictionary_splat" || k == "splat_argument" ||
         k == "hash_splat_argument" || k == "spread_argument" || k == "dictionary_splat_pattern" ||
         k == "spread_expression";
}

// Whether an argument node spreads a collection: the spread operator as a
// token of its own, or a spread expression (Kotlin's `*xs`).
bool has_spread(const Node& x) {
  const TSNode raw = x.raw();
  const uint32_t n = ts_node_child_count(raw);
  for (uint32_t i = 0; i < n; ++i) {
    const TSNode c = ts_node_child(raw, i);
    const std::string_view k = ts_node_type(c);
    if (ts_node_is_named(c) ? is_spread_kind(k) : k == "*") return true;
  }
  return false;
}

}  // namespace

// How many arguments the call `n` passes as its argument list writes them
// (a Kotlin trailing lambda is one more); kUnknownCount without a list, or
// where an argument spreads a collection over several parameters.
uint8_t Walker::argument_count(const Node& n) const {
  const std::optional<Node> a = argument_list(n);
  if (!a) return util::kUnknownCount;
  size_t count = 0;
  bool known = true;
  auto add = [&](const Node& x) {
    const uint8_t k = argument_kind(x.kind_id());
    if (k == kArgumentSkipped) return true;
    if (k == kArgumentList) {
      for_named_children(x, [&](const Node& v) {
        if (is_comment_kind(v.kind())) return true;
        if (has_spread(v)) known = false;
        ++count;
        return known;
      });
      return known;
    }
    if (k == kArgumentSpread) known = false;
    ++count;
    return known;
  };
  if (a->kind() == "value_arguments") add(*a);
  else for_named_children(*a, add);
  if (!known || count >= util::kUnknownCount) return util::kUnknownCount;
  return static_cast<uint8_t>(count);
}

uint8_t Walker::argument_kind(uint16_t kind) const {
  if (kind < argument_kinds_.size() && argument_kinds_[kind] != 0) return argument_kinds_[kind];
  if (argument_kinds_.size() <= kind) argument_kinds_.resize(size_t{kind} + 1, 0);
  const char* name = language_ != nullptr ? ts_language_symbol_name(language_, kind) : nullptr;
  const std::string_view k = name != nullptr ? std::string_view(name) : std::string_view();
  uint8_t t = kArgumentCounted;
  if (is_comment_kind(k) || k == "type_arguments") t = kArgumentSkipped;
  else if (k == "value_arguments") t = kArgumentList;
  else if (is_spread_kind(k)) t = kArgumentSpread;
  argument_kinds_[kind] = t;
  return t;
}

// The arguments of `inner` (whose callee the call is named by) and the
// lambdas `outer`, the call around it, passes after it (Kotlin's `g(1) {
// }`, read as a call of `g(1)`); unknown where `outer` passes anything
// else, which makes it a call of what `inner` returns.
uint8_t Walker::trailing_lambda_count(const Node& outer, const Node& inner) const {
  const std::optional<Node> a = argument_list(outer);
  if (!a || a->kind() != "call_suffix") return util::kUnknownCount;
  const std::optional<Node> parent = inner.parent();
  if (!parent || !(*parent == outer)) return util::kUnknownCount;
  size_t lambdas = 0;
  bool other = false;
  for_named_children(*a, [&](const Node& x) {
    if (x.kind() == "annotated_lambda") ++lambdas;
    else if (!is_comment_kind(x.kind())) other = true;
    return !other;
  });
  const uint8_t before = argument_count(inner);
  if (other || lambdas == 0 || before == util::kUnknownCount || before + lambdas >= util::kUnknownCount)
    return util::kUnknownCount;
  return static_cast<uint8_t>(before + lambdas);
}

std::optional<Node> Walker::argument_list(const Node& n) const {
  // A call's list is asked for up to three times as the call is read: the
  // last answer is kept.
  const TSNode raw = n.raw();
  if (raw.id == arguments_of_.id && raw.context[0] == arguments_of_.context[0] && raw.tree == arguments_of_.tree)
    return arguments_;
  std::optional<Node> a = child_in(n, FieldKey::Arguments);
  if (!a) a = first_child_of_kinds(n, {"argument_list", "call_suffix", "arguments"});
  arguments_of_ = raw;
  arguments_ = a;
  return a;
}

void Walker::record_arguments(const Node& n, std::vector<RawArg>& args) {
  std::optional<Node> a = argument_list(n);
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

}  // namespace pelnar::references
