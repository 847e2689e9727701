// Implicit receivers in the reference walk: the type bodies around a call,
// their names, bases and companions, and what a call on the caller's own
// object reaches through them; the package or namespace a bare call is
// declared in.
#include "references/walker.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <unordered_set>

#include "references/reach_marks.h"
#include "util/unicode.h"

namespace pelnar::references {

namespace {

// The enclosing types a bare call's implicit receiver lists at most.
constexpr size_t kMaxEnclosingTypes = 16;
// The names (bases, enclosing types, companions) the list holds at most:
// real headers name a few bases, rarely a few dozen, and a list of every
// base on each call would make a class naming thousands of bases, called
// thousands of times in its body, cost their product.
constexpr size_t kMaxReachedOwners = 64;

// How deep below a type's declaration the declaration of a type its body
// declares lies: its body, then (C++) a field declaration.
constexpr size_t kMaxMemberDepth = 3;

// A clause of a type's header naming its bases.
bool is_base_clause_kind(std::string_view k) {
  static constexpr std::string_view kKinds[] = {
      "superclass",   "super_interfaces",      "base_class_clause", "base_list",     "delegation_specifier",
      "delegation_specifiers", "inheritance_specifier", "extends_clause", "class_heritage", "interfaces"};
  for (std::string_view want : kKinds)
    if (k == want) return true;
  return false;
}

// A base written as a path (`ns::A`, `N::A`, `p.Base`), as it is written up
// to its type arguments; none for a simple name or another form.
std::optional<std::string_view> base_path(const Node& n) {
  std::string_view text = util::trim_white_space(n.text());
  text = util::trim_white_space(text.substr(0, text.find('<')));
  if (text.empty() || text.size() > 256 || has_white_space(text)) return std::nullopt;
  bool path = false;
  for (std::string_view rest = text;;) {
    const size_t colons = rest.find("::"), dot = rest.find('.');
    const size_t cut = std::min(colons, dot);
    if (!usable_name(rest.substr(0, cut))) return std::nullopt;
    if (cut == std::string_view::npos) break;
    path = true;
    rest = rest.substr(cut + (cut == colons ? 2 : 1));
  }
  if (!path) return std::nullopt;
  return text;
}

}  // namespace

// A bare call with an implicit receiver: the caller's type is the
// qualifier, and `alias` lists what else the receiver reaches, in the order
// the language looks: the bases the type's header names (and a Kotlin
// class's companion objects), then each enclosing type and its bases. The
// list starts with '?' when some type there names a base (which may
// inherit from one this file does not show), else with '!'; a '~' follows
// when the caller's type is partial (its members in other files are its
// own). A call in no type body the walk sees (an out-of-line `T::f`, whose
// `T` may as well be a namespace) has no such list. The list names the
// innermost kMaxEnclosingTypes types only, and kMaxReachedOwners names in
// all; a list cut there starts with '?' and a '+' follows the marks, as
// more types may be reached (a member of one past the cut is a guess by
// name). Real code nests a few types and names a few bases, and a list of
// every enclosing type and base on each call would make a file of types
// nested thousands deep cost its depth squared, and a class naming
// thousands of bases cost their number times its calls. A type declared in another type's body is written as
// a path (`Outer::Inner`), the qualifier too, so that it is told from a
// type of the same name declared elsewhere.
// With `own_type_only` the list names the caller's type's bases alone.
void Walker::implicit_receiver(uint64_t entity, RawRef& ref, bool own_type_only) {
  if (const InnerReceiver* inner = inner_receiver(ref.start)) {
    // A method the anonymous class declares: its own, which is no
    // definition of the index (never the enclosing class's namesake).
    if (std::find(inner->declared.begin(), inner->declared.end(), ref.name.view()) != inner->declared.end()) {
      ref.sub = u8(CallSub::Local);
      ref.qualifier.reset();
      ref.alias.reset();
      return;
    }
    if (!inner->type.empty()) {
      inner_receiver_reach(entity, ref, *inner);
      return;
    }
  }
  std::optional<std::string_view> own = enclosing_type(entity, identities_);
  std::optional<std::string> own_path;
  std::optional<std::string> reach = reached_owners(own, true, &own_path, own_type_only ? 1 : kMaxEnclosingTypes);
  if (!own) {
    // Outside every type, a C++ namespace's body: its own definitions
    // first, as name lookup goes from the namespace outwards, and no
    // type's member ('!': nothing else is reached through a receiver).
    if (!packages_.empty()) {
      if (auto package = package_at(ref.start)) ref.qualifier = RefText::slice(*package);
      // Inside a namespace, an anonymous one too: not at file scope.
      if (!packages_.empty()) ref.alias = RefText::owned(std::string("!"));
    }
    return;
  }
  // Elixir: the modules an `import` in scope names, after the caller's
  // own; one may lie outside the tree (the '?' mark).
  if (!module_imports_.empty() && !reach) reach = imported_modules_at(ref.start);
  // The types a static import brings in, after every type the receiver
  // reaches; where a base lies outside what the file shows, it may hold
  // the name, and the import is left to the guesses.
  if (reach && reach->starts_with('!'))
    for (const std::string& type : static_imports_) {
      reach->push_back('\x1e');
      reach->push_back(kOuterMark);
      reach->append(type);
    }
  ref.qualifier = RefText::owned(own_path ? std::move(*own_path) : std::string(*own));
  if (reach) ref.alias = RefText::owned(std::move(*reach));
}

namespace {

// A type as written up to its type arguments and a trailing `?` (`p.Base`
// of `p.Base<T>`), and its last segment; none for any other form.
std::optional<std::pair<std::string_view, std::string_view>> written_type(const Node& n) {
  std::string_view text = util::trim_white_space(n.text());
  text = util::trim_white_space(text.substr(0, text.find('<')));
  while (text.ends_with('?')) text.remove_suffix(1);
  if (text.empty() || text.size() > 256 || has_white_space(text)) return std::nullopt;
  const size_t dot = text.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? text : text.substr(dot + 1);
  if (!usable_name(last)) return std::nullopt;
  return std::pair{text, last};
}

bool is_receiver_type_kind(std::string_view k) { return k == "user_type" || k == "nullable_type"; }

}  // namespace

// The receiver a call at `at` has in place of the type around it: the
// anonymous class whose body holds it (inside the innermost type body), or
// the Kotlin extension function holding it (inside that and any anonymous
// class); none where the type around it is the receiver.
const Walker::InnerReceiver* Walker::inner_receiver(uint32_t at) {
  const size_t type = innermost(type_slot_);
  const size_t anon = innermost(anon_slot_);
  const size_t fun = nested_classes_static_ ? innermost(fun_slot_) : kNoScope;
  auto inside = [&](size_t slot, size_t other) { return slot != kNoScope && (other == kNoScope || slot > other); };
  auto read = [&](size_t slot) -> const InnerReceiver* {
    const Node n = ancestor(slot);
    auto [it, fresh] = inner_receivers_.try_emplace((uint64_t{start_of(n)} << 16) | n.kind_id());
    InnerReceiver& r = it->second;
    if (fresh) {
      if (n.kind() == "function_declaration") {
        // `fun T.f()`: a type written before the function's name; a type
        // parameter's first bound stands for it (`fun <T : Sink> T.f()`).
        std::optional<Node> receiver, params;
        for_named_children(n, [&](const Node& c) {
          const std::string_view k = c.kind();
          if (k == "type_parameters") params = c;
          else if (is_receiver_type_kind(k)) receiver = c;
          return k != "simple_identifier";
        });
        std::optional<std::pair<std::string_view, std::string_view>> t;
        if (receiver) t = written_type(*receiver);
        if (t && params)
          for_named_children(*params, [&](const Node& p) {
            std::optional<Node> name, bound;
            for_named_children(p, [&](const Node& c) {
              if (!name && c.kind() == "type_identifier") name = c;
              else if (name && is_receiver_type_kind(c.kind())) bound = c;
              return !bound;
            });
            if (!name || name->text() != t->first) return true;
            t = bound ? written_type(*bound) : std::nullopt;
            return false;
          });
        if (t) {
          r.written = t->first;
          r.type = t->second;
          r.body_start = start_of(n);
          r.body_end = end_of(n);
          r.extension = true;
        }
      } else {
        // `new T() { ... }`, `object : T { ... }`: the created type, the
        // methods the body declares.
        std::optional<Node> body = first_child_of_kinds(n, {"class_body"});
        std::optional<Node> base = n.field("type");
        if (!base)
          if (auto spec = first_child_of_kinds(n, {"delegation_specifier"})) {
            base = spec;
            if (auto ctor = first_child_of_kinds(*spec, {"constructor_invocation"})) base = ctor;
            if (auto user = first_child_of_kinds(*base, {"user_type"})) base = user;
          }
        if (body) {
          r.body_start = start_of(*body);
          r.body_end = end_of(*body);
          if (base)
            if (auto t = written_type(*base)) {
              r.written = t->first;
              r.type = t->second;
            }
          for_named_children(*body, [&](const Node& m) {
            const std::string_view k = m.kind();
            std::optional<Node> name;
            if (k == "method_declaration") name = m.field("name");
            else if (k == "function_declaration") name = first_child_of_kinds(m, {"simple_identifier"});
            if (name) r.declared.push_back(name->text());
            return true;
          });
        }
      }
    }
    if (at < r.body_start || at >= r.body_end || (r.type.empty() && r.declared.empty())) return nullptr;
    return &r;
  };
  if (inside(fun, type) && inside(fun, anon))
    if (const InnerReceiver* r = read(fun)) return r;
  if (inside(anon, type)) return read(anon);
  return nullptr;
}

// A bare call whose receiver is an anonymous class or an extension
// function's receiver (`inner`): that type is the qualifier and the first
// base of the reach list, which may hold any name (the '?' mark; '*' for
// an extension's receiver, whose type the resolver may find held); the
// type around it, written as an outer receiver's, and what it reaches
// follow, reached past that base.
void Walker::inner_receiver_reach(uint64_t entity, RawRef& ref, const InnerReceiver& inner) {
  std::optional<std::string_view> own = enclosing_type(entity, identities_);
  std::optional<std::string> own_path;
  std::optional<std::string> around = own ? reached_owners(own, true, &own_path, kMaxEnclosingTypes) : std::nullopt;
  std::string reach(inner.extension ? "*" : "?");
  std::string_view rest = around ? std::string_view(*around).substr(1) : std::string_view{};
  if (rest.starts_with('~')) rest.remove_prefix(1);
  if (rest.starts_with('+')) {
    reach.push_back('+');
    rest.remove_prefix(1);
  }
  reach.push_back('\x1e');
  reach.append(inner.written);
  if (own) {
    reach.push_back('\x1e');
    reach.push_back(kOuterMark);
    reach.append(own_path ? std::string_view(*own_path) : *own);
  }
  reach.append(rest);
  ref.qualifier = RefText::slice(inner.type);
  ref.alias = RefText::owned(std::move(reach));
}

namespace {

// Whether every Python class has the attribute `name` from `object`: a
// call of it through the class (`cls.__new__(cls)`) is object's or an
// override's in the class or a base, never the metaclass's.
bool object_attribute(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "__class__",   "__delattr__", "__dir__",          "__doc__",      "__eq__",        "__format__",
      "__ge__",      "__getattribute__", "__getstate__", "__gt__",      "__hash__",      "__init__",
      "__init_subclass__", "__le__", "__lt__",          "__ne__",       "__new__",       "__reduce__",
      "__reduce_ex__", "__repr__",  "__setattr__",      "__sizeof__",   "__str__",       "__subclasshook__"};
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

}  // namespace

// What a receiver that is the caller's own object reaches past the caller's
// type `own` (set here from the innermost type body when unknown): the
// list an implicit receiver's alias holds (with Kotlin's companion objects
// when `companions`, each written `Type::Companion`), or none outside every
// type body. `own_path` is set to the caller's type written as a path when
// it is declared in another type's body. Only the innermost `max_types`
// type bodies are read. With `class_call`, the name called through the
// caller's class itself (Python's `cls.m()`): the metaclass the class's
// header names follows its bases, as an outer receiver, where `object`
// has no attribute of that name (an instance never reaches it).
std::optional<std::string> Walker::reached_owners(std::optional<std::string_view>& own, bool companions,
                                                  std::optional<std::string>* own_path, size_t max_types,
                                                  std::optional<std::string_view> class_call) {
  // The type bodies around the node, innermost first, one past the limit.
  std::array<const TypeBody*, kMaxEnclosingTypes + 1> chain{};
  std::array<size_t, kMaxEnclosingTypes + 1> slots{};
  size_t bodies = 0;
  for (size_t i = innermost(type_slot_); i != kNoScope && bodies < chain.size(); i = outer(type_slot_, i)) {
    const TypeBody& t = type_body(ancestor(i));
    if (t.name.empty()) continue;
    chain[bodies] = &t;
    slots[bodies++] = i;
  }
  if (bodies == 0) return std::nullopt;
  std::string owners;
  bool cut = bodies > kMaxEnclosingTypes;
  bool open = cut;
  bool partial = false;
  size_t listed = 0;
  // Adds a name, after its mark (kOuterMark, kTypesOnlyMark) when given;
  // false once the list is full (the name left out).
  auto add = [&](std::string_view holder, std::string_view name, char mark = 0) {
    if (name.empty()) return true;
    if (listed == kMaxReachedOwners) return false;
    ++listed;
    owners.push_back('\x1e');
    if (mark != 0) owners.push_back(mark);
    if (!holder.empty()) {
      owners.append(holder);
      owners.append("::");
    }
    owners.append(name);
    return true;
  };
  // Kotlin: past a nested class that is not `inner` (or an object) no
  // instance of the types further out is at hand: their nested types and
  // companions are reached, none of their other members.
  bool instance = true;
  for (size_t k = 0; k < bodies && k < std::min(max_types, kMaxEnclosingTypes); ++k) {
    const TypeBody& t = *chain[k];
    // The type whose body declares this one: a member of that body (at
    // most a field declaration between them), not a type declared in one
    // of its functions.
    std::string_view holder;
    if (k + 1 < bodies && slots[k] - slots[k + 1] <= kMaxMemberDepth) holder = chain[k + 1]->name;
    if (!own) own = t.name;
    if (k == 0 && t.name == *own) {
      partial = t.partial;
      if (own_path && !holder.empty()) *own_path = std::string(holder) + "::" + std::string(t.name);
    }
    // (The caller's own type is the qualifier, not in the list.)
    const bool is_own = t.name == *own;
    bool full = false;
    if (instance) {
      if (!is_own) full = !add(holder, t.name, kOuterMark);
      for (size_t b = 0; !full && b < t.bases.size(); ++b) full = !add({}, t.bases[b], std::find(t.prepended.begin(), t.prepended.end(), t.bases[b]) != t.prepended.end() ? kPrependedMark : 0);
      for (size_t m = 0; !full && m < t.class_methods.size(); ++m) full = !add({}, t.class_methods[m]);
      if (!full && k == 0 && class_call && !t.metaclass.empty() && !object_attribute(*class_call))
        full = !add({}, t.metaclass, kOuterMark);
      open = open || !t.bases.empty() || t.mixin;
    } else if (!is_own) {
      full = !add(holder, t.name, kTypesOnlyMark);
    }
    for (size_t c = 0; companions && !full && c < t.companions.size(); ++c)
      full = !add(t.name, t.companions[c], kOuterMark);
    if (full) {
      open = cut = true;
      break;
    }
    if (t.no_outer_instance) instance = false;
  }
  std::string reach(open ? "?" : "!");
  if (partial) reach.push_back('~');
  if (cut) reach.push_back('+');
  return reach + owners;
}

// The name and bases of the type whose declaration is `n`, the types its
// body declares, read once (by start and kind: a file's root may start
// where its first type does).
const Walker::TypeBody& Walker::type_body(const Node& n) {
  auto [it, fresh] = type_bodies_.try_emplace((uint64_t{start_of(n)} << 16) | n.kind_id());
  if (!fresh) return it->second;
  TypeBody& t = it->second;
  std::optional<std::string_view> name = type_name(n);
  if (name) t.name = *name;
  // The leaves that name a base, or the paths (`ns::A`, `p.Base`) that do,
  // whole.
  static const std::string kBaseNames[] = {"type_identifier", "identifier",  "constant",      "simple_identifier",
                                           "qualified_identifier", "scoped_type_identifier", "scope_resolution",
                                           "qualified_name", "user_type"};
  // The keyword arguments of a Python header, whose names are no bases.
  std::vector<std::pair<uint32_t, uint32_t>> keywords;
  auto bases_in = [&](const Node& clause) {
    for (const Node& d : first_descendants_of_kinds(clause, kBaseNames)) {
      const uint32_t at = start_of(d);
      if (std::any_of(keywords.begin(), keywords.end(), [&](auto k) { return k.first <= at && at < k.second; }))
        continue;
      if (kinds_.of(d.raw()) & kNameKind && ts_node_named_child_count(d.raw()) == 0) {
        // A base named like the type is another type only when written
        // with its module (`class TestCase(unittest.TestCase)`).
        const std::string_view b = d.text();
        const std::optional<Node> up = d.parent();
        const bool qualified = up && (up->kind() == "attribute" || (kinds_.of(up->raw()) & kPathKind));
        if (usable_name(b) && (b != t.name || qualified)) t.bases.push_back(b);
      } else if (auto path = base_path(d)) {
        t.bases.push_back(*path);
      } else {
        // A path of one name (a Kotlin `user_type`), or one the walk cannot
        // read whole: the names in it, as leaves.
        static const std::string kLeaves[] = {"type_identifier", "identifier", "constant", "simple_identifier"};
        for (const Node& leaf : first_descendants_of_kinds(d, kLeaves)) {
          const std::string_view b = leaf.text();
          if (usable_name(b) && b != t.name) t.bases.push_back(b);
        }
      }
    }
  };
  if (auto sc = n.field("superclasses")) {
    // Python: a keyword argument of the header (`metaclass=Meta`,
    // `total=False`) names no base; the metaclass is kept apart.
    for_named_children(*sc, [&](const Node& c) {
      if (c.kind() != "keyword_argument") return true;
      keywords.push_back({start_of(c), end_of(c)});
      const std::optional<Node> key = c.field("name"), value = c.field("value");
      if (key && value && key->text() == "metaclass") {
        const std::string_view v = util::trim_white_space(value->text());
        if (usable_name(v)) t.metaclass = v;
        else if (auto path = base_path(*value)) t.metaclass = *path;
      }
      return true;
    });
    bases_in(*sc);
  }
  // Kotlin: a nested class that is not `inner`, or an object, holds no
  // instance of the type around it.
  bool inner = false;
  const std::string_view kind = n.kind();
  for_named_children(n, [&](const Node& c) {
    const std::string_view k = c.kind();
    if (is_base_clause_kind(k)) bases_in(c);
    else if (k == "modifier" && c.text() == "partial") t.partial = true;
    else if (k == "modifiers")
      for_named_children(c, [&](const Node& m) {
        inner = inner || (m.kind() == "class_modifier" && m.text() == "inner");
        return !inner;
      });
    if (k.ends_with("body") || k.ends_with("declaration_list") || k == "body_statement")
      for_named_children(c, [&](const Node& m) {
        const std::string_view mk = m.kind();
        if (mk == "companion_object") {
          std::string_view companion = "Companion";
          for_named_children(m, [&](const Node& x) {
            if (x.kind() != "type_identifier") return true;
            companion = x.text();
            return false;
          });
          t.companions.push_back(companion);
        } else if (is_type_body_kind(mk)) {
          if (auto nested = type_name(m)) t.nested.push_back(*nested);
        } else if (mk == "call") {
          // Ruby: `include M`, `extend M`, `prepend M` in the body make M's
          // methods the type's own, as a base's are.
          includes_in(m, t);
        } else if (mk == "field_declaration") {
          // C++: `struct Config { ... };` in a class body.
          if (auto type = m.field("type"); type && is_type_body_kind(type->kind()) && child_in(*type, FieldKey::Body))
            if (auto nested = type_name(*type)) t.nested.push_back(*nested);
        }
        return true;
      });
    return true;
  });
  // Each base once (a name written again, `Map[K, V] with Ops[K, V]`,
  // reaches nothing more), and one more than a call's list can hold, so
  // that the list knows it is cut.
  std::unordered_set<std::string_view> seen;
  std::erase_if(t.bases, [&](std::string_view b) { return !seen.insert(b).second; });
  if (t.bases.size() > kMaxReachedOwners + 1) t.bases.resize(kMaxReachedOwners + 1);
  t.no_outer_instance = nested_classes_static_ && (kind == "object_declaration" || (kind == "class_declaration" && !inner));
  t.mixin = modules_are_mixins_ && kind == "module";
  return t;
}

// The modules a Ruby `include`, `extend` or `prepend` call in a type's
// body names, as bases of the type; an included module's `ClassMethods`
// too, which including it extends the type with (`ActiveSupport::Concern`,
// or the module's `included` hook).
void Walker::includes_in(const Node& call, TypeBody& t) {
  const std::optional<Node> method = call.field("method");
  if (!method || call.field("receiver")) return;
  const std::string_view verb = method->text();
  if (verb != "include" && verb != "extend" && verb != "prepend") return;
  const std::optional<Node> args = call.field("arguments");
  if (!args) return;
  for_named_children(*args, [&](const Node& a) {
    std::optional<std::string_view> module;
    if (a.kind() == "constant" && usable_name(a.text()) && a.text() != t.name) module = a.text();
    else if (a.kind() == "scope_resolution") module = base_path(a);
    if (!module) return true;
    t.bases.push_back(*module);
    if (verb == "prepend") t.prepended.push_back(*module);
    if (verb == "include") t.class_methods.push_back(std::string(*module) + "::ClassMethods");
    return true;
  });
}

// The name a type declaration gives its type.
std::optional<std::string_view> Walker::type_name(const Node& n) const {
  std::optional<Node> name = child_in(n, FieldKey::Name);
  if (!name)
    for_named_children(n, [&](const Node& c) {
      if (kinds_.of(c.raw()) & kNameKind) name = c;
      return !name;
    });
  if (!name) return std::nullopt;
  auto text = callee_name(*name, kinds_);
  if (!text || text->empty()) return std::nullopt;
  return text;
}

// The path (`Outer::T`) of the type `name` where a type body around the
// node being processed declares a type so named, innermost first: inside
// it, and only there, the simple name names that nested type.
std::optional<std::string> Walker::nested_type_path(std::string_view name) {
  size_t bodies = 0;
  for (size_t i = innermost(type_slot_); i != kNoScope && bodies < kMaxEnclosingTypes; i = outer(type_slot_, i)) {
    const TypeBody& t = type_body(ancestor(i));
    if (t.name.empty()) continue;
    ++bodies;
    if (std::find(t.nested.begin(), t.nested.end(), name) != t.nested.end())
      return std::string(t.name) + "::" + std::string(name);
  }
  return std::nullopt;
}

namespace {

// The superclass a type's header names by a simple name (generic
// arguments aside): a script's `extends B`, Java's `extends B<T>`, the
// base a Kotlin header constructs (`: I, B()`); none for any other form
// (a path, a call, a language whose header this does not read).
std::optional<std::string_view> superclass_name(const Node& type) {
  auto simple = [](std::optional<Node> n) -> std::optional<std::string_view> {
    if (n && n->kind() == "generic_type") n = named_child_at(*n, 0);
    if (!n || (n->kind() != "identifier" && n->kind() != "type_identifier")) return std::nullopt;
    const std::string_view text = n->text();
    return usable_name(text) ? std::optional(text) : std::nullopt;
  };
  std::optional<std::string_view> found;
  for_named_children(type, [&](const Node& c) {
    const std::string_view k = c.kind();
    if (k == "superclass") {
      found = simple(named_child_at(c, 0));
    } else if (k == "class_heritage") {
      std::optional<Node> first = named_child_at(c, 0);
      if (first && first->kind() == "extends_clause") first = named_child_at(*first, 0);
      if (first && first->kind() != "implements_clause") found = simple(first);
    } else if (k == "delegation_specifier") {
      const std::optional<Node> ctor = named_child_at(c, 0);
      if (!ctor || ctor->kind() != "constructor_invocation") return true;
      const std::optional<Node> user = named_child_at(*ctor, 0);
      found = simple(user && user->kind() == "user_type" ? named_child_at(*user, 0) : std::nullopt);
    } else {
      return true;
    }
    return false;
  });
  return found;
}

}  // namespace

// `super.m()`: the superclass the innermost type's header names as the
// qualifier, with the '^' mark (the qualifier is a base, not the caller's
// type) and no other type: a method the superclass inherits lies beyond
// what the header shows, and the header's other names are interfaces or
// type arguments. Where the header names none the walk reads, the
// receiver is unknown.
void Walker::super_receiver(RawRef& ref) {
  ref.sub = u8(CallSub::SelfOrUnknown);
  // In an anonymous class's body, the class it extends.
  if (const InnerReceiver* inner = inner_receiver(ref.start); inner && !inner->type.empty()) {
    ref.qualifier = RefText::slice(inner->type);
    ref.alias = RefText::owned(std::string("^"));
    return;
  }
  const size_t i = innermost(type_slot_);
  if (i == kNoScope) return;
  const std::optional<std::string_view> base = superclass_name(ancestor(i));
  if (!base) return;
  ref.qualifier = RefText::owned(std::string(*base));
  ref.alias = RefText::owned(std::string("^"));
}

namespace {

// The package names a Perl list of strings writes (`('A', "B")`, `qw(A B)`,
// `-norequire, 'A'`), the flags left out.
void perl_names_into(std::string_view text, std::vector<std::string>& out) {
  const bool words = text.find("qw") != std::string_view::npos;
  std::string name;
  auto flush = [&] {
    const size_t colons = name.rfind("::");
    if (!name.empty() && name.front() != '-' && name != "qw" &&
        usable_name(colons == std::string::npos ? name : name.substr(colons + 2)))
      out.push_back(name);
    name.clear();
  };
  bool quoted = false;
  for (const char ch : text) {
    const bool part = std::isalnum(static_cast<unsigned char>(ch)) || ch == '_' || ch == ':' || ch == '-';
    if (ch == '\'' || ch == '"') {
      if (quoted) flush();
      quoted = !quoted;
      name.clear();
    } else if (part && (quoted || words)) {
      name.push_back(ch);
    } else {
      if (!quoted && words) flush();
      if (!quoted) name.clear();
    }
  }
  if (words) flush();
}

}  // namespace

// The bases each package of a Perl file names, read from its text once
// (`package P;` or `package P {` up to the next package statement; in it
// `@ISA = (...)`, `push @ISA, ...`, `use parent ...`, `use base ...`).
std::unordered_map<std::string, std::vector<std::string>> Walker::read_perl_bases(std::string_view src) {
  std::unordered_map<std::string, std::vector<std::string>> bases;
  std::string package = "main";
  size_t at = 0;
  while (at < src.size()) {
    size_t end = src.find_first_of(";{}", at);
    if (end == std::string_view::npos) end = src.size();
    const std::string_view statement = util::trim_white_space(src.substr(at, end - at));
    at = end + 1;
    if (statement.starts_with("package ") || statement.starts_with("package\t")) {
      std::string_view name = util::trim_white_space(statement.substr(8));
      name = name.substr(0, name.find_first_of(" \t\r\n"));
      if (!name.empty()) package = std::string(name);
      continue;
    }
    const size_t isa = statement.find("@ISA");
    const bool use = statement.starts_with("use parent") || statement.starts_with("use base");
    if (isa == std::string_view::npos && !use) continue;
    std::string_view list = statement;
    if (!use) {
      const size_t assign = statement.find_first_of("=,", isa);
      if (assign == std::string_view::npos) continue;
      list = statement.substr(assign + 1);
    } else {
      list = statement.substr(statement.find(' ', 4));
    }
    perl_names_into(list, bases[package]);
  }
  return bases;
}

// A package or namespace declaration: its name holds from here to the end
// of its body, or as a statement to the end of its block, up to the next
// statement of the block (a peer, which takes its place).
void Walker::apply_package(const Node& n) {
  std::optional<Node> name = child_in(n, FieldKey::Name);
  if (!name) name = first_child_of_kinds(n, {"package_name"});
  std::string_view text = name ? util::trim_white_space(name->text()) : std::string_view{};
  if (text.starts_with('\\')) text.remove_prefix(1);
  const bool statement = !child_in(n, FieldKey::Body);
  const uint32_t start = start_of(n);
  uint32_t end = end_of(n);
  if (statement) {
    const std::optional<Node> block = parent();
    end = block ? end_of(*block) : UINT32_MAX;
  }
  while (!packages_.empty() &&
         (packages_.back().end <= start || (statement && packages_.back().statement && packages_.back().end == end)))
    packages_.pop_back();
  packages_.push_back({text, start, end, statement});
}

// The name of the package a bare call at `at` is declared in; none outside
// every package and in PHP's global namespace.
std::optional<std::string_view> Walker::package_at(uint32_t at) {
  while (!packages_.empty() && packages_.back().end <= at) packages_.pop_back();
  if (packages_.empty() || packages_.back().name.empty()) return std::nullopt;
  return packages_.back().name;
}

}  // namespace pelnar::references
