// Implicit receivers in the reference walk: the type bodies around a call,
// their names, bases and companions, and what a call on the caller's own
// object reaches through them; the package or namespace a bare call is
// declared in.
#include "references/walker.h"

#include "util/unicode.h"

namespace pelnar::references {

namespace {

// A clause of a type's header naming its bases.
bool is_base_clause_kind(std::string_view k) {
  static constexpr std::string_view kKinds[] = {
      "superclass",   "super_interfaces",      "base_class_clause", "base_list",     "delegation_specifier",
      "delegation_specifiers", "inheritance_specifier", "extends_clause", "class_heritage", "interfaces"};
  for (std::string_view want : kKinds)
    if (k == want) return true;
  return false;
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
// innermost kMaxEnclosingTypes types only (then starting with '?', as more
// may be reached): real code nests a few, and a list of every enclosing
// type on each call would make a file of types nested thousands deep cost
// its depth squared.
void Walker::implicit_receiver(uint64_t entity, RawRef& ref, bool own_type_only) {
  std::optional<std::string_view> own = enclosing_type(entity, identities_);
  std::optional<std::string> reach = reached_owners(own, true, own_type_only ? 1 : kMaxEnclosingTypes);
  if (!own) return;
  // Elixir: the modules an `import` in scope names, after the caller's
  // own; one may lie outside the tree (the '?' mark).
  if (!module_imports_.empty() && !reach) reach = imported_modules_at(ref.start);
  // The types a static import brings in, after every type the receiver
  // reaches; where a base lies outside what the file shows, it may hold
  // the name, and the import is left to the guesses.
  if (reach && reach->starts_with('!'))
    for (const std::string& type : static_imports_) {
      reach->push_back('\x1e');
      reach->append(type);
    }
  ref.qualifier = RefText::owned(std::string(*own));
  if (reach) ref.alias = RefText::owned(std::move(*reach));
}

// What a receiver that is the caller's own object reaches past the caller's
// type `own` (set here from the innermost type body when unknown): the
// list an implicit receiver's alias holds (with Kotlin's companion objects
// when `companions`), of the innermost `max_types` type bodies (then the
// '?' mark), or none outside every type body.
std::optional<std::string> Walker::reached_owners(std::optional<std::string_view>& own, bool companions,
                                                  size_t max_types) {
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
    if (named++ == max_types) {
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
  std::string reach(open ? "?" : "!");
  if (partial) reach.push_back('~');
  return reach + owners;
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
  const size_t i = innermost(type_slot_);
  if (i == kNoScope) return;
  const std::optional<std::string_view> base = superclass_name(ancestor(i));
  if (!base) return;
  ref.qualifier = RefText::owned(std::string(*base));
  ref.alias = RefText::owned(std::string("^"));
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
