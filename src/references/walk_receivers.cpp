// Implicit receivers in the reference walk: the type bodies around a call,
// their names, bases and companions, and what a call on the caller's own
// object reaches through them.
#include "references/walker.h"

#include <unordered_set>

namespace pelnar::references {

namespace {

// The enclosing types a bare call's implicit receiver lists at most.
constexpr size_t kMaxEnclosingTypes = 16;
// The names (bases, enclosing types, companions) the list holds at most:
// real headers name a few bases, rarely a few dozen, and a list of every
// base on each call would make a class naming thousands of bases, called
// thousands of times in its body, cost their product.
constexpr size_t kMaxReachedOwners = 64;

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
// innermost kMaxEnclosingTypes types only, and kMaxReachedOwners names in
// all; a list cut there starts with '?' and a '+' follows the marks, as
// more types may be reached (a member of one past the cut is a guess by
// name). Real code nests a few types and names a few bases, and a list of
// every enclosing type and base on each call would make a file of types
// nested thousands deep cost its depth squared, and a class naming
// thousands of bases cost their number times its calls.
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
  bool cut = false;
  size_t listed = 0;
  // Adds a name; false once the list is full (the name left out).
  auto add = [&](std::string_view name) {
    if (name.empty() || (own && name == *own)) return true;
    if (listed == kMaxReachedOwners) return false;
    ++listed;
    owners.push_back('\x1e');
    owners.append(name);
    return true;
  };
  size_t named = 0;
  for (size_t i = innermost(type_slot_); i != kNoScope; i = outer(type_slot_, i)) {
    const Node a = ancestor(i);
    const TypeBody& t = type_body(a);
    if (t.name.empty()) continue;
    if (named++ == kMaxEnclosingTypes) {
      open = cut = true;
      break;
    }
    if (!own) own = t.name;
    if (!any_body && t.name == *own) partial = t.partial;
    any_body = true;
    open = open || !t.bases.empty();
    bool full = !add(t.name);
    for (size_t b = 0; !full && b < t.bases.size(); ++b) full = !add(t.bases[b]);
    for (size_t c = 0; companions && !full && c < t.companions.size(); ++c) full = !add(t.companions[c]);
    if (full) {
      open = cut = true;
      break;
    }
  }
  if (!any_body) return std::nullopt;
  std::string reach(open ? "?" : "!");
  if (partial) reach.push_back('~');
  if (cut) reach.push_back('+');
  return reach + owners;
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
  // Each base once (a name written again, `Map[K, V] with Ops[K, V]`,
  // reaches nothing more), and no more than a call's list can hold.
  std::unordered_set<std::string_view> seen;
  auto bases_in = [&](const Node& clause) {
    for (const Node& d : first_descendants_of_kinds(clause, kBaseNames)) {
      // One more than a list holds, so that the list knows it is cut.
      if (t.bases.size() > kMaxReachedOwners) return;
      const std::string_view b = d.text();
      if (usable_name(b) && b != t.name && seen.insert(b).second) t.bases.push_back(b);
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

}  // namespace pelnar::references
